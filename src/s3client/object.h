// Object records, get and stat options, and the object reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"
#include "s3client/http/message.h"
#include "s3client/pkg/encrypt/encrypt.h"

namespace tulvo::s3client {

class Client;

// One object as a stat, a GET, an upload, a copy or a listing describes it.
struct ObjectInfo {
  std::string ETag;
  std::string Key;
  rt::Time LastModified{};
  int64_t Size = 0;
  std::string ContentType;
  // Response headers that describe the object, user metadata included.
  http::Header Metadata;
  struct OwnerInfo {
    std::string DisplayName;
    std::string ID;
  } Owner;
  std::string StorageClass;
  rt::Error Err;

  // "etag", "name", "lastModified" (RFC 3339), "size", "contentType",
  // "metadata", "owner", "storageClass"; Err is left out.
  std::string JSON() const;
};

// Headers of a GET or HEAD. Setters replace an earlier value of the same
// (canonical) name; a failing setter changes nothing.
class GetObjectOptions {
 public:
  void Set(std::string_view name, std::string value);
  rt::Error SetMatchETag(const std::string& etag);
  rt::Error SetMatchETagExcept(const std::string& etag);
  rt::Error SetModified(std::optional<rt::Time> t);
  rt::Error SetUnmodified(std::optional<rt::Time> t);
  // (0, -n): the last n bytes; (s, 0) with s > 0: from s; 0 <= s <= e: s..e.
  rt::Error SetRange(int64_t start, int64_t end);
  // Headers of the table, then the customer-key encryption's, if any.
  http::Header Header() const;

  std::shared_ptr<encrypt::ServerSide> ServerSideEncryption;

  // The reader's own bookkeeping of the table.
  void Del(std::string_view name) { headers_.erase(canonical(name)); }
  std::string Get(std::string_view name) const;

 private:
  static std::string canonical(std::string_view name);
  std::map<std::string, std::string> headers_;
};

struct StatObjectOptions {
  GetObjectOptions opts;
  StatObjectOptions() = default;
  StatObjectOptions(GetObjectOptions o) : opts(std::move(o)) {}  // NOLINT: wrapping is the intended conversion
  void Set(std::string_view name, std::string value) { opts.Set(name, std::move(value)); }
  rt::Error SetMatchETag(const std::string& etag) { return opts.SetMatchETag(etag); }
  rt::Error SetMatchETagExcept(const std::string& etag) { return opts.SetMatchETagExcept(etag); }
  rt::Error SetModified(std::optional<rt::Time> t) { return opts.SetModified(t); }
  rt::Error SetUnmodified(std::optional<rt::Time> t) { return opts.SetUnmodified(t); }
  rt::Error SetRange(int64_t start, int64_t end) { return opts.SetRange(start, end); }
  http::Header Header() const { return opts.Header(); }
};

// "Sun, 20 Dec 2026 04:47:49 GMT" only.
std::optional<rt::Time> ParseHTTPDate(std::string_view s);

// What the headers of a HEAD or GET answer say of its object (Size -1
// without a Content-Length), and which of them could not be read.
struct HeaderObjectInfo {
  ObjectInfo info;
  bool sizeInvalid = false;
  bool timeInvalid = false;
};
HeaderObjectInfo ObjectInfoFromHeaders(const http::Header& h, const std::string& objectName);

// A seekable, positionally readable view of one object. No request is made
// until the first operation; reads in order share one GET, a read after a
// seek and every ReadAt make a new GET pinned by If-Match to the ETag first
// seen, so a changed object fails instead of mixing versions. Operations are
// serialised by the reader's lock; the reader must be closed.
class Object final : public rt::ReadCloser, public rt::Seeker, public rt::ReaderAt {
 public:
  Object(std::shared_ptr<Client> c, rt::Context ctx, std::string bucket, std::string object, GetObjectOptions opts);
  ~Object() override;

  rt::IOResult Read(std::span<char> p) override;
  rt::IOResult ReadAt(std::span<char> p, int64_t offset) override;
  // Past the end: ErrEOF() and the position stays.
  rt::Result<int64_t> Seek(int64_t offset, rt::Whence whence) override;
  rt::Result<ObjectInfo> Stat();
  rt::Error Close() override;

 private:
  struct Request {
    std::span<char> buffer;
    int64_t offset = 0;
    bool didOffsetChange = false;
    bool beenRead = false;
    bool isReadAt = false;
    bool isReadOp = false;
    bool isFirstReq = false;
    bool settingObjectInfo = false;
  };
  struct Response {
    size_t size = 0;
    rt::Error err;
    bool didRead = false;
    ObjectInfo info;
  };
  Response serve(const Request& r);
  rt::Error doGetRequest(const Request& r, Response* out);
  rt::Error setOffset(int64_t n);
  void setRange(const Request& r);
  rt::Error get();
  void closeBody();

  std::mutex mu_;
  std::shared_ptr<Client> client_;
  rt::Context ctx_;
  std::string bucket_, object_;
  GetObjectOptions opts_;
  // The caller's own range, which a read from offset 0 goes back to.
  std::string callerRange_;

  int64_t currOffset_ = 0;
  ObjectInfo objectInfo_;
  bool seekData_ = false, isClosed_ = false, isStarted_ = false, beenRead_ = false, objectInfoSet_ = false;
  rt::Error prevErr_;

  // What a background task would own: served inline under mu_.
  std::shared_ptr<rt::ReadCloser> body_;
  ObjectInfo current_;
  std::string etag_;
  bool ended_ = false;
};

}  // namespace tulvo::s3client

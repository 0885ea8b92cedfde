// Upload options, the progress hook and the readers uploads are fed from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"
#include "s3client/http/message.h"
#include "s3client/pkg/encrypt/encrypt.h"

namespace tulvo::s3client {

inline constexpr int64_t minPartSize = int64_t{64} << 20;
inline constexpr int64_t maxPartsCount = 10000;
inline constexpr int64_t maxPartSize = int64_t{5} << 30;
inline constexpr int64_t maxSinglePutObjectSize = int64_t{5} << 30;
inline constexpr int64_t maxMultipartPutObjectSize = int64_t{5} << 40;
inline constexpr unsigned totalWorkers = 4;

struct PutObjectOptions {
  // User metadata and extra request headers.
  std::map<std::string, std::string> UserMetadata;
  // Told of every run of bytes read from the source, through its Read; it
  // gets a copy, never the upload's own buffer. Called from several tasks at
  // once by parallel uploads, so it must be thread-safe.
  std::shared_ptr<rt::Reader> Progress;
  std::string ContentType;
  std::string ContentEncoding;
  std::string ContentDisposition;
  std::string ContentLanguage;
  std::string CacheControl;
  std::shared_ptr<encrypt::ServerSide> ServerSideEncryption;
  unsigned NumThreads = 0;
  std::string StorageClass;
  std::string WebsiteRedirectLocation;

  http::Header Header() const;
  rt::Error validate() const;
  unsigned getNumThreads() const { return NumThreads > 0 ? NumThreads : totalWorkers; }
};

// Bytes uploaded, with the error.
struct UploadResult {
  int64_t n = 0;
  rt::Error err;
};

// One uploaded part; ETag without quotes for parts this client uploaded.
struct ObjectPart {
  int PartNumber = 0;
  rt::Time LastModified{};
  std::string ETag;
  int64_t Size = 0;
};

struct CompletePart {
  int PartNumber = 0;
  std::string ETag;
};

struct CompleteMultipartUpload {
  std::vector<CompletePart> Parts;
};

struct InitiateMultipartUploadResult {
  std::string Bucket, Key, UploadID;
};

// ETag as the service wrote it, quotes kept.
struct CompleteMultipartUploadResult {
  std::string Location, Bucket, Key, ETag;
};

// Orders parts by number before a completion.
void sortCompletedParts(std::vector<CompletePart>& parts);

struct PartInfo {
  int64_t totalPartsCount = 0;
  int64_t partSize = 0;
  int64_t lastPartSize = 0;
};
// Parts for an object of this size (-1: unknown, taken as the largest).
rt::Result<PartInfo> optimalPartInfo(int64_t objectSize);

// An open local file: read in order, by position, and seekable.
class File final : public rt::ReadSeekCloser, public rt::ReaderAt {
 public:
  static rt::Result<std::shared_ptr<File>> Open(const std::string& name);
  // Takes over fd.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override;
  const std::string& Name() const { return name_; }
  // The size now; a folder is an error.
  rt::Result<int64_t> Size() const;
  rt::IOResult Read(std::span<char> p) override;
  rt::IOResult ReadAt(std::span<char> p, int64_t offset) override;
  rt::Result<int64_t> Seek(int64_t offset, rt::Whence whence) override;
  rt::Error Close() override;

 private:
  int fd_;
  std::string name_;
};

// n bytes of src from off, by positioned reads; seekable.
class SectionReader final : public rt::ReadSeeker, public rt::ReaderAt {
 public:
  SectionReader(std::shared_ptr<rt::ReaderAt> src, int64_t off, int64_t n) : src_(std::move(src)), base_(off), limit_(off + n), off_(off) {}
  rt::IOResult Read(std::span<char> p) override;
  rt::IOResult ReadAt(std::span<char> p, int64_t offset) override;
  rt::Result<int64_t> Seek(int64_t offset, rt::Whence whence) override;

 private:
  std::shared_ptr<rt::ReaderAt> src_;
  int64_t base_, limit_, off_;
};

// The MIME type of a file name's extension (from the last dot of its last
// element) by the system's table, else "application/octet-stream".
std::string typeByFileName(const std::string& filePath);

// True only for an open file other than the standard streams.
bool isReadAt(const rt::Reader* r);

// Reports what is read from source to hook; source itself when hook is null.
std::shared_ptr<rt::Reader> newHook(std::shared_ptr<rt::Reader> source, std::shared_ptr<rt::Reader> hook);

// newHook for a body that cannot be read again: the request layer sees no
// Seek, so it sends it once instead of "rewinding" a consumed stream.
std::shared_ptr<rt::Reader> streamBody(std::shared_ptr<rt::Reader> source, const std::shared_ptr<rt::Reader>& progress);

}  // namespace tulvo::s3client

// The HTTP request and response records the S3 client builds, signs and
// sends, and the transport interface that performs one exchange.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "rt/url.h"

namespace tulvo::s3client::http {

// Header fields keyed by canonical name; sorted iteration is the wire order.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  std::string Get(std::string_view key) const;  // first value, "" when absent
  const std::vector<std::string>* Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  bool Empty() const { return map_.empty(); }

  const Map& Items() const { return map_; }
  Map& Items() { return map_; }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map map_;
};

struct Request {
  std::string Method = "GET";
  rt::url::URL URL;
  // The host sent and signed; empty means the URL's host.
  std::string Host;
  http::Header Header;
  // Shared so that a caller's reader is never destroyed under a request; the
  // transport never closes it.
  std::shared_ptr<rt::Reader> Body;
  // 0 with a body, or negative: unknown, sent chunked.
  int64_t ContentLength = 0;
  std::vector<std::string> TransferEncoding;
  rt::Context Ctx;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto = "HTTP/1.1";
  http::Header Header;
  std::shared_ptr<rt::ReadCloser> Body;
  int64_t ContentLength = -1;
  // Exact header bytes of the request as it went out, when the transport
  // knows them (for the trace).
  std::string RequestWire;
};

// The operation word of an exchange error: "Get" for GET.
std::string MethodOp(const std::string& method);

// "200 OK" for 200.
std::string StatusText(int code);

struct RoundTripResult {
  std::shared_ptr<Response> resp;
  rt::Error err;
};

// One HTTP exchange; never follows redirects.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual RoundTripResult RoundTrip(Request& req) = 0;
};

// The error of an exchange: "Get \"url\": cause", with the failed operation
// and URL kept for classification.
struct URLError {
  std::string Op;
  std::string URL;
  rt::Error Err;
};
rt::Error NewURLError(std::string op, std::string url, rt::Error inner);
const URLError* AsURLError(const rt::Error& e);

// Inner error kinds of a failed exchange that are worth another attempt.
enum class NetErrorKind { Op, DNS, UnknownNetwork, Timeout, Other };
struct NetError {
  NetErrorKind kind = NetErrorKind::Op;
};
rt::Error NewNetError(NetErrorKind kind, std::string message);

// A Reader over an owned string, closable (for bodies kept in memory).
class BytesBody final : public rt::ReadCloser, public rt::Seeker {
 public:
  explicit BytesBody(std::string data) : r_(std::move(data)) {}
  rt::IOResult Read(std::span<char> p) override { return r_.Read(p); }
  rt::Result<int64_t> Seek(int64_t off, rt::Whence w) override { return r_.Seek(off, w); }
  rt::Error Close() override { return {}; }

 private:
  rt::StringReader r_;
};

// Wire form of a request's head: request line and header fields.
std::string RequestHead(const Request& req);

}  // namespace tulvo::s3client::http

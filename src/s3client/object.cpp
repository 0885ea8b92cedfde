/*
 * Reads objects and their metadata: it builds conditional and ranged request options, performs the
 * HEAD and GET requests, and offers Object as a seekable reader on top of them. Public Object
 * calls take the mutex, fill in a Request and pass it through doGetRequest to serve, which decides
 * whether to stat, open a new GET or go on with the open body. Nothing is sent until the first
 * such call. The ETag from the first reply is kept and sent as If-Match later, tying subsequent
 * requests to the same content. prevErr_ and ended_ carry failure and end-of-object state between
 * calls.
 */
#include "s3client/object.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rt/header.h"
#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/errors.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

constexpr const char* kReportSentence = "Please report this issue at https://github.com/dovra/tulvo-sync/issues.";

// The report sentence is appended directly, so message has to end with a space. The request and
// host IDs come from the reply's headers, which is why a response is needed to build the error.
rt::Error InternalError(const http::Response& resp, std::string message, std::string bucket, std::string object) {
  ErrorResponse r;
  r.Code = "InternalError";
  r.Message = std::move(message) + kReportSentence;
  r.BucketName = std::move(bucket);
  r.Key = std::move(object);
  r.RequestID = resp.Header.Get("x-amz-request-id");
  r.HostID = resp.Header.Get("x-amz-id-2");
  r.Region = resp.Header.Get("x-amz-bucket-region");
  return NewErrorResponse(std::move(r));
}

http::Header ObjectMetadata(const http::Header& h) {
  // These four headers have fields of their own in ObjectInfo, so they join the default keys
  // handed to filterHeader.
  std::vector<std::string> names = {"ETag", "Content-Length", "Last-Modified", "Content-Type"};
  for (const auto& k : defaultFilterKeys()) names.push_back(k);
  return filterHeader(h, names);
}

std::string ContentTypeOf(const http::Header& h) {
  std::string ct(rt::TrimSpace(h.Get("Content-Type")));
  // A header that is absent or only whitespace falls back to the generic binary type.
  return ct.empty() ? "application/octet-stream" : ct;
}

// Fills p from body until it is full or the body ends.
rt::IOResult Fill(rt::Reader* body, std::span<char> p) {
  // An empty buffer succeeds without touching the body, even a null one, so a read of zero bytes
  // is not mistaken for the end.
  if (p.empty()) return {};
  if (!body) return {0, rt::ErrEOF()};
  size_t n = 0;
  // One Read may return less than asked, so this goes on until the buffer is full or an error
  // arrives. It relies on the reader giving bytes or an error sooner or later.
  while (n < p.size()) {
    auto r = body->Read(p.subspan(n));
    n += r.n;
    if (r.err.ok()) continue;
    return {n, r.err};  // ErrEOF() included, with or without bytes
  }
  // A buffer filled exactly by the last bytes may return no ErrEOF() here; setOffset detects the
  // end from the object's size instead.
  return {n, {}};
}

}  // namespace

// Accepts just the fixed 29-character form of an HTTP date. The length is tested first, which
// keeps the fixed positions used afterwards inside the string. A wrong separator, an unknown name,
// an impossible date or a weekday that does not fit the date gives nullopt.
std::optional<rt::Time> ParseHTTPDate(std::string_view s) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 20 Dec 2026 04:47:49 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len, int& out) {
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    // The whole field must be consumed: "4 " stops after one character and is refused, and
    // from_chars does not skip a leading space either.
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  int day, year, hh, mm, ss;
  if (!num(5, 2, day) || !num(12, 4, year) || !num(17, 2, hh) || !num(20, 2, mm) || !num(23, 2, ss)) {
    return std::nullopt;
  }
  int wday = -1, mon = -1;
  for (int i = 0; i < 7; ++i) if (s.substr(0, 3) == kDays[i]) wday = i;
  for (int i = 0; i < 12; ++i) if (s.substr(8, 3) == kMonths[i]) mon = i;
  // Second 60 is let through for leap seconds; the sum at the end carries it over, so 23:59:60
  // becomes 00:00:00 of the next day.
  if (wday < 0 || mon < 0 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // Times are nanoseconds in an int64: years past its span would overflow.
  if (year < 1678 || year > 2261) return std::nullopt;
  // mon counts from 0 while chrono months count from 1. A date such as 30 Feb can be built but
  // fails ok() below.
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(mon + 1), std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  std::chrono::sys_days days(ymd);
  // c_encoding() numbers the days from Sunday as 0, the same order as kDays, so the two can be
  // compared directly.
  if (std::chrono::weekday(days).c_encoding() != static_cast<unsigned>(wday)) return std::nullopt;
  return rt::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(
      days.time_since_epoch() + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss)));
}

std::string ObjectInfo::JSON() const {
  // The ordered variant keeps keys in insertion order, so the assignments below fix the order of
  // the output.
  nlohmann::ordered_json j;
  j["etag"] = ETag;
  j["name"] = Key;
  j["lastModified"] = rt::FormatRFC3339Nano(LastModified);
  j["size"] = Size;
  j["contentType"] = ContentType;
  // Starting from an explicit object makes empty metadata come out as {} and not as null.
  nlohmann::ordered_json md = nlohmann::ordered_json::object();
  for (const auto& [k, v] : Metadata) md[k] = v;
  j["metadata"] = md;
  j["owner"] = {{"name", Owner.DisplayName}, {"id", Owner.ID}};
  j["storageClass"] = StorageClass;
  return j.dump();
}

// ---- options ----

std::string GetObjectOptions::canonical(std::string_view name) { return rt::CanonicalHeaderKey(name); }

// Names are made canonical on both reading and writing, so "range" and "Range" reach the same
// entry. An absent header and one set to an empty string look the same to the caller.
std::string GetObjectOptions::Get(std::string_view name) const {
  auto it = headers_.find(canonical(name));
  return it == headers_.end() ? std::string() : it->second;
}

void GetObjectOptions::Set(std::string_view name, std::string value) { headers_[canonical(name)] = std::move(value); }

rt::Error GetObjectOptions::SetMatchETag(const std::string& etag) {
  if (etag.empty()) return ErrInvalidArgument("ETag cannot be empty.");
  // Takes the ETag without quotes and adds them, which fits ObjectInfo, whose ETag has passed
  // through trimEtag: abc is sent as "abc" in quotes.
  Set("If-Match", "\"" + etag + "\"");
  return {};
}

rt::Error GetObjectOptions::SetMatchETagExcept(const std::string& etag) {
  if (etag.empty()) return ErrInvalidArgument("ETag cannot be empty.");
  Set("If-None-Match", "\"" + etag + "\"");
  return {};
}

rt::Error GetObjectOptions::SetModified(std::optional<rt::Time> t) {
  if (!t) return ErrInvalidArgument("Modified since cannot be empty.");
  Set("If-Modified-Since", s3signer::FormatHTTPDate(*t));
  return {};
}

rt::Error GetObjectOptions::SetUnmodified(std::optional<rt::Time> t) {
  if (!t) return ErrInvalidArgument("Modified since cannot be empty.");
  Set("If-Unmodified-Since", s3signer::FormatHTTPDate(*t));
  return {};
}

// The two numbers select one of three forms. (0, -5) gives "bytes=-5", the last five bytes; (7, 0)
// gives "bytes=7-", everything from offset 7; (2, 4) gives "bytes=2-4", three bytes, as both ends
// are included. (0, 0) falls to the last form and asks for the first byte only. Pairs such as (5,
// 3) or (5, -1) are refused and leave an earlier range in place.
rt::Error GetObjectOptions::SetRange(int64_t start, int64_t end) {
  if (start == 0 && end < 0) {
    Set("Range", fmt::format("bytes={}", end));
  } else if (start > 0 && end == 0) {
    Set("Range", fmt::format("bytes={}-", start));
  } else if (0 <= start && start <= end) {
    Set("Range", fmt::format("bytes={}-{}", start, end));
  } else {
    return ErrInvalidArgument(fmt::format("Invalid range specified: start={} end={}", start, end));
  }
  return {};
}

http::Header GetObjectOptions::Header() const {
  http::Header h;
  for (const auto& [k, v] : headers_) h.Items()[k] = {v};
  // With SSE-C the server does not keep the key, so reads must send it again. Other encryption
  // types add no headers to a read.
  if (ServerSideEncryption && ServerSideEncryption->Type() == encrypt::kSSEC) ServerSideEncryption->Marshal(h);
  return h;
}

// Reports bad headers through flags instead of failing, because the callers differ: statObject
// refuses both, while getObject ignores the size flag and takes the length from the transport.
HeaderObjectInfo ObjectInfoFromHeaders(const http::Header& h, const std::string& objectName) {
  HeaderObjectInfo out;
  ObjectInfo& info = out.info;
  info.ETag = trimEtag(h.Get("ETag"));
  std::string cl = h.Get("Content-Length");
  if (cl.empty()) {
    // A missing length is not invalid; -1 means unknown, and Object skips its end checks for a
    // negative size.
    info.Size = -1;
  } else {
    // Digits only: from_chars would take a sign and give a size below zero.
    auto res = std::from_chars(cl.data(), cl.data() + cl.size(), info.Size);
    // The end pointer check catches trailing text: "12x" parses as 12 but stops before the x.
    out.sizeInvalid = cl.front() == '-' || res.ec != std::errc() || res.ptr != cl.data() + cl.size();
  }
  auto lm = ParseHTTPDate(h.Get("Last-Modified"));
  // An absent Last-Modified also fails to parse, so it counts as invalid too.
  out.timeInvalid = !lm;
  if (lm) info.LastModified = *lm;
  info.ContentType = ContentTypeOf(h);
  info.Metadata = ObjectMetadata(h);
  info.Key = objectName;
  return out;
}

// ---- single requests ----

rt::Result<ObjectInfo> Client::statObject(const rt::Context& ctx, const std::string& bucketName,
                                          const std::string& objectName, const StatObjectOptions& opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return rt::Unexpected(e);
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.customHeader = opts.Header();
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = executeMethod(ctx, "HEAD", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) return rt::Unexpected(r.err);
  if (!r.resp) return rt::Unexpected(ErrInvalidArgument("Response is empty. " + std::string(kReportSentence)));
  auto& resp = *r.resp;
  // The options can carry a Range, so a partial-content reply is a success as well.
  if (resp.StatusCode != 200 && resp.StatusCode != 206) {
    return rt::Unexpected(httpRespToErrorResponse(&resp, bucketName, objectName));
  }
  auto h = ObjectInfoFromHeaders(resp.Header, objectName);
  if (h.sizeInvalid) return rt::Unexpected(InternalError(resp, "Content-Length is invalid. ", bucketName, objectName));
  if (h.timeInvalid) {
    return rt::Unexpected(InternalError(resp, "Last-Modified time format is invalid. ", bucketName, objectName));
  }
  return std::move(h.info);
}

rt::Result<ObjectInfo> Client::StatObject(const std::string& bucketName, const std::string& objectName,
                                          const StatObjectOptions& opts) {
  return statObject(rt::Background(), bucketName, objectName, opts);
}

rt::Result<bool> Client::BucketExists(const std::string& bucketName) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return rt::Unexpected(e);
  RequestMetadata md;
  md.bucketName = bucketName;
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = executeMethod(rt::Background(), "HEAD", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) {
    // A missing bucket can show up either as an error from executeMethod or as a reply with an
    // error status, so the code is tested in both places. Other failures, such as denied access,
    // are returned as errors and not as false.
    if (ToErrorResponse(r.err).Code == "NoSuchBucket") return false;
    return rt::Unexpected(r.err);
  }
  if (!r.resp) return true;
  if (r.resp->StatusCode == 200) return true;
  auto err = httpRespToErrorResponse(r.resp.get(), bucketName, "");
  if (ToErrorResponse(err).Code == "NoSuchBucket") return false;
  return rt::Unexpected(err);
}

// Uses no ResponseReleaser, unlike statObject, because on success the body stays open and passes
// to the caller. Each failure after the request must therefore close the response itself.
rt::Result<GetObjectResult> Client::getObject(const rt::Context& ctx, const std::string& bucketName,
                                              const std::string& objectName, const GetObjectOptions& opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return rt::Unexpected(e);
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.customHeader = opts.Header();
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = executeMethod(ctx, "GET", std::move(md));
  if (!r.err.ok()) {
    closeResponse(r.resp.get());
    return rt::Unexpected(r.err);
  }
  if (!r.resp) return rt::Unexpected(ErrInvalidArgument("Response is empty. " + std::string(kReportSentence)));
  auto& resp = *r.resp;
  if (resp.StatusCode != 200 && resp.StatusCode != 206) {
    // Built before closing, since the error is derived from the response.
    auto err = httpRespToErrorResponse(&resp, bucketName, objectName);
    closeResponse(&resp);
    return rt::Unexpected(err);
  }
  auto h = ObjectInfoFromHeaders(resp.Header, objectName);
  if (h.timeInvalid) {
    auto err = InternalError(resp, "Last-Modified time format not recognized. ", "", "");
    closeResponse(&resp);
    return rt::Unexpected(err);
  }
  GetObjectResult out;
  out.info = std::move(h.info);
  // The transport's length holds for the body, whatever the header said.
  out.info.Size = resp.ContentLength;
  out.body = resp.Body;
  return out;
}

// ---- the reader ----

rt::Result<std::shared_ptr<Object>> Client::GetObject(const std::string& bucketName, const std::string& objectName,
                                                      GetObjectOptions opts) {
  return getObjectWithContext(rt::Background(), bucketName, objectName, std::move(opts));
}

rt::Result<std::shared_ptr<Object>> Client::GetObjectWithContext(const rt::Context& ctx,
                                                                 const std::string& bucketName,
                                                                 const std::string& objectName,
                                                                 GetObjectOptions opts) {
  return getObjectWithContext(ctx, bucketName, objectName, std::move(opts));
}

rt::Result<std::shared_ptr<Object>> Client::getObjectWithContext(const rt::Context& ctx,
                                                                 const std::string& bucketName,
                                                                 const std::string& objectName,
                                                                 GetObjectOptions opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return rt::Unexpected(e);
  // Sends no request yet. The object gets a shared pointer to the client and so keeps it alive for
  // as long as it is being read.
  return std::make_shared<Object>(shared_from_this(), ctx, bucketName, objectName, std::move(opts));
}

Object::Object(std::shared_ptr<Client> c, rt::Context ctx, std::string bucket, std::string object,
               GetObjectOptions opts)
    : client_(std::move(c)), ctx_(std::move(ctx)), bucket_(std::move(bucket)), object_(std::move(object)),
      opts_(std::move(opts)) {
  // setRange overwrites the Range in opts_ for its own requests, so the caller's value is kept
  // apart to be restored for reads from the start.
  callerRange_ = opts_.Get("Range");
}

Object::~Object() { closeBody(); }

// Resetting the pointer makes a second call harmless, so the destructor can follow Close.
void Object::closeBody() {
  if (body_) {
    (void)body_->Close();  // a body being discarded has nothing left to report
    body_.reset();
  }
}

// On failure body_ and current_ stay untouched. On success the old body is simply replaced, so a
// caller holding an open one has to run closeBody first.
rt::Error Object::get() {
  auto r = client_->getObject(ctx_, bucket_, object_, opts_);
  if (!r) return r.error();
  body_ = r->body;
  current_ = r->info;
  return {};
}

void Object::setRange(const Request& r) {
  // ReadAt asks for exactly its buffer: offset 10 with 5 bytes becomes "bytes=10-14", the end
  // being inclusive. A sequential read from offset 7 asks for "bytes=7-", so that later reads can
  // go on from the same body.
  if (r.isReadAt) {
    (void)opts_.SetRange(r.offset, r.offset + static_cast<int64_t>(r.buffer.size()) - 1);  // the range is built from valid offsets
  } else if (r.offset > 0) {
    (void)opts_.SetRange(r.offset, 0);  // the range is built from valid offsets
  } else if (callerRange_.empty()) {
    // A range the reader itself set for an earlier request must not cut a
    // read from the start short.
    opts_.Del("Range");
  } else {
    // An earlier request may have replaced the caller's range, so a read from the start puts it
    // back.
    opts_.Set("Range", callerRange_);
  }
}

// Picks the cheapest way to answer. A first call that reads opens a GET and learns the metadata
// from it; a first call that does not read sends a HEAD. Later calls send a HEAD if only the
// object info is missing, open a new GET if the position changed or nothing was read yet, and
// otherwise continue with the open body. A failed request sets ended_, which stops any further
// ones.
Object::Response Object::serve(const Request& r) {
  Response out;
  if (r.isFirstReq && r.isReadOp) {
    setRange(r);
    if (auto e = get(); !e.ok()) {
      ended_ = true;
      out.err = e;
      return out;
    }
    // Remembered from the first reply so that later requests can demand the same content.
    etag_ = current_.ETag;
  } else if (r.isFirstReq) {
    // The stat should describe the whole object, so the range goes. Clearing callerRange_ as well
    // means that later reads from the start are no longer limited by it.
    opts_.Del("Range");
    callerRange_.clear();
    auto st = client_->statObject(ctx_, bucket_, object_, StatObjectOptions(opts_));
    if (!st) {
      ended_ = true;
      out.err = st.error();
      return out;
    }
    current_ = *st;
    etag_ = st->ETag;
    out.info = *st;
    // didRead stays false on this path, so beenRead_ does too, and the next read opens a GET.
    return out;
  } else if (r.settingObjectInfo) {
    opts_.Del("Range");
    callerRange_.clear();
    if (!etag_.empty()) (void)opts_.SetMatchETag(etag_);  // an ETag the server gave is valid
    auto st = client_->statObject(ctx_, bucket_, object_, StatObjectOptions(opts_));
    if (!st) {
      ended_ = true;
      out.err = st.error();
      return out;
    }
    out.info = *st;
    return out;
  } else if (r.didOffsetChange || !r.beenRead) {
    // If the object was replaced meanwhile, If-Match makes the server refuse the request, so bytes
    // of two versions are not mixed.
    if (!etag_.empty()) (void)opts_.SetMatchETag(etag_);  // an ETag the server gave is valid
    // Must precede get(), which overwrites body_ without closing it.
    closeBody();
    setRange(r);
    if (auto e = get(); !e.ok()) {
      ended_ = true;
      out.err = e;
      return out;
    }
  }
  // Reached with a body just opened or, for a plain sequential read, with the one left from the
  // previous call.
  auto f = Fill(body_.get(), r.buffer);
  out.size = f.n;
  out.err = f.err;
  out.didRead = true;
  out.info = current_;
  return out;
}

rt::Error Object::doGetRequest(const Request& r, Response* out) {
  if (ended_) return prevErr_.ok() ? rt::ErrEOF() : prevErr_;
  *out = serve(r);
  // ErrEOF() from the body leaves here too, before the flags below are updated. Read and ReadAt
  // let it pass so that the bytes delivered with it still count.
  if (!out->err.ok()) return out->err;
  isStarted_ = true;
  // The info from a ReadAt is not kept, because its size is the length of the requested range:
  // reading 5 bytes would make the object look 5 bytes long.
  if (!objectInfoSet_ && !r.isReadAt) {
    objectInfo_ = out->info;
    objectInfoSet_ = true;
  }
  if (!beenRead_) beenRead_ = out->didRead;
  // Seek sets this flag only after its own request has come back, so clearing it here does not
  // lose the move.
  seekData_ = false;
  return {};
}

// Reports the end as soon as the offset reaches the size: at offset 6 of a 10-byte object, reading
// 4 bytes already gives ErrEOF(). With an unknown size only the body can signal the end.
rt::Error Object::setOffset(int64_t n) {
  currOffset_ += n;
  if (objectInfo_.Size >= 0 && currOffset_ >= objectInfo_.Size) return rt::ErrEOF();
  return {};
}

rt::IOResult Object::Read(std::span<char> p) {
  std::lock_guard lk(mu_);
  // Errors stick, ErrEOF() included: further reads return it with no bytes until a Seek clears it.
  // After Close, prevErr_ holds the closed-object error.
  if (!prevErr_.ok() || isClosed_) return {0, prevErr_};
  Request req{p, currOffset_, seekData_, beenRead_, false, true, !isStarted_, false};
  Response resp;
  auto err = doGetRequest(req, &resp);
  if (!err.ok() && err != rt::ErrEOF()) {
    prevErr_ = err;
    return {resp.size, err};
  }
  if (auto e = setOffset(static_cast<int64_t>(resp.size)); !e.ok()) {
    prevErr_ = e;
    // The last bytes and ErrEOF() are returned together, so callers must use the count before
    // acting on the error.
    return {resp.size, e};
  }
  return {resp.size, resp.err};
}

rt::IOResult Object::ReadAt(std::span<char> p, int64_t offset) {
  std::lock_guard lk(mu_);
  if (!prevErr_.ok() || isClosed_) return {0, prevErr_};
  // Once the size is known, an offset at or past the end is answered without a request: offset 10
  // of a 10-byte object gives ErrEOF().
  if (objectInfoSet_ && (offset < 0 || (objectInfo_.Size >= 0 && offset >= objectInfo_.Size))) {
    return {0, rt::ErrEOF()};
  }
  if (offset < 0) return {0, ErrInvalidArgument(fmt::format("Negative position not allowed for {}", offset))};
  // The offset is marked as changed on each call, so a ReadAt opens its own GET instead of using a
  // body that is already open.
  Request req{p, offset, true, beenRead_, true, true, !isStarted_, false};
  Response resp;
  auto err = doGetRequest(req, &resp);
  if (!err.ok() && err != rt::ErrEOF()) {
    prevErr_ = err;
    return {resp.size, err};
  }
  if (!objectInfoSet_) {
    currOffset_ += static_cast<int64_t>(resp.size);
  } else if (auto e = setOffset(static_cast<int64_t>(resp.size)); !e.ok()) {
    prevErr_ = e;
    return {resp.size, e};
  }
  return {resp.size, resp.err};
}

rt::Result<int64_t> Object::Seek(int64_t offset, rt::Whence whence) {
  std::lock_guard lk(mu_);
  // The end of the object does not block a Seek, since moving back is how reading resumes. Other
  // errors do, including the one Close leaves.
  if (!prevErr_.ok() && prevErr_ != rt::ErrEOF()) return rt::Unexpected(prevErr_);
  // Negative offsets are accepted only relative to the end, so a seek from the current position
  // can only go forward or stay.
  if (offset < 0 && whence != rt::SeekEnd) {
    return rt::Unexpected(ErrInvalidArgument(fmt::format("Negative position not allowed for {}", int(whence))));
  }
  if (!isStarted_ || !objectInfoSet_) {
    // The bounds below need the size, so it is fetched first. Marking this as a first request,
    // even after a ReadAt, sends serve down the path that stats and records the ETag.
    Request req{{}, offset, false, false, false, false, true, false};
    Response resp;
    if (auto e = doGetRequest(req, &resp); !e.ok()) {
      prevErr_ = e;
      return rt::Unexpected(e);
    }
  }
  int64_t size = objectInfo_.Size;
  int64_t pos = 0;
  switch (whence) {
    case rt::SeekStart:
      // Seeking exactly to the end is allowed; only going beyond it is an error.
      if (size >= 0 && offset > size) return rt::Unexpected(rt::ErrEOF());
      pos = offset;
      break;
    case rt::SeekCurrent:
      if (size >= 0 && currOffset_ + offset > size) return rt::Unexpected(rt::ErrEOF());
      pos = currOffset_ + offset;
      break;
    case rt::SeekEnd:
      if (size < 0) {
        return rt::Unexpected(ErrInvalidArgument("Whence END is not supported when the object size is unknown"));
      }
      // Offsets from the end are zero or negative: for 10 bytes, -3 leads to position 7 and -11 is
      // refused.
      if (offset > 0) return rt::Unexpected(rt::ErrEOF());
      if (size + offset < 0) {
        return rt::Unexpected(ErrInvalidArgument(fmt::format("Seeking at negative offset not allowed for {}", int(whence))));
      }
      pos = size + offset;
      break;
    default:
      return rt::Unexpected(ErrInvalidArgument(fmt::format("Invalid whence {}", int(whence))));
  }
  // Changed only after the checks have passed, so a refused Seek keeps the old position.
  currOffset_ = pos;
  if (prevErr_ == rt::ErrEOF()) prevErr_ = {};
  // Makes the next Read drop the open body and issue a GET from the new position, for example
  // "bytes=7-".
  seekData_ = true;
  return pos;
}

rt::Result<ObjectInfo> Object::Stat() {
  std::lock_guard lk(mu_);
  if ((!prevErr_.ok() && prevErr_ != rt::ErrEOF()) || isClosed_) return rt::Unexpected(prevErr_);
  if (!isStarted_ || !objectInfoSet_) {
    // After ReadAt calls alone the object is started but its info is still missing; the last flag
    // then asks serve for a HEAD that leaves the open body alone. After a successful Read the info
    // from its GET is reused.
    Request req{{}, 0, false, false, false, false, !isStarted_, !objectInfoSet_};
    Response resp;
    if (auto e = doGetRequest(req, &resp); !e.ok()) {
      prevErr_ = e;
      return rt::Unexpected(e);
    }
  }
  return objectInfo_;
}

rt::Error Object::Close() {
  std::lock_guard lk(mu_);
  if (isClosed_) return prevErr_;
  closeBody();
  ended_ = true;
  // Later calls find this error in prevErr_ and return it, as a second Close does; the first Close
  // reports success.
  prevErr_ = rt::Error::New("Object is already closed. Bad file descriptor.");
  isClosed_ = true;
  return {};
}

}  // namespace tulvo::s3client

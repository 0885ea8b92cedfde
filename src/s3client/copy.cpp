/*
 * Builds the requests for copies made inside the server and reads their answers. A source
 * descriptor gathers its request headers as it is set up, a destination holds its metadata and
 * encryption, and copyObject merges the two into one PUT without a body. The source can be stated
 * first to learn its size, ETag and metadata, which a composition needs for its plan and a plain
 * copy just for progress. A 200 answer counts as success only after its body has been searched for
 * an error. Copies of a source descriptor share one header set, so a change through one shows in
 * the others.
 */
#include "s3client/copy.h"

#include <fmt/format.h>

#include "rt/header.h"
#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

// Reports all bytes as taken, because a short count would end the copy in discardProgress early.
class DiscardWriter final : public rt::Writer {
 public:
  rt::IOResult Write(std::span<const char> p) override { return {p.size(), {}}; }
};

}  // namespace

// A 200 answer may still carry an Error document (the copy failed after the
// answer began); it must not pass for success.
rt::Error errorInSuccess(http::Response& resp, const std::string& bucket, const std::string& object,
                         std::string* body) {
  // A response without a body is treated as an empty one, which holds no error.
  auto all = resp.Body ? readBodyAtMost(*resp.Body) : rt::ReadAllResult{};
  if (!all.err.ok()) return all.err;
  *body = all.data;
  rt::StringReader probe(all.data);
  bool isError = false;
  auto perr = xmlDecoder(probe, "Error", [&](pugi::xml_node) {
    isError = true;
    return rt::Error();
  });
  // A body that does not parse is let through here, leaving it to callers that need its fields to
  // reject it.
  if (!perr.ok() || !isError) return {};
  // The original stream is used up, so the error is built from a second response with the same
  // status and headers and the saved bytes as its body.
  http::Response copy;
  copy.StatusCode = resp.StatusCode;
  copy.Status = resp.Status;
  copy.Header = resp.Header;
  copy.Body = std::make_shared<http::BytesBody>(all.data);
  return httpRespToErrorResponse(&copy, bucket, object);
}

// Reading is how progress is reported: the receiver learns of n copied bytes by being asked for n
// bytes, whose content does not matter.
void discardProgress(rt::Reader& progress, int64_t n) {
  DiscardWriter discard;
  (void)rt::CopyN(discard, progress, n);  // the receiver's own errors never fail a copy
}

rt::Result<DestinationInfo> NewDestinationInfo(const std::string& bucket, const std::string& object,
                                               std::shared_ptr<encrypt::ServerSide> sse,
                                               const std::map<std::string, std::string>& userMeta) {
  if (auto e = checkBucketAndObjectNames(bucket, object); !e.ok()) return rt::Unexpected(e);
  DestinationInfo d;
  for (const auto& [k, v] : userMeta) {
    // The prefix is matched in any case and its 11 characters cut off, so X-Amz-Meta-Color and
    // Color both become Color and clash. The rest keeps its case, so color and Color count as two
    // keys.
    std::string key = rt::HasPrefix(rt::ToLower(k), "x-amz-meta-") ? k.substr(11) : k;
    if (d.userMetadata.contains(key)) {
      return rt::Unexpected(
          ErrInvalidArgument(fmt::format("Cannot add both {} and x-amz-meta-{} keys as custom metadata", key, key)));
    }
    d.userMetadata[key] = v;
  }
  d.bucket = bucket;
  d.object = object;
  d.encryption = std::move(sse);
  return d;
}

std::unique_ptr<std::map<std::string, std::string>> DestinationInfo::getUserMetaHeadersMap(
    bool withCopyDirectiveHeader) const {
  if (userMetadata.empty()) return nullptr;
  auto m = std::make_unique<std::map<std::string, std::string>>();
  // By default S3 keeps the source's metadata on a copy and ignores what the request brings, so
  // new metadata needs this directive.
  if (withCopyDirectiveHeader) (*m)["x-amz-metadata-directive"] = "REPLACE";
  for (const auto& [k, v] : userMetadata) {
    // Headers with a meaning of their own, such as Content-Type, go out under their own name;
    // Color becomes x-amz-meta-Color.
    if (isAmzHeader(k) || isStandardHeader(k) || isStorageClassHeader(k)) {
      (*m)[k] = v;
    } else {
      (*m)["x-amz-meta-" + k] = v;
    }
  }
  return m;
}

// Names are not checked here; a bad one shows when a request is made. The path is encoded with its
// slashes kept, so "my bucket" and "a b/c" give my%20bucket/a%20b/c.
SourceInfo NewSourceInfo(const std::string& bucket, const std::string& object,
                         std::shared_ptr<encrypt::ServerSide> sse) {
  SourceInfo s;
  s.bucket = bucket;
  s.object = object;
  s.encryption = std::move(sse);
  s.Headers->Set("X-Amz-Copy-Source", s3utils::EncodePath(bucket + "/" + object));
  return s;
}

// Both ends are inclusive, so 0 and 0 select one byte. The object's size is not known yet;
// ComposeObjectWithProgress compares the end with it later. A refused call leaves the earlier
// range in place.
rt::Error SourceInfo::SetRange(int64_t s, int64_t e) {
  if (s < 0 || e < s) return ErrInvalidArgument("start must be non-negative, and start must be at most end.");
  start = s;
  end = e;
  return {};
}

// Setting this also keeps a composition from filling in the ETag it found when it measured the
// source.
rt::Error SourceInfo::SetMatchETagCond(const std::string& etag) {
  if (etag.empty()) return ErrInvalidArgument("ETag cannot be empty.");
  Headers->Set("x-amz-copy-source-if-match", etag);
  return {};
}

rt::Error SourceInfo::SetMatchETagExceptCond(const std::string& etag) {
  if (etag.empty()) return ErrInvalidArgument("ETag cannot be empty.");
  Headers->Set("x-amz-copy-source-if-none-match", etag);
  return {};
}

// An absent time is refused, because there would be no date to send.
rt::Error SourceInfo::SetModifiedSinceCond(std::optional<rt::Time> t) {
  if (!t) return ErrInvalidArgument("Input time cannot be 0.");
  Headers->Set("x-amz-copy-source-if-modified-since", s3signer::FormatHTTPDate(*t));
  return {};
}

rt::Error SourceInfo::SetUnmodifiedSinceCond(std::optional<rt::Time> t) {
  if (!t) return ErrInvalidArgument("Input time cannot be 0.");
  Headers->Set("x-amz-copy-source-if-unmodified-since", s3signer::FormatHTTPDate(*t));
  return {};
}

rt::Result<SourceProps> SourceInfo::getProps(Client& c) const {
  StatObjectOptions opts;
  // The source's headers go along with the stat, so its conditions are presented there as well as
  // on the copy.
  for (const auto& [k, vs] : *Headers) {
    std::string joined;
    for (const auto& v : vs) joined += v;
    opts.Set(k, joined);
  }
  // The stat reads the object directly, so the encryption goes in its ordinary form, not in the
  // SSECopy form that copy requests use for their source.
  opts.opts.ServerSideEncryption = encrypt::SSE(encryption);
  auto st = c.statObject(rt::Background(), bucket, object, opts);
  if (!st) {
    // Callers get an invalid argument error whatever went wrong; the server's message survives in
    // the text.
    return rt::Unexpected(
        ErrInvalidArgument(fmt::format("Could not stat object - {}/{}: {}", bucket, object, st.error().Message())));
  }
  SourceProps p;
  p.size = st->Size;
  p.etag = st->ETag;
  for (const auto& [k, vs] : st->Metadata) {
    // Keys keep their prefix, and of several values the first is taken.
    if (rt::HasPrefix(rt::ToLower(k), "x-amz-meta-") && !vs.empty()) p.userMeta[k] = vs.front();
  }
  return p;
}

rt::Error Client::CopyObject(const DestinationInfo& dst, const SourceInfo& src) {
  return CopyObjectWithProgress(dst, src, nullptr);
}

rt::Error Client::CopyObjectWithProgress(const DestinationInfo& dst, const SourceInfo& src,
                                         std::shared_ptr<rt::Reader> progress) {
  return copyObject(rt::Background(), dst, src, std::move(progress));
}

rt::Error Client::CopyObjectWithContext(const rt::Context& ctx, const DestinationInfo& dst, const SourceInfo& src) {
  return copyObject(ctx, dst, src, nullptr);
}

rt::Error Client::copyObject(const rt::Context& ctx, const DestinationInfo& dst, const SourceInfo& src,
                             std::shared_ptr<rt::Reader> progress) {
  // Works on its own copy, so the encryption and metadata headers added below do not end up in the
  // shared set.
  http::Header h = *src.Headers;
  int64_t size = 0;
  // The size serves the progress report alone, so without a receiver the extra request is saved.
  if (progress) {
    auto props = src.getProps(*this);
    if (!props) return props.error();
    size = props->size;
  }
  if (src.encryption) encrypt::SSECopy(src.encryption)->Marshal(h);
  if (dst.encryption) dst.encryption->Marshal(h);
  if (auto m = dst.getUserMetaHeadersMap(true)) {
    for (const auto& [k, v] : *m) h.Set(rt::CanonicalHeaderKey(k), v);
  }
  RequestMetadata md;
  md.bucketName = dst.bucket;
  md.objectName = dst.object;
  md.customHeader = std::move(h);
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = executeMethod(ctx, "PUT", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) return r.err;
  if (!r.resp) return {};
  if (r.resp->StatusCode != 200) return httpRespToErrorResponse(r.resp.get(), dst.bucket, dst.object);
  std::string body;
  if (auto e = errorInSuccess(*r.resp, dst.bucket, dst.object, &body); !e.ok()) return e;
  // Reported in one go after success, so a failed copy leaves the receiver untouched.
  if (progress && size > 0) discardProgress(*progress, size);
  return {};
}

// The plain form of a copy: it adds no directive or encryption headers, so the caller passes what
// it needs in metadata, and the result is decoded instead of dropped.
rt::Result<ObjectInfo> Client::copyObjectDo(const rt::Context& ctx, const std::string& srcBucket,
                                            const std::string& srcObject, const std::string& destBucket,
                                            const std::string& destObject,
                                            const std::map<std::string, std::string>& metadata) {
  http::Header h;
  for (const auto& [k, v] : metadata) h.Set(rt::CanonicalHeaderKey(k), v);
  // Set after the metadata, so an entry there cannot redirect the copy to another source.
  h.Set("X-Amz-Copy-Source", s3utils::EncodePath(srcBucket + "/" + srcObject));
  RequestMetadata md;
  md.bucketName = destBucket;
  md.objectName = destObject;
  md.customHeader = std::move(h);
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = executeMethod(ctx, "PUT", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) return rt::Unexpected(r.err);
  if (!r.resp) return rt::Unexpected(ErrInvalidArgument("Response is empty."));
  if (r.resp->StatusCode != 200) return rt::Unexpected(httpRespToErrorResponse(r.resp.get(), srcBucket, srcObject));
  std::string body;
  if (auto e = errorInSuccess(*r.resp, srcBucket, srcObject, &body); !e.ok()) return rt::Unexpected(e);
  ObjectInfo info;
  rt::StringReader br(body);
  std::string lm;
  auto derr = xmlDecoder(br, "", [&](pugi::xml_node n) {
    std::string etag = xmlChildText(n, "ETag");
    while (!etag.empty() && etag.front() == '"') etag.erase(0, 1);
    while (!etag.empty() && etag.back() == '"') etag.pop_back();
    info.ETag = etag;
    lm = xmlChildText(n, "LastModified");
    // The time is required: text that is not RFC 3339 fails the call.
    auto t = rt::ParseRFC3339(lm);
    if (!t) return rt::Errorf("parsing time \"{}\": not an RFC 3339 time", lm);
    info.LastModified = *t;
    return rt::Error();
  });
  if (!derr.ok()) return rt::Unexpected(derr);
  // The answer does not name the object, so the key is taken from the request.
  info.Key = destObject;
  return info;
}

}  // namespace tulvo::s3client

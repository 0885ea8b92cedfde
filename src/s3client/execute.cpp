/*
 * Sends S3 requests: builds and signs them, exchanges them over the transport, follows redirects
 * and repeats attempts that may succeed later. executeMethod drives the loop. Each attempt builds
 * a new request with newRequest, adds forwarded context metadata and hands it to Do, which
 * prepares redirects with redirectHeaders and writes traces with dumpHTTP. A region learned from
 * an error answer reaches the next attempt through bucketLocCache_ or the metadata's
 * bucketLocation. An answer with a failure status comes back as a response without an error, so
 * callers must check the status too.
 */
#include <algorithm>
#include <array>
#include <set>

#include "common/utils/context/metadata.h"
#include "rt/header.h"
#include "rt/select.h"
#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

// Other 2xx codes, such as 201, count as failures here: executeMethod reads their body as an error
// document and dumpHTTP prints it.
constexpr std::array<int, 3> kSuccessStatus = {200, 204, 206};

bool IsSuccess(int status) { return std::find(kSuccessStatus.begin(), kSuccessStatus.end(), status) != kSuccessStatus.end(); }

// Codes that can mean the request was signed for the wrong region. executeMethod acts on them when
// the client has no region of its own and the answer names one.
bool IsRegionCode(const std::string& code) {
  return code == "AccessDenied" || code == "InvalidRegion" || code == "AuthorizationHeaderMalformed";
}

// The header names the request's signature covers.
std::set<std::string> SignedHeaderNames(const http::Request& req) {
  // From "SignedHeaders=host;x-amz-date, Signature=..." this gives {host, x-amz-date}: 14 is the
  // length of "SignedHeaders=", and the list ends at the first comma or blank. Without that part,
  // as in an unsigned request, the set is empty and ProtectedHeader relies on its fixed names.
  std::set<std::string> out;
  std::string auth = req.Header.Get("Authorization");
  auto pos = auth.find("SignedHeaders=");
  if (pos == std::string::npos) return out;
  std::string_view list(auth);
  list.remove_prefix(pos + 14);
  list = list.substr(0, list.find_first_of(", "));
  for (const auto& n : rt::Split(list, ";")) out.insert(rt::ToLower(n));
  return out;
}

// Forwarded context metadata may add headers but never replace one that is
// signed or frames the request.
bool ProtectedHeader(const std::string& canonical, const std::set<std::string>& signedNames) {
  // Header names ignore case, so the comparison is made in lower case, the form SignedHeaderNames
  // stores. Names starting with x-amz- are refused even when the signature does not cover them.
  std::string lower = rt::ToLower(canonical);
  return lower == "host" || rt::HasPrefix(lower, "x-amz-") || lower == "content-length" ||
         lower == "transfer-encoding" || lower == "authorization" || signedNames.contains(lower);
}

bool Rewindable(const std::shared_ptr<rt::Reader>& body) { return dynamic_cast<rt::Seeker*>(body.get()) != nullptr; }

// Masks the values of the listed query parameters in a request line: "GET /b/o?Signature=ab&x=1
// HTTP/1.1" becomes "GET /b/o?Signature=**REDACTED**&x=1 HTTP/1.1".
std::string RedactQueryLine(std::string line) {
  for (std::string_view key : {"X-Amz-Credential=", "X-Amz-Signature=", "X-Amz-Security-Token=", "AWSAccessKeyId=",
                               "Signature=", "GoogleAccessId="}) {
    size_t pos = 0;
    while ((pos = line.find(key, pos)) != std::string::npos) {
      // A key counts only at the start of a parameter. This keeps "Signature=" from matching
      // inside "X-Amz-Signature=", which has its own entry.
      bool boundary = pos == 0 || line[pos - 1] == '?' || line[pos - 1] == '&';
      size_t start = pos + key.size();
      if (!boundary) {
        pos = start;
        continue;
      }
      // A value ends at the next parameter or at the blank before the protocol version.
      size_t end = line.find_first_of("& ", start);
      if (end == std::string::npos) end = line.size();
      line.replace(start, end - start, "**REDACTED**");
      pos = start;
    }
  }
  return line;
}

// The request head with every secret masked.
std::string RedactedHead(const std::string& head) {
  std::string out;
  auto lines = rt::Split(head, "\r\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // The first line is the request line, where secrets sit in the query; the others are headers.
    // Names are made canonical before comparing, so their spelling on the wire does not matter.
    if (i == 0) {
      line = RedactQueryLine(line);
    } else {
      auto cut = rt::Cut(line, ":");
      std::string name = rt::CanonicalHeaderKey(rt::TrimSpace(cut.before));
      if (cut.found && name == "Authorization") {
        line = std::string(cut.before) + ": " + redactSignature(rt::TrimSpace(cut.after));
      } else if (cut.found && name == "X-Amz-Security-Token") {
        line = std::string(cut.before) + ": **REDACTED**";
      }
    }
    out += line;
    // The separator goes between lines and not after the last, so the head keeps its line ends
    // exactly, closing blank line included.
    if (i + 1 < lines.size()) out += "\r\n";
  }
  return out;
}

}  // namespace

bool isS3CodeRetryable(const std::string& code) {
  static const std::set<std::string> codes = {"RequestError", "RequestTimeout", "Throttling", "ThrottlingException",
                                              "RequestLimitExceeded", "RequestThrottled", "InternalError",
                                              "ExpiredToken", "ExpiredTokenException", "SlowDown"};
  return codes.contains(code);
}

// Judges the status alone. A 400 is not in the list, yet executeMethod still repeats it when the
// document's code is retryable, for example RequestTimeout.
bool isHTTPStatusRetryable(int status) { return status == 429 || status == 500 || status == 502 || status == 503; }

bool isHTTPReqErrorRetryable(const rt::Error& err) {
  if (err.ok()) return false;
  auto* ue = http::AsURLError(err);
  // Errors that do not come from the transport as a URL error are not worth another attempt.
  if (!ue) return false;
  if (auto* ne = ue->Err.As<http::NetError>()) {
    if (ne->kind == http::NetErrorKind::Op || ne->kind == http::NetErrorKind::DNS ||
        ne->kind == http::NetErrorKind::UnknownNetwork) {
      return true;
    }
  }
  // Some failures can be told only by their text. The first entry is the wording Do gives a
  // connection that ended early; that rewritten error no longer holds a NetError, so changing the
  // text in one place breaks the retry.
  const std::string& text = err.Message();
  for (std::string_view s : {"Connection closed by foreign host", "TLS handshake timeout", "i/o timeout",
                             "connection timed out", "HTTP/1.x transport connection broken"}) {
    if (rt::Contains(text, s)) return true;
  }
  return false;
}

// Doubles the unit n times, limits it to cap and takes off a random share. With a unit of 1 s and
// a cap of 30 s, n = 3 gives 8 s and n = 5 gives 30 s instead of 32. n is a shift count and must
// not be negative.
rt::Duration retryBackoff(int n, rt::Duration unit, rt::Duration cap, double jitter, LockedRandSource& rnd) {
  jitter = std::clamp(jitter, 0.0, 1.0);
  rt::Duration d = cap;
  if (n < 62) {
    auto mult = int64_t{1} << n;
    // Comparing with cap / unit instead of multiplying first avoids an overflow for large n. If
    // the product would exceed the cap, d simply stays at the cap it started with; n = 62 and 63
    // skip the shift and end there too.
    if (unit.count() == 0 || mult <= cap.count() / std::max<int64_t>(unit.count(), 1)) d = unit * mult;
  } else if (n >= 64) {
    d = rt::Duration(0);
  }
  if (d > cap) d = cap;
  if (jitter > 0) {
    // With jitter 1.0 and a draw of 0.25, a wait of 8 s loses 2 s and becomes 6 s. With jitter 0
    // the result is exact.
    d -= std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double, std::nano>(
        rnd.Float64() * static_cast<double>(d.count()) * jitter));
  }
  return d;
}

std::string redactSignature(const std::string& auth) {
  // Any other scheme is replaced as a whole, since its layout is not parsed here.
  if (!rt::HasPrefix(auth, "AWS4-HMAC-SHA256")) return "AWS **REDACTED**:**REDACTED**";
  std::string out = auth;
  // Any key form, not only upper-case ones.
  for (size_t pos = 0; (pos = out.find("Credential=", pos)) != std::string::npos;) {
    // 11 is the length of "Credential=". Only the key before the first slash is masked, so the
    // date, region and service after it stay readable in a trace.
    size_t start = pos + 11;
    size_t slash = out.find('/', start);
    size_t stop = out.find_first_of(", ", start);
    if (slash == std::string::npos || (stop != std::string::npos && stop < slash)) {
      pos = start;
      continue;
    }
    out.replace(start, slash - start, "**REDACTED**");
    pos = start;
  }
  for (size_t pos = 0; (pos = out.find("Signature=", pos)) != std::string::npos;) {
    // 10 is the length of "Signature=". The mask covers the run of hex digits that follows, and
    // the search goes on behind it.
    size_t start = pos + 10;
    size_t end = start;
    while (end < out.size() && std::isxdigit(static_cast<unsigned char>(out[end]))) ++end;
    out.replace(start, end - start, "**REDACTED**");
    pos = start;
  }
  return out;
}

void closeResponse(http::Response* resp) {
  if (!resp || !resp->Body) return;
  // Drained only to reuse the connection, and only so far: a body that
  // never ends must not hold the caller.
  constexpr size_t kDrainAtMost = 256 * 1024;
  char buf[8192];
  // The loop ends at the first read error, which includes the end of the body. With full buffers
  // the limit is reached after 32 reads of 8 KiB.
  for (size_t drained = 0; drained < kDrainAtMost;) {
    auto r = resp->Body->Read(buf);
    if (!r.err.ok()) break;
    drained += static_cast<size_t>(r.n);
  }
  (void)resp->Body->Close();
}

// ---- request building ----

rt::Result<std::shared_ptr<http::Request>> Client::newRequest(const std::string& methodIn,
                                                              const RequestMetadata& md, const rt::Context& ctx) {
  // The region used for signing is taken from the metadata, else from the bucket's location
  // lookup, else from the endpoint and the client's region. A lookup error is passed on unchanged,
  // so that executeMethod can judge its code for a retry.
  std::string method = methodIn.empty() ? "POST" : methodIn;
  std::string location = md.bucketLocation;
  if (location.empty() && !md.bucketName.empty()) {
    auto l = getBucketLocation(md.bucketName, ctx);
    if (!l) return rt::Unexpected(l.error());
    location = *l;
  }
  if (location.empty()) location = getDefaultLocation(EndpointURL(), region_);

  bool virtualHost = isVirtualHostStyleRequest(EndpointURL(), md.bucketName);
  auto target = makeTargetURL(md.bucketName, md.objectName, location, virtualHost, md.queryValues);
  if (!target) return rt::Unexpected(target.error());
  // The method goes onto the request line as a single token; "BAD METHOD" fails here because of
  // its blank.
  if (!rt::ValidHeaderFieldName(method)) return rt::Unexpected(rt::Errorf("net/http: invalid method \"{}\"", method));

  auto req = std::make_shared<http::Request>();
  req->Method = method;
  req->URL = *target;

  // Credentials are fetched for each request, so an attempt repeated after ExpiredToken asks the
  // provider again.
  auto v = credsProvider_->Get();
  if (!v.err.ok()) return rt::Unexpected(v.err);
  const auto& keys = v.value;
  auto type = EffectiveSignerType(keys);

  // A presigned request returns before custom headers, body and user agent are applied, so none of
  // those become part of it. Both an expiry and presignURL are needed; with just one of them set,
  // an ordinary request is built.
  if (md.expires != 0 && md.presignURL) {
    if (type == credentials::SignatureAnonymous) {
      return rt::Unexpected(ErrInvalidArgument("Presigned URLs cannot be generated with anonymous credentials."));
    }
    if (type == credentials::SignatureV2) {
      s3signer::PreSignV2(*req, keys.AccessKeyID, keys.SecretAccessKey, md.expires, virtualHost);
    } else if (type == credentials::SignatureV4 || type == credentials::SignatureDefault) {
      s3signer::PreSignV4(*req, keys.AccessKeyID, keys.SecretAccessKey, keys.SessionToken, location, md.expires);
    }
    return req;
  }

  // Set before the custom headers so that a caller's own User-Agent replaces it. Of a custom
  // header with several values just the first is sent.
  setUserAgent(*req);
  for (const auto& [k, vs] : md.customHeader)
    if (!vs.empty()) req->Header.Set(k, vs.front());
  // The length decides about the body: 0 drops it even if a reader was given, a negative value
  // means unknown and sends it chunked.
  if (md.contentLength != 0) {
    req->Body = md.contentBody;
    req->ContentLength = md.contentLength;
    if (md.contentLength < 0) req->TransferEncoding = {"chunked"};
  }
  // Comes after the custom headers, so the dedicated field wins over a Content-Md5 among them. All
  // of this has to precede signing, which works on the finished headers.
  if (!md.contentMD5Base64.empty()) req->Header.Set("Content-Md5", md.contentMD5Base64);

  if (type == credentials::SignatureAnonymous) return req;
  if (type == credentials::SignatureV2) {
    s3signer::SignV2(*req, keys.AccessKeyID, keys.SecretAccessKey, virtualHost);
    return req;
  }
  // Streaming signs the payload in chunks as it is sent, and is used for object uploads without
  // TLS. Copies have no payload to stream, and over TLS the payload is either covered by the
  // caller's hash or declared unsigned below.
  bool streaming = !md.objectName.empty() && method == "PUT" && md.customHeader.Get("X-Amz-Copy-Source").empty() &&
                   !secure_;
  if (streaming) {
    s3signer::StreamingSignV4(*req, keys.AccessKeyID, keys.SecretAccessKey, keys.SessionToken, location,
                              md.contentLength, rt::Now());
    return req;
  }
  // Must be in place before SignV4, because the signature includes the payload hash.
  req->Header.Set("X-Amz-Content-Sha256",
                  md.contentSHA256Hex.empty() ? std::string(s3signer::kUnsignedPayload) : md.contentSHA256Hex);
  s3signer::SignV4(*req, keys.AccessKeyID, keys.SecretAccessKey, keys.SessionToken, location);
  return req;
}

// ---- execution with retries ----

ExecuteResult Client::executeMethod(const rt::Context& ctx, const std::string& method, RequestMetadata md) {
  int attempts = retry_.maxRetry;
  // A body that cannot be rewound is never sent twice.
  if (md.contentBody && !Rewindable(md.contentBody)) attempts = 1;
  // Closes the caller's body on each way out of this function, errors included, if the reader can
  // be closed. Callers must therefore not expect to use a closable body after the call.
  struct CloseBody {
    std::shared_ptr<rt::Reader> body;
    ~CloseBody() {
      if (auto* c = dynamic_cast<rt::Closer*>(body.get())) (void)c->Close();  // the exchange's result is already decided
    }
  } closeBody{md.contentBody};

  std::shared_ptr<http::Response> lastResp;
  rt::Error lastErr;
  for (int n = 0; n < attempts; ++n) {
    auto attemptStart = rt::SteadyClock::now();
    // Waits before the next attempt and returns false when none is left. The back-off counts from
    // the start of the attempt: with a back-off of 4 s and an attempt that took 3 s, the wait is 1
    // s.
    auto waitNext = [&]() -> bool {
      if (n + 1 >= attempts) return false;  // no wait after the last attempt
      auto until = attemptStart + retryBackoff(n, retry_.unit, retry_.cap, 1.0, *random_);
      auto left = until - rt::SteadyClock::now();
      // A cancelled wait is seen by the next attempt's check of the context.
      if (left > rt::Duration(0)) (void)rt::SleepCtx(ctx, std::chrono::duration_cast<rt::Duration>(left));  // a cancelled wait is seen by the next attempt
      return true;
    };

    // The previous attempt may have consumed the body, so it is rewound before it is attached
    // again. This also happens before the first attempt: a seekable body is sent from offset 0,
    // wherever the caller had left it.
    if (md.contentBody && attempts > 1) {
      auto* s = dynamic_cast<rt::Seeker*>(md.contentBody.get());
      if (auto r = s->Seek(0, rt::SeekStart); !r) return {nullptr, r.error()};
    }
    auto req = newRequest(method, md, ctx);
    if (!req) {
      // Building can fail on the server's side, as the location lookup is a request of its own. A
      // SlowDown from it is repeated; an invalid method or similar ends the call at once.
      if (isS3CodeRetryable(ToErrorResponse(req.error()).Code)) {
        lastErr = req.error();
        if (waitNext()) continue;
        break;
      }
      return {nullptr, req.error()};
    }
    (*req)->Ctx = ctx;
    // Has to be read after signing and before the metadata is added, since a change to a signed
    // header would invalidate the signature.
    auto signedNames = SignedHeaderNames(**req);
    metadata::AppendTulvoMetaFromContext(ctx, [&](const std::string& k, const std::string& v) {
      if (ProtectedHeader(k, signedNames)) return;
      (*req)->Header.Set(k, v);
    });

    // The region Do uses to sign again after a redirect. The cache is only consulted here;
    // newRequest has already done any lookup.
    std::string location = md.bucketLocation;
    if (location.empty() && !md.bucketName.empty()) {
      auto e = bucketLocCache_->Get(md.bucketName);
      location = e.found ? e.region : region_;
    }
    auto res = Do(**req, location);
    if (!res.err.ok()) {
      if (isHTTPReqErrorRetryable(res.err)) {
        lastErr = res.err;
        // An answer from an earlier attempt must not be returned beside this newer transport
        // error.
        lastResp.reset();
        if (waitNext()) continue;
        break;
      }
      return {nullptr, res.err};
    }
    auto resp = res.resp;
    // The body of a success is left unread; reading and closing it is up to the caller.
    if (IsSuccess(resp->StatusCode)) return {resp, {}};

    // An error document is short; a body that never ends is not read to
    // its end.
    constexpr int64_t kErrorBodyAtMost = 1 << 20;
    auto limited = rt::LimitReader(*resp->Body, kErrorBodyAtMost);
    auto all = rt::ReadAll(limited);
    closeResponse(resp.get());
    if (!all.err.ok()) return {nullptr, all.err};
    // The conversion consumes the body, so it gets one copy of the bytes, and the response then
    // gets a fresh reader for the caller. The order matters, because the second step moves the
    // bytes away.
    resp->Body = std::make_shared<http::BytesBody>(all.data);
    auto er = ToErrorResponse(httpRespToErrorResponse(resp.get(), md.bucketName, md.objectName));
    resp->Body = std::make_shared<http::BytesBody>(std::move(all.data));
    lastResp = resp;
    lastErr = {};

    // A client with a fixed region never switches. Otherwise the new region goes where the next
    // newRequest will find it: the cache for a bucket, the metadata for a request without one.
    if (region_.empty() && IsRegionCode(er.Code)) {
      // Without a region in the answer another attempt would be signed the
      // same way and fail the same way.
      if (!er.Region.empty()) {
        if (!md.bucketName.empty()) {
          if (bucketLocCache_->Get(md.bucketName).found) {
            bucketLocCache_->Set(md.bucketName, er.Region);
            if (waitNext()) continue;
            break;
          }
        } else {
          // There is no bucket to cache under, so the region lives in this call's own copy of the
          // metadata and is gone when it returns.
          md.bucketLocation = er.Region;
          if (waitNext()) continue;
          break;
        }
      }
    }
    if (isS3CodeRetryable(er.Code) || isHTTPStatusRetryable(resp->StatusCode)) {
      if (waitNext()) continue;
      break;
    }
    return {resp, {}};
  }
  // Reached once the attempts are used up. If the last one got an answer, that response is
  // returned with an empty error.
  return {lastResp, lastErr};
}

// ---- the exchange, trace and redirects ----

http::RoundTripResult Client::Do(http::Request& req, const std::string& location) {
  // Owns the requests made for redirects. cur and via hold plain pointers to them, so the entries
  // must live until the exchange ends.
  std::vector<std::shared_ptr<http::Request>> chain;
  http::Request* cur = &req;
  std::vector<const http::Request*> via;
  while (true) {
    auto rt = transport_->RoundTrip(*cur);
    if (!rt.err.ok()) {
      // Only the connection's end counts: a request body that ended short is
      // the caller's fault and sending it again would end the same way.
      if (auto* ue = http::AsURLError(rt.err);
          ue && ue->Err.As<http::NetError>() && rt::Contains(ue->Err.Message(), "EOF")) {
        // The new wording is what isHTTPReqErrorRetryable searches for; it is what makes
        // executeMethod try again.
        rt.err = http::NewURLError(
            ue->Op, ue->URL,
            rt::Error::New("Connection closed by foreign host " + ue->URL + ". Retry again."));
      }
      return {nullptr, rt.err};
    }
    if (!rt.resp) return {nullptr, ErrInvalidArgument(std::string("Response is empty. ") + kReportIssue)};
    auto& resp = *rt.resp;
    int sc = resp.StatusCode;
    std::string loc = resp.Header.Get("Location");
    // A redirect status without a Location cannot be followed and is handed back as an ordinary
    // answer.
    bool redirect = (sc == 301 || sc == 302 || sc == 303 || sc == 307 || sc == 308) && !loc.empty();
    if (redirect) {
      auto target = rt::url::Parse(loc);
      if (!target) return {nullptr, http::NewURLError(http::MethodOp(cur->Method), cur->URL.String(), target.error())};
      rt::url::URL next = *target;
      if (next.Scheme.empty()) {
        // A relative reference keeps the scheme and host.
        auto base = cur->URL;
        next.Scheme = base.Scheme;
        next.Host = base.Host;
        // A path without a leading slash is resolved against the current directory: "x" after
        // /bucket/obj becomes /bucket/x.
        if (!rt::HasPrefix(next.Path, "/")) next.Path = base.Path.substr(0, base.Path.rfind('/') + 1) + next.Path;
      }
      auto nreq = std::make_shared<http::Request>();
      nreq->URL = next;
      nreq->Ctx = cur->Ctx;
      // 307 and 308 repeat the method with its body. 303 turns anything but HEAD into GET, while
      // 301 and 302 do so only for POST.
      bool keepBody = sc == 307 || sc == 308;
      nreq->Method = keepBody ? cur->Method : ((sc == 303 || cur->Method == "POST") && cur->Method != "HEAD" ? "GET" : cur->Method);
      if (keepBody && cur->Body) {
        auto* s = dynamic_cast<rt::Seeker*>(cur->Body.get());
        if (!s || !s->Seek(0, rt::SeekStart)) {
          // A body that cannot be sent again ends the exchange here.
          if (isTraceEnabled_) {
            if (auto err = dumpHTTP(*cur, resp); !err.ok()) return {nullptr, err};
          }
          return rt;
        }
        nreq->Body = cur->Body;
        nreq->ContentLength = cur->ContentLength;
        nreq->TransferEncoding = cur->TransferEncoding;
      }
      // Added before the check, so the count includes the request just answered: the fifth
      // redirect finds five entries and is refused.
      via.push_back(cur);
      if (auto err = redirectHeaders(*nreq, via, location); !err.ok()) {
        closeResponse(rt.resp.get());
        return {nullptr, http::NewURLError(http::MethodOp(cur->Method), loc, err)};
      }
      // Closed before the next hop, so its connection can be used again. Answers that are followed
      // do not appear in the trace; dumpHTTP sees just the one that ends the exchange.
      closeResponse(rt.resp.get());
      chain.push_back(nreq);
      cur = nreq.get();
      continue;
    }
    if (isTraceEnabled_) {
      if (auto err = dumpHTTP(*cur, resp); !err.ok()) return {nullptr, err};
    }
    return rt;
  }
}

rt::Error Client::redirectHeaders(http::Request& next, const std::vector<const http::Request*>& via,
                                  const std::string& location) {
  if (via.size() >= 5) return rt::Error::New("stopped after 5 redirects");
  if (via.empty()) return {};
  const http::Request& last = *via.back();
  // Following would send the headers and the body unencrypted. A step from http to https is
  // allowed.
  if (last.URL.Scheme == "https" && next.URL.Scheme != "https") {
    return rt::Error::New("redirect from https to " + next.URL.Scheme + " refused");
  }
  // A signature covers the host and path, so a copied one is never valid for
  // the new target.
  bool resign = last.Header.Has("Authorization");
  for (const auto& [k, vs] : last.Header) {
    if (k == "Authorization") continue;
    // A header already set on the next request keeps its value.
    if (!next.Header.Has(k)) next.Header.Items()[k] = vs;
  }
  auto v = credsProvider_->Get();
  if (!v.err.ok()) return v.err;
  auto type = EffectiveSignerType(v.value);
  if (!resign) return {};
  if (type == credentials::SignatureV2) return rt::Error::New("signature V2 cannot support redirection");
  if (type == credentials::SignatureV4 || type == credentials::SignatureDefault) {
    // Without a known location the region is derived from the new target's URL, not from the
    // original endpoint.
    std::string region = location.empty() ? getDefaultLocation(next.URL, region_) : location;
    next.Header.Del("Authorization");
    s3signer::SignV4(next, v.value.AccessKeyID, v.value.SecretAccessKey, v.value.SessionToken, region);
  }
  return {};
}

rt::Error Client::dumpHTTP(const http::Request& req, http::Response& resp) {
  // A failed write to the trace is returned, and Do then ends the exchange with that error instead
  // of the response.
  auto write = [&](std::string_view s) { return rt::WriteString(*traceOutput_, s).err; };
  if (auto err = write("---------START-HTTP---------\n"); !err.ok()) return err;
  // Prefers the head recorded with the response over one rebuilt from the request. Either way it
  // passes through RedactedHead before it is written.
  std::string head = resp.RequestWire.empty() ? http::RequestHead(req) : resp.RequestWire;
  if (auto err = write(RedactedHead(head)); !err.ok()) return err;
  std::string out = resp.Proto + " " + (resp.Status.empty() ? http::StatusText(resp.StatusCode) : resp.Status) + "\r\n";
  for (const auto& [k, vs] : resp.Header)
    for (const auto& v : vs) out += k + ": " + v + "\r\n";
  out += "\r\n";
  // Only the body of a failure is printed. Reading uses it up, so it is replaced by a copy that
  // executeMethod can still parse; a success body stays untouched for the caller.
  if (!IsSuccess(resp.StatusCode) && resp.Body) {
    auto all = rt::ReadAll(*resp.Body);
    (void)resp.Body->Close();  // fully read; the body is replaced below
    out += all.data;
    resp.Body = std::make_shared<http::BytesBody>(std::move(all.data));
  }
  if (rt::HasSuffix(out, "\r\n")) out.resize(out.size() - 2);
  if (auto err = write(out); !err.ok()) return err;
  return write("\n---------END-HTTP---------\n");
}

}  // namespace tulvo::s3client

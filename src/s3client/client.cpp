/*
 * Creates clients, keeps their settings, builds the URL of each bucket or object and finds out
 * which region a bucket lives in. New and NewV4 go through privateNew, which validates the
 * endpoint text and sets up the shared parts, and then choose the signature version. A region
 * look-up tries the client's fixed region, then the cache, and only then sends a signed location
 * request, whose answer it caches. The endpoint, the cache and the random source each have their
 * own lock; the other settings are plain fields without one.
 */
#include "s3client/client.h"

#include <unistd.h>

#include <map>

#include "rt/text.h"
#include "s3client/http/curl_transport.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

// Standard output as a trace destination.
class StdoutWriter final : public rt::Writer {
 public:
  // Loops because write may take only part of the buffer: if 4 of 10 bytes go out, the next call
  // starts at offset 4. On failure the count of bytes already written is returned along with the
  // error.
  rt::IOResult Write(std::span<const char> p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(1, p.data() + done, p.size() - done);
      if (n < 0) {
        // An interrupted call wrote nothing, so it is repeated from the same offset.
        if (errno == EINTR) continue;
        return {done, rt::SyscallError("write", errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }
};

// host and port split like Go's net.SplitHostPort.
rt::Result<std::string> SplitHost(const std::string& hostport) {
  auto missingPort = [&] { return rt::Errorf("address {}: missing port in address", hostport); };
  auto tooMany = [&] { return rt::Errorf("address {}: too many colons in address", hostport); };
  // The last colon separates the port. "localhost:9000" gives "localhost"; an unbracketed "::1"
  // leaves ":" as the host and is refused for too many colons. The port is dropped without being
  // checked.
  auto i = hostport.rfind(':');
  if (i == std::string::npos) return rt::Unexpected(missingPort());
  std::string host;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string::npos) return rt::Unexpected(rt::Errorf("address {}: missing ']' in address", hostport));
    if (end + 1 == hostport.size()) return rt::Unexpected(missingPort());
    // The port's colon must directly follow the bracket. In "[::1]:9000" the bracket is at 4 and
    // the colon at 5, giving host "::1"; "[::1]:80:90" has its last colon further on and is
    // refused.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return rt::Unexpected(tooMany());
      return rt::Unexpected(missingPort());
    }
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string::npos || host.find(']') != std::string::npos) {
      return rt::Unexpected(rt::Errorf("address {}: unexpected '[' in address", hostport));
    }
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string::npos) return rt::Unexpected(tooMany());
    if (host.find('[') != std::string::npos || host.find(']') != std::string::npos) {
      return rt::Unexpected(rt::Errorf("address {}: unexpected '[' in address", hostport));
    }
  }
  return host;
}

// Accepts a bare scheme and host, with at most "/" as path, since makeTargetURL appends bucket and
// object itself and would lose any other path. A host that contains a provider's domain after a
// dot must also be one that the provider's own check recognises.
rt::Error isValidEndpointURL(const rt::url::URL& u) {
  if (u == rt::url::URL{}) return ErrInvalidArgument("Endpoint url cannot be empty.");
  if (u.Path != "/" && !u.Path.empty()) return ErrInvalidArgument("Endpoint url cannot have fully qualified paths.");
  std::string amazonSuffix = "." + std::string(s3utils::kAmazonS3Host);
  if (rt::Contains(u.Host, amazonSuffix) && !s3utils::IsAmazonEndpoint(u)) {
    return ErrInvalidArgument(fmt::format("Amazon S3 endpoint should be '{}'.", s3utils::kAmazonS3Host));
  }
  std::string googleSuffix = "." + std::string(s3utils::kGoogleAPIsDomain);
  if (rt::Contains(u.Host, googleSuffix) && !s3utils::IsGoogleEndpoint(u)) {
    return ErrInvalidArgument(fmt::format("Google Cloud Storage endpoint should be '{}'.", s3utils::kGoogleStorageHost));
  }
  return {};
}

rt::Result<rt::url::URL> getEndpointURL(const std::string& endpoint, bool secure) {
  std::string host = endpoint;
  if (rt::Contains(endpoint, ":")) {
    auto h = SplitHost(endpoint);
    if (!h) return rt::Unexpected(h.error());
    host = *h;
  }
  if (!s3utils::IsValidIP(host) && !s3utils::IsValidDomain(host)) {
    return rt::Unexpected(
        ErrInvalidArgument("Endpoint: " + endpoint + " does not follow ip address or domain name standards."));
  }
  auto u = rt::url::Parse((secure ? "https://" : "http://") + endpoint);
  if (!u) return u;
  if (auto err = isValidEndpointURL(*u); !err.ok()) return rt::Unexpected(err);
  return u;
}

// Built once on first use and never changed afterwards, so concurrent readers need no lock.
const std::map<std::string, std::string>& awsS3EndpointMap() {
  static const std::map<std::string, std::string> m = {
      {"us-east-1", "s3.amazonaws.com"},
      {"us-east-2", "s3-us-east-2.amazonaws.com"},
      {"us-west-2", "s3-us-west-2.amazonaws.com"},
      {"us-west-1", "s3-us-west-1.amazonaws.com"},
      {"ca-central-1", "s3.ca-central-1.amazonaws.com"},
      {"eu-west-1", "s3-eu-west-1.amazonaws.com"},
      {"eu-west-2", "s3-eu-west-2.amazonaws.com"},
      {"eu-west-3", "s3-eu-west-3.amazonaws.com"},
      {"eu-central-1", "s3-eu-central-1.amazonaws.com"},
      {"ap-south-1", "s3-ap-south-1.amazonaws.com"},
      {"ap-southeast-1", "s3-ap-southeast-1.amazonaws.com"},
      {"ap-southeast-2", "s3-ap-southeast-2.amazonaws.com"},
      {"ap-northeast-1", "s3-ap-northeast-1.amazonaws.com"},
      {"ap-northeast-2", "s3-ap-northeast-2.amazonaws.com"},
      {"sa-east-1", "s3-sa-east-1.amazonaws.com"},
      {"us-gov-west-1", "s3-us-gov-west-1.amazonaws.com"},
      {"cn-north-1", "s3.cn-north-1.amazonaws.com.cn"},
      {"cn-northwest-1", "s3.cn-northwest-1.amazonaws.com.cn"},
  };
  return m;
}

}  // namespace

std::string LibraryUserAgent() {
  return std::string("S3Client (linux; amd64) ") + kLibraryName + "/" + kLibraryVersion;
}

// ---- BucketLocationCache, LockedRandSource ----

BucketLocationCache::Entry BucketLocationCache::Get(const std::string& bucket) const {
  // Readers share the lock, and the region is copied out, so the entry stays valid after a later
  // Set or Delete. Callers should test found rather than an empty region.
  std::shared_lock lk(mu_);
  auto it = items_.find(bucket);
  if (it == items_.end()) return {};
  return {it->second, true};
}

void BucketLocationCache::Set(const std::string& bucket, std::string region) {
  std::unique_lock lk(mu_);
  // Adds the bucket or overwrites its earlier region.
  items_[bucket] = std::move(region);
}

void BucketLocationCache::Delete(const std::string& bucket) {
  std::unique_lock lk(mu_);
  items_.erase(bucket);
}

int64_t LockedRandSource::Int63() {
  std::lock_guard lk(lk_);
  // Dropping one of the 64 bits keeps the result within 0 to 2^63-1, so the cast never gives a
  // negative number.
  return static_cast<int64_t>(src_() >> 1);
}

void LockedRandSource::Seed(int64_t seed) {
  std::lock_guard lk(lk_);
  src_.seed(static_cast<uint64_t>(seed));
}

// Shifting 63 bits right by 10 leaves 53, as many as a double holds exactly; the largest result is
// (2^53-1)/2^53. Int63 takes the lock, so lk_ must not be held here: std::mutex is not recursive.
double LockedRandSource::Float64() {
  // 53 random bits, so the result never rounds up to 1.
  return static_cast<double>(Int63() >> 10) / static_cast<double>(int64_t{1} << 53);
}

// ---- construction ----

rt::Result<std::shared_ptr<Client>> Client::privateNew(const std::string& endpoint,
                                                       std::shared_ptr<credentials::Credentials> creds, bool secure,
                                                       const std::string& region, BucketLookupType lookup) {
  auto u = getEndpointURL(endpoint, secure);
  if (!u) return rt::Unexpected(u.error());
  // The constructor is protected, which std::make_shared could not reach.
  std::shared_ptr<Client> c(new Client());
  c->credsProvider_ = std::move(creds);
  c->secure_ = secure;
  c->endpointURL_ = std::make_shared<EndpointHolder>();
  c->endpointURL_->url = std::make_shared<const rt::url::URL>(*u);
  c->transport_ = http::DefaultTransport();
  // A region set here, given or read from the endpoint, switches off location look-ups for this
  // client. If both are empty, getBucketLocation asks the server for each bucket.
  c->region_ = region.empty() ? s3utils::GetRegionFromURL(*u) : region;
  c->bucketLocCache_ = std::make_shared<BucketLocationCache>();
  // Seeded from the clock so that separate clients do not all draw the same retry jitter.
  c->random_ = std::make_shared<LockedRandSource>(rt::UnixNano(rt::Now()));
  c->lookup_ = lookup;
  return c;
}

rt::Result<std::shared_ptr<Client>> Client::New(const std::string& endpoint, const std::string& accessKeyID,
                                                const std::string& secretAccessKey, bool secure) {
  auto c = privateNew(endpoint, credentials::NewStaticV4(accessKeyID, secretAccessKey, ""), secure, "",
                      BucketLookupAuto);
  if (!c) return c;
  auto u = (*c)->EndpointURL();
  // For an endpoint matching neither provider the override stays at SignatureDefault, and
  // EffectiveSignerType falls back to the type carried by the credentials.
  if (s3utils::IsGoogleEndpoint(u)) (*c)->overrideSignerType_ = credentials::SignatureV2;
  if (s3utils::IsAmazonEndpoint(u)) (*c)->overrideSignerType_ = credentials::SignatureV4;
  return c;
}

rt::Result<std::shared_ptr<Client>> Client::NewV4(const std::string& endpoint, const std::string& accessKeyID,
                                                  const std::string& secretAccessKey, bool secure) {
  auto c = privateNew(endpoint, credentials::NewStaticV4(accessKeyID, secretAccessKey, ""), secure, "",
                      BucketLookupAuto);
  if (!c) return c;
  (*c)->overrideSignerType_ = credentials::SignatureV4;
  return c;
}

// ---- settings ----

void Client::SetAppInfo(const std::string& appName, const std::string& appVersion) {
  // Both parts are needed; a call with either one empty leaves the earlier pair in place.
  if (!appName.empty() && !appVersion.empty()) {
    appName_ = appName;
    appVersion_ = appVersion;
  }
}

void Client::SetCustomTransport(std::shared_ptr<http::Transport> transport) {
  // Null is ignored, so the client keeps a usable transport at all times.
  if (transport) transport_ = std::move(transport);
}

void Client::TraceOn(std::shared_ptr<rt::Writer> out) {
  // The writer is set before the flag, so tracing is not switched on without a destination.
  traceOutput_ = out ? std::move(out) : std::make_shared<StdoutWriter>();
  isTraceEnabled_ = true;
}

// The writer is kept but not reused: a later TraceOn without an argument goes to standard output.
void Client::TraceOff() { isTraceEnabled_ = false; }

void Client::SetS3TransferAccelerate(const std::string& accelerateEndpoint) {
  // Ignored for endpoints other than Amazon's. An empty string turns acceleration off again, since
  // makeTargetURL tests for that.
  if (s3utils::IsAmazonEndpoint(EndpointURL())) s3AccelerateEndpoint_ = accelerateEndpoint;
}

rt::url::URL Client::EndpointURL() const {
  // Returns a copy made under the lock, so the caller's URL is unaffected if the held one is
  // replaced.
  std::lock_guard lk(endpointURL_->mu);
  return *endpointURL_->url;
}

void Client::setUserAgent(http::Request& req) const {
  std::string ua = LibraryUserAgent();
  if (!appName_.empty() && !appVersion_.empty()) ua += " " + appName_ + "/" + appVersion_;
  req.Header.Set("User-Agent", ua);
}

credentials::SignatureType Client::EffectiveSignerType(const credentials::Value& v) const {
  // Anonymous is tested first because an override must not force a signature when there are no
  // keys to sign with.
  if (v.SignerType == credentials::SignatureAnonymous) return credentials::SignatureAnonymous;
  return overrideSignerType_ != credentials::SignatureDefault ? overrideSignerType_ : v.SignerType;
}

// ---- target URLs ----

std::string getS3Endpoint(const std::string& region) {
  auto it = awsS3EndpointMap().find(region);
  return it == awsS3EndpointMap().end() ? std::string(s3utils::kAmazonS3Host) : it->second;
}

// The result is never empty: an explicit region wins, then the one in the endpoint's host name,
// then "us-east-1".
std::string getDefaultLocation(const rt::url::URL& u, const std::string& regionOverride) {
  if (!regionOverride.empty()) return regionOverride;
  if (auto r = s3utils::GetRegionFromURL(u); !r.empty()) return r;
  return "us-east-1";
}

bool Client::isVirtualHostStyleRequest(const rt::url::URL& url, const std::string& bucketName) const {
  // Without a bucket there is nothing to put in front of the host, so this comes before even a
  // forced DNS lookup style.
  if (bucketName.empty()) return false;
  if (lookup_ == BucketLookupDNS) return true;
  if (lookup_ == BucketLookupPath) return false;
  return s3utils::IsVirtualHostSupported(url, bucketName);
}

rt::Result<rt::url::URL> Client::makeTargetURL(const std::string& bucketName, const std::string& objectName,
                                               const std::string& bucketLocation, bool isVirtualHostStyle,
                                               const rt::url::Values& queryValues) const {
  rt::url::URL ep = EndpointURL();
  std::string host = ep.Host;
  // Amazon requests go to the host of the bucket's region instead of the configured one.
  // Acceleration takes precedence when a bucket is named, and a FIPS endpoint keeps its own host
  // unless accelerated. Other services always keep the configured host.
  if (s3utils::IsAmazonEndpoint(ep)) {
    if (!s3AccelerateEndpoint_.empty() && !bucketName.empty()) {
      // S3 Transfer Acceleration does not support bucket names containing dots, so this fails
      // before anything is sent.
      if (rt::Contains(bucketName, ".")) return rt::Unexpected(ErrTransferAccelerationBucket(bucketName));
      host = s3AccelerateEndpoint_;
    } else if (!s3utils::IsAmazonFIPSEndpoint(ep)) {
      host = getS3Endpoint(bucketLocation);
    }
  }
  std::string scheme = ep.Scheme;
  auto colon = host.rfind(':');
  // A colon with a "]" after it belongs to an IPv6 address, not to a port: "[::1]" is left whole,
  // while "[::1]:80" yields port "80".
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string port = host.substr(colon + 1);
    // HTTP clients leave a default port out of the Host header, which the V4 signature covers, so
    // the signed URL must omit it too. Port 443 under plain http is not a default and stays.
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) host = host.substr(0, colon);
  }
  std::string text = scheme + "://" + host + "/";
  if (!bucketName.empty()) {
    if (isVirtualHostStyle) {
      text = scheme + "://" + bucketName + "." + host + "/";
    } else {
      text += bucketName + "/";
    }
    if (!objectName.empty()) text += s3utils::EncodePath(objectName);
  }
  if (!queryValues.Empty()) text += "?" + s3utils::QueryEncode(queryValues);
  return rt::url::Parse(text);
}

// ---- bucket location ----

rt::Result<std::string> Client::GetBucketLocation(const std::string& bucketName) {
  if (auto err = s3utils::CheckValidBucketName(bucketName); !err.ok()) return rt::Unexpected(err);
  return getBucketLocation(bucketName);
}

rt::Result<std::shared_ptr<http::Request>> Client::getBucketLocationRequest(const std::string& bucketName) {
  auto ep = EndpointURL();
  // Uses the path style on the configured host instead of makeTargetURL, which needs the very
  // region this request is meant to find.
  auto u = rt::url::Parse(ep.Scheme + "://" + ep.Host + "/" + bucketName + "/?location=");
  if (!u) return rt::Unexpected(u.error());
  auto req = std::make_shared<http::Request>();
  req->Method = "GET";
  req->URL = *u;
  setUserAgent(*req);
  auto v = credsProvider_->Get();
  if (!v.err.ok()) return rt::Unexpected(v.err);
  auto type = EffectiveSignerType(v.value);
  // Anonymous clients send the request unsigned, with only the user agent set.
  if (type == credentials::SignatureAnonymous) return req;
  if (type == credentials::SignatureV2) {
    s3signer::SignV2(*req, v.value.AccessKeyID, v.value.SecretAccessKey, false);
    return req;
  }
  // Must be set before SignV4, because the payload hash is part of what V4 signs. Over TLS the
  // body is declared unsigned; over plain HTTP the hash of the empty body is sent.
  req->Header.Set("X-Amz-Content-Sha256", secure_ ? std::string(s3signer::kUnsignedPayload) : std::string(emptySHA256Hex));
  // The bucket's region is still unknown, so the request is signed for us-east-1. If the server
  // objects, processBucketLocationResponse reads the right region from its error.
  s3signer::SignV4(*req, v.value.AccessKeyID, v.value.SecretAccessKey, v.value.SessionToken, "us-east-1");
  return req;
}

namespace {

rt::Result<std::string> processBucketLocationResponse(http::Response& resp, const std::string& bucketName) {
  if (resp.StatusCode != 200) {
    auto err = httpRespToErrorResponse(&resp, bucketName, "");
    auto er = ToErrorResponse(err);
    // These refusals still tell the region: AuthorizationHeaderMalformed naming "eu-central-1"
    // yields that, and AccessDenied without a region yields "us-east-1". The caller caches the
    // result like a normal answer. Other codes are returned as errors.
    if (er.Code == "AccessDenied" || er.Code == "InvalidRegion" || er.Code == "AuthorizationHeaderMalformed") {
      return er.Region.empty() ? std::string("us-east-1") : er.Region;
    }
    return rt::Unexpected(err);
  }
  std::string location;
  auto err = xmlDecoder(*resp.Body, "", [&](pugi::xml_node n) {
    location = n.text().get();
    return rt::Error{};
  });
  if (!err.ok()) return rt::Unexpected(err);
  // S3 reports us-east-1 as an empty constraint and may report eu-west-1 under its old name "EU";
  // both are turned into names usable for signing.
  if (location.empty()) return std::string("us-east-1");
  if (location == "EU") return std::string("eu-west-1");
  return location;
}

}  // namespace

rt::Result<std::string> Client::getBucketLocation(const std::string& bucketName, const rt::Context& ctx) {
  if (auto err = s3utils::CheckValidBucketName(bucketName); !err.ok()) return rt::Unexpected(err);
  // The order matters: a fixed region answers before the cache is read and without filling it, so
  // only clients without one send the request below.
  if (!region_.empty()) return region_;
  if (auto e = bucketLocCache_->Get(bucketName); e.found) return e.region;
  auto req = getBucketLocationRequest(bucketName);
  if (!req) return rt::Unexpected(req.error());
  (*req)->Ctx = ctx;
  // A single exchange, without the retries of executeMethod.
  auto res = Do(**req);
  if (!res.err.ok()) {
    closeResponse(res.resp.get());
    return rt::Unexpected(res.err);
  }
  auto location = processBucketLocationResponse(*res.resp, bucketName);
  // Closed before the result is examined, so the connection is released whether or not decoding
  // worked.
  closeResponse(res.resp.get());
  if (!location) return location;
  // Only successes are stored; after a failure the next call asks again. Threads that miss at the
  // same moment may each send a request, and the last answer stored stays.
  bucketLocCache_->Set(bucketName, *location);
  return location;
}

}  // namespace tulvo::s3client

/*
 * Obtains ID tokens and uses them as the access key of an S3 gateway client that reads, writes and
 * copies objects. Each S3Client call goes through gatewayClient, which gets a token from
 * RetrieveToken (store, configuration or password grant) and builds a new client on the transport
 * that NewTransport chooses. When verification is skipped for an https URL, that transport comes
 * from ServerCerts, which fetches the server's chain once, keeps it in an in-memory file and gives
 * curl that file as its CA file. TokenStore and ServerCerts each guard their state with a mutex.
 */
#include "tulvo-sdk/sdk.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "rt/header.h"
#include "rt/url.h"
#include "s3client/client.h"
#include "s3client/copy.h"
#include "s3client/http/curl_transport.h"
#include "s3client/object.h"
#include "s3client/pkg/credentials/credentials.h"
#include "s3client/put.h"

namespace tulvo::sdk {

namespace http = s3client::http;

namespace {

std::string md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xa7 gives index 10, "a", and then 7.
    out += d[md[i] >> 4];
    out += d[md[i] & 15];
  }
  return out;
}

std::string base64(std::string_view s) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // The returned count leaves out the NUL, so this cuts it off.
  out.resize(n);
  return out;
}

// A fresh nonce of 17 letters for every request: a fixed one would let a
// recorded ID token be replayed.
std::string randomNonce() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // One generator per thread, seeded at its first use, so concurrent requests need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // sizeof counts the closing NUL, giving 53, and the range includes its upper end, so 51 is the
  // last letter's index.
  std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
  std::string out;
  for (int i = 0; i < 17; ++i) out += letters[pick(gen)];
  return out;
}

// Host and port of a URL's host part, the port defaulted by scheme.
struct HostPort {
  std::string host, port;
};
rt::Result<HostPort> hostPortOf(const std::string& url) {
  auto u = rt::url::Parse(url);
  if (!u) return rt::Unexpected(u.error());
  HostPort hp{u->Hostname(), u->Port()};
  if (hp.host.empty()) return rt::Unexpected(rt::Errorf("no host in \"{}\"", url));
  // Any scheme other than "http" gets 443; a port written in the URL is kept.
  if (hp.port.empty()) hp.port = u->Scheme == "http" ? "80" : "443";
  return hp;
}

std::string opensslError() {
  // Takes the oldest error off this thread's queue. The queue can be empty after a failed
  // handshake, for instance when the peer just closed the connection, hence the fixed text.
  unsigned long e = ERR_get_error();
  if (e == 0) return "TLS handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// ---- token store -------------------------------------------------------------

std::string computeKey(const SdkConfig& c) {
  // With an ID token the key covers URL and user, so a renewed token replaces the old one under
  // the same key. Without one the secrets are part of it, so a changed password does not find a
  // token obtained with the former one.
  std::string text = !c.IdToken.empty() ? c.Url + "-" + c.User
                                        : c.Url + "-" + c.ClientKey + "-" + c.ClientSecret + "-" + c.User + "-" + c.Password;
  return md5Hex(text);
}

// The expiry is kept as a point in time. A lifetime of zero or less is accepted, but TokenFor then
// treats the entry as expired.
void TokenStore::Store(const SdkConfig& c, const std::string& token, rt::Duration lifetime) {
  std::lock_guard l(mu_);
  auto now = rt::Now();
  sweepLocked(now);
  entries_[computeKey(c)] = {token, now + lifetime};
}

std::string TokenStore::TokenFor(const SdkConfig& c) {
  std::lock_guard l(mu_);
  auto now = rt::Now();
  sweepLocked(now);
  auto it = entries_.find(computeKey(c));
  // Expiry has to be tested here too, because the sweep runs at most every ten minutes and may
  // have left this entry in place.
  if (it == entries_.end() || it->second.second <= now) return "";
  return it->second.first;
}

// The caller holds mu_. Sweeping on access bounds the growth of the map without a timer.
void TokenStore::sweepLocked(rt::Time now) {
  if (now - lastSweep_ < std::chrono::minutes(10)) return;
  lastSweep_ = now;
  // erase returns the following iterator, so the loop never advances one that was just
  // invalidated.
  for (auto it = entries_.begin(); it != entries_.end();) it = it->second.second <= now ? entries_.erase(it) : std::next(it);
}

TokenStore& DefaultTokenStore() {
  // Made on first use; the language guarantees one initialisation even when threads race for it.
  static TokenStore store;
  return store;
}

// Tries the cheapest source first: the store if the cache is on, then an ID token in the
// configuration, and last a password grant over the network.
rt::Result<std::string> RetrieveToken(const SdkConfig& c, TokenStore& store) {
  if (c.UseTokenCache) {
    if (auto t = store.TokenFor(c); !t.empty()) return t;
  }
  if (!c.IdToken.empty()) {
    // The configuration gives an absolute time in Unix seconds while Store wants a lifetime, hence
    // the difference. UseTokenCache controls the lookup above and not this storing, so a later
    // caller with the cache on can find the token.
    store.Store(c, c.IdToken, rt::FromUnix(c.TokenExpiresAt) - rt::Now());
    return c.IdToken;
  }
  auto transport = NewTransport(c);
  if (!transport) return rt::Unexpected(transport.error());
  rt::url::Values form;
  form.Set("grant_type", "password");
  form.Set("username", c.User);
  form.Set("password", c.Password);
  form.Set("scope", "email profile dovra");
  form.Set("nonce", randomNonce());
  std::string body = form.Encode();
  auto u = rt::url::Parse(c.Url + "/auth/dex" + "/token");
  if (!u) return rt::Unexpected(u.error());
  http::Request req;
  req.Method = "POST";
  req.URL = *u;
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("Cache-Control", "no-cache");
  req.Header.Set("Authorization", "Basic " + base64(c.ClientKey + ":" + c.ClientSecret));
  req.Body = std::make_shared<http::BytesBody>(body);
  req.ContentLength = static_cast<int64_t>(body.size());
  req.Ctx = rt::Background();
  auto rr = (*transport)->RoundTrip(req);
  if (!rr.err.ok()) return rt::Unexpected(rr.err);
  // Stays empty when the response has no body, which then fails as invalid JSON below.
  std::string answer;
  if (rr.resp && rr.resp->Body) {
    auto all = rt::ReadAll(*rr.resp->Body);
    (void)rr.resp->Body->Close();  // fully read: the read's error is the one that counts
    if (!all.err.ok()) return rt::Unexpected(all.err);
    answer = std::move(all.data);
  }
  // The last argument turns exceptions off, so bad input comes back as a discarded value.
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return rt::Unexpected(rt::Errorf("could not unmarshall response with status {}: {}\nerror cause: {}", rr.resp->StatusCode,
                                     rr.resp->Status, j.is_discarded() ? "invalid JSON" : "not a JSON object"));
  }
  // The JSON decides between success and failure; the HTTP status appears just in the message for
  // an unreadable answer.
  if (j.contains("error")) {
    auto text = [&](const char* k) {
      if (!j.contains(k)) return std::string();
      // A value that is not a string is dumped as JSON, because get<std::string> would throw on
      // it. A missing field gives empty text.
      return j[k].is_string() ? j[k].get<std::string>() : j[k].dump();
    };
    return rt::Unexpected(rt::Errorf("could not retrieve token, {}: {}", text("error"), text("error_description")));
  }
  // The type is tested here so that the get further down cannot throw.
  if (!j.contains("id_token") || !j["id_token"].is_string()) {
    return rt::Unexpected(rt::Error::New("could not retrieve token: the answer has no id_token"));
  }
  if (!j.contains("expires_in") || !j["expires_in"].is_number()) {
    return rt::Unexpected(rt::Error::New("could not retrieve token: the answer has no numeric expires_in"));
  }
  std::string token = j["id_token"].get<std::string>();
  int64_t expires = static_cast<int64_t>(j["expires_in"].get<double>());
  // One minute is taken off so that a token about to expire is not served from the store: 3600
  // seconds are kept as 3540. With 60 or less the entry counts as expired at once, but this caller
  // still gets its token.
  store.Store(c, token, std::chrono::seconds(expires - 60));
  return token;
}

// ---- HTTP transport --------------------------------------------------------------

http::RoundTripResult CustomHeaderRoundTripper::RoundTrip(http::Request& req) {
  // Changes the caller's request in place, right before the wrapped transport sends it.
  for (const auto& [k, v] : Headers) req.Header.Set(rt::CanonicalHeaderKey(k), v);
  return rt_->RoundTrip(req);
}

rt::Result<std::shared_ptr<http::Transport>> NewTransport(const SdkConfig& c) {
  std::shared_ptr<http::Transport> t = http::DefaultTransport();
  auto u = rt::url::Parse(c.Url);
  // Plain http has no certificate to pin, so it keeps the default transport even with SkipVerify
  // set.
  if (c.SkipVerify && u && u->Scheme == "https") {
    // Fails instead of connecting with no check at all: skipping verification is allowed only
    // against pinned certificates.
    if (!c.Pins) return rt::Unexpected(rt::Error::New("certificate verification is skipped but no certificates are pinned"));
    auto pinned = c.Pins->Transport();
    if (!pinned) return rt::Unexpected(pinned.error());
    t = *pinned;
  }
  // The wrapper goes on last, so the custom headers are added over the default and the pinned
  // transport alike.
  if (!c.CustomHeaders.empty()) t = std::make_shared<CustomHeaderRoundTripper>(t, c.CustomHeaders);
  return t;
}

// ---- S3 gateway client ------------------------------------------------------------

namespace {

rt::Result<std::shared_ptr<s3client::Client>> gatewayClient(const SdkConfig& c, const S3Config& s3) {
  // Asked for on every call, so an expired token is replaced at the next operation, not held by a
  // long-lived client.
  auto token = RetrieveToken(c);
  if (!token) return rt::Unexpected(token.error());
  auto u = rt::url::Parse(s3.Endpoint);
  if (!u) return rt::Unexpected(u.error());
  std::string region = s3.Region.empty() ? "us-east-1" : s3.Region;
  // The token takes the place of the access key, paired with the configured API secret. Path
  // lookup keeps the bucket in the URL path, so the gateway needs no host name per bucket. The
  // endpoint's scheme decides on TLS.
  auto client = s3client::Client::privateNew(u->Host, s3client::credentials::NewStaticV4(*token, s3.ApiSecret, ""), u->Scheme == "https",
                                             region, s3client::BucketLookupType::BucketLookupPath);
  if (!client) return rt::Unexpected(client.error());
  auto t = NewTransport(c);
  if (!t) return rt::Unexpected(t.error());
  (*client)->SetCustomTransport(*t);
  return *client;
}

}  // namespace

rt::Result<std::shared_ptr<rt::ReadCloser>> S3Client::GetObject(const rt::Context& ctx, const ::tree::Node& node, const GetRequestData&) {
  auto client = gatewayClient(config, s3config);
  if (!client) return rt::Unexpected(client.error());
  auto obj = (*client)->GetObjectWithContext(ctx, s3config.Bucket, node.path());
  if (!obj) return rt::Unexpected(obj.error());
  return std::shared_ptr<rt::ReadCloser>(*obj);
}

rt::Result<int64_t> S3Client::PutObject(const rt::Context& ctx, const ::tree::Node& node, std::shared_ptr<rt::Reader> reader,
                                        const PutRequestData& rd) {
  auto client = gatewayClient(config, s3config);
  if (!client) return rt::Unexpected(client.error());
  s3client::PutObjectOptions opts;
  opts.UserMetadata = rd.Metadata;
  // Every negative size is passed on as -1, so callers may use any of them for an unknown length.
  auto r = (*client)->PutObjectWithContext(ctx, s3config.Bucket, node.path(), std::move(reader), rd.Size < 0 ? -1 : rd.Size, opts);
  if (!r.err.ok()) return rt::Unexpected(r.err);
  return r.n;
}

rt::Result<int64_t> S3Client::CopyObject(const rt::Context&, const ::tree::Node& from, const ::tree::Node& to, const CopyRequestData& rd) {
  auto client = gatewayClient(config, s3config);
  if (!client) return rt::Unexpected(client.error());
  auto dst = s3client::NewDestinationInfo(s3config.Bucket, to.path(), nullptr, rd.Metadata);
  if (!dst) return rt::Unexpected(dst.error());
  auto src = s3client::NewSourceInfo(s3config.Bucket, from.path(), nullptr);
  if (auto e = (*client)->CopyObject(*dst, src); !e.ok()) return rt::Unexpected(e);
  // The copy reports no byte count, so success is always 0 and not the object's size.
  return int64_t{0};
}

// ---- server certificates --------------------------------------------------------------

ServerCerts::~ServerCerts() {
  // Closes the in-memory files, after which their /proc paths no longer open. The object must
  // therefore outlive any transport that still makes new connections.
  for (int fd : fds_) ::close(fd);
}

rt::Result<std::string> ServerCerts::PEM() {
  // Held through the dial and the handshake, so concurrent callers wait and then share one result.
  // A failure leaves pem_ empty, and the next call dials again.
  std::lock_guard l(mu_);
  if (!pem_.empty()) return pem_;
  auto hp = hostPortOf(url_);
  if (!hp) return rt::Unexpected(hp.error());
  // Counts attempts, failed ones included; answers from the cache do not reach this line.
  ++dials_;
  addrinfo hints{};
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return rt::Unexpected(rt::Errorf("dial tcp {}:{}: {}", hp->host, hp->port, gai_strerror(rc)));
  }
  int fd = -1;
  std::string why = "no address";
  // Tries the addresses in order until one connects; why keeps the latest failure for the message.
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    // Non-blocking, so that poll can limit the connect to one second per address; a blocking
    // connect could wait far longer.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, 1000);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // poll reports a socket as writable after a failed connect as well, so SO_ERROR is what
      // tells success from refusal.
      if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
        rc = 0;
      } else {
        why = rc == 0 ? "i/o timeout" : std::strerror(soerr ? soerr : errno);
        rc = -1;
      }
    } else if (rc != 0) {
      why = std::strerror(errno);
    }
    if (rc != 0) {
      ::close(fd);
      // The loop goes on only while fd is negative, so this is what lets it try the next address.
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return rt::Unexpected(rt::Errorf("dial tcp {}:{}: {}", hp->host, hp->port, why));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The socket is blocking again for the handshake, so these limits stop a silent peer from
  // holding the caller and mu_ for more than five seconds per read or write.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  // Captures by reference and so sees ssl once it is set below. Each path out from here calls it
  // exactly once; SSL_free leaves the descriptor open because it was handed over with SSL_set_fd,
  // hence the close.
  auto cleanup = [&] {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
  };
  if (!ctx) {
    cleanup();
    return rt::Unexpected(rt::Error::New(opensslError()));
  }
  if (skipVerify_) {
    // The handshake accepts whatever the server presents here, because that chain is what gets
    // pinned.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
  }
  ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Sends the name in the handshake, so a server with several hosts can pick the matching
  // certificate.
  SSL_set_tlsext_host_name(ssl, hp->host.c_str());
  // Chain verification alone does not look at the name: without this, a valid certificate for
  // another host would pass.
  if (!skipVerify_) SSL_set1_host(ssl, hp->host.c_str());
  if (SSL_connect(ssl) != 1) {
    // Read before cleanup, whose SSL calls can change the error queue.
    std::string e = opensslError();
    cleanup();
    return rt::Unexpected(rt::Errorf("tls: {}", e));
  }
  // A verified chain ends with the system root that anchors it: gRPC's TLS
  // needs a self-signed anchor among the roots it is given.
  STACK_OF(X509)* chain = skipVerify_ ? SSL_get_peer_cert_chain(ssl) : SSL_get0_verified_chain(ssl);
  // The chain belongs to ssl in both cases, so it has to be turned into text before cleanup frees
  // it.
  std::string pem;
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, sk_X509_value(chain, i));
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own buffer, so it is copied before BIO_free.
    pem.append(data, n);
    BIO_free(b);
  }
  cleanup();
  if (pem.empty()) return rt::Unexpected(rt::Errorf("tls: {} presented no certificate", url_));
  pem_ = pem;
  return pem_;
}

rt::Result<std::string> ServerCerts::CAFile() {
  // Called before locking, because PEM takes the same non-recursive mutex and would deadlock.
  auto pem = PEM();
  if (!pem) return rt::Unexpected(pem.error());
  std::lock_guard l(mu_);
  // Checked under the lock, so of several callers that passed PEM together the first makes the
  // file and the others reuse it.
  if (!file_.empty()) return file_;
  // An anonymous in-memory file: nothing is left on disk, whatever ends the
  // process; libcurl opens it again through /proc at each new connection.
  int fd = ::memfd_create("tulvo-pins", MFD_CLOEXEC);
  if (fd < 0) return rt::Unexpected(rt::Errorf("cannot keep the pinned certificates: {}", std::strerror(errno)));
  const std::string& data = *pem;
  size_t off = 0;
  // write may store part of the data, and a truncated file would lack certificates, so the loop
  // runs until everything is in.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      return rt::Unexpected(rt::Errorf("cannot keep the pinned certificates: {}", std::strerror(errno)));
    }
    off += static_cast<size_t>(n);
  }
  // Files of earlier pins stay open until the end: transports still held
  // by calls in flight may read them.
  fds_.push_back(fd);
  // Opening this path gives a new file description that starts at offset 0, so it does not matter
  // that fd itself now stands at the end.
  file_ = "/proc/self/fd/" + std::to_string(fd);
  return file_;
}

rt::Result<std::shared_ptr<http::Transport>> ServerCerts::Transport() {
  auto file = CAFile();
  if (!file) return rt::Unexpected(file.error());
  std::lock_guard l(mu_);
  // One transport is shared by all callers until Forget, so its set-up is not repeated for each
  // operation.
  if (!transport_) {
    http::CurlOptions o;
    o.caFile = *file;
    transport_ = http::NewCurlTransport(o);
  }
  return transport_;
}

void ServerCerts::Forget() {
  std::lock_guard l(mu_);
  // The three are cleared together: a file_ left behind would make CAFile hand out the old pins
  // even after PEM had fetched new ones.
  pem_.clear();
  transport_.reset();
  file_.clear();
}

int ServerCerts::Dials() const {
  std::lock_guard l(mu_);
  return dials_;
}

}  // namespace tulvo::sdk

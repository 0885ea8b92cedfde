/*
 * Gives a sync task its network side: it finds the server's gRPC port over HTTP, builds
 * authenticated clients for it, and queues node creations made during a session. Discovery results
 * go into a process-wide port cache and then into a small in-memory registry, which the gRPC
 * clients use to look up the server's address. A client failure that suggests a moved server makes
 * the registry discover again, and a failed TLS handshake can make the pinned certificates be
 * forgotten. NewRemote ties these together in order: certificates, registry, client factory,
 * endpoint. While a session is open, CreateNode only queues; FlushSession sends the queue over one
 * stream, and FinishSession flushes before it closes the session.
 */
#include "common/sync/endpoints/tulvo/remote.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/micro/micro.h"
#include "common/sync/model/endpoint.h"
#include "common/utils/context/metadata.h"
#include "rt/rpcerror.h"
#include "rt/url.h"
#include "rt/uuid.h"
#include "s3client/http/message.h"

namespace tulvo::tulvo {

namespace {

// Guards detectedGrpcPorts, which all remote endpoints of the process share. detectGrpcPort holds
// it only around map access and not during the HTTP request, so one slow server does not block
// look-ups for others.
std::mutex portsMu;
std::map<std::string, std::string> detectedGrpcPorts;  // "host:urlport" -> gRPC port

bool containsFold(std::string_view hay, std::string_view needle) {
  // The casts to unsigned char are needed because std::tolower is undefined for negative char
  // values, which UTF-8 text in an error message can contain.
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  return it != hay.end();
}

// Works on the wording of the message, since the callers hold only an error's text. Case is
// ignored, so "SSL_ERROR_SSL" and "Certificate expired" both match.
bool looksLikeHandshakeFailure(const std::string& msg) {
  return containsFold(msg, "handshake") || containsFold(msg, "certificate") || containsFold(msg, "ssl_error") ||
         containsFold(msg, "SSL certificate");
}

bool isServiceNotFound(const rt::RPCError& r) {
  // The Id and the detail are both checked so that a missing document is not taken for a missing
  // service: a 404 with the detail "node not found" gives false, one with "service x: none" gives
  // true.
  if (r.Id != rpc::ClientErrorId) return false;
  // Our framework answers a service missing from the registry with 404
  // "service <name>: ..."; a node look-up that found nothing is 500 "not found".
  return (r.Code == 500 && r.Detail == "not found") || (r.Code == 404 && r.Detail.starts_with("service "));
}

}  // namespace

std::string GatewaySecret() {
  auto s = micro::Setting(GatewaySecretSetting);
  return s.empty() ? DefaultGatewaySecret : s;
}

// ---- discovery -------------------------------------------------------------------

void resetDetectedGrpcPorts() {
  std::lock_guard l(portsMu);
  detectedGrpcPorts.clear();
}

// Answers from the cache unless reload is set; otherwise it asks the server's discovery document
// and stores the result. A malformed URL yields a config error, an unreachable server a plain one.
// Any failure returns before the cache is written, so an entry found earlier stays in place.
rt::Result<HostPort> detectGrpcPort(const sdk::SdkConfig& c, bool reload) {
  auto u = rt::url::Parse(c.Url);
  if (!u) return rt::Unexpected(model::NewConfigError(rt::Error::Wrap(u.error(), "cannot parse url")));
  std::string hostPart = u->Host, host, urlPort;
  // A host without a colon has no port of its own. With a colon, both parts must be there and the
  // port must be digits: "h:8080" gives host "h" and port "8080", while "h:" is refused as a
  // config error.
  if (hostPart.find(':') == std::string::npos) {
    host = hostPart;
  } else {
    host = u->Hostname();
    urlPort = u->Port();
    if (host.empty() || urlPort.empty() || urlPort.find_first_not_of("0123456789") != std::string::npos) {
      return rt::Unexpected(model::NewConfigError(rt::Error::Wrap(rt::Errorf("address {}: invalid port", hostPart), "cannot split host/port")));
    }
  }
  // This is both the port half of the cache key and the answer when discovery names no gRPC port.
  // "http" without a port gives 80, other schemes without one give 443, and an explicit port is
  // kept, so "h" over https has the key "h:443".
  std::string defaultPort = urlPort.empty() ? (u->Scheme == "http" ? "80" : "443") : urlPort;
  // Two servers on one host (different ports) are two servers.
  std::string key = host + ":" + defaultPort;
  std::string previous;
  {
    // The lock ends with this block, before the network is used. Two callers that both miss the
    // cache may therefore both ask the server, and the later one to finish sets the entry.
    std::lock_guard l(portsMu);
    if (auto it = detectedGrpcPorts.find(key); it != detectedGrpcPorts.end()) {
      if (!reload) return HostPort{host, it->second};
      previous = it->second;
    }
  }
  auto transport = sdk::NewTransport(c);
  if (!transport) return rt::Unexpected(rt::Error::Wrap(transport.error(), "cannot connect to discovery endpoint"));
  auto target = rt::url::Parse(c.Url + "/a/config/discovery");
  if (!target) return rt::Unexpected(model::NewConfigError(rt::Error::Wrap(target.error(), "cannot parse url")));
  s3client::http::Request req;
  req.Method = "GET";
  req.URL = *target;
  // The 30 seconds cover connecting, the response headers and reading the body, since the context
  // is cancelled only after ReadAll. Each way out from here on must call cancel.
  auto tctx = rt::WithTimeout(rt::Background(), std::chrono::seconds(30));
  req.Ctx = tctx.ctx;
  auto rr = (*transport)->RoundTrip(req);
  if (!rr.err.ok()) {
    tctx.cancel();
    return rt::Unexpected(rt::Error::Wrap(rr.err, "cannot connect to discovery endpoint"));
  }
  std::string body;
  if (rr.resp && rr.resp->Body) {
    auto all = rt::ReadAll(*rr.resp->Body);
    (void)rr.resp->Body->Close();  // read to its end: nothing is left to report
    if (!all.err.ok()) {
      tctx.cancel();
      return rt::Unexpected(rt::Error::Wrap(all.err, "cannot connect to discovery endpoint"));
    }
    body = std::move(all.data);
  }
  tctx.cancel();
  // Only a 200 is read as a discovery document. Another status is an error and not a reason to use
  // the default port, so it is not cached as an answer.
  if (!rr.resp || rr.resp->StatusCode != 200) {
    (void)previous;  // kept only for the moved-from state
    return rt::Unexpected(rt::Error::New("cannot connect to discovery endpoint"));
  }
  std::string port = defaultPort;
  // Parsing is told not to throw, so a body that is not JSON arrives as a discarded value. It then
  // counts like a document without a "grpc" entry: the default port is used and cached.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("Endpoints") && j["Endpoints"].is_object() && j["Endpoints"].contains("grpc")) {
    const auto& g = j["Endpoints"]["grpc"];
    // A list given as a number (8443) counts as its text.
    std::string text = g.is_string() ? g.get<std::string>() : g.is_number_integer() ? std::to_string(g.get<int64_t>()) : "";
    // Only the first port of a comma-separated list is used: "8443,8444" gives "8443". Without a
    // comma find returns npos and the whole text is taken; an empty text keeps the default.
    if (!text.empty()) port = text.substr(0, text.find(','));
  }
  std::lock_guard l(portsMu);
  detectedGrpcPorts[key] = port;
  return HostPort{host, port};
}

// A failed first discovery does not fail the construction. The registry then stays empty, and
// calls that find no service in it get the stored detection error through parseNotFound.
std::shared_ptr<DynamicRegistry> DynamicRegistry::NewDynamicRegistry(const sdk::SdkConfig& c) {
  auto r = std::make_shared<DynamicRegistry>();
  r->Micro = rpc::NewMemoryRegistry();
  // Must be set before detectService, which reads the URL and connection settings from it.
  r->config_ = c;
  if (auto s = r->detectService(false)) (void)r->Micro->Register(*s);  // a memory registry always takes it
  return r;
}

rt::Result<rpc::Service> DynamicRegistry::detectService(bool reload) {
  // Runs before mu_ is taken, so DetectionError does not have to wait for a discovery request in
  // progress.
  auto hp = detectGrpcPort(config_, reload);
  std::lock_guard l(mu_);
  if (!hp) {
    detectionError_ = hp.error();
    return rt::Unexpected(hp.error());
  }
  // Clears what an earlier failure left, so that parseNotFound does not report a problem that is
  // over.
  detectionError_ = {};
  rpc::Service s;
  s.name = RemoteTulvoServiceName;
  s.version = "latest";
  rpc::Node n;
  n.id = "tulvo.server";
  n.address = hp->host;
  n.port = 0;
  // Fewer than 10 digits always fit an int (999999999 is below 2147483647), so std::stoi cannot
  // throw here. A text that is empty, longer or not purely digits leaves the port at 0.
  if (!hp->port.empty() && hp->port.size() < 10 && hp->port.find_first_not_of("0123456789") == std::string::npos) n.port = std::stoi(hp->port);
  s.nodes.push_back(n);
  return s;
}

// Empties the registry and fills it again from a fresh discovery that bypasses the port cache. The
// old entry goes first, so that no client is sent to both the old and the new address. If
// discovery fails, the registry stays empty until a later Refresh succeeds.
rt::Error DynamicRegistry::Refresh() {
  if (auto list = Micro->ListServices()) {
    for (const auto& s : *list) {
      if (auto full = Micro->GetService(s.name)) {
        for (const auto& v : *full) (void)Micro->Deregister(v);  // a memory registry always lets it go
      }
    }
  }
  auto s = detectService(true);
  if (!s) return s.error();
  return Micro->Register(*s);
}

rt::Error DynamicRegistry::DetectionError() const {
  std::lock_guard l(mu_);
  return detectionError_;
}

// Replaces a "service not found" error, which would tell the user little, with its cause: the last
// discovery failure if there is one, else a hint at the configuration. Other errors and success
// pass through unchanged.
rt::Error DynamicRegistry::parseNotFound(const rt::Error& err) const {
  if (err.ok()) return err;
  auto r = rt::ParseRPCError(err);
  if (isServiceNotFound(r)) {
    if (auto d = DetectionError(); !d.ok()) return d;
    return rt::Error::New("cannot initiate gRPC client to server, please check your configuration");
  }
  return err;
}

// ---- the refreshing client -----------------------------------------------------

namespace {

// The change stream's first failure to reach the server makes the next
// attempt discover the port again (our streams fail at their first read, not
// at their opening).
class refreshingStream final : public rpc::Stream {
 public:
  refreshingStream(rpc::StreamPtr s, std::shared_ptr<DynamicRegistry> r, std::function<void()> onHandshake)
      : s_(std::move(s)), r_(std::move(r)), onHandshake_(std::move(onHandshake)) {}
  const rpc::Request& Request() const override { return s_->Request(); }
  rt::Error Send(const rpc::Message& m) override { return check(s_->Send(m)); }
  rt::Error Recv(rpc::Message* m) override { return check(s_->Recv(m)); }
  rt::Error CloseSend() override { return s_->CloseSend(); }
  rt::Error Close() override { return s_->Close(); }

 private:
  // Only the first failure of the stream counts: later ones follow from it.
  rt::Error check(rt::Error e) {
    // A successful call returns before the exchange, so it does not use up the one check. The
    // atomic exchange lets just one caller act when Send and Recv fail at the same time on
    // different threads.
    if (e.ok() || checked_.exchange(true)) return e;
    auto r = rt::ParseRPCError(e);
    // Refresh updates the registry that later clients share. This stream itself is not reopened;
    // the caller gets the error and finds the new port on its next attempt.
    if (containsFold(r.Detail, "connection refused") || isServiceNotFound(r)) (void)r_->Refresh();  // the call's own error is what is returned
    if (looksLikeHandshakeFailure(r.Detail) && onHandshake_) onHandshake_();
    return e;
  }

  rpc::StreamPtr s_;
  std::shared_ptr<DynamicRegistry> r_;
  std::function<void()> onHandshake_;
  std::atomic<bool> checked_{false};
};

}  // namespace

// Does not retry. The handshake check looks at the error as it came, before parseNotFound may
// replace its text.
rt::Error RegistryRefreshClient::Call(const rt::Context& ctx, const rpc::Request& req, rpc::Message* rsp, const rpc::CallOptionList& opts) {
  auto e = Inner()->Call(ctx, req, rsp, opts);
  if (!e.ok() && onHandshake_ && looksLikeHandshakeFailure(rt::ParseRPCError(e).Detail)) onHandshake_();
  return r_->parseNotFound(e);
}

rt::Error RegistryRefreshClient::CallRemote(const rt::Context& ctx, const std::string& address, const rpc::Request& req, rpc::Message* rsp,
                                            const rpc::CallOptionList& opts) {
  return r_->parseNotFound(Inner()->CallRemote(ctx, address, req, rsp, opts));
}

// Gives special treatment to the change stream alone; other streams are returned as the inner
// client opened them. A change stream that fails to open because the server seems to have moved is
// tried once more after a successful Refresh, and an open one is wrapped so that a later failure
// is noticed too.
rt::Result<rpc::StreamPtr> RegistryRefreshClient::Stream(const rt::Context& ctx, const rpc::Request& req, const rpc::CallOptionList& opts) {
  auto s = Inner()->Stream(ctx, req, opts);
  if (req.Method() != "NodeChangesStreamer.StreamChanges") return s;
  if (!s) {
    auto r = rt::ParseRPCError(s.error());
    if (containsFold(r.Detail, "connect: connection refused") || isServiceNotFound(r)) {
      // If Refresh fails, s still holds the first error, and that is what the caller gets.
      if (r_->Refresh().ok()) s = Inner()->Stream(ctx, req, opts);
    }
    if (!s) return s;
  }
  return rpc::StreamPtr(std::make_shared<refreshingStream>(*s, r_, onHandshake_));
}

// ---- the client factory --------------------------------------------------------------

namespace {

// Passes object calls to the S3 client, and on a failed read or write checks whether the pinned
// certificates should be dropped. The failed call is not repeated; its error goes to the caller.
class s3Objects final : public ObjectsClient {
 public:
  s3Objects(sdk::S3Client c, std::shared_ptr<sdk::ServerCerts> certs) : c_(std::move(c)), certs_(std::move(certs)) {}
  rt::Result<std::shared_ptr<rt::ReadCloser>> GetObject(const rt::Context& ctx, const ::tree::Node& node, const sdk::GetRequestData& rd) override {
    auto r = c_.GetObject(ctx, node, rd);
    if (!r) forgetOnHandshake(r.error());
    return r;
  }
  rt::Result<int64_t> PutObject(const rt::Context& ctx, const ::tree::Node& node, std::shared_ptr<rt::Reader> reader,
                                const sdk::PutRequestData& rd) override {
    auto r = c_.PutObject(ctx, node, std::move(reader), rd);
    if (!r) forgetOnHandshake(r.error());
    return r;
  }
  rt::Result<int64_t> CopyObject(const rt::Context& ctx, const ::tree::Node& from, const ::tree::Node& to, const sdk::CopyRequestData& rd) override {
    return c_.CopyObject(ctx, from, to, rd);
  }

 private:
  void forgetOnHandshake(const rt::Error& e) {
    // certs_ is null for a plain http server, which has nothing pinned. With verification on, the
    // certificates are kept whatever the error says.
    if (certs_ && c_.config.SkipVerify && looksLikeHandshakeFailure(e.Message())) certs_->Forget();
  }
  sdk::S3Client c_;
  std::shared_ptr<sdk::ServerCerts> certs_;
};

}  // namespace

// Makes the clients of one endpoint from a config whose tokens can change while it runs. Methods
// work on a copy from Config(), so mu_ is not held while a token is fetched or a connection made.
// The registry pointer is set once, which is why Registry() takes no lock.
class remoteClientFactory final : public ClientProviderFactory {
 public:
  remoteClientFactory(sdk::SdkConfig c, std::shared_ptr<DynamicRegistry> r) : config_(std::move(c)), registry_(std::move(r)) {}

  sdk::SdkConfig Config() const {
    std::lock_guard l(mu_);
    return config_;
  }
  // The three values change under one lock, so a client in the making sees either the old set or
  // the new one, not a mix. Clients already handed out keep the token they were given.
  void SetTokens(const std::string& id, const std::string& refresh, int64_t expiresAt) {
    std::lock_guard l(mu_);
    config_.IdToken = id;
    config_.RefreshToken = refresh;
    config_.TokenExpiresAt = expiresAt;
  }
  std::shared_ptr<DynamicRegistry> Registry() const { return registry_; }

  rt::Result<std::shared_ptr<sdk::ServerCerts>> serverCerts() {
    auto c = Config();
    if (!c.Pins) return rt::Unexpected(rt::Error::New("no certificate pool for " + c.Url));
    // Asks for the PEM here so that a certificate problem comes back as an error of this call.
    if (auto pem = c.Pins->PEM(); !pem) return rt::Unexpected(pem.error());
    return c.Pins;
  }

  // Builds a new client around the shared transport, with the bearer token in the metadata of the
  // returned context. Callers must use that context for the request, or it goes out without the
  // token.
  rt::Result<std::pair<rt::Context, rpc::ClientPtr>> getClient(const rt::Context& ctx) {
    auto c = Config();
    auto token = sdk::RetrieveToken(c);
    if (!token) return rt::Unexpected(token.error());
    auto u = rt::url::Parse(c.Url);
    if (!u) return rt::Unexpected(model::NewConfigError(rt::Error::Wrap(u.error(), "cannot parse url")));
    std::vector<rpc::ClientOption> opts;
    opts.push_back(rpc::WithRegistry(registry_->Micro));
    // A weak pointer, so that a client that outlives its endpoint does not keep the certificates
    // alive; the handshake callback then does nothing. The registry is captured as a shared
    // pointer because each call needs it.
    std::weak_ptr<sdk::ServerCerts> pins = c.Pins;
    auto reg = registry_;
    bool skip = c.SkipVerify;
    opts.push_back(rpc::Wrap([reg, pins, skip](rpc::ClientPtr inner) -> rpc::ClientPtr {
      std::function<void()> onHandshake;
      if (skip) {
        onHandshake = [pins] {
          if (auto p = pins.lock()) p->Forget();
        };
      }
      return std::make_shared<RegistryRefreshClient>(std::move(inner), reg, onHandshake);
    }));
    auto transport = transportFor(*u, c);
    if (!transport) return rt::Unexpected(transport.error());
    opts.push_back(rpc::WithTransport(*transport));
    auto client = rpc::NewGrpcClient(opts);
    metadata::Metadata md;
    md["x-dovra-bearer"] = *token;
    for (const auto& [k, v] : c.CustomHeaders) {
      // Header names are compared in lower case, so "User-Agent" and "user-agent" both match. Of
      // the custom headers, only this one is carried into the gRPC metadata, under a key of its
      // own.
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (lower == "user-agent") md["x-dovra-grpc-user-agent"] = v;
    }
    return std::make_pair(metadata::WithAdditionalMetadata(ctx ? ctx : rt::Background(), md), client);
  }

  template <class C, class Make>
  rt::Result<Got<C>> make(const rt::Context& ctx, Make mk) {
    // Done anew for each getter call, so tokens given to SetTokens apply from the next client on,
    // and token, URL or certificate errors show before a request is sent.
    auto g = getClient(ctx);
    if (!g) return rt::Unexpected(g.error());
    return Got<C>{g->first, mk(RemoteTulvoServiceName, g->second)};
  }

  rt::Result<Got<tree::NodeProviderClient>> GetNodeProviderClient(const rt::Context& ctx) override {
    return make<tree::NodeProviderClient>(ctx, tree::NewNodeProviderClient);
  }
  rt::Result<Got<tree::NodeReceiverClient>> GetNodeReceiverClient(const rt::Context& ctx) override {
    return make<tree::NodeReceiverClient>(ctx, tree::NewNodeReceiverClient);
  }
  rt::Result<Got<tree::NodeChangesStreamerClient>> GetNodeChangesStreamClient(const rt::Context& ctx) override {
    return make<tree::NodeChangesStreamerClient>(ctx, tree::NewNodeChangesStreamerClient);
  }
  rt::Result<Got<tree::NodeReceiverStreamClient>> GetNodeReceiverStreamClient(const rt::Context& ctx) override {
    return make<tree::NodeReceiverStreamClient>(ctx, tree::NewNodeReceiverStreamClient);
  }
  rt::Result<Got<tree::NodeProviderStreamerClient>> GetNodeProviderStreamClient(const rt::Context& ctx) override {
    return make<tree::NodeProviderStreamerClient>(ctx, tree::NewNodeProviderStreamerClient);
  }
  // Unlike the gRPC getters, this one returns the context as it was given and fetches no token;
  // the S3 client receives the whole config instead.
  rt::Result<Got<ObjectsClient>> GetObjectsClient(const rt::Context& ctx) override {
    auto c = Config();
    sdk::S3Config s3{.Bucket = "data", .Endpoint = c.Url, .Region = "us-east-1", .ApiKey = "gateway", .ApiSecret = GatewaySecret()};
    return Got<ObjectsClient>{ctx, std::make_shared<s3Objects>(sdk::S3Client(c, s3), c.Pins)};
  }

 private:
  // One gRPC transport per trusted certificate set: its channels (and their
  // TLS sessions) are reused by every client made until the pins change.
  rt::Result<std::shared_ptr<rpc::Transport>> transportFor(const rt::url::URL& u, const sdk::SdkConfig& c) {
    // Stays empty for a plain http server; the transport options then keep their default
    // credentials.
    std::string pem;
    if (u.Scheme == "https") {
      auto certs = serverCerts();
      if (!certs) return rt::Unexpected(certs.error());
      auto p = (*certs)->PEM();
      if (!p) return rt::Unexpected(p.error());
      pem = *p;
    }
    std::lock_guard l(transportMu_);
    // A changed PEM means the pins changed, so a new transport replaces the old one. Clients made
    // before hold the old transport through their own shared pointer and can finish with it.
    if (!transport_ || transportPem_ != pem) {
      rpc::GrpcTransportOptions o;
      if (!pem.empty()) {
        grpc::SslCredentialsOptions so;
        so.pem_root_certs = pem;
        o.credentials = grpc::SslCredentials(so);
      }
      transport_ = rpc::NewGrpcTransport(o);
      transportPem_ = pem;
    }
    (void)c;  // unused in this build
    return std::static_pointer_cast<rpc::Transport>(transport_);
  }

  mutable std::mutex mu_;
  sdk::SdkConfig config_;
  std::shared_ptr<DynamicRegistry> registry_;
  std::mutex transportMu_;
  std::shared_ptr<rpc::GrpcTransport> transport_;
  std::string transportPem_;
};

// ---- Remote --------------------------------------------------------------------------

Remote::Remote(std::shared_ptr<remoteClientFactory> f, std::string root, Options options)
    : Abstract(f, std::move(root), std::move(options)), remote_(std::move(f)) {
  // A new id for each endpoint object, not kept across restarts. Two endpoints on the same server
  // folder thus differ, and each drops only the echo of its own writes.
  clientUUID_ = rt::NewUUID();
}

std::shared_ptr<Remote> NewRemote(const RemoteConfig& rc, const std::string& root, const Options& options) {
  sdk::SdkConfig c;
  c.Url = rc.Url;
  c.ClientKey = rc.ClientKey;
  c.ClientSecret = rc.ClientSecret;
  c.User = rc.User;
  c.Password = rc.Password;
  c.IdToken = rc.IdToken;
  c.RefreshToken = rc.RefreshToken;
  c.SkipVerify = rc.SkipVerify;
  c.CustomHeaders = rc.CustomHeaders;
  c.TokenExpiresAt = rc.ExpiresAt;
  // A token given by the caller takes precedence: the token cache is used only when none was
  // given.
  c.UseTokenCache = rc.IdToken.empty();
  // Set before the config is copied into the registry and the factory, so that both copies share
  // one certificate object and a Forget through one is seen by the other.
  if (auto u = rt::url::Parse(rc.Url); u && u->Scheme == "https") c.Pins = std::make_shared<sdk::ServerCerts>(rc.Url, rc.SkipVerify);
  auto registry = DynamicRegistry::NewDynamicRegistry(c);
  auto factory = std::make_shared<remoteClientFactory>(c, registry);
  std::shared_ptr<Remote> r(new Remote(factory, root, options));
  // The cast goes by way of DataSyncSource to choose one path to PathSyncSource among the
  // endpoint's several base classes.
  r->setSource(std::weak_ptr<model::PathSyncSource>(std::static_pointer_cast<model::PathSyncSource>(std::static_pointer_cast<model::DataSyncSource>(r))));
  return r;
}

model::EndpointInfo Remote::GetEndpointInfo() {
  model::EndpointInfo i;
  i.URI = remote_->Config().Url + "/" + root_;
  i.IsAsynchronous = true;
  i.Ignores = {".dovra"};
  return i;
}

void Remote::RefreshRemoteConfig(const RemoteConfig& c) { remote_->SetTokens(c.IdToken, c.RefreshToken, c.ExpiresAt); }

sdk::SdkConfig Remote::Config() const { return remote_->Config(); }
std::shared_ptr<DynamicRegistry> Remote::Registry() const { return remote_->Registry(); }
std::shared_ptr<sdk::ServerCerts> Remote::Certs() const { return remote_->Config().Pins; }
size_t Remote::QueuedCreates() const {
  std::lock_guard l(sessionMu_);
  return sessionsCreates_.size();
}

// Sends nothing to the server: the session is local and only switches CreateNode to queueing.
// Creations still queued from an earlier session are kept.
rt::Result<std::shared_ptr<::tree::IndexationSession>> Remote::StartSession(const rt::Context&, const model::NodePtr&, bool) {
  auto s = std::make_shared<::tree::IndexationSession>();
  s->set_uuid(rt::NewUUID());
  std::lock_guard l(sessionMu_);
  session_ = s;
  return s;
}

// Within a session, success means only that the creation was queued; a refusal by the server shows
// up in FlushSession. Outside a session the request is sent at once, after sessionMu_ is released.
rt::Error Remote::CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) {
  {
    std::lock_guard l(sessionMu_);
    if (session_) {
      ::tree::CreateNodeRequest req;
      *req.mutable_node() = *node;
      // The path is made absolute on the queued copy, so the caller's node is untouched and the
      // flush can send the request as it is. With root "docs", "a/b" is queued as "docs/a/b".
      req.mutable_node()->set_path(rooted(node->path()));
      if (options_.RenewFolderUuids) req.mutable_node()->clear_uuid();
      req.set_updateifexists(updateIfExists);
      sessionsCreates_.push_back(std::move(req));
      return {};
    }
  }
  return baseCreateNode(ctx, node, updateIfExists);
}

// Sends the queued creations in order over one stream, waiting for each answer before the next.
// sessionMu_ is held to the end because the loop walks the queue in place; a CreateNode or
// QueuedCreates call waits meanwhile.
rt::Error Remote::FlushSession(const rt::Context& ctx, const std::string&) {
  std::lock_guard l(sessionMu_);
  if (sessionsCreates_.empty()) return {};
  auto got = remote_->GetNodeReceiverStreamClient(getContext(ctx));
  if (!got) return got.error();
  auto stream = got->client->CreateNodeStream(getContext(got->ctx), {rpc::WithRequestTimeout(std::chrono::seconds(300))});
  if (!stream) return stream.error();
  struct Closer {
    tree::NodeReceiverStream_CreateNodeStreamClient* s;
    ~Closer() { (void)s->Close(); }  // a destructor cannot report; the call's result is in
  } closer{stream->get()};
  auto logger = log::Logger(globalCtx_);
  size_t confirmed = 0;
  rt::Error err;
  for (const auto& req : sessionsCreates_) {
    if (err = (*stream)->Send(req); !err.ok()) break;
    auto rsp = (*stream)->Recv();
    if (!rsp) {
      err = rsp.error();
      break;
    }
    logger.Debug("Got create node response in session", log::String("r", rsp->ShortDebugString()));
    appendRecentMkDirs({rsp->node()});
    ++confirmed;
  }
  // Creations the server did not confirm stay queued for the next flush.
  sessionsCreates_.erase(sessionsCreates_.begin(), sessionsCreates_.begin() + static_cast<ptrdiff_t>(confirmed));
  return err;
}

rt::Error Remote::FinishSession(const rt::Context& ctx, const std::string& sessionUuid) {
  // Called before the lock below is taken, because FlushSession locks sessionMu_ itself. Its error
  // is returned only after the session is closed, so a failed flush does not leave CreateNode
  // queueing.
  auto err = FlushSession(ctx, sessionUuid);
  {
    // Creations a failed flush kept go out with the next session's flush.
    std::lock_guard l(sessionMu_);
    session_.reset();
  }
  clearRecentMkDirs();
  return err;
}

// Reads many nodes over one stream, one request and one answer at a time, and files each result
// under its key in paths. A failure to open the stream or to send ends the load with out.err set;
// nodes read until then stay in the result.
Remote::BulkResult Remote::BulkLoadNodes(const rt::Context& ctx, const std::map<std::string, std::string>& paths) {
  BulkResult out;
  auto got = remote_->GetNodeProviderStreamClient(ctx);
  if (!got) {
    out.err = got.error();
    return out;
  }
  auto stream = got->client->ReadNodeStream(got->ctx, {rpc::WithRequestTimeout(std::chrono::seconds(300))});
  if (!stream) {
    out.err = stream.error();
    return out;
  }
  struct Closer {
    tree::NodeProviderStreamer_ReadNodeStreamClient* s;
    ~Closer() { (void)s->Close(); }  // a destructor cannot report; the call's result is in
  } closer{stream->get()};
  for (const auto& [key, path] : paths) {
    ::tree::ReadNodeRequest req;
    req.mutable_node()->set_path(rooted(path));
    if (auto e = (*stream)->Send(req); !e.ok()) {
      out.err = e;
      return out;
    }
    auto rsp = (*stream)->Recv();
    if (rsp && rsp->success()) {
      auto n = std::make_shared<::tree::Node>(rsp->node());
      // Turns the server's path back into the engine's, the reverse of rooted() above: with root
      // "docs", "docs/a" becomes "a".
      n->set_path(unrooted(n->path()));
      out.nodes[key] = {n, {}};
    } else {
      out.nodes[key] = {nullptr, rt::NewRPCError({"not.found", 404, "node not found", "Not Found"}, rt::ErrNotExist())};
    }
  }
  return out;
}

}  // namespace tulvo::tulvo

// The server endpoint for a document server reached over the network: the
// tree services over gRPC on the port found by discovery ("/a/config/
// discovery"), contents through the server's S3 gateway (bucket "data"),
// every request carrying the user's token ("x-dovra-bearer"). Write sessions
// gather folder creations and send them over one stream.
//
// TLS: for https the gRPC connection trusts exactly the certificates the
// server's HTTPS address presented (fetched once per endpoint, verified
// against the system's roots). With SkipVerify those certificates are
// pinned without verification at first contact and trusted alone by every
// request of the endpoint (gRPC, discovery, tokens, gateway): a server whose
// certificate changes is refused until a failed handshake makes the
// endpoint pin again. Pins belong to one endpoint, never to the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/micro/rpc/client.h"
#include "common/micro/rpc/grpc/grpc.h"
#include "common/micro/rpc/registry.h"
#include "common/sync/endpoints/tulvo/abstract.h"

namespace tulvo::tulvo {

inline constexpr const char* RemoteTulvoServiceName = "dovra.gateway.grpc";
inline constexpr const char* DefaultGatewaySecret = "hollowpinebox";
// The setting (micro::Setting) holding the gateway's shared secret;
// DefaultGatewaySecret when unset.
inline constexpr const char* GatewaySecretSetting = "gateway_secret";
std::string GatewaySecret();

struct RemoteConfig {
  std::string Url;
  std::string ClientKey;
  std::string ClientSecret;
  std::string User;
  std::string Password;
  std::string IdToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;
  bool SkipVerify = false;
  std::map<std::string, std::string> CustomHeaders;  // not written to JSON
};

// ---- discovery and the endpoint's own registry ----

struct HostPort {
  std::string host;
  std::string port;
};
// The gRPC port of the server: from the process-wide map keyed by host and
// URL port unless reload, else from the discovery document (its "grpc"
// member's first element), else the URL's port (80 for http, 443 for https).
// Errors: "cannot parse url: ..." and "cannot split host/port: ..." (both
// configuration errors), "cannot connect to discovery endpoint[: cause]".
rt::Result<HostPort> detectGrpcPort(const sdk::SdkConfig& c, bool reload);
// Forgets every detected port (tests).
void resetDetectedGrpcPorts();

class DynamicRegistry {
 public:
  // Runs the discovery once; a failure leaves the registry empty and is kept
  // as the detection error for later calls.
  static std::shared_ptr<DynamicRegistry> NewDynamicRegistry(const sdk::SdkConfig& c);
  rt::Error Refresh();
  rt::Result<rpc::Service> detectService(bool reload);
  // A look-up that found no service becomes the detection error, or "cannot
  // initiate gRPC client to server, please check your configuration".
  rt::Error parseNotFound(const rt::Error& err) const;
  rt::Error DetectionError() const;

  rpc::RegistryPtr Micro;

 private:
  sdk::SdkConfig config_;
  mutable std::mutex mu_;
  rt::Error detectionError_;
};

// Wraps every RPC client of the endpoint: call errors pass through
// parseNotFound; a change stream whose service is missing is retried once
// after a forced discovery, and one whose connection is refused forces a
// discovery for the next attempt. `onHandshakeFailure` runs when a call
// failed its TLS handshake.
class RegistryRefreshClient final : public rpc::ClientWrapper {
 public:
  RegistryRefreshClient(rpc::ClientPtr w, std::shared_ptr<DynamicRegistry> r, std::function<void()> onHandshakeFailure = {})
      : rpc::ClientWrapper(std::move(w)), r_(std::move(r)), onHandshake_(std::move(onHandshakeFailure)) {}
  rt::Error Call(const rt::Context& ctx, const rpc::Request& req, rpc::Message* rsp, const rpc::CallOptionList& opts = {}) override;
  rt::Error CallRemote(const rt::Context& ctx, const std::string& address, const rpc::Request& req, rpc::Message* rsp,
                       const rpc::CallOptionList& opts = {}) override;
  rt::Result<rpc::StreamPtr> Stream(const rt::Context& ctx, const rpc::Request& req, const rpc::CallOptionList& opts = {}) override;

 private:
  std::shared_ptr<DynamicRegistry> r_;
  std::function<void()> onHandshake_;
};

// ---- the endpoint ----

class remoteClientFactory;

class Remote final : public Abstract, public model::SessionProvider {
 public:
  model::EndpointInfo GetEndpointInfo() override;
  // Takes IdToken, RefreshToken and ExpiresAt; nothing else changes. The next
  // client made carries the new token; calls already running keep theirs.
  void RefreshRemoteConfig(const RemoteConfig& c);

  rt::Result<std::shared_ptr<::tree::IndexationSession>> StartSession(const rt::Context& ctx, const model::NodePtr& rootNode,
                                                                     bool silent) override;
  // Sends the queued creations over one stream. Creations the server did not
  // confirm stay queued for the next flush, so a failed send loses none.
  rt::Error FlushSession(const rt::Context& ctx, const std::string& sessionUuid) override;
  rt::Error FinishSession(const rt::Context& ctx, const std::string& sessionUuid) override;
  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) override;

  struct BulkResult {
    std::map<std::string, model::NodeResult> nodes;
    rt::Error err;
  };
  BulkResult BulkLoadNodes(const rt::Context& ctx, const std::map<std::string, std::string>& paths);

  sdk::SdkConfig Config() const;
  std::shared_ptr<DynamicRegistry> Registry() const;
  std::shared_ptr<sdk::ServerCerts> Certs() const;
  size_t QueuedCreates() const;

 private:
  friend std::shared_ptr<Remote> NewRemote(const RemoteConfig& c, const std::string& root, const Options& options);
  Remote(std::shared_ptr<remoteClientFactory> f, std::string root, Options options);

  std::shared_ptr<remoteClientFactory> remote_;
  mutable std::mutex sessionMu_;
  std::shared_ptr<::tree::IndexationSession> session_;
  std::vector<::tree::CreateNodeRequest> sessionsCreates_;
};

// Never fails: discovery runs at once, its failure reaches later calls.
std::shared_ptr<Remote> NewRemote(const RemoteConfig& c, const std::string& root, const Options& options = {});

}  // namespace tulvo::tulvo

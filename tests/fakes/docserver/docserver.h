// A document server for tests, all on 127.0.0.1 at free ports:
//  - one HTTPS port (a self-signed certificate made at start, CA:TRUE with
//    the names localhost and 127.0.0.1) serving "/a/config/discovery",
//    "/a/frontend/bootconf", the token routes ("/oidc/oauth2/token" refresh
//    grants, "/auth/dex/token" password grants) and an S3 gateway (path
//    style, bucket "data", Signature V4 checked with the user's token as
//    access key and the gateway secret);
//  - a gRPC port (TLS with the same certificate) with the tree services over
//    an in-memory tree, and a change broadcaster feeding StreamChanges whose
//    events carry "X-Dovra-Client-Uuid" of the request that caused them.
// With `tls` off both ports speak plain HTTP / gRPC.
// Everything received is recorded; hooks drop the change streams, inject
// server-side changes and script the discovery answer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tree/tree.pb.h"

namespace tulvo::fakes {

struct DocServerOptions {
  bool tls = true;
  std::string gatewaySecret = "hollowpinebox";
  // Tokens accepted from the start (as bearer and as S3 access key).
  std::vector<std::string> tokens = {"token-0"};
  // Lifetime of the tokens the token routes hand out.
  int expiresIn = 3600;
  // Ports to listen on (0: free ones), to stand in for a server restarted
  // with another certificate.
  int httpPort = 0;
  int grpcPort = 0;
};

class DocServer {
 public:
  struct HttpRecord {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    int status = 0;  // of the answer
  };
  struct GrpcRecord {
    std::string method;  // "/tree.NodeProvider/ReadNode"
    std::multimap<std::string, std::string> metadata;
    std::vector<std::string> requests;  // debug strings of what was received
  };

  explicit DocServer(DocServerOptions opts = {});
  ~DocServer();
  DocServer(const DocServer&) = delete;
  DocServer& operator=(const DocServer&) = delete;

  // Empty when both ports listen, else why not.
  std::string StartError() const;
  int HttpPort() const;
  int GrpcPort() const;
  // "https://127.0.0.1:<http port>" (http:// without TLS).
  std::string URL() const;
  std::string CertPEM() const;

  // The discovery answer; by default 200 {"Endpoints":{"grpc":"<grpc port>"}}.
  void SetDiscovery(int status, std::string body);
  void ResetDiscovery();
  void AcceptToken(const std::string& token);
  // Tokens issued by the token routes, in order.
  std::vector<std::string> IssuedTokens() const;

  // The tree (paths as the server keeps them: "personal/docs/a.txt").
  void PutFolder(const std::string& path);
  // Puts the node as given (parents made), without any change broadcast.
  void PutNode(const ::tree::Node& node);
  // A file created on the server side: stored, put in the tree and
  // broadcast as a CREATE without client uuid.
  void ServerCreateFile(const std::string& path, const std::string& content);
  std::optional<::tree::Node> Node(const std::string& path) const;
  std::vector<std::string> Paths() const;
  std::optional<std::string> Object(const std::string& key) const;

  // Ends every open change stream with UNAVAILABLE.
  void DropStreams();
  int OpenStreams() const;
  // Every change broadcast so far, in order.
  std::vector<::tree::NodeChangeEvent> Broadcasts() const;

  std::vector<HttpRecord> HttpRequests() const;
  std::vector<GrpcRecord> GrpcCalls() const;
  int Count(const std::string& grpcMethod) const;
  // Waits (up to `timeout`) until pred holds; pred runs under no lock of
  // the server and may call its accessors.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tulvo::fakes

// The framework's gRPC kind: the transport (one cache of channels per node
// address), the client and the server, and the framework's process-wide
// defaults.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/micro/rpc/broker.h"
#include "common/micro/rpc/client.h"
#include "common/micro/rpc/registry.h"
#include "common/micro/rpc/selector.h"
#include "common/micro/rpc/transport.h"

namespace tulvo::rpc {

struct GrpcTransportOptions {
  std::shared_ptr<grpc::ChannelCredentials> credentials;  // insecure when absent
  int maxMessageSize = 16 << 20;
};

class GrpcTransport final : public Transport {
 public:
  explicit GrpcTransport(GrpcTransportOptions opts = {});
  // One of the poolSize channels kept for the address, in turn. Channels
  // reconnect by themselves, so they are kept for the life of the transport.
  std::shared_ptr<grpc::Channel> Channel(const std::string& address, int poolSize);
  std::string String() const override { return "grpc"; }

 private:
  struct Pool {
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    size_t next = 0;
  };
  GrpcTransportOptions opts_;
  std::mutex mu_;
  std::map<std::string, Pool> pools_;
};
std::shared_ptr<GrpcTransport> NewGrpcTransport(GrpcTransportOptions opts = {});

// A client of the gRPC kind. Unset options take the framework's defaults (the
// default registry, a caching selector over the registry, a gRPC transport).
// The wrappers are applied so that the first listed is the outermost.
ClientPtr NewGrpcClient(const std::vector<ClientOption>& opts = {});

// The error of a gRPC status: the record carried in its message when it is
// one, else a record of the code; unreachable nodes and time-outs are
// failures of the client layer (ClientErrorId).
rt::Error FromGrpcStatus(const grpc::Status& st, const rt::Context& ctx);

struct ServerOptions {
  std::string name;
  std::string version = "latest";
  std::string id;                        // a random one when empty
  std::string address = "127.0.0.1:0";   // port 0: a free one
  std::map<std::string, std::string> metadata;
  std::shared_ptr<rpc::Registry> registry;
  std::shared_ptr<rpc::Broker> broker;
  std::shared_ptr<rpc::Transport> transport;
};
using ServerOption = std::function<void(ServerOptions&)>;
ServerOption ServerName(std::string name);
ServerOption ServerAddress(std::string address);
ServerOption ServerVersion(std::string version);
ServerOption ServerRegistry(std::shared_ptr<rpc::Registry> r);
ServerOption ServerBroker(std::shared_ptr<rpc::Broker> b);
ServerOption ServerTransport(std::shared_ptr<rpc::Transport> t);

// A gRPC server that registers itself in its registry while it runs.
class Server {
 public:
  virtual ~Server() = default;
  virtual rt::Error Init(const std::vector<ServerOption>& opts) = 0;
  virtual ServerOptions Options() const = 0;
  // The service stays owned by the caller and must outlive the server.
  virtual void Handle(grpc::Service* service) = 0;
  // Listens, then registers the node "host:port" under the server's name.
  virtual rt::Error Start() = 0;
  // Deregisters, then ends the calls in flight.
  virtual rt::Error Stop() = 0;
  // The address listened on once started ("127.0.0.1:43120").
  virtual std::string Address() const = 0;
  virtual std::string String() const = 0;
};
using ServerPtr = std::shared_ptr<Server>;
ServerPtr NewGrpcServer(const std::vector<ServerOption>& opts = {});

// The framework's process-wide defaults: a memory registry, no broker, and
// a client and a server of the gRPC kind made on first use.
RegistryPtr DefaultRegistry();
void SetDefaultRegistry(RegistryPtr r);
BrokerPtr DefaultBroker();
void SetDefaultBroker(BrokerPtr b);
ClientPtr DefaultClient();
void SetDefaultClient(ClientPtr c);
ServerPtr DefaultServer();
void SetDefaultServer(ServerPtr s);

}  // namespace tulvo::rpc

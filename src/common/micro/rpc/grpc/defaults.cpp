#include <mutex>

#include "common/micro/rpc/grpc/grpc.h"

namespace tulvo::rpc {

namespace {

struct Defaults {
  std::mutex mu;
  RegistryPtr registry;
  BrokerPtr broker;
  ClientPtr client;
  ServerPtr server;
};
// Never destroyed: detached tasks may still use the defaults at exit.
Defaults& defaults() {
  static auto* d = new Defaults;
  return *d;
}

// The slot's value, made outside the lock when absent (making a client
// reads the default registry).
template <class T, class Make>
T get(T Defaults::*slot, Make make) {
  auto& d = defaults();
  {
    std::lock_guard lk(d.mu);
    if (d.*slot) return d.*slot;
  }
  T made = make();
  std::lock_guard lk(d.mu);
  if (!(d.*slot)) d.*slot = std::move(made);
  return d.*slot;
}
template <class T>
void set(T Defaults::*slot, T v) {
  auto& d = defaults();
  std::lock_guard lk(d.mu);
  d.*slot = std::move(v);
}

}  // namespace

RegistryPtr DefaultRegistry() {
  return get(&Defaults::registry, [] { return NewMemoryRegistry(); });
}
void SetDefaultRegistry(RegistryPtr r) { set(&Defaults::registry, std::move(r)); }
BrokerPtr DefaultBroker() {
  return get(&Defaults::broker, [] { return BrokerPtr(); });
}
void SetDefaultBroker(BrokerPtr b) { set(&Defaults::broker, std::move(b)); }
ClientPtr DefaultClient() {
  return get(&Defaults::client, [] { return NewGrpcClient(); });
}
void SetDefaultClient(ClientPtr c) { set(&Defaults::client, std::move(c)); }
ServerPtr DefaultServer() {
  return get(&Defaults::server, [] { return NewGrpcServer({ServerRegistry(DefaultRegistry())}); });
}
void SetDefaultServer(ServerPtr s) { set(&Defaults::server, std::move(s)); }

}  // namespace tulvo::rpc

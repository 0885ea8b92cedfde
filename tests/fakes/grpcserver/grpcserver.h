// In-test gRPC servers: test-only implementations of generated services
// served on 127.0.0.1 (a free port), found by clients through an RPC
// registry, with a record of what every call received. Each schema's test
// server derives its service implementations from the generated ones and
// calls Record / Add in every method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "common/micro/rpc/registry.h"
#include "common/proto/runtime/message.h"
#include "rt/error.h"

namespace tulvo::fakes {

// What the calls received: the method path, the client metadata and the
// messages (unary and server-stream calls: the request; client streams:
// every message sent), in the compact text form.
class CallLog {
 public:
  using Metadata = std::multimap<std::string, std::string>;
  struct Seen {
    std::string method;
    Metadata metadata;
    std::vector<std::string> requests;
    bool ended = false;  // the server is done with the call
  };

  // A new call of `method`; req is its request, or null for a stream whose
  // messages come through Add. Returns the call's index.
  size_t Record(const std::string& method, const grpc::ServerContextBase* ctx, const google::protobuf::Message* req) {
    Seen s;
    s.method = method;
    for (const auto& [k, v] : ctx->client_metadata()) s.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    if (req) s.requests.push_back(runtime::String(*req));
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
    return calls_.size() - 1;
  }
  // One more message received by call `index`.
  void Add(size_t index, const google::protobuf::Message& m) {
    std::string text = runtime::String(m);
    std::lock_guard lk(mu_);
    calls_[index].requests.push_back(std::move(text));
    cv_.notify_all();
  }

  // The server is done with call `index`.
  void End(size_t index) {
    std::lock_guard lk(mu_);
    calls_[index].ended = true;
    cv_.notify_all();
  }

  std::vector<Seen> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Count(const std::string& method) const {
    std::lock_guard lk(mu_);
    return countLocked(method);
  }
  // Waits (generously, for loaded machines) until `count` calls of the
  // method have started.
  bool WaitForCall(const std::string& method, int count = 1) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return countLocked(method) >= count; });
  }
  // Waits until the server is done with call `index`.
  bool WaitForEnd(size_t index) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return index < calls_.size() && calls_[index].ended; });
  }
  // Waits until call `index` has received `n` messages.
  bool WaitForRequests(size_t index, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return index < calls_.size() && calls_[index].requests.size() >= n; });
  }

 private:
  int countLocked(const std::string& method) const {
    int n = 0;
    for (const auto& c : calls_) n += c.method == method;
    return n;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Seen> calls_;
};

// A gRPC server of the given service implementations (owned by the caller,
// which keeps them alive while the server runs). A generic service, when
// given, takes every call no service implements, each as a two-way stream of
// raw messages: a server that must see every message a client sends (a
// typed server-streaming method reads only the first) serves through one.
class GrpcTestServer {
 public:
  ~GrpcTestServer() { Shutdown(); }

  // Listens on 127.0.0.1:port (0: a free one); false when it cannot.
  bool Start(std::initializer_list<grpc::Service*> services, int port = 0, grpc::CallbackGenericService* generic = nullptr) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
    for (grpc::Service* s : services) b.RegisterService(s);
    if (generic) b.RegisterCallbackGenericService(generic);
    server_ = b.BuildAndStart();
    return server_ && port_ != 0;
  }
  // Ends the calls still open after two seconds.
  void Shutdown() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Makes the server the node `id` of service `name` in the registry.
  rt::Error RegisterIn(rpc::Registry& registry, const std::string& name, const std::string& id = "test-node") const {
    rpc::Service s;
    s.name = name;
    s.nodes.push_back({id, "127.0.0.1", port_, {}});
    return registry.Register(s);
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tulvo::fakes

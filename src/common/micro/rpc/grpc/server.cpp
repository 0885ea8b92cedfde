/*
 * Runs a gRPC server that registers its node once it listens and deregisters it before it shuts
 * down. Options are small functions that Init applies in order to one ServerOptions. Start binds
 * the address, stores the host and the real port, and registers the record built from them; Stop
 * goes the other way. A non-null server_ marks the server as running, and one mutex guards it
 * together with the options, the services and the address.
 */
#include <random>

#include <fmt/format.h>

#include "common/micro/rpc/grpc/grpc.h"

namespace tulvo::rpc {

ServerOption ServerName(std::string name) {
  return [n = std::move(name)](ServerOptions& o) { o.name = n; };
}
ServerOption ServerAddress(std::string address) {
  return [a = std::move(address)](ServerOptions& o) { o.address = a; };
}
ServerOption ServerVersion(std::string version) {
  return [v = std::move(version)](ServerOptions& o) { o.version = v; };
}
ServerOption ServerRegistry(std::shared_ptr<rpc::Registry> r) {
  return [r = std::move(r)](ServerOptions& o) { o.registry = r; };
}
ServerOption ServerBroker(std::shared_ptr<rpc::Broker> b) {
  return [b = std::move(b)](ServerOptions& o) { o.broker = b; };
}
ServerOption ServerTransport(std::shared_ptr<rpc::Transport> t) {
  return [t = std::move(t)](ServerOptions& o) { o.transport = t; };
}

namespace {

// Two 32-bit values, each padded to 8 hex digits: 0x1f and 0xabc give "0000001f00000abc".
std::string newId() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

class grpcServer final : public Server {
 public:
  explicit grpcServer(const std::vector<ServerOption>& opts) { (void)Init(opts); }  // Init fails only on options it is given again by Start
  ~grpcServer() override { (void)Stop(); }  // a destructor cannot report

  rt::Error Init(const std::vector<ServerOption>& opts) override {
    std::lock_guard lk(mu_);
    for (const auto& o : opts) o(opts_);
    // Drawn once and then kept, because record() builds the node id from it and Deregister must
    // name the node that Register named.
    if (opts_.id.empty()) opts_.id = newId();
    return {};
  }
  ServerOptions Options() const override {
    std::lock_guard lk(mu_);
    return opts_;
  }
  void Handle(grpc::Service* service) override {
    std::lock_guard lk(mu_);
    // Start passes this list to the builder, so a service added while the server runs has to wait
    // for a later Start.
    services_.push_back(service);
  }

  rt::Error Start() override {
    std::lock_guard lk(mu_);
    if (server_) return rt::Error::New("server already started");
    // The last colon separates the port, so "[::1]:80" gives the host "[::1]".
    auto colon = opts_.address.rfind(':');
    if (colon == std::string::npos) return rt::Errorf("server address {:?} has no port", opts_.address);
    grpc::ServerBuilder b;
    int port = 0;
    // BuildAndStart fills in port, which stays 0 when the address cannot be bound; a requested
    // port 0 becomes the free one that was picked.
    b.AddListeningPort(opts_.address, grpc::InsecureServerCredentials(), &port);
    for (auto* s : services_) b.RegisterService(s);
    server_ = b.BuildAndStart();
    if (!server_ || port == 0) {
      server_.reset();
      return rt::Errorf("cannot listen on {}", opts_.address);
    }
    host_ = opts_.address.substr(0, colon);
    port_ = port;
    if (opts_.registry && !opts_.name.empty()) {
      if (auto err = opts_.registry->Register(record()); !err.ok()) {
        // Undoes the listening, so a failed registration leaves the server stopped and Start can
        // be called again.
        server_->Shutdown();
        server_.reset();
        return rt::Wrapf(err, "cannot register {}", opts_.name);
      }
    }
    return {};
  }

  rt::Error Stop() override {
    std::lock_guard lk(mu_);
    if (!server_) return {};
    rt::Error err;
    // Goes first so that look-ups stop finding the node before it refuses calls; an error here
    // does not keep the server from shutting down.
    if (opts_.registry && !opts_.name.empty()) err = opts_.registry->Deregister(record());
    // Calls still running after 5 seconds are cancelled.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
    server_.reset();
    return err;
  }

  std::string Address() const override {
    std::lock_guard lk(mu_);
    return server_ ? host_ + ":" + std::to_string(port_) : std::string();
  }
  std::string String() const override { return "grpc"; }

 private:
  // Called with mu_ held, after Start has set host_ and port_.
  Service record() const {
    Service s;
    s.name = opts_.name;
    s.version = opts_.version;
    s.metadata = opts_.metadata;
    Node n;
    n.id = opts_.name + "-" + opts_.id;
    n.address = host_;
    n.port = port_;
    s.nodes.push_back(std::move(n));
    return s;
  }

  mutable std::mutex mu_;
  ServerOptions opts_;
  std::vector<grpc::Service*> services_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  int port_ = 0;
};

}  // namespace

ServerPtr NewGrpcServer(const std::vector<ServerOption>& opts) { return std::make_shared<grpcServer>(opts); }

}  // namespace tulvo::rpc

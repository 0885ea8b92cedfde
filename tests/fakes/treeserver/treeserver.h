// A tree server for tests: gRPC on 127.0.0.1 (a free port) over an
// in-memory map of nodes, recording what each call received, with hooks to
// script listings and to fail calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/proto/tree/services.h"
#include "rt/rpcerror.h"

namespace tulvo::fakes {

class TreeServer final : public ::tree::NodeProvider::Service,
                         public ::tree::NodeProviderStreamer::Service,
                         public ::tree::NodeReceiver::Service,
                         public ::tree::NodeChangesStreamer::Service {
 public:
  using Metadata = std::multimap<std::string, std::string>;

  // What ListNodes of one path answers: these nodes, then the status.
  struct Listing {
    std::vector<::tree::Node> nodes;
    grpc::Status end = grpc::Status::OK;
  };

  ~TreeServer() override { Shutdown(); }

  // Listens on 127.0.0.1:port (0: a free one); false when it cannot.
  bool Start(int port = 0) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(static_cast<::tree::NodeProvider::Service*>(this));
    b.RegisterService(static_cast<::tree::NodeProviderStreamer::Service*>(this));
    b.RegisterService(static_cast<::tree::NodeReceiver::Service*>(this));
    b.RegisterService(static_cast<::tree::NodeChangesStreamer::Service*>(this));
    server_ = b.BuildAndStart();
    return server_ && port_ != 0;
  }
  void Shutdown() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Put(const ::tree::Node& n) {
    std::lock_guard lk(mu_);
    nodes_[n.path()] = n;
  }
  void Script(const std::string& path, Listing l) {
    std::lock_guard lk(mu_);
    listings_[path] = std::move(l);
  }
  // The next n unary calls answer UNAVAILABLE, as a node that went away.
  void FailNext(int n, grpc::Status st = grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is going away")) {
    std::lock_guard lk(mu_);
    failNext_ = n;
    failWith_ = st;
  }

  // Recorded by every call: the method path, the client metadata and the
  // requests received (streams: every message).
  struct Seen {
    std::string method;
    Metadata metadata;
    std::vector<std::string> requests;  // debug strings of the messages
  };
  std::vector<Seen> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Count(const std::string& method) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.method == method;
    return n;
  }
  // Waits until a call of the method has started (generous time-out).
  bool WaitForCall(const std::string& method, int count = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      int n = 0;
      for (const auto& c : calls_) n += c.method == method;
      return n >= count;
    });
  }

  grpc::Status ReadNode(grpc::ServerContext* ctx, const ::tree::ReadNodeRequest* req, ::tree::ReadNodeResponse* rsp) override {
    size_t i = record("/tree.NodeProvider/ReadNode", ctx, req);
    if (auto st = scriptedFailure(); !st.ok()) return st;
    (void)i;
    return read(req->node().path(), rsp);
  }

  grpc::Status ListNodes(grpc::ServerContext* ctx, const ::tree::ListNodesRequest* req,
                         grpc::ServerWriter<::tree::ListNodesResponse>* w) override {
    record("/tree.NodeProvider/ListNodes", ctx, req);
    Listing l;
    {
      std::lock_guard lk(mu_);
      if (auto it = listings_.find(req->node().path()); it != listings_.end()) {
        l = it->second;
      } else if (!req->ancestors()) {
        std::string prefix = req->node().path().empty() ? "" : req->node().path() + "/";
        for (const auto& [p, n] : nodes_) {
          if (p.starts_with(prefix) && p != req->node().path() && (req->recursive() || p.find('/', prefix.size()) == std::string::npos))
            l.nodes.push_back(n);
        }
      } else {
        std::string p = req->node().path();
        while (true) {
          auto slash = p.rfind('/');
          if (slash == std::string::npos) break;
          p = p.substr(0, slash);
          if (auto it = nodes_.find(p); it != nodes_.end()) l.nodes.push_back(it->second);
        }
      }
    }
    for (const auto& n : l.nodes) {
      ::tree::ListNodesResponse r;
      *r.mutable_node() = n;
      if (!w->Write(r)) return grpc::Status::CANCELLED;
    }
    return l.end;
  }

  grpc::Status ReadNodeStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<::tree::ReadNodeResponse, ::tree::ReadNodeRequest>* s) override {
    size_t i = record("/tree.NodeProviderStreamer/ReadNodeStream", ctx, nullptr);
    ::tree::ReadNodeRequest req;
    while (s->Read(&req)) {
      {
        std::lock_guard lk(mu_);
        calls_[i].requests.push_back(req.ShortDebugString());
        cv_.notify_all();
      }
      ::tree::ReadNodeResponse rsp;
      if (auto st = read(req.node().path(), &rsp); !st.ok()) return st;
      if (!s->Write(rsp)) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status CreateNode(grpc::ServerContext* ctx, const ::tree::CreateNodeRequest* req, ::tree::CreateNodeResponse* rsp) override {
    record("/tree.NodeReceiver/CreateNode", ctx, req);
    if (auto st = scriptedFailure(); !st.ok()) return st;
    Put(req->node());
    *rsp->mutable_node() = req->node();
    return grpc::Status::OK;
  }
  grpc::Status DeleteNode(grpc::ServerContext* ctx, const ::tree::DeleteNodeRequest* req, ::tree::DeleteNodeResponse* rsp) override {
    record("/tree.NodeReceiver/DeleteNode", ctx, req);
    std::lock_guard lk(mu_);
    if (nodes_.erase(req->node().path()) == 0) return notFound(req->node().path());
    rsp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status UpdateNode(grpc::ServerContext* ctx, const ::tree::UpdateNodeRequest* req, ::tree::UpdateNodeResponse* rsp) override {
    record("/tree.NodeReceiver/UpdateNode", ctx, req);
    std::lock_guard lk(mu_);
    auto it = nodes_.find(req->from().path());
    if (it == nodes_.end()) return notFound(req->from().path());
    nodes_.erase(it);
    nodes_[req->to().path()] = req->to();
    rsp->set_success(true);
    *rsp->mutable_node() = req->to();
    return grpc::Status::OK;
  }

  // One event per node below the root path, then the end of the stream.
  grpc::Status StreamChanges(grpc::ServerContext* ctx, const ::tree::StreamChangesRequest* req,
                             grpc::ServerWriter<::tree::NodeChangeEvent>* w) override {
    record("/tree.NodeChangesStreamer/StreamChanges", ctx, req);
    std::vector<::tree::Node> below;
    {
      std::lock_guard lk(mu_);
      for (const auto& [p, n] : nodes_)
        if (p.starts_with(req->rootpath())) below.push_back(n);
    }
    for (const auto& n : below) {
      ::tree::NodeChangeEvent ev;
      ev.set_type(::tree::NodeChangeEvent::CREATE);
      *ev.mutable_target() = n;
      if (!w->Write(ev)) break;
    }
    return grpc::Status::OK;
  }

  static grpc::Status notFound(const std::string& path) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, rt::NotFoundError("node not found: " + path).Message());
  }

 private:
  size_t record(const char* method, grpc::ServerContext* ctx, const google::protobuf::Message* req) {
    Seen s;
    s.method = method;
    for (const auto& [k, v] : ctx->client_metadata()) s.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    if (req) s.requests.push_back(req->ShortDebugString());
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
    return calls_.size() - 1;
  }
  grpc::Status scriptedFailure() {
    std::lock_guard lk(mu_);
    if (failNext_ <= 0) return grpc::Status::OK;
    --failNext_;
    return failWith_;
  }
  grpc::Status read(const std::string& path, ::tree::ReadNodeResponse* rsp) {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return notFound(path);
    rsp->set_success(true);
    *rsp->mutable_node() = it->second;
    return grpc::Status::OK;
  }

  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, ::tree::Node> nodes_;
  std::map<std::string, Listing> listings_;
  std::vector<Seen> calls_;
  int failNext_ = 0;
  grpc::Status failWith_;
};

}  // namespace tulvo::fakes

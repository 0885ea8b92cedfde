// A tree server for tests: gRPC on 127.0.0.1 (a free port) over an
// in-memory map of nodes, recording what each call received
// (grpcserver.h), with hooks to script listings and to fail calls.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/proto/tree/services.h"
#include "tests/fakes/grpcserver/grpcserver.h"
#include "rt/rpcerror.h"

namespace tulvo::fakes {

// Four gRPC services in one object over a single map from path to node, so a node stored by Put or
// CreateNode is at once there for reads, listings and change streams. Each call is recorded before
// anything else happens, so calls that fail are logged as well. gRPC runs the handlers on its own
// threads while the test calls the hooks from another, so mu_ guards the nodes, the scripted
// listings and the failure counter. Streaming answers are copied under the lock and written after
// it is released.
class TreeServer final : public ::tree::NodeProvider::Service,
                         public ::tree::NodeProviderStreamer::Service,
                         public ::tree::NodeReceiver::Service,
                         public ::tree::NodeChangesStreamer::Service {
 public:
  using Metadata = std::multimap<std::string, std::string>;

  // What ListNodes of one path answers: these nodes, then the status.
  struct Listing {
    std::vector<::tree::Node> nodes;
    // Sent after the nodes, so an error here gives the client a partial listing followed by the
    // failure.
    grpc::Status end = grpc::Status::OK;
  };

  // Stops the server while the members still exist, as running handlers use the map, the mutex and
  // the log.
  ~TreeServer() override { Shutdown(); }

  // Listens on 127.0.0.1:port (0: a free one); false when it cannot.
  bool Start(int port = 0) {
    // Each generated service brings its own grpc::Service base, so a plain this would be ambiguous
    // as one; the casts pick the four in turn.
    return server_.Start({static_cast<::tree::NodeProvider::Service*>(this), static_cast<::tree::NodeProviderStreamer::Service*>(this),
                          static_cast<::tree::NodeReceiver::Service*>(this), static_cast<::tree::NodeChangesStreamer::Service*>(this)},
                         port);
  }
  void Shutdown() { server_.Shutdown(); }
  int Port() const { return server_.Port(); }
  std::string Address() const { return server_.Address(); }

  void Put(const ::tree::Node& n) {
    std::lock_guard lk(mu_);
    // The node's own path is the key, so a second Put of the same path replaces the first.
    nodes_[n.path()] = n;
  }
  void Script(const std::string& path, Listing l) {
    std::lock_guard lk(mu_);
    // Matches the requested path exactly and stays in force until scripted again. It also wins
    // over the stored nodes for recursive and ancestor listings.
    listings_[path] = std::move(l);
  }
  // The next n unary calls answer UNAVAILABLE, as a node that went away.
  void FailNext(int n, grpc::Status st = grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is going away")) {
    std::lock_guard lk(mu_);
    // Sets the count instead of adding to it: FailNext(2) followed by FailNext(1) leaves one
    // failure, and FailNext(0) cancels those left.
    failNext_ = n;
    failWith_ = st;
  }

  // Recorded by every call: the method path, the client metadata and the
  // requests received (streams: every message), in the compact text form.
  using Seen = CallLog::Seen;
  std::vector<Seen> Calls() const { return log_.Calls(); }
  int Count(const std::string& method) const { return log_.Count(method); }
  // Waits until a call of the method has started (generous time-out).
  bool WaitForCall(const std::string& method, int count = 1) { return log_.WaitForCall(method, count); }

  grpc::Status ReadNode(grpc::ServerContext* ctx, const ::tree::ReadNodeRequest* req, ::tree::ReadNodeResponse* rsp) override {
    size_t i = record("/tree.NodeProvider/ReadNode", ctx, req);
    if (auto st = scriptedFailure(); !st.ok()) return st;
    (void)i;  // the request is not read
    return read(req->node().path(), rsp);
  }

  grpc::Status ListNodes(grpc::ServerContext* ctx, const ::tree::ListNodesRequest* req,
                         grpc::ServerWriter<::tree::ListNodesResponse>* w) override {
    record("/tree.NodeProvider/ListNodes", ctx, req);
    Listing l;
    {
      // The lock covers just the gathering of the answer, so a client that reads slowly does not
      // hold up other calls.
      std::lock_guard lk(mu_);
      if (auto it = listings_.find(req->node().path()); it != listings_.end()) {
        l = it->second;
      } else if (!req->ancestors()) {
        // For "a" the prefix is "a/", which takes "a/b" but not "ab". Without recursive, "a/b/c"
        // is left out because another slash follows the prefix. An empty path gives an empty
        // prefix, and so the names without a slash.
        std::string prefix = req->node().path().empty() ? "" : req->node().path() + "/";
        // The map is ordered, so nodes come out sorted by path whatever order they were put in.
        for (const auto& [p, n] : nodes_) {
          if (p.starts_with(prefix) && p != req->node().path() && (req->recursive() || p.find('/', prefix.size()) == std::string::npos))
            l.nodes.push_back(n);
        }
      } else {
        std::string p = req->node().path();
        // Cuts one segment at a time, nearest ancestor first: "a/b/c" looks up "a/b", then "a",
        // and stops when no slash is left. Ancestors without a stored node are skipped.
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
      // Write returns false once the stream is broken, so the remaining nodes are not tried.
      if (!w->Write(r)) return grpc::Status::CANCELLED;
    }
    return l.end;
  }

  grpc::Status ReadNodeStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<::tree::ReadNodeResponse, ::tree::ReadNodeRequest>* s) override {
    // No request has arrived yet, hence the null. The index ties each message read below to this
    // call's log entry.
    size_t i = record("/tree.NodeProviderStreamer/ReadNodeStream", ctx, nullptr);
    ::tree::ReadNodeRequest req;
    while (s->Read(&req)) {
      log_.Add(i, req);
      ::tree::ReadNodeResponse rsp;
      // Requests are answered one by one in the order they come. The first unknown path ends the
      // whole stream with NOT_FOUND, and later requests go unread.
      if (auto st = read(req.node().path(), &rsp); !st.ok()) return st;
      if (!s->Write(rsp)) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status CreateNode(grpc::ServerContext* ctx, const ::tree::CreateNodeRequest* req, ::tree::CreateNodeResponse* rsp) override {
    record("/tree.NodeReceiver/CreateNode", ctx, req);
    if (auto st = scriptedFailure(); !st.ok()) return st;
    // Put takes mu_ itself, so this method must not hold it: a std::mutex locked twice by one
    // thread deadlocks. An existing node at the path is replaced without an error.
    Put(req->node());
    *rsp->mutable_node() = req->node();
    return grpc::Status::OK;
  }
  grpc::Status DeleteNode(grpc::ServerContext* ctx, const ::tree::DeleteNodeRequest* req, ::tree::DeleteNodeResponse* rsp) override {
    record("/tree.NodeReceiver/DeleteNode", ctx, req);
    std::lock_guard lk(mu_);
    // Removes this one path; nodes stored below it stay.
    if (nodes_.erase(req->node().path()) == 0) return notFound(req->node().path());
    rsp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status UpdateNode(grpc::ServerContext* ctx, const ::tree::UpdateNodeRequest* req, ::tree::UpdateNodeResponse* rsp) override {
    record("/tree.NodeReceiver/UpdateNode", ctx, req);
    std::lock_guard lk(mu_);
    auto it = nodes_.find(req->from().path());
    if (it == nodes_.end()) return notFound(req->from().path());
    // The old entry goes before the new one is stored. In the other order, an update that keeps
    // its path would erase the node it had just written. Renaming "a" to "b" leaves "a/x" where it
    // is.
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
      // Copies the matching nodes under the lock and sends them after it, so later changes do not
      // show up in this stream. An empty root path matches every node.
      std::lock_guard lk(mu_);
      for (const auto& [p, n] : nodes_)
        if (p.starts_with(req->rootpath())) below.push_back(n);
    }
    for (const auto& n : below) {
      ::tree::NodeChangeEvent ev;
      // Stored nodes are reported as if just created, whatever calls led to them.
      ev.set_type(::tree::NodeChangeEvent::CREATE);
      *ev.mutable_target() = n;
      if (!w->Write(ev)) break;
    }
    return grpc::Status::OK;
  }

  // Takes no lock, so callers may hold mu_, as DeleteNode, UpdateNode and read do.
  static grpc::Status notFound(const std::string& path) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, rt::NotFoundError("node not found: " + path).Message());
  }

 private:
  size_t record(const char* method, grpc::ServerContext* ctx, const google::protobuf::Message* req) {
    return log_.Record(method, ctx, req);
  }
  // Uses up one scripted failure, or returns OK when none is left. ReadNode and CreateNode ask it
  // before they touch the map, so a create that fails stores nothing.
  grpc::Status scriptedFailure() {
    std::lock_guard lk(mu_);
    if (failNext_ <= 0) return grpc::Status::OK;
    --failNext_;
    return failWith_;
  }
  // The lookup shared by ReadNode and ReadNodeStream. It locks mu_, so call it without the lock
  // held; on an unknown path the response stays untouched.
  grpc::Status read(const std::string& path, ::tree::ReadNodeResponse* rsp) {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return notFound(path);
    rsp->set_success(true);
    *rsp->mutable_node() = it->second;
    return grpc::Status::OK;
  }

  GrpcTestServer server_;
  CallLog log_;
  // Guards the four members below. It is not recursive, so a method that holds it must not call
  // Put, read or scriptedFailure.
  mutable std::mutex mu_;
  std::map<std::string, ::tree::Node> nodes_;
  std::map<std::string, Listing> listings_;
  int failNext_ = 0;
  grpc::Status failWith_;
};

}  // namespace tulvo::fakes

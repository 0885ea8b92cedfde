// A configuration service for tests on gRPC at 127.0.0.1 (grpcserver.h),
// over an in-memory map of changes by identifier, recording every call.
// Watch streams every change set pushed for its identifier after the call
// began, until the client goes or the server shuts down. SetSilent makes
// Read hold every call without answering until the caller gives up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "config-srv/proto/config/types.h"
#include "tests/fakes/grpcserver/grpcserver.h"

namespace tulvo::fakes {

class ConfigServer final : public ::dovra::config::service::Config::Service {
 public:
  using Service = ::dovra::config::service::Config::Service;
  ~ConfigServer() override { Shutdown(); }

  bool Start(int port = 0) { return server_.Start({this}, port); }
  void Shutdown() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.Shutdown();
  }
  const GrpcTestServer& Server() const { return server_; }
  CallLog& Log() { return log_; }

  // Stores the change under id, and streams its set to the watchers of id.
  void Put(const std::string& id, const configsrv::ChangeSetMessage& set) {
    std::lock_guard lk(mu_);
    configsrv::Change& c = changes_[id];
    c.set_id(id);
    *c.mutable_change_set() = set;
    pushed_.push_back({id, set});
    cv_.notify_all();
  }
  void SetSilent(bool silent) {
    std::lock_guard lk(mu_);
    silent_ = silent;
  }

  grpc::Status Create(grpc::ServerContext* ctx, const configsrv::CreateRequest* in, configsrv::CreateResponse*) override {
    log_.Record("/dovra.config.service.Config/Create", ctx, in);
    std::lock_guard lk(mu_);
    changes_[in->change().id()] = in->change();
    return grpc::Status::OK;
  }
  grpc::Status Update(grpc::ServerContext* ctx, const configsrv::UpdateRequest* in, configsrv::UpdateResponse*) override {
    log_.Record("/dovra.config.service.Config/Update", ctx, in);
    std::lock_guard lk(mu_);
    changes_[in->change().id()] = in->change();
    return grpc::Status::OK;
  }
  grpc::Status Delete(grpc::ServerContext* ctx, const configsrv::DeleteRequest* in, configsrv::DeleteResponse*) override {
    log_.Record("/dovra.config.service.Config/Delete", ctx, in);
    std::lock_guard lk(mu_);
    changes_.erase(in->change().id());
    return grpc::Status::OK;
  }
  grpc::Status Read(grpc::ServerContext* ctx, const configsrv::ReadRequest* in, configsrv::ReadResponse* out) override {
    log_.Record("/dovra.config.service.Config/Read", ctx, in);
    std::unique_lock lk(mu_);
    // The sync API tells of a caller that gave up only when asked.
    while (silent_ && !stopping_ && !ctx->IsCancelled()) cv_.wait_for(lk, std::chrono::milliseconds(20));
    if (silent_) return grpc::Status::CANCELLED;
    auto it = changes_.find(in->id());
    if (it == changes_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no configuration " + in->id());
    *out->mutable_change() = it->second;
    return grpc::Status::OK;
  }
  grpc::Status Watch(grpc::ServerContext* ctx, const configsrv::WatchRequest* in,
                     grpc::ServerWriter<configsrv::WatchResponse>* w) override {
    std::unique_lock lk(mu_);
    // Taken before the call shows in the log, so a set pushed once a test
    // has seen the call is streamed.
    size_t next = pushed_.size();
    lk.unlock();
    log_.Record("/dovra.config.service.Config/Watch", ctx, in);
    lk.lock();
    while (!stopping_ && !ctx->IsCancelled()) {
      if (next == pushed_.size()) {
        cv_.wait_for(lk, std::chrono::milliseconds(20));
        continue;
      }
      const Pushed p = pushed_[next++];
      if (p.id != in->id()) continue;
      configsrv::WatchResponse rsp;
      rsp.set_id(p.id);
      *rsp.mutable_change_set() = p.set;
      lk.unlock();
      const bool ok = w->Write(rsp);
      lk.lock();
      if (!ok) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

 private:
  struct Pushed {
    std::string id;
    configsrv::ChangeSetMessage set;
  };
  GrpcTestServer server_;
  CallLog log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool silent_ = false;
  std::map<std::string, configsrv::Change> changes_;
  std::vector<Pushed> pushed_;
};

}  // namespace tulvo::fakes

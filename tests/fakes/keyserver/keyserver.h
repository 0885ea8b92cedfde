// A node-key manager and user-key store for tests on gRPC at 127.0.0.1
// (grpcserver.h), recording every call. SetNodeInfo is served as a two-way
// stream, as the service answers each message of it: one response per
// message, "close" answered last. A block at a chosen position can be
// answered with an error text, and "close" can end the call with an error
// instead of its answer.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common/proto/encryption/types.h"
#include "tests/fakes/grpcserver/grpcserver.h"

namespace tulvo::fakes {

class KeyServer final : public ::encryption::NodeKeyManager::WithGenericMethod_SetNodeInfo<::encryption::NodeKeyManager::Service>,
                        public ::encryption::UserKeyStore::Service {
  using Req = ::encryption::SetNodeInfoRequest;
  using Rsp = ::encryption::SetNodeInfoResponse;

  // The two-way handler of the SetNodeInfo path, in place of the generated
  // client-stream one.
  class setNodeInfo final : public grpc::Service {
   public:
    explicit setNodeInfo(KeyServer* owner) : owner_(owner) {
      AddMethod(new grpc::internal::RpcServiceMethod(
          "/encryption.NodeKeyManager/SetNodeInfo", grpc::internal::RpcMethod::BIDI_STREAMING,
          new grpc::internal::BidiStreamingHandler<setNodeInfo, Req, Rsp>(
              [](setNodeInfo* s, grpc::ServerContext* ctx, grpc::ServerReaderWriter<Rsp, Req>* rw) { return s->owner_->serve(ctx, rw); },
              this)));
    }

   private:
    KeyServer* owner_;
  };

 public:
  ~KeyServer() override { Shutdown(); }

  bool Start(int port = 0) {
    return server_.Start({static_cast<::encryption::NodeKeyManager::Service*>(this), static_cast<::encryption::UserKeyStore::Service*>(this),
                          &setNodeInfo_},
                         port, &unknown_);
  }
  void Shutdown() { server_.Shutdown(); }
  const GrpcTestServer& Server() const { return server_; }
  CallLog& Log() { return log_; }

  // The block at this Position is answered with this error text.
  void FailBlock(uint32_t position, std::string errorText) {
    std::lock_guard lk(mu_);
    failPosition_ = position;
    failText_ = std::move(errorText);
  }
  // "close" ends the call with an internal error instead of its answer.
  void FailClose() {
    std::lock_guard lk(mu_);
    failClose_ = true;
  }
  void AddKey(const ::encryption::Key& k) {
    std::lock_guard lk(mu_);
    keys_[k.id()] = k;
  }

  grpc::Status GetNodeInfo(grpc::ServerContext* ctx, const ::encryption::GetNodeInfoRequest* in,
                           ::encryption::GetNodeInfoResponse* out) override {
    log_.Record("/encryption.NodeKeyManager/GetNodeInfo", ctx, in);
    out->mutable_nodeinfo()->mutable_node()->set_nodeid(in->nodeid());
    out->set_withrange(in->withrange());
    if (in->withrange()) {
      out->set_encryptedoffset(in->plainoffset());
      out->set_encryptedcount(in->plainlength());
    }
    return grpc::Status::OK;
  }
  grpc::Status CopyNodeInfo(grpc::ServerContext* ctx, const ::encryption::CopyNodeInfoRequest* in,
                            ::encryption::CopyNodeInfoResponse*) override {
    log_.Record("/encryption.NodeKeyManager/CopyNodeInfo", ctx, in);
    return grpc::Status::OK;
  }
  grpc::Status GetKey(grpc::ServerContext* ctx, const ::encryption::GetKeyRequest* in, ::encryption::GetKeyResponse* out) override {
    log_.Record("/encryption.UserKeyStore/GetKey", ctx, in);
    std::lock_guard lk(mu_);
    auto it = keys_.find(in->keyid());
    if (it == keys_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no key " + in->keyid());
    *out->mutable_key() = it->second;
    return grpc::Status::OK;
  }

 private:
  grpc::Status serve(grpc::ServerContext* ctx, grpc::ServerReaderWriter<Rsp, Req>* rw) {
    size_t i = log_.Record("/encryption.NodeKeyManager/SetNodeInfo", ctx, nullptr);
    Req req;
    grpc::Status st = grpc::Status::OK;
    while (rw->Read(&req)) {
      log_.Add(i, req);
      Rsp rsp;
      std::unique_lock lk(mu_);
      if (req.action() == "close" && failClose_) {
        st = grpc::Status(grpc::StatusCode::INTERNAL, "records not committed");
        break;
      }
      if (req.action() == "block" && req.setblock().block().position() == failPosition_) rsp.set_errortext(failText_);
      lk.unlock();
      if (req.action() == "key") rsp.mutable_setnodekey();
      if (req.action() == "block" || req.action() == "clearBlocks") rsp.mutable_setblock();
      if (!rw->Write(rsp)) {
        st = grpc::Status::CANCELLED;
        break;
      }
      if (req.action() == "close") break;
    }
    log_.End(i);
    return st;
  }

  GrpcTestServer server_;
  setNodeInfo setNodeInfo_{this};
  // The generic path left by the generated handler needs a generic service
  // to exist; its own calls all end unimplemented.
  grpc::CallbackGenericService unknown_;
  CallLog log_;
  std::mutex mu_;
  uint32_t failPosition_ = 0;
  std::string failText_;
  bool failClose_ = false;
  std::map<std::string, ::encryption::Key> keys_;
};

}  // namespace tulvo::fakes

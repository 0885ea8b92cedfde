/*
 * Implements the clients of the two key services over the shared stub, and the exchange that
 * stores one file's key and blocks. The clients only forward calls. The exchange owns an open
 * SetNodeInfo stream and sends its messages through one private method, which waits for the answer
 * before returning. Two members carry its state: the first error, which stops further sending, and
 * a closed flag, which keeps the stream from being closed twice. The key or the clearing comes
 * first, then the blocks, then Close.
 */
#include "common/proto/encryption/clients.h"

#include "rt/rpcerror.h"

namespace tulvo::encryption {

namespace {

// The package's default service name is "encryption".
struct base : runtime::Stub {
  base(std::string name, rpc::ClientPtr client) : Stub(std::move(name), std::move(client), "encryption") {}
};

// The stub is a private base, so callers see the interface alone. Inheriting the constructor keeps
// the default service name in one place for both clients.
class userKeyStoreClient final : public UserKeyStoreClient, base {
 public:
  using base::base;
  rt::Result<AddKeyResponse> AddKey(const rt::Context& ctx, const AddKeyRequest& in, const CallOptions& opts) override {
    return Unary<AddKeyResponse>(ctx, "UserKeyStore.AddKey", in, opts);
  }
  rt::Result<GetKeyResponse> GetKey(const rt::Context& ctx, const GetKeyRequest& in, const CallOptions& opts) override {
    return Unary<GetKeyResponse>(ctx, "UserKeyStore.GetKey", in, opts);
  }
  rt::Result<AdminListKeysResponse> AdminListKeys(const rt::Context& ctx, const AdminListKeysRequest& in,
                                                  const CallOptions& opts) override {
    return Unary<AdminListKeysResponse>(ctx, "UserKeyStore.AdminListKeys", in, opts);
  }
  rt::Result<AdminCreateKeyResponse> AdminCreateKey(const rt::Context& ctx, const AdminCreateKeyRequest& in,
                                                    const CallOptions& opts) override {
    return Unary<AdminCreateKeyResponse>(ctx, "UserKeyStore.AdminCreateKey", in, opts);
  }
  rt::Result<AdminDeleteKeyResponse> AdminDeleteKey(const rt::Context& ctx, const AdminDeleteKeyRequest& in,
                                                    const CallOptions& opts) override {
    return Unary<AdminDeleteKeyResponse>(ctx, "UserKeyStore.AdminDeleteKey", in, opts);
  }
  rt::Result<AdminExportKeyResponse> AdminExportKey(const rt::Context& ctx, const AdminExportKeyRequest& in,
                                                    const CallOptions& opts) override {
    return Unary<AdminExportKeyResponse>(ctx, "UserKeyStore.AdminExportKey", in, opts);
  }
  rt::Result<AdminImportKeyResponse> AdminImportKey(const rt::Context& ctx, const AdminImportKeyRequest& in,
                                                    const CallOptions& opts) override {
    return Unary<AdminImportKeyResponse>(ctx, "UserKeyStore.AdminImportKey", in, opts);
  }
};

class nodeKeyManagerClient final : public NodeKeyManagerClient, base {
 public:
  using base::base;
  rt::Result<GetNodeInfoResponse> GetNodeInfo(const rt::Context& ctx, const GetNodeInfoRequest& in, const CallOptions& opts) override {
    return Unary<GetNodeInfoResponse>(ctx, "NodeKeyManager.GetNodeInfo", in, opts);
  }
  rt::Result<GetNodePlainSizeResponse> GetNodePlainSize(const rt::Context& ctx, const GetNodePlainSizeRequest& in,
                                                        const CallOptions& opts) override {
    return Unary<GetNodePlainSizeResponse>(ctx, "NodeKeyManager.GetNodePlainSize", in, opts);
  }
  // Unlike the other calls it takes no request: the caller gets the open stream and sends the
  // messages itself. The template argument is the type sent, not the type received.
  StreamResult<NodeKeyManager_SetNodeInfoClient> SetNodeInfo(const rt::Context& ctx, const CallOptions& opts) override {
    return ClientStream<SetNodeInfoRequest>(ctx, "NodeKeyManager.SetNodeInfo", opts);
  }
  rt::Result<CopyNodeInfoResponse> CopyNodeInfo(const rt::Context& ctx, const CopyNodeInfoRequest& in, const CallOptions& opts) override {
    return Unary<CopyNodeInfoResponse>(ctx, "NodeKeyManager.CopyNodeInfo", in, opts);
  }
  rt::Result<DeleteNodeResponse> DeleteNode(const rt::Context& ctx, const DeleteNodeRequest& in, const CallOptions& opts) override {
    return Unary<DeleteNodeResponse>(ctx, "NodeKeyManager.DeleteNode", in, opts);
  }
  rt::Result<DeleteNodeKeyResponse> DeleteNodeKey(const rt::Context& ctx, const DeleteNodeKeyRequest& in,
                                                  const CallOptions& opts) override {
    return Unary<DeleteNodeKeyResponse>(ctx, "NodeKeyManager.DeleteNodeKey", in, opts);
  }
  rt::Result<DeleteNodeSharedKeyResponse> DeleteNodeSharedKey(const rt::Context& ctx, const DeleteNodeSharedKeyRequest& in,
                                                              const CallOptions& opts) override {
    return Unary<DeleteNodeSharedKeyResponse>(ctx, "NodeKeyManager.DeleteNodeSharedKey", in, opts);
  }
};

}  // namespace

std::shared_ptr<UserKeyStoreClient> NewUserKeyStoreClient(std::string serviceName, rpc::ClientPtr client) {
  return std::make_shared<userKeyStoreClient>(std::move(serviceName), std::move(client));
}

std::shared_ptr<NodeKeyManagerClient> NewNodeKeyManagerClient(std::string serviceName, rpc::ClientPtr client) {
  return std::make_shared<nodeKeyManagerClient>(std::move(serviceName), std::move(client));
}

// Takes over the stream, which must not be null: the destructor and the sending code use it
// without a test.
NodeInfoExchange::NodeInfoExchange(std::unique_ptr<NodeKeyManager_SetNodeInfoClient> stream) : stream_(std::move(stream)) {}

// An exchange dropped unclosed only closes its stream: the records are not
// committed, and the owner, which never called Close, has no success to lose.
NodeInfoExchange::~NodeInfoExchange() {
  if (!closed_) (void)stream_->Close();
}

// Sends one message and reads its answer. The stored error is tested first, so after a failure the
// caller keeps getting the original cause. If block 2 is refused, block 3 returns that same error
// and never reaches the stream.
rt::Error NodeInfoExchange::exchange(const SetNodeInfoRequest& req) {
  if (!failed_.ok()) return failed_;
  if (closed_) return failed_ = rt::Error::New("node info exchange already closed");
  if (rt::Error e = stream_->Send(req); !e.ok()) return failed_ = e;
  SetNodeInfoResponse rsp;
  // The answer must be read even when its content is of no interest; left unread, it would be
  // taken for the answer to the next message.
  if (rt::Error e = stream_->RecvMsg(&rsp); !e.ok()) return failed_ = e;
  // Here the transport worked but the service refused. The text holds an RPC error record, and
  // rebuilding it lets callers read its code, such as 507, as with any failed call.
  if (!rsp.errortext().empty()) return failed_ = rt::NewRPCError(rt::ParseRPCError(rt::Error::New(rsp.errortext())));
  return {};
}

rt::Error NodeInfoExchange::SetKey(const NodeKey& key) {
  SetNodeInfoRequest req;
  // The action tells the service which part of the message applies, so it must match the part
  // filled in below.
  req.set_action("key");
  *req.mutable_setnodekey()->mutable_nodekey() = key;
  return exchange(req);
}

rt::Error NodeInfoExchange::ClearBlocks(const std::string& nodeUuid) {
  SetNodeInfoRequest req;
  req.set_action("clearBlocks");
  // Names the node and leaves the block itself unset.
  req.mutable_setblock()->set_nodeuuid(nodeUuid);
  return exchange(req);
}

rt::Error NodeInfoExchange::AddBlock(const std::string& nodeUuid, const Block& block) {
  SetNodeInfoRequest req;
  req.set_action("block");
  req.mutable_setblock()->set_nodeuuid(nodeUuid);
  *req.mutable_setblock()->mutable_block() = block;
  return exchange(req);
}

// Ends the exchange and reports its overall result. A second call returns the stored result and
// touches nothing.
rt::Error NodeInfoExchange::Close() {
  if (closed_) return failed_;
  rt::Error result = failed_;
  // After a failure "close" is not sent, so the service is never asked to commit an incomplete set
  // of records. The stream is still closed below.
  if (result.ok()) {
    SetNodeInfoRequest req;
    req.set_action("close");
    result = exchange(req);
  }
  // Set only after the "close" message, because exchange refuses to send once the flag is up.
  closed_ = true;
  rt::Error closing = stream_->Close();
  // The earliest error wins; trouble in closing the stream counts only when everything before it
  // succeeded.
  if (result.ok()) result = closing;
  return failed_ = result;
}

}  // namespace tulvo::encryption

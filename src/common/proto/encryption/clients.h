// Clients of the user-key store and the node-key manager over the RPC
// framework. Callers pass the registered names ("dovra.grpc.user-key",
// "dovra.grpc.data-key"); an empty name calls "encryption". Every framework
// error is returned unchanged.
//
// SetNodeInfo opens its stream with an empty request and sends nothing;
// the service answers every message with one SetNodeInfoResponse, read with
// RecvMsg. NodeInfoExchange drives that exchange for one upload or part.
#pragma once

#include <memory>
#include <string>

#include "common/micro/rpc/client.h"
#include "common/proto/encryption/types.h"
#include "common/proto/runtime/stub.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::encryption {

using CallOptions = runtime::CallOptions;
template <class S>
using StreamResult = runtime::StreamResult<S>;

using NodeKeyManager_SetNodeInfoClient = runtime::SendStream<SetNodeInfoRequest>;

class UserKeyStoreClient {
 public:
  virtual ~UserKeyStoreClient() = default;
  virtual rt::Result<AddKeyResponse> AddKey(const rt::Context& ctx, const AddKeyRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<GetKeyResponse> GetKey(const rt::Context& ctx, const GetKeyRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<AdminListKeysResponse> AdminListKeys(const rt::Context& ctx, const AdminListKeysRequest& in,
                                                          const CallOptions& opts = {}) = 0;
  virtual rt::Result<AdminCreateKeyResponse> AdminCreateKey(const rt::Context& ctx, const AdminCreateKeyRequest& in,
                                                            const CallOptions& opts = {}) = 0;
  virtual rt::Result<AdminDeleteKeyResponse> AdminDeleteKey(const rt::Context& ctx, const AdminDeleteKeyRequest& in,
                                                            const CallOptions& opts = {}) = 0;
  virtual rt::Result<AdminExportKeyResponse> AdminExportKey(const rt::Context& ctx, const AdminExportKeyRequest& in,
                                                            const CallOptions& opts = {}) = 0;
  virtual rt::Result<AdminImportKeyResponse> AdminImportKey(const rt::Context& ctx, const AdminImportKeyRequest& in,
                                                            const CallOptions& opts = {}) = 0;
};

class NodeKeyManagerClient {
 public:
  virtual ~NodeKeyManagerClient() = default;
  virtual rt::Result<GetNodeInfoResponse> GetNodeInfo(const rt::Context& ctx, const GetNodeInfoRequest& in,
                                                      const CallOptions& opts = {}) = 0;
  virtual rt::Result<GetNodePlainSizeResponse> GetNodePlainSize(const rt::Context& ctx, const GetNodePlainSizeRequest& in,
                                                                const CallOptions& opts = {}) = 0;
  virtual StreamResult<NodeKeyManager_SetNodeInfoClient> SetNodeInfo(const rt::Context& ctx, const CallOptions& opts = {}) = 0;
  virtual rt::Result<CopyNodeInfoResponse> CopyNodeInfo(const rt::Context& ctx, const CopyNodeInfoRequest& in,
                                                        const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeleteNodeResponse> DeleteNode(const rt::Context& ctx, const DeleteNodeRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeleteNodeKeyResponse> DeleteNodeKey(const rt::Context& ctx, const DeleteNodeKeyRequest& in,
                                                          const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeleteNodeSharedKeyResponse> DeleteNodeSharedKey(const rt::Context& ctx, const DeleteNodeSharedKeyRequest& in,
                                                                      const CallOptions& opts = {}) = 0;
};

std::shared_ptr<UserKeyStoreClient> NewUserKeyStoreClient(std::string serviceName, rpc::ClientPtr client);
std::shared_ptr<NodeKeyManagerClient> NewNodeKeyManagerClient(std::string serviceName, rpc::ClientPtr client);

// One SetNodeInfo exchange: each message is answered before the next is
// sent. A send or receive error, or an answer whose ErrorText is set (turned
// back into its RPC error record), fails the exchange: that message and
// every later one return that error without sending. Close sends "close",
// reads its answer and closes the stream; a failure of any of these is its
// result, since an upload whose records were never committed leaves a file
// nobody can decrypt. Not for use by several tasks at once.
class NodeInfoExchange {
 public:
  explicit NodeInfoExchange(std::unique_ptr<NodeKeyManager_SetNodeInfoClient> stream);
  ~NodeInfoExchange();
  NodeInfoExchange(const NodeInfoExchange&) = delete;
  NodeInfoExchange& operator=(const NodeInfoExchange&) = delete;

  // "key": the file's sealed content key, first for a file without one.
  rt::Error SetKey(const NodeKey& key);
  // "clearBlocks": first instead of "key" when the file has a key.
  rt::Error ClearBlocks(const std::string& nodeUuid);
  // "block": one encrypted block, in order.
  rt::Error AddBlock(const std::string& nodeUuid, const Block& block);
  rt::Error Close();

 private:
  rt::Error exchange(const SetNodeInfoRequest& req);

  std::unique_ptr<NodeKeyManager_SetNodeInfoClient> stream_;
  rt::Error failed_;
  bool closed_ = false;
};

}  // namespace tulvo::encryption

// The configuration service's client over the RPC framework. The sources
// pass "dovra.grpc.config"; an empty name calls the schema package,
// "dovra.config.service". Errors of the framework, the end of a watch
// (rt::ErrEOF()) included, pass unchanged. Watch sends the caller's request
// as the stream's one message.
#pragma once

#include <memory>
#include <string>

#include "common/micro/rpc/client.h"
#include "common/proto/runtime/stub.h"
#include "config-srv/proto/config/types.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::configsrv {

using CallOptions = runtime::CallOptions;
template <class S>
using StreamResult = runtime::StreamResult<S>;

using Config_WatchClient = runtime::RecvStream<WatchResponse>;

class ConfigClient {
 public:
  virtual ~ConfigClient() = default;
  virtual rt::Result<CreateResponse> Create(const rt::Context& ctx, const CreateRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<UpdateResponse> Update(const rt::Context& ctx, const UpdateRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeleteResponse> Delete(const rt::Context& ctx, const DeleteRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<SearchResponse> Search(const rt::Context& ctx, const SearchRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<ReadResponse> Read(const rt::Context& ctx, const ReadRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<AuditLogResponse> AuditLog(const rt::Context& ctx, const AuditLogRequest& in, const CallOptions& opts = {}) = 0;
  virtual StreamResult<Config_WatchClient> Watch(const rt::Context& ctx, const WatchRequest& in, const CallOptions& opts = {}) = 0;
};

std::shared_ptr<ConfigClient> NewConfigClient(std::string serviceName, rpc::ClientPtr client);

}  // namespace tulvo::configsrv

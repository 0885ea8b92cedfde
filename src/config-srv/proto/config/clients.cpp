/*
 * Implements the configuration client as a thin layer over the shared stub. Each method pairs its
 * typed request and response with a fixed method name and hands the call to the stub, whose result
 * goes back untouched. The factory returns the interface, so callers depend on the abstract class
 * alone.
 */
#include "config-srv/proto/config/clients.h"

namespace tulvo::configsrv {

namespace {

class configClient final : public ConfigClient, runtime::Stub {
 public:
  // The service name only selects whom to call; the method names below do not change with it. A
  // client made for "dovra.grpc.config" still requests /dovra.config.service.Config/Read.
  configClient(std::string name, rpc::ClientPtr client) : Stub(std::move(name), std::move(client), "dovra.config.service") {}
  rt::Result<CreateResponse> Create(const rt::Context& ctx, const CreateRequest& in, const CallOptions& opts) override {
    return Unary<CreateResponse>(ctx, "Config.Create", in, opts);
  }
  rt::Result<UpdateResponse> Update(const rt::Context& ctx, const UpdateRequest& in, const CallOptions& opts) override {
    return Unary<UpdateResponse>(ctx, "Config.Update", in, opts);
  }
  rt::Result<DeleteResponse> Delete(const rt::Context& ctx, const DeleteRequest& in, const CallOptions& opts) override {
    return Unary<DeleteResponse>(ctx, "Config.Delete", in, opts);
  }
  rt::Result<SearchResponse> Search(const rt::Context& ctx, const SearchRequest& in, const CallOptions& opts) override {
    return Unary<SearchResponse>(ctx, "Config.Search", in, opts);
  }
  rt::Result<ReadResponse> Read(const rt::Context& ctx, const ReadRequest& in, const CallOptions& opts) override {
    return Unary<ReadResponse>(ctx, "Config.Read", in, opts);
  }
  rt::Result<AuditLogResponse> AuditLog(const rt::Context& ctx, const AuditLogRequest& in, const CallOptions& opts) override {
    return Unary<AuditLogResponse>(ctx, "Config.AuditLog", in, opts);
  }
  StreamResult<Config_WatchClient> Watch(const rt::Context& ctx, const WatchRequest& in, const CallOptions& opts) override {
    // The template argument is the type of one received message, and Config_WatchClient is the
    // receive stream of that same type.
    return ServerStream<WatchResponse>(ctx, "Config.Watch", in, opts);
  }
};

}  // namespace

std::shared_ptr<ConfigClient> NewConfigClient(std::string serviceName, rpc::ClientPtr client) {
  return std::make_shared<configClient>(std::move(serviceName), std::move(client));
}

}  // namespace tulvo::configsrv

/*
 * Calls the data-source service through the runtime stub: the factory function builds a client for
 * one service name, and its single method makes a unary call and returns the answer or the error.
 */
#include "common/proto/object/clients.h"

namespace tulvo::object {

namespace {

class dataSourceEndpointClient final : public DataSourceEndpointClient, runtime::Stub {
 public:
  // "object" is the service called when the given name is empty.
  dataSourceEndpointClient(std::string name, rpc::ClientPtr client) : Stub(std::move(name), std::move(client), "object") {}
  rt::Result<GetDataSourceConfigResponse> GetDataSourceConfig(const rt::Context& ctx, const GetDataSourceConfigRequest& in,
                                                              const CallOptions& opts) override {
    return Unary<GetDataSourceConfigResponse>(ctx, "DataSourceEndpoint.GetDataSourceConfig", in, opts);
  }
};

}  // namespace

std::shared_ptr<DataSourceEndpointClient> NewDataSourceEndpointClient(std::string serviceName, rpc::ClientPtr client) {
  return std::make_shared<dataSourceEndpointClient>(std::move(serviceName), std::move(client));
}

}  // namespace tulvo::object

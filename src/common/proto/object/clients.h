// The data-source service's client over the RPC framework. Each data source
// answers under its own registered name ("dovra.grpc.data.sync." + its name);
// an empty name calls "object". Errors of the framework pass unchanged.
#pragma once

#include <memory>
#include <string>

#include "common/micro/rpc/client.h"
#include "common/proto/object/types.h"
#include "common/proto/runtime/stub.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::object {

using CallOptions = runtime::CallOptions;

class DataSourceEndpointClient {
 public:
  virtual ~DataSourceEndpointClient() = default;
  virtual rt::Result<GetDataSourceConfigResponse> GetDataSourceConfig(const rt::Context& ctx, const GetDataSourceConfigRequest& in,
                                                                      const CallOptions& opts = {}) = 0;
};

std::shared_ptr<DataSourceEndpointClient> NewDataSourceEndpointClient(std::string serviceName, rpc::ClientPtr client);

}  // namespace tulvo::object

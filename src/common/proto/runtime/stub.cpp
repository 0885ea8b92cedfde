/*
 * Builds a stub from a framework client and a service name, with a fallback for whichever is left
 * out.
 */
#include "common/proto/runtime/stub.h"

#include "common/micro/rpc/grpc/grpc.h"

namespace tulvo::runtime {

Stub::Stub(std::string serviceName, rpc::ClientPtr client, std::string_view defaultName)
    : client_(client ? std::move(client) : rpc::NewGrpcClient()),
      serviceName_(serviceName.empty() ? std::string(defaultName) : std::move(serviceName)) {}

}  // namespace tulvo::runtime

// Makes the process's default client and server use the one gRPC transport
// of this package.
#pragma once

#include "common/micro/rpc/grpc/grpc.h"

namespace tulvo::micro::transportgrpc {

// The transport made once per process.
std::shared_ptr<rpc::GrpcTransport> DefaultTransport();
// Registers the server and client options that select it, then rebuilds the
// default server and the default client.
void Enable();

}  // namespace tulvo::micro::transportgrpc

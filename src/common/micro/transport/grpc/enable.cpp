/*
 * Creates one gRPC transport on first use and makes it the default for servers and clients,
 * registering the options before the defaults are rebuilt.
 */
#include "common/micro/transport/grpc/enable.h"

#include "common/micro/micro.h"

namespace tulvo::micro::transportgrpc {

std::shared_ptr<rpc::GrpcTransport> DefaultTransport() {
  static const auto t = rpc::NewGrpcTransport();
  return t;
}

void Enable() {
  auto t = DefaultTransport();
  RegisterServerOption([t] { return rpc::ServerTransport(t); });
  RegisterClientOption([t] { return rpc::WithTransport(t); });
  rpc::SetDefaultServer(NewServer());
  rpc::SetDefaultClient(NewClient());
}

}  // namespace tulvo::micro::transportgrpc

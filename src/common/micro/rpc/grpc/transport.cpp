#include "common/micro/rpc/grpc/grpc.h"

namespace tulvo::rpc {

GrpcTransport::GrpcTransport(GrpcTransportOptions opts) : opts_(std::move(opts)) {
  if (!opts_.credentials) opts_.credentials = grpc::InsecureChannelCredentials();
}

std::shared_ptr<grpc::Channel> GrpcTransport::Channel(const std::string& address, int poolSize) {
  if (poolSize < 1) poolSize = 1;
  std::lock_guard lk(mu_);
  Pool& p = pools_[address];
  if (p.channels.size() < static_cast<size_t>(poolSize)) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(opts_.maxMessageSize);
    args.SetMaxSendMessageSize(opts_.maxMessageSize);
    // Channels of one pool must not share their connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("tulvo.pool.index", static_cast<int>(p.channels.size()));
    // A node that restarts is reached again within seconds: calls fail fast
    // while the channel waits out its reconnection back-off (2 min at most by
    // default).
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 500);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
    p.channels.push_back(grpc::CreateCustomChannel(address, opts_.credentials, args));
    return p.channels.back();
  }
  return p.channels[p.next++ % static_cast<size_t>(poolSize)];
}

std::shared_ptr<GrpcTransport> NewGrpcTransport(GrpcTransportOptions opts) { return std::make_shared<GrpcTransport>(std::move(opts)); }

}  // namespace tulvo::rpc

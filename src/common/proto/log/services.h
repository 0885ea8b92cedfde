// The generated gRPC service of "log.proto"; servers, test servers included,
// derive from it.
#pragma once

#include "common/proto/log/types.h"
#include "log/log.grpc.pb.h"

namespace tulvo::logproto {
using LogRecorder = ::log_::LogRecorder;
}  // namespace tulvo::logproto

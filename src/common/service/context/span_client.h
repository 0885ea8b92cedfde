// The RPC client wrapper that gives every unary call a span and forwards the
// operation id as call metadata.
#pragma once

#include "common/micro/rpc/client.h"

namespace tulvo::servicecontext {

// Call runs with PrepareSpanCall's context; every other operation, streams
// included, goes to the wrapped client unchanged.
rpc::ClientPtr SpanClientWrapper(rpc::ClientPtr c);

}  // namespace tulvo::servicecontext

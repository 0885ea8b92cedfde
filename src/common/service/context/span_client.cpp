/*
 * Wraps an RPC client so that Call alone is intercepted: its context passes through
 * PrepareSpanCall, while request, response and options reach the inner client as given.
 */
#include "common/service/context/span_client.h"

#include "common/service/context/context.h"

namespace tulvo::servicecontext {

namespace {

class spanClientWrapper final : public rpc::ClientWrapper {
 public:
  using rpc::ClientWrapper::ClientWrapper;
  rt::Error Call(const rt::Context& ctx, const rpc::Request& req, rpc::Message* rsp,
                 const rpc::CallOptionList& opts) override {
    return Inner()->Call(PrepareSpanCall(ctx), req, rsp, opts);
  }
};

}  // namespace

rpc::ClientPtr SpanClientWrapper(rpc::ClientPtr c) { return std::make_shared<spanClientWrapper>(std::move(c)); }

}  // namespace tulvo::servicecontext

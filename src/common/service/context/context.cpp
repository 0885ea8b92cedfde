/*
 * Carries service identity, operation and trace span as typed values in a request context. The
 * setters return a derived context, and the getters turn a null context or a missing value into an
 * empty result. Span ids are also written to the call metadata, which is what a called service can
 * see. PrepareSpanCall joins both sides just before a call goes out.
 */
#include "common/service/context/context.h"

#include <atomic>

#include <uuid/uuid.h>

#include "common/utils/context/metadata.h"

namespace tulvo::servicecontext {

namespace {

constexpr rt::ContextKey<uint64_t> kColorKey{"tulvo.servicecontext.color"};
constexpr rt::ContextKey<std::string> kNameKey{"tulvo.servicecontext.name"};
constexpr rt::ContextKey<std::string> kOperationIdKey{"tulvo.servicecontext.operationId"};
constexpr rt::ContextKey<std::string> kOperationLabelKey{"tulvo.servicecontext.operationLabel"};
constexpr rt::ContextKey<Span> kSpanKey{"tulvo.servicecontext.span"};

std::atomic<uint64_t> serviceColorCount{30};

}  // namespace

rt::Context WithServiceColor(const rt::Context& ctx, std::optional<uint64_t> color) {
  // fetch_add returns the value before the addition, so the first caller gets 30 + 1 = 31; being
  // atomic, it gives concurrent callers different colours.
  uint64_t c = color ? *color : serviceColorCount.fetch_add(1) + 1;
  return rt::WithValue(ctx, kColorKey, c);
}

rt::Context WithServiceName(const rt::Context& ctx, std::string name) {
  return rt::WithValue(ctx, kNameKey, std::move(name));
}

std::string GetServiceName(const rt::Context& ctx) {
  const std::string* s = ctx ? ctx.Value(kNameKey) : nullptr;
  return s ? *s : std::string();
}

uint64_t GetServiceColor(const rt::Context& ctx) {
  const uint64_t* c = ctx ? ctx.Value(kColorKey) : nullptr;
  return c ? *c : 0;
}

rt::Context WithOperationID(const rt::Context& ctx, std::string id, std::string label) {
  return rt::WithValue(rt::WithValue(ctx, kOperationIdKey, std::move(id)), kOperationLabelKey, std::move(label));
}

// The id decides: a label stored without an id is not reported.
OperationID GetOperationID(const rt::Context& ctx) {
  if (!ctx) return {};
  const std::string* id = ctx.Value(kOperationIdKey);
  if (!id) return {};
  const std::string* label = ctx.Value(kOperationLabelKey);
  return {*id, label ? *label : std::string()};
}

Span NewSpan() {
  uuid_t u;
  uuid_generate_time(u);
  // 36 characters of uuid text and the terminating NUL.
  char text[37];
  uuid_unparse_lower(u, text);
  return Span{text, {}, {}};
}

// Works on a copy of the metadata, so the caller's context keeps its own. ParentId travels in the
// stored span but not in the metadata.
rt::Context WithSpan(const rt::Context& ctx, const Span& span) {
  metadata::Metadata md;
  if (auto cur = metadata::ContextMetadata(ctx)) md = *cur;
  md[std::string(SpanIdHeader)] = span.SpanId;
  if (!span.RootParentId.empty()) md[std::string(SpanRootIdHeader)] = span.RootParentId;
  return rt::WithValue(metadata::WithMetadata(ctx, std::move(md)), kSpanKey, span);
}

std::optional<Span> SpanFromContext(const rt::Context& ctx) {
  const Span* s = ctx ? ctx.Value(kSpanKey) : nullptr;
  if (!s) return std::nullopt;
  return *s;
}

rt::Context PrepareSpanCall(const rt::Context& ctx) {
  rt::Context out = ctx;
  if (!SpanFromContext(out)) out = WithSpan(out, NewSpan());
  // Runs after the span step so that the id is added to the metadata WithSpan may just have
  // written. An empty id counts as none and leaves an existing header alone.
  if (auto op = GetOperationID(out); !op.id.empty()) {
    out = metadata::WithAdditionalMetadata(out, {{std::string(OperationIdHeader), op.id}});
  }
  return out;
}

}  // namespace tulvo::servicecontext

// Who is working (service name and log colour), on which operation, and the
// trace span, carried along a request context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rt/context.h"

namespace tulvo::servicecontext {

inline constexpr uint64_t ServiceColorRest = 32;   // green
inline constexpr uint64_t ServiceColorGrpc = 35;   // magenta
inline constexpr uint64_t ServiceColorOther = 36;  // cyan

// Metadata entries written for the called services.
inline constexpr std::string_view SpanIdHeader = "x-dovra-span-id";
inline constexpr std::string_view SpanRootIdHeader = "x-dovra-span-root-id";
inline constexpr std::string_view OperationIdHeader = "x-dovra-operation-id";

// Stores the colour; without one, the next value of a process-wide counter
// that starts at 30 (so 31, 32, ...).
rt::Context WithServiceColor(const rt::Context& ctx, std::optional<uint64_t> color = std::nullopt);
rt::Context WithServiceName(const rt::Context& ctx, std::string name);
// Empty / 0 when not set.
std::string GetServiceName(const rt::Context& ctx);
uint64_t GetServiceColor(const rt::Context& ctx);

rt::Context WithOperationID(const rt::Context& ctx, std::string id, std::string label = {});
struct OperationID {
  std::string id;
  std::string label;
};
OperationID GetOperationID(const rt::Context& ctx);

struct Span {
  std::string SpanId;
  std::string ParentId;
  std::string RootParentId;
};
// A span with a new time-based (version 1) uuid.
Span NewSpan();
// Stores the span and writes its ids into a copy of the context's metadata.
rt::Context WithSpan(const rt::Context& ctx, const Span& span);
std::optional<Span> SpanFromContext(const rt::Context& ctx);

// The outgoing context of a unary call through the span client wrapper:
// gives the call a new span unless the context has one, and forwards the
// operation id as "x-dovra-operation-id".
rt::Context PrepareSpanCall(const rt::Context& ctx);

}  // namespace tulvo::servicecontext

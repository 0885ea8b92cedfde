/*
 * Carries a write's expectation from the caller to the target's writer inside the context, and
 * makes the errors that tell how it failed. Each error kind has a private payload type, so callers
 * recognise it through the matching Is function and not by its text.
 */
#include "common/sync/model/expect.h"

#include <fmt/format.h>

namespace tulvo::model {

namespace {

constexpr rt::ContextKey<ExpectedTarget> kExpectedTarget{"sync-expected-target"};

// These hold no data: the type alone is the mark that As looks for, so each kind needs its own.
struct TargetChanged {};
struct ChangedAfterWrite {};
struct SourceChanged {};

}  // namespace

// Looks at the listed contents only, so with an empty list it returns false even when absent is
// set.
bool ExpectedTarget::AllowsSize(int64_t size) const {
  for (const auto& c : contents) {
    if (c.size == size) return true;
  }
  return false;
}

bool ExpectedTarget::Allows(int64_t size, std::string_view etag) const {
  for (const auto& c : contents) {
    // Size and etag must match within one entry: with {10, "a"} and {20, "b"} listed, size 10 with
    // etag "b" is refused.
    if (c.size == size && c.etag == etag) return true;
  }
  return false;
}

rt::Context WithExpectedTarget(const rt::Context& parent, ExpectedTarget expected) {
  return rt::WithValue(parent, kExpectedTarget, std::move(expected));
}

const ExpectedTarget* ExpectedTargetOf(const rt::Context& ctx) { return ctx ? ctx.Value(kExpectedTarget) : nullptr; }

rt::Error TargetChangedError(std::string_view path) {
  return rt::Error::WithPayload(fmt::format("{} changed on the target since it was checked; it was left as it is", path), TargetChanged{});
}

bool IsTargetChanged(const rt::Error& err) { return err.As<TargetChanged>() != nullptr; }

rt::Error ChangedAfterWriteError(std::string_view path) {
  return rt::Error::WithPayload(fmt::format("{} changed on the target right after it was written", path), ChangedAfterWrite{});
}

bool IsChangedAfterWrite(const rt::Error& err) { return err.As<ChangedAfterWrite>() != nullptr; }

rt::Error SourceChangedError(std::string message) { return rt::Error::WithPayload(std::move(message), SourceChanged{}); }

bool IsSourceChanged(const rt::Error& err) { return err.As<SourceChanged>() != nullptr; }

}  // namespace tulvo::model

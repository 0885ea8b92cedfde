// The engine's retry loop.
#pragma once

#include <functional>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::model {

// Calls f once, then again on each tick (1 s by default) until it succeeds or
// the timeout (30 s by default) passes; then returns the last retry's error,
// or "timeout" when no retry ran. One duration sets the tick, two the tick and
// the timeout; a tick of zero or less means no retries.
rt::Error Retry(const std::function<rt::Error()>& f, std::vector<rt::Duration> durations = {});

// Like Retry, with the retry index passed to f (0 for the first call, then 0,
// 1, 2... on the ticks) and ending early when ctx ends (its error, unless a
// retry failed with one of its own).
rt::Error RetryWithCtx(const rt::Context& ctx, const std::function<rt::Error(int retry)>& f,
                       std::vector<rt::Duration> durations = {});

}  // namespace tulvo::model

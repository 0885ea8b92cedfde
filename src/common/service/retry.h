// A retry loop on the caller's task: the operation runs once and, while it
// fails, again on each tick until it succeeds or the time-out passes.
#pragma once

#include <functional>
#include <type_traits>
#include <vector>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::service {

// "timeout": what Retry returns when the operation never succeeded, whatever
// the retries' own errors were.
const rt::Error& ErrTimeout();

struct RetryPace {
  rt::Duration tick;     // 0 or less: no retries, only the wait for the time-out
  rt::Duration timeout;
};
// No duration: a tick every 1 s and a time-out of 30 s. One: the tick, with
// the 30 s time-out. Two: the tick and the time-out. More: the defaults.
RetryPace RetryPaceOf(const std::vector<rt::Duration>& durations);

rt::Error Retry(const std::function<rt::Error()>& f, const std::vector<rt::Duration>& durations = {});

template <class... D>
  requires(sizeof...(D) > 0 && (std::is_convertible_v<D, rt::Duration> && ...))
rt::Error Retry(const std::function<rt::Error()>& f, D... durations) {
  return Retry(f, std::vector<rt::Duration>{rt::Duration(durations)...});
}

}  // namespace tulvo::service

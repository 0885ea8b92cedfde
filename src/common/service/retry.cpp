/*
 * Calls an operation until it succeeds or a deadline passes, with one select waiting on both the
 * deadline context and the ticker between calls.
 */
#include "common/service/retry.h"

#include <optional>

#include "rt/context.h"
#include "rt/select.h"
#include "rt/timer.h"

namespace tulvo::service {

const rt::Error& ErrTimeout() {
  static const rt::Error e = rt::Error::New("timeout");
  return e;
}

RetryPace RetryPaceOf(const std::vector<rt::Duration>& durations) {
  RetryPace pace{std::chrono::seconds(1), std::chrono::seconds(30)};
  if (durations.size() == 1) {
    pace.tick = durations[0];
  } else if (durations.size() == 2) {
    pace.tick = durations[0];
    pace.timeout = durations[1];
  }
  return pace;
}

rt::Error Retry(const std::function<rt::Error()>& f, const std::vector<rt::Duration>& durations) {
  // The first call comes before the deadline is set, so its own running time does not count
  // against the time-out.
  if (f().ok()) return {};
  const RetryPace pace = RetryPaceOf(durations);
  // The time-out as a deadline, so that a tick due at the same moment loses.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), pace.timeout);
  std::optional<rt::Ticker> ticker;
  rt::Chan<rt::Time> ticks;  // absent without a tick: never fires
  if (pace.tick > rt::Duration(0)) {
    ticker.emplace(pace.tick);
    ticks = ticker->C();
  }
  for (;;) {
    // Index 0 is the deadline. It is looked at between calls, so a running f is never interrupted
    // and may overrun it.
    if (rt::Select().Done(ctx).Recv(ticks).Wait() == 0) {
      cancel();
      return ErrTimeout();
    }
    if (f().ok()) {
      cancel();
      return {};
    }
  }
}

}  // namespace tulvo::service

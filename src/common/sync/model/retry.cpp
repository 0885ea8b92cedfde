/*
 * Repeats a callback until it succeeds, time runs out or the caller's context ends. Both public
 * functions pass through Loop, which makes one call straight away and then waits on the deadline,
 * the context and the ticker. The timeout starts only after that first call.
 */
#include "common/sync/model/retry.h"

#include <optional>

#include "rt/select.h"
#include "rt/timer.h"

namespace tulvo::model {
namespace {

struct Pace {
  rt::Duration tick = std::chrono::seconds(1);
  rt::Duration timeout = std::chrono::seconds(30);
};

// Any count other than one or two keeps both defaults.
Pace PaceOf(const std::vector<rt::Duration>& d) {
  Pace p;
  if (d.size() == 1) {
    p.tick = d[0];
  } else if (d.size() == 2) {
    p.tick = d[0];
    p.timeout = d[1];
  }
  return p;
}

rt::Error Loop(const rt::Context* ctx, const std::function<rt::Error(int)>& f, const std::vector<rt::Duration>& durations) {
  // This first error is dropped; only errors from retries are reported.
  if (f(0).ok()) return {};
  Pace pace = PaceOf(durations);
  std::optional<rt::Ticker> ticker;
  if (pace.tick > rt::Duration::zero()) ticker.emplace(pace.tick);
  // The timeout is a deadline so that it wins over a tick due at the same time.
  auto [deadline, cancel] = rt::WithTimeout(rt::Background(), pace.timeout);
  rt::Error last;
  int retry = 0;
  for (;;) {
    rt::Select s;
    s.Done(deadline);
    if (ctx) s.Done(*ctx);
    if (ticker) s.Recv(ticker->C());
    // Cases are numbered in the order added: the deadline is 0 and ctx, when given, is 1. Anything
    // else is a tick.
    int k = s.Wait();
    if (k == 0) break;
    if (ctx && k == 1) {
      cancel();
      return !last.ok() ? last : ctx->Err();
    }
    rt::Error e = f(retry++);
    if (e.ok()) {
      cancel();
      return {};
    }
    last = e;
  }
  cancel();
  return !last.ok() ? last : rt::Error::New("timeout");
}

}  // namespace

rt::Error Retry(const std::function<rt::Error()>& f, std::vector<rt::Duration> durations) {
  return Loop(nullptr, [&](int) { return f(); }, durations);
}

rt::Error RetryWithCtx(const rt::Context& ctx, const std::function<rt::Error(int)>& f, std::vector<rt::Duration> durations) {
  return Loop(&ctx, f, durations);
}

}  // namespace tulvo::model

// Timers on a clock's timer thread (the real clock's is process-wide).
// Callbacks run on that thread and must not block (they send without waiting,
// cancel contexts, set flags).
#pragma once

#include <functional>
#include <memory>

#include "rt/chan.h"
#include "rt/time.h"

namespace tulvo::rt {

class Clock;

namespace detail {
struct TimerEntry;
}

class Timer {
 public:
  // Timers due at the same instant fire in order of rank, lower first; context
  // deadlines use rank 0 so that they win ties against ordinary timers.
  static constexpr int kDeadlineRank = 0;
  static constexpr int kDefaultRank = 1;

  Timer() = default;
  // On the real clock (Clock::AfterFunc / Clock::Every for another one).
  // Runs fn once after d (at once when d <= 0, still on the timer thread).
  static Timer AfterFunc(Duration d, std::function<void()> fn, int rank = kDefaultRank);
  // Runs fn every period (period > 0), first after `period`.
  static Timer Every(Duration period, std::function<void()> fn, int rank = kDefaultRank);

  // True when the timer was pending and will not fire any more. A callback
  // already running is not waited for.
  bool Stop() const;
  // The same, but a callback already running is waited for, so that what it
  // uses may go once this returns. Never from the timer's own callback.
  bool StopAndWait() const;
  // Stops it and schedules it again after d (keeping its period, if any).
  void Reset(Duration d) const;
  explicit operator bool() const noexcept { return entry_ != nullptr; }

 private:
  friend class Clock;
  explicit Timer(std::shared_ptr<detail::TimerEntry> e) : entry_(std::move(e)) {}
  std::shared_ptr<detail::TimerEntry> entry_;
};

// A channel that receives the time once after d (on the real clock).
Chan<Time> After(Duration d);

// Ticks on C() every period; ticks a slow receiver misses are dropped.
class Ticker {
 public:
  explicit Ticker(Duration period);
  // On `clock`, which outlives the ticker.
  Ticker(Duration period, Clock& clock);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  const Chan<Time>& C() const { return c_; }
  void Stop();
  void Reset(Duration period);

 private:
  Clock* clock_;
  Chan<Time> c_;
  Timer timer_;
};

void SleepFor(Duration d);

}  // namespace tulvo::rt

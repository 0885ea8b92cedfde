// Where time is read and waited on. Code whose pace matters to its tests
// (timers, tickers, debouncers, back-offs, quiet times) takes a Clock, the real
// one by default; tests hand it a ManualClock and move time by hand, so that
// "nothing happened for a minute" is shown without waiting a minute.
//
//   rt::Clock& clock = opts.clock ? *opts.clock : rt::RealClock();
//   const rt::SteadyTime due = clock.Steady() + quiet;
//   while (!done && clock.Steady() < due) clock.WaitUntil(cv, lock, due);
//   rt::Timer t = clock.AfterFunc(5s, [c] { c.TrySend({}); });
//
// Contract:
// - Steady() never goes back; Now() is the wall time, which on a manual
//   clock moves with Steady().
// - A clock outlives the timers, tickers and waits made on it.
// - ManualClock: time moves only in Advance. Advance(d) fires every timer due
//   up to now + d in order of due time (each sees Now() at its own due time),
//   wakes the WaitUntil and Sleep callers whose time came, and returns once
//   those callbacks have run; what the woken threads do next is theirs, so a
//   test still waits on the outcome it expects (testutil's WaitFor).
//   Timers due at or before the current time fire at once, as on the real
//   clock. WaitForTimers lets a test see that the code under test has armed
//   its timer or begun its wait before it advances past it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "rt/chan.h"
#include "rt/time.h"
#include "rt/timer.h"

namespace tulvo::rt {

namespace detail {
class TimerService;
}

class Clock {
 public:
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock();

  virtual Time Now() const = 0;
  virtual SteadyTime Steady() const = 0;
  Duration Since(SteadyTime t) const { return Steady() - t; }

  // As Timer::AfterFunc / Timer::Every, on this clock.
  Timer AfterFunc(Duration d, std::function<void()> fn, int rank = Timer::kDefaultRank);
  Timer Every(Duration period, std::function<void()> fn, int rank = Timer::kDefaultRank);
  // A channel that receives the time once after d.
  Chan<Time> After(Duration d);
  void Sleep(Duration d);

  // cv.wait_until on this clock: returns when notified (or spuriously), or
  // with timeout once `when` has come. The lock is held on return.
  template <class Cv, class Mutex>
  std::cv_status WaitUntil(Cv& cv, std::unique_lock<Mutex>& lock, SteadyTime when);

 protected:
  explicit Clock(std::shared_ptr<detail::TimerService> timers);
  const std::shared_ptr<detail::TimerService>& timers() const { return timers_; }

 private:
  // Due at `when` itself: a wait scheduled from a duration read before an
  // Advance would fall due that much later than it should.
  Timer atFunc(SteadyTime when, std::function<void()> fn);

  bool real_;
  std::shared_ptr<detail::TimerService> timers_;
};

// The process's clock: the system's wall and steady clocks.
Clock& RealClock();

// A clock for tests, started at `start` (by default the real wall time).
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(Time start);
  ~ManualClock() override;

  Time Now() const override;
  SteadyTime Steady() const override;

  // Moves time on by d (d >= 0), firing what comes due on the way.
  void Advance(Duration d);
  // Timers pending on this clock, the waits of WaitUntil and Sleep included.
  size_t Timers() const;
  // Waits (in real time, up to `limit`) until at least n timers are pending.
  bool WaitForTimers(size_t n, Duration limit = std::chrono::seconds(10)) const;

 private:
  ManualClock(Time start, SteadyTime steadyStart);
  const Time wallStart_;
  const SteadyTime steadyStart_;
};

template <class Cv, class Mutex>
std::cv_status Clock::WaitUntil(Cv& cv, std::unique_lock<Mutex>& lock, SteadyTime when) {
  if (real_) return cv.wait_until(lock, when);
  if (Steady() >= when) return std::cv_status::timeout;
  // The notifier takes the waiter's mutex, which is held until cv.wait lets
  // it go, so the wake-up cannot come between the check and the wait.
  Mutex* m = lock.mutex();
  Timer t = atFunc(when, [m, &cv] {
    std::lock_guard<Mutex> g(*m);
    cv.notify_all();
  });
  cv.wait(lock);
  lock.unlock();
  t.StopAndWait();  // the callback uses cv and the mutex
  lock.lock();
  return Steady() >= when ? std::cv_status::timeout : std::cv_status::no_timeout;
}

}  // namespace tulvo::rt

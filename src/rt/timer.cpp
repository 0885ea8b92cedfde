#include "rt/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "rt/clock.h"

namespace tulvo::rt {
namespace detail {

struct TimerKey {
  SteadyTime when;
  int rank;
  uint64_t seq;
  bool operator<(const TimerKey& o) const { return std::tie(when, rank, seq) < std::tie(o.when, o.rank, o.seq); }
};

struct TimerEntry {
  std::function<void()> fn;
  Duration period{0};
  int rank = Timer::kDefaultRank;
  std::weak_ptr<TimerService> service;
  bool pending = false;  // guarded by the service mutex
  TimerKey key{};
};

// The timers of one clock, fired in order on the service's own thread. A
// manual service's time is its own and moves only in Advance.
class TimerService : public std::enable_shared_from_this<TimerService> {
 public:
  explicit TimerService(std::optional<SteadyTime> manualStart)
      : manual_(manualStart.has_value()), now_(manualStart.value_or(SteadyTime{})),
        thread_([this](std::stop_token st) { Loop(st); }) {}

  SteadyTime Now() const {
    if (!manual_) return SteadyClock::now();
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }

  std::shared_ptr<TimerEntry> Make(std::function<void()> fn, Duration period, int rank) {
    auto e = std::make_shared<TimerEntry>();
    e->fn = std::move(fn);
    e->period = period;
    e->rank = rank;
    e->service = weak_from_this();
    return e;
  }

  void ScheduleAfter(const std::shared_ptr<TimerEntry>& e, Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    ScheduleLocked(e, NowLocked() + d);
  }

  bool Cancel(const std::shared_ptr<TimerEntry>& e) {
    std::lock_guard<std::mutex> l(mu_);
    return CancelLocked(e);
  }

  bool CancelAndWait(const std::shared_ptr<TimerEntry>& e) {
    std::unique_lock<std::mutex> l(mu_);
    const bool was = CancelLocked(e);
    idle_.wait(l, [&] { return running_ != e.get(); });
    return was;
  }

  void ScheduleAt(const std::shared_ptr<TimerEntry>& e, SteadyTime when) {
    std::lock_guard<std::mutex> l(mu_);
    ScheduleLocked(e, when);
  }

  void RescheduleAfter(const std::shared_ptr<TimerEntry>& e, Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    CancelLocked(e);
    ScheduleLocked(e, NowLocked() + d);
  }

  void Advance(Duration d) {
    std::unique_lock<std::mutex> l(mu_);
    const SteadyTime target = now_ + std::max(d, Duration::zero());
    for (;;) {
      // What is due at now_ fires first (the loop thread runs it), then time
      // steps to the next due timer, until none is due by the target.
      cv_.notify_all();
      idle_.wait(l, [&] { return running_ == nullptr && (queue_.empty() || queue_.begin()->first.when > now_); });
      if (queue_.empty() || queue_.begin()->first.when > target) break;
      now_ = queue_.begin()->first.when;
    }
    now_ = target;
  }

  size_t Pending() const {
    std::lock_guard<std::mutex> l(mu_);
    return queue_.size();
  }

  bool WaitPending(size_t n, Duration limit) const {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, limit, [&] { return queue_.size() >= n; });
  }

 private:
  SteadyTime NowLocked() const { return manual_ ? now_ : SteadyClock::now(); }

  void ScheduleLocked(const std::shared_ptr<TimerEntry>& e, SteadyTime when) {
    e->key = TimerKey{when, e->rank, ++seq_};
    e->pending = true;
    bool earliest = queue_.empty() || e->key < queue_.begin()->first;
    queue_.emplace(e->key, e);
    if (earliest) cv_.notify_one();
    if (manual_) changed_.notify_all();
  }

  bool CancelLocked(const std::shared_ptr<TimerEntry>& e) {
    if (!e->pending) return false;
    queue_.erase(e->key);
    e->pending = false;
    // An Advance may be waiting for this entry, due now, to fire: the loop
    // thread never sees it, so the waiter learns here that it is gone.
    if (manual_) idle_.notify_all();
    return true;
  }

  void Loop(const std::stop_token& st) {
    std::unique_lock<std::mutex> l(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        idle_.notify_all();
        cv_.wait(l, st, [this] { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      SteadyTime now = NowLocked();
      if (it->first.when > now) {
        // A copy: the entry may be cancelled while we wait.
        const SteadyTime when = it->first.when;
        // Woken early when an earlier entry takes the front (or, on a manual
        // clock, when time moves).
        auto moved = [&] { return queue_.empty() || queue_.begin()->first.when != when || (manual_ && now_ >= when); };
        if (manual_) {
          idle_.notify_all();
          cv_.wait(l, st, moved);
        } else {
          cv_.wait_until(l, st, when, moved);
        }
        continue;
      }
      std::shared_ptr<TimerEntry> e = it->second;
      queue_.erase(it);
      e->pending = false;
      if (e->period > Duration::zero()) {
        // Keep the cadence of the original schedule; skip ticks already missed.
        SteadyTime next = e->key.when + e->period;
        if (next <= now) {
          auto behind = (now - e->key.when) / e->period;
          next = e->key.when + e->period * (behind + 1);
        }
        ScheduleLocked(e, next);
      }
      auto fn = e->fn;
      running_ = e.get();
      l.unlock();
      fn();
      l.lock();
      running_ = nullptr;
      idle_.notify_all();
    }
  }

  const bool manual_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;        // the loop's: the front changed or time moved
  std::condition_variable idle_;          // a callback ended, or nothing is due
  mutable std::condition_variable changed_;  // a timer was scheduled (manual)
  SteadyTime now_;                        // manual time
  std::map<TimerKey, std::shared_ptr<TimerEntry>> queue_;
  const TimerEntry* running_ = nullptr;
  uint64_t seq_ = 0;
  std::jthread thread_;  // last: stopped and joined before the state it reads goes
};

namespace {

const std::shared_ptr<TimerService>& RealTimers() {
  // Leaked on purpose: timers may fire while static objects are destroyed.
  static auto* s = new std::shared_ptr<TimerService>(std::make_shared<TimerService>(std::nullopt));
  return *s;
}

}  // namespace
}  // namespace detail

namespace {

class SystemClock final : public Clock {
 public:
  SystemClock() : Clock(detail::RealTimers()) {}
  Time Now() const override { return rt::Now(); }
  SteadyTime Steady() const override { return SteadyClock::now(); }
};

}  // namespace

Clock::Clock(std::shared_ptr<detail::TimerService> timers) : real_(timers == detail::RealTimers()), timers_(std::move(timers)) {}

Clock::~Clock() = default;

Timer Clock::AfterFunc(Duration d, std::function<void()> fn, int rank) {
  auto e = timers_->Make(std::move(fn), Duration::zero(), rank);
  timers_->ScheduleAfter(e, d);
  return Timer(e);
}

Timer Clock::atFunc(SteadyTime when, std::function<void()> fn) {
  auto e = timers_->Make(std::move(fn), Duration::zero(), Timer::kDefaultRank);
  timers_->ScheduleAt(e, when);
  return Timer(e);
}

Timer Clock::Every(Duration period, std::function<void()> fn, int rank) {
  const Duration p = period > Duration::zero() ? period : Duration(1);
  auto e = timers_->Make(std::move(fn), p, rank);
  timers_->ScheduleAfter(e, p);
  return Timer(e);
}

Chan<Time> Clock::After(Duration d) {
  Chan<Time> c(1);
  AfterFunc(d, [c, this] { c.TrySend(Now()); });
  return c;
}

void Clock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  if (real_) {
    std::this_thread::sleep_for(d);
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(mu);
  const SteadyTime when = Steady() + d;
  while (WaitUntil(cv, l, when) != std::cv_status::timeout) {
  }
}

Clock& RealClock() {
  static auto* c = new SystemClock();  // leaked like the timers it owns
  return *c;
}

ManualClock::ManualClock() : ManualClock(rt::Now()) {}

ManualClock::ManualClock(Time start) : ManualClock(start, SteadyClock::now()) {}

ManualClock::ManualClock(Time start, SteadyTime steadyStart)
    : Clock(std::make_shared<detail::TimerService>(steadyStart)), wallStart_(start), steadyStart_(steadyStart) {}

ManualClock::~ManualClock() = default;

SteadyTime ManualClock::Steady() const { return timers()->Now(); }

Time ManualClock::Now() const { return wallStart_ + (Steady() - steadyStart_); }

void ManualClock::Advance(Duration d) { timers()->Advance(d); }

size_t ManualClock::Timers() const { return timers()->Pending(); }

bool ManualClock::WaitForTimers(size_t n, Duration limit) const { return timers()->WaitPending(n, limit); }

Timer Timer::AfterFunc(Duration d, std::function<void()> fn, int rank) { return RealClock().AfterFunc(d, std::move(fn), rank); }

Timer Timer::Every(Duration period, std::function<void()> fn, int rank) { return RealClock().Every(period, std::move(fn), rank); }

bool Timer::Stop() const {
  if (!entry_) return false;
  auto s = entry_->service.lock();
  return s && s->Cancel(entry_);
}

bool Timer::StopAndWait() const {
  if (!entry_) return false;
  auto s = entry_->service.lock();
  return s && s->CancelAndWait(entry_);
}

void Timer::Reset(Duration d) const {
  if (!entry_) return;
  if (auto s = entry_->service.lock()) s->RescheduleAfter(entry_, d);
}

Chan<Time> After(Duration d) { return RealClock().After(d); }

Ticker::Ticker(Duration period) : Ticker(period, RealClock()) {}

Ticker::Ticker(Duration period, Clock& clock) : clock_(&clock), c_(1) {
  Chan<Time> c = c_;
  timer_ = clock_->Every(period, [c, clock = clock_] { c.TrySend(clock->Now()); });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() { timer_.Stop(); }

void Ticker::Reset(Duration period) {
  timer_.Stop();
  Chan<Time> c = c_;
  timer_ = clock_->Every(period, [c, clock = clock_] { c.TrySend(clock->Now()); });
}

void SleepFor(Duration d) { RealClock().Sleep(d); }

}  // namespace tulvo::rt

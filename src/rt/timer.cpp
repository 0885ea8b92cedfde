#include "rt/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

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
  bool pending = false;  // guarded by the service mutex
  TimerKey key{};
};

class TimerService {
 public:
  static TimerService& Get() {
    // Leaked on purpose: timers may fire while static objects are destroyed.
    static TimerService* s = new TimerService();
    return *s;
  }

  void Schedule(const std::shared_ptr<TimerEntry>& e, SteadyTime when) {
    std::lock_guard<std::mutex> l(mu_);
    ScheduleLocked(e, when);
  }

  bool Cancel(const std::shared_ptr<TimerEntry>& e) {
    std::lock_guard<std::mutex> l(mu_);
    return CancelLocked(e);
  }

  void Reschedule(const std::shared_ptr<TimerEntry>& e, SteadyTime when) {
    std::lock_guard<std::mutex> l(mu_);
    CancelLocked(e);
    ScheduleLocked(e, when);
  }

 private:
  TimerService() : thread_([this](std::stop_token st) { Loop(st); }) {}

  void ScheduleLocked(const std::shared_ptr<TimerEntry>& e, SteadyTime when) {
    e->key = TimerKey{when, e->rank, ++seq_};
    e->pending = true;
    bool earliest = queue_.empty() || e->key < queue_.begin()->first;
    queue_.emplace(e->key, e);
    if (earliest) cv_.notify_one();
  }

  bool CancelLocked(const std::shared_ptr<TimerEntry>& e) {
    if (!e->pending) return false;
    queue_.erase(e->key);
    e->pending = false;
    return true;
  }

  void Loop(const std::stop_token& st) {
    std::unique_lock<std::mutex> l(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(l, st, [this] { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      SteadyTime now = SteadyClock::now();
      if (it->first.when > now) {
        // A copy: the entry may be cancelled while we wait.
        const SteadyTime when = it->first.when;
        // Woken early when an earlier entry takes the front.
        cv_.wait_until(l, st, when, [&] { return queue_.empty() || queue_.begin()->first.when != when; });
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
      l.unlock();
      fn();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<TimerKey, std::shared_ptr<TimerEntry>> queue_;
  uint64_t seq_ = 0;
  std::jthread thread_;  // last: stopped and joined before the state it reads goes
};

}  // namespace detail

Timer Timer::AfterFunc(Duration d, std::function<void()> fn, int rank) {
  auto e = std::make_shared<detail::TimerEntry>();
  e->fn = std::move(fn);
  e->rank = rank;
  detail::TimerService::Get().Schedule(e, SteadyClock::now() + d);
  return Timer(e);
}

Timer Timer::Every(Duration period, std::function<void()> fn, int rank) {
  auto e = std::make_shared<detail::TimerEntry>();
  e->fn = std::move(fn);
  e->rank = rank;
  e->period = period > Duration::zero() ? period : Duration(1);
  detail::TimerService::Get().Schedule(e, SteadyClock::now() + e->period);
  return Timer(e);
}

bool Timer::Stop() const { return entry_ && detail::TimerService::Get().Cancel(entry_); }

void Timer::Reset(Duration d) const {
  if (entry_) detail::TimerService::Get().Reschedule(entry_, SteadyClock::now() + d);
}

Chan<Time> After(Duration d) {
  Chan<Time> c(1);
  Timer::AfterFunc(d, [c] { c.TrySend(Now()); });
  return c;
}

Ticker::Ticker(Duration period) : c_(1) {
  Chan<Time> c = c_;
  timer_ = Timer::Every(period, [c] { c.TrySend(Now()); });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() { timer_.Stop(); }

void Ticker::Reset(Duration period) {
  timer_.Stop();
  Chan<Time> c = c_;
  timer_ = Timer::Every(period, [c] { c.TrySend(Now()); });
}

void SleepFor(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

}  // namespace tulvo::rt

// Task helpers: fire-and-forget tasks, wait groups, a resettable once and
// context-aware semaphores for the concurrency caps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/chan.h"
#include "rt/context.h"

namespace tulvo::rt {

// Threads that run tasks: one more whenever a task finds no idle thread, so
// tasks that wait on each other (as goroutines do) never starve, up to a
// limit. Past the limit, or when the system refuses a thread, the task waits
// in the queue for the next thread that comes free (said once on standard
// error), so a runaway never takes the process or the machine down with it.
// Idle threads retire after idleTimeout.
class Executor {
 public:
  struct Stats {
    size_t threads = 0;  // running now, busy or idle
    size_t idle = 0;
    size_t queued = 0;  // waiting for a thread
    size_t peak = 0;    // most threads at once
  };

  explicit Executor(size_t maxThreads, std::chrono::milliseconds idleTimeout = std::chrono::seconds(60));
  // Runs what is queued, then waits for every thread to end.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Submit(std::function<void()> fn);
  Stats GetStats() const;
  size_t MaxThreads() const { return max_; }

 private:
  void work();
  void warnOnce(const char* what);
  void reapLocked(std::vector<std::jthread>& out);

  const size_t max_;
  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t peak_ = 0;
  bool stopping_ = false;
  bool warned_ = false;
  std::list<std::jthread> workers_;
  std::vector<std::thread::id> exited_;  // ended on idle, not yet joined
};

// The most threads of the process-wide executor behind Go: far above what
// the agent's long-lived services and bounded workers need at once.
inline constexpr size_t kGoThreadLimit = 512;

// Runs fn on the process-wide executor (kGoThreadLimit threads). For
// long-lived services and bounded worker pools: per-item work goes through
// a fixed set of workers, never a task per item.
void Go(std::function<void()> fn);
Executor::Stats GoStats();

class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // Runs fn with Go() and counts it in this group.
  void Go(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// Like a once, but Reset() makes the next Do() run again.
class ResettableOnce {
 public:
  void Do(const std::function<void()>& fn);
  void Reset();

 private:
  std::mutex mu_;
  bool done_ = false;
};

// At most n holders at a time; Acquire can give up when a context ends.
class Semaphore {
 public:
  explicit Semaphore(size_t n) : slots_(n) {}
  void Acquire() { slots_.Send(Unit{}); }
  // False when ctx ended first.
  bool Acquire(const Context& ctx);
  bool TryAcquire() { return slots_.TrySend(Unit{}); }
  void Release() { slots_.TryRecv(); }
  size_t InUse() const { return slots_.Len(); }

 private:
  Chan<Unit> slots_;
};

}  // namespace tulvo::rt

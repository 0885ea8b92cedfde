// Task helpers: fire-and-forget tasks, wait groups, a resettable once and
// context-aware semaphores for the concurrency caps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "rt/chan.h"
#include "rt/context.h"

namespace tulvo::rt {

// Runs fn on a process-wide executor that grows as needed, so tasks that wait
// on each other (as goroutines do) never starve. Idle threads retire after a
// minute.
void Go(std::function<void()> fn);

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

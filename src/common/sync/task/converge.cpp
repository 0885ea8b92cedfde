/*
 * Turns a stream of requests into single calls of fire, made by one worker thread. The public
 * methods work on the state under mu_, and loop decides from it whether to sleep, wait for a due
 * time or fire. After a call, askedAt_ holds the next one back until RunStarted clears it or
 * MaxDelay has passed.
 */
#include "common/sync/task/converge.h"

#include <algorithm>

namespace tulvo::task {

LoopRequests::LoopRequests(LoopTiming timing, std::function<void(const std::string&)> fire, rt::Clock& clock)
    : timing_(timing), clock_(clock), fire_(std::move(fire)), worker_([this] { loop(); }) {}

LoopRequests::~LoopRequests() {
  Stop();
  if (worker_.joinable()) worker_.join();
}

void LoopRequests::Request(const std::string& reason) {
  std::lock_guard l(mu_);
  const rt::SteadyTime now = clock_.Steady();
  if (!firstRequest_) {
    firstRequest_ = now;
    reason_ = reason;
  }
  lastRequest_ = now;
  cv_.notify_all();
}

void LoopRequests::RunStarted() {
  std::lock_guard l(mu_);
  ++running_;
  askedAt_.reset();
  cv_.notify_all();
}

// Leaves askedAt_ alone and wakes nobody, as a hold only gives the worker more reason to wait.
// RunEnded must balance it.
void LoopRequests::Hold() {
  std::lock_guard l(mu_);
  ++running_;
}

void LoopRequests::RunEnded() {
  std::lock_guard l(mu_);
  if (running_ > 0) --running_;
  cv_.notify_all();
}

void LoopRequests::Stop() {
  std::lock_guard l(mu_);
  stopped_ = true;
  cv_.notify_all();
}

int LoopRequests::Fired() const {
  std::lock_guard l(mu_);
  return fired_;
}

void LoopRequests::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    if (stopped_) return;
    const rt::SteadyTime now = clock_.Steady();
    if (askedAt_ && now - *askedAt_ >= timing_.MaxDelay) askedAt_.reset();
    if (!firstRequest_ || running_ > 0 || askedAt_) {
      // Woken by a request, a run's end, Stop, or the end of a stale ask.
      if (askedAt_) {
        clock_.WaitUntil(cv_, l, *askedAt_ + timing_.MaxDelay);
      } else {
        cv_.wait(l);
      }
      continue;
    }
    // With Quiet 2 s and MaxDelay 20 s, requests at 0 s and 1 s are due at 3 s; one every second
    // pushes this back to 20 s at most.
    const rt::SteadyTime due = std::min(*lastRequest_ + timing_.Quiet, *firstRequest_ + timing_.MaxDelay);
    if (now < due) {
      clock_.WaitUntil(cv_, l, due);
      continue;
    }
    const std::string reason = std::exchange(reason_, {});
    firstRequest_.reset();
    lastRequest_.reset();
    askedAt_ = now;
    ++fired_;
    // fire runs unlocked, so it may call Request or RunStarted itself; askedAt_ is set before, so
    // such a RunStarted finds and clears it.
    l.unlock();
    fire_(reason);
    l.lock();
  }
}

}  // namespace tulvo::task

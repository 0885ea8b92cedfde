// Requests for a sync loop from the snapshots, so that both sides of a
// two-way task converge without a restart.
//
//   task::LoopRequests loops(timing, [&] { owner.RunLoop(); });
//   loops.Request("the watcher overflowed");   // from any task
//   loops.RunStarted(); ... loops.RunEnded();  // around every run
//   loops.Stop();
//
// Design notes:
// - Debounced: a request (re)starts the quiet time, and the loop is asked
//   for once no request came for that long, or at the latest MaxDelay after
//   the first one, so a steady stream of changes still converges.
// - Never more than one pending: requests made while a loop is asked for or
//   a run is in progress fold into one more loop after it. A loop asked for
//   that never starts (the owner dropped it) frees the way after MaxDelay.
// - One worker thread per instance, ended by Stop (and the destructor).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rt/clock.h"
#include "rt/time.h"

namespace tulvo::task {

struct LoopTiming {
  rt::Duration Quiet = std::chrono::seconds(2);      // without requests before the loop is asked for
  rt::Duration MaxDelay = std::chrono::seconds(20);  // a loop is asked for at the latest this long after the first request
};

class LoopRequests {
 public:
  // Times are read on `clock`, which outlives this.
  LoopRequests(LoopTiming timing, std::function<void(const std::string& reason)> fire, rt::Clock& clock = rt::RealClock());
  ~LoopRequests();
  LoopRequests(const LoopRequests&) = delete;
  LoopRequests& operator=(const LoopRequests&) = delete;

  void Request(const std::string& reason);
  void RunStarted();
  void RunEnded();
  // Holds loops back like a run in progress, without counting as the start
  // of the loop asked for (a live patch being applied).
  void Hold();
  void Stop();
  // Loops asked for so far (for tests and diagnostics).
  int Fired() const;

 private:
  void loop();

  const LoopTiming timing_;
  rt::Clock& clock_;
  const std::function<void(const std::string&)> fire_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<rt::SteadyTime> firstRequest_, lastRequest_;  // of the pending request
  std::string reason_;
  std::optional<rt::SteadyTime> askedAt_;  // a loop was asked for and has not started yet
  int running_ = 0;
  int fired_ = 0;
  bool stopped_ = false;
  std::thread worker_;
};

}  // namespace tulvo::task

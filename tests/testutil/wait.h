// Waiting in tests for what another thread or process brings about: a
// condition checked until it holds or the limit passes, never a fixed sleep.
// Time that the code under test reads on an rt::ManualClock is moved with
// Advance; this waits for the outcome.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace tulvo::testutil {

// True as soon as pred() holds; false if it still does not after `limit`
// (checked once more at the end, so a slow machine's last chance counts).
// The checks come quickly at first, then every 50 ms at most, so a costly
// condition (reading a tree) does not load the machine it waits on.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace tulvo::testutil

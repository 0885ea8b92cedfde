/*
 * Holds uploads at a gate to check that no more of them run at once than there are workers, and
 * that those not yet taken are refused when the workers go. A test waits until a given number of
 * uploads stand at the gate before it looks at the counts, then opens it to let them finish. Waits
 * for uploads to arrive or to finish end after 30 seconds.
 */
#include "common/sync/proc/upload_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace tulvo::proc {
namespace {

using namespace std::chrono_literals;

// A gate the uploads wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // The count of arrivals never goes down, so WaitForWaiting also counts uploads already let
  // through. Arrival and opening share one condition variable, hence notify_all.
  void Wait() {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool WaitForWaiting(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(UploadWorkers, ManyUploadsAtOnceRunOnTheFixedWorkersOnlyAndAllEnd) {
  constexpr int kUploads = 40;
  UploadWorkers workers(3);
  Gate gate;
  std::atomic<int> running{0}, peak{0}, ran{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kUploads; ++i) {
    callers.emplace_back([&] {
      workers.Submit(
          [&] {
            int now = ++running;
            // Raises peak to now unless it is already as high. A failed exchange loads the current
            // value into p, and the condition is checked again.
            for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
            }
            gate.Wait();
            --running;
            ++ran;
          },
          [](const rt::Error& e) { ADD_FAILURE() << "refused: " << e.Message(); });
    });
  }
  // The gate is still closed, so the joins end only because Submit returns without waiting for its
  // upload.
  for (auto& t : callers) t.join();
  // Three uploads hold the three workers; the others wait for them.
  ASSERT_TRUE(gate.WaitForWaiting(3));
  EXPECT_EQ(running.load(), 3);
  gate.Open();
  for (auto end = std::chrono::steady_clock::now() + 30s; ran < kUploads && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), kUploads);
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(workers.PeakRunning(), 3u);
}

TEST(UploadWorkers, UploadsStillWaitingWhenTheWorkersGoAreRefused) {
  Gate gate;
  std::atomic<int> ran{0};
  std::vector<std::string> refused;
  std::mutex mu;
  {
    // Destroyed at the end of the block while one upload still stands at the gate, so all that the
    // uploads refer to is declared outside it.
    UploadWorkers workers(1);
    for (int i = 0; i < 3; ++i) {
      workers.Submit(
          [&] {
            gate.Wait();
            ++ran;
          },
          [&](const rt::Error& e) {
            std::lock_guard l(mu);
            refused.push_back(e.Message());
          });
    }
    ASSERT_TRUE(gate.WaitForWaiting(1));
  }
  // The running upload ends on its own; the two waiting ones were refused.
  EXPECT_EQ(refused, (std::vector<std::string>{"the endpoint is closed", "the endpoint is closed"}));
  gate.Open();
  for (auto end = std::chrono::steady_clock::now() + 30s; ran < 1 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tulvo::proc

#include "tulvo-sync/control/request_workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tulvo::agent::control {
namespace {

// A flag that one side raises and the other waits for.
struct Latch {
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::seconds limit = 30s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return open; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// Opens its latch when the job holding it goes away unrun or run.
struct OnRelease {
  explicit OnRelease(Latch* l) : latch(l) {}
  ~OnRelease() { latch->Open(); }
  Latch* latch;
};

TEST(RequestWorkers, RequestsBeyondTheQueueAreRefusedAndOtherJobsRunInOrder) {
  RequestWorkers w(1, 1);
  Latch entered, release;
  std::mutex mu;
  std::vector<int> ran;
  auto record = [&](int n) {
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(n);
  };
  ASSERT_TRUE(w.TryPost([&] {
    entered.Open();
    release.Wait();
    record(0);
  }));
  ASSERT_TRUE(entered.Wait());
  EXPECT_TRUE(w.TryPost([&] { record(1); }));
  EXPECT_FALSE(w.TryPost([&] { record(99); })) << "one running and one waiting fill a queue of one";
  EXPECT_EQ(w.Requests(), 2u);
  // Jobs that must run are never refused, and keep their order.
  for (int n = 2; n <= 5; ++n) w.Post([&, n] { record(n); });
  release.Open();
  Latch last;
  w.Post([&] { last.Open(); });
  ASSERT_TRUE(last.Wait());
  EXPECT_TRUE(w.TryPost([] {})) << "the queue has room again";
  w.Stop();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(RequestWorkers, StopDropsWaitingRequestsRunsTheOtherJobsAndEndsTheWorkers) {
  auto w = std::make_unique<RequestWorkers>(1, 4);
  Latch entered, release, dropped, posted;
  std::atomic<bool> requestRan{false}, jobRan{false}, lateRan{false};
  ASSERT_TRUE(w->TryPost([&] {
    entered.Open();
    release.Wait();
  }));
  ASSERT_TRUE(entered.Wait());
  auto guard = std::make_shared<OnRelease>(&dropped);
  ASSERT_TRUE(w->TryPost([&, guard] { requestRan = true; }));
  guard.reset();
  w->Post([&] { jobRan = true; });
  std::thread stopper([&] { w->Stop(); });
  // The waiting request is dropped as the stop begins, while the running one
  // still holds the only worker.
  ASSERT_TRUE(dropped.Wait());
  EXPECT_FALSE(w->TryPost([] {})) << "no request is taken once a stop began";
  release.Open();
  stopper.join();
  EXPECT_FALSE(requestRan);
  EXPECT_TRUE(jobRan);
  // The workers have ended: a job that must run runs on the caller's thread.
  const auto caller = std::this_thread::get_id();
  w->Post([&] { lateRan = std::this_thread::get_id() == caller; });
  EXPECT_TRUE(lateRan);
  w.reset();  // a second stop is harmless
}

}  // namespace
}  // namespace tulvo::agent::control

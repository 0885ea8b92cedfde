#include "common/sync/task/converge.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tulvo::task {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(LoopRequests, ABurstAsksForOneLoopAndNoneWhileARunIsInFlight) {
  std::atomic<int> fired{0};
  LoopRequests loops({.Quiet = 50ms, .MaxDelay = 10s}, [&](const std::string&) { fired++; });
  for (int i = 0; i < 20; ++i) loops.Request("burst");
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 1; }));

  // The loop runs; requests made meanwhile fold into one more, after it.
  loops.RunStarted();
  for (int i = 0; i < 5; ++i) loops.Request("during the run");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired.load(), 1);
  loops.RunEnded();
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(loops.Fired(), 2);
}

TEST(LoopRequests, AskedLoopThatNeverStartsHoldsTheNextOneBackOnlyUntilMaxDelay) {
  std::atomic<int> fired{0};
  LoopRequests loops({.Quiet = 20ms, .MaxDelay = 400ms}, [&](const std::string&) { fired++; });
  loops.Request("first");
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 1; }));
  loops.Request("second");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fired.load(), 1) << "a loop asked for and not started yet holds the next one back";
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 2; }));
}

TEST(LoopRequests, SteadyRequestsStillFireAtMaxDelayAndStopEndsTheWorker) {
  std::atomic<int> fired{0};
  auto loops = std::make_unique<LoopRequests>(LoopTiming{.Quiet = 200ms, .MaxDelay = 500ms}, [&](const std::string&) { fired++; });
  const auto start = std::chrono::steady_clock::now();
  while (fired.load() == 0 && std::chrono::steady_clock::now() - start < 5s) {
    loops->Request("steady");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(fired.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  loops->Stop();
  loops->Request("after stop");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired.load(), 1);
  loops.reset();  // joins the worker
}

}  // namespace
}  // namespace tulvo::task

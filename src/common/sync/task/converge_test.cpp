#include "common/sync/task/converge.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "rt/clock.h"
#include "tests/testutil/wait.h"

namespace tulvo::task {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

// The worker waits for its next due time on the manual clock, so time moves
// only by hand; once a timer of the worker is pending again after an advance,
// it has looked at the new time and decided to wait, and the counts read then
// are final for that instant.
TEST(LoopRequests, ABurstAsksForOneLoopAndNoneWhileARunIsInFlight) {
  rt::ManualClock clock;
  std::atomic<int> fired{0};
  LoopRequests loops({.Quiet = 50ms, .MaxDelay = 10s}, [&](const std::string&) { fired++; }, clock);
  for (int i = 0; i < 20; ++i) loops.Request("burst");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(49ms);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(fired.load(), 0) << "the quiet time is not over";
  clock.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 1; }));

  // The loop runs; requests made meanwhile fold into one more, after it.
  loops.RunStarted();
  for (int i = 0; i < 5; ++i) loops.Request("during the run");
  clock.Advance(1min);
  EXPECT_EQ(fired.load(), 1);
  loops.RunEnded();
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 2; }));
  ASSERT_TRUE(clock.WaitForTimers(1));  // the worker waits out the loop it asked for
  clock.Advance(1min);
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(loops.Fired(), 2);
}

TEST(LoopRequests, AskedLoopThatNeverStartsHoldsTheNextOneBackOnlyUntilMaxDelay) {
  rt::ManualClock clock;
  std::atomic<int> fired{0};
  LoopRequests loops({.Quiet = 20ms, .MaxDelay = 400ms}, [&](const std::string&) { fired++; }, clock);
  loops.Request("first");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(20ms);
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 1; }));
  loops.Request("second");
  clock.Advance(399ms);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(fired.load(), 1) << "a loop asked for and not started yet holds the next one back";
  clock.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 2; }));
}

TEST(LoopRequests, SteadyRequestsStillFireAtMaxDelayAndStopEndsTheWorker) {
  rt::ManualClock clock;
  std::atomic<int> fired{0};
  std::atomic<rt::Duration> firedAfter{};
  const rt::SteadyTime start = clock.Steady();
  auto loops = std::make_unique<LoopRequests>(
      LoopTiming{.Quiet = 200ms, .MaxDelay = 500ms},
      [&](const std::string&) {
        firedAfter = clock.Since(start);
        fired++;
      },
      clock);
  // Requests every 20 ms up to the last step before the bound; the worker can
  // lag behind an advance (its old timer still counts as pending while it
  // wakes), so the clock then stays at the bound until the loop has fired.
  while (clock.Since(start) < 500ms) {
    EXPECT_EQ(fired.load(), 0) << "fired before the bound, at " << clock.Since(start).count() << " ns";
    loops->Request("steady");
    clock.Advance(20ms);
    ASSERT_TRUE(clock.WaitForTimers(1));
  }
  ASSERT_TRUE(WaitFor([&] { return fired.load() == 1; }));
  EXPECT_EQ(firedAfter.load(), 500ms);
  loops->Stop();
  loops->Request("after stop");
  clock.Advance(1min);
  loops.reset();  // joins the worker
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace tulvo::task

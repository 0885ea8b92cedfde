/*
 * Drives timers, waits, sleeps and tickers from a ManualClock, then checks one wait on the real
 * clock. Where another thread waits on the manual clock, the test first calls WaitForTimers, so
 * that time moves only after the wait has begun. Advance returns once the due callbacks have run,
 * so their effects can be checked directly, but a woken thread still has to be joined or waited
 * for.
 */
#include "rt/clock.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/select.h"

namespace tulvo::rt {
namespace {

TEST(ManualClock, TimersFireOnlyWhenAdvancedPastTheirTimeAndInOrder) {
  ManualClock clock;
  const SteadyTime start = clock.Steady();
  std::mutex mu;
  std::vector<std::pair<int, Duration>> fired;
  auto note = [&](int id) {
    return [&, id] {
      std::lock_guard l(mu);
      fired.emplace_back(id, clock.Steady() - start);
    };
  };
  // Armed out of order, so the result shows firing by due time and not by registration.
  clock.AfterFunc(3s, note(3));
  clock.AfterFunc(1s, note(1));
  Timer stopped = clock.AfterFunc(2s, note(2));
  Timer every = clock.Every(2s, note(10));
  EXPECT_EQ(clock.Timers(), 4u);
  EXPECT_TRUE(stopped.Stop());

  clock.Advance(999ms);
  {
    // Held only for the check: the callbacks take mu and Advance waits for them, so holding it
    // across Advance would deadlock.
    std::lock_guard l(mu);
    EXPECT_TRUE(fired.empty());
  }
  clock.Advance(3s + 2ms);  // to 4.001 s: every callback has run when Advance returns
  every.Stop();
  std::lock_guard l(mu);
  // Id 2 was stopped, and id 10 repeats at 2 s and 4 s. The times are the due times, not the 4.001
  // s at which Advance ends.
  const std::vector<std::pair<int, Duration>> want{{1, 1s}, {10, 2s}, {3, 3s}, {10, 4s}};
  EXPECT_EQ(fired, want);
}

TEST(ManualClock, WallTimeMovesWithTheSteadyTime) {
  const Time start = FromUnix(1'600'000'000);
  ManualClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), start + 90s);
}

TEST(ManualClock, ADueTimerFiresWithoutAdvancing) {
  ManualClock clock;
  Chan<Time> c = clock.After(Duration::zero());
  std::optional<Time> got;
  EXPECT_EQ(Select().Recv(c, got).After(10s).Wait(), 0);
}

TEST(ManualClock, WaitersAndSleepersWakeWhenTimeComes) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> phase{0};
  std::jthread waiter([&] {
    std::unique_lock l(mu);
    const SteadyTime due = clock.Steady() + 5s;
    // due stays fixed, so waiting again after a notify does not lengthen the wait.
    while (clock.WaitUntil(cv, l, due) != std::cv_status::timeout) {
    }
    phase = 1;
    l.unlock();
    clock.Sleep(1min);
    phase = 2;
  });
  // Without this, Advance could run before the waiter reads the clock, and due would become 9 s
  // instead of 5 s.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  {
    // A notify without the time having come is a wake-up, not a timeout.
    std::lock_guard l(mu);
    cv.notify_all();
  }
  EXPECT_EQ(phase.load(), 0);
  clock.Advance(1s);
  // phase is set before Sleep arms its timer, so once that timer is pending phase must read 1.
  ASSERT_TRUE(clock.WaitForTimers(1));  // the sleep began
  EXPECT_EQ(phase.load(), 1);
  clock.Advance(1min);
  waiter.join();
  EXPECT_EQ(phase.load(), 2);
}

TEST(ManualClock, SelectAndSleepCtxRunOnTheClock) {
  ManualClock clock;
  std::atomic<bool> slept{false};
  std::jthread t([&] {
    slept = SleepCtx(Background(), 10min, clock).ok();
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(slept.load());
  clock.Advance(10min);
  t.join();
  EXPECT_TRUE(slept.load());
}

TEST(ManualClock, TickerTicksOnAdvance) {
  ManualClock clock;
  Ticker ticker(1s, clock);
  clock.Advance(1s);
  std::optional<Time> tick;
  EXPECT_EQ(Select().Recv(ticker.C(), tick).Default().Wait(), 0);
  // Case 1 is Default, taken because the receive above used up the only tick.
  EXPECT_EQ(Select().Recv(ticker.C(), tick).Default().Wait(), 1) << "no tick before the next second";
}

TEST(RealClock, WaitUntilTimesOut) {
  Clock& clock = RealClock();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  const SteadyTime due = clock.Steady() + 20ms;
  while (clock.WaitUntil(cv, l, due) != std::cv_status::timeout) {
  }
  EXPECT_GE(clock.Steady(), due);
}

}  // namespace
}  // namespace tulvo::rt

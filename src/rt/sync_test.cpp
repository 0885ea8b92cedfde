#include "rt/sync.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "rt/timer.h"

namespace tulvo::rt {
namespace {

using std::chrono::milliseconds;

TEST(Sync, GoRunsTasksThatWaitOnEachOther) {
  // More mutually waiting tasks than cores: a fixed pool would deadlock.
  constexpr int kTasks = 64;
  Chan<int> ring[kTasks];
  for (auto& c : ring) c = Chan<int>(0);
  WaitGroup wg;
  for (int i = 0; i < kTasks; ++i) {
    wg.Go([&, i] {
      if (i > 0) ring[i].Recv();
      if (i + 1 < kTasks) ring[i + 1].Send(i);
    });
  }
  wg.Wait();
  SUCCEED();
}

TEST(Sync, WaitGroupWaitsUntilATasksCapturesAreGone) {
  // A waiter frees what the captures point to as soon as Wait returns.
  struct SlowRelease {
    std::atomic<bool>* released;
    ~SlowRelease() {
      if (!released) return;
      std::this_thread::sleep_for(milliseconds(50));
      released->store(true);
    }
  };
  std::atomic<bool> released{false};
  auto capture = std::make_shared<SlowRelease>(&released);
  WaitGroup wg;
  wg.Go([capture = std::move(capture)] {});
  wg.Wait();
  EXPECT_TRUE(released.load());
}

TEST(Sync, ResettableOnce) {
  ResettableOnce once;
  int n = 0;
  once.Do([&] { ++n; });
  once.Do([&] { ++n; });
  EXPECT_EQ(n, 1);
  once.Reset();
  once.Do([&] { ++n; });
  EXPECT_EQ(n, 2);
}

TEST(Sync, SemaphoreCapsHoldersAndGivesUpOnContext) {
  Semaphore sem(2);
  std::atomic<int> inside{0}, peak{0};
  WaitGroup wg;
  for (int i = 0; i < 10; ++i) {
    wg.Go([&] {
      sem.Acquire();
      int now = ++inside;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      std::this_thread::sleep_for(milliseconds(5));
      --inside;
      sem.Release();
    });
  }
  wg.Wait();
  EXPECT_EQ(peak, 2);

  ASSERT_TRUE(sem.TryAcquire());
  ASSERT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(20));
  EXPECT_FALSE(sem.Acquire(ctx));
  cancel();
}

TEST(Timer, AfterStopAndTicker) {
  auto c = After(milliseconds(5));
  EXPECT_TRUE(c.Recv().has_value());

  std::atomic<bool> fired{false};
  Timer t = Timer::AfterFunc(std::chrono::seconds(30), [&] { fired = true; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(fired);

  Ticker tick(milliseconds(5));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tick.C().Recv().has_value());
  tick.Stop();
  std::this_thread::sleep_for(milliseconds(20));
  tick.C().TryRecv();  // at most one tick was buffered before Stop
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(tick.C().TryRecv().has_value()) << "no ticks after Stop";
}

}  // namespace
}  // namespace tulvo::rt

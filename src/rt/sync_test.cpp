#include "rt/sync.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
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

// The executor's threads at their limit: further tasks wait in the queue and
// run as threads come free, instead of a thread each.
TEST(Executor, TasksPastTheThreadLimitWaitForAFreeThread) {
  constexpr int kLimit = 4, kTasks = 12;
  std::atomic<int> ran{0};
  Chan<Unit> gate(0);
  {
    Executor ex(kLimit);
    for (int i = 0; i < kTasks; ++i) {
      ex.Submit([&] {
        gate.Recv();
        ++ran;
      });
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ex.GetStats().queued > kTasks - kLimit && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
    Executor::Stats st = ex.GetStats();
    EXPECT_EQ(st.threads, static_cast<size_t>(kLimit));
    EXPECT_EQ(st.queued, static_cast<size_t>(kTasks - kLimit));
    EXPECT_EQ(st.peak, static_cast<size_t>(kLimit));
    gate.Close();
  }  // the destructor runs what is queued and waits for the threads
  EXPECT_EQ(ran.load(), kTasks);
}

TEST(Executor, IdleThreadsAreReusedAndRetire) {
  Executor ex(8, milliseconds(1000));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 20; ++i) {
    Chan<Unit> done(1);
    ex.Submit([done] { done.Send(Unit{}); });
    done.Recv();
    while (ex.GetStats().idle == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(ex.GetStats().peak, 1u) << "a task one after the other needs one thread";
  while (ex.GetStats().threads > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(ex.GetStats().threads, 0u);
}

// Each worker exits, thread-local teardown included, before the destructor returns.
TEST(Executor, DestructionEndsItsThreads) {
  static std::atomic<int> made{0};
  static std::atomic<int> ended{0};
  struct AtExit {
    AtExit() { made.fetch_add(1); }
    ~AtExit() { ended.fetch_add(1); }
  };
  {
    Executor ex(4, std::chrono::seconds(60));
    for (int i = 0; i < 4; ++i) {
      ex.Submit([] {
        thread_local AtExit mark;
        (void)mark;
      });
    }
  }
  EXPECT_GT(made.load(), 0);
  EXPECT_EQ(ended.load(), made.load());
}

size_t VmSizeKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
  }
  return 0;
}

// A system that refuses threads (here: no address space left for a stack)
// neither ends the process nor loses the task: it runs once a thread can be
// made.
TEST(ExecutorDeathTest, ARefusedThreadQueuesTheTaskAndSaysSoOnce) {
  if (VmSizeKiB() > (64ull << 20)) GTEST_SKIP() << "a sanitizer runtime holds the address space";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> ran{0};
        Executor ex(8);
        rlimit old{};
        ::getrlimit(RLIMIT_AS, &old);
        rlimit tight = old;
        tight.rlim_cur = (VmSizeKiB() + 2048) * 1024;  // room for allocations, not for an 8 MiB stack
        ::setrlimit(RLIMIT_AS, &tight);
        ex.Submit([&] { ++ran; });
        ex.Submit([&] { ++ran; });
        const Executor::Stats st = ex.GetStats();
        ::setrlimit(RLIMIT_AS, &old);
        if (st.threads != 0 || st.queued != 2) std::_Exit(2);
        ex.Submit([&] { ++ran; });
        for (int i = 0; i < 30000 && ran.load() < 3; ++i) std::this_thread::sleep_for(milliseconds(1));
        std::_Exit(ran.load() == 3 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "refused a new thread by the system");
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

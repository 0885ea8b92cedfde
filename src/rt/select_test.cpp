/*
 * Exercises Select with real threads and timers: case numbers, Ok(), fairness, the precedence of
 * contexts, and a stress run. Helper threads are joined or waited for before the locals they refer
 * to go away.
 */
#include "rt/select.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "rt/sync.h"
#include "tests/testutil/status.h"

namespace tulvo::rt {
namespace {

using std::chrono::milliseconds;

TEST(Select, DefaultWhenNothingReady) {
  Chan<int> a(0);
  std::optional<int> v;
  // Nobody is sending on the unbuffered channel, so Default is taken; it was added second and is
  // number 1.
  EXPECT_EQ(Select().Recv(a, v).Default().Wait(), 1);
  a = Chan<int>(1);
  a.Send(5);
  EXPECT_EQ(Select().Recv(a, v).Default().Wait(), 0);
  EXPECT_EQ(v, 5);
}

TEST(Select, ReceivesFromWhicheverSendsAndReportsClose) {
  Chan<int> a(0), b(0);
  std::thread t([&] { b.Send(9); });
  std::optional<int> va, vb;
  Select s;
  // Passes whether the sender is already blocked or arrives after the select has parked.
  EXPECT_EQ(s.Recv(a, va).Recv(b, vb).Wait(), 1);
  EXPECT_TRUE(s.Ok());
  EXPECT_EQ(vb, 9);
  t.join();

  a.Close();
  Select s2;
  // A closed channel is ready to receive but yields no value, so Ok() is false and va is empty.
  EXPECT_EQ(s2.Recv(a, va).Recv(b, vb).Wait(), 0);
  EXPECT_FALSE(s2.Ok());
  EXPECT_FALSE(va.has_value());
}

TEST(Select, SendCaseRendezvousAndClosedChannel) {
  Chan<int> out(0);
  std::optional<int> got;
  std::thread t([&] { got = out.Recv(); });
  Select s;
  // The timer bounds the wait: a lost rendezvous would return 1 instead of hanging.
  EXPECT_EQ(s.Send(out, 42).After(std::chrono::seconds(5)).Wait(), 0);
  EXPECT_TRUE(s.Ok());
  t.join();
  EXPECT_EQ(got, 42);

  out.Close();
  Select s2;
  EXPECT_EQ(s2.Send(out, 1).Wait(), 0) << "a send on a closed channel completes";
  EXPECT_FALSE(s2.Ok()) << "...and reports that nothing was delivered";
}

TEST(Select, FairBetweenReadyChannels) {
  Chan<int> a(1), b(1);
  int hits[2] = {0, 0};
  for (int i = 0; i < 2000; ++i) {
    // Refills whichever channel the last round drained; on the full one TrySend has no effect.
    // Both are thus ready in every round, and a fair choice gives about 1000 hits each, far above
    // the bound of 700.
    a.TrySend(1);
    b.TrySend(2);
    int k = Select().Recv(a).Recv(b).Wait();
    ++hits[k];
  }
  EXPECT_GT(hits[0], 700);
  EXPECT_GT(hits[1], 700);
}

TEST(Select, ContextCaseWinsTiesAndCancelWakes) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> ready(1);
  // Cancelled before the loop, so both cases are ready each time and only the precedence of the
  // context explains 200 wins in a row.
  cancel();
  for (int i = 0; i < 200; ++i) {
    ready.TrySend(1);
    EXPECT_EQ(Select().Recv(ready).Done(ctx).Wait(), 1);
  }

  auto [ctx2, cancel2] = WithCancel(Background());
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(milliseconds(20));
    c();
  });
  Chan<int> never(0);
  EXPECT_EQ(Select().Recv(never).Done(ctx2).Wait(), 1);
  EXPECT_TRUE(ctx2.Err().Is(ErrCanceled()));
  t.join();
}

TEST(Select, DeadlineBeatsTimerDueAtTheSameTime) {
  // A ticker and a deadline computed from the same instant: the deadline must
  // be seen first, as the retry loops rely on it.
  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), milliseconds(30));
    Ticker tick(milliseconds(10));
    int ticks = 0;
    for (;;) {
      int k = Select().Recv(tick.C()).Done(ctx).Wait();
      if (k == 1) break;
      ++ticks;
    }
    // Ticks fall due at 10, 20 and 30 ms, so three is the most that fit.
    EXPECT_LE(ticks, 3);
    EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
    cancel();
  }
}

TEST(Select, SleepCtxStopsEarly) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(20));
  auto start = SteadyClock::now();
  EXPECT_TRUE(SleepCtx(ctx, std::chrono::seconds(10)).Is(ErrDeadlineExceeded()));
  // A wide margin over the 20 ms deadline for slow machines, yet well short of the full sleep.
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  EXPECT_OK(SleepCtx(Background(), milliseconds(1)));
  cancel();
}

TEST(Select, StressMixedSendersReceiversAndSelects) {
  Chan<int> a(0), b(4);
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<long> received{0};
  WaitGroup wg;
  for (int k = 0; k < 4; ++k) {
    wg.Go([&, c = ctx] {
      for (;;) {
        std::optional<int> va, vb;
        int w = Select().Recv(a, va).Recv(b, vb).Done(c).Wait();
        if (w == 2) return;
        // Neither channel is closed, so a receive that fired holds a value.
        received += (w == 0 ? *va : *vb);
      }
    });
  }
  WaitGroup senders;
  for (int k = 0; k < 4; ++k) {
    senders.Go([&, k] {
      for (int i = 0; i < 1000; ++i) {
        // Each sender alternates between the two channels, 500 values each, so selects and plain
        // sends mix.
        if ((i + k) % 2) {
          Select().Send(a, 1).Wait();
        } else {
          b.Send(1);
        }
      }
    });
  }
  // The order matters: a context case beats a ready receive, so cancelling before b is drained
  // would strand values. Waiting for the receivers then lets the last additions finish. Four
  // senders with 1000 ones each make 4000.
  senders.Wait();
  while (b.Len() > 0) std::this_thread::yield();
  cancel();
  wg.Wait();
  EXPECT_EQ(received, 4000);
}

}  // namespace
}  // namespace tulvo::rt

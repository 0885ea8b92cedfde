/*
 * Checks how Chan blocks, orders, closes and delivers. Calls expected to block run on a second
 * thread, while the main thread makes the receive or the Close that lets them finish. Plain
 * variables written by those threads are read only after join, which orders the accesses.
 */
#include "rt/chan.h"

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/select.h"
#include "rt/sync.h"

namespace tulvo::rt {
namespace {

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> c(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(7));
    sent = true;
  });
  // Gives t time to reach Send. If t is slower than this, sent is false anyway, so a short sleep
  // weakens the check but cannot fail it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent) << "a send on capacity 0 must wait for the receiver";
  EXPECT_EQ(c.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(c.TrySend(1)) << "no receiver waiting";
}

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<std::string> c(2);
  EXPECT_TRUE(c.Send("a"));
  EXPECT_TRUE(c.Send("b"));
  EXPECT_FALSE(c.TrySend("c"));
  EXPECT_EQ(c.Len(), 2u);
  std::thread t([&] { EXPECT_TRUE(c.Send("c")); });
  EXPECT_EQ(c.Recv(), "a");
  t.join();
  EXPECT_EQ(c.Recv(), "b");
  EXPECT_EQ(c.Recv(), "c");
  EXPECT_FALSE(c.TryRecv().has_value());
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> r(0), s(0);
  // Starts non-empty, as sendOk starts true, so the checks pass only if the woken calls wrote
  // their results.
  std::optional<int> got = 1;
  bool sendOk = true;
  std::thread t1([&] { got = r.Recv(); });
  std::thread t2([&] { sendOk = s.Send(3); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  r.Close();
  s.Close();
  t1.join();
  t2.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(sendOk);
  EXPECT_FALSE(s.Send(4)) << "send on a closed channel returns false";
  EXPECT_FALSE(s.TrySend(4));
  s.Close();  // idempotent
  EXPECT_TRUE(s.Closed());
}

TEST(Chan, CloseDrainsBufferFirst) {
  Chan<int> c(3);
  c.Send(1);
  c.Send(2);
  c.Close();
  EXPECT_EQ(c.Recv(), 1);
  // The outer optional tells whether the channel was ready, the inner one whether a value came;
  // closed and drained is ready with an empty inner one.
  auto second = c.TryRecv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2);
  auto closed = c.TryRecv();
  ASSERT_TRUE(closed.has_value()) << "closed is ready";
  EXPECT_FALSE(closed->has_value());
}

TEST(Chan, AbsentChannelNeverReady) {
  Chan<int> none;
  EXPECT_FALSE(none.TrySend(1));
  EXPECT_FALSE(none.TryRecv().has_value());
  none.Close();
  std::optional<int> v;
  EXPECT_EQ(Select().Recv(none, v).After(std::chrono::milliseconds(20)).Wait(), 1);
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  for (size_t cap : {0u, 1u, 16u}) {
    Chan<int> c(cap);
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    WaitGroup producers, consumers;
    for (int p = 0; p < kProducers; ++p) {
      producers.Go([&, p] {
        // Each number is sent once: producer 3 covers 6000 to 7999, all four 0 to 7999.
        for (int i = 0; i < kPerProducer; ++i) c.Send(p * kPerProducer + i);
      });
    }
    for (int k = 0; k < 3; ++k) {
      consumers.Go([&] {
        // Tests the optional, not the int, so the value 0 does not end the loop.
        while (auto v = c.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    // The order matters: a Close before the producers end would make later sends return false and
    // lose values, and without it the consumers would stay in Recv.
    producers.Wait();
    c.Close();
    consumers.Wait();
    long n = kProducers * kPerProducer;
    EXPECT_EQ(count, n) << "capacity " << cap;
    EXPECT_EQ(sum, n * (n - 1) / 2) << "capacity " << cap;
  }
}

}  // namespace
}  // namespace tulvo::rt

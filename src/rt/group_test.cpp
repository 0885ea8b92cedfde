/*
 * Drives Group and Serial from real threads and fixes the timing by hand instead of by sleeping. A
 * Gate, a flag or a channel keeps a task running while the test arranges the queue behind it, so
 * that a full group stays full while it is inspected. Final results are read after Wait,
 * CloseAndWait or a poll has shown that the work is over.
 */
#include "rt/group.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/select.h"
#include "tests/testutil/status.h"

namespace tulvo::rt {
namespace {

using namespace std::chrono_literals;

// Counts the tasks inside it and holds them until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  int peak = 0;

  // Open is not undone, so tasks arriving later go straight through but still count towards peak.
  void Pass() {
    std::unique_lock l(mu);
    peak = std::max(peak, ++inside);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --inside;
  }
  // Matches the exact count, so it is reliable only before Open, while tasks can enter but not
  // leave. False means 30 seconds went by.
  bool WaitInside(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return inside == n; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

bool WaitUntil(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  // One last look, in case the condition came true while this thread was off the processor past
  // the deadline.
  return cond();
}

TEST(Group, TheBoundHoldsForEveryShape) {
  struct Case {
    const char* name;
    size_t workers, queue;
  } cases[] = {{"one worker, no queue", 1, 0}, {"three workers, no queue", 3, 0}, {"three workers, two waiting", 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kTasks = 24;
    Gate gate;
    std::atomic<int> ran{0}, submitted{0};
    Group g({.workers = c.workers, .queue = c.queue});
    std::thread submitter([&] {
      for (int i = 0; i < kTasks; ++i) {
        EXPECT_TRUE(g.Submit([&] {
          gate.Pass();
          ++ran;
        }));
        ++submitted;
      }
    });
    // Full: the workers hold a task each, the queue is taken, and the
    // submitter waits with the next one.
    ASSERT_TRUE(gate.WaitInside(static_cast<int>(c.workers)));
    // With three workers and two places the count stops at 5: the sixth Submit blocks, and the
    // counter moves only after Submit returns.
    ASSERT_TRUE(WaitUntil([&] { return submitted.load() == static_cast<int>(c.workers + c.queue); }));
    EXPECT_EQ(g.Pending(), c.workers + c.queue);
    EXPECT_FALSE(g.TrySubmit([] { ADD_FAILURE() << "ran past the bound"; }));
    gate.Open();
    submitter.join();
    EXPECT_OK(g.Wait());
    EXPECT_EQ(ran.load(), kTasks);
    EXPECT_EQ(gate.peak, static_cast<int>(c.workers));
    EXPECT_EQ(g.PeakRunning(), c.workers);
    EXPECT_EQ(g.Pending(), 0u);
  }
}

TEST(Group, TheFirstFailureCancelsTheRestAndWaitReturnsIt) {
  const Error first = Error::New("first");
  // Room for six, two running and four waiting; the five tasks below fit, so no Submit blocks this
  // thread before it sets failNow.
  Group g({.workers = 2, .queue = 4});
  std::atomic<bool> sawCancel{false}, queuedRan{false};
  Gate gate;
  ASSERT_TRUE(g.Submit([&](const Context& ctx) {
    gate.Pass();
    // Blocks until the second task's failure cancels the group's context; without that cancel the
    // Wait below would hang.
    ctx.Done().Recv();
    sawCancel = ctx.Err().Is(ErrCanceled());
  }));
  ASSERT_TRUE(gate.WaitInside(1));
  gate.Open();
  std::atomic<bool> failNow{false};
  ASSERT_TRUE(g.Submit([&]() -> Error {
    while (!failNow) std::this_thread::yield();
    return first;
  }));
  // Both workers busy: these wait and are dropped when the first fails.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.Submit([&] { queuedRan = true; }));
  failNow = true;
  const Error got = g.Wait();
  EXPECT_TRUE(got.Is(first)) << got.String();
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(g.Submit([] {})) << "a failed group takes no more";
  EXPECT_TRUE(g.Wait().Is(first)) << "Wait keeps returning the first failure";
}

TEST(Group, OnlyTheFirstOfSeveralFailuresIsReturned) {
  // The group caps this bound instead of adding to it: one worker plus kUnbounded would wrap
  // around to 0 and leave no room for a task.
  Group g({.workers = 1, .queue = Group::kUnbounded});
  const Error a = Error::New("a"), b = Error::New("b");
  Gate gate;
  ASSERT_TRUE(g.Submit([&]() -> Error {
    gate.Pass();
    return a;
  }));
  ASSERT_TRUE(g.Submit([&] { return b; }));
  ASSERT_TRUE(gate.WaitInside(1));
  gate.Open();
  EXPECT_TRUE(g.Wait().Is(a));
}

// A submitter waiting for room returns at once when the group stops, however
// it stops; the task holding the only worker sees the context end.
TEST(Group, AStopWhileFullEndsTheWaitingSubmitter) {
  enum How { kStop, kParentEnds, kTaskFails };
  struct Case {
    const char* name;
    How how;
  } cases[] = {{"Stop", kStop}, {"the parent context ends", kParentEnds}, {"the running task fails", kTaskFails}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelContext parent = WithCancel(Background());
    Group g({.workers = 1, .queue = 1}, parent.ctx);
    Chan<Unit> fail(0);
    std::atomic<bool> lateRan{false};
    Gate gate;
    ASSERT_TRUE(g.Submit([&](const Context& ctx) -> Error {
      gate.Pass();
      // Zero is the first case listed, a receive on fail; otherwise the context ended, and
      // ErrCanceled is the one reason accepted.
      if (Select().Recv(fail).Done(ctx).Wait() == 0) return Error::New("failed");
      return ctx.Err().Is(ErrCanceled()) ? Error() : Error::New("the context ended for another reason");
    }));
    ASSERT_TRUE(gate.WaitInside(1));
    gate.Open();
    std::atomic<int> refused{0};
    std::thread submitter([&] {
      // The first takes the queue's one place; the second waits for room.
      for (int i = 0; i < 2; ++i) {
        if (!g.Submit([&] { lateRan = true; })) ++refused;
      }
    });
    // One task running and one waiting fill the bound of 2, so the submitter's second Submit finds
    // no room.
    ASSERT_TRUE(WaitUntil([&] { return g.Pending() == 2; }));
    switch (c.how) {
      case kStop: g.Stop(); break;
      case kParentEnds: parent.cancel(); break;
      case kTaskFails: fail.Send(Unit{}); break;
    }
    submitter.join();
    const Error e = g.Wait();
    EXPECT_EQ(e.ok(), c.how != kTaskFails) << e.String();
    EXPECT_FALSE(lateRan) << "the queued task was dropped";
    // Only the second Submit returns false, whether it was already waiting or comes after the
    // stop; the first was accepted and its task dropped later.
    EXPECT_EQ(refused.load(), 1) << "the waiting submitter was refused";
    EXPECT_FALSE(g.ctx().Err().ok());
    parent.cancel();
  }
}

TEST(Group, MustRunTasksKeepTheirOrderAndRunAfterAStop) {
  Group g({.workers = 1});
  Gate gate;
  std::vector<int> ran;  // touched by one task at a time
  ASSERT_TRUE(g.Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(gate.WaitInside(1));
  // The group is already full at one task, but Post ignores the bound, so these queue without
  // blocking this thread.
  for (int i = 0; i < 5; ++i) g.Post([&ran, i] { ran.push_back(i); });
  gate.Open();
  EXPECT_OK(g.Wait());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  g.Stop();
  const auto caller = std::this_thread::get_id();
  bool here = false;
  // Wait has seen the last worker go, so Post runs the task before it returns and a plain bool is
  // enough.
  g.Post([&](const Context& ctx) { here = std::this_thread::get_id() == caller && !ctx.Err().ok(); });
  EXPECT_TRUE(here) << "after a stop with no worker left it runs on the caller's thread";
}

TEST(Group, LeftWithoutJoiningItsRunningTasksEndOnTheirOwn) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> ended{false};
  {
    Group g({.workers = 1, .joinOnDestroy = false});
    // The task shares ownership of the gate because this group does not join it; ended can be a
    // reference because the test polls for it below.
    ASSERT_TRUE(g.Submit([gate, &ended] {
      gate->Pass();
      ended = true;
    }));
    ASSERT_TRUE(gate->WaitInside(1));
  }
  // Reached with the gate still closed, which shows that the destructor did not wait for the task.
  EXPECT_FALSE(ended);
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
}

TEST(Serial, JobsRunInTheOrderPushedUntilClosedThenAreRefused) {
  struct Case {
    const char* name;
    bool started;  // Run was already running when the queue closed
  } cases[] = {{"running", true}, {"never started", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serial q;
    std::vector<int> ran;  // only ever touched by the one running job
    constexpr int kPushers = 4, kEach = 200;
    std::thread runner;
    if (c.started) runner = std::thread([&] { q.Run(); });
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p) {
      pushers.emplace_back([&, p] {
        // Packs pusher and position into one number: 437 is pusher 2, position 37, since 437 / 200
        // = 2 and 437 % 200 = 37.
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(q.Post([&ran, n = p * kEach + i] { ran.push_back(n); }));
      });
    }
    for (auto& t : pushers) t.join();
    q.CloseAndWait();
    EXPECT_FALSE(q.Post([&] { ran.push_back(-1); }));
    if (runner.joinable()) runner.join();
    q.Run();  // a late Run finds the queue closed
    ASSERT_EQ(ran.size(), static_cast<size_t>(kPushers * kEach));
    // Each pusher's jobs in its own order.
    std::vector<int> next(kPushers);
    for (int n : ran) {
      int p = n / kEach;
      EXPECT_EQ(n % kEach, next[p]) << "pusher " << p;
      next[p] = n % kEach + 1;
    }
  }
}

}  // namespace
}  // namespace tulvo::rt

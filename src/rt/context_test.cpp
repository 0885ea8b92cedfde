/*
 * Checks cancellation, deadlines, values and OnCancel hooks on chains of contexts. Cancelling runs
 * the hooks on the calling thread, children's included, so most checks follow the cancel call
 * without waiting. Only the deadline test waits on Done, and only the last test cancels from a
 * second thread.
 */
#include "rt/context.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "rt/select.h"
#include "tests/testutil/status.h"

namespace tulvo::rt {
namespace {

using std::chrono::milliseconds;

TEST(Context, NullAndBackgroundNeverEnd) {
  Context null;
  EXPECT_TRUE(null.IsNil());
  EXPECT_OK(null.Err());
  EXPECT_TRUE(null.Done().IsNil());
  EXPECT_TRUE(Background().Done().IsNil());
  EXPECT_FALSE(Background().Deadline().has_value());
  EXPECT_EQ(null.Value("k"), nullptr);
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grand, cancelGrand] = WithTimeout(child, std::chrono::hours(1));
  // Ends grand too, through the hook it registered on child; parent merely drops child's hook.
  cancelChild();
  EXPECT_OK(parent.Err());
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_TRUE(grand.Err().Is(ErrCanceled()));
  EXPECT_TRUE(grand.Done().Closed());
  cancelParent();
  cancelParent();  // twice is fine
  EXPECT_TRUE(parent.Err().Is(ErrCanceled()));
  cancelGrand();

  // The ended parent refuses the new hook, so the child is cancelled with the parent's error while
  // it is being made.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Err().Is(ErrCanceled())) << "child of an ended context starts ended";
  cancelLate();
}

TEST(Context, DeadlineExceededAndInheritedDeadline) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(20));
  // The hour is cut to ctx's 20 ms deadline and child gets no timer of its own; ctx's timer ends
  // both.
  auto [child, cancelChild] = WithTimeout(ctx, std::chrono::hours(1));
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline()) << "a child never outlives its parent";
  child.Done().Recv();
  // Needs no wait: ctx stores its error before it runs the hook that closes child's Done.
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  cancel();
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded())) << "the first cause stays";
  cancelChild();

  // With no time left the context is cancelled during construction and no timer is armed.
  auto [past, cancelPast] = WithTimeout(Background(), milliseconds(-1));
  EXPECT_TRUE(past.Err().Is(ErrDeadlineExceeded()));
  cancelPast();
}

TEST(Context, ValuesByKeyAndType) {
  static constexpr ContextKey<std::string> kName{"test.name"};
  static constexpr ContextKey<int> kOther{"test.name"};
  Context c = WithValue(Background(), kName, std::string("sync-task"));
  Context c2 = WithValue(c, ContextKey<int>{"test.count"}, 3);
  auto [c3, cancel] = WithCancel(c2);
  ASSERT_NE(c3.Value(kName), nullptr);
  EXPECT_EQ(*c3.Value(kName), "sync-task");
  // The lookup stops at the nearest node with that name; its string does not cast to int, so the
  // result is null.
  EXPECT_EQ(c3.Value(kOther), nullptr) << "same name, other type";
  Context shadow = WithValue(c3, kName, std::string("other"));
  EXPECT_EQ(*shadow.Value(kName), "other");
  EXPECT_EQ(*c3.Value(kName), "sync-task");
  cancel();
  // Value lookups pass through the detached node to c3, while the search for cancel state stops
  // there, so c3's end is not seen.
  Context detached = WithoutCancel(c3);
  EXPECT_OK(detached.Err());
  EXPECT_EQ(*detached.Value(kName), "sync-task");
}

TEST(Context, OnCancelRunsOnceAndHookWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  {
    CancelHook h = ctx.OnCancel([&] { ++runs; });
    // Adds 100 so that a removed hook that still ran would show as 101 instead of 1.
    CancelHook removed = ctx.OnCancel([&] { runs += 100; });
    removed.Release();
    cancel();
    cancel();
  }
  EXPECT_EQ(runs, 1);
  CancelHook after = ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 2) << "registering on an ended context runs at once";

  auto [ctx2, cancel2] = WithCancel(Background());
  std::latch started(1);
  std::atomic<bool> finished{false};
  auto hook = std::make_unique<CancelHook>(ctx2.OnCancel([&] {
    started.count_down();
    std::this_thread::sleep_for(milliseconds(50));
    finished = true;
  }));
  std::thread t([c = cancel2] { c(); });
  // The callback must be running before the reset; otherwise the reset could simply unregister it
  // and finished would stay false.
  started.wait();
  // The hook is already taken by the cancellation on t, so releasing it blocks until that thread
  // has run its hooks.
  hook.reset();
  EXPECT_TRUE(finished) << "releasing a hook waits for its running callback";
  t.join();
}

}  // namespace
}  // namespace tulvo::rt

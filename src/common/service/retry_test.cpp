/*
 * Checks the pace chosen from the durations and the retry loop's call counts, results and timing,
 * using an operation that fails a set number of times. The timing tests run on the real clock and
 * check lower bounds alone.
 */
#include "common/service/retry.h"
#include "tests/testutil/status.h"

#include <gtest/gtest.h>


namespace tulvo::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Fails `failures` times with its own error, then succeeds.
struct Flaky {
  int failures;
  int calls = 0;
  std::function<rt::Error()> Fn() {
    // The function holds a pointer to this object, so the Flaky must outlive it; the count carries
    // on across Retry calls.
    return [this] { return ++calls <= failures ? rt::Error::New("not yet") : rt::Error{}; };
  }
};

TEST(Retry, PaceFromTheDurations) {
  struct Case {
    std::vector<rt::Duration> durations;
    rt::Duration tick, timeout;
  };
  const Case cases[] = {
      {{}, seconds(1), seconds(30)},
      {{milliseconds(200)}, milliseconds(200), seconds(30)},
      {{seconds(0), seconds(5)}, seconds(0), seconds(5)},
      {{seconds(2), seconds(9)}, seconds(2), seconds(9)},
      {{milliseconds(1), milliseconds(2), milliseconds(3)}, seconds(1), seconds(30)},  // too many: defaults
  };
  for (const auto& c : cases) {
    const RetryPace p = RetryPaceOf(c.durations);
    EXPECT_EQ(p.tick, c.tick);
    EXPECT_EQ(p.timeout, c.timeout);
  }
}

TEST(Retry, FirstSuccessReturnsAtOnce) {
  Flaky f{0};
  EXPECT_OK(Retry(f.Fn(), seconds(0), seconds(5)));
  EXPECT_OK(Retry(f.Fn()));
  // Two Retry calls, one attempt each.
  EXPECT_EQ(f.calls, 2);
}

TEST(Retry, WithoutTickRunsOnceAndTimesOut) {
  Flaky f{1000};
  const auto start = rt::SteadyClock::now();
  rt::Error err = Retry(f.Fn(), seconds(0), milliseconds(50));
  EXPECT_TRUE(err.Is(ErrTimeout()));
  EXPECT_EQ(err.Message(), "timeout");
  EXPECT_EQ(f.calls, 1);
  EXPECT_GE(rt::SteadyClock::now() - start, milliseconds(50));
}

TEST(Retry, RetriesOnEachTickUntilSuccess) {
  Flaky f{2};
  EXPECT_OK(Retry(f.Fn(), milliseconds(5), seconds(20)));
  // Calls 1 and 2 fail, call 3 succeeds: one immediate call and two ticks.
  EXPECT_EQ(f.calls, 3);
}

TEST(Retry, EndsWithTimeoutNotTheRetrysError) {
  Flaky f{1000};
  rt::Error err = Retry(f.Fn(), milliseconds(5), milliseconds(60));
  EXPECT_TRUE(err.Is(ErrTimeout()));
  EXPECT_GT(f.calls, 1);
}

TEST(Retry, ZeroTimeoutGivesUpAfterTheFirstFailure) {
  Flaky f{1};
  EXPECT_TRUE(Retry(f.Fn(), milliseconds(1), seconds(0)).Is(ErrTimeout()));
  // The deadline has already passed when the loop starts, so it wins over the 1 ms tick.
  EXPECT_EQ(f.calls, 1);
}

TEST(Retry, DefaultPaceTicksEverySecond) {
  Flaky f{2};
  const auto start = rt::SteadyClock::now();
  EXPECT_OK(Retry(f.Fn()));
  EXPECT_EQ(f.calls, 3);
  // The third call comes on the second tick, at about 2 s; 100 ms are left for timer slack.
  EXPECT_GE(rt::SteadyClock::now() - start, milliseconds(1900));
}

}  // namespace
}  // namespace tulvo::service

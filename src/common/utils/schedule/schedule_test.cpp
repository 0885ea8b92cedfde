/*
 * Tests schedules in three layers: parsing the text, computing waits from it, and live tickers.
 * The wait tests pass in the current time, and a small simulation feeds each computed wait back
 * into that time, so whole runs are checked without sleeping. The live tests use real tasks with
 * periods of milliseconds, or a start an hour away when no callback should happen. They use
 * channels to learn when a callback has been entered and to hold it there, and a time limit to
 * show that Stop does not block.
 */
#include "common/utils/schedule/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "rt/select.h"
#include "rt/sync.h"
#include "tests/testutil/wait.h"

namespace tulvo::schedule {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testutil::WaitFor;

rt::Time At(const char* rfc3339) { return *rt::ParseRFC3339(rfc3339); }

TEST(ParseIsoSchedule, ReadsRepetitionsStartAndPeriod) {
  const rt::Time start = At("2020-01-01T00:00:00Z");
  struct Case {
    const char* text;
    int64_t repeat;
    rt::Time start;
    rt::Duration interval;
    rt::Time end;  // zero: no end
  };
  // A positive count ends the schedule at start + count * period + half a period: five hours plus
  // 30 minutes for "R5" with "PT1H". Counts of zero or below leave no end, and an empty period
  // puts the end on the start itself.
  const Case cases[] = {
      {"R/2020-01-01T00:00:00Z/PT10M", 0, start, minutes(10), rt::ZeroTime()},
      {"R5/2020-01-01T00:00:00Z/PT1H", 5, start, hours(1), start + hours(5) + minutes(30)},
      {"5/2020-01-01T00:00:00Z/PT1H", 5, start, hours(1), start + hours(5) + minutes(30)},
      {"R3/2020-01-01T00:00:00Z/PT1S", 3, start, seconds(1), start + milliseconds(3500)},
      {"R0/2020-01-01T00:00:00Z/PT1H", 0, start, hours(1), rt::ZeroTime()},
      {"R-1/2020-01-01T00:00:00Z/PT1H", -1, start, hours(1), rt::ZeroTime()},
      // Without a zone the start is UTC; with an offset it is honoured.
      {"R/2020-01-01T00:00:00/PT1H", 0, start, hours(1), rt::ZeroTime()},
      {"R/2020-01-01T02:00:00+02:00/PT1H", 0, start, hours(1), rt::ZeroTime()},
      {"R/2020-01-01T00:00:00.250Z/PT1H", 0, start + milliseconds(250), hours(1), rt::ZeroTime()},
      {"R2/2020-01-01T00:00:00Z/", 2, start, rt::Duration(0), start},
      {"R/2020-01-01T00:00:00Z/P1W", 0, start, hours(24 * 7), rt::ZeroTime()},
  };
  for (const auto& c : cases) {
    auto s = NewTickerScheduleFromISO(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().Message();
    const TickerSchedule& ts = **s;
    EXPECT_EQ(ts.iso8601Schedule, c.text);
    EXPECT_EQ(ts.repeat, c.repeat) << c.text;
    EXPECT_EQ(ts.startTime, c.start) << c.text;
    EXPECT_EQ(ts.interval, c.interval) << c.text;
    EXPECT_EQ(ts.endTime, c.end) << c.text;
  }
}

TEST(ParseIsoSchedule, FailsWithTheReadersErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The parts are read in the order count, start, period, and the first failure is the one
  // reported. A start without a zone is retried as UTC only when it has exactly 19 characters;
  // "2020-01-01T00:00:00.5" has 21.
  const Case cases[] = {
      {"", "cannot parse empty Iso8601 schedule"},
      {"R/PT1H", "invalid format for schedule"},
      {"R/2020-01-01T00:00:00Z/PT1H/x", "invalid format for schedule"},
      {"RX/2020-01-01T00:00:00Z/PT1H", "parsing \"X\": invalid syntax"},
      {"/2020-01-01T00:00:00Z/PT1H", "parsing \"\": invalid syntax"},
      {"R1.5/2020-01-01T00:00:00Z/PT1H", "parsing \"1.5\": invalid syntax"},
      {"R99999999999999999999/2020-01-01T00:00:00Z/PT1H", "parsing \"99999999999999999999\": value out of range"},
      {"R/2020-01-01/PT1H", "parsing time \"2020-01-01\" as \"2006-01-02T15:04:05\": cannot parse"},
      {"R/2020-01-01T00:00:00.5/PT1H", "parsing time \"2020-01-01T00:00:00.5\" as \"2006-01-02T15:04:05\": cannot parse"},
      {"R/0001-01-01T00:00:00Z/PT1H", "parsing time \"0001-01-01T00:00:00Z\" as \"2006-01-02T15:04:05\": cannot parse"},
      {"R/2020-01-01T00:00:00Z/10M", "invalid ISO-8601 duration \"10M\""},
  };
  for (const auto& c : cases) {
    auto s = NewTickerScheduleFromISO(c.text);
    ASSERT_FALSE(s.has_value()) << "accepted " << c.text;
    EXPECT_EQ(s.error().Message(), c.error) << c.text;
  }
}

TEST(ParseIsoSchedule, FailedReparseKeepsTheSchedule) {
  auto s = NewTickerScheduleFromISO("R5/2020-01-01T00:00:00Z/PT1H");
  ASSERT_TRUE(s.has_value());
  (*s)->iso8601Schedule = "R2/2021-01-01T00:00:00Z/bad";
  // The new count and start are readable, only the period is not. Parsing works on local values
  // and assigns the fields after the last part succeeds, so the old ones stay together.
  EXPECT_FALSE((*s)->ParseIsoSchedule().ok());
  EXPECT_EQ((*s)->repeat, 5);
  EXPECT_EQ((*s)->startTime, At("2020-01-01T00:00:00Z"));
  EXPECT_EQ((*s)->interval, hours(1));
}

TEST(ParseIsoSchedule, EndBeyondRepresentableTimeStaysReachable) {
  // The product of count and period far exceeds 64 bits, so the end is cut to the last
  // representable instant. One year in, 366 of 73000 days have passed, and the next occurrence,
  // 72634 days on, still lies before that.
  auto s = NewTickerScheduleFromISO("R9223372036854775807/2020-01-01T00:00:00Z/P200Y");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  const NextWait next = (*s)->computeNextWait(rt::ZeroTime(), At("2021-01-01T00:00:00Z"));
  EXPECT_FALSE(next.done);
  EXPECT_GT(next.wait, rt::Duration(0));
}

// ASSERT cannot be used in a function that returns a value, so a failed parse is recorded and an
// empty schedule returned.
TickerSchedule Parse(const std::string& text) {
  auto s = NewTickerScheduleFromISO(text);
  EXPECT_TRUE(s.has_value()) << text;
  return s ? **s : TickerSchedule{};
}

TEST(ComputeNextWait, UnboundedScheduleFallsOnTheNextPeriodBoundary) {
  const TickerSchedule s = Parse("R/2020-01-01T00:00:00Z/PT10M");
  struct Case {
    const char* now;
    rt::Duration want;
  };
  // At 05:06:07 the last boundary is 6:07 ago: the negative remainder plus ten minutes leaves
  // 3:53. On a boundary the remainder is zero and a full period is added.
  const Case cases[] = {
      {"2021-03-04T05:06:07Z", minutes(3) + seconds(53)},
      {"2021-03-04T05:10:00Z", minutes(10)},  // exactly on a boundary: the next one
      {"2021-03-04T05:10:00.000000001Z", minutes(10) - rt::Duration(1)},
      {"2019-12-31T23:59:00Z", minutes(1)},  // before the start: wait for it
  };
  for (const auto& c : cases) {
    const NextWait next = s.computeNextWait(rt::ZeroTime(), At(c.now));
    EXPECT_FALSE(next.done) << c.now;
    EXPECT_EQ(next.wait, c.want) << c.now;
  }
  // After a tick the period counts from the end of the callback.
  const rt::Time now = At("2021-03-04T05:06:07Z");
  // The callback ended two minutes ago, so eight remain; the boundary at 05:10:00 no longer
  // matters.
  const NextWait next = s.computeNextWait(now - minutes(2), now);
  EXPECT_EQ(next.wait, minutes(8));
}

// Plays a ticker against a simulated clock: each callback takes `callback`.
std::vector<rt::Time> Occurrences(const TickerSchedule& s, rt::Time now, rt::Duration callback, int max = 100) {
  std::vector<rt::Time> out;
  rt::Time lastTick = rt::ZeroTime();
  // The limit stops schedules that have no end and would never report done.
  for (int i = 0; i < max; ++i) {
    const NextWait next = s.computeNextWait(lastTick, now);
    if (next.done) break;
    // Mirrors the ticker, which replaces a wait of exactly zero by five minutes.
    now += next.wait == rt::Duration(0) ? minutes(5) : next.wait;
    out.push_back(now);
    now += callback;
    // The ticker, too, records the time after the callback, so callback time shifts each later
    // occurrence.
    lastTick = now;
  }
  return out;
}

TEST(ComputeNextWait, RepetitionsEndTheSchedule) {
  const rt::Time now = At("2030-05-05T10:00:00Z");
  const TickerSchedule s = Parse("R3/2030-05-05T11:00:00Z/PT1H");
  const std::vector<rt::Time> got = Occurrences(s, now, seconds(1));
  const rt::Time start = now + hours(1);
  // The end is 14:30: start at 11:00, three hours and half a period. Each callback adds one second
  // of drift, so the ticks fall at 11:00:00, 12:00:01, 13:00:02 and 14:00:03; the next, at
  // 15:00:04, is past the end. A count of 3 thus gives the start and three repetitions.
  const std::vector<rt::Time> want = {start, start + hours(1) + seconds(1), start + hours(2) + seconds(2),
                                      start + hours(3) + seconds(3)};
  EXPECT_EQ(got, want);
}

TEST(ComputeNextWait, UnboundedCountsNeverEnd) {
  const rt::Time now = At("2030-05-05T10:00:00Z");
  for (const char* text : {"R/2030-05-05T11:00:00Z/PT1H", "R0/2030-05-05T11:00:00Z/PT1H", "R-1/2030-05-05T11:00:00Z/PT1H"}) {
    // Reaching the limit of 50 means that done was never seen.
    EXPECT_EQ(Occurrences(Parse(text), now, seconds(1), 50).size(), 50u) << text;
  }
}

TEST(ComputeNextWait, EmptyPeriodTicksAtMostOnce) {
  const rt::Time now = At("2030-05-05T10:00:00Z");
  const TickerSchedule past = Parse("R/2030-05-05T09:00:00Z/");
  const NextWait next = past.computeNextWait(rt::ZeroTime(), now);
  EXPECT_TRUE(next.done);

  for (const char* text : {"R/2030-05-05T11:00:00Z/", "R4/2030-05-05T11:00:00Z/", "R/2030-05-05T11:00:00Z/PT0S"}) {
    // The callback must take some time: at the exact start the wait would be zero, not negative,
    // and the schedule would not count as past. For "R4" the end equals the start, and the one
    // tick still happens because only a later moment is over.
    const std::vector<rt::Time> got = Occurrences(Parse(text), now, milliseconds(1));
    EXPECT_EQ(got, std::vector<rt::Time>{now + hours(1)}) << text;
  }
}

TEST(ComputeNextWait, StartCenturiesAwayDoesNotOverflow) {
  // The two dates are 550 years apart, while 64-bit nanoseconds span about 292 years in either
  // direction. The difference has to be taken in 128 bits before the remainder brings it down to
  // one period.
  const TickerSchedule s = Parse("R/1700-01-01T00:00:00Z/PT7M");
  const NextWait next = s.computeNextWait(rt::ZeroTime(), At("2250-06-01T00:00:00Z"));
  EXPECT_FALSE(next.done);
  EXPECT_GT(next.wait, rt::Duration(0));
  EXPECT_LE(next.wait, minutes(7));
}

// ---- Live tickers (short periods) ----------------------------------------

std::string InFuture(rt::Duration d) { return rt::FormatRFC3339Nano(rt::Now() + d); }

// Runs fn on another task and reports whether it returned within the limit.
bool ReturnsPromptly(std::function<void()> fn) {
  // Room for one value lets a task that finishes after the limit still send and end, with nobody
  // left to receive.
  rt::Chan<bool> done(1);
  rt::Go([fn = std::move(fn), done] {
    fn();
    done.Send(true);
  });
  // Index 0 is the receive; the timeout gives another index.
  return rt::Select().Recv(done).After(seconds(5)).Wait() == 0;
}

TEST(Ticker, RunsTheRepetitionsThenEndsByItself) {
  // The end is start + 250 ms, so the third call is planned only if the second callback returned
  // within 150 ms of the start.
  auto s = NewTickerScheduleFromISO("R2/" + InFuture(milliseconds(30)) + "/PT0.1S");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Shared ownership, because the ticker's destructor does not wait for a callback, which could
  // otherwise touch the counter after the test has returned.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Ticker t = NewTicker(*s, [calls] {
    ++*calls;
    // The error must not end the schedule, as at least one more call is expected.
    return rt::Error::New("ignored");
  });
  t.Start();
  ASSERT_TRUE(WaitFor([&] { return t.Stopped(); }));
  // Start, +1 and +2 periods, unless scheduling was so late that the last
  // one fell past the end.
  EXPECT_GE(calls->load(), 2);
  EXPECT_LE(calls->load(), 3);
  EXPECT_FALSE(rt::IsZero(t.LastTick()));
  EXPECT_TRUE(ReturnsPromptly([&] { t.Stop(); }));
}

TEST(Ticker, StopDuringTheLastCallbackDoesNotBlock) {
  auto s = NewTickerScheduleFromISO("R1/" + InFuture(milliseconds(10)) + "/");
  ASSERT_TRUE(s.has_value());
  rt::Chan<bool> entered(1);
  // Holds the callback in its Recv until the test sends, so Stop certainly runs while the callback
  // is active.
  rt::Chan<bool> release(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  Ticker t = NewTicker(*s, [entered, release, calls] {
    ++*calls;
    entered.Send(true);
    release.Recv();
    return rt::Error{};
  });
  t.Start();
  ASSERT_TRUE(entered.Recv().has_value());
  EXPECT_TRUE(ReturnsPromptly([&] { t.Stop(); }));
  EXPECT_TRUE(t.Stopped());
  // Without a buffer this send needs the callback to receive, which lets its task finish instead
  // of staying parked.
  release.Send(true);
  EXPECT_EQ(calls->load(), 1);
}

TEST(Ticker, StopFromInsideTheCallbackEndsIt) {
  auto s = NewTickerScheduleFromISO("R/2020-01-01T00:00:00Z/PT0.01S");
  ASSERT_TRUE(s.has_value());
  auto calls = std::make_shared<std::atomic<int>>(0);
  rt::Chan<bool> stopped(1);
  // Declared first so that the callback can refer to it; the assignment then replaces the empty
  // ticker before Start.
  Ticker t;
  t = NewTicker(*s, [&t, calls, stopped] {
    if (++*calls == 1) {
      // The ticker's mutex is not held during the callback, so Stop can take it here. After the
      // callback returns, the task sees the stop and plans no further wait.
      t.Stop();
      stopped.Send(true);
    }
    return rt::Error{};
  });
  t.Start();
  ASSERT_TRUE(stopped.Recv().has_value());
  rt::SleepFor(milliseconds(60));  // several periods: no further call
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(t.Stopped());
}

TEST(Ticker, PastScheduleWithoutPeriodEndsAtOnce) {
  auto s = NewTickerScheduleFromISO("R/2020-01-01T00:00:00Z/");
  ASSERT_TRUE(s.has_value());
  auto calls = std::make_shared<std::atomic<int>>(0);
  Ticker t = NewTicker(*s, [calls] {
    ++*calls;
    return rt::Error{};
  });
  t.Start();
  // No waiting is needed: Start computes the first wait on the calling thread, and a past start
  // without a period ends the ticker there, before a task is made.
  EXPECT_TRUE(t.Stopped());
  EXPECT_TRUE(ReturnsPromptly([&] { t.Stop(); }));
  EXPECT_EQ(calls->load(), 0);
}

TEST(Ticker, StopsWhileWaitingAndStartsAgain) {
  // The first occurrence is an hour away, so starts and stops can be checked without a callback
  // running.
  auto s = NewTickerScheduleFromISO("R/" + InFuture(hours(1)) + "/PT1H");
  ASSERT_TRUE(s.has_value());
  auto calls = std::make_shared<std::atomic<int>>(0);
  Ticker t = NewTicker(*s, [calls] {
    ++*calls;
    return rt::Error{};
  });
  t.Stop();  // never started: nothing to end
  t.Start();
  EXPECT_FALSE(t.Stopped());
  t.Start();  // already running: no second waiting task
  EXPECT_TRUE(ReturnsPromptly([&] { t.Stop(); }));
  EXPECT_TRUE(t.Stopped());
  // A restart makes a new stop channel, so the one closed by the earlier Stop cannot wake the new
  // task. The raised generation keeps a leftover task from calling back.
  t.Start();
  EXPECT_FALSE(t.Stopped());
  t.Stop();
  EXPECT_EQ(calls->load(), 0);
}

}  // namespace
}  // namespace tulvo::schedule

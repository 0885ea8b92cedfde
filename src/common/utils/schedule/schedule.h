// Repeating ISO-8601 intervals ("R5/2024-01-01T00:00:00Z/PT1H") and a ticker
// that runs a callback at each occurrence. The scheduler of the desktop core
// makes one ticker per task for its loop interval and one for its full
// resync interval.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rt/chan.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::schedule {

// The next wait of a ticker, and whether the schedule is over.
struct NextWait {
  rt::Duration wait{0};
  bool done = false;
};

struct TickerSchedule {
  std::string iso8601Schedule;     // the schedule text, unchanged
  int64_t repeat = 0;              // number of repetitions; 0 when unbounded
  rt::Time endTime = rt::ZeroTime();    // last moment an occurrence may fall; zero: no end
  rt::Time startTime = rt::ZeroTime();  // the schedule's start
  rt::Duration interval{0};        // the period; 0 when none was given

  // Fills repeat, startTime, interval and endTime from iso8601Schedule. On
  // failure the fields keep their previous values.
  rt::Error ParseIsoSchedule();

  // The wait before the next occurrence seen at `now`, given when the last
  // callback returned (zero time before the first).
  NextWait computeNextWait(rt::Time lastTick, rt::Time now) const;
};

// Stores the text and parses it.
rt::Result<std::shared_ptr<TickerSchedule>> NewTickerScheduleFromISO(std::string iso8601Schedule);

// Run at each occurrence; its error is ignored.
using OnTick = std::function<rt::Error()>;

// Runs its callback at the schedule's occurrences, the period counted from
// the end of the previous callback. One task at a time does the waiting.
//
// The callback runs on a task of its own; Stop and the destructor never wait
// for it (a ticker in its callback ends when it would next wait), so the
// callback must not rely on the ticker's owner after Stop.
class Ticker {
 public:
  Ticker() = default;
  Ticker(std::shared_ptr<TickerSchedule> schedule, OnTick ticker);
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& o) noexcept;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();  // stops it

  // Starts waiting for the first occurrence. Does nothing while the ticker
  // runs; after Stop (or the end of the schedule) it starts anew.
  void Start();
  // Ends the ticker without blocking: a waiting ticker ends at once, one in
  // its callback once the callback returns. Safe from inside the callback,
  // and a no-op when the ticker already ended.
  void Stop();
  // Plans the next occurrence: ends the ticker when the schedule is over,
  // else starts the task that waits for it.
  void WaitUntilNext();

  // Re-reads the schedule text (the embedded schedule's operation).
  rt::Error ParseIsoSchedule();

  // Set once the ticker was stopped or its schedule is over.
  bool Stopped() const;
  // When the last callback returned; the zero time before the first.
  rt::Time LastTick() const;
  std::shared_ptr<TickerSchedule> Schedule() const;

 private:
  struct State;
  static void WaitUntilNext(const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_;
};

Ticker NewTicker(std::shared_ptr<TickerSchedule> schedule, OnTick ticker);

}  // namespace tulvo::schedule

#include "common/utils/schedule/schedule.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "common/utils/schedule/iso_duration.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "rt/text.h"

namespace tulvo::schedule {
namespace {

using i128 = __int128;

constexpr i128 kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr i128 kMinNanos = std::numeric_limits<int64_t>::min();
// Longer waits are cut to this; timers measure from a steady clock that must
// not overflow, and a century never elapses while the agent runs.
constexpr rt::Duration kMaxWait = std::chrono::hours(24 * 365 * 100);
// A computed wait of exactly zero waits this long instead.
constexpr rt::Duration kZeroWait = std::chrono::minutes(5);

i128 Nanos(rt::Time t) { return rt::UnixNano(t); }

int64_t Clamp(i128 v) { return static_cast<int64_t>(v > kMaxNanos ? kMaxNanos : v < kMinNanos ? kMinNanos : v); }

// A signed decimal 64-bit integer with an optional sign.
rt::Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (digits.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != digits.data() + digits.size()) {
    return rt::Unexpected(rt::Errorf("parsing {}: invalid syntax", rt::Quote(s)));
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return rt::Unexpected(rt::Errorf("parsing {}: value out of range", rt::Quote(s)));
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// RFC 3339 with a zone, else the same to the second without a zone, as UTC.
rt::Result<rt::Time> ParseStart(std::string_view s) {
  std::optional<rt::Time> t = rt::ParseRFC3339(s);
  if (!t && s.size() == 19) t = rt::ParseRFC3339(std::string(s) + "Z");
  // The zero time stands for "no time" here, it cannot start a schedule.
  if (!t || rt::IsZero(*t)) {
    return rt::Unexpected(rt::Errorf("parsing time {} as \"2006-01-02T15:04:05\": cannot parse", rt::Quote(s)));
  }
  return *t;
}

}  // namespace

rt::Error TickerSchedule::ParseIsoSchedule() {
  if (iso8601Schedule.empty()) return rt::Error::New("cannot parse empty Iso8601 schedule");
  const std::vector<std::string> parts = rt::Split(iso8601Schedule, "/");
  if (parts.size() != 3) return rt::Error::New("invalid format for schedule");

  int64_t newRepeat = 0;
  if (parts[0] != "R") {
    auto n = ParseInt64(rt::TrimPrefix(parts[0], "R"));
    if (!n) return n.error();
    newRepeat = *n;
  }

  auto start = ParseStart(parts[1]);
  if (!start) return start.error();

  rt::Duration newInterval{0};
  if (!parts[2].empty()) {
    auto d = ParseIsoDuration(parts[2], rt::Now());
    if (!d) return d.error();
    newInterval = *d;
  }

  rt::Time newEnd = rt::ZeroTime();
  if (newRepeat > 0) {
    // Past the last representable instant the schedule has no end in reach.
    const i128 iv = newInterval.count();
    newEnd = rt::Time(rt::Duration(Clamp(Nanos(*start) + iv * newRepeat + iv / 2)));
  }

  repeat = newRepeat;
  startTime = *start;
  interval = newInterval;
  endTime = newEnd;
  return {};
}

NextWait TickerSchedule::computeNextWait(rt::Time lastTick, rt::Time now) const {
  // In 128 bits: a start centuries away from now does not fit a duration.
  i128 wait = Nanos(startTime) - Nanos(now);
  const i128 iv = interval.count();
  if (wait < 0) {
    if (iv <= 0) return {rt::Duration(0), true};
    if (!rt::IsZero(lastTick)) {
      wait = Nanos(lastTick) + iv - Nanos(now);
    } else {
      wait = wait % iv + iv;  // the remainder is negative or zero
    }
  }
  const bool done = !rt::IsZero(endTime) && Nanos(now) + wait > Nanos(endTime);
  return {rt::Duration(Clamp(wait)), done};
}

rt::Result<std::shared_ptr<TickerSchedule>> NewTickerScheduleFromISO(std::string iso8601Schedule) {
  auto s = std::make_shared<TickerSchedule>();
  s->iso8601Schedule = std::move(iso8601Schedule);
  TULVO_RETURN_IF_ERROR(s->ParseIsoSchedule());
  return s;
}

// Shared with the waiting tasks, so a task outliving its Ticker stays safe.
struct Ticker::State {
  std::shared_ptr<TickerSchedule> schedule;
  OnTick ticker;

  mutable std::mutex mu;
  rt::Chan<bool> stopChan;  // closed by Stop: wakes the waiting task
  bool stopped = false;
  bool running = false;
  uint64_t generation = 0;  // a restart leaves older tasks behind
  rt::Time lastTick = rt::ZeroTime();
};

Ticker::Ticker(std::shared_ptr<TickerSchedule> schedule, OnTick ticker) : state_(std::make_shared<State>()) {
  state_->schedule = std::move(schedule);
  state_->ticker = std::move(ticker);
}

Ticker& Ticker::operator=(Ticker&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

Ticker::~Ticker() { Stop(); }

Ticker NewTicker(std::shared_ptr<TickerSchedule> schedule, OnTick ticker) {
  return Ticker(std::move(schedule), std::move(ticker));
}

void Ticker::Start() {
  if (!state_ || !state_->schedule) return;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->running) return;
    state_->running = true;
    state_->stopped = false;
    ++state_->generation;
    state_->stopChan = rt::Chan<bool>(0);
  }
  WaitUntilNext(state_);
}

void Ticker::Stop() {
  if (!state_) return;
  rt::Chan<bool> stop;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->running = false;
    stop = state_->stopChan;
  }
  // A close rather than a hand-over: there may be no waiting task to take a
  // value (the callback is running, or the schedule just ended).
  stop.Close();
}

void Ticker::WaitUntilNext() {
  if (state_) WaitUntilNext(state_);
}

void Ticker::WaitUntilNext(const std::shared_ptr<State>& st) {
  rt::Duration wait{0};
  rt::Chan<bool> stop;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> l(st->mu);
    if (st->stopped || !st->running) return;
    const NextWait next = st->schedule->computeNextWait(st->lastTick, rt::Now());
    if (next.done) {
      st->stopped = true;
      st->running = false;
      return;
    }
    wait = next.wait == rt::Duration(0) ? kZeroWait : std::min(next.wait, kMaxWait);
    stop = st->stopChan;
    generation = st->generation;
  }
  rt::Go([st, stop, wait, generation] {
    if (rt::Select().Recv(stop).After(wait).Wait() == 0) return;  // stopped
    {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->stopped || st->generation != generation) return;
    }
    if (st->ticker) (void)st->ticker();  // the ticker reports its own failures
    {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->stopped || st->generation != generation) return;
      st->lastTick = rt::Now();
    }
    WaitUntilNext(st);
  });
}

rt::Error Ticker::ParseIsoSchedule() {
  if (!state_ || !state_->schedule) return rt::Error::New("ticker has no schedule");
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->schedule->ParseIsoSchedule();
}

bool Ticker::Stopped() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->stopped;
}

rt::Time Ticker::LastTick() const {
  if (!state_) return rt::ZeroTime();
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->lastTick;
}

std::shared_ptr<TickerSchedule> Ticker::Schedule() const { return state_ ? state_->schedule : nullptr; }

}  // namespace tulvo::schedule

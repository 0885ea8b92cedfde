// Time vocabulary: wall-clock instants with nanosecond resolution and signed
// nanosecond durations, plus the Go-compatible text forms the system writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace tulvo::rt {

using WallClock = std::chrono::system_clock;
using Time = std::chrono::time_point<WallClock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

using namespace std::chrono_literals;

// The real clock's readings; code whose pace tests drive reads an rt::Clock
// (rt/clock.h) instead.
inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(WallClock::now()); }
inline Duration Since(Time t) { return Now() - t; }
inline Time FromUnix(int64_t sec, int64_t nsec = 0) { return Time(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)); }
inline int64_t Unix(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
inline int64_t UnixNano(Time t) { return t.time_since_epoch().count(); }
// The zero time of Go (January 1, year 1, 00:00:00 UTC), used for "no time".
// Nanoseconds in 64 bits cannot reach year 1, so this is a sentinel far before
// any real instant (late 1823) that the text forms write and read as
// "0001-01-01T00:00:00Z"; it stays far enough from the limits that Since()
// and comparisons cannot overflow. Unix() of it is not Go's -62135596800:
// test IsZero() first where that matters.
Time ZeroTime();
inline bool IsZero(Time t) { return t == ZeroTime(); }

// Durations as Go writes and reads them: "1.5s", "1h0m0s", "300ms", "0s".
std::string FormatDuration(Duration d);
std::optional<Duration> ParseDuration(std::string_view s);
// The same with Go's error texts (`time: invalid duration "x"`, `time: missing
// unit in duration "1"`, `time: unknown unit "d" in duration "1d"`).
Result<Duration> ParseDurationOrError(std::string_view s);
inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// RFC 3339 with seconds precision: 2020-09-10T14:03:07Z, or with the offset of
// `utcOffsetSeconds` (+02:00).
std::string FormatRFC3339(Time t, bool local = false);
// RFC 3339 with trimmed fractional seconds (Go's RFC3339Nano).
std::string FormatRFC3339Nano(Time t, bool local = false);
// Accepts RFC 3339 with or without fractional seconds (after "." or ",") and
// any offset. Instants outside the nanosecond range (before 1678 or after
// 2261) other than the zero time are rejected rather than clamped.
std::optional<Time> ParseRFC3339(std::string_view s);
// The console log form: local time 2020-09-10T14:03:07.123+0200 (or ...Z in UTC).
std::string FormatConsoleTime(Time t);
// The local zone's offset from UTC at t, in seconds.
int LocalOffsetSeconds(Time t);

}  // namespace tulvo::rt

/*
 * Formats and parses RFC 3339 times and Go-style durations, with 64-bit nanosecond counts
 * underneath. Formatting splits a Time into seconds and nanoseconds, adds the zone offset and
 * turns the sum into a calendar date; parsing checks the fields and runs the date arithmetic the
 * other way. The zero time is a marker value that both directions map to year 1, which nanoseconds
 * from 1970 cannot reach. The one piece of shared state is the cached zone setup behind the local
 * offset, guarded by a mutex.
 */
#include "rt/time.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>


namespace tulvo::rt {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Unix seconds of 0001-01-01T00:00:00Z, the instant the zero time stands for.
constexpr int64_t kZeroUnixSeconds = -62135596800;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The month lengths from March on repeat as 153 days per five months. March 1 gives day 0 and
  // January 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves the origin from 0000-03-01 to
  // 1970-01-01. For that date era 4 gives 584388 and doe is 135080, which sum to 719468, so the
  // result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

// Inverse of DaysFromCivil plus the time of day. The nanoseconds pass through untouched, so the
// caller must have normalized them.
Civil CivilFromUnix(int64_t secs, int64_t nanos) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Times before 1970 need the remainder made positive: -1 second becomes day -1 with 86399 left,
  // which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days counted so far in the era, so that the division by 365
  // lands on the right year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March: 0 is March, and 10 and 11 are January and February, for which the year
  // is raised again below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return {y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60), nanos};
}

// Unix seconds and the non-negative nanoseconds within that second.
std::pair<int64_t, int64_t> SplitTime(Time t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  // One nanosecond before 1970 comes out as second -1 with 999999999 nanoseconds, which keeps
  // printed fractions positive.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  return {secs, nanos};
}

// kTrimmed leaves out the fraction when it is zero, while kMillis writes three digits in any case.
enum class Frac { kNone, kTrimmed, kMillis };
enum class Zone { kColon, kNoColon };

// Go's layouts 2006-01-02T15:04:05[.999999999|.000]Z07:00 / Z0700.
std::string FormatTime(Time t, bool local, Frac frac, Zone zone) {
  int64_t secs = kZeroUnixSeconds;
  int64_t nanos = 0;
  int offset = 0;
  // A zero time skips the split and the local offset, so it prints as year 1 in UTC even when
  // local time is asked for.
  if (!IsZero(t)) {
    std::tie(secs, nanos) = SplitTime(t);
    if (local) offset = LocalOffsetSeconds(t);
  }
  const Civil c = CivilFromUnix(secs + offset, nanos);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (frac == Frac::kMillis) {
    // Cuts off instead of rounding: 1,999,999 ns prints as .001.
    out += fmt::format(".{:03}", c.nanos / 1'000'000);
  } else if (frac == Frac::kTrimmed && c.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50,000,000 ns gives 050000000, then 05. The
    // nonzero check above ensures that the trimming stops at some digit.
    std::string digits = fmt::format("{:09}", c.nanos);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  // A local zone at offset 0 also prints Z, not +00:00.
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the minutes are taken from the absolute value: -5400
    // gives 90 and prints -01:30.
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    out += offset < 0 ? '-' : '+';
    out += fmt::format("{:02}", minutes / 60);
    if (zone == Zone::kColon) out += ':';
    out += fmt::format("{:02}", minutes % 60);
  }
  return out;
}

// Writes out just on success. There is no overflow check, so callers pass short fixed-width
// slices, four digits at most here.
bool ParseDigits(std::string_view s, int lo, int hi, int& out) {
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The quoting of Go's time errors: unlike strconv.Quote it writes every
// non-ASCII byte as \x escape.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace

Time ZeroTime() {
  // The marker lies far from the limits of int64, so modest arithmetic on it does not overflow.
  return Time(Duration(std::numeric_limits<int64_t>::min() / 2));
}

std::string FormatDuration(Duration d) {
  // Built from the right, like Go's time.Duration.String.
  char buf[32];
  // w is the start of the text written so far and moves down. The longest result,
  // -2562047h47m16.854775808s, takes 25 of the 32 bytes.
  size_t w = sizeof buf;
  const int64_t v = d.count();
  const bool neg = v < 0;
  // Negating as unsigned also works for the lowest int64, whose magnitude of 2^63 has no positive
  // int64 form.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);

  // Takes prec digits off the low end of u, skips trailing zeros and leaves the whole part in u,
  // so it must run before integer. 1,500,000 ns with prec 6 writes .5 and leaves 1, giving 1.5ms.
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](uint64_t x) {
    if (x == 0) {
      buf[--w] = '0';
      return;
    }
    while (x > 0) {
      buf[--w] = static_cast<char>('0' + x % 10);
      x /= 10;
    }
  };

  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two bytes go in reversed because the buffer fills from the right.
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    frac(prec);
    integer(u);
  } else {
    buf[--w] = 's';
    frac(9);
    integer(u % 60);
    u /= 60;
    // Minutes and hours appear when something is left for them, and the smaller units are then
    // kept even at zero: one hour prints 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads a sign, then number and unit pairs that are added up: 1h30m is 3600 s plus 1800 s. Error
// texts quote the whole input, which is why orig is kept.
Result<Duration> ParseDurationOrError(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Unexpected(Errorf("time: invalid duration {}", TimeQuote(orig))); };
  // This is 2^63, one more than the largest int64, so that the lowest negative duration can be
  // read before its sign is applied.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone 0 needs no unit, with or without a sign. Other numbers do, so 00 fails with a missing
  // unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before the multiplication, which could otherwise wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fractional part: digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // Excess digits are still walked over, so that i ends behind them and the unit is found.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // At least one side of the point needs a digit: 1.s and .5s pass, but .s does not.
    if (!pre && !post) return invalid();
    // Unit.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    // The unit runs to the next digit or point, so in 1h30m it is h. Unknown letters stay together
    // for the error text.
    if (i == 0) return Unexpected(Errorf("time: missing unit in duration {}", TimeQuote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;  // µs (micro sign or mu)
    else if (u == "ms") unit = 1'000'000;
    else if (u == "s") unit = kNanosPerSecond;
    else if (u == "m") unit = 60 * kNanosPerSecond;
    else if (u == "h") unit = 3600 * kNanosPerSecond;
    else return Unexpected(Errorf("time: unknown unit {} in duration {}", TimeQuote(u), TimeQuote(orig)));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10, which adds 5 * (3600 s / 10) = 1800 s. The cast drops
      // any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  // Exactly 2^63 is allowed with a minus sign, handled above, but does not fit as a positive
  // value.
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::optional<Duration> ParseDuration(std::string_view s) {
  auto r = ParseDurationOrError(s);
  if (!r) return std::nullopt;
  return *r;
}

int LocalOffsetSeconds(Time t) {
  const auto secs = static_cast<time_t>(SplitTime(t).first);
  // localtime_r does not re-read TZ by itself; tzset rewrites process-wide
  // zone state, so callers on several threads take turns. tzset stats the
  // zone file on every call (once per log line): it runs again only when TZ
  // changed, or a second after its last run, so that a new system zone
  // still shows within a second.
  static std::mutex mu;
  // These three belong together and are read and written with mu held.
  static bool loaded = false;
  static std::optional<std::string> loadedTz;
  static std::chrono::steady_clock::time_point loadedAt;
  std::lock_guard<std::mutex> lock(mu);
  const char* tz = std::getenv("TZ");
  const auto now = std::chrono::steady_clock::now();
  // An unset TZ is stored as nullopt and an empty one as an empty string, so a switch between the
  // two counts as a change.
  const bool sameTz = tz ? loadedTz && *loadedTz == tz : !loadedTz;
  if (!loaded || !sameTz || now - loadedAt >= std::chrono::seconds(1)) {
    tzset();
    loaded = true;
    loadedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
    loadedAt = now;
  }
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return 0;
  // The offset is seconds east of UTC at t itself, so daylight saving follows the formatted time
  // and not the current one.
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339(Time t, bool local) { return FormatTime(t, local, Frac::kNone, Zone::kColon); }

std::string FormatRFC3339Nano(Time t, bool local) { return FormatTime(t, local, Frac::kTrimmed, Zone::kColon); }

std::string FormatConsoleTime(Time t) { return FormatTime(t, true, Frac::kMillis, Zone::kNoColon); }

// Fields sit at fixed positions, so the length check must come before the slicing and indexing
// below.
std::optional<Time> ParseRFC3339(std::string_view s) {
  if (s.size() < 20) return std::nullopt;  // 2006-01-02T15:04:05 plus a zone
  int year, month, day, hour, minute, second;
  if (!ParseDigits(s.substr(0, 4), 0, 9999, year) || !ParseDigits(s.substr(5, 2), 1, 12, month) ||
      !ParseDigits(s.substr(11, 2), 0, 23, hour) || !ParseDigits(s.substr(14, 2), 0, 59, minute) ||
      !ParseDigits(s.substr(17, 2), 0, 59, second)) {
    return std::nullopt;
  }
  // The day waits until month and year are checked, because its upper limit depends on both: 29
  // February passes in 2024 but not in 2023.
  if (!ParseDigits(s.substr(8, 2), 1, DaysIn(month, year), day)) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  s.remove_prefix(19);

  int64_t nanos = 0;
  // A point without a digit is not consumed and then fails the zone check.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    int64_t scale = kNanosPerSecond;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      if (scale > 1) {  // digits past nanoseconds are dropped
        scale /= 10;
        // The first digit is worth 100,000,000 ns, the next a tenth of that, so .12 gives
        // 120,000,000.
        nanos += (s[n] - '0') * scale;
      }
    }
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  if (s != "Z") {
    int oh, om;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !ParseDigits(s.substr(1, 2), 0, 23, oh) ||
        !ParseDigits(s.substr(4, 2), 0, 59, om)) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  // Local time minus its offset is UTC: 01:00+01:00 is 00:00Z.
  const int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  // Must come before the range check, which would reject year 1 as too far from 1970.
  if (secs == kZeroUnixSeconds && nanos == 0) return ZeroTime();
  // Keep within what int64 nanoseconds hold.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return std::nullopt;
  return FromUnix(secs, nanos);
}

}  // namespace tulvo::rt

/*
 * Turns an ISO-8601 duration text into nanoseconds in one pass from left to right. Each turn of
 * the loop consumes either the T that switches from date to time units, or one number with its
 * unit, which yields a rank for the order check and an amount for the running total. Months are
 * measured by walking the calendar from the month of the given time, the other units have fixed
 * lengths. The sum is kept in 128 bits and compared with the 64-bit limit after each field.
 */
#include "common/utils/schedule/iso_duration.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace tulvo::schedule {
namespace {

using i128 = __int128;

// Nanoseconds, in 128 bits so that a product with a 64-bit count fits: 2^64 years of 365 days are
// about 5.8e35, and the type holds about 1.7e38.
constexpr i128 kSecond = 1'000'000'000;
constexpr i128 kMinute = 60 * kSecond;
constexpr i128 kHour = 60 * kMinute;
constexpr i128 kDay = 24 * kHour;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t year, int month) {  // month 1..12
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Civil year and month (1..12) of a count of days since 1970-01-01.
void CivilFromDays(int64_t z, int64_t& year, int& month) {
  // Makes 0000-03-01 day 0. With years that start in March the leap day comes last, so it does not
  // disturb the month formula below.
  z += 719468;
  // 400 years are 146097 days. C++ division truncates toward zero, so negative days are shifted
  // first to round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  // mp counts months from March as 0, so 10 and 11 are January and February of the next civil
  // year. For 2024-01-20 (day 19742): era 5, doe 8725, yoe 23, doy 325, mp 10, which gives month 1
  // and year 23 + 2000 + 1.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// Days in the `count` calendar months after the month that holds `now`.
i128 DaysInFollowingMonths(uint64_t count, rt::Time now) {
  // Rounds down, so an instant before 1970 falls on the day that holds it.
  const int64_t days = std::chrono::floor<std::chrono::days>(now.time_since_epoch()).count();
  int64_t year = 0;
  int month = 1;
  CivilFromDays(days, year, month);
  i128 total = 0;
  // One step per month; the caller refuses counts above 3600 first, which bounds the loop.
  for (uint64_t k = count; k > 0; --k) {
    if (++month > 12) {
      month = 1;
      ++year;
    }
    total += DaysInMonth(year, month);
  }
  return total;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

rt::Result<rt::Duration> ParseIsoDuration(std::string_view text, rt::Time now) {
  auto invalid = [&] { return rt::Unexpected(rt::Errorf("invalid ISO-8601 duration \"{}\"", text)); };
  auto outOfRange = [&] { return rt::Unexpected(rt::Errorf("ISO-8601 duration \"{}\" out of range", text)); };

  if (text.empty() || text[0] != 'P') return invalid();
  std::string_view rest = text.substr(1);

  bool inTime = false;
  bool anyNumber = false;
  bool anyTimeNumber = false;
  int lastRank = 0;  // fields must come in this order, each at most once
  i128 total = 0;

  while (!rest.empty()) {
    if (rest[0] == 'T') {
      if (inTime) return invalid();
      inTime = true;
      // Ranks start again after the T, since M is a month before it and a minute after it.
      lastRank = 0;
      rest.remove_prefix(1);
      continue;
    }
    size_t n = 0;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    if (n == 0) return invalid();
    const std::string_view digits = rest.substr(0, n);
    std::string_view fraction;
    if (n < rest.size() && rest[n] == '.') {
      size_t m = n + 1;
      while (m < rest.size() && IsDigit(rest[m])) ++m;
      if (m == n + 1) return invalid();
      fraction = rest.substr(n + 1, m - n - 1);
      n = m;
    }
    if (n >= rest.size()) return invalid();
    const char unit = rest[n];
    rest.remove_prefix(n + 1);

    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Returns before the unit is looked at, so a number too large for 64 bits is out of range even
    // with a wrong unit.
    if (ec == std::errc::result_out_of_range) return outOfRange();
    if (ec != std::errc() || end != digits.data() + digits.size()) return invalid();

    int rank = 0;
    i128 add = 0;
    if (!inTime) {
      switch (unit) {
        case 'Y': rank = 1; add = static_cast<i128>(value) * 365 * kDay; break;
        case 'M':
          rank = 2;
          // 300 years are already more than a duration holds.
          if (value > 12 * 300) return outOfRange();
          add = DaysInFollowingMonths(value, now) * kDay;
          break;
        case 'D': rank = 3; add = static_cast<i128>(value) * kDay; break;
        case 'W':
          // Weeks stand alone: "P2W", never mixed with other fields.
          if (anyNumber || rest.size() > 0) return invalid();
          rank = 4;
          add = static_cast<i128>(value) * 7 * kDay;
          break;
        default: return invalid();
      }
      if (!fraction.empty()) return invalid();
    } else {
      switch (unit) {
        case 'H': rank = 1; add = static_cast<i128>(value) * kHour; break;
        case 'M': rank = 2; add = static_cast<i128>(value) * kMinute; break;
        case 'S': {
          rank = 3;
          add = static_cast<i128>(value) * kSecond;
          // Falls tenfold per digit: "0.25" adds 2 * 100,000,000 and 5 * 10,000,000 ns. After nine
          // digits it is 1 and the loop stops.
          i128 scale = kSecond;
          for (char c : fraction) {  // digits past nanoseconds are dropped
            if (scale == 1) break;
            scale /= 10;
            add += (c - '0') * scale;
          }
          break;
        }
        default: return invalid();
      }
      if (!fraction.empty() && unit != 'S') return invalid();
      anyTimeNumber = true;
    }
    // Refuses repeats and reversals alike: "P1D2Y" gives rank 3, then 1.
    if (rank <= lastRank) return invalid();
    lastRank = rank;
    anyNumber = true;
    total += add;
    if (total > std::numeric_limits<int64_t>::max()) return outOfRange();
  }
  if (!anyNumber || (inTime && !anyTimeNumber)) return invalid();
  return rt::Duration(static_cast<int64_t>(total));
}

}  // namespace tulvo::schedule

/*
 * Parses the build stamp and prints the version banner. A stamp is checked for its fixed layout,
 * then for digits, then for calendar ranges, and only then turned into seconds since 1970 by day
 * arithmetic that does not depend on the local time zone. The banner uses the same parser to
 * choose between the stamp's time, the current time and the zero time.
 */
#include "tulvo-sync/common/version.h"

#include <ctime>

#include <fmt/format.h>

namespace tulvo::agent::common {

namespace {

// Days from 1970-01-01 in the Gregorian calendar, counted in 400-year eras of 146097 days. For
// 2020-09-10: era 5, yoe 20, doy 193, doe 7498, so 730485 + 7498 - 719468 = 18515.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<rt::Time> ParseBuildStamp(std::string_view s) {
  // 2020-09-10T09:43:57
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || !Digits(s, 5, 2, mo) || !Digits(s, 8, 2, d) || !Digits(s, 11, 2, h) ||
      !Digits(s, 14, 2, mi) || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // February allows 29 here; the leap-year test below refuses it for the other years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return rt::FromUnix(days * 86400 + h * 3600 + mi * 60 + se);
}

std::string VersionBanner(std::string_view label, std::string_view version, std::string_view stamp,
                          std::string_view revision) {
  std::string published;
  if (stamp.empty() || ParseBuildStamp(stamp)) {
    // Written in UTC: "02 Jan 06 15:04 -0700".
    rt::Time t = stamp.empty() ? rt::Now() : *ParseBuildStamp(stamp);
    std::time_t secs = static_cast<std::time_t>(rt::Unix(t));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%d %b %y %H:%M +0000", &tm);
    published = buf;
  } else {
    published = "01 Jan 01 00:00 +0000";  // the zero time
  }
  return fmt::format("\n    {} ({})\n    Published on {}\n    Revision number {}\n\n", label, version, published, revision);
}

}  // namespace tulvo::agent::common

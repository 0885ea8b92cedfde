/*
 * Exercises the duration parser with tables of texts: accepted ones with their exact length,
 * malformed ones, and ones too large to represent. Where months are involved in an accepted text,
 * a fixed current time is passed in, because their length depends on the calendar. The two kinds
 * of refusal are told apart by their messages.
 */
#include "common/utils/schedule/iso_duration.h"

#include <gtest/gtest.h>

#include <string>

namespace tulvo::schedule {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Dereferences the parse result unchecked, so it is meant for literals that are known to parse.
rt::Time At(const char* rfc3339) { return *rt::ParseRFC3339(rfc3339); }

TEST(ParseIsoDuration, ReadsEveryField) {
  const rt::Time now = At("2023-06-15T12:00:00Z");
  struct Case {
    const char* text;
    rt::Duration want;
  };
  const Case cases[] = {
      {"P2W", days(14)},
      {"P1Y", days(365)},
      {"P3D", days(3)},
      {"PT10M", minutes(10)},
      {"PT1H30M", minutes(90)},
      {"PT45S", seconds(45)},
      {"PT0.5S", milliseconds(500)},
      {"PT0.000000001S", rt::Duration(1)},
      {"PT1.0000000019S", seconds(1) + rt::Duration(1)},  // past nanoseconds dropped
      {"P1DT12H", hours(36)},
      {"P0D", rt::Duration(0)},
      // Parsed in June: July + August.
      {"P2M", days(62)},
      {"P1Y2M3DT4H5M6S", days(365 + 62 + 3) + hours(4) + minutes(5) + seconds(6)},
  };
  for (const auto& c : cases) {
    auto got = ParseIsoDuration(c.text, now);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseIsoDuration, MonthsFollowTheCalendarFromNow) {
  struct Case {
    const char* now;
    const char* text;
    int wantDays;
  };
  // Counting starts with the month after `now`, whatever its day. For "P1200M" that is April 2023
  // to March 2123, 100 years with 24 leap days; month 1201 is April 2123 with 30 days.
  const Case cases[] = {
      {"2024-01-20T00:00:00Z", "P2M", 29 + 31},  // leap February
      {"2023-01-20T00:00:00Z", "P2M", 28 + 31},
      {"2023-12-31T23:59:59Z", "P1M", 31},       // January of the next year
      {"2023-06-01T00:00:00Z", "P12M", 366},     // crosses February 2024
      {"2023-03-10T00:00:00Z", "P1200M", 36500 + 24},  // 2100 is no leap year
      {"2023-03-10T00:00:00Z", "P1201M", 36524 + 30},
  };
  for (const auto& c : cases) {
    auto got = ParseIsoDuration(c.text, At(c.now));
    ASSERT_TRUE(got.has_value()) << c.text << " at " << c.now;
    EXPECT_EQ(*got, days(c.wantDays)) << c.text << " at " << c.now;
  }
}

TEST(ParseIsoDuration, RefusesMalformedTexts) {
  const char* cases[] = {
      "",       "P",      "PT",     "P1DT",   "10M",     "P1",      "PM",     "p1d",   "P-1D",  "P+1D",
      "PT1H ",  " PT1H",  "P1W2D",  "P2WT1H", "P1D2Y",   "P1M1M",   "PT1S1H", "P1H",   "PT1D",  "PT1.5M",
      "P1.5D",  "PT.5S",  "PT1.S",  "P1TT1H", "PT1H2H",  "P1Y2M3",  "PW",     "P1X",
  };
  for (const char* text : cases) {
    // The current time may vary here, since these texts are refused in any month.
    auto got = ParseIsoDuration(text, rt::Now());
    ASSERT_FALSE(got.has_value()) << "accepted " << text;
    EXPECT_EQ(got.error().Message(), "invalid ISO-8601 duration \"" + std::string(text) + "\"");
  }
}

TEST(ParseIsoDuration, RefusesWhatADurationCannotHold) {
  // 64-bit nanoseconds end within day 106752, so 106751 whole days are the most that fit. The
  // 20-digit day count already fails as a number, while the huge month count fits 64 bits and is
  // stopped by the 3600-month limit before the calendar walk.
  for (const char* text : {"P300Y", "P99999999999999999999D", "P106752D", "P18446744073709551615M", "P3601M"}) {
    auto got = ParseIsoDuration(text, rt::Now());
    ASSERT_FALSE(got.has_value()) << "accepted " << text;
    EXPECT_NE(got.error().Message().find("out of range"), std::string::npos) << got.error().Message();
  }
  EXPECT_TRUE(ParseIsoDuration("P106751D", rt::Now()).has_value());
}

}  // namespace
}  // namespace tulvo::schedule

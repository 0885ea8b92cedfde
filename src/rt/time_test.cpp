/*
 * Checks the duration and time text forms of rt/time.h against tables of inputs and exact expected
 * results, including the error texts. Durations are covered first, in both directions, then times
 * in zones chosen by the TZ variable, then the zero time and the RFC 3339 parser. TZ belongs to
 * the whole process, so the tests that set it share a fixture which saves and restores it, while
 * the plain TEST cases use inputs whose results do not depend on the zone.
 */
#include "rt/time.h"

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace tulvo::rt {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Duration, FormatsAsGo) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {300'000'000, "300ms"},
      {1'500'000'000, "1.5s"},
      {3'300'000'000, "3.3s"},
      {(4 * 60 + 5) * 1'000'000'000LL, "4m5s"},
      {(4 * 60 + 5) * 1'000'000'000LL + 1'000'000, "4m5.001s"},
      {((5 * 60 + 6) * 60 + 7) * 1'000'000'000LL + 1'000'000, "5h6m7.001s"},
      {8 * 60 * 1'000'000'000LL + 1, "8m0.000000001s"},
      {3600 * 1'000'000'000LL, "1h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  // The magnitude of kMin is one more than kMax, so it does not fit in int64_t: a formatter that
  // simply negated the count would overflow on the last case.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.text) << c.ns;
}

TEST(Duration, ParsesAsGo) {
  const struct {
    const char* text;
    int64_t ns;
  } good[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xC2\xB5s", 12'000},  // micro sign
      {"12\xCE\xBCs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"15m", 15 * 60'000'000'000LL},
      {"16h", 16 * 3'600'000'000'000LL},
      {"3h30m", 12'600'000'000'000LL},
      {"10.5s4m", 4 * 60'000'000'000LL + 10'500'000'000},
      {"-2m3.4s", -(2 * 60'000'000'000LL + 3'400'000'000)},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"0.3333333333333333333h", 20 * 60'000'000'000LL},
      {"9007199254740993ns", (1LL << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"-9223372036854775808ns", kMin},
      {"0.100000000000000000000h", 6 * 60'000'000'000LL},
      {"0.830103483285477580700h", 49 * 60'000'000'000LL + 48'372'539'827},
  };
  for (const auto& c : good) {
    auto d = ParseDurationOrError(c.text);
    // ASSERT ends the test here, because the next line dereferences d.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }

  // A number without a unit, a unit without a number and an unknown unit have different texts. The
  // expected strings are raw literals, so \xc2 in them is four printed characters, while in the
  // input it is one byte. 9223372036854775808ns is one past kMax and fails, though the same digits
  // with a minus sign are kMin and parse above.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : bad) {
    auto d = ParseDurationOrError(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Message(), c.error);
    // The optional form must refuse the same inputs as the form with error texts.
    EXPECT_FALSE(ParseDuration(c.text).has_value());
  }
}

// Sets TZ for one test and puts the previous value back.
class TimeZone : public ::testing::Test {
 protected:
  // The value is copied into a string, since a later setenv may invalidate the pointer that getenv
  // returned.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // absent is removed again rather than set to "".
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  // No tzset call follows, so the code under test has to notice the change by itself.
  static void Use(const char* tz) { setenv("TZ", tz, 1); }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

constexpr int64_t kSep10 = 1599746587;  // 2020-09-10T14:03:07Z
constexpr int64_t kJan1 = 1577836800;   // 2020-01-01T00:00:00Z

TEST_F(TimeZone, AChangedZoneShowsAtOnceAlsoWhenSwitchedBack) {
  // The zone is loaded again only when TZ changed (or after a second).
  for (int round = 0; round < 2; ++round) {
    // POSIX zone strings count hours west of UTC as positive, so IST-5:30 lies east: 5.5 * 3600 =
    // 19800. XYZ3 below lies west and gives -10800.
    Use("IST-5:30");
    EXPECT_EQ(LocalOffsetSeconds(FromUnix(kSep10)), 19800);
    // The repeated call covers a lookup with TZ unchanged.
    EXPECT_EQ(LocalOffsetSeconds(FromUnix(kSep10)), 19800);
    Use("XYZ3");
    EXPECT_EQ(LocalOffsetSeconds(FromUnix(kSep10)), -10800);
    // TZ is briefly unset with no lookup in between; the next lookup must still see UTC0.
    unsetenv("TZ");
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(LocalOffsetSeconds(FromUnix(kSep10)), 0);
  }
}

TEST_F(TimeZone, RFC3339InUTCAndLocalZones) {
  Use("UTC0");
  EXPECT_EQ(FormatRFC3339(FromUnix(kSep10)), "2020-09-10T14:03:07Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(kSep10, 999'999'999)), "2020-09-10T14:03:07Z") << "truncated, not rounded";
  EXPECT_EQ(FormatRFC3339(FromUnix(kSep10), true), "2020-09-10T14:03:07Z") << "zero offset prints Z";
  // The instant is half a second before 1970. Seconds are floored, giving -1 and 23:59:59; cutting
  // toward zero would print 1970-01-01T00:00:00.
  EXPECT_EQ(FormatRFC3339(FromUnix(-1, 500'000'000)), "1969-12-31T23:59:59Z");

  // The first two rows share a zone but differ by an hour, because the offset belongs to the
  // instant and not just to the zone. The last row also moves the date back across the year
  // boundary.
  const struct {
    const char* tz;
    int64_t unix;
    const char* text;
    int offset;
  } zones[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSep10, "2020-09-10T16:03:07+02:00", 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJan1, "2020-01-01T01:00:00+01:00", 3600},
      {"IST-5:30", kSep10, "2020-09-10T19:33:07+05:30", 19800},
      {"XYZ3", kJan1, "2019-12-31T21:00:00-03:00", -10800},
  };
  for (const auto& z : zones) {
    Use(z.tz);
    EXPECT_EQ(LocalOffsetSeconds(FromUnix(z.unix)), z.offset) << z.tz;
    EXPECT_EQ(FormatRFC3339(FromUnix(z.unix), true), z.text) << z.tz;
    EXPECT_EQ(FormatRFC3339(FromUnix(z.unix)), FormatRFC3339(FromUnix(z.unix), false));
    auto back = ParseRFC3339(z.text);
    ASSERT_TRUE(back.has_value()) << z.text;
    EXPECT_EQ(Unix(*back), z.unix) << z.text;
  }
}

// The nano form drops trailing zeros, and the whole fraction when it is zero. The console form has
// exactly three digits, cut and not rounded, and writes its offset without a colon.
TEST_F(TimeZone, NanoAndConsoleForms) {
  Use("UTC0");
  const struct {
    int64_t nsec;
    const char* text;
  } nanos[] = {
      {0, "2020-09-10T14:03:07Z"},
      {1, "2020-09-10T14:03:07.000000001Z"},
      {123'456'700, "2020-09-10T14:03:07.1234567Z"},
      {500'000'000, "2020-09-10T14:03:07.5Z"},
  };
  for (const auto& n : nanos) {
    const Time t = FromUnix(kSep10, n.nsec);
    EXPECT_EQ(FormatRFC3339Nano(t), n.text);
    EXPECT_EQ(ParseRFC3339(n.text), t) << "round trip of " << n.text;
  }
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(-1, 500'000'000)), "1969-12-31T23:59:59.5Z");

  EXPECT_EQ(FormatConsoleTime(FromUnix(kSep10, 123'999'999)), "2020-09-10T14:03:07.123Z");
  EXPECT_EQ(FormatConsoleTime(FromUnix(kSep10)), "2020-09-10T14:03:07.000Z");
  Use("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatConsoleTime(FromUnix(kSep10, 123'999'999)), "2020-09-10T16:03:07.123+0200");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(kSep10, 120'000'000), true), "2020-09-10T16:03:07.12+02:00");
  Use("XYZ3");
  EXPECT_EQ(FormatConsoleTime(FromUnix(kJan1, 7'000'000)), "2019-12-31T21:00:00.007-0300");
}

TEST(Time, ZeroTimeWritesAndReadsAsYearOne) {
  EXPECT_TRUE(IsZero(ZeroTime()));
  EXPECT_FALSE(IsZero(FromUnix(0)));
  // -4,000,000,000 seconds falls in 1843, some twenty years after the sentinel.
  EXPECT_LT(ZeroTime(), FromUnix(-4'000'000'000LL)) << "before any instant after 1823";
  EXPECT_GT(Since(ZeroTime()), Duration(0)) << "no overflow";
  EXPECT_EQ(FormatRFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
  // The zero time is not shifted into the local zone, so this holds whatever TZ is.
  EXPECT_EQ(FormatRFC3339Nano(ZeroTime(), true), "0001-01-01T00:00:00Z");
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(IsZero(*zero));
}

// An offset is subtracted to reach UTC: 16:03:07+02:00 and 13:03:07-01:00 are both 14:03:07Z.
TEST(Time, ParseRFC3339AcceptsAndRejects) {
  const struct {
    const char* text;
    int64_t unix;
    int64_t nsec;
  } good[] = {
      {"2020-09-10T14:03:07Z", kSep10, 0},
      {"2020-09-10T16:03:07+02:00", kSep10, 0},
      {"2020-09-10T13:03:07-01:00", kSep10, 0},
      {"2020-09-10T14:03:07.1234567891Z", kSep10, 123'456'789},  // digits past ns dropped
      {"2020-09-10T14:03:07,5Z", kSep10, 500'000'000},
      {"2020-02-29T00:00:00Z", 1582934400, 0},
      {"1970-01-01T00:00:00Z", 0, 0},
  };
  for (const auto& c : good) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, FromUnix(c.unix, c.nsec)) << c.text;
  }
  // The offset "+0200" is refused, so console text with a nonzero offset cannot be read back by
  // this parser. The last two dates are well formed but outside what 64-bit nanoseconds can hold.
  for (const char* text : {"", "2020-09-10 14:03:07Z", "2020-09-10T14:03:07", "2020-09-10T14:03:07+0200",
                           "2020-09-10T14:03:07z", "2019-02-29T00:00:00Z", "2020-13-01T00:00:00Z",
                           "2020-09-10T24:00:00Z", "2020-09-10T14:03:60Z", "2020-09-10T14:03:07.Z",
                           "2020-09-10T14:03:07+24:00", "3000-01-01T00:00:00Z", "1500-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tulvo::rt

/*
 * Checks the values built into this program, the exact text of the banner and which stamps the
 * parser accepts.
 */
#include <gtest/gtest.h>

#include "tulvo-sync/common/version.h"

using namespace tulvo::agent::common;

TEST(BuildValues, NamesAndVersionOfThisBuild) {
  EXPECT_EQ(PackageType, "TulvoSync");
  EXPECT_EQ(PackageLabel, "Tulvo Sync Client");
  EXPECT_FALSE(std::string(TULVO_PROJECT_VERSION).empty());
  // Version must equal the macro the build passes in.
  EXPECT_EQ(Version, TULVO_PROJECT_VERSION);
  EXPECT_TRUE(BuildRevision.empty() || BuildRevision.size() == 40) << BuildRevision;
  EXPECT_TRUE(ParseBuildStamp(BuildStamp)) << BuildStamp;
}

TEST(VersionBanner, PrintsLabelVersionDateAndRevision) {
  EXPECT_EQ(VersionBanner("Tulvo Sync Client", "0.9.2", "2020-09-10T09:43:57", "abc"),
            "\n    Tulvo Sync Client (0.9.2)\n    Published on 10 Sep 20 09:43 +0000\n    Revision number abc\n\n");
  // A stamp that does not parse still gives a full banner, with the zero time in place of the
  // date.
  EXPECT_EQ(VersionBanner("L", "1", "not a stamp", "r"),
            "\n    L (1)\n    Published on 01 Jan 01 00:00 +0000\n    Revision number r\n\n");
  // An empty stamp prints the current time.
  std::string now = VersionBanner("L", "1", "", "r");
  EXPECT_NE(now.find("Published on "), std::string::npos);
  EXPECT_EQ(now.find("01 Jan 01"), std::string::npos);
}

TEST(ParseBuildStamp, RefusesWhatIsNotAStamp) {
  // Each text breaks one rule: empty, a space for the T, month 13, 29 February in a common year,
  // hour 24.
  for (const char* bad : {"", "2020-09-10 09:43:57", "2020-13-10T09:43:57", "2021-02-29T00:00:00", "2020-09-10T24:00:00"}) {
    EXPECT_FALSE(ParseBuildStamp(bad)) << bad;
  }
  // 18515 days * 86400 + 35037 seconds of the day = 1599731037.
  EXPECT_EQ(tulvo::rt::Unix(*ParseBuildStamp("2020-09-10T09:43:57")), 1599731037);
  EXPECT_TRUE(ParseBuildStamp("2024-02-29T23:59:59"));
}

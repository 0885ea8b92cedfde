/*
 * Checks the database look-ups on small in-memory documents: aliases, fallbacks to the default,
 * and the log line written when there is no default. No configuration file or running
 * configuration is involved.
 */
#include "common/config/databases.h"

#include <gtest/gtest.h>

namespace tulvo::config {
namespace {

nlohmann::json Doc(std::string_view text) { return nlohmann::json::parse(text); }

// One document holds every kind of entry. "toLite" needs two steps, by way of "toLite2" to "lite",
// and "num" shows that the number 5 becomes the text "5".
TEST(Databases, LookUps) {
  auto doc = Doc(R"({"defaults": {"database": "main"},
    "databases": {"main": {"driver": "mysql", "dsn": "x"}, "other": "main", "lite": {"driver": "sqlite3", "dsn": "/f.db"},
                  "half": {"driver": "sqlite3"}, "loopA": "loopB", "loopB": "loopA", "self": "self",
                  "toLite": "toLite2", "toLite2": "lite", "num": {"driver": "x", "dsn": 5}}})");
  Databases dbs = Databases::Load(doc);
  EXPECT_EQ(dbs.Default(), (Database{"mysql", "x"}));
  struct Case {
    std::string name;
    Database want;
  } cases[] = {
      {"main", {"mysql", "x"}},      {"other", {"mysql", "x"}}, {"none", {"mysql", "x"}},
      {"lite", {"sqlite3", "/f.db"}}, {"toLite", {"sqlite3", "/f.db"}},
      {"half", {"mysql", "x"}},      // no dsn: the default
      {"loopA", {"mysql", "x"}},     // an alias cycle ends on the default
      {"self", {"mysql", "x"}},      {"num", {"x", "5"}},
  };
  // The name is added to the message because all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(dbs.Get(c.name), c.want) << c.name;
}

TEST(Databases, NoDefaultIsLoggedAndGivesEmptyTexts) {
  // Three ways to have no default: no "defaults" at all, a name that "databases" lacks, and a
  // document that is not an object.
  for (const char* text : {R"({"databases": {"main": {"driver": "mysql", "dsn": "x"}}})",
                           R"({"defaults": {"database": "gone"}, "databases": {"main": {"driver": "mysql", "dsn": "x"}}})",
                           "[1,2]"}) {
    // Capturing starts before Load, since the line is written to standard error while loading.
    testing::internal::CaptureStderr();
    Databases dbs = Databases::Load(Doc(text));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dbs.Default(), Database{}) << text;
    EXPECT_NE(err.find("[FATAL] Could not find default database! Please make sure that databases are correctly "
                       "configured and started.\n"),
              std::string::npos)
        << err;
    // With no default, the fallback for an unknown name is itself a pair of empty texts.
    EXPECT_EQ(dbs.Get("anything"), Database{}) << text;
  }
  testing::internal::CaptureStderr();
  Databases::Load(Doc(R"({"defaults": {"database": "main"}, "databases": {"main": {"driver": "mysql", "dsn": "x"}}})"));
  // A usable default must load without writing anything.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tulvo::config

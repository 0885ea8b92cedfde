/*
 * Exercises both writers on real files in temporary folders, checking exact bytes, permission bits
 * and what stays on disk after a failure.
 */
#include "common/config/file/file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/testutil/tempdir.h"

namespace tulvo::config::file {
namespace {

namespace fs = std::filesystem;

using Folder = testutil::TempDir;

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the permission bits; st starts zeroed, so a failed stat gives 0 and can't pass for
// 0600.
unsigned Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Starts from an existing file with mode 0644 to show that saving replaces the content and
// tightens the mode as well.
TEST(Save, TwoSpaceIndentSortedKeysEscapesAndOwnerOnly) {
  Folder dir;
  std::string p = dir.path() + "/dovra.json";
  { std::ofstream(p) << "old"; }
  ::chmod(p.c_str(), 0644);
  auto v = nlohmann::json::parse(R"({"b": {"y": [1, 2.5, "<a&b>"], "x": true}, "a": null, "c": {}})");
  ASSERT_TRUE(Save(p, v).ok());
  EXPECT_EQ(Read(p),
            "{\n  \"a\": null,\n  \"b\": {\n    \"x\": true,\n    \"y\": [\n      1,\n      2.5,\n"
            "      \"\\u003ca\\u0026b\\u003e\"\n    ]\n  },\n  \"c\": {}\n}");
  EXPECT_EQ(Mode(p), 0600u);
  // No temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Save, AnEncodingErrorLeavesTheFileAlone) {
  Folder dir;
  std::string p = dir.path() + "/dovra.json";
  { std::ofstream(p) << "{}"; }
  // JSON has no notation for infinity, which makes this value impossible to encode.
  EXPECT_FALSE(Save(p, nlohmann::json{{"n", std::numeric_limits<double>::infinity()}}).ok());
  EXPECT_EQ(Read(p), "{}");
}

TEST(WriteIfNotExists, WritesOnlyAMissingFile) {
  Folder dir;
  std::string p = dir.path() + "/dovra.json";
  auto first = WriteIfNotExists(p, "sample");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(Mode(p), 0600u);
  // The second call succeeds but reports false, and the first text must survive.
  auto second = WriteIfNotExists(p, "other");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(Read(p), "sample");
  // The parent folders don't exist, so the file can't be created and the result is an error, not
  // false.
  auto bad = WriteIfNotExists(dir.path() + "/no/such/dir/f", "x");
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace tulvo::config::file

/*
 * Runs both path functions against real files, folders and symbolic links, built afresh in a
 * temporary folder by each test.
 */
#include "common/utils/filesystem/filesystem.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/status.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tulvo::filesystem {
namespace {

using TempDir = ::tulvo::testutil::TempDir;

TEST(CanonicalPath, KeepsResolvablePathsAsGiven) {
  TempDir d;
  ASSERT_FALSE(d.path().empty());
  std::filesystem::create_directory(d.path() + "/real");
  std::filesystem::create_directory_symlink(d.path() + "/real", d.path() + "/link");
  // The link and the trailing slash are the telling cases: returning the resolved path would
  // change both.
  for (std::string p : {d.path(), d.path() + "/real", d.path() + "/link", d.path() + "/real/"}) {
    auto r = CanonicalPath(p);
    EXPECT_OK(r.err) << p << ": " << r.err.String();
    EXPECT_EQ(r.path, p);  // absolute stays absolute, links are not replaced
  }
  auto e = CanonicalPath("");
  EXPECT_OK(e.err);
  EXPECT_EQ(e.path, "");
}

TEST(CanonicalPath, UnresolvablePathGivesErrorAndPath) {
  TempDir d;
  std::filesystem::create_directory_symlink(d.path() + "/nowhere", d.path() + "/dangling");
  // Three ways to fail: the last component is absent, a link exists but its target does not, or a
  // component in the middle is absent. All must count as "not exist" and still return the path
  // given.
  for (std::string p : {d.path() + "/missing", d.path() + "/dangling", d.path() + "/missing/deeper"}) {
    auto r = CanonicalPath(p);
    EXPECT_FALSE(r.err.ok()) << p;
    EXPECT_TRUE(rt::IsNotExist(r.err)) << r.err.String();
    EXPECT_EQ(r.path, p);
  }
}

TEST(SetHidden, SucceedsOnExistingFilesOnly) {
  TempDir d;
  std::string f = d.path() + "/.dovra";
  std::ofstream(f) << "x";
  // Both flag values must succeed and leave the file in place.
  EXPECT_OK(SetHidden(f, true));
  EXPECT_OK(SetHidden(f, false));
  EXPECT_TRUE(std::filesystem::exists(f));
  EXPECT_TRUE(rt::IsNotExist(SetHidden(d.path() + "/absent", true)));
}

}  // namespace
}  // namespace tulvo::filesystem

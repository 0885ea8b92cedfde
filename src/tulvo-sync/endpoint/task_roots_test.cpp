/*
 * Runs CheckTaskRoots over a table of URI pairs, with real folders and links on disk so that
 * resolving has something to follow. Each row gives the whole expected message, which fixes the
 * order of the checks as well as the wording.
 */
#include "tulvo-sync/endpoint/task_roots.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/testutil/tempdir.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::agent::endpoint;

namespace {

TEST(CheckTaskRoots, RefusesTheDataFolderAndNestedRoots) {
  testutil::TempDir d;
  const std::string data = d.Join("data");
  fs::create_directories(data);
  fs::create_directories(d.Join("a/b"));
  // Neither link's name shares a prefix with its target, so only the resolved form can reveal the
  // relation.
  fs::create_directory_symlink(d.Join("a/b"), d.Join("link-to-b"));
  fs::create_directory_symlink(data, d.Join("link-to-data"));
  const std::string a = d.Join("a"), b = d.Join("a/b");
  struct Case {
    std::string left, right, want;  // want empty: accepted
  };
  const std::vector<Case> cases = {
      {"fs://" + data, "db://", "the left folder " + data + " is the agent's data folder: choose a folder outside " + data},
      {"db://", "fs://" + data + "/", "the right folder " + data + "/ is the agent's data folder: choose a folder outside " + data},
      {"fs://" + data + "/task", "db://", "the left folder " + data + "/task lies inside the agent's data folder " + data + ": choose a folder outside it"},
      {"fs:///", "fs://" + a, "the left folder / holds the agent's data folder " + data + ": choose a folder outside it"},
      {"fs://" + d.path(), "db://", "the left folder " + d.path() + " holds the agent's data folder " + data + ": choose a folder outside it"},
      {"fs://" + d.Join("link-to-data"), "db://", "the left folder " + d.Join("link-to-data") + " is the agent's data folder: choose a folder outside " + data},
      {"fs://" + a, "fs://" + b, "the left folder " + a + " holds the right folder " + b + ": the task would sync a folder into itself"},
      {"fs://" + b, "fs://" + a, "the right folder " + a + " holds the left folder " + b + ": the task would sync a folder into itself"},
      {"fs://" + a, "fs://" + a + "/.", "the left and right folders are the same folder " + a},
      {"fs://" + d.Join("link-to-b"), "fs://" + b, "the left and right folders are the same folder " + d.Join("link-to-b")},
      {"fs://" + a, "fs://" + d.Join("link-to-b"), "the left folder " + a + " holds the right folder " + d.Join("link-to-b") + ": the task would sync a folder into itself"},
      // Siblings sharing a prefix are not nested.
      {"fs://" + a, "fs://" + a + "x", ""},
      {"fs://" + data + "x", "db://", ""},
      {"fs://" + b, "s3://bucket" + b, ""},
      {"not a uri", "fs://" + data, "the right folder " + data + " is the agent's data folder: choose a folder outside " + data},
  };
  for (const auto& c : cases) {
    // Success is compared as an empty text, and EXPECT lets the remaining rows run after a
    // mismatch.
    rt::Error err = CheckTaskRoots(c.left, c.right, data);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.want) << c.left << " <-> " << c.right;
  }
}

}  // namespace

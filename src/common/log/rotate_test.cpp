/*
 * Runs RotatingFile on real files in a temporary folder made for each fixture test. Limits of a
 * few bytes force rotations after one or two lines, and the backups joined with the live file are
 * compared with what was written. Other cases place files by hand to see which are pruned,
 * reopened or left alone, and one has several threads write at once.
 */
#include "common/log/rotate.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <regex>

#include <gtest/gtest.h>

#include "common/log/test_util.h"
#include "tests/testutil/status.h"

namespace tulvo::log {
namespace {

namespace fs = std::filesystem;

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

std::string Line(int i) { return fmt::format("line {:04} ........................\n", i); }  // 35 bytes

// Every file of the set, oldest first, then the live file.
std::string AllContent(const RotatingFile& f) {
  // Backups lists the newest first, so reversing it restores the order of writing.
  auto backups = f.Backups();
  std::reverse(backups.begin(), backups.end());
  std::string out;
  for (const auto& b : backups) out += testing::ReadFile(b);
  return out + testing::ReadFile(f.Path());
}

TEST_F(RotateTest, RotatesBySizeWithoutLosingOrSplittingLines) {
  // The folders a/b do not exist yet, so the first write has to create them. Zero for count and
  // age turns pruning off, which keeps the whole content available.
  RotatingFile f(RotateOptions{dir_ + "/a/b/sync.log", 0, 0, 0, 100});
  std::string want;
  for (int i = 0; i < 20; ++i) {
    ASSERT_OK(f.Write(Line(i))) << i;
    want += Line(i);
  }
  // 35-byte lines in files of at most 100 bytes: two lines a file.
  auto backups = f.Backups();
  // A third line would make 105 bytes, so 20 lines fill ten files: nine backups and the live one.
  EXPECT_EQ(backups.size(), 9u);
  for (const auto& b : backups) {
    EXPECT_EQ(fs::file_size(b), 70u) << b;
    EXPECT_TRUE(std::regex_match(fs::path(b).filename().string(),
                                 std::regex("sync-\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d\\.\\d{3}\\.log")))
        << b;
  }
  EXPECT_EQ(AllContent(f), want);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(RotateTest, PrunesByCountKeepingTheNewest) {
  RotatingFile f(RotateOptions{dir_ + "/sync.log", 0, 2, 0, 40});
  for (int i = 0; i < 10; ++i) ASSERT_OK(f.Write(Line(i)));
  auto backups = f.Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(testing::ReadFile(backups[0]), Line(8));
  EXPECT_EQ(testing::ReadFile(backups[1]), Line(7));
  EXPECT_EQ(testing::ReadFile(f.Path()), Line(9));
}

TEST_F(RotateTest, PrunesByAgeAndLeavesOtherFilesAlone) {
  auto touch = [&](const std::string& name, int daysAgo) {
    std::string p = dir_ + "/" + name;
    { std::ofstream(p) << name; }
    // Pruning reads the modification time, so the age is set here; the 2020 dates in the names
    // play no part in it.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * daysAgo));
    return p;
  };
  const std::string old1 = touch("sync-2020-01-01T00-00-00.000.log", 40);
  const std::string old2 = touch("sync-2020-01-02T00-00-00.000.log", 31);
  const std::string recent = touch("sync-2020-01-03T00-00-00.000.log", 29);
  // These three are old enough to be removed but are not backups of sync.log: one has no stamp,
  // one lacks the milliseconds and one has another stem.
  const std::string other1 = touch("sync-task.log", 90);
  const std::string other2 = touch("sync-2020-01-01T00-00-00.log", 90);
  const std::string other3 = touch("dovra-2020-01-01T00-00-00.000.log", 90);
  RotatingFile f(SyncLogOptions(dir_));
  ASSERT_OK(f.Write("x\n"));  // opening prunes
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old2));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(other1));
  EXPECT_TRUE(fs::exists(other2));
  EXPECT_TRUE(fs::exists(other3));
  ASSERT_OK(f.Rotate());
  // The two are the recent file and the one just rotated out, which holds "x".
  EXPECT_EQ(f.Backups().size(), 2u);
}

TEST_F(RotateTest, ReopensExistingFilesAndGivesHugeLinesAFileOfTheirOwn) {
  const std::string path = dir_ + "/sync.log";
  { std::ofstream(path) << "old\n"; }
  {
    RotatingFile f(RotateOptions{path, 0, 0, 0, 10});
    // Four bytes on disk plus four new ones make 8, within the limit of 10.
    ASSERT_OK(f.Write("new\n"));  // fits: appended
    EXPECT_EQ(testing::ReadFile(path), "old\nnew\n");
    EXPECT_TRUE(f.Backups().empty());
    const std::string huge(50, 'h');
    // 8 + 50 passes the limit, so the old content moves aside and the huge line starts an empty
    // file. The next write rotates again, as 50 + 2 is also too much.
    ASSERT_OK(f.Write(huge));
    EXPECT_EQ(testing::ReadFile(path), huge);
    ASSERT_OK(f.Write("z\n"));
    EXPECT_EQ(testing::ReadFile(path), "z\n");
    EXPECT_EQ(f.Backups().size(), 2u);
  }
  // An existing file that is already full is moved aside before writing.
  RotatingFile g(RotateOptions{path, 0, 0, 0, 3});
  // The live file holds 2 bytes and 3 more would make 5, over the limit of 3, so the open itself
  // rotates and adds a third backup.
  ASSERT_OK(g.Write("ab\n"));
  EXPECT_EQ(testing::ReadFile(path), "ab\n");
  EXPECT_EQ(g.Backups().size(), 3u);
  EXPECT_EQ(testing::ReadFile(g.Backups()[0]), "z\n");
}

TEST_F(RotateTest, ConcurrentWritersKeepEveryLineWhole) {
  // Each line is 13 bytes, so 76 fit in a file and the 1200 lines cause 15 rotations while the
  // threads compete.
  RotatingFile f(RotateOptions{dir_ + "/sync.log", 0, 0, 0, 1000});
  constexpr int kThreads = 8, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kLines; ++i) (void)f.Write(fmt::format("t{} line {:04}\n", t, i));  // the test counts the lines that arrived
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<std::string> seen;
  std::stringstream ss(AllContent(f));
  for (std::string line; std::getline(ss, line);) seen.insert(line);
  // The multiset keeps duplicates, so the total together with a count of one for each expected
  // line rules out lost, doubled and torn lines.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen.count(fmt::format("t{} line {:04}", t, i)), 1u);
  }
}

TEST(Rotate, Defaults) {
  auto s = SyncLogOptions("/x");
  EXPECT_EQ(s.path, "/x/sync.log");
  EXPECT_EQ(s.maxSizeMB, 50);
  EXPECT_EQ(s.maxBackups, 8);
  EXPECT_EQ(s.maxAgeDays, 30);
  // The constructor touches no file, so the folder /x need not exist.
  EXPECT_EQ(RotatingFile(s).MaxSizeBytes(), 50 * 1024 * 1024);
  auto d = DovraLogOptions("/y");
  EXPECT_EQ(d.path, "/y/dovra.log");
  EXPECT_EQ(d.maxSizeMB, 10);
  EXPECT_EQ(d.maxBackups, 100);
  EXPECT_EQ(d.maxAgeDays, 28);
}

}  // namespace
}  // namespace tulvo::log

/*
 * Exercises BoltStore against real files in temporary directories. The first test walks the
 * ordinary path: versions go in through Put and come back through List and Retrieve. The second
 * reaches under the store with boltdb to plant an undecodable entry, then checks the JSON form.
 * The last forks a child that holds the file open, with two pipes setting the order: the child
 * reports its hold, the parent tries the store, then lets the child go.
 */
#include "common/config/file/versions.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/boltdb/boltdb.h"

namespace tulvo::config::file {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the six X's inside t itself, so t is the created directory's name on return; a
// failure gives an empty string.
std::string MakeTempDir() {
  std::string t = (fs::temp_directory_path() / "tulvo-versions-XXXXXX").string();
  return ::mkdtemp(t.data()) ? t : "";
}

struct Store {
  ~Store() { fs::remove_all(dir); }
  // Declared before store because members are initialised in declaration order and store's path is
  // built from dir.
  std::string dir = MakeTempDir();
  BoltStore store{dir + "/configs-versions.db"};
};

std::vector<uint64_t> Ids(const rt::Result<std::vector<Version>>& r) {
  std::vector<uint64_t> ids;
  if (r.has_value())
    for (const auto& v : *r) ids.push_back(v.Id);
  return ids;
}

TEST(BoltStore, PutNumbersListsNewestFirstAndRetrieves) {
  Store s;
  for (int i = 1; i <= 3; ++i) {
    Version v{.Date = rt::Now(), .User = "u" + std::to_string(i), .Log = "log", .Data = {{"n", i}}};
    ASSERT_TRUE(s.store.Put(v).ok());
    EXPECT_EQ(v.Id, static_cast<uint64_t>(i));
  }
  // With ids 1 to 3 stored, offset 2 starts at 2 and goes down to 1, while offset 5 lies past the
  // newest and gives an empty list rather than an error.
  struct Case {
    uint64_t offset, limit;
    std::vector<uint64_t> want;
  } cases[] = {
      {0, 10, {3, 2, 1}}, {2, 10, {2, 1}}, {5, 10, {}}, {0, 2, {3, 2}}, {0, 0, {3}}, {1, 10, {1}},
  };
  for (const auto& c : cases) {
    auto got = s.store.List(c.offset, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Ids(got), c.want) << c.offset << "," << c.limit;
  }
  auto two = s.store.Retrieve(2);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(two->User, "u2");
  EXPECT_EQ(two->Data, (nlohmann::json{{"n", 2}}));
  EXPECT_FALSE(s.store.Retrieve(4).has_value());
  EXPECT_FALSE(s.store.Retrieve(0).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(s.store.FileName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BoltStore, StoredFormAndEntriesThatDoNotDecode) {
  Store s;
  Version v{.Date = rt::FromUnix(1700000000, 120000000), .User = "cli", .Log = "Initialize", .Data = {{"b", "<"}, {"a", 1}}};
  ASSERT_TRUE(s.store.Put(v).ok());
  // A foreign entry between good ones is skipped but counts towards the limit.
  {
    auto db = boltdb::Open(s.store.FileName, 0600);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)
                    ->Update([](boltdb::Tx& tx) -> rt::Error {
                      std::string key(8, '\0');
                      key[7] = 2;
                      // Raising the sequence along with the planted id 2 makes the next Put take 3
                      // instead of writing over it.
                      TULVO_RETURN_IF_ERROR(tx.Bucket("versions")->SetSequence(2));
                      return tx.Bucket("versions")->Put(key, "not json");
                    })
                    .ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  Version w{.Date = rt::Now(), .User = "x", .Log = "y", .Data = nlohmann::json::object()};
  ASSERT_TRUE(s.store.Put(w).ok());
  EXPECT_EQ(w.Id, 3u);
  EXPECT_EQ(Ids(s.store.List(0, 10)), (std::vector<uint64_t>{3, 1}));
  // The limit of 2 is spent on 3 and the undecodable 2, so 1 is not reached.
  EXPECT_EQ(Ids(s.store.List(0, 2)), (std::vector<uint64_t>{3}));
  EXPECT_FALSE(s.store.Retrieve(2).has_value());

  std::string text = v.ToJSON();
  std::string date = rt::FormatRFC3339Nano(v.Date, true);
  EXPECT_EQ(text, R"({"Id":1,"Date":")" + date + R"(","User":"cli","Log":"Initialize","Data":{"a":1,"b":"\u003c"}})");
  EXPECT_NE(date.find(".12"), std::string::npos) << date;
  auto back = Version::FromJSON(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Date, v.Date);
}

// Another process holding the file: every operation fails after its wait,
// and what was stored before is still there once it lets go.
TEST(BoltStore, AnotherProcessHoldingTheFile) {
  Store s;
  Version v{.Date = rt::Now(), .User = "u", .Log = "l", .Data = {{"k", 1}}};
  ASSERT_TRUE(s.store.Put(v).ok());
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = boltdb::Open(s.store.FileName, 0600);
    char c = db.has_value() ? 'y' : 'n';
    (void)!::write(toParent[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);  // until the parent is done
    // Leaves without running destructors, so the child's copy of s does not delete the directory
    // the parent still uses.
    std::_Exit(0);
  }
  char c = 0;
  // Blocks until the child has reported on its open; an operation timed before that could miss the
  // hold.
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto start = std::chrono::steady_clock::now();
  Version w{.Date = rt::Now(), .User = "u", .Log = "l", .Data = {}};
  rt::Error put = s.store.Put(w);
  auto waited = std::chrono::steady_clock::now() - start;
  auto list = s.store.List(0, 10);
  (void)!::write(toChild[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(put.ok());
  EXPECT_TRUE(put.Is(boltdb::ErrTimeout())) << put.Message();
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_FALSE(list.has_value());
  // Only id 1 is listed, so the Put that timed out stored nothing.
  EXPECT_EQ(Ids(s.store.List(0, 10)), (std::vector<uint64_t>{1}));
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

}  // namespace
}  // namespace tulvo::config::file

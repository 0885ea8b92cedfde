#include "common/boltdb/handler/handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/testutil/child.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::boltdb {
namespace {

// Started again as "<test> --hold-store <path>", the test binary opens the
// store, says "ready" and keeps it (and its lock) until it is killed.
struct HoldStore {
  HoldStore() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t at = 0; at < cmd.size();) {
      size_t end = cmd.find('\0', at);
      args.push_back(cmd.substr(at, end - at));
      at = end + 1;
    }
    if (args.size() != 3 || args[1] != "--hold-store") return;
    auto db = Open(args[2], 0600);
    if (!db) _exit(10);
    if (::write(1, "ready\n", 6) != 6) _exit(11);
    for (;;) ::pause();
  }
} holdStore;

rt::Error PutOne(DB& db, const std::string& key) {
  return db.Update([&](Tx& tx) -> rt::Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    return (*b)->Put(key, "v");
  });
}

class HandlerTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  const std::string path_ = dir_.Join("store.db");
};

TEST_F(HandlerTest, DAOsOnOnePathShareOneStoreAndOneCloseEndsItForAll) {
  auto one = NewDAO("boltdb", path_, "p");
  auto two = NewDAO("boltdb", path_, "p");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);
  ASSERT_NE(one->DB(), nullptr);
  EXPECT_EQ(one->DB(), two->DB());
  EXPECT_EQ(one->GetConn(), two->GetConn());
  EXPECT_EQ(one->Driver(), "boltdb");
  EXPECT_EQ(one->Prefix(), "p");
  EXPECT_OK(one->Init(nullptr));
  ASSERT_OK(PutOne(*two->DB(), "k"));

  // Another thread keeps writing through the second DAO while the first
  // closes the store: it sees "database not open", never a freed store.
  std::atomic<int> writes{0};
  rt::Error last;
  std::thread writer([&] {
    for (int i = 0;; ++i) {
      auto db = two->DB();
      rt::Error e = PutOne(*db, "k" + std::to_string(i));
      if (!e.ok()) {
        last = e;
        return;
      }
      ++writes;
    }
  });
  while (writes < 20) std::this_thread::yield();
  EXPECT_OK(one->CloseConn());
  writer.join();
  EXPECT_TRUE(last.Is(ErrDatabaseNotOpen())) << last.String();
  EXPECT_TRUE(two->DB()->View([](Tx&) { return rt::Error{}; }).Is(ErrDatabaseNotOpen()));
  EXPECT_OK(two->CloseConn());  // already closed and forgotten

  // The next DAO opens the file again, with what was written.
  auto three = NewDAO("boltdb", path_, "p");
  ASSERT_NE(three, nullptr);
  rt::Error found = three->DB()->View([](Tx& tx) -> rt::Error {
    Bucket* b = tx.Bucket("b");
    return b && b->Get("k") ? rt::Error{} : rt::Error::New("lost");
  });
  EXPECT_OK(found);
  EXPECT_OK(three->CloseConn());
}

TEST_F(HandlerTest, DBIsNoneForAConnectionThatIsNotAStore) {
  auto h = NewDAO("boltdb", path_, "");
  ASSERT_NE(h, nullptr);
  auto store = h->GetConn();
  auto sqlite = NewDAO("sqlite3", dir_.Join("x.db"), "");
  ASSERT_NE(sqlite, nullptr);  // a handler over any kind of connection
  EXPECT_EQ(sqlite->DB(), nullptr);
  h->SetConn(sqlite->GetConn());
  EXPECT_EQ(h->DB(), nullptr);
  h->SetConn(nullptr);
  EXPECT_EQ(h->DB(), nullptr);
  EXPECT_OK(sqlite->CloseConn());
  h->SetConn(store);
  EXPECT_OK(h->CloseConn());
}

TEST_F(HandlerTest, OpeningWaitsFiveSecondsForAnotherProcessesLock) {
  testutil::Child holder("/proc/self/exe", {"--hold-store", path_});
  ASSERT_TRUE(holder.ReadUntil([](const std::string& l) { return l == "ready"; }));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NewDAO("boltdb", path_, ""), nullptr);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(30));

  // Let go of within the wait: the open succeeds.
  std::shared_ptr<Handler> got;
  std::thread opener([&] { got = NewDAO("boltdb", path_, ""); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.Kill();
  opener.join();
  ASSERT_NE(got, nullptr);
  EXPECT_OK(PutOne(*got->DB(), "k"));
  EXPECT_OK(got->CloseConn());
}

}  // namespace
}  // namespace tulvo::boltdb

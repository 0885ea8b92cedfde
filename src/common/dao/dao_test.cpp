/*
 * Checks the pool sizing and the shared connections behind getConn, with real SQLite and key-value
 * files in a temporary directory and no MySQL server. Connections are compared by pointer: getConn
 * twice with one pair must give the same object, and after a close a different one. The registry
 * of open connections outlives a single test, so the tests close what they opened before they end.
 */
#include "common/dao/dao.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/boltdb/boltdb.h"
#include "common/dao/sqldb/db.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::dao {
namespace {

const rt::Context kBg = rt::Background();

// The percentages apply in integer steps. For a server limit of 151, 151 * 90 / 100 = 135; one DAO
// gets 135 * 5 / 100 = 6 open and 6 * 25 / 100 = 1 idle. The weight multiplies before the last
// division, so two DAOs get 135 * 10 / 100 = 13, not twice 6.
TEST(PoolLimitsTest, FollowTheServerLimitAndTheSharingDAOs) {
  struct Case {
    int64_t serverMax;
    int weight;
    PoolLimits want;
  };
  for (const auto& c : std::vector<Case>{{151, 1, {6, 1}},
                                         {151, 2, {13, 3}},
                                         {151, 3, {20, 5}},
                                         {1000, 1, {45, 11}},
                                         {1000, 4, {180, 45}},
                                         // 5% of 90% of a small limit rounds to 0, which would
                                         // mean no limit: one connection instead.
                                         {20, 1, {1, 0}},
                                         {0, 1, {1, 0}}}) {
    SCOPED_TRACE(testing::Message() << c.serverMax << " x " << c.weight);
    EXPECT_EQ(MySQLPoolLimits(c.serverMax, c.weight), c.want);
  }
  EXPECT_EQ(MySQLPoolLimits(kMySQLFallbackMaxConnections, 1), (PoolLimits{6, 1}));
}

class ConnTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.Join(name); }
  testutil::TempDir dir_;
};

TEST_F(ConnTest, OneConnectionPerDriverAndDSN) {
  auto a = getConn("sqlite3", File("a.db"));
  auto again = getConn("sqlite3", File("a.db"));
  auto b = getConn("sqlite3", File("b.db"));
  ASSERT_OK(a);
  ASSERT_OK(again);
  ASSERT_OK(b);
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *b);
  ASSERT_NE(SQLPool(*a), nullptr);
  EXPECT_EQ(Store(*a), nullptr);
  // The same file under another driver is another connection.
  auto store = getConn("boltdb", File("s.db"));
  ASSERT_OK(store);
  EXPECT_NE(Store(*store), nullptr);
  EXPECT_EQ(SQLPool(*store), nullptr);
  // One close is enough for a and again, which are the same connection.
  EXPECT_OK(closeConn(*a));
  EXPECT_OK(closeConn(*b));
  EXPECT_OK(closeConn(*store));
}

TEST_F(ConnTest, BadRequestsRecordNothing) {
  auto wrong = getConn("postgres", File("a.db"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "wrong driver");

  // The parent folders do not exist yet, so neither driver can create its file. The driver name in
  // the path gives each round a folder of its own.
  for (const std::string driver : {"sqlite3", "boltdb"}) {
    SCOPED_TRACE(driver);
    const std::string path = File(driver + "/later/x.db");
    auto missing = getConn(driver, path);
    ASSERT_FALSE(missing);
    // Nothing was recorded: once the folder is there, the next call opens it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto opened = getConn(driver, path);
    ASSERT_OK(opened);
    EXPECT_OK(closeConn(*opened));
  }
  auto badDSN = getConn("mysql", "no slash");
  ASSERT_FALSE(badDSN);
  EXPECT_TRUE(badDSN.error().Message().starts_with("invalid DSN"));
}

TEST_F(ConnTest, StoreFilesAreOpenedForTheOwnerOnly) {
  auto store = getConn("boltdb", File("s.db"));
  ASSERT_OK(store);
  struct stat st{};
  ASSERT_EQ(::stat(File("s.db").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_OK(closeConn(*store));
}

TEST_F(ConnTest, ClosingThroughOneDAOClosesForAllAndTheNextGetOpensAnew) {
  struct Case {
    std::string driver;
    std::string file;
  };
  for (const auto& c : {Case{"sqlite3", "c.db"}, Case{"boltdb", "c.bolt"}}) {
    SCOPED_TRACE(c.driver);
    auto first = getConn(c.driver, File(c.file));
    auto second = getConn(c.driver, File(c.file));
    ASSERT_OK(first);
    ASSERT_OK(second);
    // Both handlers hold the same connection, as two DAOs on one database would.
    Handler one(*first, c.driver, "p"), two(*second, c.driver, "p");
    EXPECT_OK(one.Init(nullptr));
    EXPECT_EQ(one.Driver(), c.driver);
    EXPECT_EQ(one.Prefix(), "p");

    EXPECT_OK(one.CloseConn());
    // The closed connection is still held by two, so using it is valid and must give the driver's
    // own "closed" error.
    if (c.driver == "sqlite3") {
      auto r = SQLPool(two.GetConn())->Exec(kBg, "CREATE TABLE t (x)");
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(sqldb::ErrDBClosed()));
    } else {
      rt::Error e = Store(two.GetConn())->Update([](boltdb::Tx& tx) {
        auto b = tx.CreateBucket("b");
        return b ? rt::Error{} : b.error();
      });
      EXPECT_TRUE(e.Is(boltdb::ErrDatabaseNotOpen())) << e.String();
    }
    // Closing again, through the other DAO, finds nothing registered.
    EXPECT_OK(two.CloseConn());

    auto reopened = getConn(c.driver, File(c.file));
    ASSERT_OK(reopened);
    // first still keeps the old connection object alive, so a new one cannot reuse its address and
    // the pointers are sure to differ.
    EXPECT_NE(*reopened, *first);
    EXPECT_OK(closeConn(*reopened));
  }
}

TEST_F(ConnTest, SetConnReplacesTheConnection) {
  auto a = getConn("sqlite3", File("a.db"));
  auto b = getConn("sqlite3", File("b.db"));
  ASSERT_OK(a);
  ASSERT_OK(b);
  Handler h(*a, "sqlite3", "");
  // Replacing a connection does not close the old one; the IsClosed check on a below relies on
  // that.
  h.SetConn(*b);
  EXPECT_EQ(h.GetConn(), *b);
  h.SetConn(nullptr);
  EXPECT_EQ(h.GetConn(), nullptr);
  EXPECT_OK(h.CloseConn());  // no connection: nothing to close
  EXPECT_FALSE(SQLPool(*a)->IsClosed());
  EXPECT_OK(closeConn(*a));
  EXPECT_OK(closeConn(*b));
}

}  // namespace
}  // namespace tulvo::dao

// The "mysql" paths against a real MariaDB server: one server for the whole
// binary (ctest runs it as one test), every case on a database of its own.
#include <gtest/gtest.h>

#include "common/dao/dao.h"
#include "common/dao/sqldb/db.h"
#include "common/sql/sql.h"
#include "rt/uuid.h"
#include "tests/fakes/mariadb/mariadb.h"
#include "tests/testutil/ports.h"
#include "tests/testutil/status.h"
#include "tests/testutil/wait.h"

namespace tulvo::sql {
namespace {

const rt::Context kBg = rt::Background();
using sqldb::Value;

// ServerEnvironment sets both before the first case runs. An empty skipReason means the server
// started; otherwise it holds the text each case is skipped with.
fakes::MariaDBServer* server = nullptr;
std::string skipReason;

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server = new fakes::MariaDBServer;
    skipReason = server->Start();
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};
// Registered while statics are initialised, so the server starts before the first case. GoogleTest
// owns the environment and deletes it; the variable exists only to make the call happen.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

class MariaDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves the test body out, but TearDown still runs, with daos_ empty.
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    // The first eight characters of a UUID keep cases apart on the shared server, where TearDown
    // closes connections but drops no database.
    db_ = "tulvo_" + rt::NewUUID().substr(0, 8);
  }
  void TearDown() override {
    for (auto& d : daos_) (void)d->CloseConn();  // the first closes the shared pool; the rest find it gone
  }

  // Gives null when NewDAO does. A DAO that did open is kept until TearDown, so a case need not
  // close it, and several opened on one name stay alive together.
  std::shared_ptr<DAO> Open(const std::string& dbName, const std::string& prefix = "") {
    auto d = NewDAO("mysql", server->DSN(dbName), prefix);
    if (d) daos_.push_back(d);
    return d;
  }
  // Statements the server has prepared since it started.
  static int64_t Prepares() {
    // The answer is a name, a tab and a number: from "Com_stmt_prepare\t12\n" the part after the
    // tab is "12\n", and stoll stops at the newline, giving 12. The counter covers the whole
    // server, so callers compare two readings.
    std::string line = server->Root("SHOW GLOBAL STATUS LIKE 'Com_stmt_prepare'");
    auto tab = line.find('\t');
    return tab == std::string::npos ? -1 : std::stoll(line.substr(tab + 1));
  }
  // Root's answer once it is `want` (a connection that closed may still be
  // listed for a moment), or the last answer after five seconds.
  static std::string RootEventually(const std::string& sql, const std::string& want) {
    // Lives outside the lambda that assigns it at each poll, so after a timeout the last answer
    // shows in the caller's failed comparison.
    std::string got;
    (void)testutil::WaitFor([&] { return (got = server->Root(sql)) == want; }, std::chrono::seconds(5));  // the caller compares
    return got;
  }

  std::string db_;
  std::vector<std::shared_ptr<DAO>> daos_;
};

TEST_F(MariaDBTest, AMissingDatabaseIsCreatedAndUsed) {
  // Absence is checked first, or finding the database after Open would not prove that Open created
  // it. Root gives "" for no rows and ends a row with a newline.
  ASSERT_EQ(server->Root("SHOW DATABASES LIKE '" + db_ + "'"), "");
  auto d = Open(db_, "idm");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(server->Root("SHOW DATABASES LIKE '" + db_ + "'"), db_ + "\n");
  auto row = d->DB()->QueryRow(kBg, "SELECT DATABASE()");
  ASSERT_OK(row);
  EXPECT_EQ((*row)[0], Value(db_));
  auto version = d->Version();
  ASSERT_OK(version);
  EXPECT_TRUE(version->find("MariaDB") != std::string::npos) << *version;
  // Only the pool of the database stays open: the one that created it is gone.
  EXPECT_EQ(RootEventually("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'test' AND DB IS NULL", "0\n"), "0\n");
}

TEST_F(MariaDBTest, ADatabaseNameWithABacktickIsExactlyThatName) {
  // Inside a quoted identifier a backtick has to be doubled; left single, it would end the name
  // and the rest would run as statements. With the 14 characters of db_ the name has 40, within
  // the server's limit of 64.
  const std::string name = db_ + "`; DROP DATABASE mysql; --";
  auto d = Open(name);
  ASSERT_NE(d, nullptr);
  // The pattern finds whatever was created under this prefix, so a shortened or altered name shows
  // up as a different answer instead of as none.
  EXPECT_EQ(server->Root("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE '" + db_ + "%'"),
            name + "\n");
  EXPECT_EQ(server->Root("SHOW DATABASES LIKE 'mysql'"), "mysql\n");
  auto row = d->DB()->QueryRow(kBg, "SELECT DATABASE()");
  ASSERT_OK(row);
  EXPECT_EQ((*row)[0], Value(name));
}

TEST_F(MariaDBTest, PoolLimitsFollowTheServerAndTheSharingDAOs) {
  // The limits expected below hold for this setting alone.
  ASSERT_EQ(server->Root("SELECT @@max_connections"), "151\n");
  struct Want {
    int open, idle;
  };
  std::shared_ptr<sqldb::DB> pool;
  // Each round opens one more DAO on the same database while daos_ keeps the earlier ones. With
  // one, two and three sharing, the open limit goes 6, 13, 20 and the idle limit 1, 3, 5, all read
  // from the pool the first DAO got.
  for (const Want& w : {Want{6, 1}, Want{13, 3}, Want{20, 5}}) {
    auto d = Open(db_);
    ASSERT_NE(d, nullptr);
    if (!pool) pool = d->DB();
    EXPECT_EQ(d->DB(), pool);
    sqldb::Stats s = pool->GetStats();
    EXPECT_EQ(s.maxOpenConnections, w.open);
    EXPECT_EQ(s.maxIdleConnections, w.idle);
  }
}

TEST_F(MariaDBTest, EachTextIsPreparedOncePerConnection) {
  auto d = Open(db_, "p");
  ASSERT_NE(d, nullptr);
  ASSERT_OK(d->DB()->Exec(kBg, "CREATE TABLE p_t (x INT)"));
  d->Prepare("insert", std::string("INSERT INTO %PREFIX%_t VALUES (?)"));
  d->Prepare("same", ValuesBuilder([](DAO&, const sqldb::Args&) { return std::string("INSERT INTO %%PREFIX%%_t VALUES (?)"); }));
  // Read before the first GetStmt, so the one prepare expected below is inside the difference.
  int64_t before = Prepares();
  auto a = d->GetStmt("insert");
  auto b = d->GetStmt("insert");
  auto c = d->GetStmt("same");  // another builder, the same final text
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(c);
  // Equal final text gives the very same statement object, whichever name or builder it came from.
  // The SQLite DAO instead makes a new one per call.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // Run one after another, these reuse the connection that already has the statement, so the count
  // stays at 1.
  for (int i = 0; i < 10; ++i) ASSERT_OK((*a)->Exec(kBg, {i}));
  EXPECT_EQ(Prepares() - before, 1);

  // With the one connection busy, the statement runs on a second one and is
  // prepared there, once.
  auto rows = d->DB()->QueryRows(kBg, "SELECT x FROM p_t");
  ASSERT_OK(rows);
  // One of ten rows is read, so the result is still open and keeps its connection from the pool
  // until Close.
  ASSERT_TRUE(rows->Next());
  for (int i = 0; i < 5; ++i) ASSERT_OK((*a)->Exec(kBg, {i}));
  EXPECT_EQ(Prepares() - before, 2);
  EXPECT_OK(rows->Close());
  auto count = d->DB()->QueryRow(kBg, "SELECT COUNT(*) FROM p_t");
  ASSERT_OK(count);
  // Ten rows from the first connection and five from the second.
  EXPECT_EQ((*count)[0], Value(15));
}

TEST_F(MariaDBTest, ConcatAndHashRunAndLockReturnsAtOnce) {
  auto d = Open(db_);
  ASSERT_NE(d, nullptr);
  // The five arguments fill the placeholders from left to right: a, b for Concat, a, b for the
  // first Hash, ab for the second. Both digests must be equal, which shows that Hash joins its
  // expressions before hashing.
  auto row = d->DB()->QueryRow(kBg, "SELECT " + d->Concat({"?", "?"}) + ", " + d->Hash({"?", "?"}) + ", " + d->Hash({"?"}),
                               {"a", "b", "a", "b", "ab"});
  ASSERT_OK(row);
  // The same digest as the SQLite dialect gives.
  EXPECT_EQ(*row, (std::vector<Value>{"ab", "da23614e02469a0d7c7bd1bdab5c9c474b1904dc", "da23614e02469a0d7c7bd1bdab5c9c474b1904dc"}));
  d->Lock();
  d->Lock();  // no lock for MySQL: a second one does not wait
  d->Unlock();
}

TEST_F(MariaDBTest, ValuesKeepTheirTypesBothWays) {
  auto d = Open(db_);
  ASSERT_NE(d, nullptr);
  ASSERT_OK(d->DB()->Exec(kBg, "CREATE TABLE v (i BIGINT, u BIGINT UNSIGNED, f DOUBLE, s TEXT, n INT, b BOOL, d DECIMAL(5,2))"));
  const std::string hostile = "x'); DROP TABLE v; -- ";
  const std::string longText(5000, 'z');
  // The unsigned literal is 2^64 - 1, too large for a signed 64-bit integer, and is written into
  // the text instead of bound.
  ASSERT_OK(d->DB()->Exec(kBg, "INSERT INTO v VALUES (?, 18446744073709551615, ?, ?, ?, ?, 1.5)", {-7, 2.25, hostile, nullptr, true}));
  ASSERT_OK(d->DB()->Exec(kBg, "INSERT INTO v (i, s) VALUES (?, ?)", {8, longText}));
  // The large unsigned number comes back as text, true as 1 because BOOL is a small integer
  // column, and 1.5 as "1.50" because DECIMAL(5,2) keeps two decimals.
  const std::vector<Value> want{-7, "18446744073709551615", 2.25, hostile, Value(), 1, "1.50"};
  // The binary protocol (a statement) and the text one (no arguments).
  auto st = d->DB()->Prepare(kBg, "SELECT i, u, f, s, n, b, d FROM v WHERE i = ?");
  ASSERT_OK(st);
  auto bin = (*st)->QueryRow(kBg, {-7});
  ASSERT_OK(bin);
  EXPECT_EQ(*bin, want);
  auto text = d->DB()->QueryRow(kBg, "SELECT i, u, f, s, n, b, d FROM v WHERE i = -7");
  ASSERT_OK(text);
  EXPECT_EQ(*text, want);
  // Runs the same statement again with another key: the long text must arrive whole after a row of
  // short values.
  auto big = (*st)->QueryRow(kBg, {8});
  ASSERT_OK(big);
  EXPECT_EQ((*big)[3], Value(longText));

  auto dup = d->DB()->Exec(kBg, "CREATE TABLE v (x INT)");
  ASSERT_FALSE(dup);
  ASSERT_NE(dup.error().As<sqldb::MySQLError>(), nullptr);
  // 1050 is the server's code for a table that already exists; callers can test the number without
  // parsing the message.
  EXPECT_EQ(dup.error().As<sqldb::MySQLError>()->number, 1050u);
  EXPECT_EQ(dup.error().Message(), "Error 1050 (42S01): Table 'v' already exists");
  // No matching row is an error of its own kind, not an empty row.
  auto none = (*st)->QueryRow(kBg, {99});
  EXPECT_TRUE(!none && none.error().Is(ErrNoRows()));
}

TEST_F(MariaDBTest, ClosingThroughOneDAOGivesTheOthersErrors) {
  auto one = Open(db_);
  auto two = Open(db_);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  two->Prepare("q", std::string("SELECT 1"));
  // Taken before the close, so the failure below is that of a statement already in hand.
  auto kept = two->GetStmt("q");
  ASSERT_OK(kept);
  EXPECT_OK(one->CloseConn());
  auto late = (*kept)->QueryRow(kBg);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(sqldb::ErrDBClosed()));
  auto version = two->Version();
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().Is(sqldb::ErrDBClosed()));
  // Closing a pool that the other DAO has closed already is not an error.
  EXPECT_OK(two->CloseConn());
}

TEST_F(MariaDBTest, AnIdleConnectionTheServerClosedIsNotHandedOut) {
  auto d = Open(db_);
  ASSERT_NE(d, nullptr);
  // QueryRow hands its connection back when done, so the one killed next is sitting idle in the
  // pool.
  auto id = d->DB()->QueryRow(kBg, "SELECT CONNECTION_ID()");
  ASSERT_OK(id);
  const std::string killed = (*id)[0].Text();
  ASSERT_EQ(server->Root("KILL " + killed), "");
  ASSERT_EQ(RootEventually("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + killed, "0\n"), "0\n");
  // The pool has not noticed yet: it still counts the dead connection as idle. The next query has
  // to find out and replace it.
  EXPECT_EQ(d->DB()->GetStats().idle, 1);
  auto again = d->DB()->QueryRow(kBg, "SELECT CONNECTION_ID()");
  ASSERT_OK(again);
  EXPECT_NE((*again)[0].Text(), killed);
  // One open connection, not two: the dead one was dropped from the count as well as passed over.
  EXPECT_EQ(d->DB()->GetStats().openConnections, 1);
}

TEST_F(MariaDBTest, UnreachableOrRefusedGivesNoDAO) {
  testutil::RefusingPort refusing;
  const std::string refused = "test:test@tcp(127.0.0.1:" + std::to_string(refusing.Port()) + ")/" + db_;
  auto conn = dao::getConn("mysql", refused);
  ASSERT_FALSE(conn);
  // The prefix takes in the client library's codes 2000 to 2009, among them 2002 and 2003 for a
  // failed connection.
  EXPECT_TRUE(conn.error().Message().starts_with("Error 200")) << conn.error().Message();
  // getConn tells the reason; NewDAO reduces the same failure to null.
  EXPECT_EQ(NewDAO("mysql", refused, ""), nullptr);

  const std::string wrongPassword = "test:nope@tcp(127.0.0.1:" + std::to_string(server->Port()) + ")/" + db_;
  auto denied = dao::getConn("mysql", wrongPassword);
  ASSERT_FALSE(denied);
  // 1045 is the server's code for access denied. The message may end up in a log, so the password
  // must not be in it.
  EXPECT_EQ(denied.error().As<sqldb::MySQLError>()->number, 1045u);
  EXPECT_EQ(denied.error().Message().find("nope"), std::string::npos);
  EXPECT_EQ(server->Root("SHOW DATABASES LIKE '" + db_ + "'"), "");  // nothing made half-way
  // Server and credentials are good here, so the sql_mode parameter alone makes the DAO fail.
  EXPECT_EQ(NewDAO("mysql", server->DSN(db_, "sql_mode=ANSI"), ""), nullptr);
}

}  // namespace
}  // namespace tulvo::sql

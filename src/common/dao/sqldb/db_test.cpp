/*
 * Runs the database pool against real SQLite databases, in files of a temporary folder or in
 * shared memory, and checks values, errors and connection counts through the public DB calls. A
 * test opens a DB through the fixture, executes SQL and compares the rows it reads back. Several
 * tests turn on when a connection returns to the pool: open rows hold one, and reading them to the
 * end or closing them gives it back.
 */
#include "common/dao/sqldb/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "rt/text.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::sqldb {
namespace {

// Has no deadline and cannot be cancelled; the one test that needs a wait to end derives its own
// context from it.
const rt::Context kBg = rt::Background();

class SQLiteDBTest : public ::testing::Test {
 protected:
  // Succeeds even when the path cannot be opened, since that error appears only once a connection
  // is made. A refused DSN is recorded as a test failure and gives null.
  std::shared_ptr<DB> Open(const std::string& dsn) {
    auto db = DB::Open("sqlite3", dsn);
    EXPECT_OK(db);
    return db ? *db : nullptr;
  }
  std::string File(const std::string& name) const { return dir_.Join(name); }

  // GoogleTest builds a new fixture for each test, so tests can reuse the name t.db without seeing
  // each other's tables.
  testutil::TempDir dir_;
};

TEST(ValueTest, TextIsTheDefaultTextForm) {
  struct Case {
    Value v;
    std::string want;
  };
  // The doubles sit on both sides of the switch to exponent form: 1e20 is written out and 1e21 is
  // not, 0.0001 is and 0.00001 is not.
  for (const auto& c : std::vector<Case>{{Value(), "<nil>"},
                                         {Value(-42), "-42"},
                                         {Value(int64_t{1} << 62), "4611686018427387904"},
                                         {Value(1.5), "1.5"},
                                         {Value(100000000.0), "100000000"},
                                         {Value(1e20), "100000000000000000000"},
                                         {Value(1e21), "1e+21"},
                                         {Value(0.0001), "0.0001"},
                                         {Value(0.00001), "1e-05"},
                                         {Value(true), "true"},
                                         {Value("a b"), "a b"}}) {
    EXPECT_EQ(c.v.Text(), c.want);
  }
}

TEST_F(SQLiteDBTest, ValuesAreBoundAndReadBackByType) {
  auto db = Open(File("t.db"));
  ASSERT_OK(db->Exec(kBg, "CREATE TABLE t (i INTEGER, f REAL, s TEXT, n TEXT, b INTEGER)"));
  // Spliced into the SQL, this text would end the literal and drop the table. Stored, matched by
  // WHERE and read back unchanged, it shows that arguments are bound.
  const std::string hostile = "x'); DROP TABLE t; --";
  auto r = db->Exec(kBg, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", {7, 2.5, hostile, nullptr, true});
  ASSERT_OK(r);
  EXPECT_EQ(r->rowsAffected, 1);
  EXPECT_EQ(r->lastInsertId, 1);
  auto row = db->QueryRow(kBg, "SELECT i, f, s, n, b FROM t WHERE s = ?", {hostile});
  ASSERT_OK(row);
  // SQLite has no boolean type, so the true that went in comes back as the integer 1; the nullptr
  // comes back as an empty Value.
  EXPECT_EQ(*row, (std::vector<Value>{7, 2.5, hostile, Value(), 1}));

  auto none = db->QueryRow(kBg, "SELECT i FROM t WHERE i = ?", {8});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoRows()));

  auto wrong = db->Exec(kBg, "INSERT INTO t (i) VALUES (?)", {1, 2});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "sql: expected 1 arguments, got 2");
  auto bad = db->Exec(kBg, "INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no such table: missing");
  EXPECT_NE(bad.error().As<SQLiteError>(), nullptr);
}

TEST_F(SQLiteDBTest, ExecRunsEveryStatementOfATextWithItsOwnArguments) {
  auto db = Open(File("t.db"));
  // Arguments are dealt out in order across the statements: 1 goes to a, 2 and 3 go to b, hence
  // the sums 1 and 5. The affected rows add up as well, 1 + 2 = 3.
  auto r = db->Exec(kBg, "CREATE TABLE a (x); CREATE TABLE b (y); INSERT INTO a VALUES (?); INSERT INTO b VALUES (?), (?);",
                    {1, 2, 3});
  ASSERT_OK(r);
  EXPECT_EQ(r->rowsAffected, 3);
  auto row = db->QueryRow(kBg, "SELECT (SELECT sum(x) FROM a), (SELECT sum(y) FROM b)");
  ASSERT_OK(row);
  EXPECT_EQ(*row, (std::vector<Value>{1, 5}));
  auto tooFew = db->Exec(kBg, "INSERT INTO a VALUES (?); INSERT INTO a VALUES (?)", {1});
  ASSERT_FALSE(tooFew);
  // The count expected is that of the whole text, 2, not that of the single statement that ran
  // short.
  EXPECT_EQ(tooFew.error().Message(), "sql: expected 2 arguments, got 1");
}

TEST_F(SQLiteDBTest, DSNParametersBecomePragmas) {
  struct Case {
    std::string params;
    std::string pragma;
    Value want;
  };
  for (const auto& c : std::vector<Case>{{"", "busy_timeout", 5000},
                                         {"_busy_timeout=250", "busy_timeout", 250},
                                         {"_foreign_keys=1", "foreign_keys", 1},
                                         {"_foreign_keys=false", "foreign_keys", 0},
                                         {"_journal_mode=wal", "journal_mode", "wal"}}) {
    SCOPED_TRACE(c.params);
    // A folder for each case keeps settings from carrying over; WAL mode, for one, is stored in
    // the database file itself.
    testutil::TempDir dir;
    auto db = Open(dir.Join("p.db") + (c.params.empty() ? "" : "?" + c.params));
    auto row = db->QueryRow(kBg, "PRAGMA " + c.pragma);
    ASSERT_OK(row);
    EXPECT_EQ((*row)[0], c.want);
  }
  // Each of these must be refused by Open itself, before any connection exists: a missing name,
  // values that do not parse, an unsupported parameter and a broken percent escape.
  for (const std::string dsn : {"", "?_busy_timeout=1", "x.db?_busy_timeout=soon", "x.db?_foreign_keys=maybe",
                                "x.db?_journal_mode=fast", "x.db?_txlock=immediate", "x.db?_busy_timeout=%zz"}) {
    SCOPED_TRACE(dsn);
    auto db = DB::Open("sqlite3", dsn);
    ASSERT_FALSE(db);
    EXPECT_TRUE(rt::HasPrefix(db.error().Message(), "invalid DSN: ")) << db.error().Message();
  }
  auto unknown = DB::Open("postgres", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "sql: unknown driver \"postgres\"");
}

TEST_F(SQLiteDBTest, SharedCacheMemoryDSNIsOneDatabaseForEveryConnection) {
  // With cache=shared, connections that use this name see one in-memory database; without it each
  // would start with an empty one, and the count below would find no table.
  auto db = Open("file:shared-" + std::to_string(::getpid()) + "?mode=memory&cache=shared");
  ASSERT_OK(db->Exec(kBg, "CREATE TABLE t (x)"));
  // Holding a connection with open rows makes the pool open a second one.
  ASSERT_OK(db->Exec(kBg, "INSERT INTO t VALUES (1)"));
  auto rows = db->QueryRows(kBg, "SELECT x FROM t");
  ASSERT_OK(rows);
  ASSERT_TRUE(rows->Next());
  auto count = db->QueryRow(kBg, "SELECT count(*) FROM t");
  ASSERT_OK(count);
  EXPECT_EQ((*count)[0], Value(1));
  // One connection is held by the open rows, the other was opened for the count and is now idle.
  EXPECT_EQ(db->GetStats().openConnections, 2);
  EXPECT_OK(rows->Close());
  // A file name with SQLite parameters is a URI too.
  auto named = Open(File("n%1.db") + "?mode=rwc");
  ASSERT_OK(named->Exec(kBg, "CREATE TABLE t (x)"));
  // The percent sign has to survive the conversion to a URI, so the file is looked for under its
  // literal name.
  EXPECT_TRUE(std::filesystem::exists(File("n%1.db")));
}

TEST_F(SQLiteDBTest, SHA1IsTheHexDigestOfTheText) {
  auto db = Open(File("t.db"));
  // The second column joins its arguments to 'abc' and so repeats the first digest. NULL stays
  // NULL, and the number 12 is hashed as the text "12".
  auto row = db->QueryRow(kBg, "SELECT SHA1('abc'), sha1(? || ?), SHA1(NULL), SHA1(12)", {"a", "bc"});
  ASSERT_OK(row);
  EXPECT_EQ(*row, (std::vector<Value>{"a9993e364706816aba3e25717850c26c9cd0d89d", "a9993e364706816aba3e25717850c26c9cd0d89d",
                                      Value(), "7b52009b64fd0a2a49e6d8a939753077792b0554"}));
}

TEST_F(SQLiteDBTest, PoolLimitsHoldAndAWaitEndsWithItsContext) {
  auto db = Open(File("t.db"));
  db->SetMaxOpenConns(1);
  EXPECT_EQ(db->GetStats().maxIdleConnections, 1);  // never above the open limit
  ASSERT_OK(db->Exec(kBg, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)"));
  auto rows = db->QueryRows(kBg, "SELECT x FROM t");
  ASSERT_OK(rows);
  EXPECT_EQ(db->GetStats().inUse, 1);

  auto [ctx, cancel] = rt::WithTimeout(kBg, std::chrono::milliseconds(50));
  // The open rows hold the only connection, so this query can do nothing but wait until the 50 ms
  // are over.
  auto waited = db->QueryRow(ctx, "SELECT 1");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(rt::ErrDeadlineExceeded()));
  cancel();

  // A waiter gets the connection as soon as it comes back.
  std::thread reader([&] {
    // Reading to the end gives the connection back without a Close. The query below may start
    // waiting before or after that; it succeeds either way.
    while (rows->Next()) {
    }
  });
  auto later = db->QueryRow(kBg, "SELECT 2");
  reader.join();
  ASSERT_OK(later);
  EXPECT_EQ((*later)[0], Value(2));
  Stats s = db->GetStats();
  EXPECT_EQ(s.openConnections, 1);
  EXPECT_EQ(s.inUse, 0);
  // Lowering the idle limit also closes connections that are already idle, here the only one.
  db->SetMaxIdleConns(0);
  EXPECT_EQ(db->GetStats().openConnections, 0);
}

TEST_F(SQLiteDBTest, StatementsAreFinalisedSoThatCloseSucceeds) {
  auto db = Open("file:finalise-" + std::to_string(::getpid()) + "?mode=memory&cache=shared");
  ASSERT_OK(db->Exec(kBg, "CREATE TABLE t (x)"));
  std::vector<std::shared_ptr<Stmt>> kept;
  int64_t baseline = 0;
  for (int i = 0; i < 300; ++i) {
    auto st = db->Prepare(kBg, "INSERT INTO t VALUES (?)");
    ASSERT_OK(st);
    ASSERT_OK((*st)->Exec(kBg, {i}));
    if (i % 100 == 0) kept.push_back(*st);  // the rest is let go of here
    // Taken after the first insert, so that what the connection and the table allocate once does
    // not count as growth.
    if (i == 0) baseline = sqlite3_memory_used();
  }
  // Each statement still prepared would hold a few KiB.
  EXPECT_LT(sqlite3_memory_used() - baseline, 64 * 1024);
  // One let go of while its connection is busy: finalised when it comes back.
  auto busy = db->Prepare(kBg, "SELECT x FROM t ORDER BY x");
  ASSERT_OK(busy);
  auto rows = (*busy)->QueryRows(kBg);
  ASSERT_OK(rows);
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Row()[0], Value(0));
  // Drops the test's only handle while the rows are still being read; the next row must come all
  // the same.
  busy->reset();
  EXPECT_TRUE(rows->Next());
  EXPECT_OK(rows->Close());

  auto count = kept[1]->QueryRow(kBg, {5});  // an INSERT reads no row
  EXPECT_TRUE(!count && count.error().Is(ErrNoRows()));
  // Three handles are still kept, yet Close has to succeed; afterwards they report ErrDBClosed.
  EXPECT_OK(db->Close());
  EXPECT_EQ(db->GetStats().openConnections, 0);
  for (auto& st : kept) {
    auto r = st->Exec(kBg, {1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDBClosed()));
  }
  EXPECT_TRUE(db->Ping(kBg).Is(ErrDBClosed()));
  // A statement can be closed after its database, and from then on its own closed state is the one
  // reported.
  EXPECT_OK(kept[0]->Close());
  EXPECT_TRUE(kept[0]->Exec(kBg, {1}).error().Is(ErrStmtClosed()));
}

TEST_F(SQLiteDBTest, CloseWhileAQueryRunsLetsItFinish) {
  auto db = Open(File("t.db"));
  ASSERT_OK(db->Exec(kBg, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)"));
  auto st = db->Prepare(kBg, "SELECT x FROM t");
  ASSERT_OK(st);
  auto rows = (*st)->QueryRows(kBg);
  ASSERT_OK(rows);
  // Close returns without waiting for the rows. It refuses new work, while the connection being
  // read stays open until the loop below reaches the end.
  EXPECT_OK(db->Close());
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_OK(rows->Err());
  EXPECT_EQ(db->GetStats().openConnections, 0);  // closed as it came back
  EXPECT_TRUE((*st)->QueryRows(kBg).error().Is(ErrDBClosed()));
}

TEST_F(SQLiteDBTest, AnUnreachableDatabaseFailsAtPing) {
  auto db = Open(File("no/such/folder/t.db"));
  rt::Error e = db->Ping(kBg);
  EXPECT_EQ(e.Message(), "unable to open database file");
  EXPECT_EQ(db->GetStats().openConnections, 0);
}

}  // namespace
}  // namespace tulvo::sqldb

/*
 * Checks the SQL text that the MySQL and SQLite helpers build, then drives DAOs on SQLite from
 * registering a text or builder under a name, through GetStmt or GetStmtWithArgs, to running the
 * statement. The fixture gives each of its tests a fresh in-memory database with two tables under
 * the prefix "idm", and closes the DAO afterwards. DAOs opened on the same DSN share one pool, so
 * a close through one is felt by the others. Failed statements come back as errors in the result,
 * while a DAO that cannot be opened is null.
 */
#include "common/sql/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::sql {
namespace {

const rt::Context kBg = rt::Background();
using sqldb::Value;

// Expressions go into the SQL as they are, so a literal brings its own quotes, as '-' does. A
// single expression is left bare: {"a"} gives a, not CONCAT(a), and Hash wraps whatever Concat
// would give.
TEST(DialectTest, ConcatAndHashPerDatabase) {
  struct Case {
    std::vector<std::string> exprs;
    std::string mysqlConcat, mysqlHash, sqliteConcat, sqliteHash;
  };
  auto my = NewMySQLHelper();
  auto lite = NewSQLiteHelper();
  for (const auto& c : std::vector<Case>{
           {{"a"}, "a", "SHA1(a)", "a", "SHA1(a)"},
           {{"a", "b"}, "CONCAT(a, b)", "SHA1(CONCAT(a, b))", "a || b", "SHA1(a || b)"},
           {{"u.uuid", "'-'", "u.name"}, "CONCAT(u.uuid, '-', u.name)", "SHA1(CONCAT(u.uuid, '-', u.name))",
            "u.uuid || '-' || u.name", "SHA1(u.uuid || '-' || u.name)"}}) {
    EXPECT_EQ(my->Concat(c.exprs), c.mysqlConcat);
    EXPECT_EQ(my->Hash(c.exprs), c.mysqlHash);
    EXPECT_EQ(lite->Concat(c.exprs), c.sqliteConcat);
    EXPECT_EQ(lite->Hash(c.exprs), c.sqliteHash);
  }
}

class SQLiteDAOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dao_ = NewDAO("sqlite3", dsn_, "idm");
    // A fatal failure here skips the test body but not TearDown, which therefore checks for null.
    // The tables come into being in one Exec of two statements.
    ASSERT_NE(dao_, nullptr);
    ASSERT_OK(dao_->DB()->Exec(kBg, "CREATE TABLE idm_user (uuid TEXT, name TEXT); CREATE TABLE idm_role (uuid TEXT)"));
  }
  void TearDown() override {
    if (dao_) {
      EXPECT_OK(dao_->CloseConn());
    }
  }

  // Declared before dsn_, whose initialiser reads its path: members are initialised in the order
  // of declaration. With a shared cache, the name in the DSN decides which in-memory database is
  // opened, so a folder per test means a database per test.
  testutil::TempDir dir_;
  // In memory, named after the test's folder.
  const std::string dsn_ = "file:" + std::filesystem::path(dir_.path()).filename().string() + "?mode=memory&cache=shared";
  std::shared_ptr<DAO> dao_;
};

TEST_F(SQLiteDAOTest, PlaceholdersBecomeThePrefix) {
  // Both spellings stand in one text, the doubled percent signs and the single ones; neither may
  // leave a stray percent sign behind.
  dao_->Prepare("both", std::string("SELECT * FROM %%PREFIX%%_user, %PREFIX%_role"));
  auto st = dao_->GetStmt("both");
  ASSERT_OK(st);
  EXPECT_EQ((*st)->Query(), "SELECT * FROM idm_user, idm_role");
  EXPECT_EQ(dao_->Prefix(), "idm");
  EXPECT_EQ(dao_->Driver(), "sqlite3");
  EXPECT_OK(dao_->Init(nullptr));
}

TEST_F(SQLiteDAOTest, BuildersShapeTheTextAndValuesAreBound) {
  std::vector<std::string> seen;
  dao_->Prepare("insert", std::string("INSERT INTO %PREFIX%_user VALUES (?, ?)"));
  // The arguments decide only how many marks the text gets: two give "?, ?". Their values never
  // enter the SQL and are bound when the statement runs.
  dao_->Prepare("in", ValuesBuilder([](DAO&, const sqldb::Args& args) {
                  std::string marks;
                  for (size_t i = 0; i < args.size(); ++i) marks += i ? ", ?" : "?";
                  return "SELECT name FROM %PREFIX%_user WHERE uuid IN (" + marks + ") ORDER BY name";
                }));
  // This kind of builder gets the arguments already turned into strings; seen keeps them for the
  // check below.
  dao_->Prepare("texts", StringsBuilder([&](DAO&, const std::vector<std::string>& args) {
                  seen = args;
                  return std::string("SELECT count(*) FROM %%PREFIX%%_user");
                }));
  // A query builder returns the text together with the values to bind, so the caller need not know
  // which arguments the text uses.
  dao_->Prepare("named", QueryBuilder([](DAO& d, const std::vector<std::string>& args) {
                  return Query{"SELECT " + d.Concat({"uuid", "'/'", "name"}) + " FROM %PREFIX%_user WHERE name = ?", {args.at(0)}};
                }));

  // Put into the text unbound, the quote would end the literal and the rest would drop the table.
  const std::string hostile = "x'); DROP TABLE idm_user; --";
  auto insert = dao_->GetStmt("insert");
  ASSERT_OK(insert);
  for (const auto& [uuid, name] : std::vector<std::pair<std::string, std::string>>{{"1", "ann"}, {"2", hostile}, {"3", "cy"}}) {
    ASSERT_OK((*insert)->Exec(kBg, {uuid, name}));
  }

  auto in = dao_->GetStmt("in", {"1", "2"});
  ASSERT_OK(in);
  EXPECT_EQ((*in)->Query(), "SELECT name FROM idm_user WHERE uuid IN (?, ?) ORDER BY name");
  // The same values are passed a second time: GetStmt used them to shape the text, and this call
  // binds them.
  auto rows = (*in)->QueryRows(kBg, {"1", "2"});
  ASSERT_OK(rows);
  std::vector<Value> names;
  while (rows->Next()) names.push_back(rows->Row()[0]);
  EXPECT_OK(rows->Err());
  // Sorted by name, "ann" comes before the name starting with x; "cy" has the uuid 3 and is left
  // out.
  EXPECT_EQ(names, (std::vector<Value>{"ann", hostile}));

  auto texts = dao_->GetStmt("texts", {7, 1.5, "a", true});
  ASSERT_OK(texts);
  EXPECT_EQ(seen, (std::vector<std::string>{"7", "1.5", "a", "true"}));
  auto count = (*texts)->QueryRow(kBg);
  ASSERT_OK(count);
  EXPECT_EQ((*count)[0], Value(3));  // the hostile name stayed a value

  StmtWithArgs named = dao_->GetStmtWithArgs("named", {hostile});
  ASSERT_OK(named.err);
  EXPECT_EQ(named.stmt->Query(), "SELECT uuid || '/' || name FROM idm_user WHERE name = ?");
  // Runs with the arguments the builder returned. The row with uuid 2 matches, so the joined text
  // is "2/" and the hostile name, unchanged.
  auto row = named.stmt->QueryRow(kBg, named.args);
  ASSERT_OK(row);
  EXPECT_EQ((*row)[0], Value("2/" + hostile));
}

TEST_F(SQLiteDAOTest, LookupOrderAndMissingNames) {
  // One name can hold a text and builders of several kinds. The values builder is expected to win
  // over the strings builder, and the plain text over both.
  dao_->Prepare("x", StringsBuilder([](DAO&, const std::vector<std::string>&) { return std::string("SELECT 'funcs'"); }));
  dao_->Prepare("x", ValuesBuilder([](DAO&, const sqldb::Args&) { return std::string("SELECT 'ifuncs'"); }));
  auto st = dao_->GetStmt("x");
  ASSERT_OK(st);
  EXPECT_EQ((*st)->Query(), "SELECT 'ifuncs'");
  dao_->Prepare("x", std::string("SELECT 'stmts'"));
  st = dao_->GetStmt("x");
  ASSERT_OK(st);
  EXPECT_EQ((*st)->Query(), "SELECT 'stmts'");
  dao_->Prepare("x", std::string("SELECT 'again'"));  // replaces the text
  EXPECT_EQ((*dao_->GetStmt("x"))->Query(), "SELECT 'again'");

  auto missing = dao_->GetStmt("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "cannot find statement for key nope");
  StmtWithArgs noQuery = dao_->GetStmtWithArgs("x");  // a text, not a query builder
  // GetStmtWithArgs looks among query builders only, so the text registered as x does not count.
  // On failure err is set and stmt stays null.
  EXPECT_EQ(noQuery.err.Message(), "cannot find query for x");
  EXPECT_EQ(noQuery.stmt, nullptr);

  // A text that does not prepare is the database's error, every time.
  dao_->Prepare("bad", std::string("SELECT FROM"));
  for (int i = 0; i < 2; ++i) {
    auto bad = dao_->GetStmt("bad");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().As<sqldb::SQLiteError>(), nullptr);
  }
  auto version = dao_->Version();
  // SQLite has no VERSION function; the DAO passes the database's error on.
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Message(), "no such function: VERSION");
}

TEST_F(SQLiteDAOTest, EveryGetStmtIsANewStatementAndACloseAfterManySucceeds) {
  dao_->Prepare("insert", std::string("INSERT INTO %PREFIX%_user VALUES (?, 'n')"));
  auto a = dao_->GetStmt("insert");
  auto b = dao_->GetStmt("insert");
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Two calls give two statements even for the same text, unlike the MySQL path, where they share
  // one.
  EXPECT_NE(*a, *b);
  // Each round drops its statement at the end, while a and b are still held when the DAO closes.
  // Neither may make CloseConn fail.
  for (int i = 0; i < 500; ++i) {
    auto st = dao_->GetStmt("insert");
    ASSERT_OK(st);
    ASSERT_OK((*st)->Exec(kBg, {i}));
  }
  // Another DAO on the same file shares the pool.
  auto other = NewDAO("sqlite3", dsn_, "idm");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->DB(), dao_->DB());
  // Registered on the other DAO too, so its failure after the close comes from the closed pool and
  // not from an unknown name.
  other->Prepare("insert", std::string("INSERT INTO %PREFIX%_user VALUES (?, 'n')"));
  EXPECT_OK(dao_->CloseConn());
  // A statement kept past the close, and the other DAO, get errors.
  auto late = (*a)->Exec(kBg, {1});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(sqldb::ErrDBClosed()));
  auto again = other->GetStmt("insert");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(sqldb::ErrDBClosed()));
  // Already closed above; with null here TearDown does not close it again.
  dao_ = nullptr;
}

TEST_F(SQLiteDAOTest, HashRunsAndGivesTheSHA1OfTheConcatenation) {
  // SQLite's core has no SHA1 function, so the query runs only if the connection was given one.
  // The digest is the one the MariaDB test expects for the same input.
  auto row = dao_->DB()->QueryRow(kBg, "SELECT " + dao_->Hash({"?", "?"}) + ", " + dao_->Concat({"?", "?"}), {"a", "b", "a", "b"});
  ASSERT_OK(row);
  EXPECT_EQ(*row, (std::vector<Value>{"da23614e02469a0d7c7bd1bdab5c9c474b1904dc", "ab"}));
}

TEST_F(SQLiteDAOTest, LockSerialisesItsCallers) {
  ASSERT_OK(dao_->DB()->Exec(kBg, "CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)"));
  // Counts the threads between Lock and Unlock. The threads only set a flag, and the main thread
  // checks it once they have joined.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  constexpr int kThreads = 4, kRounds = 25;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        dao_->Lock();
        // fetch_add returns the value before the addition: 0 for a thread that is alone, 1 or more
        // if another is still inside.
        if (inside.fetch_add(1) != 0) overlapped = true;
        // A read and a write that must not interleave with another caller's.
        auto n = dao_->DB()->QueryRow(kBg, "SELECT n FROM counter");
        if (n) (void)dao_->DB()->Exec(kBg, "UPDATE counter SET n = ?", {*(*n)[0].Int() + 1});  // the count below tells
        // Must come before Unlock, or the next holder could still see this thread counted and
        // report an overlap that never was.
        inside.fetch_sub(1);
        dao_->Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  auto n = dao_->DB()->QueryRow(kBg, "SELECT n FROM counter");
  ASSERT_OK(n);
  // Four threads of 25 rounds make 100. If two callers both read 5, both would write 6 and one
  // step would be lost; a failed read or update leaves the sum short in the same way.
  EXPECT_EQ((*n)[0], Value(kThreads * kRounds));
  dao_->Unlock();  // without a Lock: nothing happens
}

TEST(SQLDAOTest, NoDAOWithoutAConnectionOrForAnotherDriver) {
  testutil::TempDir dir;
  // SQLite creates a missing file but not missing folders, so this open fails.
  EXPECT_EQ(NewDAO("sqlite3", dir.Join("no/such/dir/x.db"), ""), nullptr);
  // The folder exists here, so it is the driver name that is turned down, with null as for a
  // failed open.
  EXPECT_EQ(NewDAO("postgres", dir.Join("x.db"), ""), nullptr);
  EXPECT_EQ(NewDAO("boltdb", dir.Join("x.bolt"), ""), nullptr);
}

}  // namespace
}  // namespace tulvo::sql

/*
 * Shares database connections between callers: asking twice for the same driver and data source
 * gives the same connection. A process-wide registry maps that pair to a driver object, which
 * opens the connection and keeps it, and to a weight that counts the requests. Each further
 * request raises the weight and lets the driver size its pool again, which only MySQL acts on.
 * Opening, sizing and closing through the registry run under its one lock. Handlers hold a
 * connection and hand it back to the registry to be closed.
 */
#include "common/dao/dao.h"

#include <map>
#include <mutex>

#include "common/boltdb/boltdb.h"
#include "common/dao/sqldb/db.h"
#include "common/dao/sqldb/mysql_dsn.h"
#include "common/log/log.h"
#include "common/service/metrics/metrics.h"
#include "rt/timer.h"

namespace tulvo::dao {
namespace {

constexpr rt::Duration kStatsInterval = std::chrono::seconds(30);
constexpr rt::Duration kStoreLockTimeout = std::chrono::seconds(5);

// Wraps a pool and reports its number of open connections every 30 s for as long as the wrapper
// lives and is not closed.
class SQLConn final : public Connection {
 public:
  explicit SQLConn(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {
    // The timer holds the pool weakly, so the gauge does not keep it alive after its last user is
    // gone.
    std::weak_ptr<sqldb::DB> weak = db_;
    gauge_ = rt::Timer::Every(kStatsInterval, [weak] {
      auto db = weak.lock();
      if (!db || db->IsClosed()) return;
      metrics::ProcessScope()->Gauge("db_open_connections")->Update(db->GetStats().openConnections);
    });
  }
  ~SQLConn() override { gauge_.Stop(); }

  const std::shared_ptr<sqldb::DB>& DB() const { return db_; }
  rt::Error Close() override {
    gauge_.Stop();
    return db_->Close();
  }

 private:
  std::shared_ptr<sqldb::DB> db_;
  rt::Timer gauge_;
};

class StoreConn final : public Connection {
 public:
  explicit StoreConn(std::shared_ptr<boltdb::DB> db) : db_(std::move(db)) {}
  const std::shared_ptr<boltdb::DB>& DB() const { return db_; }
  rt::Error Close() override { return db_->Close(); }

 private:
  std::shared_ptr<boltdb::DB> db_;
};

// Opens a pool and checks that its database answers.
rt::Result<std::shared_ptr<sqldb::DB>> OpenChecked(rt::Result<std::shared_ptr<sqldb::DB>> db) {
  if (!db) return db;
  if (rt::Error e = (*db)->Ping(rt::Background()); !e.ok()) {
    (void)(*db)->Close();  // never handed out; the ping's error is the one that tells
    return rt::Unexpected(e);
  }
  return db;
}

// Open must have succeeded before SetMaxConnectionsForWeight is called, as the MySQL driver uses
// its connection there without a check; getConn keeps this order.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual rt::Result<Conn> Open(const std::string& dsn) = 0;
  virtual Conn GetConn() const = 0;
  virtual void SetMaxConnectionsForWeight(int weight) = 0;
};

class SQLiteDriver final : public Driver {
 public:
  rt::Result<Conn> Open(const std::string& dsn) override {
    auto db = OpenChecked(sqldb::DB::Open("sqlite3", dsn));
    if (!db) return rt::Unexpected(db.error());
    conn_ = std::make_shared<SQLConn>(std::move(*db));
    return conn_;
  }
  Conn GetConn() const override { return conn_; }
  void SetMaxConnectionsForWeight(int) override {}

 private:
  std::shared_ptr<SQLConn> conn_;
};

std::mutex& MySQLLock() {
  static std::mutex mu;
  return mu;
}

class MySQLDriver final : public Driver {
 public:
  rt::Result<Conn> Open(const std::string& dsn) override {
    auto cfg = sqldb::ParseMySQLDSN(dsn);
    if (!cfg) return rt::Unexpected(cfg.error());
    // The wanted database may not exist yet, and MySQL refuses a connection that names an unknown
    // one. The same settings without the name are used to create it first.
    sqldb::MySQLConfig bare = *cfg;
    bare.dbName.clear();
    {
      // A pool without a database, for the one statement that creates it.
      auto setup = OpenChecked(sqldb::DB::OpenMySQL(bare));
      if (!setup) return rt::Unexpected(setup.error());
      // The name is quoted as an identifier, so one with a dash, such as my-db, works too.
      auto created = (*setup)->Exec(rt::Background(),
                                    "create database if not exists " + sqldb::QuoteMySQLIdentifier(cfg->dbName));
      // Closed before either result is looked at, so the setup pool is not left open when the
      // statement fails; the statement's error goes first.
      rt::Error closed = (*setup)->Close();
      if (!created) return rt::Unexpected(created.error());
      if (!closed.ok()) return rt::Unexpected(closed);
    }
    auto db = OpenChecked(sqldb::DB::OpenMySQL(*cfg));
    if (!db) return rt::Unexpected(db.error());
    conn_ = std::make_shared<SQLConn>(std::move(*db));
    return conn_;
  }
  Conn GetConn() const override { return conn_; }

  void SetMaxConnectionsForWeight(int weight) override {
    std::lock_guard<std::mutex> l(MySQLLock());
    const auto& db = conn_->DB();
    // Used as it is when the server's limit cannot be read or is not one integer: the pool is
    // still sized, and the problem is only logged.
    int64_t serverMax = kMySQLFallbackMaxConnections;
    auto row = db->QueryRow(rt::Background(), "select @@max_connections");
    const int64_t* got = row && row->size() == 1 ? (*row)[0].Int() : nullptr;
    if (got) {
      serverMax = *got;
    } else {
      rt::Error e = row ? rt::Error::New("not an integer") : row.error();
      log::Logger(rt::Background())
          .Warn("Cannot read the server's connection limit; sizing the pool for the default limit",
                log::String("error", e.Message()), log::Int("max_connections", serverMax));
    }
    PoolLimits limits = MySQLPoolLimits(serverMax, weight);
    db->SetMaxOpenConns(limits.maxOpen);
    db->SetMaxIdleConns(limits.maxIdle);
  }

 private:
  std::shared_ptr<SQLConn> conn_;
};

class StoreDriver final : public Driver {
 public:
  rt::Result<Conn> Open(const std::string& dsn) override {
    auto db = boltdb::Open(dsn, 0600, boltdb::Options{.timeout = kStoreLockTimeout});
    if (!db) return rt::Unexpected(db.error());
    conn_ = std::make_shared<StoreConn>(std::shared_ptr<boltdb::DB>(std::move(*db)));
    return conn_;
  }
  Conn GetConn() const override { return conn_; }
  void SetMaxConnectionsForWeight(int) override {}

 private:
  std::shared_ptr<StoreConn> conn_;
};

struct Entry {
  std::unique_ptr<Driver> driver;
  int weight = 0;
};

struct Registry {
  std::mutex lock;
  std::map<std::string, Entry, std::less<>> conns;
};

Registry& Conns() {
  static auto* r = new Registry;  // leaked: connections may be closed while statics go
  return *r;
}

}  // namespace

// Null for a null connection as well as for one of another kind, since dynamic_cast of a null
// pointer gives null.
std::shared_ptr<sqldb::DB> SQLPool(const Conn& conn) {
  auto* c = dynamic_cast<SQLConn*>(conn.get());
  return c ? c->DB() : nullptr;
}

std::shared_ptr<boltdb::DB> Store(const Conn& conn) {
  auto* c = dynamic_cast<StoreConn*>(conn.get());
  return c ? c->DB() : nullptr;
}

// Takes a share of the server's limit and from it a share that grows with the weight. Integer
// division rounds down at each step, so a small server limit could give 0 open connections; the
// floor of 1 prevents that. Idle has no such floor: with 1 open and a percentage below 100 it is
// 0. The products are made in 64 bits and narrowed only at the end.
PoolLimits MySQLPoolLimits(int64_t serverMaxConnections, int weight) {
  int64_t total = DB_MYSQL_MAX_CONNECTIONS_PERCENT * serverMaxConnections / 100;
  int64_t open = total * (DB_MYSQL_CONNECTIONS_PERCENT_PER_REQUEST * int64_t{weight}) / 100;
  if (open < 1) open = 1;
  int64_t idle = DB_MYSQL_IDLE_CONNECTIONS_PERCENT * open / 100;
  return PoolLimits{static_cast<int>(open), static_cast<int>(idle)};
}

rt::Result<Conn> getConn(std::string_view driver, std::string_view dsn) {
  Registry& r = Conns();
  // The data source is compared as text, so two spellings of the same database get two
  // connections, each with its own weight.
  std::string key = fmt::format("{}:{}", driver, dsn);
  // One caller at a time: the weight, and the sizing that follows from it,
  // change together, and two first callers share one connection.
  std::lock_guard<std::mutex> l(r.lock);
  if (auto it = r.conns.find(key); it != r.conns.end()) {
    Entry& e = it->second;
    e.weight++;
    e.driver->SetMaxConnectionsForWeight(e.weight);
    return e.driver->GetConn();
  }
  std::unique_ptr<Driver> d;
  if (driver == "mysql") {
    d = std::make_unique<MySQLDriver>();
  } else if (driver == "boltdb") {
    d = std::make_unique<StoreDriver>();
  } else if (driver == "sqlite3") {
    d = std::make_unique<SQLiteDriver>();
  } else {
    return rt::Unexpected(rt::Error::New("wrong driver"));
  }
  auto conn = d->Open(std::string(dsn));
  // Returns before the registry is touched, so a failed open leaves no entry and the next request
  // tries again.
  if (!conn) return conn;
  Entry& e = r.conns[key];
  e.driver = std::move(d);
  e.weight = 1;
  e.driver->SetMaxConnectionsForWeight(1);
  return conn;
}

// Closes the connection whatever its weight, so one call ends it for each holder; the next getConn
// for the same key opens a new one with weight 1. A connection that is not in the registry is left
// alone and gives no error.
rt::Error closeConn(const Conn& conn) {
  if (!conn) return {};
  Registry& r = Conns();
  std::lock_guard<std::mutex> l(r.lock);
  for (auto it = r.conns.begin(); it != r.conns.end();) {
    if (it->second.driver->GetConn() != conn) {
      ++it;
      continue;
    }
    // On a failed close the entry stays, so the caller can try again.
    if (rt::Error e = conn->Close(); !e.ok()) return e;
    it = r.conns.erase(it);
  }
  return {};
}

Handler::Handler(Conn conn, std::string driver, std::string prefix)
    : conn_(std::move(conn)), driver_(std::move(driver)), prefix_(std::move(prefix)) {}

rt::Error Handler::Init(const osconfig::Values*) { return {}; }

// Returns a copy made under the lock, which stays usable if SetConn replaces the connection
// meanwhile.
Conn Handler::GetConn() const {
  std::lock_guard<std::mutex> l(mu_);
  return conn_;
}

void Handler::SetConn(Conn conn) {
  std::lock_guard<std::mutex> l(mu_);
  conn_ = std::move(conn);
}

// The handler's lock is already free when closeConn takes the registry's, so the two are not held
// together here.
rt::Error Handler::CloseConn() { return closeConn(GetConn()); }

}  // namespace tulvo::dao

// Database connections of the server library's data-access objects (DAOs):
// one connection per driver and data-source name (DSN), shared by every DAO
// that names the pair, and the base DAO record the SQL and key-value handlers
// build on.
//
// Drivers: "mysql" (a pool on the Go MySQL DSN form; the database it names
// is created when missing), "sqlite3" (a pool on a file name or "file:" URI)
// and "boltdb" (the key-value store file at the DSN, opened 0600, waiting up
// to 5 s for another holder of its lock).
//
// Closing: CloseConn through any DAO closes the shared connection for all of
// them and forgets it, so the next getConn of the pair opens a new one. A DAO
// that still holds the closed connection gets errors from it ("sql: database
// is closed", "database not open"), never a dangling handle.
//
// Each SQL pool reports its number of open connections as the gauge
// "db_open_connections" of the process's metrics scope every 30 s, from a
// timer that holds the pool weakly and stops when the pool closes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace tulvo::boltdb {
class DB;
}
namespace tulvo::sqldb {
class DB;
}
namespace tulvo::osconfig {
class Values;
}

namespace tulvo::dao {

// An open database of any kind.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual rt::Error Close() = 0;
};
using Conn = std::shared_ptr<Connection>;

// The pool of an SQL connection, or null for any other kind.
std::shared_ptr<sqldb::DB> SQLPool(const Conn& conn);
// The store of a key-value connection, or null for any other kind.
std::shared_ptr<boltdb::DB> Store(const Conn& conn);

// The shared connection of the pair, opened on first use. Every call counts
// one more DAO sharing it ("mysql" pools are sized by that count). Errors:
// "wrong driver" for a driver other than the three; a DSN that cannot be
// parsed, a database that cannot be reached or created, a store that cannot
// be opened: the driver's error, and nothing is recorded.
rt::Result<Conn> getConn(std::string_view driver, std::string_view dsn);
// Closes conn and forgets every registry entry holding it. A connection that
// is not registered (already closed, or never opened here) is left alone.
rt::Error closeConn(const Conn& conn);

// Sizing of "mysql" pools, in percent.
inline constexpr int DB_MYSQL_MAX_CONNECTIONS_PERCENT = 90;
inline constexpr int DB_MYSQL_CONNECTIONS_PERCENT_PER_REQUEST = 5;
inline constexpr int DB_MYSQL_IDLE_CONNECTIONS_PERCENT = 25;
// The server limit assumed when "select @@max_connections" fails (the
// server's own default), so that the pool stays bounded.
inline constexpr int kMySQLFallbackMaxConnections = 151;

struct PoolLimits {
  int maxOpen = 0;
  int maxIdle = 0;
  friend bool operator==(const PoolLimits&, const PoolLimits&) = default;
};
// The limits of a pool shared by `weight` DAOs on a server allowing
// `serverMaxConnections`: open = 90% of the server's limit × 5% per DAO,
// idle = 25% of that, in integer steps; never below one open connection,
// which would mean no limit at all.
PoolLimits MySQLPoolLimits(int64_t serverMaxConnections, int weight);

// The interface of every data-access object.
class DAO {
 public:
  virtual ~DAO() = default;
  // Given the service's configuration values (may be null).
  virtual rt::Error Init(const osconfig::Values* values) = 0;
  virtual std::string Driver() const = 0;
  virtual std::string Prefix() const = 0;
  virtual Conn GetConn() const = 0;
  virtual void SetConn(Conn conn) = 0;
  virtual rt::Error CloseConn() = 0;
};

// The base DAO: a connection, its driver name and a table prefix.
class Handler final : public DAO {
 public:
  Handler(Conn conn, std::string driver, std::string prefix);

  // Ignores the values.
  rt::Error Init(const osconfig::Values* values) override;
  std::string Driver() const override { return driver_; }
  std::string Prefix() const override { return prefix_; }
  Conn GetConn() const override;
  void SetConn(Conn conn) override;
  // closeConn of the connection held.
  rt::Error CloseConn() override;

 private:
  mutable std::mutex mu_;
  Conn conn_;
  const std::string driver_;
  const std::string prefix_;
};

}  // namespace tulvo::dao

// What the pool needs of a driver: connections that prepare, execute and
// query. A connection is used by one thread at a time; its statements and
// rows must be destroyed before it is closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/dao/sqldb/db.h"

namespace tulvo::sqldb::driver {

class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Fills row and gives true, or gives false at the end.
  virtual rt::Result<bool> Next(std::vector<Value>& row) = 0;
};

class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual rt::Result<ExecResult> Exec(const Args& args) = 0;
  // The rows borrow the statement: at most one open at a time, destroyed
  // before it.
  virtual rt::Result<std::unique_ptr<Rows>> Query(const Args& args) = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual rt::Error Ping() = 0;
  virtual rt::Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) = 0;
  virtual rt::Result<ExecResult> Exec(std::string_view query, const Args& args) = 0;
  // The rows own whatever they need of the query.
  virtual rt::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) = 0;
  // True once the connection is of no further use (its server went away).
  virtual bool Broken() const = 0;
  // Asked before an idle connection is used again: false when its server
  // has let go of it meanwhile (a time-out, a restart).
  virtual bool Alive() = 0;
  virtual rt::Error Close() = 0;
};

// Opens the connections of one DSN.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual rt::Result<std::unique_ptr<Conn>> Connect() = 0;
};

rt::Result<std::unique_ptr<Connector>> NewSQLiteConnector(std::string_view dsn);
std::unique_ptr<Connector> NewMySQLConnector(const MySQLConfig& config);

// "sql: expected N arguments, got M"
rt::Error ArgCountError(size_t want, size_t got);

}  // namespace tulvo::sqldb::driver

// SQL connection pools for the "mysql" (MariaDB Connector/C) and "sqlite3"
// drivers: the database handle the DAO layer shares between services.
//
// A DB is a pool of driver connections opened on demand, each used by one
// caller at a time. Limits: at most MaxOpen connections (0: no limit; a
// caller waits for a free one until its context ends) and at most MaxIdle
// kept for reuse (2 until set). A connection that lost its server is closed
// instead of being reused, also one found closed by its server (a time-out,
// a restart) when it is taken from the idle ones.
//
// A Stmt is one statement text prepared on each pooled connection that runs
// it, lazily, the first time it runs there; a connection keeps its prepared
// statements until it closes. Releasing the last reference to a Stmt (or
// Close) finalises it on the idle connections at once and on a busy one as
// soon as that one comes back. Closing a connection finalises its statements
// first, so closing a pool after any number of statements succeeds.
//
// Close marks the pool closed: every later call fails with "sql: database is
// closed" (also through statements and pools held elsewhere), idle
// connections close at once and busy ones when their caller lets go of them.
//
// Arguments are bound as parameters ("?" placeholders), never formatted into
// the text.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::sqldb {

// One value bound to a parameter or read from a column: NULL, an integer, a
// float, a boolean or a text (any bytes).
class Value {
 public:
  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v_); }
  const double* Float() const { return std::get_if<double>(&v_); }
  const bool* Bool() const { return std::get_if<bool>(&v_); }
  const std::string* String() const { return std::get_if<std::string>(&v_); }

  // The default text form: texts unchanged, numbers in decimal (floats in
  // their shortest form, with an exponent below 1e-4 and from 1e21), "true"
  // or "false", "<nil>" for NULL.
  std::string Text() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, int64_t, double, bool, std::string> v_;
};

using Args = std::vector<Value>;

// The SQL layer's errors (compare with Error::Is).
const rt::Error& ErrNoRows();      // "sql: no rows in result set"
const rt::Error& ErrDBClosed();    // "sql: database is closed"
const rt::Error& ErrStmtClosed();  // "sql: statement is closed"
const rt::Error& ErrRowsClosed();  // "sql: Rows are closed"

// Payloads of the drivers' own errors (found with Error::As).
struct MySQLError {
  unsigned number = 0;  // the server's or the client library's error number
  std::string sqlState;
};
struct SQLiteError {
  int code = 0;  // extended result code
};

struct ExecResult {
  int64_t lastInsertId = 0;
  int64_t rowsAffected = 0;
};

struct Stats {
  int maxOpenConnections = 0;  // 0: no limit
  int maxIdleConnections = 0;
  int openConnections = 0;  // in use and idle
  int inUse = 0;
  int idle = 0;
};

class DB;
struct MySQLConfig;

// The rows of a query. Holds its connection until it is closed (or
// destroyed); read it to the end or close it.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<std::string>& Columns() const;
  // Moves to the next row; false at the end or on an error (see Err).
  bool Next();
  // The values of the current row, one per column.
  const std::vector<Value>& Row() const;
  rt::Error Err() const;
  rt::Error Close();

  struct State;

 private:
  friend class DB;
  friend class Stmt;
  explicit Rows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Stmt {
 public:
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  const std::string& Query() const;
  rt::Result<ExecResult> Exec(const rt::Context& ctx, const Args& args = {});
  rt::Result<Rows> QueryRows(const rt::Context& ctx, const Args& args = {});
  // The first row; ErrNoRows() when there is none.
  rt::Result<std::vector<Value>> QueryRow(const rt::Context& ctx, const Args& args = {});
  // Finalises it everywhere; later calls fail with ErrStmtClosed().
  rt::Error Close();

  struct Impl;

 private:
  friend class DB;
  explicit Stmt(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class DB {
 public:
  // A pool of the driver "mysql" (Go MySQL DSN form) or "sqlite3" (a file
  // name or a "file:" URI, with the parameters _busy_timeout (ms, default
  // 5000), _foreign_keys and _journal_mode). Connects nothing yet: Ping does.
  // A malformed DSN or an unknown driver is an error here.
  static rt::Result<std::shared_ptr<DB>> Open(std::string_view driverName, std::string_view dsn);
  // A "mysql" pool from a parsed DSN.
  static rt::Result<std::shared_ptr<DB>> OpenMySQL(const MySQLConfig& config);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& DriverName() const;

  rt::Error Ping(const rt::Context& ctx);
  rt::Result<ExecResult> Exec(const rt::Context& ctx, std::string_view query, const Args& args = {});
  rt::Result<Rows> QueryRows(const rt::Context& ctx, std::string_view query, const Args& args = {});
  rt::Result<std::vector<Value>> QueryRow(const rt::Context& ctx, std::string_view query, const Args& args = {});
  // Prepares the text on one connection (so that a bad text fails here).
  rt::Result<std::shared_ptr<Stmt>> Prepare(const rt::Context& ctx, std::string_view query);

  // n <= 0: no limit. A lower limit closes idle connections beyond it; busy
  // ones close as they come back.
  void SetMaxOpenConns(int n);
  // n <= 0: none kept. Never above a set MaxOpen.
  void SetMaxIdleConns(int n);
  Stats GetStats() const;

  rt::Error Close();
  bool IsClosed() const;

  struct Impl;

 private:
  explicit DB(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tulvo::sqldb

// The SQL data-access object of the server library's "mysql" and "sqlite3"
// services: named statements over a shared pool (common/dao), prepared once
// per final text, with the two dialect helpers that differ between the
// databases and a lock for SQLite callers that must not run at once.
//
// Statements are registered by Prepare while the service sets its DAO up,
// before it is shared between threads; afterwards they are only read.
// Texts may name tables as "%%PREFIX%%_x" or "%PREFIX%_x"; both placeholders
// become the DAO's prefix.
//
// Values: a builder receives the arguments to decide the statement's shape
// (how many "?" an IN list needs, which of the service's own columns to
// use); every value that comes from outside is bound to a "?" through the
// values a QueryBuilder returns, or the arguments of the statement's
// Exec/Query, and never written into the text.
//
// Caching: for "mysql" GetStmt returns one shared statement per final text
// (prepared on each pooled connection when it first runs there); do not Close
// it. For "sqlite3" every call prepares a new statement that belongs to the
// caller and is finalised when the caller lets go of it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/dao/dao.h"
#include "common/dao/sqldb/db.h"

namespace tulvo::sql {

class DAO;

// Builders of a statement's text from the arguments of GetStmt.
using ValuesBuilder = std::function<std::string(DAO& dao, const sqldb::Args& args)>;
using StringsBuilder = std::function<std::string(DAO& dao, const std::vector<std::string>& args)>;
// A text with the values to bind to its "?" in order.
struct Query {
  std::string text;
  sqldb::Args values;
};
using QueryBuilder = std::function<Query(DAO& dao, const std::vector<std::string>& args)>;

// A plain text or one of the three builders.
using Statement = std::variant<std::string, ValuesBuilder, StringsBuilder, QueryBuilder>;

// The SQL parts that differ between the databases.
class Helper {
 public:
  virtual ~Helper() = default;
  // One expression of the texts of several joined end to end.
  virtual std::string Concat(const std::vector<std::string>& exprs) const = 0;
  // The lower-case hexadecimal SHA-1 of Concat(exprs).
  virtual std::string Hash(const std::vector<std::string>& exprs) const = 0;
};

const rt::Error& ErrNoRows();  // sqldb::ErrNoRows()

// What GetStmtWithArgs gives: the statement and the values to bind to it.
struct StmtWithArgs {
  std::shared_ptr<sqldb::Stmt> stmt;
  sqldb::Args args;
  rt::Error err;
};

class DAO : public dao::DAO {
 public:
  // The pool of the DAO's connection (null once the connection is not a pool).
  virtual std::shared_ptr<sqldb::DB> DB() const = 0;
  // "SELECT VERSION()"; "Could not retrieve mysql version" without a row.
  virtual rt::Result<std::string> Version() = 0;
  // Registers a statement under name (again: replaces the earlier one of the
  // same kind).
  virtual void Prepare(std::string name, Statement statement) = 0;
  // The statement registered as a text, a ValuesBuilder or a
  // StringsBuilder (looked up in that order), built from args (strings for a
  // StringsBuilder in their default text form); "cannot find statement for
  // key <name>" when none holds the name.
  virtual rt::Result<std::shared_ptr<sqldb::Stmt>> GetStmt(std::string_view name, const sqldb::Args& args = {}) = 0;
  // The statement of the QueryBuilder under name and its values; "cannot
  // find query for <name>" when there is none.
  virtual StmtWithArgs GetStmtWithArgs(std::string_view name, const sqldb::Args& params = {}) = 0;
  virtual void UseExclusion() = 0;
  // Take and release the SQLite lock; nothing for other drivers.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual std::string Concat(const std::vector<std::string>& exprs) const = 0;
  virtual std::string Hash(const std::vector<std::string>& exprs) const = 0;
};

// The DAO on the shared connection of driver and dsn; null when the
// connection cannot be had (the cause is logged) or the driver is not an SQL
// one.
std::shared_ptr<DAO> NewDAO(const std::string& driver, const std::string& dsn, const std::string& prefix);

// The dialects.
std::unique_ptr<Helper> NewMySQLHelper();
std::unique_ptr<Helper> NewSQLiteHelper();

}  // namespace tulvo::sql

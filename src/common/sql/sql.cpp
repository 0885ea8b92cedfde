/*
 * Implements the SQL data-access object: named statements go in through Prepare, and GetStmt or
 * GetStmtWithArgs turn a name and arguments into a prepared statement. A builder's text is made on
 * each request, has its prefix placeholders filled in, and then goes through PrepareText, which
 * consults the cache of shared statements before it asks the pool. The dialect helper and the
 * SQLite lock are chosen once, from the driver name, when the object is made.
 */
#include "common/sql/sql.h"

#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "common/log/log.h"
#include "rt/sync.h"
#include "rt/text.h"

namespace tulvo::sql {
namespace {

class MySQLHelper final : public Helper {
 public:
  std::string Concat(const std::vector<std::string>& exprs) const override {
    // A single expression needs no call around it, so {"a"} gives a, while {"a", "b"} gives
    // CONCAT(a, b).
    if (exprs.size() == 1) return exprs[0];
    return "CONCAT(" + rt::Join(exprs, ", ") + ")";
  }
  std::string Hash(const std::vector<std::string>& exprs) const override { return "SHA1(" + Concat(exprs) + ")"; }
};

// Hash uses the SHA1 function that every connection of the sqlite3 driver
// defines (SQLite has none of its own); it gives what MySQL's gives.
class SQLiteHelper final : public Helper {
 public:
  // SQLite joins text with ||, which MySQL reads as a logical OR by default; {"a", "b"} gives a ||
  // b.
  std::string Concat(const std::vector<std::string>& exprs) const override { return rt::Join(exprs, " || "); }
  std::string Hash(const std::vector<std::string>& exprs) const override { return "SHA1(" + Concat(exprs) + ")"; }
};

class Handler final : public DAO {
 public:
  // Members are initialised in declaration order, so base_ takes its prefix before prefix_ moves
  // it away. The driver is not moved, because the body still reads it.
  Handler(dao::Conn conn, std::string driver, std::string prefix, std::unique_ptr<Helper> helper)
      : base_(std::move(conn), driver, prefix), helper_(std::move(helper)), prefix_(std::move(prefix)) {
    if (driver == "sqlite3") mu_ = std::make_unique<rt::Semaphore>(1);
  }

  rt::Error Init(const osconfig::Values*) override { return {}; }
  std::string Driver() const override { return base_.Driver(); }
  std::string Prefix() const override { return base_.Prefix(); }
  dao::Conn GetConn() const override { return base_.GetConn(); }
  void SetConn(dao::Conn conn) override { base_.SetConn(std::move(conn)); }
  rt::Error CloseConn() override { return base_.CloseConn(); }

  // Asks for the current connection each time, so a connection set later is the one used.
  std::shared_ptr<sqldb::DB> DB() const override { return dao::SQLPool(base_.GetConn()); }

  rt::Result<std::string> Version() override {
    auto db = DB();
    if (!db) return rt::Unexpected(sqldb::ErrDBClosed());
    auto row = db->QueryRow(rt::Background(), "SELECT VERSION()");
    if (!row) {
      if (row.error().Is(sqldb::ErrNoRows())) return rt::Unexpected(rt::Error::New("Could not retrieve mysql version"));
      return rt::Unexpected(row.error());
    }
    // A NULL or an unexpected column count is reported like a missing row, which also makes the
    // dereference below valid.
    if (row->size() != 1 || !(*row)[0].String()) return rt::Unexpected(rt::Error::New("Could not retrieve mysql version"));
    return *(*row)[0].String();
  }

  // The alternative held by the variant decides which map receives the statement. Exactly one
  // overload runs, so the name is moved once.
  void Prepare(std::string name, Statement statement) override {
    struct Visitor {
      Handler& h;
      std::string& name;
      // A plain text gets its prefix here, once; a builder's text gets it after every build, in
      // GetStmt or GetStmtWithArgs.
      void operator()(std::string& text) const { h.stmts_[std::move(name)] = h.Replace(text); }
      void operator()(ValuesBuilder& f) const { h.ifuncs_[std::move(name)] = std::move(f); }
      void operator()(StringsBuilder& f) const { h.funcs_[std::move(name)] = std::move(f); }
      void operator()(QueryBuilder& f) const { h.funcsWithArgs_[std::move(name)] = std::move(f); }
    };
    std::visit(Visitor{*this, name}, statement);
  }

  rt::Result<std::shared_ptr<sqldb::Stmt>> GetStmt(std::string_view name, const sqldb::Args& args) override {
    if (auto it = stmts_.find(name); it != stmts_.end()) return PrepareText(it->second);
    if (auto it = ifuncs_.find(name); it != ifuncs_.end()) return PrepareText(Replace(it->second(*this, args)));
    if (auto it = funcs_.find(name); it != funcs_.end()) return PrepareText(Replace(it->second(*this, Texts(args))));
    return rt::Unexpected(rt::Errorf("cannot find statement for key {}", name));
  }

  StmtWithArgs GetStmtWithArgs(std::string_view name, const sqldb::Args& params) override {
    auto it = funcsWithArgs_.find(name);
    if (it == funcsWithArgs_.end()) return {nullptr, {}, rt::Error::New("cannot find query for " + std::string(name))};
    Query q = it->second(*this, Texts(params));
    auto st = PrepareText(Replace(q.text));
    // The values go back even when preparing fails; the caller must look at err before using the
    // null statement.
    if (!st) return {nullptr, std::move(q.values), st.error()};
    return {std::move(*st), std::move(q.values), {}};
  }

  void UseExclusion() override {}

  void Lock() override {
    if (mu_) mu_->Acquire();
  }
  void Unlock() override {
    if (mu_) mu_->Release();
  }

  std::string Concat(const std::vector<std::string>& exprs) const override { return helper_->Concat(exprs); }
  std::string Hash(const std::vector<std::string>& exprs) const override { return helper_->Hash(exprs); }

 private:
  // "%%PREFIX%%" and then "%PREFIX%", tried in that order at each position.
  std::string Replace(std::string_view text) const {
    // The long form has to be tried first. With the prefix "t", "%%PREFIX%%_x" becomes "t_x";
    // trying the short form alone would match one character later and leave "%t%_x". An inserted
    // prefix is not scanned again.
    static constexpr std::string_view kLong = "%%PREFIX%%", kShort = "%PREFIX%";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      if (text.substr(i, kLong.size()) == kLong) {
        out += prefix_;
        i += kLong.size();
      } else if (text.substr(i, kShort.size()) == kShort) {
        out += prefix_;
        i += kShort.size();
      } else {
        out += text[i++];
      }
    }
    return out;
  }

  static std::vector<std::string> Texts(const sqldb::Args& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& a : args) out.push_back(a.Text());
    return out;
  }

  rt::Result<std::shared_ptr<sqldb::Stmt>> PrepareText(const std::string& text) {
    {
      // Readers share the lock, and the block ends it before the database is asked. Holding it
      // further would deadlock with the exclusive lock taken below on the same mutex.
      std::shared_lock<std::shared_mutex> l(preparedLock_);
      if (auto it = prepared_.find(text); it != prepared_.end()) return it->second;
    }
    auto db = DB();
    if (!db) return rt::Unexpected(sqldb::ErrDBClosed());
    auto st = db->Prepare(rt::Background(), text);
    if (!st) return st;
    // SQLite statements belong to their caller, who finalises them by
    // letting go; only the others are shared.
    if (base_.Driver() != "sqlite3") {
      // Two threads that both missed the cache may each prepare the text. The later one stays in
      // the map, and the earlier statement lives on through its caller's shared pointer.
      std::unique_lock<std::shared_mutex> l(preparedLock_);
      prepared_[text] = *st;
    }
    return st;
  }

  dao::Handler base_;
  std::unique_ptr<Helper> helper_;
  const std::string prefix_;
  // The transparent comparison lets these maps be searched with a string_view, without building a
  // string.
  std::map<std::string, std::string, std::less<>> stmts_;
  std::map<std::string, ValuesBuilder, std::less<>> ifuncs_;
  std::map<std::string, StringsBuilder, std::less<>> funcs_;
  std::map<std::string, QueryBuilder, std::less<>> funcsWithArgs_;
  // Guards prepared_ alone; the statement maps above have no lock and must not change once threads
  // share the object.
  std::shared_mutex preparedLock_;
  // Keyed by the final text, so one name whose builder yields two "?" for one call and three for
  // another has two entries.
  std::unordered_map<std::string, std::shared_ptr<sqldb::Stmt>> prepared_;
  std::unique_ptr<rt::Semaphore> mu_;  // "sqlite3" only
};

}  // namespace

const rt::Error& ErrNoRows() { return sqldb::ErrNoRows(); }

std::unique_ptr<Helper> NewMySQLHelper() { return std::make_unique<MySQLHelper>(); }
std::unique_ptr<Helper> NewSQLiteHelper() { return std::make_unique<SQLiteHelper>(); }

std::shared_ptr<DAO> NewDAO(const std::string& driver, const std::string& dsn, const std::string& prefix) {
  auto conn = dao::getConn(driver, dsn);
  if (!conn) {
    log::Logger(rt::Background()).Warn("Cannot open the database", log::String("driver", driver), log::String("error", conn.error().Message()));
    return nullptr;
  }
  // The connection is opened before the driver is matched to a dialect; an unmatched driver
  // returns null without the warning that a failed connection logs.
  std::unique_ptr<Helper> helper;
  if (driver == "mysql") {
    helper = NewMySQLHelper();
  } else if (driver == "sqlite3") {
    helper = NewSQLiteHelper();
  } else {
    return nullptr;
  }
  return std::make_shared<Handler>(std::move(*conn), driver, prefix, std::move(helper));
}

}  // namespace tulvo::sql

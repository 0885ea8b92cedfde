// The "sqlite3" driver on libsqlite3.
#include <sqlite3.h>

#include <openssl/evp.h>

#include <charconv>
#include <optional>

#include "common/dao/sqldb/driver.h"
#include "rt/text.h"
#include "rt/url.h"

namespace tulvo::sqldb::driver {
namespace {

// Call it straight after the failing call: the message and the extended code are read from db, and
// a later call on the same connection would replace them. Without a db both come from rc alone.
rt::Error SQLiteErr(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return rt::Error::WithPayload(std::move(msg), SQLiteError{db ? sqlite3_extended_errcode(db) : rc});
}

// A semicolon counts as blank, so one statement may be followed by several of them, but a trailing
// comment does not pass as blank.
bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

// SHA1(x): the lower-case hexadecimal SHA-1 of x's text, NULL for NULL, as
// MySQL's function gives it, so that one hash expression serves both.
void SHA1Function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const void* data = sqlite3_value_type(argv[0]) == SQLITE_BLOB ? sqlite3_value_blob(argv[0])
                                                                 : static_cast<const void*>(sqlite3_value_text(argv[0]));
  // The length is read after sqlite3_value_text, which may first convert a number to text:
  // SHA1(12) hashes the two characters 12.
  int n = sqlite3_value_bytes(argv[0]);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(data, static_cast<size_t>(n), md, &mdLen, EVP_sha1(), nullptr) != 1) {
    sqlite3_result_error(ctx, "sha1: digest failed", -1);
    return;
  }
  std::string hex = rt::LowerHex(std::string_view(reinterpret_cast<const char*>(md), mdLen));
  // hex dies on return, so SQLITE_TRANSIENT makes SQLite take its own copy.
  sqlite3_result_text(ctx, hex.data(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
}

rt::Error Bind(sqlite3* db, sqlite3_stmt* st, const Value* args, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    int at = static_cast<int>(i + 1);
    int rc;
    if (v.IsNull()) {
      rc = sqlite3_bind_null(st, at);
    } else if (auto* x = v.Int()) {
      rc = sqlite3_bind_int64(st, at, *x);
    } else if (auto* f = v.Float()) {
      rc = sqlite3_bind_double(st, at, *f);
    } else if (auto* b = v.Bool()) {
      rc = sqlite3_bind_int(st, at, *b ? 1 : 0);
    } else {
      const std::string& s = *v.String();
      // SQLITE_TRANSIENT copies the text: a query's rows are stepped after the call that bound
      // them has returned, when the caller's string may be gone.
      rc = sqlite3_bind_text64(st, at, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return SQLiteErr(db, rc);
  }
  return {};
}

// Binds the arguments of one statement after a reset.
rt::Error Rebind(sqlite3* db, sqlite3_stmt* st, const Args& args) {
  // The reset comes first because SQLite refuses to bind to a statement in the middle of a run.
  // Its return code repeats the last run's error, so it isn't looked at.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  size_t want = static_cast<size_t>(sqlite3_bind_parameter_count(st));
  if (want != args.size()) return ArgCountError(want, args.size());
  return Bind(db, st, args.data(), args.size());
}

rt::Result<ExecResult> StepToEnd(sqlite3* db, sqlite3_stmt* st) {
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) continue;
    if (rc == SQLITE_DONE) break;
    rt::Error e = SQLiteErr(db, rc);
    sqlite3_reset(st);
    return rt::Unexpected(e);
  }
  ExecResult r{sqlite3_last_insert_rowid(db), sqlite3_changes64(db)};
  sqlite3_reset(st);
  return r;
}

// Steps a bound statement one row per Next, so nothing runs until the first Next and an error
// while running comes from there. With owned false it shares the statement with its SQLiteStmt:
// that must outlive it, and a second Query or Exec on the same statement resets the run under it.
class SQLiteRows final : public Rows {
 public:
  // owned: finalised at the end; else reset for the statement's next use.
  SQLiteRows(sqlite3* db, sqlite3_stmt* st, bool owned) : db_(db), st_(st), owned_(owned) {
    int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) columns_.emplace_back(sqlite3_column_name(st, i));
  }
  ~SQLiteRows() override {
    if (owned_) {
      sqlite3_finalize(st_);
    } else {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }

  const std::vector<std::string>& Columns() const override { return columns_; }

  rt::Result<bool> Next(std::vector<Value>& row) override {
    // SQLite would start the statement over on a step after its end, so done_ stops any later one;
    // after an error, too, further calls just return false.
    if (done_) return false;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      return rt::Unexpected(SQLiteErr(db_, rc));
    }
    row.clear();
    for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
      switch (sqlite3_column_type(st_, i)) {
        case SQLITE_NULL: row.emplace_back(); break;
        case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st_, i))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(st_, i)); break;
        default: {
          // Text and blobs both land here as bytes. The pointer is fetched before the length, and
          // it is null for an empty blob, hence the fallback.
          const void* p = sqlite3_column_blob(st_, i);
          int n = sqlite3_column_bytes(st_, i);
          row.emplace_back(std::string(p ? static_cast<const char*>(p) : "", static_cast<size_t>(n)));
        }
      }
    }
    return true;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  bool owned_;
  bool done_ = false;
  std::vector<std::string> columns_;
};

class SQLiteStmt final : public Stmt {
 public:
  SQLiteStmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  ~SQLiteStmt() override { sqlite3_finalize(st_); }

  rt::Result<ExecResult> Exec(const Args& args) override {
    if (rt::Error e = Rebind(db_, st_, args); !e.ok()) return rt::Unexpected(e);
    return StepToEnd(db_, st_);
  }
  rt::Result<std::unique_ptr<Rows>> Query(const Args& args) override {
    if (rt::Error e = Rebind(db_, st_, args); !e.ok()) return rt::Unexpected(e);
    return std::unique_ptr<Rows>(new SQLiteRows(db_, st_, false));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
};

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    // sqlite3_close_v2 puts off freeing the connection until its last statement is finalised, so
    // rows or statements that outlive this object can still be finalised.
    if (db_) sqlite3_close_v2(db_);
  }

  rt::Error Ping() override { return db_ ? rt::Error{} : ErrDBClosed(); }

  rt::Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) override {
    auto st = PrepareOne(query);
    if (!st) return rt::Unexpected(st.error());
    return std::unique_ptr<Stmt>(new SQLiteStmt(db_, *st));
  }

  // Runs every statement of the text in turn, each taking as many of the
  // arguments as it has parameters.
  rt::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    ExecResult total;
    size_t used = 0;
    std::string_view rest = query;
    while (!OnlySpace(rest)) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &st, &tail);
      if (rc != SQLITE_OK) return rt::Unexpected(SQLiteErr(db_, rc));
      // tail points just past the statement compiled, so the next round starts there. st stays
      // null for a comment or a blank stretch, which takes no arguments.
      rest.remove_prefix(static_cast<size_t>(tail - rest.data()));
      if (!st) continue;
      size_t want = static_cast<size_t>(sqlite3_bind_parameter_count(st));
      // used is the index of the next free argument: with three arguments, a first statement with
      // one parameter takes args[0] and a second with two takes args[1] and args[2]. A shortage
      // shows only when its statement is reached, after the earlier ones have run.
      if (used + want > args.size()) {
        sqlite3_finalize(st);
        return rt::Unexpected(ArgCountError(used + want, args.size()));
      }
      rt::Error e = Bind(db_, st, args.data() + used, want);
      used += want;
      auto r = e.ok() ? StepToEnd(db_, st) : rt::Unexpected(e);
      sqlite3_finalize(st);
      if (!r) return r;
      total.lastInsertId = r->lastInsertId;
      total.rowsAffected += r->rowsAffected;
    }
    if (used != args.size()) return rt::Unexpected(ArgCountError(used, args.size()));
    return total;
  }

  rt::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override {
    auto st = PrepareOne(query);
    if (!st) return rt::Unexpected(st.error());
    if (rt::Error e = Rebind(db_, *st, args); !e.ok()) {
      sqlite3_finalize(*st);
      return rt::Unexpected(e);
    }
    return std::unique_ptr<Rows>(new SQLiteRows(db_, *st, true));
  }

  bool Broken() const override { return false; }
  bool Alive() override { return true; }

  rt::Error Close() override {
    if (!db_) return {};
    // sqlite3_close refuses with SQLITE_BUSY while a statement is unfinalised, so db_ is cleared
    // only on success.
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return SQLiteErr(db_, rc);  // still open: the destructor lets go of it
    db_ = nullptr;
    return {};
  }

 private:
  // Compiles exactly one statement and hands its ownership to the caller. Text with nothing to run
  // is an error, since the callers use the statement without a null check.
  rt::Result<sqlite3_stmt*> PrepareOne(std::string_view query) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, query.data(), static_cast<int>(query.size()), &st, &tail);
    if (rc != SQLITE_OK) return rt::Unexpected(SQLiteErr(db_, rc));
    if (!st) return rt::Unexpected(rt::Error::New("sql: no statement in the text"));
    if (!OnlySpace(query.substr(static_cast<size_t>(tail - query.data())))) {
      sqlite3_finalize(st);
      return rt::Unexpected(rt::Error::New("sql: more than one statement in the text"));
    }
    return st;
  }

  sqlite3* db_;
};

struct SQLiteDSN {
  std::string name;  // for sqlite3_open_v2 with SQLITE_OPEN_URI
  int busyTimeoutMs = 5000;
  std::optional<bool> foreignKeys;
  std::string journalMode;
};

rt::Result<bool> ParseBool(std::string_view v) {
  std::string l = rt::ToLower(v);
  if (l == "1" || l == "true" || l == "on" || l == "yes") return true;
  if (l == "0" || l == "false" || l == "off" || l == "no") return false;
  return rt::Unexpected(rt::Error::New("not a boolean"));
}

// Percent-escapes what a "file:" URI would read otherwise.
std::string URIPath(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '%' || c == '?' || c == '#') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Splits at the first question mark: parameters starting with _ are read here and applied after
// opening, the others pass on to SQLite. For "a#b.db?cache=shared&_busy_timeout=100" the name
// becomes "file:a%23b.db?cache=shared" and the timeout 100.
rt::Result<SQLiteDSN> ParseSQLiteDSN(std::string_view dsn) {
  SQLiteDSN out;
  auto q = dsn.find('?');
  std::string_view name = dsn.substr(0, q);
  if (name.empty()) return rt::Unexpected(rt::Error::New("invalid DSN: no database file name"));
  std::vector<std::string> kept;  // parameters for SQLite itself, as written
  if (q != std::string_view::npos) {
    for (const std::string& part : rt::Split(dsn.substr(q + 1), "&")) {
      if (part.empty()) continue;
      auto kv = rt::Cut(part, "=");
      auto key = rt::url::QueryUnescape(kv.before);
      auto value = rt::url::QueryUnescape(kv.after);
      if (!key || !value) return rt::Unexpected(rt::Error::New("invalid DSN: bad escape in the parameters"));
      if (!rt::HasPrefix(*key, "_")) {
        // The raw part is kept, not the decoded one, as SQLite decodes URI parameters itself.
        kept.push_back(part);
        continue;
      }
      auto bad = [&] { return rt::Unexpected(rt::Errorf("invalid DSN: bad value for {}", *key)); };
      if (*key == "_busy_timeout") {
        int ms = -1;
        auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
        // from_chars stops at the first character it can't use, so 5s gives 5 with p before the s
        // and is refused for not reaching the end.
        if (ec != std::errc() || p != value->data() + value->size() || ms < 0) return bad();
        out.busyTimeoutMs = ms;
      } else if (*key == "_foreign_keys") {
        auto b = ParseBool(*value);
        if (!b) return bad();
        out.foreignKeys = *b;
      } else if (*key == "_journal_mode") {
        std::string m = rt::ToUpper(*value);
        if (m != "DELETE" && m != "TRUNCATE" && m != "PERSIST" && m != "MEMORY" && m != "WAL" && m != "OFF") return bad();
        out.journalMode = m;
      } else {
        return rt::Unexpected(rt::Errorf("invalid DSN: unknown parameter {}", *key));
      }
    }
  }
  if (rt::HasPrefix(name, "file:")) {
    out.name = std::string(name);
  } else if (!kept.empty()) {
    // SQLite reads parameters only from a file: URI, so a plain name is turned into one when there
    // are some to pass on.
    out.name = "file:" + URIPath(name);
  } else {
    out.name = std::string(name);
  }
  if (!kept.empty()) out.name += "?" + rt::Join(kept, "&");
  return out;
}

class SQLiteConnector final : public Connector {
 public:
  explicit SQLiteConnector(SQLiteDSN dsn) : dsn_(std::move(dsn)) {}

  rt::Result<std::unique_ptr<Conn>> Connect() override {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so one connection must not be used
    // by two threads at once.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(dsn_.name.c_str(), &db, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails, and it holds the error text, so
    // conn takes it before rc is looked at.
    auto conn = std::make_unique<SQLiteConn>(db);  // closes db on every way out
    if (rc != SQLITE_OK) return rt::Unexpected(SQLiteErr(db, rc));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, dsn_.busyTimeoutMs);
    // SQL functions belong to one connection, so each new one registers SHA1 again.
    rc = sqlite3_create_function(db, "SHA1", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, SHA1Function, nullptr, nullptr);
    if (rc != SQLITE_OK) return rt::Unexpected(SQLiteErr(db, rc));
    std::string pragmas;
    if (dsn_.foreignKeys) pragmas += *dsn_.foreignKeys ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;";
    if (!dsn_.journalMode.empty()) pragmas += "PRAGMA journal_mode = " + dsn_.journalMode + ";";
    if (!pragmas.empty()) {
      auto r = conn->Exec(pragmas, {});
      if (!r) return rt::Unexpected(r.error());
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  SQLiteDSN dsn_;
};

}  // namespace

rt::Result<std::unique_ptr<Connector>> NewSQLiteConnector(std::string_view dsn) {
  auto parsed = ParseSQLiteDSN(dsn);
  if (!parsed) return rt::Unexpected(parsed.error());
  return std::unique_ptr<Connector>(new SQLiteConnector(std::move(*parsed)));
}

}  // namespace tulvo::sqldb::driver

// The "mysql" driver on MariaDB Connector/C. Queries without arguments use
// the text protocol; statements and queries with arguments the binary one.
#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/dao/sqldb/driver.h"
#include "common/dao/sqldb/mysql_dsn.h"

namespace tulvo::sqldb::driver {
namespace {

// Codes after which the connection cannot be used again. Out of sync is among them: the server is
// still there, but the two sides no longer agree on what comes next. Ordinary server errors, such
// as a duplicate key, are not, and leave the connection usable.
bool LostConnection(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_COMMANDS_OUT_OF_SYNC ||
         code == CR_SERVER_LOST_EXTENDED || code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR;
}

// A duplicate key, for example, reads "Error 1062 (23000): ..." with the server's message at the
// end. The payload carries the number too, so that Note can test it without parsing the text.
rt::Error MakeError(unsigned code, const char* state, const char* message) {
  return rt::Error::WithPayload(fmt::format("Error {} ({}): {}", code, state, message), MySQLError{code, state});
}

// Decides both how text is parsed and how binary columns are bound. DECIMAL is in neither this
// group nor the floats, so its digits stay exact as text.
bool IsInteger(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
bool IsFloat(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }

// A column's text as the value its type stands for; unsigned integers
// beyond int64 stay texts.
Value FromText(enum_field_types type, const char* p, size_t n) {
  if (IsInteger(type)) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(p, p + n, v);
    // The whole text must be used up and fit. 18446744073709551615 is out of range for int64, so
    // it falls through to the string below.
    if (ec == std::errc() && end == p + n) return v;
  } else if (IsFloat(type)) {
    double v = 0;
    auto [end, ec] = std::from_chars(p, p + n, v);
    if (ec == std::errc() && end == p + n) return v;
  }
  return std::string(p, n);
}

// Copies the names, because the field array belongs to the result and is freed with it.
std::vector<std::string> ColumnNames(MYSQL_FIELD* fields, unsigned n) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < n; ++i) out.emplace_back(fields[i].name, fields[i].name_length);
  return out;
}

class MySQLConn;

// Rows of the text protocol, read from the server as they are asked for.
class TextRows final : public Rows {
 public:
  // A null res stands for a statement without a result set: no columns, and Next gives false at
  // once.
  TextRows(MySQLConn& conn, MYSQL_RES* res);
  ~TextRows() override {
    if (res_) mysql_free_result(res_);  // reads what is left, so the connection is ready again
  }
  const std::vector<std::string>& Columns() const override { return columns_; }
  rt::Result<bool> Next(std::vector<Value>& row) override;

 private:
  MySQLConn& conn_;
  MYSQL_RES* res_;
  std::vector<std::string> columns_;
};

// Parameters bound for one execution; the buffers live as long as this.
class ParamBinds {
 public:
  // Fills the binds with pointers into this object and into the strings of args, so both must stay
  // alive and unchanged until mysql_stmt_execute has returned.
  rt::Error Bind(MYSQL_STMT* st, const Args& args) {
    size_t want = mysql_stmt_param_count(st);
    if (want != args.size()) return ArgCountError(want, args.size());
    // All the vectors get their full size before the loop takes addresses of their elements;
    // growing them later would move the elements and leave the binds dangling.
    binds_.assign(args.size(), MYSQL_BIND{});
    ints_.assign(args.size(), 0);
    floats_.assign(args.size(), 0);
    lengths_.assign(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      const Value& v = args[i];
      if (v.IsNull()) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* x = v.Int()) {
        ints_[i] = *x;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
      } else if (auto* f = v.Float()) {
        floats_[i] = *f;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &floats_[i];
      } else if (auto* t = v.Bool()) {
        ints_[i] = *t ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
      } else {
        const std::string& s = *v.String();
        lengths_[i] = s.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        // The library only reads an input buffer, so the cast is harmless, and the text is not
        // copied. Its length is passed separately, which keeps zero bytes inside it.
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        b.length = &lengths_[i];
      }
    }
    // Without parameters there is no array to bind, and the call is skipped.
    if (!binds_.empty() && mysql_stmt_bind_param(st, binds_.data())) return StmtError(st);
    return {};
  }

  // Only builds the error. MySQLConn::StmtErr wraps it and also notes a lost connection.
  static rt::Error StmtError(MYSQL_STMT* st) {
    return MakeError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  }

 private:
  std::vector<MYSQL_BIND> binds_;
  std::vector<int64_t> ints_;
  std::vector<double> floats_;
  std::vector<unsigned long> lengths_;
};

// Rows of the binary protocol over a statement that stays prepared.
class StmtRows final : public Rows {
 public:
  StmtRows(MySQLConn& conn, MYSQL_STMT* st) : conn_(conn), st_(st) {}
  ~StmtRows() override;

  // Must run once, after the statement was executed and before the first Next: it reads the column
  // types and binds the buffers that each fetch fills.
  rt::Error Start();
  const std::vector<std::string>& Columns() const override { return columns_; }
  rt::Result<bool> Next(std::vector<Value>& row) override;

 private:
  // Where the library writes one column of the current row. The binds hold addresses of these
  // fields, so cols_ must not be resized after Start.
  struct Column {
    enum_field_types type;
    bool isUnsigned;
    int64_t i = 0;
    double f = 0;
    std::vector<char> text = std::vector<char>(256);
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
  };
  MySQLConn& conn_;
  MYSQL_STMT* st_;
  MYSQL_RES* meta_ = nullptr;
  std::vector<std::string> columns_;
  std::vector<Column> cols_;
  std::vector<MYSQL_BIND> binds_;
  // True once there is nothing left to read: no result set, the end reached, or a failed fetch.
  // The destructor resets the statement only while it is false.
  bool done_ = false;
};

// Owns the MYSQL handle; its statements and rows keep a reference back to it, so that their errors
// can mark it broken. Once set, broken_ is never cleared.
class MySQLConn final : public Conn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override {
    if (m_) mysql_close(m_);
  }

  rt::Error Ping() override {
    if (mysql_ping(m_) != 0) return Err();
    return {};
  }

  rt::Result<std::unique_ptr<Stmt>> Prepare(std::string_view query) override;

  rt::Result<ExecResult> Exec(std::string_view query, const Args& args) override;

  rt::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override;

  bool Broken() const override { return broken_; }

  // An idle connection has nothing to read: anything there (the end of the
  // stream, or the error packet of a server that closed it) means it is gone.
  bool Alive() override {
    // A timeout of zero makes this a look at the socket that neither waits nor sends anything,
    // unlike Ping. poll reports a hang-up or socket error even though only POLLIN is asked for,
    // and these count as gone too.
    pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;  // nothing there (or no answer): the next use tells
    broken_ = true;
    return false;
  }

  rt::Error Close() override {
    if (m_) mysql_close(m_);
    // Cleared so that a second Close, or the destructor, does not close the handle again.
    m_ = nullptr;
    return {};
  }

  // The connection's last error; a lost server marks it broken.
  rt::Error Err() { return Note(MakeError(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_))); }
  // Statement errors are kept on the statement handle, not on the connection, so they have to be
  // read before that handle is closed.
  rt::Error StmtErr(MYSQL_STMT* st) { return Note(ParamBinds::StmtError(st)); }
  MYSQL* Handle() const { return m_; }

 private:
  rt::Error Note(rt::Error e) {
    if (auto* p = e.As<MySQLError>(); p && LostConnection(p->number)) broken_ = true;
    return e;
  }

  MYSQL* m_;
  bool broken_ = false;
};

// Owns st_ and closes it at the end. The rows from Query read through the same handle, so they
// must be gone before the statement is executed again or destroyed.
class MySQLStmt final : public Stmt {
 public:
  MySQLStmt(MySQLConn& conn, MYSQL_STMT* st) : conn_(conn), st_(st) {}
  ~MySQLStmt() override { mysql_stmt_close(st_); }

  rt::Result<ExecResult> Exec(const Args& args) override {
    ParamBinds params;
    if (rt::Error e = params.Bind(st_, args); !e.ok()) return rt::Unexpected(e);
    if (mysql_stmt_execute(st_) != 0) return rt::Unexpected(conn_.StmtErr(st_));
    ExecResult r{static_cast<int64_t>(mysql_stmt_insert_id(st_)), static_cast<int64_t>(mysql_stmt_affected_rows(st_))};
    if (mysql_stmt_field_count(st_) > 0) {
      // A statement that returns rows, run for its effect: drop them.
      if (mysql_stmt_store_result(st_) != 0) return rt::Unexpected(conn_.StmtErr(st_));
      mysql_stmt_free_result(st_);
    }
    return r;
  }

  rt::Result<std::unique_ptr<Rows>> Query(const Args& args) override {
    // May end with this call: the values are sent by the time mysql_stmt_execute returns, and the
    // buffers for results live in StmtRows.
    ParamBinds params;
    if (rt::Error e = params.Bind(st_, args); !e.ok()) return rt::Unexpected(e);
    if (mysql_stmt_execute(st_) != 0) return rt::Unexpected(conn_.StmtErr(st_));
    auto rows = std::make_unique<StmtRows>(conn_, st_);
    // If this fails, the rows are destroyed on the way out, and their destructor resets the
    // statement for its next use.
    if (rt::Error e = rows->Start(); !e.ok()) return rt::Unexpected(e);
    return std::unique_ptr<Rows>(std::move(rows));
  }

 private:
  MySQLConn& conn_;
  MYSQL_STMT* st_;
};

// A statement prepared for one query and closed with its rows.
class OwnedStmtRows final : public Rows {
 public:
  OwnedStmtRows(std::unique_ptr<Stmt> stmt, std::unique_ptr<Rows> rows) : stmt_(std::move(stmt)), rows_(std::move(rows)) {}
  const std::vector<std::string>& Columns() const override { return rows_->Columns(); }
  rt::Result<bool> Next(std::vector<Value>& row) override { return rows_->Next(row); }

 private:
  std::unique_ptr<Stmt> stmt_;  // declared first: the rows end before it
  std::unique_ptr<Rows> rows_;
};

TextRows::TextRows(MySQLConn& conn, MYSQL_RES* res) : conn_(conn), res_(res) {
  if (res_) columns_ = ColumnNames(mysql_fetch_fields(res_), mysql_num_fields(res_));
}

rt::Result<bool> TextRows::Next(std::vector<Value>& row) {
  if (!res_) return false;
  MYSQL_ROW r = mysql_fetch_row(res_);
  if (!r) {
    // A null row means either the end or a failure, and only the connection's error number tells
    // them apart.
    if (mysql_errno(conn_.Handle()) != 0) return rt::Unexpected(conn_.Err());
    return false;
  }
  // The lengths are needed because a value may contain zero bytes. They and the row pointers hold
  // only until the next fetch, so FromText copies.
  unsigned long* lengths = mysql_fetch_lengths(res_);
  MYSQL_FIELD* fields = mysql_fetch_fields(res_);
  row.clear();
  for (size_t i = 0; i < columns_.size(); ++i) {
    // A null pointer is SQL NULL; an empty text has a pointer and the length 0.
    if (!r[i]) {
      row.emplace_back();
    } else {
      row.push_back(FromText(fields[i].type, r[i], lengths[i]));
    }
  }
  return true;
}

rt::Error StmtRows::Start() {
  meta_ = mysql_stmt_result_metadata(st_);
  if (!meta_) {
    if (mysql_stmt_errno(st_) != 0) return conn_.StmtErr(st_);
    done_ = true;  // no result set
    return {};
  }
  unsigned n = mysql_num_fields(meta_);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
  columns_ = ColumnNames(fields, n);
  cols_.resize(n);
  binds_.assign(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; ++i) {
    Column& c = cols_[i];
    MYSQL_BIND& b = binds_[i];
    c.type = fields[i].type;
    c.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    b.is_null = &c.isNull;
    b.error = &c.error;
    b.length = &c.length;
    // BIGINT UNSIGNED can exceed int64 and is therefore fetched as text: FromText then turns 42
    // into an integer and leaves 18446744073709551615 a string. Smaller unsigned types fit; INT
    // UNSIGNED ends at 4294967295.
    if (IsInteger(c.type) && !(c.isUnsigned && c.type == MYSQL_TYPE_LONGLONG)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      b.is_unsigned = c.isUnsigned;
    } else if (IsFloat(c.type)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.f;
    } else {
      // The client library converts the remaining types, dates and decimals among them, to text.
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.text.data();
      b.buffer_length = c.text.size();
    }
  }
  if (mysql_stmt_bind_result(st_, binds_.data()) != 0) return conn_.StmtErr(st_);
  return {};
}

rt::Result<bool> StmtRows::Next(std::vector<Value>& row) {
  if (done_) return false;
  int rc = mysql_stmt_fetch(st_);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  // A truncated row gives MYSQL_DATA_TRUNCATED, which is neither of the two codes tested here. It
  // goes on below, where the column that did not fit is fetched again.
  if (rc == 1) {
    done_ = true;
    return rt::Unexpected(conn_.StmtErr(st_));
  }
  row.clear();
  for (unsigned i = 0; i < cols_.size(); ++i) {
    Column& c = cols_[i];
    MYSQL_BIND& b = binds_[i];
    if (c.isNull) {
      row.emplace_back();
    } else if (b.buffer_type == MYSQL_TYPE_LONGLONG) {
      row.emplace_back(c.i);
    } else if (b.buffer_type == MYSQL_TYPE_DOUBLE) {
      row.emplace_back(c.f);
    } else {
      // The length is that of the full value even when the buffer was too small: a text of 1000
      // bytes leaves 256 in the buffer and 1000 here.
      if (c.length > c.text.size()) {
        // Longer than the buffer: fetch the whole column into a larger one.
        std::vector<char> whole(c.length);
        MYSQL_BIND wb{};
        unsigned long len = 0;
        wb.buffer_type = MYSQL_TYPE_STRING;
        wb.buffer = whole.data();
        wb.buffer_length = whole.size();
        wb.length = &len;
        // Reads column i of the current row again from offset 0, without moving to the next row.
        // The separate bind leaves the regular 256-byte buffer in place for later rows.
        if (mysql_stmt_fetch_column(st_, &wb, i, 0) != 0) return rt::Unexpected(conn_.StmtErr(st_));
        row.emplace_back(std::string(whole.data(), std::min<size_t>(len, whole.size())));
      } else {
        row.push_back(FromText(c.type, c.text.data(), c.length));
      }
    }
  }
  return true;
}

// Leaves st_ prepared, since MySQLStmt still owns it and may execute it again.
StmtRows::~StmtRows() {
  if (meta_) mysql_free_result(meta_);
  mysql_stmt_free_result(st_);
  if (!done_) mysql_stmt_reset(st_);  // drops the rows not read
}

rt::Result<std::unique_ptr<Stmt>> MySQLConn::Prepare(std::string_view query) {
  MYSQL_STMT* st = mysql_stmt_init(m_);
  if (!st) return rt::Unexpected(Err());
  if (mysql_stmt_prepare(st, query.data(), query.size()) != 0) {
    // The error is copied out before mysql_stmt_close frees the handle that holds its text.
    rt::Error e = StmtErr(st);
    mysql_stmt_close(st);
    return rt::Unexpected(e);
  }
  return std::unique_ptr<Stmt>(new MySQLStmt(*this, st));
}

rt::Result<ExecResult> MySQLConn::Exec(std::string_view query, const Args& args) {
  if (!args.empty()) {
    // Prepared for this one execution and closed on return; the result holds plain numbers and
    // needs nothing of it.
    auto st = Prepare(query);
    if (!st) return rt::Unexpected(st.error());
    return (*st)->Exec(args);
  }
  if (mysql_real_query(m_, query.data(), query.size()) != 0) return rt::Unexpected(Err());
  // A null result is normal for a statement without rows, but is a failure if the statement has
  // columns; the field count decides. A real result is read and dropped, so the connection is
  // ready again.
  if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
  else if (mysql_field_count(m_) != 0) return rt::Unexpected(Err());
  return ExecResult{static_cast<int64_t>(mysql_insert_id(m_)), static_cast<int64_t>(mysql_affected_rows(m_))};
}

rt::Result<std::unique_ptr<Rows>> MySQLConn::Query(std::string_view query, const Args& args) {
  if (!args.empty()) {
    auto st = Prepare(query);
    if (!st) return rt::Unexpected(st.error());
    auto rows = (*st)->Query(args);
    if (!rows) return rt::Unexpected(rows.error());
    // The rows read through the statement's handle, so the statement moves in with them; left in
    // st, it would be closed on return.
    return std::unique_ptr<Rows>(new OwnedStmtRows(std::move(*st), std::move(*rows)));
  }
  if (mysql_real_query(m_, query.data(), query.size()) != 0) return rt::Unexpected(Err());
  // Rows are streamed rather than stored, so the connection can run no other command until the
  // TextRows is destroyed.
  MYSQL_RES* res = mysql_use_result(m_);
  if (!res && mysql_field_count(m_) != 0) return rt::Unexpected(Err());
  return std::unique_ptr<Rows>(new TextRows(*this, res));
}

// Rounds up to the whole seconds that the client options take, and never gives 0: 250 ms becomes 1
// and 1500 ms becomes 2.
unsigned Seconds(rt::Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned>(s < 1 ? 1 : s);
}

class MySQLConnector final : public Connector {
 public:
  explicit MySQLConnector(MySQLConfig cfg) : cfg_(std::move(cfg)) {}

  rt::Result<std::unique_ptr<Conn>> Connect() override {
    static std::once_flag once;
    // mysql_library_init is not thread-safe, so threads making their first connections at once
    // have to wait for a single call.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (!m) return rt::Unexpected(rt::Error::New("mysql: out of memory"));
    auto conn = std::make_unique<MySQLConn>(m);  // closes m on every way out
    unsigned protocol = cfg_.net == MySQLConfig::Net::kUnix ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    // Options take effect only when set between mysql_init and mysql_real_connect. The call takes
    // over the value, so short-lived locals are enough.
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, cfg_.charset.c_str());
    // Zero means that no timeout was given, and the library's default stays.
    if (cfg_.timeout.count() > 0) {
      unsigned s = Seconds(cfg_.timeout);
      mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    }
    if (cfg_.readTimeout.count() > 0) {
      unsigned s = Seconds(cfg_.readTimeout);
      mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (cfg_.writeTimeout.count() > 0) {
      unsigned s = Seconds(cfg_.writeTimeout);
      mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
    // Both TLS modes demand an encrypted connection; they differ in whether the server's
    // certificate is verified.
    if (cfg_.tls != MySQLConfig::TLS::kOff) {
      my_bool on = 1, verify = cfg_.tls == MySQLConfig::TLS::kVerify ? 1 : 0;
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    bool unix = cfg_.net == MySQLConfig::Net::kUnix;
    // With this flag an UPDATE counts the rows it matched, not those it changed: setting a column
    // to the value it already has counts 1 instead of 0.
    unsigned long flags = cfg_.clientFoundRows ? CLIENT_FOUND_ROWS : 0;
    if (!mysql_real_connect(m, unix ? "localhost" : cfg_.host.c_str(), cfg_.user.c_str(), cfg_.password.c_str(),
                            cfg_.dbName.empty() ? nullptr : cfg_.dbName.c_str(), unix ? 0 : cfg_.port,
                            unix ? cfg_.socket.c_str() : nullptr, flags)) {
      // The error is read before conn goes out of scope and closes the handle that holds it.
      return rt::Unexpected(conn->Err());
    }
    if (!cfg_.collation.empty()) {
      // Both names were checked to be plain words when the DSN was parsed.
      auto r = conn->Exec(fmt::format("SET NAMES {} COLLATE {}", cfg_.charset, cfg_.collation), {});
      if (!r) return rt::Unexpected(r.error());
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  MySQLConfig cfg_;
};

}  // namespace

// The connector keeps its own copy of the config, so the caller's may go away.
std::unique_ptr<Connector> NewMySQLConnector(const MySQLConfig& config) {
  return std::unique_ptr<Connector>(new MySQLConnector(config));
}

}  // namespace tulvo::sqldb::driver

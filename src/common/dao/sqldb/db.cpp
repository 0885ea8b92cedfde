/*
 * Runs SQL over pooled driver connections. A call takes a connection through AcquireLease, which
 * reuses an idle one, opens a new one or waits, and the Lease gives it back when it is destroyed.
 * Queries move their Lease into Rows::State, so the connection stays out until the rows are
 * closed. DB, Lease and Stmt share DB::Impl by shared pointer, so it outlives a DB whose rows or
 * statements are still held. Its mutex guards the idle list, the counts and the set of live
 * statement ids; connections are opened and closed with it unlocked.
 */
#include "common/dao/sqldb/db.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/dao/sqldb/driver.h"
#include "common/dao/sqldb/mysql_dsn.h"

namespace tulvo::sqldb {

// Built on the first call, so it is usable during static initialisation as well; later calls
// return the same instance.
const rt::Error& ErrNoRows() {
  static const rt::Error e = rt::Error::New("sql: no rows in result set");
  return e;
}
const rt::Error& ErrDBClosed() {
  static const rt::Error e = rt::Error::New("sql: database is closed");
  return e;
}
const rt::Error& ErrStmtClosed() {
  static const rt::Error e = rt::Error::New("sql: statement is closed");
  return e;
}
const rt::Error& ErrRowsClosed() {
  static const rt::Error e = rt::Error::New("sql: Rows are closed");
  return e;
}

namespace driver {
rt::Error ArgCountError(size_t want, size_t got) { return rt::Errorf("sql: expected {} arguments, got {}", want, got); }
}  // namespace driver

namespace {

// Go's %v of a float64: the shortest digits that read back the same, with
// an exponent only below 1e-4 and from 1e21.
std::string FormatFloat(double v) {
  // NaN and the infinities go first, as their text has no exponent for the parse below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  auto e = s.find('e');
  // from_chars accepts a minus but no plus, so a '+' is skipped. 1234.5 gives "1.2345e+03",
  // exponent 3, and is written again as "1234.5"; 0.00001 gives "1e-05", exponent -5, and stays as
  // it is.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 21) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return FormatFloat(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, v_);
}

// ---------------------------------------------------------------------------
// The pool.

namespace {

struct PooledConn {
  std::unique_ptr<driver::Conn> conn;
  // This connection's preparations, by statement id. Only the holder of the
  // connection touches it, or the pool while the connection is idle.
  std::unordered_map<uint64_t, std::unique_ptr<driver::Stmt>> stmts;

  ~PooledConn() { stmts.clear(); }  // before the connection closes
  rt::Error Close() {
    stmts.clear();
    return conn->Close();
  }
};

}  // namespace

struct DB::Impl {
  // Set with the connector before the DB exists and not changed after, so both are read without
  // mu.
  std::string driverName;
  std::unique_ptr<driver::Connector> connector;

  mutable std::mutex mu;
  std::condition_variable freed;  // a connection came back or may be opened
  std::vector<std::unique_ptr<PooledConn>> idle;
  // Idle connections, those in use and those being opened right now.
  int numOpen = 0;
  // 0 means no limit, whereas a maxIdle of 0 keeps no connection at all.
  int maxOpen = 0;
  int maxIdle = 2;
  bool closed = false;
  // Ids of the statements not yet closed. Release drops a returning connection's preparations
  // whose id is not in here.
  std::unordered_set<uint64_t> liveStmts;
  uint64_t nextStmt = 1;

  rt::Result<std::unique_ptr<PooledConn>> Acquire(const rt::Context& ctx);
  void Release(std::unique_ptr<PooledConn> pc);
  // Idle connections beyond the limits, to be closed outside the lock.
  std::vector<std::unique_ptr<PooledConn>> TrimLocked();
  static void CloseAll(std::vector<std::unique_ptr<PooledConn>> conns) {
    for (auto& pc : conns) {
      (void)pc->Close();  // a connection the pool let go of is gone either way; nobody waits for its error
    }
  }
};

namespace {

// A connection taken from the pool, given back when this ends.
class Lease {
 public:
  Lease(std::shared_ptr<DB::Impl> db, std::unique_ptr<PooledConn> pc) : db_(std::move(db)), pc_(std::move(pc)) {}
  // Moving empties pc_, so the lease moved from gives nothing back when it ends.
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    Release();
    db_ = std::move(o.db_);
    pc_ = std::move(o.pc_);
    return *this;
  }
  ~Lease() { Release(); }

  PooledConn* operator->() const { return pc_.get(); }
  void Release() {
    if (pc_) db_->Release(std::move(pc_));
  }

 private:
  std::shared_ptr<DB::Impl> db_;
  std::unique_ptr<PooledConn> pc_;
};

rt::Result<Lease> AcquireLease(const std::shared_ptr<DB::Impl>& db, const rt::Context& ctx) {
  auto pc = db->Acquire(ctx);
  if (!pc) return rt::Unexpected(pc.error());
  return Lease(db, std::move(*pc));
}

}  // namespace

// Tries in turn an idle connection, a new one within maxOpen, and a wait. The context bounds only
// the wait. After every gap in holding mu the loop starts over, because the pool may have been
// closed or changed meanwhile.
rt::Result<std::unique_ptr<PooledConn>> DB::Impl::Acquire(const rt::Context& ctx) {
  // Set under mu by the context's hook: the context's own lock is never
  // taken under mu. The hook outlives the lock, since its release may wait
  // for a running callback that locks mu.
  bool cancelled = false;
  rt::CancelHook hook;
  bool hooked = false;
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    if (closed) return rt::Unexpected(ErrDBClosed());
    if (!idle.empty()) {
      // The most recently returned connection is at the back; TrimLocked removes from the front,
      // where the longest idle ones are.
      auto pc = std::move(idle.back());
      idle.pop_back();
      if (pc->conn->Alive()) return pc;
      // The dead connection gives up its place in the count before mu is released, so this or
      // another caller can open a replacement.
      --numOpen;
      l.unlock();
      (void)pc->Close();  // its server is gone; the next connection serves instead
      l.lock();
      continue;
    }
    if (maxOpen <= 0 || numOpen < maxOpen) {
      // The place is taken before mu is released. Otherwise two callers could both see 5 of 6 open
      // and together open a seventh. Connect runs unlocked, so several callers may be in it at
      // once.
      ++numOpen;
      l.unlock();
      auto conn = connector->Connect();
      if (!conn) {
        l.lock();
        // Gives the place back and wakes a waiter, which may now try to open a connection itself.
        --numOpen;
        freed.notify_one();
        return rt::Unexpected(conn.error());
      }
      auto pc = std::make_unique<PooledConn>();
      pc->conn = std::move(*conn);
      return pc;
    }
    // The hook is set once, and only by a caller that has to wait. A connection returned while mu
    // was free had no waiter here to wake, hence the new check from the top before waiting.
    if (!hooked) {
      hooked = true;
      l.unlock();
      hook = ctx.OnCancel([this, &cancelled] {
        std::lock_guard<std::mutex> g(mu);
        cancelled = true;
        // All waiters share the condition, so waking just one could miss the caller whose context
        // ended.
        freed.notify_all();
      });
      l.lock();
      continue;
    }
    if (cancelled) {
      l.unlock();
      return rt::Unexpected(ctx.Err());
    }
    freed.wait(l);
  }
}

// Takes back a connection after use, to be kept as idle or closed. Called by Lease, once for each
// connection acquired.
void DB::Impl::Release(std::unique_ptr<PooledConn> pc) {
  std::vector<std::unique_ptr<PooledConn>> drop;
  {
    std::lock_guard<std::mutex> l(mu);
    // Stmt::Close cannot reach a busy connection, so statements closed in the meantime are
    // finalised here, before anyone else can take it.
    std::erase_if(pc->stmts, [&](const auto& s) { return !liveStmts.contains(s.first); });
    // numOpen still counts this connection. If maxOpen drops to 6 while 8 are in use, the first
    // two to return are closed (8 to 7 to 6) and the third may stay if maxIdle has room.
    bool keep = !closed && !pc->conn->Broken() && (maxOpen <= 0 || numOpen <= maxOpen) &&
                static_cast<int>(idle.size()) < maxIdle;
    if (keep) {
      idle.push_back(std::move(pc));
    } else {
      --numOpen;
      drop.push_back(std::move(pc));
    }
    // Either outcome helps one waiter: an idle connection to take, or a free place to open one.
    freed.notify_one();
  }
  CloseAll(std::move(drop));
}

// Needs mu held. With 5 idle and maxIdle 2, the three at the front go and numOpen falls by 3. All
// waiters are woken because a raised maxOpen may admit several at once.
std::vector<std::unique_ptr<PooledConn>> DB::Impl::TrimLocked() {
  std::vector<std::unique_ptr<PooledConn>> drop;
  while (static_cast<int>(idle.size()) > maxIdle) {
    drop.push_back(std::move(idle.front()));
    idle.erase(idle.begin());
    --numOpen;
  }
  freed.notify_all();
  return drop;
}

DB::DB(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() {
  (void)Close();  // a pool dropped without Close: its connections go now and nobody is left to tell
}

rt::Result<std::shared_ptr<DB>> DB::Open(std::string_view driverName, std::string_view dsn) {
  auto impl = std::make_shared<Impl>();
  impl->driverName = std::string(driverName);
  if (driverName == "sqlite3") {
    auto c = driver::NewSQLiteConnector(dsn);
    if (!c) return rt::Unexpected(c.error());
    impl->connector = std::move(*c);
  } else if (driverName == "mysql") {
    auto cfg = ParseMySQLDSN(dsn);
    if (!cfg) return rt::Unexpected(cfg.error());
    impl->connector = driver::NewMySQLConnector(*cfg);
  } else {
    return rt::Unexpected(rt::Errorf("sql: unknown driver \"{}\"", driverName));
  }
  return std::shared_ptr<DB>(new DB(std::move(impl)));
}

rt::Result<std::shared_ptr<DB>> DB::OpenMySQL(const MySQLConfig& config) {
  auto impl = std::make_shared<Impl>();
  impl->driverName = "mysql";
  impl->connector = driver::NewMySQLConnector(config);
  return std::shared_ptr<DB>(new DB(std::move(impl)));
}

const std::string& DB::DriverName() const { return impl_->driverName; }

rt::Error DB::Ping(const rt::Context& ctx) {
  auto lease = AcquireLease(impl_, ctx);
  if (!lease) return lease.error();
  return (*lease)->conn->Ping();
}

rt::Result<ExecResult> DB::Exec(const rt::Context& ctx, std::string_view query, const Args& args) {
  auto lease = AcquireLease(impl_, ctx);
  if (!lease) return rt::Unexpected(lease.error());
  // The lease is a local, so the connection goes back after the result is built, on success and on
  // error alike; Release closes it if the driver reports it broken.
  return (*lease)->conn->Exec(query, args);
}

struct Rows::State {
  Lease lease;  // declared first: the driver's rows end before the connection goes back
  std::unique_ptr<driver::Rows> rows;
  std::vector<Value> row;
  rt::Error err;
  bool closed = false;
};

rt::Result<Rows> DB::QueryRows(const rt::Context& ctx, std::string_view query, const Args& args) {
  auto lease = AcquireLease(impl_, ctx);
  if (!lease) return rt::Unexpected(lease.error());
  auto rows = (*lease)->conn->Query(query, args);
  if (!rows) return rt::Unexpected(rows.error());
  // The lease moves into the rows and keeps the connection out of the pool. On the error returns
  // above it is still local and gives the connection back at once.
  return Rows(std::unique_ptr<Rows::State>(new Rows::State{std::move(*lease), std::move(*rows)}));
}

namespace {

// Reads one row and closes the rest. Next closes the rows itself when it returns false, so the
// first branch holds no connection either.
rt::Result<std::vector<Value>> FirstRow(rt::Result<Rows> rows) {
  if (!rows) return rt::Unexpected(rows.error());
  if (!rows->Next()) {
    rt::Error e = rows->Err();
    return rt::Unexpected(e.ok() ? ErrNoRows() : e);
  }
  // A copy, since the rows and their buffer end with this function.
  std::vector<Value> row = rows->Row();
  if (rt::Error e = rows->Close(); !e.ok()) return rt::Unexpected(e);
  return row;
}

}  // namespace

rt::Result<std::vector<Value>> DB::QueryRow(const rt::Context& ctx, std::string_view query, const Args& args) {
  return FirstRow(QueryRows(ctx, query, args));
}

struct Stmt::Impl {
  std::shared_ptr<DB::Impl> db;
  uint64_t id = 0;
  std::string query;
  std::atomic<bool> closed{false};

  // The preparation of this statement on the leased connection, made there
  // the first time.
  rt::Result<driver::Stmt*> On(Lease& lease) {
    // No lock is needed: the lease makes this caller the connection's sole user. The empty slot
    // made by this lookup is erased again if preparing fails, so a later call retries.
    auto& slot = lease->stmts[id];
    if (!slot) {
      auto st = lease->conn->Prepare(query);
      if (!st) {
        lease->stmts.erase(id);
        return rt::Unexpected(st.error());
      }
      slot = std::move(*st);
    }
    return slot.get();
  }
};

rt::Result<std::shared_ptr<Stmt>> DB::Prepare(const rt::Context& ctx, std::string_view query) {
  auto lease = AcquireLease(impl_, ctx);
  if (!lease) return rt::Unexpected(lease.error());
  auto native = (*lease)->conn->Prepare(query);
  if (!native) return rt::Unexpected(native.error());
  auto impl = std::make_unique<Stmt::Impl>();
  impl->db = impl_;
  impl->query = std::string(query);
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl->id = impl_->nextStmt++;
    // The id must be registered before the lease ends, or Release would take the new preparation
    // for a closed statement's and drop it.
    impl_->liveStmts.insert(impl->id);
  }
  (*lease)->stmts[impl->id] = std::move(*native);
  return std::shared_ptr<Stmt>(new Stmt(std::move(impl)));
}

void DB::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<PooledConn>> drop;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->maxOpen = n < 0 ? 0 : n;
    // maxIdle is lowered but not raised again: SetMaxOpenConns(1) followed by SetMaxOpenConns(10)
    // leaves it at 1.
    if (impl_->maxOpen > 0 && impl_->maxIdle > impl_->maxOpen) impl_->maxIdle = impl_->maxOpen;
    drop = impl_->TrimLocked();
  }
  Impl::CloseAll(std::move(drop));
}

void DB::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<PooledConn>> drop;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (n < 0) n = 0;
    // The cap uses the maxOpen of this moment, so set maxOpen first when raising both: 11 idle
    // asked with maxOpen 6 gives 6.
    if (impl_->maxOpen > 0 && n > impl_->maxOpen) n = impl_->maxOpen;
    impl_->maxIdle = n;
    drop = impl_->TrimLocked();
  }
  Impl::CloseAll(std::move(drop));
}

Stats DB::GetStats() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  Stats s;
  s.maxOpenConnections = impl_->maxOpen;
  s.maxIdleConnections = impl_->maxIdle;
  s.openConnections = impl_->numOpen;
  s.idle = static_cast<int>(impl_->idle.size());
  // Includes connections still being opened, which numOpen counts from before Connect.
  s.inUse = s.openConnections - s.idle;
  return s;
}

// Closes the idle connections, even after one of them fails, and returns the first error. Busy
// ones are closed by Release, which sees the flag; waiters wake and get ErrDBClosed. A second call
// does nothing and succeeds.
rt::Error DB::Close() {
  std::vector<std::unique_ptr<PooledConn>> drop;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    drop = std::move(impl_->idle);
    impl_->idle.clear();
    impl_->numOpen -= static_cast<int>(drop.size());
    impl_->freed.notify_all();
  }
  rt::Error first;
  for (auto& pc : drop) {
    if (rt::Error e = pc->Close(); !e.ok() && first.ok()) first = e;
  }
  return first;
}

bool DB::IsClosed() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->closed;
}

// ---------------------------------------------------------------------------

Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
// The rows replaced end without a call to Close: destroying their State drops the driver's rows,
// then the lease.
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() {
  if (state_) (void)Close();  // an unread rest of rows is dropped with its owner
}

// Empty once the rows are closed, so the names must be read before Next returns false.
const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> none;
  return state_ && state_->rows ? state_->rows->Columns() : none;
}

bool Rows::Next() {
  if (!state_ || state_->closed) return false;
  auto more = state_->rows->Next(state_->row);
  // Stored before Close, which keeps the state, so Err can still give it afterwards.
  if (!more) state_->err = more.error();
  if (!more || !*more) {
    (void)Close();  // the end, or an error that Err gives
    return false;
  }
  return true;
}

// Each Next hands this same vector to the driver to fill, so copy a row to keep it. Not to be
// called on a Rows that was moved from.
const std::vector<Value>& Rows::Row() const { return state_->row; }
rt::Error Rows::Err() const { return state_ ? state_->err : ErrRowsClosed(); }

rt::Error Rows::Close() {
  if (!state_ || state_->closed) return {};
  state_->closed = true;
  // The driver's rows must end before the lease does; after that another caller may be using the
  // connection.
  state_->rows.reset();
  state_->lease.Release();
  return {};
}

// ---------------------------------------------------------------------------

Stmt::Stmt(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stmt::~Stmt() {
  (void)Close();  // finalising never fails; the statement's owner is gone
}

const std::string& Stmt::Query() const { return impl_->query; }

rt::Result<ExecResult> Stmt::Exec(const rt::Context& ctx, const Args& args) {
  // If Close comes after this check, the call still runs, and Release then removes the preparation
  // because its id is no longer live.
  if (impl_->closed) return rt::Unexpected(ErrStmtClosed());
  auto lease = AcquireLease(impl_->db, ctx);
  if (!lease) return rt::Unexpected(lease.error());
  auto st = impl_->On(*lease);
  if (!st) return rt::Unexpected(st.error());
  return (*st)->Exec(args);
}

rt::Result<Rows> Stmt::QueryRows(const rt::Context& ctx, const Args& args) {
  if (impl_->closed) return rt::Unexpected(ErrStmtClosed());
  auto lease = AcquireLease(impl_->db, ctx);
  if (!lease) return rt::Unexpected(lease.error());
  auto st = impl_->On(*lease);
  if (!st) return rt::Unexpected(st.error());
  auto rows = (*st)->Query(args);
  if (!rows) return rt::Unexpected(rows.error());
  return Rows(std::unique_ptr<Rows::State>(new Rows::State{std::move(*lease), std::move(*rows)}));
}

rt::Result<std::vector<Value>> Stmt::QueryRow(const rt::Context& ctx, const Args& args) {
  return FirstRow(QueryRows(ctx, args));
}

rt::Error Stmt::Close() {
  // The exchange lets one caller through, so an explicit Close followed by the destructor does the
  // work once.
  if (impl_->closed.exchange(true)) return {};
  std::lock_guard<std::mutex> l(impl_->db->mu);
  impl_->db->liveStmts.erase(impl_->id);
  // Done under the same lock as the erase above, so a connection is either idle and cleaned here
  // or busy and cleaned by Release. Rows still being read keep their preparation until they are
  // closed.
  for (auto& pc : impl_->db->idle) pc->stmts.erase(impl_->id);
  return {};
}

}  // namespace tulvo::sqldb

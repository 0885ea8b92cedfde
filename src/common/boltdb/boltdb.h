// The embedded key-value store: one LMDB file (no sub-folder) with named and
// nested buckets, read and write transactions, cursors and per-bucket
// sequences. Shared by the snapshot store, the patch journal and the server
// library's key-value services.
//
// Threads:
// - A DB may be used from any number of threads at once. View transactions
//   run concurrently with each other and with the one open Update; Update
//   calls from several threads are serialised by LMDB's writer lock.
// - Callbacks run on the calling thread. A write transaction belongs to the
//   thread that opened it: hand writes that arrive on other threads to one
//   writer thread instead of calling Update from inside a callback of another
//   thread's Update (which would wait for ever). A nested Update on the same
//   thread fails at once; a View inside an Update (or the reverse) is fine and
//   sees the last committed state.
// - Tx, Bucket and Cursor objects are valid only inside the callback that
//   received them and must stay on its thread. Cursors left over after the
//   transaction report the end, never touch freed memory. Bucket pointers are
//   owned by the transaction.
//
// Map size: LMDB needs a maximum mapping size. It starts at
// Options::initialMapSize and doubles when the data needs more. Growing
// requires that no transaction of this process is open; a write transaction
// that ran out of room is aborted, the map grown and the callback run again
// from the start. Update callbacks must therefore be repeatable: they must not
// consume one-shot input they cannot replay. The map is also grown between
// transactions once it is more than half full, so a callback is re-run only
// when one transaction writes more than the free half of the map. Because a
// grow waits for the process's open transactions, a View must not wait for
// the progress of another thread's Update, and an Update run inside a View
// of the same thread cannot grow (it fails with MDB_MAP_FULL instead).
//
// Locking: Open takes an advisory lock (flock) on the data file, exclusive for
// read-write, shared for read-only (read-only opens of other processes share
// the file), and waits up to Options::timeout for it. A second Open of the
// same file in the same process always waits. LMDB's own lock file
// "<path>-lock" lies beside the data file. Do not destroy a DB inside one of
// its own callbacks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rt/error.h"
#include "rt/time.h"

struct MDB_txn;
struct MDB_cursor;

namespace tulvo::boltdb {

class DB;
class Tx;
class Bucket;
class Cursor;

struct Options {
  // How long Open waits for the file's lock; 0 waits for ever.
  rt::Duration timeout{0};
  // Open for reading only (shared lock; Update fails).
  bool readOnly = false;
  // Skip the flush at each commit (tests and scratch files only: a crash may
  // lose recent commits, though the file stays consistent).
  bool noSync = false;
  // Initial size of LMDB's memory map; it grows by doubling.
  size_t initialMapSize = size_t{64} << 20;
  // Upper bound for the map (0: no bound).
  size_t maxMapSize = 0;
  // Concurrent read transactions allowed across all processes.
  unsigned maxReaders = 510;
};

// Error texts. Compare with Error::Is.
const rt::Error& ErrTimeout();              // "timeout"
const rt::Error& ErrDatabaseNotOpen();      // "database not open"
const rt::Error& ErrDatabaseReadOnly();     // "database is in read-only mode"
const rt::Error& ErrTxNotWritable();        // "tx not writable"
const rt::Error& ErrTxClosed();             // "tx closed"
const rt::Error& ErrNestedUpdate();         // "update already open on this thread"
const rt::Error& ErrKeyRequired();          // "key required"
const rt::Error& ErrKeyTooLarge();          // "key too large"
const rt::Error& ErrValueTooLarge();        // "value too large"
const rt::Error& ErrIncompatibleValue();    // "incompatible value"
const rt::Error& ErrBucketExists();         // "bucket already exists"
const rt::Error& ErrBucketNotFound();       // "bucket not found"
const rt::Error& ErrBucketNameRequired();   // "bucket name required"
const rt::Error& ErrInvalidDatabase();      // "invalid database"

// Payload of errors that come from LMDB (found with Error::As).
struct LmdbError {
  int code = 0;
};

// Opens (creating when absent, unless read-only) the store file at `path`
// with permission bits `mode`.
rt::Result<std::unique_ptr<DB>> Open(const std::string& path, mode_t mode, const Options& options = {});

using TxFunc = std::function<rt::Error(Tx&)>;

struct DBStats {
  uint64_t mapSize = 0;   // current map size in bytes
  uint64_t usedSize = 0;  // bytes of the file in use
  uint64_t records = 0;   // LMDB records, bookkeeping included
  uint64_t lastTxn = 0;   // id of the last committed write transaction
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for open transactions of other threads, then releases the map, the
  // lock and the file. Closing twice is no error; closing from inside one of
  // this DB's callbacks is.
  rt::Error Close();

  // Runs fn in a read transaction.
  rt::Error View(const TxFunc& fn);
  // Runs fn in a write transaction: commits when fn returns no error, aborts
  // otherwise (also when fn throws). See the header comment on re-runs.
  rt::Error Update(const TxFunc& fn);

  // Flushes to disk (useful with Options::noSync).
  rt::Error Sync();

  // Removes the top-level bucket `name` with everything below it in as many
  // write transactions as it takes, each removing at most `perTx` records,
  // so that a large bucket never has all its pages dirty at once. Between
  // those transactions the bucket is visible half emptied: meant for buckets
  // no reader relies on any more (moved aside first with MoveBucket). The
  // pages each step read are let go after it (see ReleaseResidentPages). No
  // error when there is no such bucket. Must not run inside a transaction.
  rt::Error DeleteBucketInSteps(std::string_view name, size_t perTx);

  // Lets go of the pages of a file of 8 MiB or more that this process's map
  // holds. Advice only: the page cache keeps them, and a reader, also one
  // inside an open transaction, maps them again on touch. A long scan calls
  // it every few MiB read, so that the whole file never counts in the
  // process's resident size at once. Allowed inside a transaction.
  rt::Error ReleaseResidentPages();

  const std::string& Path() const;
  bool IsReadOnly() const;
  bool IsOpen() const;
  rt::Result<DBStats> Stats();

  struct Impl;

 private:
  explicit DB(std::unique_ptr<Impl> impl);
  rt::Error RunCallback(Impl& d, MDB_txn* txn, bool writable, const TxFunc& fn, bool* mapFull,
                        std::vector<std::function<void()>>* onCommit) noexcept;
  friend rt::Result<std::unique_ptr<DB>> Open(const std::string&, mode_t, const Options&);
  std::unique_ptr<Impl> impl_;
};

// One item under a cursor. Sub-buckets have isBucket set and an empty value.
struct Item {
  std::string key;
  std::string value;
  bool isBucket = false;
  friend bool operator==(const Item&, const Item&) = default;
};

// Iterates the direct entries of one bucket in byte order of their keys.
// Every move returns the item it lands on, or nullopt past either end (after
// which Next and Prev keep returning nullopt until First, Last or Seek).
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  std::optional<Item> First();
  std::optional<Item> Last();
  std::optional<Item> Next();
  std::optional<Item> Prev();
  // The first item whose key is >= seek.
  std::optional<Item> Seek(std::string_view seek);
  // Deletes the item under the cursor; the next Next returns the one after
  // it. A sub-bucket gives "incompatible value" (use DeleteBucket).
  rt::Error Delete();

  struct State;

 private:
  friend class Bucket;
  explicit Cursor(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // Keys (and bucket names) are 1 byte to 32 KiB of any bytes, values up to
  // 4 GiB. Get returns a copy of the value stored under key; nullopt when
  // absent or when the key holds a sub-bucket.
  std::optional<std::string> Get(std::string_view key) const;
  rt::Error Put(std::string_view key, std::string_view value);
  // Removing an absent key is no error; a sub-bucket gives "incompatible value".
  rt::Error Delete(std::string_view key);

  // The sub-bucket `name`, or null.
  boltdb::Bucket* GetBucket(std::string_view name);
  rt::Result<boltdb::Bucket*> CreateBucket(std::string_view name);
  rt::Result<boltdb::Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Removes the sub-bucket with everything below it.
  rt::Error DeleteBucket(std::string_view name);
  // Moves the sub-bucket `name` with everything below it to `dst` (the top
  // level when null) under `newName`. Only its header record moves, so the
  // cost does not depend on what the bucket holds. "bucket not found" when
  // there is no such sub-bucket, "bucket already exists" when newName holds a
  // bucket ("incompatible value" when it holds a value), "incompatible value"
  // when dst is the moved bucket or lies below it. Bucket pointers to the
  // moved bucket stay valid.
  rt::Error MoveBucket(std::string_view name, boltdb::Bucket* dst, std::string_view newName);

  // 1, 2, 3... per bucket, stored with the bucket.
  rt::Result<uint64_t> NextSequence();
  uint64_t Sequence() const;
  rt::Error SetSequence(uint64_t value);

  // Calls fn for every direct entry in key order, with nullopt as the value of
  // sub-buckets; stops at and returns fn's first error.
  rt::Error ForEach(const std::function<rt::Error(const std::string& key, const std::optional<std::string>& value)>& fn) const;
  boltdb::Cursor Cursor() const;
  // Number of direct entries (values and sub-buckets); walks the bucket.
  uint64_t KeyN() const;

  bool Writable() const;
  Tx& GetTx() const { return *tx_; }

 private:
  friend class Tx;
  friend class boltdb::Cursor;
  friend struct boltdb::Cursor::State;
  Bucket(Tx* tx, uint64_t id, uint64_t holder, std::string name, uint64_t sequence, boltdb::Bucket* parent);
  rt::Error CheckWrite() const;
  bool Readable(std::string_view key) const;
  rt::Error WriteHeader();
  rt::Result<boltdb::Bucket*> MakeBucket(std::string_view name, bool mayExist);

  Tx* tx_;
  uint64_t id_;
  uint64_t holder_;   // where the header record lives (parent or continuation)
  std::string name_;  // the header record's key part there
  uint64_t sequence_;
  boltdb::Bucket* parent_;  // null for the top level
  bool deleted_ = false;
};

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // Top-level buckets.
  boltdb::Bucket* Bucket(std::string_view name);
  boltdb::Bucket* GetBucket(std::string_view name) { return Bucket(name); }
  rt::Result<boltdb::Bucket*> CreateBucket(std::string_view name);
  rt::Result<boltdb::Bucket*> CreateBucketIfNotExists(std::string_view name);
  rt::Error DeleteBucket(std::string_view name);
  // Bucket::MoveBucket from the top level.
  rt::Error MoveBucket(std::string_view name, boltdb::Bucket* dst, std::string_view newName);
  rt::Error ForEach(const std::function<rt::Error(const std::string& name, boltdb::Bucket& bucket)>& fn);
  // Iterates the top-level buckets (every item has isBucket set).
  boltdb::Cursor Cursor();

  bool Writable() const { return writable_; }
  DB& GetDB() const { return db_; }
  // Runs after a successful commit, on the committing thread, once the
  // transaction is over (a hook may open new transactions).
  void OnCommit(std::function<void()> fn);

 private:
  friend class DB;
  friend class boltdb::Bucket;
  friend class boltdb::Cursor;
  friend struct boltdb::Cursor::State;
  Tx(DB& db, DB::Impl& impl, MDB_txn* txn, bool writable);
  void End();
  // Records LMDB failures that require growing the map and re-running.
  int Check(int rc);
  struct Loc;
  boltdb::Bucket* Cached(uint64_t id, uint64_t holder, std::string_view name, uint64_t sequence, boltdb::Bucket* parent);
  void MarkDeleted(uint64_t id);
  rt::Result<uint64_t> AllocateId();
  rt::Error DeleteTree(uint64_t id);
  // Removes up to `budget` records below bucket `id`, deepest first;
  // `emptied` once nothing is left below it.
  rt::Error DeleteSome(uint64_t id, size_t budget, bool& emptied);
  // One step of DB::DeleteBucketInSteps; `gone` once the bucket is no more.
  rt::Error DeleteBucketPart(std::string_view name, size_t budget, bool& gone);
  // Finds (or, with create, makes) the way to a key's record; false when a
  // continuation on the way is missing.
  rt::Result<bool> Locate(uint64_t id, std::string_view key, bool create, Loc& loc);
  bool IsEmpty(uint64_t id);
  // Removes continuation records (id, record key) left empty, deepest first.
  rt::Error PruneEmpty(const std::vector<std::pair<uint64_t, std::string>>& chain);
  rt::Error Prune(const Loc& loc);

  DB& db_;
  DB::Impl& impl_;
  MDB_txn* txn_;
  bool writable_;
  bool mapFull_ = false;
  std::unique_ptr<boltdb::Bucket> root_;
  std::unordered_map<uint64_t, std::unique_ptr<boltdb::Bucket>> buckets_;
  std::vector<std::weak_ptr<boltdb::Cursor::State>> cursors_;
  std::vector<std::function<void()>> onCommit_;
};

}  // namespace tulvo::boltdb

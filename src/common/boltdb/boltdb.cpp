// Buckets on top of LMDB's one main database.
//
// Every bucket has a numeric id (a uint64, never reused); the top level is
// bucket 0. An entry of bucket P under user key K is the LMDB record
//
//   key   = [P as 8 bytes big-endian][K]
//   value = [0x00][the user's value]                          a plain value
//         | [0x01][child id, 8 bytes BE][sequence, 8 bytes BE] a sub-bucket
//
// so the entries of one bucket are contiguous and in byte order of K, which
// gives cursors and prefix seeks for free, and a sub-bucket's header (id and
// sequence) lives in its parent like a value. The top level holds only
// buckets.
//
// Long keys. LMDB keys are at most 511 bytes, so 503 bytes (S) remain for K.
// A key of S bytes or more is split: its first S bytes name a continuation
// record [P][K[0:S]] = [0x02][id C, 8 bytes BE], and the rest of the key is
// stored in C the same way (again split when still long). Keys shorter than S
// never collide with a continuation record (theirs is exactly S bytes long),
// and since every key below a continuation starts with its S bytes, byte
// order is kept across the split: cursors walk into continuations and out
// again. A continuation with nothing left in it is removed, so none is ever
// empty once a write completes. Keys are limited to 32 KiB.
//
// One bookkeeping record sits outside every bucket's range:
//
//   key   = [0xFF x 8]"meta"
//   value = "tulvokv1"[next id, 8 bytes BE]   (ids of buckets and continuations)
//
// A file whose main database has records but no such record is not ours and
// is refused.
#include "common/boltdb/boltdb.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace tulvo::boltdb {

using rt::Error;

// Each error is a function-local static, built on first use, so it is ready even when another
// static initialiser asks for it. Callers get the same object every time.
#define TULVO_BOLTDB_SENTINEL(name, text)     \
  const Error& name() {                       \
    static const Error e = Error::New(text);  \
    return e;                                 \
  }
TULVO_BOLTDB_SENTINEL(ErrTimeout, "timeout")
TULVO_BOLTDB_SENTINEL(ErrDatabaseNotOpen, "database not open")
TULVO_BOLTDB_SENTINEL(ErrDatabaseReadOnly, "database is in read-only mode")
TULVO_BOLTDB_SENTINEL(ErrTxNotWritable, "tx not writable")
TULVO_BOLTDB_SENTINEL(ErrTxClosed, "tx closed")
TULVO_BOLTDB_SENTINEL(ErrNestedUpdate, "update already open on this thread")
TULVO_BOLTDB_SENTINEL(ErrKeyRequired, "key required")
TULVO_BOLTDB_SENTINEL(ErrKeyTooLarge, "key too large")
TULVO_BOLTDB_SENTINEL(ErrValueTooLarge, "value too large")
TULVO_BOLTDB_SENTINEL(ErrIncompatibleValue, "incompatible value")
TULVO_BOLTDB_SENTINEL(ErrBucketExists, "bucket already exists")
TULVO_BOLTDB_SENTINEL(ErrBucketNotFound, "bucket not found")
TULVO_BOLTDB_SENTINEL(ErrBucketNameRequired, "bucket name required")
TULVO_BOLTDB_SENTINEL(ErrInvalidDatabase, "invalid database")
#undef TULVO_BOLTDB_SENTINEL

namespace {

constexpr size_t kIdSize = 8;
constexpr char kTypeValue = 0x00;
constexpr char kTypeBucket = 0x01;
constexpr char kTypeContinuation = 0x02;
constexpr size_t kBucketHeaderSize = 1 + 8 + 8;
constexpr size_t kContinuationSize = 1 + 8;
constexpr size_t kMaxKeySize = 32768;
// The highest possible id, so the bookkeeping record sorts behind the entries of all buckets.
// AllocateId refuses to hand it out.
constexpr uint64_t kMetaId = ~uint64_t{0};
constexpr std::string_view kMetaName = "meta";
constexpr std::string_view kMagic = "tulvokv1";
constexpr size_t kMaxValueSize = 0xFFFFFFFEu;  // LMDB's limit less our type byte
constexpr auto kLockRetry = std::chrono::milliseconds(50);
// Bounds the reruns in View and Update, so that a map that stays too small ends in an error and
// not in an endless loop.
constexpr int kMaxGrowAttempts = 48;

// The most significant byte goes first because LMDB compares keys bytewise: only then does numeric
// order of ids equal key order. Id 258 becomes six zero bytes, then 01 02.
void PutU64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// The cast to unsigned char matters: a byte of 0x80 or more could otherwise be sign-extended and
// overwrite the higher bits already collected.
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// With an empty `key` the result is the bare 8-byte id, which sorts before every longer key of
// that bucket. The seeks below use it as the start of a bucket's range.
std::string MakeKey(uint64_t id, std::string_view key) {
  std::string k(kIdSize + key.size(), '\0');
  PutU64(k.data(), id);
  if (!key.empty()) std::memcpy(k.data() + kIdSize, key.data(), key.size());
  return k;
}

// Borrows the bytes, so the string must outlive the MDB_val. The const_cast is there because
// LMDB's struct has no const pointer. In the other direction, a View of a fetched value points
// into LMDB's memory and holds only until the next write or the end of the transaction.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

std::string BucketHeader(uint64_t id, uint64_t sequence) {
  std::string h(kBucketHeaderSize, '\0');
  h[0] = kTypeBucket;
  PutU64(h.data() + 1, id);
  PutU64(h.data() + 9, sequence);
  return h;
}

// The length alone does not decide: a plain value of 16 user bytes is also 17 bytes long with its
// type byte. The type byte tells them apart.
bool IsBucketValue(const MDB_val& v) {
  return v.mv_size == kBucketHeaderSize && static_cast<const char*>(v.mv_data)[0] == kTypeBucket;
}

bool IsContinuationValue(const MDB_val& v) {
  return v.mv_size == kContinuationSize && static_cast<const char*>(v.mv_data)[0] == kTypeContinuation;
}

bool IsPlainValue(const MDB_val& v) { return v.mv_size >= 1 && static_cast<const char*>(v.mv_data)[0] == kTypeValue; }

// The numeric LMDB code travels as payload beside the text, so a caller can tell causes apart
// without parsing the message.
Error MdbError(std::string_view op, int rc) {
  return Error::WithPayload(fmt::format("{}: {}", op, mdb_strerror(rc)), LmdbError{rc});
}

// Open files of this process, so a second Open of a file waits even where
// flock would not stop it (two shared locks).
// (Function-local so that an Open from a static initialiser is safe.)
std::mutex gOpenMu;
// Keyed by device and inode, so two paths to one file, such as hard links, count as the same file.
// Access it only with gOpenMu held.
std::set<std::pair<dev_t, ino_t>>& OpenFiles() {
  static std::set<std::pair<dev_t, ino_t>> files;
  return files;
}

// For example, 5000 with a unit of 4096 gives 9095 / 4096 = 2 units, so 8192; an exact multiple
// stays as it is.
size_t RoundUp(size_t v, size_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

// State shared by all threads that use the database. `mu` guards `active`, `closed` and
// `resizing`; the two atomics can be read without it. LMDB allows the map size to change only
// while this process has no open transaction, and the environment must not be closed under one, so
// transactions are bracketed by Enter and Leave, and Grow and Close wait for `active` to reach
// zero.
struct DB::Impl {
  std::string path;
  Options opts;
  int fd = -1;
  std::pair<dev_t, ino_t> fileId{};
  bool registered = false;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  size_t split = 0;  // keys this long or longer go through continuations
  size_t pageSize = 4096;

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // transactions (and other env users) in flight
  bool closed = false;
  bool resizing = false;
  std::atomic<bool> open{false};
  std::atomic<size_t> mapSize{0};

  Error Enter(bool nested) {
    std::unique_lock lk(mu);
    if (closed) return ErrDatabaseNotOpen();
    // A thread that already holds a transaction must not wait for a resize:
    // the resize itself waits for that transaction.
    if (!nested) cv.wait(lk, [&] { return !resizing || closed; });
    // Checked again because Close also ends the wait above. Once `active` is raised, Close cannot
    // release the environment until the matching Leave.
    if (closed) return ErrDatabaseNotOpen();
    ++active;
    return {};
  }

  // Grow and Close wait for zero on this condition variable, so only the last one out has to wake
  // them. Each successful Enter needs exactly one Leave.
  void Leave() {
    std::lock_guard lk(mu);
    if (--active == 0) cv.notify_all();
  }

  // The next map size after `current`, or 0 when the bound is reached.
  size_t NextMapSize(size_t current) const {
    // Doubles the size but adds at least 1 MiB, so that a tiny map does not need many rounds. With
    // a bound of 4 MiB, 3 MiB would become 6 and is cut to 4; from 4 the cut result is no larger,
    // so the answer is 0.
    size_t next = RoundUp(std::max(current * 2, current + (size_t{1} << 20)), pageSize);
    if (opts.maxMapSize != 0 && next > opts.maxMapSize) next = RoundUp(opts.maxMapSize, pageSize);
    return next > current ? next : 0;
  }

  // Reads the size back from LMDB and does not assume the requested one, since a request of 0
  // means adopting whatever size the file has now.
  void RefreshMapSize() {
    MDB_envinfo info{};
    if (mdb_env_info(env, &info) == 0) mapSize.store(info.me_mapsize);
  }

  // What the caller of Grow does next: kRetry runs the transaction again, kFull means the
  // configured bound is reached, kClosed that the database was closed meanwhile, and kFailed that
  // LMDB refused, with its code in `rcOut`.
  enum class Grown { kRetry, kFull, kClosed, kFailed };

  // Grows the map beyond `seen` (or adopts the size another process set when
  // `adopt`), waiting until no transaction of this process is open.
  Grown Grow(size_t seen, bool adopt, int* rcOut) {
    std::unique_lock lk(mu);
    if (closed) return Grown::kClosed;
    // Another thread is already changing the size. Waiting for it and retrying avoids growing
    // twice for one shortage.
    if (resizing) {
      cv.wait(lk, [&] { return !resizing || closed; });
      return closed ? Grown::kClosed : Grown::kRetry;
    }
    // `seen` is the size the failed transaction ran with. If two updates fail at 1 MiB and the
    // first grows the map to 2 MiB, the second finds 2 > 1 here and just retries.
    if (!adopt && mapSize.load() > seen) return Grown::kRetry;
    size_t next = adopt ? 0 : NextMapSize(seen);
    if (!adopt && next == 0) return Grown::kFull;
    // Set before the wait so that Enter holds back new transactions; otherwise a steady stream of
    // them could keep `active` above zero. The caller must have left its own transaction, or this
    // would wait for itself. Close waits for this flag to fall, so `env` stays open during the
    // resize.
    resizing = true;
    cv.wait(lk, [&] { return active == 0; });
    int rc = mdb_env_set_mapsize(env, next);
    RefreshMapSize();
    resizing = false;
    cv.notify_all();
    if (rc != 0) {
      *rcOut = rc;
      return Grown::kFailed;
    }
    return Grown::kRetry;
  }

  // Between transactions: grow once more than half of the map is used, so
  // that a callback rarely has to run twice. Never waits.
  void MaybeGrow(size_t used) {
    std::lock_guard lk(mu);
    // Holding `mu` with `active` at zero keeps new transactions out, so the `resizing` flag is not
    // needed here. With 600 KiB used of 1 MiB the doubled use exceeds the map and it grows to 2
    // MiB. A failure can be ignored because Update still grows on demand.
    if (closed || resizing || active != 0) return;
    size_t current = mapSize.load();
    if (used * 2 <= current) return;
    size_t next = NextMapSize(current);
    if (next == 0) return;
    if (mdb_env_set_mapsize(env, next) == 0) RefreshMapSize();
  }

  size_t UsedBytes() {
    MDB_envinfo info{};
    if (mdb_env_info(env, &info) != 0) return 0;
    // LMDB numbers pages from zero, hence the one added: a last page of 255 with 4 KiB pages gives
    // 1 MiB. Free pages inside that range count as used.
    return (static_cast<size_t>(info.me_last_pgno) + 1) * pageSize;
  }

  // Every page of the map that a transaction read (a write copies each page
  // it changes from the map) stays in this process's resident size, though
  // the page cache holds it: a large file would count whole. After enough
  // writes the map's pages are let go; the next read maps them again from
  // the cache. The map is shared and read-only, so nothing is lost. Called
  // inside Enter (the map cannot move meanwhile).
  std::mutex releaseMu;
  // These two fields are guarded by `releaseMu`, not by `mu`, since several threads can be inside
  // Enter at once.
  size_t releasedAtUsed = 0;
  int commitsSinceRelease = 0;

  void MaybeReleaseMap(size_t used) {
    constexpr size_t kSmall = size_t{8} << 20;
    constexpr size_t kGrowth = size_t{4} << 20;
    constexpr int kCommits = 256;
    if (used < kSmall) return;
    {
      std::lock_guard lk(releaseMu);
      // Either condition triggers a release: the 256th commit since the last one, or 4 MiB of
      // growth. After a release at 20 MiB the next comes at 24 MiB or after 256 commits. The
      // counter comes first in the test so that it advances on every call.
      if (++commitsSinceRelease < kCommits && used < releasedAtUsed + kGrowth) return;
      commitsSinceRelease = 0;
      releasedAtUsed = used;
    }
    ReleaseMap(used);
  }

  void ReleaseMap(size_t used) {
    // LMDB does not tell where it mapped the file: find it by device and inode.
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
      unsigned long start = 0, end = 0, offset = 0, inode = 0;
      unsigned major = 0, minor = 0;
      // The permissions field is skipped by `%*s` and does not count, which leaves six converted
      // values.
      if (std::sscanf(line, "%lx-%lx %*s %lx %x:%x %lu", &start, &end, &offset, &major, &minor, &inode) != 6) continue;
      // Offset 0 picks the mapping that begins at the start of the file, so its first `len` bytes
      // are the file's used part. The length is capped at the mapping's end so that the advice
      // cannot reach a neighbouring mapping.
      if (inode != fileId.second || makedev(major, minor) != fileId.first || offset != 0) continue;
      const size_t len = std::min(RoundUp(used, pageSize), static_cast<size_t>(end - start));
      (void)::madvise(reinterpret_cast<void*>(start), len, MADV_DONTNEED);  // advice only: a failure keeps the pages
    }
    std::fclose(maps);
  }

  // Undoes whatever part of Open has happened: each step checks its own state, so a half-opened
  // database can be released too. The environment is closed before the registration and the file
  // lock go, so another opener gets in only after LMDB is finished with the file.
  void Release() {
    if (env) {
      // With noSync the commits were not flushed, so the data is forced out once before closing.
      if (opts.noSync && !opts.readOnly) mdb_env_sync(env, 1);
      mdb_env_close(env);
      env = nullptr;
    }
    if (registered) {
      std::lock_guard lk(gOpenMu);
      OpenFiles().erase(fileId);
      registered = false;
    }
    if (fd >= 0) {
      flock(fd, LOCK_UN);
      ::close(fd);
      fd = -1;
    }
    open.store(false);
  }
};

namespace {

// Transactions the current thread holds, per DB.
struct ThreadTxs {
  // Being thread-local, the list needs no lock. The count tells Enter, Grow's callers and Close
  // that this thread would be waiting for itself; the writer flag lets Update refuse a second
  // write transaction on the same thread.
  const DB::Impl* db;
  int count;
  bool writer;
};
thread_local std::vector<ThreadTxs> tThreadTxs;

ThreadTxs* FindThreadTxs(const DB::Impl* db) {
  for (auto& t : tThreadTxs)
    if (t.db == db) return &t;
  return nullptr;
}

void AcquireThreadTx(const DB::Impl* db, bool writer) {
  if (auto* t = FindThreadTxs(db)) {
    ++t->count;
    // A read nested inside an update must not clear the flag: the count goes to 2 and the thread
    // still counts as a writer.
    t->writer = t->writer || writer;
    return;
  }
  tThreadTxs.push_back(ThreadTxs{db, 1, writer});
}

void ReleaseThreadTx(const DB::Impl* db, bool writer) {
  for (auto it = tThreadTxs.begin(); it != tThreadTxs.end(); ++it) {
    if (it->db != db) continue;
    if (writer) it->writer = false;
    // The entry goes at zero, so a later database object at the same address does not inherit a
    // stale count. When an update nested in a view ends, the flag falls but the count of 1
    // remains.
    if (--it->count == 0) tThreadTxs.erase(it);
    return;
  }
}

int ThreadTxCount(const DB::Impl* db) {
  auto* t = FindThreadTxs(db);
  return t ? t->count : 0;
}

// Takes the file's advisory lock, waiting up to the time-out.
Error LockFile(DB::Impl& impl) {
  // Non-blocking, because a blocking flock could not keep the time-out and would hold gOpenMu
  // meanwhile. The first attempt is made before the deadline is looked at, so even a very short
  // time-out gets one try. A time-out of zero or less waits without limit.
  const int op = (impl.opts.readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const bool forever = impl.opts.timeout <= rt::Duration::zero();
  const auto deadline = rt::SteadyClock::now() + impl.opts.timeout;
  for (;;) {
    {
      std::lock_guard lk(gOpenMu);
      // The process-wide set is consulted first; a file found there is treated like one locked by
      // another process. Lock and registration happen under one hold of gOpenMu, so two threads
      // cannot both find the file free.
      if (!OpenFiles().contains(impl.fileId)) {
        int rc;
        do rc = flock(impl.fd, op);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
          OpenFiles().insert(impl.fileId);
          impl.registered = true;
          return {};
        }
        // Only a lock held elsewhere is worth waiting for; other errors would not go away by
        // retrying.
        if (errno != EWOULDBLOCK) return rt::PathError("flock", impl.path, errno);
      }
    }
    auto wait = std::chrono::duration_cast<rt::Duration>(kLockRetry);
    if (!forever) {
      auto left = deadline - rt::SteadyClock::now();
      if (left <= rt::Duration::zero()) return ErrTimeout();
      // The last sleep is cut to the time left: with 30 ms to go it sleeps 30 and not 50. The
      // sleep lies outside the scope of gOpenMu, which Release needs to unregister the file.
      wait = std::min(wait, std::chrono::duration_cast<rt::Duration>(left));
    }
    std::this_thread::sleep_for(wait);
  }
}

// Checks (or, on an empty writable file, writes) the bookkeeping record.
Error InitStore(DB::Impl& impl) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(impl.env, nullptr, impl.opts.readOnly ? MDB_RDONLY : 0, &txn);
  if (rc != 0) return MdbError("mdb_txn_begin", rc);
  auto fail = [&](Error e) {
    mdb_txn_abort(txn);
    return e;
  };
  rc = mdb_dbi_open(txn, nullptr, 0, &impl.dbi);
  if (rc != 0) return fail(MdbError("mdb_dbi_open", rc));
  std::string metaKey = MakeKey(kMetaId, kMetaName);
  MDB_val k = Val(metaKey), v{};
  rc = mdb_get(txn, impl.dbi, &k, &v);
  if (rc == 0) {
    if (v.mv_size != kMagic.size() + 8 || View(v).substr(0, kMagic.size()) != kMagic) return fail(ErrInvalidDatabase());
  } else if (rc == MDB_NOTFOUND) {
    MDB_stat st{};
    rc = mdb_stat(txn, impl.dbi, &st);
    if (rc != 0) return fail(MdbError("mdb_stat", rc));
    // Records without the bookkeeping entry belong to some other program, so the file is refused
    // before anything is written to it.
    if (st.ms_entries != 0) return fail(ErrInvalidDatabase());
    if (!impl.opts.readOnly) {
      std::string meta(kMagic);
      meta.resize(kMagic.size() + 8);
      // Ids start at 1 because 0 stands for the top level.
      PutU64(meta.data() + kMagic.size(), 1);
      MDB_val mv = Val(meta);
      rc = mdb_put(txn, impl.dbi, &k, &mv, 0);
      if (rc != 0) return fail(MdbError("mdb_put", rc));
    }
  } else {
    return fail(MdbError("mdb_get", rc));
  }
  // Committed even when only reading: LMDB keeps a database handle opened in a transaction for
  // later ones if that transaction commits, and drops it on abort.
  rc = mdb_txn_commit(txn);
  if (rc != 0) return MdbError("mdb_txn_commit", rc);
  return {};
}

}  // namespace

// The descriptor opened here serves for identity and locking; LMDB opens the path again itself.
// The lock is taken before LMDB touches the file, so recovery and the first write happen with no
// competing opener that honours the lock. Failures after the open go through Release.
rt::Result<std::unique_ptr<DB>> Open(const std::string& path, mode_t mode, const Options& options) {
  auto impl = std::make_unique<DB::Impl>();
  impl->path = path;
  impl->opts = options;
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) impl->pageSize = static_cast<size_t>(page);

  int flags = (options.readOnly ? O_RDONLY : (O_RDWR | O_CREAT)) | O_CLOEXEC;
  impl->fd = ::open(path.c_str(), flags, mode);
  if (impl->fd < 0) return rt::Unexpected(rt::PathError("open", path, errno));
  struct stat st{};
  if (fstat(impl->fd, &st) != 0) {
    // Saved first, since the system calls in Release can overwrite errno.
    int err = errno;
    impl->Release();
    return rt::Unexpected(rt::PathError("stat", path, err));
  }
  impl->fileId = {st.st_dev, st.st_ino};

  if (auto e = LockFile(*impl); !e.ok()) {
    impl->Release();
    return rt::Unexpected(e);
  }

  auto fail = [&](Error e) -> rt::Result<std::unique_ptr<DB>> {
    impl->Release();
    return rt::Unexpected(std::move(e));
  };
  int rc = mdb_env_create(&impl->env);
  if (rc != 0) {
    impl->env = nullptr;
    return fail(MdbError("mdb_env_create", rc));
  }
  // The 1 MiB minimum applies first and the configured bound second, so a bound below 1 MiB wins.
  // Page rounding comes last and can exceed the bound by less than a page.
  size_t initial = std::max<size_t>(options.initialMapSize, size_t{1} << 20);
  if (options.maxMapSize != 0) initial = std::min(initial, options.maxMapSize);
  initial = RoundUp(initial, impl->pageSize);
  if ((rc = mdb_env_set_mapsize(impl->env, initial)) != 0) return fail(MdbError("mdb_env_set_mapsize", rc));
  if ((rc = mdb_env_set_maxreaders(impl->env, std::max(1u, options.maxReaders))) != 0)
    return fail(MdbError("mdb_env_set_maxreaders", rc));
  // NOSUBDIR makes the path the data file itself and not a directory. NOTLS ties reader slots to
  // transactions instead of threads, without which one thread could not hold nested read
  // transactions.
  unsigned envFlags = MDB_NOSUBDIR | MDB_NOTLS;
  if (options.readOnly) envFlags |= MDB_RDONLY;
  if (options.noSync) envFlags |= MDB_NOSYNC;
  rc = mdb_env_open(impl->env, path.c_str(), envFlags, mode);
  if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED)
    return fail(rt::Wrapf(ErrInvalidDatabase(), "open {}", path));
  if (rc != 0) return fail(rt::Wrapf(MdbError("mdb_env_open", rc), "open {}", path));
  int dead = 0;
  // A slot left by a dead process pins the pages of its old snapshot, and LMDB could not reuse
  // them.
  mdb_reader_check(impl->env, &dead);  // slots left by killed processes
  // The bucket id takes 8 bytes of each LMDB key: a limit of 511 leaves 503 for the user's part.
  impl->split = static_cast<size_t>(mdb_env_get_maxkeysize(impl->env)) - kIdSize;
  // Read after opening because LMDB raises the configured size when an existing file needs more.
  impl->RefreshMapSize();
  if (auto e = InitStore(*impl); !e.ok()) {
    if (e.Is(ErrInvalidDatabase())) return fail(rt::Wrapf(e, "open {}", path));
    return fail(e);
  }
  impl->open.store(true);
  if (!options.readOnly) impl->MaybeGrow(impl->UsedBytes());
  return std::unique_ptr<DB>(new DB(std::move(impl)));
}

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() {
  // A destructor cannot report; Close only fails inside a transaction, which a destroyed handle cannot have.
  if (impl_) (void)Close();  // a destructor cannot report
}

Error DB::Close() {
  std::unique_lock lk(impl_->mu);
  if (impl_->closed) return {};
  // The wait below would wait for this thread's own transaction and never end.
  if (ThreadTxCount(impl_.get()) > 0) return Error::New("cannot close the database inside one of its transactions");
  // Set before waiting, so that Enter turns away newcomers and `active` can only fall. The
  // notification wakes threads held up in Enter or Grow, which then see the flag and give up.
  impl_->closed = true;
  impl_->open.store(false);
  impl_->cv.notify_all();
  impl_->cv.wait(lk, [&] { return impl_->active == 0 && !impl_->resizing; });
  impl_->Release();
  return {};
}

const std::string& DB::Path() const { return impl_->path; }
bool DB::IsReadOnly() const { return impl_->opts.readOnly; }
bool DB::IsOpen() const { return impl_->open.load(); }

Error DB::Sync() {
  Impl& d = *impl_;
  TULVO_RETURN_IF_ERROR(d.Enter(ThreadTxCount(&d) > 0));
  // The force argument makes LMDB flush even when the environment was opened without syncing.
  int rc = d.opts.readOnly ? 0 : mdb_env_sync(d.env, 1);
  d.Leave();
  return rc == 0 ? Error{} : MdbError("mdb_env_sync", rc);
}

// Each step is a transaction of its own, so after an error or a stop halfway the bucket still
// exists with part of its contents, and a new call carries on from there.
Error DB::DeleteBucketInSteps(std::string_view name, size_t perTx) {
  // A budget of 0 would remove nothing and the loop would not end.
  perTx = std::max<size_t>(perTx, 1);
  for (;;) {
    bool gone = false;
    Error err = Update([&](Tx& tx) -> Error { return tx.DeleteBucketPart(name, perTx, gone); });
    if (!err.ok()) return err;
    // A step reads every page it removes but does not grow the file, so the
    // release after commits would not come before the whole bucket counts.
    if (Error e = ReleaseResidentPages(); !e.ok()) return e;
    if (gone) return {};
  }
}

Error DB::ReleaseResidentPages() {
  Impl& d = *impl_;
  TULVO_RETURN_IF_ERROR(d.Enter(ThreadTxCount(&d) > 0));
  const size_t used = d.UsedBytes();
  if (used >= (size_t{8} << 20)) d.ReleaseMap(used);
  d.Leave();
  return {};
}

rt::Result<DBStats> DB::Stats() {
  Impl& d = *impl_;
  // The environment is used only between Enter and Leave, as with a transaction. The record count
  // below is LMDB's own, so it includes bucket headers, continuation records and the bookkeeping
  // entry.
  TULVO_RETURN_IF_ERROR(d.Enter(ThreadTxCount(&d) > 0));
  DBStats s;
  s.mapSize = d.mapSize.load();
  s.usedSize = d.UsedBytes();
  MDB_envinfo info{};
  if (mdb_env_info(d.env, &info) == 0) s.lastTxn = info.me_last_txnid;
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  if (rc == 0) {
    MDB_stat st{};
    rc = mdb_stat(txn, d.dbi, &st);
    s.records = st.ms_entries;
    mdb_txn_abort(txn);
  }
  d.Leave();
  if (rc != 0) return rt::Unexpected(MdbError("mdb_stat", rc));
  return s;
}

// Runs fn on a fresh Tx over txn (which the caller ends). Nothing escapes:
// exceptions become errors, and the thread's bookkeeping is undone.
Error DB::RunCallback(Impl& d, MDB_txn* txn, bool writable, const TxFunc& fn, bool* mapFull,
                      std::vector<std::function<void()>>* onCommit) noexcept {
  Error err;
  std::unique_ptr<Tx> tx;
  bool acquired = false;
  try {
    AcquireThreadTx(&d, writable);
    // Kept apart from `tx` because adding the thread's entry can itself throw, and then there is
    // nothing to release.
    acquired = true;
    tx.reset(new Tx(*this, d, txn, writable));
    err = fn(*tx);
  } catch (const std::exception& ex) {
    err = rt::Errorf("transaction callback threw: {}", ex.what());
  } catch (...) {
    err = Error::New("transaction callback threw");
  }
  if (tx) {
    // Taken from the transaction and not from `err`, so a full map is noticed even when the
    // callback swallowed the error of the failed write.
    if (mapFull) *mapFull = tx->mapFull_;
    // Closes the cursors while the LMDB transaction still exists; the caller ends it after this
    // returns. The commit hooks are then moved out before the Tx is destroyed.
    tx->End();
    if (onCommit) onCommit->swap(tx->onCommit_);
    tx.reset();
  } else if (err.ok()) {
    err = Error::New("transaction could not start");
  }
  if (acquired) ReleaseThreadTx(&d, writable);
  return err;
}

Error DB::View(const TxFunc& fn) {
  Impl& d = *impl_;
  for (int attempt = 0;; ++attempt) {
    TULVO_RETURN_IF_ERROR(d.Enter(ThreadTxCount(&d) > 0));
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
    // The file was enlarged by another process and the new size must be adopted. That works only
    // if this thread holds no other transaction, since Grow waits until none is open; for the same
    // reason Leave comes first.
    if (rc == MDB_MAP_RESIZED && attempt < kMaxGrowAttempts && ThreadTxCount(&d) == 0) {
      d.Leave();
      int growRc = 0;
      auto g = d.Grow(d.mapSize.load(), /*adopt=*/true, &growRc);
      if (g == Impl::Grown::kClosed) return ErrDatabaseNotOpen();
      if (g == Impl::Grown::kFailed) return MdbError("mdb_env_set_mapsize", growRc);
      continue;
    }
    if (rc != 0) {
      d.Leave();
      return MdbError("mdb_txn_begin", rc);
    }
    Error err = RunCallback(d, txn, false, fn, nullptr, nullptr);
    // A read transaction has nothing to commit, so abort is its normal end, whether the callback
    // succeeded or not.
    mdb_txn_abort(txn);
    d.Leave();
    return err;
  }
}

// The callback can run several times, each time on a fresh transaction after the earlier attempt
// was dropped. What it changes outside the database must therefore bear repetition or be deferred
// through Tx::OnCommit, whose hooks run once, after the commit.
Error DB::Update(const TxFunc& fn) {
  Impl& d = *impl_;
  if (d.opts.readOnly) return ErrDatabaseReadOnly();
  // LMDB has one writer lock; a second write transaction on this thread would block on the lock
  // the thread already holds.
  if (auto* t = FindThreadTxs(&d); t && t->writer) return ErrNestedUpdate();
  for (int attempt = 0;; ++attempt) {
    TULVO_RETURN_IF_ERROR(d.Enter(ThreadTxCount(&d) > 0));
    // Read inside Enter, where the size cannot change, so it is the size this attempt runs with.
    // Grow compares against it to see whether another thread has already grown the map.
    const size_t seenMap = d.mapSize.load();
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(d.env, nullptr, 0, &txn);
    bool full = false;
    bool resized = false;
    Error err;
    std::vector<std::function<void()>> onCommit;
    if (rc == MDB_MAP_RESIZED) {
      resized = true;
    } else if (rc != 0) {
      d.Leave();
      return MdbError("mdb_txn_begin", rc);
    } else {
      err = RunCallback(d, txn, true, fn, &full, &onCommit);
      // A full map forbids the commit even if the callback reported success, because one of its
      // writes is missing.
      if (err.ok() && !full) {
        rc = mdb_txn_commit(txn);
        // The commit itself can run out of room as it writes pages. LMDB frees the transaction
        // whatever the commit returns, so no abort follows here.
        if (rc == MDB_MAP_FULL) {
          full = true;
        } else if (rc != 0) {
          err = MdbError("mdb_txn_commit", rc);
        }
      } else {
        mdb_txn_abort(txn);
      }
    }
    const bool committed = !resized && !full && err.ok();
    // Measured before Leave, since the environment may be closed as soon as this thread is out.
    const size_t used = committed ? d.UsedBytes() : 0;
    if (committed) d.MaybeReleaseMap(used);
    d.Leave();

    if (committed) {
      // The hooks run after Leave, with this update's own bookkeeping undone, so a hook can start
      // an update of its own.
      for (auto& f : onCommit) {
        try {
          f();
        } catch (...) {
          // A commit hook cannot undo the commit; its failure is its own.
        }
      }
      if (ThreadTxCount(&d) == 0) d.MaybeGrow(used);
      return {};
    }
    if (!full && !resized) return err;
    // Out of room: grow and run the callback again from the start. Not
    // possible while this thread holds another transaction (the grow would
    // wait for it), nor past the configured bound.
    if (ThreadTxCount(&d) > 0 || attempt >= kMaxGrowAttempts)
      return MdbError("mdb_txn_begin", resized ? MDB_MAP_RESIZED : MDB_MAP_FULL);
    int growRc = 0;
    switch (d.Grow(seenMap, resized, &growRc)) {
      case Impl::Grown::kRetry: break;
      case Impl::Grown::kFull: return MdbError("mdb_put", MDB_MAP_FULL);
      case Impl::Grown::kClosed: return ErrDatabaseNotOpen();
      case Impl::Grown::kFailed: return MdbError("mdb_env_set_mapsize", growRc);
    }
  }
}

// ---------------------------------------------------------------------------
// Cursor state, shared with the transaction that closes it at its end.

struct Cursor::State {
  // One level of the walk: the bucket itself, or a continuation record of a
  // long key below it.
  struct Frame {
    uint64_t id;
    std::string prefix;     // user-key bytes that lead here
    std::string holderKey;  // LMDB key of the continuation record (empty for the bucket)
  };

  // End sets `tx`, `bucket` and `cur` to null, after which the moves return nothing. While
  // walking, `frames` holds the path from the bucket, at index 0, down to the continuation the
  // cursor is in.
  Tx* tx = nullptr;
  const Bucket* bucket = nullptr;
  MDB_cursor* cur = nullptr;
  uint64_t id = 0;
  std::vector<Frame> frames;
  // True only while the cursor stands on an item. After running off either end it is false, and
  // Step returns nothing until First, Last or Seek places the cursor anew.
  bool positioned = false;
  // Set by Delete: the next move starts again from the removed record's key,
  // which does not depend on how LMDB placed the cursor afterwards.
  bool deletedCurrent = false;
  std::string deletedKey;

  bool Usable() const { return tx && cur && bucket && !bucket->deleted_; }

  // Compares the id in front of the key with the current frame, which is how a walk notices that
  // it has run into another bucket's records or the bookkeeping entry.
  bool InFrame(const MDB_val& k) const {
    return k.mv_size >= kIdSize && GetU64(static_cast<const char*>(k.mv_data)) == frames.back().id;
  }

  int Get(MDB_val& k, MDB_val& v, MDB_cursor_op op) { return tx->Check(mdb_cursor_get(cur, &k, &v, op)); }

  int SeekRange(std::string_view key, MDB_val& k, MDB_val& v) {
    k = Val(key);
    return Get(k, v, MDB_SET_RANGE);
  }

  // Stands on the last record of `fid` (the result may lie outside it when
  // it has none).
  int LastOf(uint64_t fid, MDB_val& k, MDB_val& v) {
    // Seeks the first possible key of the next id and goes back one record: for id 5 it seeks id
    // 6, and the record before that is the last of 5, if 5 has any. Callers check with InFrame.
    const std::string next = MakeKey(fid + 1, {});
    int rc = SeekRange(next, k, v);
    if (rc == MDB_NOTFOUND) return Get(k, v, MDB_LAST);
    if (rc != 0) return rc;
    return Get(k, v, MDB_PREV);
  }

  // Leaves the top frame for the record after (or before) its continuation
  // record, which may have been removed meanwhile.
  int LeaveFrame(bool forward, MDB_val& k, MDB_val& v) {
    // Moved out first because pop_back destroys the frame that owns it.
    const std::string holder = std::move(frames.back().holderKey);
    frames.pop_back();
    int rc = SeekRange(holder, k, v);
    // If the record still exists it must be stepped over. If it is gone, the seek already stands
    // on its successor, which is what a forward walk wants, while a backward walk needs the record
    // before that.
    if (rc == 0 && View(k) == holder) return Get(k, v, forward ? MDB_NEXT : MDB_PREV);
    if (forward) return rc;
    if (rc == MDB_NOTFOUND) return Get(k, v, MDB_LAST);
    if (rc != 0) return rc;
    return Get(k, v, MDB_PREV);
  }

  // Turns the result of a move into the user item it lands on, descending
  // into and climbing out of continuation records; nullopt at the end.
  std::optional<Item> Land(int rc, MDB_val k, MDB_val v, bool forward) {
    deletedCurrent = false;
    positioned = false;
    for (;;) {
      // An LMDB error other than not found ends the walk just like the end of the bucket.
      if (rc != 0 && rc != MDB_NOTFOUND) return std::nullopt;
      if (rc == MDB_NOTFOUND || !InFrame(k)) {
        // Having left the bucket itself ends the walk; having left a continuation only means
        // climbing back to its holder and going on from there.
        if (frames.size() <= 1) return std::nullopt;
        rc = LeaveFrame(forward, k, v);
        continue;
      }
      const std::string_view part = View(k).substr(kIdSize);
      if (IsContinuationValue(v)) {
        // The prefix collects the pieces passed on the way down, so the full key can be put
        // together: a 600-byte key comes out as 503 bytes of prefix plus a part of 97.
        Frame f{GetU64(static_cast<const char*>(v.mv_data) + 1), frames.back().prefix + std::string(part),
                std::string(View(k))};
        frames.push_back(std::move(f));
        if (forward) {
          const std::string start = MakeKey(frames.back().id, {});
          rc = SeekRange(start, k, v);
        } else {
          rc = LastOf(frames.back().id, k, v);
        }
        continue;
      }
      positioned = true;
      Item it;
      it.key.reserve(frames.back().prefix.size() + part.size());
      it.key.append(frames.back().prefix).append(part);
      if (IsBucketValue(v)) {
        it.isBucket = true;
      } else if (v.mv_size >= 1) {
        it.value.assign(static_cast<const char*>(v.mv_data) + 1, v.mv_size - 1);
      }
      return it;
    }
  }

  void Reset() {
    frames.clear();
    frames.push_back(Frame{id, std::string(), std::string()});
  }

  std::optional<Item> First() {
    if (!Usable()) return std::nullopt;
    Reset();
    MDB_val k{}, v{};
    const std::string start = MakeKey(id, {});
    int rc = SeekRange(start, k, v);
    return Land(rc, k, v, true);
  }

  std::optional<Item> Last() {
    if (!Usable()) return std::nullopt;
    Reset();
    MDB_val k{}, v{};
    int rc = LastOf(id, k, v);
    return Land(rc, k, v, false);
  }

  std::optional<Item> Seek(std::string_view key) {
    if (!Usable()) return std::nullopt;
    Reset();
    const size_t split = tx->impl_.split;
    MDB_val k{}, v{};
    std::string_view rest = key;
    for (;;) {
      const Frame& top = frames.back();
      // A rest shorter than the split length fits in one record, so one seek decides. A 600-byte
      // key first finds its continuation by 503 bytes and then seeks the remaining 97 inside it.
      if (rest.size() < split) {
        const std::string target = MakeKey(top.id, rest);
        int rc = SeekRange(target, k, v);
        return Land(rc, k, v, true);
      }
      std::string target = MakeKey(top.id, rest.substr(0, split));
      int rc = SeekRange(target, k, v);
      // Without that exact continuation no stored key shares these first bytes, so the record
      // found is already the next greater one.
      if (rc != 0 || View(k) != target || !IsContinuationValue(v)) return Land(rc, k, v, true);
      // Built completely before the push, because `top` refers into `frames` and growing the
      // vector would invalidate it.
      Frame f{GetU64(static_cast<const char*>(v.mv_data) + 1), top.prefix + std::string(rest.substr(0, split)),
              std::move(target)};
      frames.push_back(std::move(f));
      rest.remove_prefix(split);
    }
  }

  std::optional<Item> Step(bool forward) {
    if (!Usable() || !positioned) return std::nullopt;
    MDB_val k{}, v{};
    int rc;
    if (deletedCurrent) {
      // The removed key no longer exists, so the seek lands on its successor. With a, b, c and b
      // deleted it finds c: forward takes it as it is, backward goes one back to a.
      rc = SeekRange(deletedKey, k, v);
      if (!forward) {
        if (rc == MDB_NOTFOUND) {
          rc = Get(k, v, MDB_LAST);
        } else if (rc == 0) {
          rc = Get(k, v, MDB_PREV);
        }
      }
    } else {
      rc = Get(k, v, forward ? MDB_NEXT : MDB_PREV);
    }
    return Land(rc, k, v, forward);
  }
};

// ---------------------------------------------------------------------------
// Tx

// Where a user key's record lives: its holder (the bucket, or the last
// continuation on the way) and the key part within it, with the continuation
// records passed on the way down.
struct Tx::Loc {
  struct Step {
    std::string recordKey;
    uint64_t childId;
  };
  uint64_t id = 0;
  // A view into the caller's key, so that key must outlive the Loc. It can be empty: a key of
  // exactly the split length is stored under the bare id of its continuation.
  std::string_view rest;
  std::vector<Step> steps;
};

Tx::Tx(DB& db, DB::Impl& impl, MDB_txn* txn, bool writable)
    : db_(db), impl_(impl), txn_(txn), writable_(writable) {
  root_.reset(new boltdb::Bucket(this, 0, 0, std::string(), 0, nullptr));
}

Tx::~Tx() { End(); }

// Cursors can outlive the transaction, so each live state is cut off here and its LMDB cursor
// closed. The null pointers keep the Cursor destructor from closing it again. A second call finds
// nothing to do.
void Tx::End() {
  for (auto& w : cursors_) {
    if (auto s = w.lock()) {
      if (s->cur) mdb_cursor_close(s->cur);
      s->cur = nullptr;
      s->tx = nullptr;
      s->bucket = nullptr;
    }
  }
  cursors_.clear();
  txn_ = nullptr;
}

// LMDB results pass through here so that a full map is remembered for the rest of the transaction;
// Update then reruns it whatever the callback made of the error.
int Tx::Check(int rc) {
  if (rc == MDB_MAP_FULL) mapFull_ = true;
  return rc;
}

void Tx::OnCommit(std::function<void()> fn) {
  // Hooks given to a read transaction are dropped. A rerun gets a new Tx with an empty list, so
  // hooks of a failed attempt do not pile up.
  if (writable_ && fn) onCommit_.push_back(std::move(fn));
}

// One Bucket object per id and transaction: repeated lookups return the same pointer, and a
// sequence changed through one is seen through the other. For an id already cached the remaining
// arguments are ignored. The Tx owns the objects.
boltdb::Bucket* Tx::Cached(uint64_t id, uint64_t holder, std::string_view name, uint64_t sequence, boltdb::Bucket* parent) {
  auto& slot = buckets_[id];
  if (!slot) slot.reset(new boltdb::Bucket(this, id, holder, std::string(name), sequence, parent));
  return slot.get();
}

// The object is kept because the caller may still hold its pointer; the flag makes later calls on
// it fail or return nothing.
void Tx::MarkDeleted(uint64_t id) {
  if (auto it = buckets_.find(id); it != buckets_.end()) it->second->deleted_ = true;
}

// Returns the stored number and writes back that number plus one in the same transaction, so an
// abort takes both back together.
rt::Result<uint64_t> Tx::AllocateId() {
  std::string metaKey = MakeKey(kMetaId, kMetaName);
  MDB_val k = Val(metaKey), v{};
  int rc = Check(mdb_get(txn_, impl_.dbi, &k, &v));
  if (rc != 0) return rt::Unexpected(rc == MDB_NOTFOUND ? ErrInvalidDatabase() : MdbError("mdb_get", rc));
  if (v.mv_size != kMagic.size() + 8) return rt::Unexpected(ErrInvalidDatabase());
  // Copied before it is changed, since the fetched value lies in LMDB's memory, which must not be
  // written to.
  std::string meta(View(v));
  uint64_t id = GetU64(meta.data() + kMagic.size());
  if (id == 0 || id >= kMetaId) return rt::Unexpected(ErrInvalidDatabase());
  PutU64(meta.data() + kMagic.size(), id + 1);
  MDB_val mv = Val(meta);
  rc = Check(mdb_put(txn_, impl_.dbi, &k, &mv, 0));
  if (rc != 0) return rt::Unexpected(MdbError("mdb_put", rc));
  return id;
}

// Follows the continuations of a long key and leaves the last holder and the remaining part in
// `loc`. A key of 1100 bytes passes two, 503 + 503, and leaves 94. True means that the path
// exists, not that the final record does; false comes only without `create`, when a piece of the
// path is missing.
rt::Result<bool> Tx::Locate(uint64_t id, std::string_view key, bool create, Loc& loc) {
  loc.id = id;
  loc.rest = key;
  const size_t split = impl_.split;
  while (loc.rest.size() >= split) {
    std::string recordKey = MakeKey(loc.id, loc.rest.substr(0, split));
    MDB_val k = Val(recordKey), v{};
    int rc = Check(mdb_get(txn_, impl_.dbi, &k, &v));
    uint64_t child = 0;
    if (rc == 0) {
      if (!IsContinuationValue(v)) return rt::Unexpected(ErrInvalidDatabase());
      child = GetU64(static_cast<const char*>(v.mv_data) + 1);
    } else if (rc == MDB_NOTFOUND) {
      if (!create) return false;
      auto fresh = AllocateId();
      if (!fresh) return rt::Unexpected(fresh.error());
      child = *fresh;
      std::string record(kContinuationSize, '\0');
      record[0] = kTypeContinuation;
      PutU64(record.data() + 1, child);
      MDB_val rv = Val(record);
      rc = Check(mdb_put(txn_, impl_.dbi, &k, &rv, 0));
      if (rc != 0) return rt::Unexpected(MdbError("mdb_put", rc));
    } else {
      return rt::Unexpected(MdbError("mdb_get", rc));
    }
    // `recordKey` is moved only now because `k` points into it until the put is done.
    loc.steps.push_back(Loc::Step{std::move(recordKey), child});
    loc.id = child;
    loc.rest.remove_prefix(split);
  }
  return true;
}

bool Tx::IsEmpty(uint64_t id) {
  MDB_cursor* cur = nullptr;
  // Failure counts as not empty, so that PruneEmpty does not remove a record on a guess.
  if (Check(mdb_cursor_open(txn_, impl_.dbi, &cur)) != 0) return false;
  const std::string start = MakeKey(id, {});
  MDB_val k = Val(start), v{};
  int rc = Check(mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE));
  bool empty = rc == MDB_NOTFOUND || (rc == 0 && GetU64(static_cast<const char*>(k.mv_data)) != id);
  mdb_cursor_close(cur);
  return empty;
}

Error Tx::PruneEmpty(const std::vector<std::pair<uint64_t, std::string>>& chain) {
  // Goes from the innermost continuation outwards, since removing one can leave its holder empty.
  // The first that still has records ends the loop: those further out hold at least the record
  // leading to it.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!IsEmpty(it->first)) break;
    MDB_val k = Val(it->second);
    int rc = Check(mdb_del(txn_, impl_.dbi, &k, nullptr));
    if (rc != 0 && rc != MDB_NOTFOUND) return MdbError("mdb_del", rc);
  }
  return {};
}

Error Tx::Prune(const Loc& loc) {
  std::vector<std::pair<uint64_t, std::string>> chain;
  chain.reserve(loc.steps.size());
  for (const auto& s : loc.steps) chain.emplace_back(s.childId, s.recordKey);
  return PruneEmpty(chain);
}

// Removes everything below `top` but not the record that names it, which is the caller's task.
// Nested buckets and continuations go onto a list, not into a recursion, so depth costs no stack.
Error Tx::DeleteTree(uint64_t top) {
  MDB_cursor* cur = nullptr;
  int rc = Check(mdb_cursor_open(txn_, impl_.dbi, &cur));
  if (rc != 0) return MdbError("mdb_cursor_open", rc);
  std::vector<uint64_t> pending{top};
  Error err;
  while (!pending.empty() && err.ok()) {
    uint64_t id = pending.back();
    pending.pop_back();
    MarkDeleted(id);
    const std::string prefix = MakeKey(id, {});
    for (;;) {
      MDB_val k = Val(prefix), v{};
      rc = Check(mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE));
      if (rc == MDB_NOTFOUND) break;
      if (rc != 0) {
        err = MdbError("mdb_cursor_get", rc);
        break;
      }
      if (k.mv_size < kIdSize || std::memcmp(k.mv_data, prefix.data(), kIdSize) != 0) break;
      // The child id must be read before the deletion, which invalidates `v`. Both record kinds
      // keep their id right after the type byte. The next round seeks from the prefix again and so
      // finds the first record still left.
      if (IsBucketValue(v) || IsContinuationValue(v))
        pending.push_back(GetU64(static_cast<const char*>(v.mv_data) + 1));
      rc = Check(mdb_cursor_del(cur, 0));
      if (rc != 0) {
        err = MdbError("mdb_cursor_del", rc);
        break;
      }
    }
  }
  mdb_cursor_close(cur);
  return err;
}

// Works depth first and removes a nested bucket's contents before the record that names it. When
// the budget runs out and the transaction commits, whatever remains can therefore still be reached
// from `top`.
Error Tx::DeleteSome(uint64_t top, size_t budget, bool& emptied) {
  emptied = false;
  MDB_cursor* cur = nullptr;
  int rc = Check(mdb_cursor_open(txn_, impl_.dbi, &cur));
  if (rc != 0) return MdbError("mdb_cursor_open", rc);
  struct Level {
    uint64_t id;
    std::string headerKey;  // the record naming it in its holder (empty for top)
  };
  std::vector<Level> stack{{top, {}}};
  size_t removed = 0;
  Error err;
  // The budget counts removals, not descents. With five plain records and a budget of five the
  // loop stops with `top` still on the stack, so `emptied` stays false and the next call finds the
  // bucket empty.
  while (!stack.empty() && removed < budget) {
    const std::string prefix = MakeKey(stack.back().id, {});
    MDB_val k = Val(prefix), v{};
    rc = Check(mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE));
    if (rc != 0 && rc != MDB_NOTFOUND) {
      err = MdbError("mdb_cursor_get", rc);
      break;
    }
    if (rc == MDB_NOTFOUND || k.mv_size < kIdSize || std::memcmp(k.mv_data, prefix.data(), kIdSize) != 0) {
      // Nothing left below this level: its own record goes next.
      Level done = std::move(stack.back());
      stack.pop_back();
      // Only `top` has no header key; it is taken off without deleting anything, which leaves the
      // stack empty.
      if (done.headerKey.empty()) continue;
      MarkDeleted(done.id);
      MDB_val hk = Val(done.headerKey);
      rc = Check(mdb_del(txn_, impl_.dbi, &hk, nullptr));
      if (rc != 0 && rc != MDB_NOTFOUND) {
        err = MdbError("mdb_del", rc);
        break;
      }
      ++removed;
      continue;
    }
    if (IsBucketValue(v) || IsContinuationValue(v)) {
      stack.push_back(Level{GetU64(static_cast<const char*>(v.mv_data) + 1), std::string(View(k))});
      continue;
    }
    rc = Check(mdb_cursor_del(cur, 0));
    if (rc != 0) {
      err = MdbError("mdb_cursor_del", rc);
      break;
    }
    ++removed;
  }
  mdb_cursor_close(cur);
  if (!err.ok()) return err;
  emptied = stack.empty();
  return {};
}

Error Tx::DeleteBucketPart(std::string_view name, size_t budget, bool& gone) {
  gone = false;
  boltdb::Bucket* b = Bucket(name);
  // A missing bucket counts as done, so repeating a finished deletion is not an error.
  if (!b) {
    gone = true;
    return {};
  }
  bool emptied = false;
  TULVO_RETURN_IF_ERROR(DeleteSome(b->id_, budget, emptied));
  if (!emptied) return {};
  gone = true;
  // The contents are gone by now, so this removes just the bucket's own record and any
  // continuations its name leaves empty.
  return DeleteBucket(name);
}

boltdb::Bucket* Tx::Bucket(std::string_view name) { return root_->GetBucket(name); }
rt::Result<boltdb::Bucket*> Tx::CreateBucket(std::string_view name) { return root_->MakeBucket(name, false); }
rt::Result<boltdb::Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) { return root_->MakeBucket(name, true); }
Error Tx::DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }
Error Tx::MoveBucket(std::string_view name, boltdb::Bucket* dst, std::string_view newName) {
  return root_->MoveBucket(name, dst, newName);
}
boltdb::Cursor Tx::Cursor() { return root_->Cursor(); }

Error Tx::ForEach(const std::function<Error(const std::string& name, boltdb::Bucket& bucket)>& fn) {
  auto c = root_->Cursor();
  for (auto it = c.First(); it; it = c.Next()) {
    if (!it->isBucket) continue;
    boltdb::Bucket* b = root_->GetBucket(it->key);
    if (!b) continue;
    TULVO_RETURN_IF_ERROR(fn(it->key, *b));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Bucket

Bucket::Bucket(Tx* tx, uint64_t id, uint64_t holder, std::string name, uint64_t sequence, boltdb::Bucket* parent)
    : tx_(tx), id_(id), holder_(holder), name_(std::move(name)), sequence_(sequence), parent_(parent) {}

bool Bucket::Writable() const { return tx_->writable_; }

Error Bucket::CheckWrite() const {
  if (!tx_->txn_) return ErrTxClosed();
  if (!tx_->writable_) return ErrTxNotWritable();
  if (deleted_) return ErrBucketNotFound();
  return {};
}

bool Bucket::Readable(std::string_view key) const {
  return tx_->txn_ && !deleted_ && !key.empty() && key.size() <= kMaxKeySize;
}

std::optional<std::string> Bucket::Get(std::string_view key) const {
  // A missing key, a sub-bucket under that key and a read error all look the same to the caller:
  // no value.
  if (!Readable(key)) return std::nullopt;
  Tx::Loc loc;
  auto found = tx_->Locate(id_, key, false, loc);
  if (!found || !*found) return std::nullopt;
  std::string k = MakeKey(loc.id, loc.rest);
  MDB_val kv = Val(k), v{};
  if (tx_->Check(mdb_get(tx_->txn_, tx_->impl_.dbi, &kv, &v)) != 0) return std::nullopt;
  if (v.mv_size < 1 || static_cast<const char*>(v.mv_data)[0] != kTypeValue) return std::nullopt;
  // Returned as a copy, because LMDB's memory holds only until the next write or the end of the
  // transaction.
  return std::string(static_cast<const char*>(v.mv_data) + 1, v.mv_size - 1);
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  TULVO_RETURN_IF_ERROR(CheckWrite());
  if (key.empty()) return ErrKeyRequired();
  if (key.size() > kMaxKeySize) return ErrKeyTooLarge();
  if (value.size() > kMaxValueSize) return ErrValueTooLarge();
  Tx::Loc loc;
  // The size checks come first because this call can already write continuation records.
  if (auto r = tx_->Locate(id_, key, true, loc); !r) return r.error();
  std::string k = MakeKey(loc.id, loc.rest);
  MDB_val kv = Val(k), v{};
  int rc = tx_->Check(mdb_get(tx_->txn_, tx_->impl_.dbi, &kv, &v));
  // Overwriting a bucket's header would lose the id under which its contents are stored.
  if (rc == 0 && !IsPlainValue(v)) return ErrIncompatibleValue();
  if (rc != 0 && rc != MDB_NOTFOUND) return MdbError("mdb_get", rc);
  MDB_val dv{value.size() + 1, nullptr};
  // With MDB_RESERVE LMDB only makes room and returns its address, so type byte and value are
  // written in place without first being joined in a buffer. The room must be filled before the
  // next write.
  rc = tx_->Check(mdb_put(tx_->txn_, tx_->impl_.dbi, &kv, &dv, MDB_RESERVE));
  if (rc != 0) return MdbError("mdb_put", rc);
  char* out = static_cast<char*>(dv.mv_data);
  out[0] = kTypeValue;
  if (!value.empty()) std::memcpy(out + 1, value.data(), value.size());
  return {};
}

Error Bucket::Delete(std::string_view key) {
  TULVO_RETURN_IF_ERROR(CheckWrite());
  if (key.empty()) return ErrKeyRequired();
  if (key.size() > kMaxKeySize) return {};  // cannot exist
  Tx::Loc loc;
  auto found = tx_->Locate(id_, key, false, loc);
  if (!found) return found.error();
  if (!*found) return {};
  std::string k = MakeKey(loc.id, loc.rest);
  MDB_val kv = Val(k), v{};
  int rc = tx_->Check(mdb_get(tx_->txn_, tx_->impl_.dbi, &kv, &v));
  if (rc == MDB_NOTFOUND) return {};
  if (rc != 0) return MdbError("mdb_get", rc);
  if (!IsPlainValue(v)) return ErrIncompatibleValue();
  rc = tx_->Check(mdb_del(tx_->txn_, tx_->impl_.dbi, &kv, nullptr));
  if (rc != 0 && rc != MDB_NOTFOUND) return MdbError("mdb_del", rc);
  // The deleted record may have been the last in its continuation.
  return tx_->Prune(loc);
}

boltdb::Bucket* Bucket::GetBucket(std::string_view name) {
  if (!Readable(name)) return nullptr;
  Tx::Loc loc;
  auto found = tx_->Locate(id_, name, false, loc);
  if (!found || !*found) return nullptr;
  std::string k = MakeKey(loc.id, loc.rest);
  MDB_val kv = Val(k), v{};
  if (tx_->Check(mdb_get(tx_->txn_, tx_->impl_.dbi, &kv, &v)) != 0 || !IsBucketValue(v)) return nullptr;
  const char* p = static_cast<const char*>(v.mv_data);
  // The holder id and the last key part are kept in the Bucket so that WriteHeader can rebuild the
  // record's key without another walk. For a long name that part is only its tail.
  return tx_->Cached(GetU64(p + 1), loc.id, loc.rest, GetU64(p + 9), this);
}

rt::Result<boltdb::Bucket*> Bucket::CreateBucket(std::string_view name) { return MakeBucket(name, false); }
rt::Result<boltdb::Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) { return MakeBucket(name, true); }

rt::Result<boltdb::Bucket*> Bucket::MakeBucket(std::string_view name, bool mayExist) {
  TULVO_RETURN_IF_ERROR(CheckWrite());
  if (name.empty()) return rt::Unexpected(ErrBucketNameRequired());
  if (name.size() > kMaxKeySize) return rt::Unexpected(ErrKeyTooLarge());
  Tx::Loc loc;
  if (auto r = tx_->Locate(id_, name, true, loc); !r) return rt::Unexpected(r.error());
  std::string k = MakeKey(loc.id, loc.rest);
  MDB_val kv = Val(k), v{};
  int rc = tx_->Check(mdb_get(tx_->txn_, tx_->impl_.dbi, &kv, &v));
  if (rc == 0) {
    if (!IsBucketValue(v)) return rt::Unexpected(ErrIncompatibleValue());
    if (!mayExist) return rt::Unexpected(ErrBucketExists());
    const char* p = static_cast<const char*>(v.mv_data);
    return tx_->Cached(GetU64(p + 1), loc.id, loc.rest, GetU64(p + 9), this);
  }
  if (rc != MDB_NOTFOUND) return rt::Unexpected(MdbError("mdb_get", rc));
  // The id is taken after the check for an existing bucket, so asking for one that is already
  // there uses up no number.
  auto id = tx_->AllocateId();
  if (!id) return rt::Unexpected(id.error());
  std::string header = BucketHeader(*id, 0);
  MDB_val hv = Val(header);
  rc = tx_->Check(mdb_put(tx_->txn_, tx_->impl_.dbi, &kv, &hv, 0));
  if (rc != 0) return rt::Unexpected(MdbError("mdb_put", rc));
  return tx_->Cached(*id, loc.id, loc.rest, 0, this);
}

Error Bucket::DeleteBucket(std::string_view name) {
  TULVO_RETURN_IF_ERROR(CheckWrite());
  if (name.empty()) return ErrBucketNameRequired();
  if (name.size() > kMaxKeySize) return ErrBucketNotFound();
  Tx::Loc loc;
  auto found = tx_->Locate(id_, name, false, loc);
  if (!found) return found.error();
  if (!*found) return ErrBucketNotFound();
  std::string k = MakeKey(loc.id, loc.rest);
  MDB_val kv = Val(k), v{};
  int rc = tx_->Check(mdb_get(tx_->txn_, tx_->impl_.dbi, &kv, &v));
  if (rc == MDB_NOTFOUND) return ErrBucketNotFound();
  if (rc != 0) return MdbError("mdb_get", rc);
  if (!IsBucketValue(v)) return ErrIncompatibleValue();
  // Copied out before DeleteTree, whose writes invalidate `v`. The contents go first, then the
  // header, then continuations left empty.
  const uint64_t child = GetU64(static_cast<const char*>(v.mv_data) + 1);
  TULVO_RETURN_IF_ERROR(tx_->DeleteTree(child));
  rc = tx_->Check(mdb_del(tx_->txn_, tx_->impl_.dbi, &kv, nullptr));
  if (rc != 0) return MdbError("mdb_del", rc);
  return tx_->Prune(loc);
}

// Only the header record moves. The contents are stored under the bucket's id, which stays the
// same, so the cost does not depend on the bucket's size.
Error Bucket::MoveBucket(std::string_view name, boltdb::Bucket* dst, std::string_view newName) {
  TULVO_RETURN_IF_ERROR(CheckWrite());
  boltdb::Bucket* to = dst ? dst : tx_->root_.get();
  if (to->tx_ != tx_) return Error::New("bucket of another transaction");
  TULVO_RETURN_IF_ERROR(to->CheckWrite());
  if (name.empty() || newName.empty()) return ErrBucketNameRequired();
  if (name.size() > kMaxKeySize) return ErrBucketNotFound();
  if (newName.size() > kMaxKeySize) return ErrKeyTooLarge();
  Tx::Loc from;
  auto found = tx_->Locate(id_, name, false, from);
  if (!found) return found.error();
  if (!*found) return ErrBucketNotFound();
  const std::string fromKey = MakeKey(from.id, from.rest);
  MDB_val kv = Val(fromKey), v{};
  int rc = tx_->Check(mdb_get(tx_->txn_, tx_->impl_.dbi, &kv, &v));
  if (rc == MDB_NOTFOUND) return ErrBucketNotFound();
  if (rc != 0) return MdbError("mdb_get", rc);
  if (!IsBucketValue(v)) return ErrIncompatibleValue();
  const std::string header(View(v));
  const uint64_t child = GetU64(header.data() + 1);
  // Walks from the destination up to the top level. Meeting the moved bucket there means it would
  // end up inside itself, as when `a` is moved into `a/b`, and could no longer be reached from the
  // top.
  for (const boltdb::Bucket* b = to; b; b = b->parent_) {
    if (b->id_ == child) return ErrIncompatibleValue();
  }
  Tx::Loc dest;
  if (auto r = tx_->Locate(to->id_, newName, true, dest); !r) return r.error();
  const std::string destKey = MakeKey(dest.id, dest.rest);
  MDB_val dk = Val(destKey), dv{};
  rc = tx_->Check(mdb_get(tx_->txn_, tx_->impl_.dbi, &dk, &dv));
  // This also catches a move onto the bucket's own place, which returns ErrBucketExists.
  if (rc == 0) {
    // Nothing was written but continuations on the way, which exist already.
    return IsBucketValue(dv) ? ErrBucketExists() : ErrIncompatibleValue();
  }
  if (rc != MDB_NOTFOUND) return MdbError("mdb_get", rc);
  MDB_val hv = Val(header);
  rc = tx_->Check(mdb_put(tx_->txn_, tx_->impl_.dbi, &dk, &hv, 0));
  if (rc != 0) return MdbError("mdb_put", rc);
  kv = Val(fromKey);
  rc = tx_->Check(mdb_del(tx_->txn_, tx_->impl_.dbi, &kv, nullptr));
  if (rc != 0) return MdbError("mdb_del", rc);
  // Runs after the new record is written: if both long names share a continuation, it is not empty
  // and stays.
  TULVO_RETURN_IF_ERROR(tx_->Prune(from));
  // A Bucket already handed out must follow the move, or its next WriteHeader would write the
  // header under the old key again.
  if (auto it = tx_->buckets_.find(child); it != tx_->buckets_.end()) {
    it->second->holder_ = dest.id;
    it->second->name_ = std::string(dest.rest);
    it->second->parent_ = to;
  }
  return {};
}

Error Bucket::WriteHeader() {
  std::string k = MakeKey(holder_, name_);
  std::string header = BucketHeader(id_, sequence_);
  MDB_val kv = Val(k), hv = Val(header);
  int rc = tx_->Check(mdb_put(tx_->txn_, tx_->impl_.dbi, &kv, &hv, 0));
  return rc == 0 ? Error{} : MdbError("mdb_put", rc);
}

rt::Result<uint64_t> Bucket::NextSequence() {
  TULVO_RETURN_IF_ERROR(CheckWrite());
  // The top level has no header record in which a sequence could be kept.
  if (id_ == 0) return rt::Unexpected(ErrIncompatibleValue());
  if (sequence_ == ~uint64_t{0}) return rt::Unexpected(Error::New("sequence overflow"));
  ++sequence_;
  if (auto e = WriteHeader(); !e.ok()) {
    // Taken back so that the object does not run ahead of the stored header. The first successful
    // call on a new bucket returns 1.
    --sequence_;
    return rt::Unexpected(e);
  }
  return sequence_;
}

uint64_t Bucket::Sequence() const { return sequence_; }

Error Bucket::SetSequence(uint64_t value) {
  TULVO_RETURN_IF_ERROR(CheckWrite());
  if (id_ == 0) return ErrIncompatibleValue();
  const uint64_t old = sequence_;
  sequence_ = value;
  if (auto e = WriteHeader(); !e.ok()) {
    sequence_ = old;
    return e;
  }
  return {};
}

Error Bucket::ForEach(
    const std::function<Error(const std::string& key, const std::optional<std::string>& value)>& fn) const {
  if (!tx_->txn_) return ErrTxClosed();
  auto c = Cursor();
  for (auto it = c.First(); it; it = c.Next()) {
    std::optional<std::string> value;
    // A sub-bucket is passed on without a value, which sets it apart from a key whose value is
    // empty.
    if (!it->isBucket) value = std::move(it->value);
    TULVO_RETURN_IF_ERROR(fn(it->key, value));
  }
  return {};
}

// Scans the bucket's records, so its cost grows with their number. A sub-bucket counts as one
// entry and its contents are not counted; a continuation is followed but not counted itself. Two
// short keys, one sub-bucket and one 600-byte key give 4.
uint64_t Bucket::KeyN() const {
  if (!tx_->txn_ || deleted_) return 0;
  MDB_cursor* cur = nullptr;
  if (tx_->Check(mdb_cursor_open(tx_->txn_, tx_->impl_.dbi, &cur)) != 0) return 0;
  uint64_t n = 0;
  std::vector<uint64_t> pending{id_};
  while (!pending.empty()) {
    const uint64_t id = pending.back();
    pending.pop_back();
    const std::string start = MakeKey(id, {});
    MDB_val k = Val(start), v{};
    int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    while (rc == 0 && k.mv_size >= kIdSize && GetU64(static_cast<const char*>(k.mv_data)) == id) {
      if (IsContinuationValue(v)) {
        pending.push_back(GetU64(static_cast<const char*>(v.mv_data) + 1));
      } else {
        ++n;
      }
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
  }
  mdb_cursor_close(cur);
  return n;
}

boltdb::Cursor Bucket::Cursor() const {
  auto state = std::make_shared<boltdb::Cursor::State>();
  state->id = id_;
  // On a closed transaction or a deleted bucket the cursor is still returned, but without an LMDB
  // cursor, and its moves then find nothing.
  if (tx_->txn_ && !deleted_) {
    MDB_cursor* cur = nullptr;
    if (tx_->Check(mdb_cursor_open(tx_->txn_, tx_->impl_.dbi, &cur)) == 0) {
      state->tx = tx_;
      state->bucket = this;
      state->cur = cur;
      auto& list = tx_->cursors_;
      // The list holds weak references. Dropping the expired ones from 64 entries on keeps it from
      // growing with each cursor that a long transaction opens and discards.
      if (list.size() >= 64) std::erase_if(list, [](const auto& w) { return w.expired(); });
      list.push_back(state);
    }
  }
  return boltdb::Cursor(std::move(state));
}

// ---------------------------------------------------------------------------
// Cursor

Cursor::Cursor(std::shared_ptr<State> state) : state_(std::move(state)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    // The state does not close its LMDB cursor by itself, so the old one is closed before it is
    // replaced.
    if (state_ && state_->cur) {
      mdb_cursor_close(state_->cur);
      state_->cur = nullptr;
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Cursor::~Cursor() {
  if (state_ && state_->cur) {
    mdb_cursor_close(state_->cur);
    state_->cur = nullptr;
  }
}

std::optional<Item> Cursor::First() { return state_ ? state_->First() : std::nullopt; }
std::optional<Item> Cursor::Last() { return state_ ? state_->Last() : std::nullopt; }
std::optional<Item> Cursor::Seek(std::string_view seek) { return state_ ? state_->Seek(seek) : std::nullopt; }
std::optional<Item> Cursor::Next() { return state_ ? state_->Step(true) : std::nullopt; }
std::optional<Item> Cursor::Prev() { return state_ ? state_->Step(false) : std::nullopt; }

Error Cursor::Delete() {
  if (!state_ || !state_->tx || !state_->cur) return ErrTxClosed();
  State& s = *state_;
  if (!s.tx->writable_) return ErrTxNotWritable();
  if (!s.bucket || s.bucket->deleted_) return ErrBucketNotFound();
  if (!s.positioned) return Error::New("cursor not positioned on an item");
  // The item is already gone, so a second Delete without a move in between does nothing and
  // reports no error.
  if (s.deletedCurrent) return {};
  MDB_val k{}, v{};
  int rc = s.Get(k, v, MDB_GET_CURRENT);
  if (rc != 0) return MdbError("mdb_cursor_get", rc);
  if (!IsPlainValue(v)) return ErrIncompatibleValue();
  // Copied before the deletion, since `k` points into the page that is about to change.
  std::string removed(View(k));
  rc = s.tx->Check(mdb_cursor_del(s.cur, 0));
  if (rc != 0) return MdbError("mdb_cursor_del", rc);
  s.deletedCurrent = true;
  s.deletedKey = std::move(removed);
  // Continuation records left empty go too.
  std::vector<std::pair<uint64_t, std::string>> chain;
  // Starts at 1 because frame 0 is the bucket itself. The frames stay as they are even if their
  // records are pruned; LeaveFrame copes with a missing holder.
  for (size_t i = 1; i < s.frames.size(); ++i) chain.emplace_back(s.frames[i].id, s.frames[i].holderKey);
  return s.tx->PruneEmpty(chain);
}

}  // namespace tulvo::boltdb

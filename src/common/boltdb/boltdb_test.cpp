/*
 * Tests a bucket and key-value store kept in one LMDB file: buckets, cursors, sequences,
 * transactions, file locking, map growth and resident memory. Each test gets its own temporary
 * directory from the fixture, opens a store there and works through Update and View callbacks,
 * then reads the result back, often after a reopen. Two tests need a second process; they start
 * this same binary again with environment variables that send it into a child routine before gtest
 * runs. Checks inside callbacks use EXPECT, which records a failure but does not abort the
 * transaction, while a returned Error does.
 */
#include "common/boltdb/boltdb.h"
#include "tests/testutil/smaps.h"
#include "tests/testutil/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable; Child::Start copies it to build the
// child's environment.
extern char** environ;

namespace tulvo::boltdb {
namespace {

using rt::Error;
namespace fs = std::filesystem;

// Reduces a result to its error, with a default Error standing for success, so calls whose value
// is of no interest can be returned from a callback or compared in a loop.
template <class T>
Error ErrOf(const rt::Result<T>& r) {
  return r ? Error{} : r.error();
}

// ---------------------------------------------------------------------------
// Child processes: the test binary started again with TULVO_BOLTDB_CHILD set
// runs one of these and exits before gtest starts.

int ChildWriteThenDie(const std::string& path) {
  // The exit codes name the step that failed: 10 for the open, 11 for the first commit, 12 if the
  // process outlives its own kill. The parent prints the code when the child was not killed by a
  // signal.
  auto db = Open(path, 0644);
  if (!db) return 10;
  Error e = (*db)->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("data");
    if (!b) return b.error();
    // Keys run from k000 to k099 with values v0 to v99. CommitsSurviveAKilledWriter checks these
    // same formats, so the two must change together.
    for (int i = 0; i < 100; ++i) {
      TULVO_RETURN_IF_ERROR((*b)->Put(fmt::format("k{:03}", i), fmt::format("v{}", i)));
    }
    auto nested = (*b)->CreateBucket("nested");
    if (!nested) return nested.error();
    // Three calls leave the sequence of "nested" at 3, which the parent reads back as proof that
    // bucket state was committed along with the values.
    for (int i = 0; i < 3; ++i) {
      if (auto seq = (*nested)->NextSequence(); !seq) return seq.error();
    }
    return {};
  });
  if (!e.ok()) return 11;
  // Killed in the middle of a write transaction: none of it may survive.
  (void)(*db)->Update([](Tx& tx) -> Error {  // never returns: the process is killed inside
    auto* b = tx.Bucket("data");
    if (Error e = b->Put("uncommitted", "x"); !e.ok()) return e;
    if (Error e = b->Delete("k000"); !e.ok()) return e;
    // SIGKILL cannot be caught or blocked, so no destructor runs and the transaction is neither
    // committed nor rolled back by this process. That leaves the file and its lock as a crash
    // would.
    raise(SIGKILL);
    return {};
  });
  return 12;
}

// Keeps the store open until the parent closes the pipe to its standard input. It reports "ready"
// only after Open has succeeded, so a parent that has read that line knows the lock is held.
int ChildHold(const std::string& path) {
  auto db = Open(path, 0644, Options{.noSync = true});
  if (!db) return 10;
  if (write(1, "ready\n", 6) != 6) return 11;
  char buf[16];
  // The bytes read are ignored; only end of file or an error ends the loop. Wait() causes the end
  // of file by closing the parent's end of the pipe.
  while (read(0, buf, sizeof buf) > 0) {
  }
  return !(*db)->Close().ok() ? 12 : 0;
}

// Its constructor runs during static initialisation, ahead of main, which is what lets a child
// skip gtest altogether. In an ordinary test run the variables are unset and it returns at once.
struct ChildHook {
  ChildHook() {
    const char* mode = std::getenv("TULVO_BOLTDB_CHILD");
    const char* path = std::getenv("TULVO_BOLTDB_PATH");
    if (!mode || !path) return;
    std::string m(mode);
    // _exit leaves without static destructors or exit handlers, since main has not been reached.
    // An unknown mode gives 99, apart from the codes the child routines use.
    _exit(m == "write-then-die" ? ChildWriteThenDie(path) : m == "hold" ? ChildHold(path) : 99);
  }
} childHook;

// A handle on one restarted copy of the test binary. Start fills it, ReadLine takes the child's
// output, and Wait must be called to close the pipes and reap the process.
struct Child {
  // Stays -1 if the start failed and goes back to -1 in Wait, so a second Wait finds no process to
  // reap. Callers check for a positive value before going on.
  pid_t pid = -1;
  int toChild = -1;    // its stdin
  int fromChild = -1;  // its stdout

  static Child Start(const std::string& mode, const std::string& path, bool pipes) {
    Child c;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("TULVO_BOLTDB_CHILD=" + mode);
    env.push_back("TULVO_BOLTDB_PATH=" + path);
    std::vector<char*> envp;
    // envp points into the strings of env, so env must be complete before this loop and outlive
    // the spawn. Adding a string later could move the others and leave these pointers dangling.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The spawned process is still this binary when it resolves the path, so it runs the same
    // tests executable wherever that is installed. The array is writable because argv holds plain
    // char pointers.
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes) {
      // Close-on-exec keeps the raw pipe ends out of the child; the copies made by dup2 below do
      // not carry the flag and stay open. Were the child to inherit the write end of its own
      // input, it would not see end of file when the parent closes its end.
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return c;
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv, envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipes) {
      // The parent drops the two ends that belong to the child. If it kept the write end of the
      // output pipe, ReadLine would block for good on a child that died before printing.
      close(in[0]);
      close(out[1]);
      c.toChild = in[1];
      c.fromChild = out[0];
    }
    return c;
  }

  // Reads a byte at a time so that nothing beyond the newline is taken from the pipe. End of file
  // or an error ends the line early, so a child that exits first yields a short or empty string
  // instead of a hang.
  std::string ReadLine() const {
    std::string line;
    char ch;
    while (read(fromChild, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    return line;
  }

  // Closes the pipes before waiting, and the order matters: a "hold" child exits only on end of
  // file, so waiting first would deadlock. Returns the raw waitpid status, to be taken apart with
  // WIFEXITED and its relatives, or 0 if no process was started.
  int Wait() {
    if (toChild >= 0) close(toChild);
    if (fromChild >= 0) close(fromChild);
    toChild = fromChild = -1;
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

// ---------------------------------------------------------------------------

class BoltDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tulvo-boltdb-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template lives in a writable
    // string. dir_ is set from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw for file system errors, so a failed clean-up
    // does not turn into a test failure.
    fs::remove_all(dir_, ec);
  }

  std::string PathOf(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // Skips syncing to disk, which these tests do not need: they reopen the file on a running system
  // and do not test power loss. No timeout is set, so an open with these options waits as long as
  // the lock is held.
  static Options Fast() { return Options{.noSync = true}; }

  // Returns null after recording the failure, because gtest's ASSERT macros work only in functions
  // returning void. Callers therefore follow it with ASSERT_TRUE before using the pointer.
  std::unique_ptr<DB> MustOpen(const std::string& name, Options options = Fast()) {
    auto db = Open(PathOf(name), 0600, options);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().String());
    return db ? std::move(*db) : nullptr;
  }

  // Runs a whole Update of its own and creates the bucket on demand. It cannot be used inside
  // another Update on the same thread, which would be refused as nested; inside a View it works.
  static Error Put(DB& db, const std::string& bucket, const std::string& key, const std::string& value) {
    return db.Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists(bucket);
      if (!b) return b.error();
      return (*b)->Put(key, value);
    });
  }

  // Reads in a separate View and so sees the last commit, not the pending writes of an Update that
  // is still open. A missing bucket and a missing key both give nullopt, while a stored empty
  // value gives an empty string.
  static std::optional<std::string> Get(DB& db, const std::string& bucket, const std::string& key) {
    std::optional<std::string> out;
    Error e = db.View([&](Tx& tx) -> Error {
      if (auto* b = tx.Bucket(bucket)) out = b->Get(key);
      return {};
    });
    EXPECT_OK(e) << e.String();
    return out;
  }

  // Starts with First, so wherever the cursor stood before makes no difference. The cursor is left
  // past the end, and needs First, Last or Seek before it is used again.
  static std::vector<Item> Forward(Cursor& c) {
    std::vector<Item> items;
    for (auto it = c.First(); it; it = c.Next()) items.push_back(*it);
    return items;
  }

  static std::vector<Item> Backward(Cursor& c) {
    std::vector<Item> items;
    for (auto it = c.Last(); it; it = c.Prev()) items.push_back(*it);
    return items;
  }

  std::string dir_;
};

// Covers the basic operations twice, inside the writing transaction and after its commit, then the
// files on disk and a reopen.
TEST_F(BoltDBTest, PutGetDeleteAndFileLayout) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  // The length is given because the bytes start and end with zero: 3 leading bytes, 5 letters and
  // 1 trailing zero make 9. Without it the string would stop at the first zero and be empty.
  const std::string binary("\x00\xff\x01value\x00", 9);
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    EXPECT_OK((*b)->Put("a", "1"));
    EXPECT_OK((*b)->Put("a", "2"));  // overwrite
    EXPECT_OK((*b)->Put("empty", ""));
    EXPECT_OK((*b)->Put(binary, binary));
    EXPECT_OK((*b)->Put("gone", "x"));
    EXPECT_OK((*b)->Delete("gone"));
    // Deleting a key that does not exist counts as success.
    EXPECT_OK((*b)->Delete("never-there"));
    // Reads inside the writing transaction see its own writes.
    EXPECT_EQ((*b)->Get("a"), "2");
    EXPECT_EQ((*b)->Get("gone"), std::nullopt);
    return {};
  }));
  EXPECT_EQ(Get(*db, "b", "a"), "2");
  // An empty value must come back as a present, empty string, unlike the deleted key below, which
  // is nullopt.
  EXPECT_EQ(Get(*db, "b", "empty"), "");
  EXPECT_EQ(Get(*db, "b", binary), binary);
  EXPECT_EQ(Get(*db, "b", "gone"), std::nullopt);
  EXPECT_EQ(Get(*db, "missing-bucket", "a"), std::nullopt);

  // One data file at the path itself, LMDB's lock file beside it.
  EXPECT_TRUE(fs::is_regular_file(PathOf("store.db")));
  EXPECT_TRUE(fs::is_regular_file(PathOf("store.db-lock")));
  struct stat st{};
  ASSERT_EQ(stat(PathOf("store.db").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must equal the 0600 that
  // MustOpen passes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Values survive a reopen.
  ASSERT_OK(db->Close());
  db = MustOpen("store.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(Get(*db, "b", binary), binary);
  EXPECT_EQ(Get(*db, "b", "a"), "2");
}

// Table test of refused operations. All cases run against one store in which "b" holds the value
// "value" and the bucket "sub"; the only case that changes it is the put of the longest key.
TEST_F(BoltDBTest, ErrorsOfBucketOperations) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  ASSERT_OK(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    TULVO_RETURN_IF_ERROR((*b)->Put("value", "v"));
    return ErrOf((*b)->CreateBucket("sub"));
  }));

  struct Case {
    const char* name;
    // Chooses Update or View for the case, so the same kind of operation can be tried where
    // writing is not allowed.
    bool writable;
    std::function<Error(Tx&)> op;
    // A default Error means that the operation must succeed.
    Error want;
  };
  // Wraps an operation on bucket "b" as one on the transaction. It dereferences the lookup
  // directly, so no case may delete or move "b".
  auto inB = [](std::function<Error(Bucket&)> f) {
    return [f](Tx& tx) -> Error { return f(*tx.Bucket("b")); };
  };
  auto err = [](auto r) { return r ? Error{} : r.error(); };
  // 32,768 bytes is the longest key accepted. The table tries this length and one byte more to pin
  // both sides of the limit.
  const std::string maxKey(32768, 'k');
  const std::vector<Case> cases = {
      {"put empty key", true, inB([](Bucket& b) { return b.Put("", "v"); }), ErrKeyRequired()},
      {"put key too large", true, inB([&](Bucket& b) { return b.Put(maxKey + "k", "v"); }), ErrKeyTooLarge()},
      {"put longest key", true, inB([&](Bucket& b) { return b.Put(maxKey, "v"); }), Error{}},
      {"put over a bucket", true, inB([](Bucket& b) { return b.Put("sub", "v"); }), ErrIncompatibleValue()},
      {"delete a bucket key", true, inB([](Bucket& b) { return b.Delete("sub"); }), ErrIncompatibleValue()},
      {"delete empty key", true, inB([](Bucket& b) { return b.Delete(""); }), ErrKeyRequired()},
      {"create existing bucket", true, inB([&](Bucket& b) { return err(b.CreateBucket("sub")); }), ErrBucketExists()},
      {"create bucket over a value", true, inB([&](Bucket& b) { return err(b.CreateBucket("value")); }),
       ErrIncompatibleValue()},
      {"create-if-not-exists over a value", true,
       inB([&](Bucket& b) { return err(b.CreateBucketIfNotExists("value")); }), ErrIncompatibleValue()},
      {"create bucket without name", true, inB([&](Bucket& b) { return err(b.CreateBucket("")); }),
       ErrBucketNameRequired()},
      {"delete missing bucket", true, inB([](Bucket& b) { return b.DeleteBucket("nope"); }), ErrBucketNotFound()},
      {"delete bucket that is a value", true, inB([](Bucket& b) { return b.DeleteBucket("value"); }),
       ErrIncompatibleValue()},
      {"create existing top-level bucket", true, [&](Tx& tx) { return err(tx.CreateBucket("b")); }, ErrBucketExists()},
      {"delete missing top-level bucket", true, [](Tx& tx) { return tx.DeleteBucket("nope"); }, ErrBucketNotFound()},
      {"put in a read transaction", false, inB([](Bucket& b) { return b.Put("k", "v"); }), ErrTxNotWritable()},
      {"delete in a read transaction", false, inB([](Bucket& b) { return b.Delete("value"); }), ErrTxNotWritable()},
      {"create bucket in a read transaction", false, inB([&](Bucket& b) { return err(b.CreateBucket("x")); }),
       ErrTxNotWritable()},
      {"delete bucket in a read transaction", false, inB([](Bucket& b) { return b.DeleteBucket("sub"); }),
       ErrTxNotWritable()},
      {"sequence in a read transaction", false, inB([&](Bucket& b) { return err(b.NextSequence()); }),
       ErrTxNotWritable()},
      {"set sequence in a read transaction", false, inB([](Bucket& b) { return b.SetSequence(5); }),
       ErrTxNotWritable()},
      {"top-level create in a read transaction", false, [&](Tx& tx) { return err(tx.CreateBucket("x")); },
       ErrTxNotWritable()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got;
    auto capture = [&](Tx& tx) -> Error {
      // The operation's error is kept aside and the callback returns success, so the transaction
      // commits. Had a refused operation changed something before failing, the change would be
      // stored and the checks after the loop could find it.
      got = c.op(tx);
      return {};
    };
    ASSERT_OK(c.writable ? db->Update(capture) : db->View(capture));
    if (c.want.ok()) {
      EXPECT_OK(got) << got.String();
    } else {
      EXPECT_TRUE(got.Is(c.want)) << got.String();
      EXPECT_EQ(got.Message(), c.want.Message());
    }
  }
  // Nothing the failed calls touched changed.
  ASSERT_OK(db->View([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("b");
    EXPECT_EQ(b->Get("value"), "v");
    EXPECT_EQ(b->Get("sub"), std::nullopt);  // a bucket is no value
    EXPECT_NE(b->GetBucket("sub"), nullptr);
    EXPECT_EQ(b->GetBucket("value"), nullptr);
    EXPECT_EQ(tx.Bucket("nope"), nullptr);
    EXPECT_EQ(b->KeyN(), 3u);  // value, sub, the longest key
    return {};
  }));
  // The callback's error must come out of Update as it is, so callers can still match it with Is.
  EXPECT_TRUE(db->Update([](Tx& tx) { return tx.DeleteBucket("nope"); }).Is(ErrBucketNotFound()));
}

// Puts equal keys into buckets nested three deep, reads them back after a reopen, then deletes the
// tree and compares record counts with the start.
TEST_F(BoltDBTest, NestedBucketsThreeLevels) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  // Taken on the empty store. The count at the end must return to this one, which shows that
  // deletion also removed what belongs to the buckets themselves.
  auto before = db->Stats();
  ASSERT_TRUE(before);
  // The same keys at every level must not collide.
  ASSERT_OK(db->Update([](Tx& tx) -> Error {
    auto a = tx.CreateBucket("a");
    if (!a) return a.error();
    auto b = (*a)->CreateBucket("b");
    if (!b) return b.error();
    auto c = (*b)->CreateBucket("c");
    if (!c) return c.error();
    // Only the first element spells out std::pair; the braced ones after it take their type from
    // it.
    for (auto [bucket, tag] : {std::pair{*a, "A"}, {*b, "B"}, {*c, "C"}}) {
      TULVO_RETURN_IF_ERROR(bucket->Put("k", tag));
      TULVO_RETURN_IF_ERROR(bucket->Put("x", tag));
    }
    auto other = tx.CreateBucket("other");
    if (!other) return other.error();
    return (*other)->Put("k", "O");
  }));
  ASSERT_OK(db->Close());
  db = MustOpen("store.db");
  ASSERT_TRUE(db);

  ASSERT_OK(db->View([](Tx& tx) -> Error {
    Bucket* a = tx.Bucket("a");
    EXPECT_NE(a, nullptr);
    if (!a) return {};
    Bucket* b = a->GetBucket("b");
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    Bucket* c = b->GetBucket("c");
    EXPECT_NE(c, nullptr);
    if (!c) return {};
    EXPECT_EQ(a->Get("k"), "A");
    EXPECT_EQ(b->Get("k"), "B");
    EXPECT_EQ(c->Get("k"), "C");
    EXPECT_EQ(tx.Bucket("other")->Get("k"), "O");
    EXPECT_EQ(a->GetBucket("c"), nullptr);  // only direct children
    EXPECT_EQ(tx.Bucket("b"), nullptr);

    // ForEach on a bucket reports values and child buckets in one key order, with nullopt marking
    // a child: "b" comes first, then "k" and "x". Keys inside the child are not reported.
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    EXPECT_OK(a->ForEach([&](const std::string& k, const std::optional<std::string>& v) {
      seen.emplace_back(k, v);
      return Error{};
    }));
    std::vector<std::pair<std::string, std::optional<std::string>>> want = {
        {"b", std::nullopt}, {"k", "A"}, {"x", "A"}};
    EXPECT_EQ(seen, want);

    std::vector<std::string> top;
    EXPECT_OK(tx.ForEach([&](const std::string& name, Bucket& bucket) {
      top.push_back(name + "=" + bucket.Get("k").value_or("?"));
      return Error{};
    }));
    EXPECT_EQ(top, (std::vector<std::string>{"a=A", "other=O"}));

    // ForEach stops at the first error and returns it.
    Error stop = Error::New("stop");
    int calls = 0;
    EXPECT_EQ(a->ForEach([&](const std::string&, const std::optional<std::string>&) {
      ++calls;
      return stop;
    }),
              stop);
    EXPECT_EQ(calls, 1);
    return {};
  }));

  // Deleting "a" takes everything below it and leaves no records behind.
  ASSERT_OK(db->Update([](Tx& tx) -> Error {
    // Fetched before the delete on purpose, as the checks below call through this pointer once its
    // bucket is gone.
    Bucket* b = tx.Bucket("a")->GetBucket("b");
    TULVO_RETURN_IF_ERROR(tx.DeleteBucket("a"));
    // A bucket object of the deleted tree refuses further work.
    EXPECT_TRUE(b->Put("k", "v").Is(ErrBucketNotFound()));
    EXPECT_EQ(b->Get("k"), std::nullopt);
    EXPECT_FALSE(b->Cursor().First().has_value());
    // A new bucket of the same name starts empty.
    auto again = tx.CreateBucket("a");
    if (!again) return again.error();
    EXPECT_EQ((*again)->KeyN(), 0u);
    EXPECT_EQ((*again)->GetBucket("b"), nullptr);
    return {};
  }));
  // Removes the empty "a" made again above, and "other", so that the store holds no buckets when
  // the records are counted.
  ASSERT_OK(db->Update([](Tx& tx) -> Error {
    TULVO_RETURN_IF_ERROR(tx.DeleteBucket("a"));
    return tx.DeleteBucket("other");
  }));
  auto after = db->Stats();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->records, before->records);
}

// Checks byte order, seeking and the ends of a cursor, with neighbouring buckets whose contents
// must stay out of sight.
TEST_F(BoltDBTest, CursorOrderSeekAndBounds) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  std::vector<std::string> keys = {"b",   "a",   "ab",  "a/b", std::string("\x00", 1), "\xff",
                                   "a\x01", "aa", "abc", "z",   "B"};
  std::vector<std::string> shuffled = keys;
  // Insertion order differs from key order, so sorted output has to come from the store. The fixed
  // seed makes a failure repeat.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    // Neighbouring buckets before and after must not show through.
    auto before = tx.CreateBucket("a-before");
    auto mid = tx.CreateBucket("m");
    auto after = tx.CreateBucket("z-after");
    if (!before || !mid || !after) return Error::New("create");
    // "zzz" sorts high in the bucket before and a zero byte sorts lowest in the bucket after, so
    // these are the entries a cursor running over the edge of "m" would be likely to meet.
    if (Error e = (*before)->Put("zzz", "no"); !e.ok()) return e;
    if (Error e = (*after)->Put(std::string("\x00", 1), "no"); !e.ok()) return e;
    for (const auto& k : shuffled)
      TULVO_RETURN_IF_ERROR((*mid)->Put(k, "v" + k));
    auto sub = (*mid)->CreateBucket("sub");
    if (!sub) return sub.error();
    return (*sub)->Put("hidden", "no");
  }));
  // The child bucket shares the key order with the values and so belongs in the expected list.
  // std::string compares bytes as unsigned, which puts \xff last and gives the same order as the
  // store.
  keys.push_back("sub");
  std::sort(keys.begin(), keys.end());

  ASSERT_OK(db->View([&](Tx& tx) -> Error {
    Bucket* m = tx.Bucket("m");
    auto c = m->Cursor();
    auto fwd = Forward(c);
    std::vector<std::string> got;
    for (auto& it : fwd) {
      got.push_back(it.key);
      EXPECT_EQ(it.isBucket, it.key == "sub");
      // A child bucket shows up with an empty value, and the isBucket flag is what tells it from a
      // stored empty string.
      EXPECT_EQ(it.value, it.isBucket ? "" : "v" + it.key);
    }
    EXPECT_EQ(got, keys);
    auto bwd = Backward(c);
    std::reverse(bwd.begin(), bwd.end());
    EXPECT_EQ(bwd, fwd);

    struct SeekCase {
      std::string seek;
      std::optional<std::string> want;
    };
    // Seek lands on the first key not less than the probe. \"abd\" lies after "abc" and so finds
    // "b", "su" finds the bucket "sub", and a probe beyond \xff finds nothing.
    for (const auto& s : std::vector<SeekCase>{{"", std::string("\x00", 1)},
                                               {"a", "a"},
                                               {"a0", "aa"},  // '0' < 'a': first key after
                                               {"ab", "ab"},
                                               {"abd", "b"},
                                               {"su", "sub"},
                                               {"zz", "\xff"},
                                               {"\xff\x01", std::nullopt}}) {
      SCOPED_TRACE(s.seek);
      auto it = c.Seek(s.seek);
      EXPECT_EQ(it ? std::optional(it->key) : std::nullopt, s.want);
    }
    // Moving from a Seek goes on in order; past either end stays at the end.
    EXPECT_EQ(c.Seek("ab")->key, "ab");
    EXPECT_EQ(c.Next()->key, "abc");
    EXPECT_EQ(c.Prev()->key, "ab");
    EXPECT_EQ(c.Last()->key, "\xff");
    EXPECT_FALSE(c.Next());
    EXPECT_FALSE(c.Next());
    // Once Next has run off the end, Prev does not step back onto the last key; the cursor has to
    // be placed again with First, Last or Seek.
    EXPECT_FALSE(c.Prev());
    EXPECT_EQ(c.First()->key, std::string("\x00", 1));
    EXPECT_FALSE(c.Prev());

    // Top level: buckets only, in order.
    auto top = tx.Cursor();
    std::vector<std::string> names;
    for (auto& it : Forward(top)) {
      EXPECT_TRUE(it.isBucket);
      names.push_back(it.key);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a-before", "m", "z-after"}));
    return {};
  }));

  // Empty buckets, including the last one in the file.
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    // One name sorts before the other top-level buckets and one after them, so an empty bucket is
    // tried at both ends. A cursor in it must report nothing, even though other buckets hold data.
    for (auto name : {"0-empty", "zz-empty"}) {
      auto b = tx.CreateBucket(name);
      if (!b) return b.error();
      auto c = (*b)->Cursor();
      EXPECT_FALSE(c.First());
      EXPECT_FALSE(c.Last());
      EXPECT_FALSE(c.Seek(""));
    }
    return {};
  }));
}

// Changes a bucket in the middle of a cursor walk, both through the cursor and behind its back,
// and checks that the walk neither skips nor repeats a key.
TEST_F(BoltDBTest, CursorDeleteAndWritesWhileIterating) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  ASSERT_OK(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    for (int i = 0; i < 2000; ++i)
      TULVO_RETURN_IF_ERROR((*b)->Put(fmt::format("k{:05}", i), std::string(100, 'x')));
    // This name falls among the value keys, right after "k00001+" since '+' sorts before '-', so
    // the walk meets a bucket in the middle.
    return ErrOf((*b)->CreateBucket("k00001-bucket"));
  }));
  ASSERT_OK(db->Update([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("b");
    auto c = b->Cursor();
    int visited = 0;
    // Delete every even key through the cursor, add a key after each odd one
    // through the bucket: iteration sees every original key once, in order,
    // plus the added ones (which sort after their origin).
    std::string last;
    for (auto it = c.First(); it; it = c.Next()) {
      // Strictly rising keys rule out repeats and steps backwards; the count after the loop rules
      // out skipped keys.
      EXPECT_LT(last, it->key);
      last = it->key;
      ++visited;
      // This has to come before the length test, which would pass over the bucket's 13-character
      // name and leave the refused delete untried.
      if (it->isBucket) {
        EXPECT_TRUE(c.Delete().Is(ErrIncompatibleValue()));
        continue;
      }
      // Original keys are "k" and five digits, 6 characters; an added one such as "k00001+" has 7.
      // Without this test the added keys would spawn further keys.
      if (it->key.size() != 6) continue;  // an added key
      int n = std::stoi(it->key.substr(1));
      if (n % 2 == 0) {
        TULVO_RETURN_IF_ERROR(c.Delete());
      } else if (auto e = b->Put(it->key + "+", "added"); !e.ok()) {
        return e;
      }
    }
    // 2,000 original keys, the one bucket, and the 1,000 keys added after the odd ones.
    EXPECT_EQ(visited, 2000 + 1 + 1000);
    return {};
  }));
  ASSERT_OK(db->View([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("b");
    // What is left: 1,000 odd keys, 1,000 added keys and the bucket. KeyN counts child buckets as
    // well as values.
    EXPECT_EQ(b->KeyN(), 1000u + 1000u + 1u);
    EXPECT_EQ(b->Get("k00000"), std::nullopt);
    EXPECT_EQ(b->Get("k00001"), std::string(100, 'x'));
    EXPECT_EQ(b->Get("k00001+"), "added");
    EXPECT_NE(b->GetBucket("k00001-bucket"), nullptr);
    return {};
  }));
}

// Long keys are split across continuation records; checked against a model
// with keys around the split length (503 bytes) that share long prefixes.
TEST_F(BoltDBTest, LongKeysKeepOrderAgainstAModel) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  auto baseline = db->Stats();
  ASSERT_TRUE(baseline);
  // A fixed seed and plain modulo arithmetic give the same sequence on each run. The operations
  // and the probes in verify draw from this one generator, so adding a draw anywhere changes all
  // that follows.
  std::mt19937 rng(20240607);
  // Lengths sit just below, at and above one split of 503 bytes and two splits, 1006 bytes, where
  // a key gains another piece. The short ones and 1600 lie well away from these edges.
  const std::vector<size_t> lengths = {1, 2, 501, 502, 503, 504, 505, 1005, 1006, 1007, 1600};
  const std::string marks = std::string("ab\x00\xff", 4);
  // Builds a run of 'a' and changes at most two bytes, near the split points or at either end. The
  // keys thus share long prefixes and often repeat, so puts hit existing keys and deletes find
  // something.
  auto randomKey = [&] {
    size_t len = lengths[rng() % lengths.size()];
    std::string k(len, 'a');
    for (int i = 0; i < 2; ++i) {
      const size_t spots[] = {len - 1, 0, 501, 502, 503, 1005, 1006};
      size_t at = spots[rng() % std::size(spots)];
      // A spot past the end is skipped: with a length of 2, only positions 0 and 1 can change and
      // a draw of 501 leaves the key alone.
      if (at < len) k[at] = marks[rng() % marks.size()];
    }
    return k;
  };
  // Model: key -> value, or nullopt for a sub-bucket (which holds "inside").
  std::map<std::string, std::optional<std::string>> model;

  // Compares the whole bucket with the model: both walk directions, the key count, random seeks
  // and single lookups. Its ASSERTs leave only this lambda, so the caller carries on with the
  // failure recorded.
  auto verify = [&](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    ASSERT_NE(b, nullptr);
    auto c = b->Cursor();
    std::vector<std::pair<std::string, std::optional<std::string>>> fwd, want(model.begin(), model.end());
    for (auto& it : Forward(c)) fwd.emplace_back(it.key, it.isBucket ? std::nullopt : std::optional(it.value));
    ASSERT_EQ(fwd.size(), want.size());
    EXPECT_TRUE(fwd == want);
    auto bwd = Backward(c);
    ASSERT_EQ(bwd.size(), want.size());
    for (size_t i = 0; i < bwd.size(); ++i) EXPECT_EQ(bwd[i].key, want[want.size() - 1 - i].first);
    EXPECT_EQ(b->KeyN(), model.size());
    for (int i = 0; i < 40; ++i) {
      std::string probe = randomKey();
      // About a third of the probes lose their last byte, giving a prefix of a likely key. A
      // one-byte probe becomes empty and must find the first key.
      if (rng() % 3 == 0) probe.pop_back();
      auto it = c.Seek(probe);
      // lower_bound has the same meaning as Seek, the first key not less than the probe, so the
      // two must agree also when there is none.
      auto lb = model.lower_bound(probe);
      ASSERT_EQ(it.has_value(), lb != model.end());
      if (!it) continue;
      EXPECT_EQ(it->key, lb->first);
      // Stepping from a seek matches the model's neighbours.
      auto next = c.Next();
      auto lbNext = std::next(lb);
      EXPECT_EQ(next ? std::optional(next->key) : std::nullopt,
                lbNext != model.end() ? std::optional(lbNext->first) : std::nullopt);
      // Next has moved the cursor, so it is placed again before the step back is compared.
      c.Seek(probe);
      auto prev = c.Prev();
      EXPECT_EQ(prev ? std::optional(prev->key) : std::nullopt,
                lb != model.begin() ? std::optional(std::prev(lb)->first) : std::nullopt);
    }
    for (const auto& [k, v] : model) {
      if (v) {
        EXPECT_EQ(b->Get(k), v);
      } else {
        EXPECT_EQ(b->Get(k), std::nullopt);
        Bucket* sub = b->GetBucket(k);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->Get("k"), "inside");
      }
    }
  };

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // The callback changes the model as it goes, so it must run just once a round. A repeat after
    // map growth, as in MapGrowsOnDemand, would start with the model ahead of the store.
    ASSERT_OK(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      for (int op = 0; op < 60; ++op) {
        std::string k = randomKey();
        auto it = model.find(k);
        // A key in the model without a value is a bucket. This is worked out before the operation,
        // since the cases below change the model.
        const bool isBucket = it != model.end() && !it->second;
        // Puts take two of the five outcomes. In each case the model changes only where the store
        // is expected to accept the operation.
        switch (rng() % 5) {
          case 0:
          case 1: {
            std::string v = fmt::format("v{}-{}", round, op);
            Error e = (*b)->Put(k, v);
            if (isBucket) {
              EXPECT_TRUE(e.Is(ErrIncompatibleValue()));
            } else {
              EXPECT_OK(e) << e.String();
              model[k] = v;
            }
            break;
          }
          case 2: {
            Error e = (*b)->Delete(k);
            if (isBucket) {
              EXPECT_TRUE(e.Is(ErrIncompatibleValue()));
            } else {
              EXPECT_OK(e) << e.String();
              model.erase(k);
            }
            break;
          }
          case 3: {
            auto sub = (*b)->CreateBucket(k);
            // Creation must fail over a bucket and over a value alike, so any entry in the model
            // is enough.
            if (it != model.end()) {
              EXPECT_FALSE(sub.has_value());
            } else {
              EXPECT_TRUE(sub.has_value());
              if (sub) {
                EXPECT_OK((*sub)->Put("k", "inside"));
              }
              model[k] = std::nullopt;
            }
            break;
          }
          case 4: {
            Error e = (*b)->DeleteBucket(k);
            if (isBucket) {
              EXPECT_OK(e) << e.String();
              model.erase(k);
            } else {
              // Both a missing key and a plain value land here; each must be refused.
              EXPECT_FALSE(e.ok());
            }
            break;
          }
        }
      }
      // Checked while the writes are still pending, then again from a View after the commit, so
      // that both ways of reading are held against the model.
      verify(tx);
      return {};
    }));
    ASSERT_OK(db->View([&](Tx& tx) -> Error {
      verify(tx);
      return {};
    }));
  }

  // Cursor deletes of every other value, then the rest through the bucket.
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("b");
    auto c = b->Cursor();
    auto keysOf = [&] {
      std::vector<std::string> keys;
      for (const auto& [k, v] : model) keys.push_back(k);
      return keys;
    };
    // Every item is visited exactly once, also where a delete empties a
    // continuation the cursor stands in.
    std::vector<std::string> visited, expected = keysOf();
    bool odd = false;
    for (auto it = c.First(); it; it = c.Next()) {
      visited.push_back(it->key);
      // Only values flip the flag, since buckets leave the condition early. The first value sets
      // it and is kept, the second clears it and is deleted, so the 2nd, 4th and 6th values go.
      if (it->isBucket || (odd = !odd)) continue;
      TULVO_RETURN_IF_ERROR(c.Delete());
      model.erase(it->key);
    }
    EXPECT_EQ(visited, expected);
    verify(tx);
    visited.clear();
    expected = keysOf();
    std::reverse(expected.begin(), expected.end());
    // Deletes while walking backwards, where Prev after a delete must go on to the key before the
    // deleted one. Only buckets remain afterwards.
    for (auto it = c.Last(); it; it = c.Prev()) {
      visited.push_back(it->key);
      if (it->isBucket) continue;
      TULVO_RETURN_IF_ERROR(c.Delete());
      model.erase(it->key);
    }
    EXPECT_EQ(visited, expected);
    verify(tx);
    return {};
  }));
  // Sequences of buckets with long names persist like any other.
  const std::string longName = std::string(700, 'n') + "x";
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    auto sub = tx.Bucket("b")->CreateBucket(longName);
    if (!sub) return sub.error();
    (void)(*sub)->NextSequence();  // only the bucket's sequence is made
    return ErrOf((*sub)->NextSequence());
  }));
  ASSERT_OK(db->View([&](Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket("b")->GetBucket(longName)->Sequence(), 2u);
    return {};
  }));
  // Removing everything leaves no continuation records behind.
  ASSERT_OK(db->Update([](Tx& tx) { return tx.DeleteBucket("b"); }));
  auto after = db->Stats();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->records, baseline->records);
}

// Follows sequences through separate commits, an aborted transaction, a reopen, an explicit set
// and a bucket made anew.
TEST_F(BoltDBTest, SequencesPerBucketPersist) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  // Walks the path from the top level, creating buckets that are missing, and draws one number
  // from the last of them. Each call is its own transaction; 0 comes back if it failed.
  auto next = [&](const std::vector<std::string>& path) {
    uint64_t got = 0;
    Error e = db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists(path[0]);
      if (!b) return b.error();
      Bucket* cur = *b;
      for (size_t i = 1; i < path.size(); ++i) {
        auto sub = cur->CreateBucketIfNotExists(path[i]);
        if (!sub) return sub.error();
        cur = *sub;
      }
      auto seq = cur->NextSequence();
      if (!seq) return seq.error();
      got = *seq;
      return {};
    });
    EXPECT_OK(e) << e.String();
    return got;
  };
  EXPECT_EQ(next({"a"}), 1u);
  EXPECT_EQ(next({"a"}), 2u);
  EXPECT_EQ(next({"b"}), 1u);
  EXPECT_EQ(next({"a", "child"}), 1u);
  EXPECT_EQ(next({"a"}), 3u);
  // Several in one transaction, and an aborted one that must not count.
  ASSERT_OK(db->Update([](Tx& tx) -> Error {
    Bucket* a = tx.Bucket("a");
    EXPECT_EQ(a->NextSequence().value_or(0), 4u);
    EXPECT_EQ(a->NextSequence().value_or(0), 5u);
    EXPECT_EQ(a->Sequence(), 5u);
    return {};
  }));
  // The draw inside would give 6, but the returned error discards it: the sequence reads 5 after
  // the reopen and the next committed draw gives 6.
  EXPECT_EQ(db->Update([](Tx& tx) -> Error {
              (void)tx.Bucket("a")->NextSequence();  // a missing bucket crashes here if not caught
              return Error::New("abort");
            }).Message(),
            "abort");
  ASSERT_OK(db->Close());

  db = MustOpen("store.db");
  ASSERT_TRUE(db);
  ASSERT_OK(db->View([](Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket("a")->Sequence(), 5u);
    EXPECT_EQ(tx.Bucket("b")->Sequence(), 1u);
    EXPECT_EQ(tx.Bucket("a")->GetBucket("child")->Sequence(), 1u);
    return {};
  }));
  EXPECT_EQ(next({"a"}), 6u);
  // SetSequence stores the last number handed out, so after 41 the next draw is 42.
  ASSERT_OK(db->Update([](Tx& tx) -> Error { return tx.Bucket("b")->SetSequence(41); }));
  EXPECT_EQ(next({"b"}), 42u);
  // The sequence lives with the bucket: re-creating it starts again.
  ASSERT_OK(db->Update([](Tx& tx) { return tx.DeleteBucket("b"); }));
  EXPECT_EQ(next({"b"}), 1u);
}

// Ends an Update in three failing ways, a returned error and two kinds of exception, and checks
// that no change stays and no commit hook runs.
TEST_F(BoltDBTest, FailedUpdateLeavesNothing) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  ASSERT_OK(Put(*db, "keep", "k", "original"));
  const Error mine = Error::New("callback failed");
  struct Case {
    const char* name;
    std::function<Error()> finish;
    std::string wantMessage;
  };
  const std::vector<Case> cases = {
      {"returned error", [&] { return mine; }, "callback failed"},
      {"std exception", []() -> Error { throw std::runtime_error("boom"); }, "transaction callback threw: boom"},
      {"other exception", []() -> Error { throw 42; }, "transaction callback threw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool hookRan = false;
    Error e = db->Update([&](Tx& tx) -> Error {
      // Registered before any work is done, so that only the failed ending can keep the hook from
      // running.
      tx.OnCommit([&] { hookRan = true; });
      EXPECT_OK(tx.Bucket("keep")->Put("k", "changed"));
      EXPECT_OK(tx.Bucket("keep")->Put("new", "x"));
      auto b = tx.CreateBucket("fresh");
      EXPECT_TRUE(b.has_value());
      if (b) {
        EXPECT_OK((*b)->Put("k", "v"));
      }
      // Deleting the bucket just written to means that the rollback must bring back a whole bucket
      // as well as an old value.
      EXPECT_OK(tx.DeleteBucket("keep"));
      return c.finish();
    });
    EXPECT_EQ(e.Message(), c.wantMessage);
    if (c.wantMessage == "callback failed") {
      EXPECT_TRUE(e.Is(mine));
    }
    EXPECT_FALSE(hookRan);
    EXPECT_EQ(Get(*db, "keep", "k"), "original");
    EXPECT_EQ(Get(*db, "keep", "new"), std::nullopt);
    EXPECT_OK(db->View([](Tx& tx) -> Error {
      EXPECT_EQ(tx.Bucket("fresh"), nullptr);
      return {};
    }));
  }
  // Exceptions from a read callback are caught too.
  EXPECT_EQ(db->View([](Tx&) -> Error { throw std::runtime_error("r"); }).Message(),
            "transaction callback threw: r");
  // And a successful one runs its commit hook.
  bool hookRan = false;
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    tx.OnCommit([&] { hookRan = true; });
    return tx.Bucket("keep")->Put("k", "final");
  }));
  EXPECT_TRUE(hookRan);
  EXPECT_EQ(Get(*db, "keep", "k"), "final");
}

// Holds a write transaction open on one thread while others read, with latches fixing the order so
// that nothing depends on timing.
TEST_F(BoltDBTest, ReaderRunsWhileAnotherThreadHoldsAnUpdate) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  ASSERT_OK(Put(*db, "b", "k", "old"));
  std::latch writing(1), readDone(1);
  std::thread writer([&] {
    Error e = db->Update([&](Tx& tx) -> Error {
      TULVO_RETURN_IF_ERROR(tx.Bucket("b")->Put("k", "new"));
      // Signals only after the put, so the reads below happen while a changed value is really
      // pending.
      writing.count_down();
      readDone.wait();  // keep the write transaction open until the reader is done
      return {};
    });
    EXPECT_OK(e) << e.String();
  });
  writing.wait();
  // Another thread's read, and a read on this thread, while the write is open.
  std::optional<std::string> seenByThread;
  // Were readers to wait for the writer, this would hang: readDone is counted down only after both
  // reads have finished.
  std::thread reader([&] { seenByThread = Get(*db, "b", "k"); });
  reader.join();
  EXPECT_EQ(seenByThread, "old");
  EXPECT_EQ(Get(*db, "b", "k"), "old");
  readDone.count_down();
  writer.join();
  EXPECT_EQ(Get(*db, "b", "k"), "new");
}

// A second Update inside an Update is refused, because LMDB allows one write transaction at a time
// and waiting for the outer one on its own thread would not end. Mixing View and Update is
// allowed.
TEST_F(BoltDBTest, NestingOnOneThread) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  ASSERT_OK(Put(*db, "b", "k", "committed"));
  Error nested;
  std::optional<std::string> seenInside;
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    TULVO_RETURN_IF_ERROR(tx.Bucket("b")->Put("k", "pending"));
    // The error is only kept, not returned, so the outer transaction still commits "pending", as
    // the later View confirms.
    nested = db->Update([](Tx&) { return Error{}; });
    // This View has its own snapshot and gives the committed value, although the surrounding
    // transaction has already written another.
    seenInside = Get(*db, "b", "k");  // a View inside an Update
    return {};
  }));
  EXPECT_TRUE(nested.Is(ErrNestedUpdate()));
  EXPECT_EQ(seenInside, "committed");
  // An Update inside a View is fine.
  ASSERT_OK(db->View([&](Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket("b")->Get("k"), "pending");
    Error e = Put(*db, "b", "k", "from view");
    EXPECT_OK(e) << e.String();
    EXPECT_EQ(tx.Bucket("b")->Get("k"), "pending");  // its snapshot stays
    return {};
  }));
  EXPECT_EQ(Get(*db, "b", "k"), "from view");
}

// Four writers raise a counter while two readers compare a pair of keys, with the file outgrowing
// its map at the same time.
TEST_F(BoltDBTest, ConcurrentWritersSerialiseAndReadersSeeWholeCommits) {
  // A small map, so that it grows while readers and writers run.
  Options small = Fast();
  small.initialMapSize = size_t{1} << 20;
  auto db = MustOpen("store.db", small);
  ASSERT_TRUE(db);
  const std::string payload(8192, 'p');
  ASSERT_OK(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucket("c");
    if (!b) return b.error();
    TULVO_RETURN_IF_ERROR((*b)->Put("x", "0"));
    return (*b)->Put("y", "0");
  }));
  constexpr int kWriters = 4, kPerWriter = 50;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_OK(db->View([&](Tx& tx) -> Error {
          Bucket* b = tx.Bucket("c");
          // "x" is the first key written in each transaction and "y" the last, so a reader that
          // saw part of a commit would find them different.
          if (b->Get("x") != b->Get("y")) ++torn;
          ++reads;
          return {};
        }));
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i) {
        Error e = db->Update([&](Tx& tx) -> Error {
          Bucket* b = tx.Bucket("c");
          // The counter is read inside the transaction that raises it, so writers cannot overwrite
          // each other's step. A callback run again after map growth would read it afresh and
          // count once.
          int n = std::stoi(b->Get("x").value_or("0")) + 1;
          TULVO_RETURN_IF_ERROR(b->Put("x", std::to_string(n)));
          for (int j = 0; j < 4; ++j)
            TULVO_RETURN_IF_ERROR(b->Put(fmt::format("p{}-{}", n, j), payload));
          return b->Put("y", std::to_string(n));
        });
        EXPECT_OK(e) << e.String();
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, which keeps the readers going through all the
  // commits.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // 4 writers with 50 commits each give 200; a lost update would leave a lower number.
  EXPECT_EQ(Get(*db, "c", "x"), std::to_string(kWriters * kPerWriter));
  auto stats = db->Stats();
  ASSERT_TRUE(stats);
  // 200 commits with 4 payloads of 8,192 bytes write 6,553,600 bytes under distinct keys, so a map
  // of 4 MiB could not hold them.
  EXPECT_GT(stats->mapSize, size_t{4} << 20);  // it did grow under load
}

// Grows the map in two ways, inside one large transaction and over many small ones, then opens the
// larger file with the small size again.
TEST_F(BoltDBTest, MapGrowsOnDemand) {
  Options small = Fast();
  small.initialMapSize = size_t{1} << 20;
  auto db = MustOpen("store.db", small);
  ASSERT_TRUE(db);
  const std::string value(4096, 'v');
  // One transaction much larger than the map: aborted, grown, run again.
  int runs = 0;
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    // Counts how often the callback runs. An Update that outgrows the map starts over, so anything
    // a callback does outside the transaction may happen more than once.
    ++runs;
    auto b = tx.CreateBucketIfNotExists("big");
    if (!b) return b.error();
    // 1,500 values of 4,096 bytes are 6,144,000 bytes, nearly six times the 1 MiB the map starts
    // with.
    for (int i = 0; i < 1500; ++i)  // ~6 MB
      TULVO_RETURN_IF_ERROR((*b)->Put(fmt::format("{:06}", i), value));
    return {};
  }));
  EXPECT_GT(runs, 1);
  auto stats = db->Stats();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->mapSize, size_t{6} << 20);
  // Many small transactions grow it between commits.
  for (int i = 0; i < 100; ++i) {
    Error e = db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("small");
      if (!b) return b.error();
      for (int j = 0; j < 20; ++j)
        TULVO_RETURN_IF_ERROR((*b)->Put(fmt::format("{:03}-{:02}", i, j), value));
      return {};
    });
    ASSERT_OK(e) << e.String();
  }
  ASSERT_OK(db->Close());
  // Everything is there after reopening with a small map again.
  db = MustOpen("store.db", small);
  ASSERT_TRUE(db);
  ASSERT_OK(db->View([&](Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket("big")->KeyN(), 1500u);
    // 100 transactions with 20 keys each. The file is now far larger than the initial size asked
    // for, and the open must still make all of it readable.
    EXPECT_EQ(tx.Bucket("small")->KeyN(), 2000u);
    EXPECT_EQ(tx.Bucket("big")->Get("001499"), value);
    return {};
  }));
  // Writing must also work after such an open.
  ASSERT_OK(Put(*db, "after", "k", "v"));
}

// Sets an upper bound on the map and writes beyond it, which must end in an error and not in
// endless growth.
TEST_F(BoltDBTest, MapBoundIsAnErrorNotACrash) {
  Options bounded = Fast();
  bounded.initialMapSize = size_t{1} << 20;
  bounded.maxMapSize = size_t{2} << 20;
  auto db = MustOpen("store.db", bounded);
  ASSERT_TRUE(db);
  const std::string value(4096, 'v');
  Error e = db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("big");
    if (!b) return b.error();
    // 2,000 values of 4,096 bytes come to about 7.8 MiB, which cannot fit into the 2 MiB allowed.
    for (int i = 0; i < 2000; ++i)
      TULVO_RETURN_IF_ERROR((*b)->Put(fmt::format("{:06}", i), value));
    return {};
  });
  ASSERT_FALSE(e.ok());
  // Asserted before the code is read, since As gives null when the error is of another type.
  ASSERT_NE(e.As<LmdbError>(), nullptr);
  EXPECT_EQ(e.As<LmdbError>()->code, MDB_MAP_FULL) << e.String();
  // Still usable, and the failed transaction left nothing.
  ASSERT_OK(Put(*db, "b", "k", "v"));
  EXPECT_EQ(Get(*db, "b", "k"), "v");
  EXPECT_OK(db->View([](Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket("big"), nullptr);
    return {};
  }));
}

// An open store excludes any second open of the same file, even where both are read-only. With a
// timeout the second one gives up; without one it waits.
TEST_F(BoltDBTest, SecondOpenWaitsForTheLock) {
  const std::string path = PathOf("store.db");
  Options timed = Fast();
  timed.timeout = std::chrono::milliseconds(300);
  // The returned store is a temporary and is closed at the end of this statement. The file must
  // exist before the loop, where some cases open it read-only first.
  ASSERT_TRUE(MustOpen("store.db"));  // create it
  struct Case {
    const char* name;
    bool firstReadOnly, secondReadOnly;
  };
  for (const auto& c : {Case{"read-write, read-write", false, false}, Case{"read-write, read-only", false, true},
                        Case{"read-only, read-write", true, false}, Case{"read-only, read-only", true, true}}) {
    SCOPED_TRACE(c.name);
    Options o = Fast();
    o.readOnly = c.firstReadOnly;
    // Destroyed at the end of each round, which frees the lock. The next round opens without a
    // timeout and would otherwise wait for good.
    auto first = MustOpen("store.db", o);
    ASSERT_TRUE(first);
    o = timed;
    o.readOnly = c.secondReadOnly;
    auto start = std::chrono::steady_clock::now();
    auto second = Open(path, 0600, o);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().Is(ErrTimeout()));
    EXPECT_EQ(second.error().Message(), "timeout");
    // Shows that the second open really waited its 300 ms and did not fail at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
  auto first = MustOpen("store.db");
  ASSERT_TRUE(first);
  // Waiting for ever succeeds once the first one closes.
  ASSERT_OK(Put(*first, "b", "k", "v"));
  std::latch started(1);
  // Starts as an error, so a waiter that did not store its result cannot pass for a success.
  rt::Result<std::unique_ptr<DB>> waited = rt::Unexpected(Error::New("not run"));
  std::thread waiter([&] {
    // Tells only that the thread is running, not that it is already waiting in Open. Both orders
    // must end with the store open.
    started.count_down();
    waited = Open(path, 0600, Fast());
  });
  started.wait();
  ASSERT_OK(first->Close());
  waiter.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().String();
  EXPECT_EQ(Get(**waited, "b", "k"), "v");
  ASSERT_OK((*waited)->Close());
  auto third = Open(path, 0600, timed);
  EXPECT_TRUE(third.has_value());
}

// The same exclusion between processes: a child holds the file while this process tries to open
// it.
TEST_F(BoltDBTest, OpenWaitsForAnotherProcess) {
  const std::string path = PathOf("store.db");
  Child child = Child::Start("hold", path, true);
  ASSERT_GT(child.pid, 0);
  // Blocks until the child has the store open. If the child fails first, the pipe closes and the
  // comparison fails on a shorter string.
  ASSERT_EQ(child.ReadLine(), "ready");
  Options timed = Fast();
  timed.timeout = std::chrono::milliseconds(300);
  auto blocked = Open(path, 0600, timed);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(ErrTimeout()));
  int status = child.Wait();  // closing its stdin lets it close the store
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto db = Open(path, 0600, timed);
  EXPECT_TRUE(db.has_value()) << db.error().String();
}

// The child commits once, then kills itself inside a second transaction. The parent must find the
// first commit whole and nothing of the second.
TEST_F(BoltDBTest, CommitsSurviveAKilledWriter) {
  const std::string path = PathOf("store.db");
  // No pipes are needed, as the child ends on its own and Wait only collects its status.
  Child child = Child::Start("write-then-die", path, false);
  ASSERT_GT(child.pid, 0);
  int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  Options o;
  // A lock left behind by the dead process would then show as a timeout and not as a test that
  // hangs.
  o.timeout = std::chrono::seconds(5);
  auto db = Open(path, 0644, o);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  ASSERT_OK((*db)->View([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("data");
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    // This covers "k000" too, which the killed transaction had deleted, so the deletion must be
    // gone along with the "uncommitted" key.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(b->Get(fmt::format("k{:03}", i)), fmt::format("v{}", i));
    EXPECT_EQ(b->Get("uncommitted"), std::nullopt);
    EXPECT_EQ(b->GetBucket("nested")->Sequence(), 3u);
    return {};
  }));
  // The dead writer's lock is not in the way.
  ASSERT_OK(Put(**db, "data", "after", "yes"));
  EXPECT_EQ(Get(**db, "data", "after"), "yes");
}

// Follows a store through closing: refused from its own callback, waiting for a reader elsewhere,
// then errors from each later call tried here.
TEST_F(BoltDBTest, UseAfterCloseIsAnError) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  ASSERT_OK(Put(*db, "b", "k", "v"));
  // Closing from inside a callback is refused rather than waiting for itself.
  ASSERT_OK(db->View([&](Tx&) -> Error {
    EXPECT_FALSE(db->Close().ok());
    return {};
  }));
  EXPECT_TRUE(db->IsOpen());

  // Close waits for a transaction running on another thread: the reader
  // goes on reading after Close has begun (IsOpen turns false first).
  std::latch inside(1);
  // Begins as an error, so the check after the join fails unless View really ran and returned
  // success.
  Error viewErr = Error::New("not run");
  std::optional<std::string> seen;
  std::thread reader([&] {
    viewErr = db->View([&](Tx& tx) -> Error {
      inside.count_down();
      while (db->IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Reads after IsOpen has turned false, so Close has begun while this transaction must still
      // work to its end.
      seen = tx.Bucket("b")->Get("k");
      return {};
    });
  });
  inside.wait();
  std::thread closer([&] { EXPECT_OK(db->Close()); });
  closer.join();
  reader.join();
  EXPECT_OK(viewErr) << viewErr.String();
  EXPECT_EQ(seen, "v");

  EXPECT_FALSE(db->IsOpen());
  // All four calls are made while the list is built, before the loop checks the first result.
  for (Error e : {db->View([](Tx&) { return Error{}; }), db->Update([](Tx&) { return Error{}; }), db->Sync(),
                  ErrOf(db->Stats())}) {
    EXPECT_TRUE(e.Is(ErrDatabaseNotOpen())) << e.String();
    EXPECT_EQ(e.Message(), "database not open");
  }
  EXPECT_OK(db->Close());  // twice is fine
  // The file is free again.
  auto again = Open(PathOf("store.db"), 0600, Options{.timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(again.has_value());
}

// Keeps a cursor beyond its transaction, once from a View and once from an Update, and checks that
// it reports nothing and refuses to delete.
TEST_F(BoltDBTest, CursorOutlivingItsTransactionIsInert) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  ASSERT_OK(Put(*db, "b", "k", "v"));
  for (bool write : {false, true}) {
    std::optional<Cursor> kept;
    auto fn = [&](Tx& tx) -> Error {
      kept.emplace(tx.Bucket("b")->Cursor());
      EXPECT_EQ(kept->First()->key, "k");
      return {};
    };
    ASSERT_OK(write ? db->Update(fn) : db->View(fn));
    EXPECT_FALSE(kept->First());
    EXPECT_FALSE(kept->Next());
    EXPECT_TRUE(kept->Delete().Is(ErrTxClosed()));
  }
}

// Opens a missing file and a valid one read-only, then two files that are no stores at all.
TEST_F(BoltDBTest, ReadOnlyAndBadFiles) {
  // Read-only open of a missing file does not create it.
  auto missing = Open(PathOf("missing.db"), 0600, Options{.readOnly = true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(rt::IsNotExist(missing.error())) << missing.error().String();
  EXPECT_FALSE(fs::exists(PathOf("missing.db")));

  {
    // The block closes this store at its end. The read-only open that follows sets no timeout and
    // would wait on the lock otherwise.
    auto db = MustOpen("store.db");
    ASSERT_TRUE(db);
    ASSERT_OK(Put(*db, "b", "k", "v"));
  }
  auto ro = MustOpen("store.db", Options{.readOnly = true});
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->IsReadOnly());
  EXPECT_EQ(Get(*ro, "b", "k"), "v");
  EXPECT_TRUE(ro->Update([](Tx&) { return Error{}; }).Is(ErrDatabaseReadOnly()));
  ro.reset();

  // Files that are not stores are refused, and left as they were.
  struct Case {
    const char* name;
    std::string content;
  };
  // One file is 10,000 bytes of a single letter and the other a single byte, so both long and very
  // short junk are tried.
  for (const auto& c : {Case{"text", std::string(10000, 'g')}, Case{"short", "x"}}) {
    SCOPED_TRACE(c.name);
    std::string path = PathOf(std::string(c.name) + ".db");
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(c.content.data(), 1, c.content.size(), f);
      std::fclose(f);
    }
    auto db = Open(path, 0600, Fast());
    ASSERT_FALSE(db.has_value());
    EXPECT_FALSE(db.error().ok());
    // The refused open must not have extended or truncated the file; the size is what is compared.
    EXPECT_EQ(fs::file_size(path), c.content.size());
  }
}

// Moves a bucket with values, a long key, a sequence and a child through several places, after
// first trying the moves that must be refused.
TEST_F(BoltDBTest, MoveBucketCarriesItsTreeAndRefusesWhatWouldBreakIt) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  const std::string longKey(1500, 'k');  // held through continuation records
  const std::string longName = std::string(700, 'n') + "-moved";
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    auto a = tx.CreateBucket("a");
    if (!a) return a.error();
    TULVO_RETURN_IF_ERROR((*a)->Put("x", "1"));
    TULVO_RETURN_IF_ERROR((*a)->Put(longKey, "long"));
    // The value 7 travels with the bucket, so the first draw after the move must give 8.
    TULVO_RETURN_IF_ERROR((*a)->SetSequence(7));
    auto n = (*a)->CreateBucket("nested");
    if (!n) return n.error();
    TULVO_RETURN_IF_ERROR((*n)->Put("y", "2"));
    auto other = tx.CreateBucket("other");
    if (!other) return other.error();
    return (*other)->Put("v", "value");
  }));
  auto records = db->Stats();
  ASSERT_TRUE(records);

  // Refusals leave the file as it was.
  struct Refusal {
    const char* name;
    std::string from, dst, to;  // dst "" is the top level
    Error want;
  };
  const std::vector<Refusal> refusals{
      {"missing source", "none", "", "b", ErrBucketNotFound()},
      {"name taken by a bucket", "a", "", "other", ErrBucketExists()},
      {"onto itself", "a", "", "a", ErrBucketExists()},
      {"into itself", "a", "a", "b", ErrIncompatibleValue()},
      {"below itself", "a", "a/nested", "b", ErrIncompatibleValue()},
      {"name taken by a value", "a", "other", "v", ErrIncompatibleValue()},
      {"empty name", "a", "", "", ErrBucketNameRequired()},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    ASSERT_OK(db->Update([&](Tx& tx) -> Error {
      // Stays null for the top level, which is how MoveBucket expects that destination.
      Bucket* dst = nullptr;
      if (r.dst == "a") dst = tx.Bucket("a");
      if (r.dst == "a/nested") dst = tx.Bucket("a")->GetBucket("nested");
      if (r.dst == "other") dst = tx.Bucket("other");
      EXPECT_EQ(tx.MoveBucket(r.from, dst, r.to), r.want);
      // Returns success so that the transaction commits; a refusal that had already written
      // something would then change the record count below.
      return {};
    }));
    auto now = db->Stats();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->records, records->records);
  }

  // Top level to top level, then below another bucket under a long name,
  // then back out; the moved bucket's pointer keeps writing its own header.
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    // Taken before the move and used after it: the same object must follow its bucket to the new
    // name and keep drawing from the same sequence.
    Bucket* a = tx.Bucket("a");
    TULVO_RETURN_IF_ERROR(tx.MoveBucket("a", nullptr, "b"));
    EXPECT_EQ(tx.Bucket("a"), nullptr);
    auto seq = a->NextSequence();
    if (!seq) return seq.error();
    EXPECT_EQ(*seq, 8u);
    TULVO_RETURN_IF_ERROR(tx.MoveBucket("b", tx.Bucket("other"), longName));
    EXPECT_EQ(tx.Bucket("b"), nullptr);
    // Compares pointers, not contents: within the transaction, a lookup under the new name must
    // give the very object held since before the moves.
    EXPECT_EQ(tx.Bucket("other")->GetBucket(longName), a);
    return {};
  }));
  ASSERT_OK(db->Close());
  db = MustOpen("store.db");
  ASSERT_TRUE(db);
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    Bucket* moved = tx.Bucket("other")->GetBucket(longName);
    EXPECT_NE(moved, nullptr);
    if (!moved) return {};
    EXPECT_EQ(moved->Sequence(), 8u);
    // Here the move starts from a bucket and not from the transaction, with null again meaning the
    // top level.
    return tx.Bucket("other")->MoveBucket(longName, nullptr, "c");
  }));
  ASSERT_OK(db->View([&](Tx& tx) -> Error {
    std::vector<std::string> top;
    EXPECT_OK(tx.ForEach([&](const std::string& name, Bucket&) -> Error {
      top.push_back(name);
      return {};
    }));
    EXPECT_EQ(top, (std::vector<std::string>{"c", "other"}));
    Bucket* c = tx.Bucket("c");
    EXPECT_NE(c, nullptr);
    if (!c) return {};
    EXPECT_EQ(c->Get("x"), "1");
    EXPECT_EQ(c->Get(longKey), "long");
    EXPECT_EQ(c->Sequence(), 8u);
    EXPECT_EQ(c->GetBucket("nested") ? c->GetBucket("nested")->Get("y") : std::nullopt, "2");
    EXPECT_EQ(tx.Bucket("other")->KeyN(), 1u);  // the long name's continuation went with it
    return {};
  }));
  // Nothing was copied: the same records as before the moves.
  auto after = db->Stats();
  ASSERT_TRUE(after);
  // "c" is as short a name as the original "a", so the counts can be equal. Leftovers of the
  // 706-byte name used on the way would show as extra records.
  EXPECT_EQ(after->records, records->records);
}

// Removes a nested bucket over many commits and uses the store's transaction numbers to see how
// many it took.
TEST_F(BoltDBTest, DeleteBucketInStepsRemovesEverythingInBoundedTransactions) {
  auto db = MustOpen("store.db");
  ASSERT_TRUE(db);
  ASSERT_OK(Put(*db, "kept", "k", "v"));
  auto before = db->Stats();
  ASSERT_TRUE(before);
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucket("doomed");
    if (!b) return b.error();
    for (int i = 0; i < 2000; ++i) {
      TULVO_RETURN_IF_ERROR((*b)->Put(fmt::format("{:05}", i), "value"));
    }
    // At 1,204 bytes this key is longer than two pieces of 503, so continuation records are part
    // of what has to be removed.
    TULVO_RETURN_IF_ERROR((*b)->Put(std::string(1200, 'L') + "tail", "long"));
    auto n = (*b)->CreateBucket("nested");
    if (!n) return n.error();
    for (int i = 0; i < 500; ++i) {
      TULVO_RETURN_IF_ERROR((*n)->Put(fmt::format("{:05}", i), "value"));
    }
    auto deeper = (*n)->CreateBucket("deeper");
    if (!deeper) return deeper.error();
    return (*deeper)->Put("z", "z");
  }));
  auto filled = db->Stats();
  ASSERT_TRUE(filled);

  ASSERT_OK(db->DeleteBucketInSteps("doomed", 100));
  auto after = db->Stats();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->records, before->records);
  // About 2,500 records at 100 per transaction.
  EXPECT_GE(after->lastTxn - filled->lastTxn, 25u);
  EXPECT_LE(after->lastTxn - filled->lastTxn, 30u);
  EXPECT_EQ(Get(*db, "kept", "k"), "v");
  ASSERT_OK(db->View([](Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket("doomed"), nullptr);
    return {};
  }));
  // Absent: nothing to do, no transaction written.
  ASSERT_OK(db->DeleteBucketInSteps("doomed", 100));
  auto again = db->Stats();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->records, before->records);
  // Inside a transaction it cannot run.
  ASSERT_OK(db->Update([&](Tx&) -> Error {
    // The call makes transactions of its own, so inside an Update it is refused in the same way as
    // a nested Update.
    EXPECT_EQ(db->DeleteBucketInSteps("kept", 10), ErrNestedUpdate());
    return {};
  }));
}

using testutil::MappedRssKiB;

// Fills bucket `name` with `n` records of `value` in transactions of 4,000.
void FillLarge(DB& db, const std::string& name, int n, const std::string& value) {
  // With 24,000 records this makes six transactions. The ASSERT inside leaves only this function,
  // so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  for (int from = 0; from < n; from += 4000) {
    ASSERT_OK(db.Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists(name);
      if (!b) return b.error();
      for (int i = from; i < std::min(n, from + 4000); ++i) {
        TULVO_RETURN_IF_ERROR((*b)->Put(fmt::format("k{:08}", i), value));
      }
      return {};
    }));
  }
}

// Compares how much of the file is resident in this process after a full read and after further
// writes.
TEST_F(BoltDBTest, ReadPagesOfALargeFileLeaveTheResidentSizeAfterWrites) {
  // A map large enough never to grow: growing maps the file anew.
  auto db = MustOpen("large.db", Options{.noSync = true, .initialMapSize = size_t{256} << 20});
  ASSERT_TRUE(db);
  const std::string value(1000, 'v');
  auto write = [&](int from, int count) {
    return db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      for (int i = from; i < from + count; ++i) {
        TULVO_RETURN_IF_ERROR((*b)->Put(fmt::format("k{:08}", i), value));
      }
      return {};
    });
  };
  constexpr int kRecords = 24000;  // about 24 MiB of values
  for (int i = 0; i < kRecords; i += 1000) {
    Error e = write(i, 1000);
    ASSERT_OK(e) << e.String();
  }
  // A read of everything maps every page of the file into this process.
  int64_t seen = 0;
  // Adding up the sizes makes the callback touch each value, and the total proves that no record
  // was left out.
  ASSERT_OK(db->View([&](Tx& tx) -> Error {
    auto* b = tx.Bucket("b");
    if (!b) return Error::New("no bucket");
    return b->ForEach([&](const std::string&, const std::optional<std::string>& v) -> Error {
      if (v) seen += static_cast<int64_t>(v->size());
      return {};
    });
  }));
  ASSERT_EQ(seen, int64_t{kRecords} * 1000);
  const int64_t afterRead = MappedRssKiB(PathOf("large.db"));
  // The values alone are 24,000,000 bytes, about 23 MiB, so 16 MiB is a cautious lower bound.
  // Without it the comparison below could pass with nothing ever mapped.
  ASSERT_GT(afterRead, 16 * 1024) << "the read was expected to map the file";
  // Writes go on: the pages read are let go, and every record is still there.
  for (int i = kRecords; i < kRecords + 6000; i += 1000) ASSERT_OK(write(i, 1000));
  EXPECT_LT(MappedRssKiB(PathOf("large.db")), afterRead / 4);
  EXPECT_EQ(Get(*db, "b", "k00000000"), value);
  EXPECT_EQ(Get(*db, "b", fmt::format("k{:08}", kRecords + 5999)), value);
}

// Releases pages from within a running ForEach, so that a long scan stays small without ending its
// transaction.
TEST_F(BoltDBTest, AScanLetsGoOfThePagesItReadInsideItsTransaction) {
  auto db = MustOpen("scan.db", Options{.noSync = true, .initialMapSize = size_t{256} << 20});
  ASSERT_TRUE(db);
  const std::string value(1000, 'v');
  constexpr int kRecords = 24000;  // about 24 MiB of values
  ASSERT_NO_FATAL_FAILURE(FillLarge(*db, "b", kRecords, value));
  int64_t seen = 0, peak = 0, atEnd = 0;
  std::string first;
  ASSERT_OK(db->View([&](Tx& tx) -> Error {
    auto* b = tx.Bucket("b");
    if (!b) return Error::New("no bucket");
    int n = 0;
    Error err = b->ForEach([&](const std::string&, const std::optional<std::string>& v) -> Error {
      if (v) seen += static_cast<int64_t>(v->size());
      if (++n % 2000 == 0) {
        // Measured before the release, so the peak includes the pages just read. One stretch of
        // 2,000 records holds about 2 MB of values, well under the 8 MiB limit, while the full
        // scan would go far past it.
        peak = std::max(peak, MappedRssKiB(PathOf("scan.db")));
        TULVO_RETURN_IF_ERROR(db->ReleaseResidentPages());
      }
      return {};
    });
    atEnd = MappedRssKiB(PathOf("scan.db"));
    // The same transaction reads what it let go.
    if (auto v = b->Get("k00000000")) first = *v;
    return err;
  }));
  EXPECT_EQ(seen, int64_t{kRecords} * 1000);
  EXPECT_EQ(first, value);
  EXPECT_LT(peak, 8 * 1024) << "the scan kept what it read";
  EXPECT_LT(atEnd, 8 * 1024);
}

// Checks the same limit for DeleteBucketInSteps, which has to read what it removes.
TEST_F(BoltDBTest, ABucketDeletedInStepsLetsGoOfThePagesItRead) {
  auto db = MustOpen("drop.db", Options{.noSync = true, .initialMapSize = size_t{256} << 20});
  ASSERT_TRUE(db);
  ASSERT_NO_FATAL_FAILURE(FillLarge(*db, "old", 24000, std::string(1000, 'v')));  // about 24 MiB
  ASSERT_OK(db->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("kept");
    if (!b) return b.error();
    return (*b)->Put("k", "v");
  }));
  // Lets go of what the filling left resident, so that the later figure comes from the removal
  // alone.
  ASSERT_OK(db->ReleaseResidentPages());
  // 24,000 records at 2,000 a step take at least 12 transactions, and keeping the pages of all of
  // them would go well past the 8 MiB limit.
  Error e = db->DeleteBucketInSteps("old", 2000);
  ASSERT_TRUE(e.ok()) << e.String();
  EXPECT_LT(MappedRssKiB(PathOf("drop.db")), 8 * 1024) << "the removal kept the pages it read";
  EXPECT_OK(db->View([&](Tx& tx) -> Error {
    if (tx.Bucket("old")) return Error::New("the bucket is still there");
    return {};
  }));
  EXPECT_EQ(Get(*db, "kept", "k"), "v");
}

}  // namespace
}  // namespace tulvo::boltdb

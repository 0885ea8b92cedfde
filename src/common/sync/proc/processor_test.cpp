// Whole patches applied between kit endpoints: order of the kinds, the cap on
// parallel transfers, retries, interruption, sessions, statuses on the
// owner's channel, the journal hand-over and the connected processor's lock
// events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <set>
#include <thread>

#include "common/log/memory.h"
#include "common/sync/proc/test_util.h"
#include "tests/testutil/status.h"
#include "tests/testutil/wait.h"

namespace tulvo::proc {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using merger::OperationPtr;

constexpr auto kPatience = 30s;  // upper bound of every wait on another task

// A real one-way patch that also keeps every status it is given, in order.
class RecordingPatch : public merger::Patch {
 public:
  using Patch::Patch;
  // The copy is stored before the base class handles the status, and the lock ends before that
  // call. Statuses() can therefore be read from another thread while the base call is still busy
  // passing the status on.
  void Status(const model::Status& s) override {
    {
      std::lock_guard l(recMu_);
      statuses_.push_back(s);
    }
    Patch::Status(s);
  }
  // Returns a copy taken under the lock, so a caller can walk it while the patch still adds
  // statuses.
  std::vector<model::Status> Statuses() const {
    std::lock_guard l(recMu_);
    return statuses_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& s : Statuses()) out.push_back(s.String());
    return out;
  }

 private:
  mutable std::mutex recMu_;
  std::vector<model::Status> statuses_;
};

std::shared_ptr<RecordingPatch> NewRecordingPatch(std::shared_ptr<model::PathSyncSource> s, std::shared_ptr<model::PathSyncTarget> t) {
  auto p = std::make_shared<RecordingPatch>(std::move(s), std::move(t), merger::PatchOptions{});
  p->SetSessionData(rt::Background(), false);  // sessions open on targets that have them
  return p;
}

// The task owner's side: reads the status channel for as long as it lives.
class Owner {
 public:
  // The reader drains the status channel from construction on, so a status sent through the
  // unbuffered channel finds a receiver even while the test thread is blocked elsewhere. Each text
  // is stored and signalled under mu_, which is what the two wait methods sleep on. The loop ends
  // when Recv yields nothing, which happens after the destructor's Close.
  Owner() {
    reader_ = std::thread([this] {
      while (auto s = statuses.Recv()) {
        std::lock_guard l(mu_);
        texts_.push_back(s->String());
        cv_.notify_all();
      }
    });
  }
  // Close must come before the join: the reader leaves its loop only when Recv returns empty, so
  // joining first would wait forever.
  ~Owner() {
    statuses.Close();
    reader_.join();
  }
  // Several patches may be attached to one Owner; their statuses then mix in texts_ and their Done
  // values arrive on the same channel, in the order in which the patches end.
  void Attach(const merger::PatchPtr& p) { p->SetupChannels(statuses, done, nullptr); }
  // Waits until every text arrived; false when kPatience passed first.
  bool WaitForTexts(const std::vector<std::string>& want) {
    // The predicate runs with mu_ held, as Has requires. Order plays no part, and a text listed
    // twice in want is satisfied by one arrival; WaitForCount is the method for repeated texts.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] {
      return std::all_of(want.begin(), want.end(), [&](const std::string& w) { return Has(w); });
    });
  }
  // Counts exact matches among the texts received so far, so it can tell two equal retry statuses
  // from one. Returns false when kPatience passes before the n-th arrives.
  bool WaitForCount(const std::string& text, size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return static_cast<size_t>(std::count(texts_.begin(), texts_.end(), text)) >= n; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard l(mu_);
    return texts_;
  }

  // Both channels have capacity 0, so a sender waits until someone receives. Statuses are taken by
  // the reader thread, but Done has to be received by the test itself, which is why the tests run
  // Process on another thread.
  rt::Chan<model::Status> statuses{0};
  merger::DoneChan done{0};

 private:
  // Takes no lock itself: the caller must hold mu_.
  bool Has(const std::string& w) const { return std::find(texts_.begin(), texts_.end(), w) != texts_.end(); }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::thread reader_;
};

// The journal's side of the hand-over: what the target had seen when the
// patch arrived.
class Journal : public merger::PatchListener {
 public:
  explicit Journal(std::shared_ptr<kit::KitEndpoint> target) : target_(std::move(target)) {}
  void PublishPatch(const merger::PatchPtr& patch) override {
    std::lock_guard l(mu_);
    published_.push_back(patch);
    // Adds up the calls that change the target, as counted when the patch is handed over. A sum of
    // 0 shows that the listener was told before the first folder, file, move or delete reached the
    // target.
    writesBefore_ = target_->Count("CreateNode") + target_->Count("GetWriterOn") + target_->Count("MoveNode") +
                    target_->Count("DeleteNode");
  }
  std::vector<merger::PatchPtr> Published() const {
    std::lock_guard l(mu_);
    return published_;
  }
  int64_t WritesBefore() const {
    std::lock_guard l(mu_);
    return writesBefore_;
  }

 private:
  std::shared_ptr<kit::KitEndpoint> target_;
  mutable std::mutex mu_;
  std::vector<merger::PatchPtr> published_;
  // Stays -1 until a patch is published, so that "never called" cannot be mistaken for "called
  // before any write", which gives 0.
  int64_t writesBefore_ = -1;
};

// The static is initialised once per process, so the memory sink is registered a single time and
// shared by the tests that ask for it. Its lines pile up across tests, so each test notes the
// current line count first and looks only at what comes after it.
std::shared_ptr<log::MemoryWriteSyncer> Logs() {
  static auto mem = [] {
    auto m = std::make_shared<log::MemoryWriteSyncer>();
    log::RegisterWriteSyncer(m);
    log::Init();
    return m;
  }();
  return mem;
}

size_t CountLines(const std::vector<std::string>& lines, size_t from, const std::string& text) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

// Runs Process on a thread of its own and returns the value of Done.
merger::PatchPtr ProcessAndWait(Processor& p, const merger::PatchPtr& patch, Owner& owner,
                        const std::shared_ptr<model::Command>& cmd = nullptr) {
  // Process needs its own thread because its Done goes to an unbuffered channel that this thread
  // reads. The references captured by the lambda stay valid since the join comes before the
  // return.
  std::thread t([&] { p.Process(patch, cmd); });
  std::optional<merger::PatchPtr> v = owner.done.Recv();
  t.join();
  // A null result means that the Done channel was closed without a value.
  return v.value_or(nullptr);
}

// Shortens the waits to a millisecond but leaves ten seconds for retries, so a transfer that fails
// a few times has ample room to succeed even on a slow machine. Tests about giving up set their
// own RetryTimeout.
Processor FastProcessor() {
  Processor p = NewProcessor(rt::Background());
  p.Timing.RetryTick = 1ms;
  p.Timing.RetryTimeout = 10s;
  p.Timing.UnlockDelay = 1ms;
  p.Timing.RefreshUuidDelay = 1ms;
  return p;
}

// Length and letter both depend on i, so content that lands under the wrong name shows: file 0 is
// 1000 times 'a', file 5 is 1185 times 'f'. With i from 0 to 5 the six files add up to 6555 bytes.
std::string Content(int i) { return std::string(static_cast<size_t>(1000 + 37 * i), static_cast<char>('a' + i)); }

// Keeps the order in which the patch received the statuses, so back() on a non-empty result is the
// latest one with that prefix.
std::vector<model::Status> StatusesOf(const std::shared_ptr<RecordingPatch>& p, const std::string& prefix) {
  std::vector<model::Status> out;
  for (const auto& s : p->Statuses()) {
    if (s.String().starts_with(prefix)) out.push_back(s);
  }
  return out;
}

// ---- a mixed patch ------------------------------------------------------------------

TEST(Process, MixedPatchFromAToB) {
  auto a = kit::New();
  auto bKit = kit::New({.sessions = true});
  // The patch writes through the wrapper, which records the metadata calls, while the test holds,
  // counts and inspects the other calls on the kit endpoint underneath.
  auto b = std::make_shared<MetaDataEndpoint>(bKit);
  const std::string uri = bKit->GetEndpointInfo().URI;

  // A is what B must become.
  ASSERT_OK(a->Mkdir("f1", "u-f1"));
  ASSERT_OK(a->Mkdir("f1/sub"));
  ASSERT_OK(a->Mkdir("f2"));
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back((i < 4 ? "f1/t" : "f2/t") + std::to_string(i) + ".txt");
    ASSERT_OK(a->PutFile(files.back(), Content(i)));
  }
  // The same content stands under f2/moved.txt on A and old.txt on B, so the move alone makes the
  // two sides agree and no transfer of this file is needed.
  ASSERT_OK(a->PutFile("f2/moved.txt", "moving"));
  ASSERT_OK(bKit->PutFile("old.txt", "moving"));
  ASSERT_OK(bKit->PutFile("gone.txt", "bye"));
  // The folder has a child for which no operation is queued; the final comparison passes only if
  // deleting gonedir takes x.txt along.
  ASSERT_OK(bKit->PutFile("gonedir/x.txt", "x"));

  auto patch = NewRecordingPatch(a, b);
  int64_t total = 0;
  for (const char* d : {"f1", "f1/sub", "f2"}) {
    patch->Enqueue(Op(merger::OpCreateFolder, d, a->Node(d)));
    total += 1;
  }
  for (int i = 0; i < 6; ++i) {
    patch->Enqueue(Op(merger::OpCreateFile, files[static_cast<size_t>(i)], a->Node(files[static_cast<size_t>(i)])));
    total += static_cast<int64_t>(Content(i).size());
  }
  patch->Enqueue(MoveOp("old.txt", "f2/moved.txt", false));
  patch->Enqueue(Op(merger::OpDelete, "gone.txt", FileNode("gone.txt", "bye")));
  patch->Enqueue(Op(merger::OpDelete, "gonedir", FolderNode("gonedir")));
  patch->Enqueue(Op(merger::OpCreateMeta, "f1/tags", MetaNode("f1", "u-f1", "tags", "\"red\"")));
  total += 3;

  Owner owner;
  owner.Attach(patch);
  auto journal = std::make_shared<Journal>(bKit);
  Processor p = FastProcessor();
  p.PatchListener = journal;

  // The first five writers stop in their first write; the session stays
  // open until the owner has seen the statuses.
  std::vector<std::shared_ptr<kit::Gate>> writes;
  for (int n = 1; n <= 5; ++n) writes.push_back(bKit->HoldNth("Write", n));
  auto finish = bKit->HoldNth("FinishSession", 1);

  std::thread t([&] { p.Process(patch, nullptr); });
  // No gate is released until all five have been reached, so this loop gets through only if five
  // transfers are inside a write at the same moment. With fewer slots it would block here.
  for (auto& g : writes) g->WaitReached();
  // Five transfers run, the sixth waits for a slot; folders and the move are
  // done; metadata has not started (deletes may run beside the transfers).
  EXPECT_EQ(bKit->Count("GetWriterOn"), 5);
  EXPECT_EQ(bKit->OpenWriters(), 5);
  EXPECT_TRUE(b->MetaCalls().empty());
  EXPECT_TRUE(bKit->Exists("f1/sub"));
  EXPECT_TRUE(bKit->Exists("f2/moved.txt"));
  for (auto& g : writes) g->Release();

  // The expected total is 6561: 3 for the folders at one unit each, 6555 bytes for the files, and
  // 3 for the move, the deletes and the metadata together.
  std::vector<std::string> want{fmt::format("Start processing patch (total bytes {})", total)};
  for (const auto& f : files) want.push_back("Transferred file - " + f + " - " + uri);
  want.push_back("Created folder - f1/sub - " + uri);
  want.push_back("Moved file - old.txt - f2/moved.txt - " + uri);
  want.push_back("Deleted file - gone.txt - " + uri);
  want.push_back("Deleted folder - gonedir - " + uri);
  want.push_back("Created metadata - u-f1-tags - " + uri);
  EXPECT_TRUE(owner.WaitForTexts(want)) << fmt::format("{}", fmt::join(owner.Texts(), "\n"));
  finish->Release();
  std::optional<merger::PatchPtr> v = owner.done.Recv();
  t.join();

  ASSERT_TRUE(v && *v);
  EXPECT_EQ(*v, patch);
  // An empty Diff means that both listings agree, which covers the folders, the moved file and the
  // two deletes in one check.
  EXPECT_EQ(kit::Diff(a->List(), bKit->List()), "") << bKit->Dump();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bKit->GetFile(files[static_cast<size_t>(i)]), Content(i));
  EXPECT_EQ(bKit->PeakWriters(), 5);

  // Metadata ran once every transfer had ended.
  auto calls = b->MetaCalls();
  ASSERT_EQ(calls.size(), 1u);
  // No writer open and six closed at the time of the call: the metadata step waited for the whole
  // group of transfers, including the sixth, which had to wait for a slot.
  EXPECT_EQ(calls[0].openWriters, 0);
  EXPECT_EQ(calls[0].writerCloses, 6);
  EXPECT_EQ(calls[0].parentUuid, "u-f1");

  // The journal had the patch before the first write.
  ASSERT_EQ(journal->Published().size(), 1u);
  EXPECT_EQ(journal->Published()[0], patch);
  EXPECT_EQ(journal->WritesBefore(), 0);

  // One session, finished; no errors; everything processed and validated.
  auto sessions = bKit->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].finished);
  EXPECT_EQ(sessions[0].rootPath, "/");
  // Flushed when the walk reaches a new kind with pending operations: file
  // moves, transfers, deletes, metadata.
  EXPECT_EQ(sessions[0].flushes, 4);
  EXPECT_FALSE(patch->HasErrors().has);
  for (const auto& op : patch->OperationsByType({})) EXPECT_TRUE(op->IsProcessed()) << op->String();
  auto texts = patch->Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Modification correctly reported"), texts.end());
  for (const auto& s : patch->Statuses()) {
    EXPECT_GE(s.Progress(), 0.0f);
    EXPECT_LE(s.Progress(), 1.0f);
  }
  // The transfers' final statuses carry the patch's progress at their end.
  auto transferred = StatusesOf(patch, "Transferred file");
  ASSERT_EQ(transferred.size(), 6u);
  for (const auto& s : transferred) EXPECT_GT(s.Progress(), 0.0f);
}

// Lets the first `together` locks through only once all of them arrived,
// holds the creation of one path at its lock until released, and records
// every lock and unlock with the number of paths locked at once.
class HoldingLocker : public ProcessorLocker {
 public:
  HoldingLocker(std::string held, int together) : held_(std::move(held)), together_(together) {}
  // Waiting on cv_ gives up mu_, so other workers can enter and be counted meanwhile. No unlock
  // can be recorded before the first locks pass, so the first together_ events are all locks; from
  // then on the size condition stays true and only the held path still blocks. Release opens both
  // waits.
  void LockFile(const merger::OperationPtr&, const std::string& path, const std::string&) override {
    std::unique_lock l(mu_);
    events_.push_back("lock " + path);
    // The path is counted before the waits, so a worker that is being held back counts as in
    // flight. That makes peak_ the number of folders being created at once, not the number of
    // quick overlaps.
    peak_ = std::max(peak_, ++inFlight_);
    cv_.notify_all();
    cv_.wait(l, [&] { return std::ssize(events_) >= together_ || released_; });
    if (path == held_) cv_.wait(l, [&] { return released_; });
  }
  void UnlockFile(const merger::OperationPtr&, const std::string& path) override {
    std::lock_guard l(mu_);
    events_.push_back("unlock " + path);
    --inFlight_;
    cv_.notify_all();
  }
  // Locks and unlocks both count as events, so a folder that was created completely contributes
  // two.
  bool WaitForEvents(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return events_.size() >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  int Peak() const {
    std::lock_guard l(mu_);
    return peak_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  std::vector<std::string> events_;
  int together_ = 0;
  int inFlight_ = 0;
  int peak_ = 0;
  bool released_ = false;
};

// The parent's lock is held while unrelated folders go on, once with a parent that can be created
// and once with one that cannot. The first case shows that children wait for their parent; the
// second that a failed parent still releases its children, which then fail in turn.
TEST(Process, FoldersAreCreatedSeveralAtOnceEachAfterItsParent) {
  struct Case {
    const char* name;
    bool parentBlocked;  // a file on the target stands where "p" goes
  };
  for (const Case& c : {Case{"parent created", false}, Case{"parent fails", true}}) {
    SCOPED_TRACE(c.name);
    auto a = kit::New();
    // Creating below a missing folder fails: a child made before its parent
    // would show.
    auto b = kit::New({.strictParents = true});
    const std::string uri = b->GetEndpointInfo().URI;
    const std::vector<std::string> subtree{"p", "p/c", "p/c/g"};
    const std::vector<std::string> others{"s1", "s2", "s3", "s4", "s5", "s6"};
    auto patch = NewRecordingPatch(a, b);
    for (const auto& list : {subtree, others}) {
      for (const auto& d : list) {
        ASSERT_OK(a->Mkdir(d));
        patch->Enqueue(Op(merger::OpCreateFolder, d, a->Node(d)));
      }
    }
    // A file already named "p" makes the creation of the folder fail on the target, and with
    // strict parents "p/c" and "p/c/g" fail after it.
    if (c.parentBlocked) {
      ASSERT_OK(b->PutFile("p", "in the way"));
    }
    Owner owner;
    owner.Attach(patch);
    // The group size equals QueueSize. At the start "p", "s1" and "s2" can be locked together,
    // since "p/c" is not yet due; fewer than three workers would leave the first locks waiting.
    HoldingLocker locker("p", 3);
    Processor p = FastProcessor();
    p.QueueSize = 3;
    p.Locker = &locker;
    p.SkipTargetChecks = true;  // "p" stays in the patch although the target has a file there

    std::thread t([&] { p.Process(patch, nullptr); });
    // Three at once; while "p" is held, the other workers create every
    // other top folder, but none below "p".
    EXPECT_TRUE(locker.WaitForEvents(1 + 2 * others.size()));
    auto events = locker.Events();
    for (const auto& d : others) EXPECT_NE(std::find(events.begin(), events.end(), "unlock " + d), events.end()) << d;
    EXPECT_EQ(std::find(events.begin(), events.end(), "lock p/c"), events.end());
    EXPECT_FALSE(b->Exists("p/c"));
    locker.Release();
    std::optional<merger::PatchPtr> v = owner.done.Recv();
    t.join();
    ASSERT_TRUE(v && *v);

    EXPECT_EQ(locker.Peak(), 3);
    events = locker.Events();
    // Gives the index of the first matching event. An event that is absent gets events.size(), an
    // index past everything recorded.
    auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("unlock p"), at("lock p/c"));
    EXPECT_LT(at("unlock p/c"), at("lock p/c/g"));
    auto texts = patch->Texts();
    auto has = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    for (const auto& d : others) {
      EXPECT_TRUE(b->Exists(d)) << d;
      EXPECT_TRUE(has("Created folder - " + d + " - " + uri)) << d;
    }
    for (const auto& d : subtree) {
      // Exists alone would not do: in the blocked case "p" exists, but as the file that was put
      // there. GetFile returns its content, so the left side is false as expected.
      EXPECT_EQ(b->Exists(d) && !b->GetFile(d), !c.parentBlocked) << d;
      EXPECT_EQ(has("Created folder - " + d + " - " + uri), !c.parentBlocked) << d;
      const auto op = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.starts_with("Error while creating folder - " + d + " - " + uri);
      });
      EXPECT_EQ(op != texts.end(), c.parentBlocked) << d;
    }
    EXPECT_EQ(patch->HasErrors().has, c.parentBlocked);
  }
}

// Two operations of each kind show that the flush belongs to the switch from folders to transfers,
// not to single operations. With a session exactly one flush is expected; with a session that
// could not be started the files must land all the same.
TEST(Process, SessionIsFlushedOnceBeforeTheFirstTransfer) {
  struct Case {
    const char* name;
    bool sessionFails;
  };
  for (const Case& c : {Case{"session", false}, Case{"no session", true}}) {
    SCOPED_TRACE(c.name);
    auto a = kit::New();
    auto b = kit::New({.sessions = true});
    ASSERT_OK(a->PutFile("d1/x.txt", "x"));
    ASSERT_OK(a->PutFile("d2/y.txt", "yy"));
    if (c.sessionFails) b->FailNth("StartSession", 1, rt::Error::New("index is down"));
    auto patch = NewRecordingPatch(a, b);
    for (const char* d : {"d1", "d2"}) patch->Enqueue(Op(merger::OpCreateFolder, d, a->Node(d)));
    for (const char* f : {"d1/x.txt", "d2/y.txt"}) patch->Enqueue(Op(merger::OpCreateFile, f, a->Node(f)));
    Owner owner;
    owner.Attach(patch);
    Processor p = FastProcessor();
    ProcessAndWait(p, patch, owner);

    EXPECT_EQ(kit::Diff(a->List(), b->List()), "") << b->Dump();
    auto sessions = b->Sessions();
    if (c.sessionFails) {
      // Processing goes on without flushes and without finishing.
      EXPECT_TRUE(sessions.empty());
      EXPECT_EQ(b->Count("FlushSession"), 0);
      EXPECT_EQ(b->Count("FinishSession"), 0);
    } else {
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions[0].flushes, 1);
      EXPECT_TRUE(sessions[0].finished);
    }
  }
}

// ---- retries -----------------------------------------------------------------------------

TEST(Process, TransferFailingTwiceIsRetriedAndSucceeds) {
  auto logs = Logs();
  const size_t mark = logs->Lines().size();
  auto a = kit::New();
  auto b = kit::New({.sessions = true});
  const std::string uri = b->GetEndpointInfo().URI;
  ASSERT_OK(a->PutFile("a.txt", "payload"));
  // The first two attempts fail when the writer is opened and the third succeeds, hence the count
  // of 3 further down. The failures are tied to the call number, not to the file, which is
  // unambiguous because the patch has a single transfer.
  b->FailNth("GetWriterOn", 1, rt::Error::New("network down"));
  b->FailNth("GetWriterOn", 2, rt::Error::New("network down"));
  // Holding the end of the session keeps Process from finishing while the owner waits for the
  // statuses it expects.
  auto finish = b->HoldNth("FinishSession", 1);

  auto patch = NewRecordingPatch(a, b);
  patch->Enqueue(Op(merger::OpCreateFile, "a.txt", a->Node("a.txt")));
  Owner owner;
  owner.Attach(patch);
  Processor p = FastProcessor();
  std::thread t([&] { p.Process(patch, nullptr); });
  const std::string retry = "Error while transferring file (network down) - retrying...";
  const std::string success = "Transferred file - a.txt - " + uri;
  EXPECT_TRUE(owner.WaitForTexts({success, "Modification correctly reported"})) << fmt::format("{}", fmt::join(owner.Texts(), "\n"));
  EXPECT_TRUE(owner.WaitForCount(retry, 2)) << fmt::format("{}", fmt::join(owner.Texts(), "\n"));
  finish->Release();
  owner.done.Recv();
  t.join();

  auto texts = owner.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), retry), 2);
  // On the operation, in order: two retries, then the success.
  std::vector<std::string> opTexts;
  // Leaves out the progress and start statuses, so that the comparison checks only the outcome of
  // each attempt and their order.
  for (const auto& s : patch->Statuses()) {
    if (s.String() == retry || s.String().starts_with("Transferred") || s.String().starts_with("Error")) opTexts.push_back(s.String());
  }
  EXPECT_EQ(opTexts, (std::vector<std::string>{retry, retry, success}));
  auto final = StatusesOf(patch, "Transferred file").back();
  EXPECT_FALSE(final.IsError());
  // The 7 bytes of "payload" are the patch's whole total, so the last status stands at 7 / 7
  // however many attempts came before.
  EXPECT_FLOAT_EQ(final.Progress(), 1.0f);

  EXPECT_EQ(b->GetFile("a.txt"), "payload");
  EXPECT_EQ(b->Count("GetWriterOn"), 3);
  // The attempts made good leave no error: the patch is validated.
  EXPECT_FALSE(patch->HasErrors().has);
  EXPECT_OK(patch->GetError());
  EXPECT_TRUE(patch->OperationsByType({})[0]->IsProcessed());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Modification correctly reported"), texts.end());
  auto lines = logs->Lines();
  EXPECT_EQ(CountLines(lines, mark, "Error while transferring file"), 2u);
  EXPECT_EQ(CountLines(lines, mark, "Patch ended with errors"), 0u);
}

// The opposite of the retry that succeeds: when no attempt works, the last error has to remain on
// the operation and on the patch, and the patch must be logged as failed.
TEST(Process, TransferThatKeepsFailingGivesUp) {
  auto logs = Logs();
  const size_t mark = logs->Lines().size();
  auto a = kit::New();
  auto b = kit::New();
  const std::string uri = b->GetEndpointInfo().URI;
  ASSERT_OK(a->PutFile("a.txt", "payload"));
  b->FailAlways("GetWriterOn", rt::Error::New("full"));

  auto patch = NewRecordingPatch(a, b);
  patch->Enqueue(Op(merger::OpCreateFile, "a.txt", a->Node("a.txt")));
  Owner owner;
  owner.Attach(patch);
  Processor p = FastProcessor();
  p.Timing.RetryTick = 1ms;
  p.Timing.RetryTimeout = 200ms;
  ProcessAndWait(p, patch, owner);

  // Only a lower bound is sure, because the number of attempts that fit into 200 ms depends on the
  // machine. Two already prove that the transfer was retried.
  EXPECT_GE(b->Count("GetWriterOn"), 2);
  auto op = patch->OperationsByType({})[0];
  EXPECT_FALSE(op->IsProcessed());
  ASSERT_TRUE(op->GetStatus());
  // The text ends after the last separator because the cause is not part of it; the cause is read
  // from the status's Error(), checked on the next line.
  EXPECT_EQ(op->GetStatus()->String(), "Error while transferring file - a.txt - " + uri + " - ");
  EXPECT_EQ(op->GetStatus()->Error().Message(), "full");
  EXPECT_TRUE(patch->HasErrors().has);
  EXPECT_FALSE(b->Exists("a.txt"));
  auto lines = logs->Lines();
  EXPECT_EQ(CountLines(lines, mark, "Patch ended with errors"), 1u);
  // The log must hold one "--- Error" line for each error the patch still has, so the list and the
  // log cannot drift apart.
  EXPECT_EQ(CountLines(lines, mark, "--- Error"), patch->HasErrors().errs.size());
}

// A transfer that no wait can make good: its source changed since it was
// listed, or is gone. It is tried once, the rest of the patch goes on, and
// the failure leaves the path to the next loop, which reads both sides again.
TEST(Process, TransfersThatCannotSucceedByWaitingAreTriedOnce) {
  struct Case {
    const char* name;
    rt::Error fault;  // none: the source file is gone
    int64_t writers;
  };
  const Case cases[] = {
      {"source changed since listed", model::SourceChangedError("cannot write a.txt: the source sent more than the 7 bytes it listed"), 1},
      {"source file gone", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = kit::New();
    auto b = kit::New();
    ASSERT_OK(a->PutFile("a.txt", "payload"));
    auto patch = NewRecordingPatch(a, b);
    patch->Enqueue(Op(merger::OpCreateFile, "a.txt", a->Node("a.txt")));
    // An ok fault marks the case without an injected error. The file is removed only now, after
    // the operation has taken its node from the listing, so the patch refers to a source that
    // existed when it was built. No writer should be opened for it, hence 0 in the table.
    if (c.fault.ok()) {
      ASSERT_TRUE(a->Remove("a.txt"));
    } else {
      b->FailAlways("GetWriterOn", c.fault);
    }
    Owner owner;
    owner.Attach(patch);
    Processor p = FastProcessor();  // retries every millisecond for 10 s
    const auto begin = rt::SteadyClock::now();
    ProcessAndWait(p, patch, owner);
    EXPECT_LT(rt::SteadyClock::now() - begin, 5s) << "no retry waits for the end of the retry time";
    EXPECT_EQ(b->Count("GetWriterOn"), c.writers);
    EXPECT_TRUE(patch->HasErrors().has);
    EXPECT_FALSE(patch->OperationsByType({})[0]->IsProcessed());
    EXPECT_FALSE(b->Exists("a.txt"));
  }
}

// The folder a transfer goes to is gone from the target (renamed or deleted
// there since the loop read it) while the source holds it: the folders are
// made again and the content lands; nothing is retried against the missing
// path.
TEST(Process, ATransferIntoAFolderGoneFromTheTargetMakesTheFolderAgain) {
  auto a = kit::New();
  // Strict parents make a write below a missing folder fail instead of creating the folder
  // silently, so the test sees whether the processor makes gone and gone/deep itself.
  auto b = kit::New({.strictParents = true});
  ASSERT_OK(a->PutFile("gone/deep/a.txt", "payload"));
  ASSERT_OK(b->Mkdir("kept"));
  ASSERT_OK(a->PutFile("kept/b.txt", "other"));
  auto patch = NewRecordingPatch(a, b);
  patch->Enqueue(Op(merger::OpCreateFile, "gone/deep/a.txt", a->Node("gone/deep/a.txt")));
  patch->Enqueue(Op(merger::OpCreateFile, "kept/b.txt", a->Node("kept/b.txt")));
  Owner owner;
  owner.Attach(patch);
  Processor p = FastProcessor();
  ProcessAndWait(p, patch, owner);
  // The message after << is built only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_FALSE(patch->HasErrors().has) << patch->HasErrors().errs.front().Message();
  EXPECT_EQ(b->GetFile("gone/deep/a.txt").value_or("<none>"), "payload");
  EXPECT_EQ(b->GetFile("kept/b.txt").value_or("<none>"), "other");
  ASSERT_TRUE(b->Node("gone/deep"));
  EXPECT_NE(b->Node("gone/deep")->type(), ::tree::LEAF);
  EXPECT_EQ(b->Count("GetWriterOn"), 3) << "one failed attempt, then the write into the folders made again";
  for (const auto& op : patch->OperationsByType({})) EXPECT_TRUE(op->IsProcessed()) << op->GetRefPath();
}

// ---- interruption ---------------------------------------------------------------------------

TEST(Process, InterruptStopsThePatch) {
  auto a = kit::New();
  auto bData = kit::New();
  ASSERT_OK(bData->PutFile("keep.txt", "still here"));
  ASSERT_OK(bData->PutFile("f0.bin", "old"));
  // At 100 KiB each file takes more than one read of the copy's buffer, so holding the second read
  // stops the first transfer in the middle of its content.
  for (int i = 0; i < 3; ++i) ASSERT_OK(a->PutFile("f" + std::to_string(i) + ".bin", std::string(100 * 1024, 'z')));
  auto patch = NewRecordingPatch(a, bData);
  for (int i = 0; i < 3; ++i) {
    const std::string f = "f" + std::to_string(i) + ".bin";
    patch->Enqueue(Op(i == 0 ? merger::OpUpdateFile : merger::OpCreateFile, f, a->Node(f)));
  }
  patch->Enqueue(Op(merger::OpDelete, "keep.txt", FileNode("keep.txt", "still here")));
  patch->Enqueue(Op(merger::OpCreateMeta, "f0.bin/tags", MetaNode("f0.bin", "u", "tags", "1")));

  auto cmd = model::Command::NewCommand();
  Owner owner;
  owner.Attach(patch);
  Processor p = FastProcessor();
  p.QueueSize = 1;  // one transfer at a time: the others have not started
  auto gate = a->HoldNth("Read", 2);

  std::thread t([&] { p.Process(patch, cmd); });
  gate->WaitReached();
  cmd->Publish(model::Interrupt);
  // The listener unsubscribes once it has taken the interruption.
  for (auto until = std::chrono::steady_clock::now() + kPatience; cmd->ListenerCount() != 0 && std::chrono::steady_clock::now() < until;) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cmd->ListenerCount(), 0u);
  // The read is released only once the interruption has been taken. Released earlier, the transfer
  // could run to its end first and the next operation could start, and the checks below would
  // depend on timing.
  gate->Release();
  owner.done.Recv();
  t.join();
  cmd->Stop();

  auto texts = patch->Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Patch interrupted by user");
  EXPECT_TRUE(patch->Statuses().back().IsError());
  EXPECT_EQ(patch->GetError().Message(), "patch interrupted by user");
  // The running transfer ended with the cancellation and left no trace; no
  // further step started.
  EXPECT_EQ(bData->GetFile("f0.bin"), "old");
  EXPECT_FALSE(bData->Exists("f1.bin"));
  EXPECT_FALSE(bData->Exists("f2.bin"));
  EXPECT_EQ(bData->Count("GetWriterOn"), 1);
  EXPECT_TRUE(bData->Exists("keep.txt"));
  EXPECT_EQ(bData->Count("DeleteNode"), 0);
  for (const auto& op : patch->OperationsByType({})) EXPECT_FALSE(op->IsProcessed()) << op->String();
}

// ---- early ends -------------------------------------------------------------------------------

TEST(Process, EarlyEndsStillSignalDone) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<kit::KitEndpoint>& a, const std::shared_ptr<kit::KitEndpoint>& b,
                       const merger::PatchPtr& patch)>
        build;
    const char* logLine;
    // Whether the listener is told. The patch must be error free and non-empty at that point; the
    // third case passes this and is published, although filtering against the target then leaves
    // nothing to apply.
    bool published;
  };
  const Case cases[] = {
      {"errors after filtering",
       [](auto&, auto&, const merger::PatchPtr& patch) {
         // Both sides created c.txt with different content, so the patch holds a conflict and must
         // end on it before anything is written.
         auto l = Op(merger::OpCreateFile, "c.txt", FileNode("c.txt", "l"));
         auto r = Op(merger::OpCreateFile, "c.txt", FileNode("c.txt", "r"));
         patch->Enqueue(merger::NewConflictOperation(FileNode("c.txt", "l"), merger::ConflictFileContent, l, r));
       },
       "Errors after filtering patch", false},
      {"empty patch", [](auto&, auto&, const merger::PatchPtr&) {}, "Empty Patch : nothing to do", false},
      {"empty after target filtering",
       [](auto& a, auto& b, const merger::PatchPtr& patch) {
         ASSERT_OK(a->Mkdir("same"));
         ASSERT_OK(b->Mkdir("same"));
         patch->Enqueue(Op(merger::OpCreateFolder, "same", a->Node("same")));
       },
       "Empty Patch after filtering", true},
  };
  auto logs = Logs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = logs->Lines().size();
    auto a = kit::New();
    auto b = kit::New({.sessions = true});
    auto patch = NewRecordingPatch(a, b);
    c.build(a, b, patch);
    Owner owner;
    owner.Attach(patch);
    auto journal = std::make_shared<Journal>(b);
    Processor p = FastProcessor();
    p.PatchListener = journal;
    merger::PatchPtr v = ProcessAndWait(p, patch, owner);

    // Done must carry the patch even when nothing was applied, since the owner waits for it. The
    // counts below show that neither a session nor a folder creation was started.
    EXPECT_EQ(v, patch);
    EXPECT_EQ(journal->Published().size(), c.published ? 1u : 0u);
    EXPECT_EQ(b->Count("StartSession"), 0);
    EXPECT_EQ(b->Count("CreateNode"), 0);
    EXPECT_EQ(CountLines(logs->Lines(), mark, c.logLine), 1u);
  }
}

// Runs the same patch with and without the checks. Without them, the folder that is already there
// stays in the patch and is created again, and no validation status is sent at the end.
TEST(Process, SkipTargetChecksNeitherFiltersNorValidates) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip" : "check");
    auto a = kit::New();
    auto b = kit::New();
    ASSERT_OK(a->Mkdir("same"));
    ASSERT_OK(b->Mkdir("same"));
    ASSERT_OK(a->PutFile("n.txt", "new"));
    auto patch = NewRecordingPatch(a, b);
    patch->Enqueue(Op(merger::OpCreateFolder, "same", a->Node("same")));
    patch->Enqueue(Op(merger::OpCreateFile, "n.txt", a->Node("n.txt")));
    Owner owner;
    owner.Attach(patch);
    Processor p = FastProcessor();
    p.SkipTargetChecks = skip;
    ProcessAndWait(p, patch, owner);

    EXPECT_EQ(b->GetFile("n.txt"), "new");
    // The folder already there is only dropped by the target filtering.
    EXPECT_EQ(b->Count("CreateNode"), skip ? 1 : 0);
    auto texts = patch->Texts();
    const bool validated = std::find(texts.begin(), texts.end(), "Modification correctly reported") != texts.end();
    EXPECT_EQ(validated, !skip);
    // The file counts 3 bytes and the folder 1, so the total is 4 when the folder stays in the
    // patch and 3 when filtering drops it. The start status comes first and therefore shows the
    // total after filtering.
    EXPECT_EQ(texts.front(), fmt::format("Start processing patch (total bytes {})", skip ? 4 : 3));
  }
}

// The target no longer shows what the patch did (the user renamed the moved
// file again meanwhile): the patch asks for another loop instead of ending
// as applied.
TEST(Process, AValidationThatCannotFindWhatThePatchDidAsksForAnotherLoop) {
  auto a = kit::New();
  auto b = kit::New();
  ASSERT_TRUE(b->PutFile("x.txt", "x").ok());
  ASSERT_TRUE(a->PutFile("z.txt", "z").ok());
  auto patch = NewRecordingPatch(a, b);
  std::atomic<int> changed{0}, nodeless{0};
  // The hook is called with a null operation when it concerns the patch as a whole. Counting both
  // the calls and the null ones proves below that there was exactly one call and that it named no
  // operation.
  patch->SetHooks({.targetChanged = [&](merger::Patch&, const rt::Context&, const OperationPtr& op) {
    ++changed;
    if (!op) ++nodeless;
  }});
  patch->Enqueue(MoveOp("x.txt", "y.txt", false));
  patch->Enqueue(Op(merger::OpCreateFile, "z.txt", a->Node("z.txt")));
  auto gate = b->HoldNth("GetWriterOn", 1);
  Owner owner;
  owner.Attach(patch);
  Processor p = FastProcessor();
  std::thread t([&] { p.Process(patch, nullptr); });
  gate->WaitReached();
  // Moves come before transfers, so y.txt exists once the first writer is asked for. Renaming it
  // while that transfer is held guarantees that validation looks for a file which is no longer
  // there.
  ASSERT_TRUE(b->MoveNode(rt::Background(), "y.txt", "w.txt").ok());
  gate->Release();
  ASSERT_TRUE(owner.done.Recv());
  t.join();

  EXPECT_EQ(b->GetFile("z.txt"), "z");
  auto texts = patch->Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Errors detected while validating patch"), texts.end()) << ::testing::PrintToString(texts);
  EXPECT_EQ(changed.load(), 1);
  EXPECT_EQ(nodeless.load(), 1);
}

// ---- final statuses and progress -------------------------------------------------------------

TEST(Process, DeletesAreNotRetriedAndNodelessDeletesAreSkipped) {
  auto a = kit::New();
  auto b = kit::New();
  const std::string uri = b->GetEndpointInfo().URI;
  ASSERT_OK(b->PutFile("x.txt", "x"));
  ASSERT_OK(b->PutFile("y.txt", "y"));
  b->FailNth("DeleteNode", 1, rt::Error::New("locked"));
  auto patch = NewRecordingPatch(a, b);
  auto failing = Op(merger::OpDelete, "x.txt", FileNode("x.txt", "x"));
  // Built without a node, unlike the delete above. It is passed over entirely: no call on the
  // target, no status, and not marked as processed.
  auto nodeless = Op(merger::OpDelete, "y.txt");
  patch->Enqueue(failing);
  patch->Enqueue(nodeless);
  Owner owner;
  owner.Attach(patch);
  Processor p = FastProcessor();
  ProcessAndWait(p, patch, owner);

  // One call in total covers both rules: the failed delete was not tried a second time, and the
  // one without a node never reached the target.
  EXPECT_EQ(b->Count("DeleteNode"), 1);
  ASSERT_TRUE(failing->GetStatus());
  EXPECT_EQ(failing->GetStatus()->String(), "Error while deleting file - x.txt - " + uri + " - ");
  EXPECT_FALSE(failing->IsProcessed());
  EXPECT_FALSE(nodeless->IsProcessed());
  EXPECT_FALSE(nodeless->GetStatus());
  EXPECT_TRUE(b->Exists("x.txt"));
  EXPECT_TRUE(b->Exists("y.txt"));
}

TEST(Process, ProgressStaysWithinZeroAndOne) {
  struct Case {
    const char* name;
    std::vector<std::string> contents;
    int64_t declaredSize;  // -1: the real size
    float wantEnd;
  };
  // Two empty files give a total of 0, so progress stays 0 rather than becoming 0 / 0. A declared
  // size of 10 with 5000 bytes sent would give 500 and is cut to 1. In the last case 4000 of 4000
  // bytes give exactly 1.
  const Case cases[] = {
      {"total of zero", {"", ""}, -1, 0.0f},
      {"sizes that undercount", {std::string(5000, 'u')}, 10, 1.0f},
      {"exact", {std::string(3000, 'e'), std::string(1000, 'f')}, -1, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = kit::New();
    auto b = kit::New();
    auto patch = NewRecordingPatch(a, b);
    for (size_t i = 0; i < c.contents.size(); ++i) {
      const std::string f = "p" + std::to_string(i);
      ASSERT_OK(a->PutFile(f, c.contents[i]));
      auto n = a->Node(f);
      if (c.declaredSize >= 0) n->set_size(c.declaredSize);
      patch->Enqueue(Op(merger::OpCreateFile, f, n));
    }
    Owner owner;
    owner.Attach(patch);
    Processor p = FastProcessor();
    p.SkipTargetChecks = true;  // declared sizes are wrong on purpose
    ProcessAndWait(p, patch, owner);

    auto statuses = patch->Statuses();
    ASSERT_FALSE(statuses.empty());
    for (const auto& s : statuses) {
      EXPECT_GE(s.Progress(), 0.0f) << s.String();
      EXPECT_LE(s.Progress(), 1.0f) << s.String();
      EXPECT_TRUE(std::isfinite(s.Progress())) << s.String();
    }
    auto done = StatusesOf(patch, "Transferred file");
    ASSERT_EQ(done.size(), c.contents.size());
    EXPECT_FLOAT_EQ(done.back().Progress(), c.wantEnd);
  }
}

// Many transfers on few slots, files of several reads each, one copy failing
// half-way: every transfer lands, never more than QueueSize at once, and each
// operation's statuses come in order (progress growing, a correction after
// the failed copy, the final status last) with the bytes counted once.
TEST(Process, TransfersOnFewSlotsReportTheirProgressInOrder) {
  struct Case {
    const char* name;
    int queueSize;
    int files;
    int failWriteAt;  // 0: no failure
  };
  const Case cases[] = {
      {"one slot", 1, 4, 0},
      {"three slots, twelve files", 3, 12, 0},
      // One slot: the take-back shows only in the failing file's statuses.
      {"a copy fails half-way and is retried", 1, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = kit::New();
    auto b = kit::New();
    const std::string uri = b->GetEndpointInfo().URI;
    auto patch = NewRecordingPatch(a, b);
    std::vector<std::string> files;
    for (int i = 0; i < c.files; ++i) {
      files.push_back("d/f" + std::to_string(i));
      // Two to four reads of the copy's buffer each.
      ASSERT_OK(a->PutFile(files.back(), std::string(static_cast<size_t>(40000 + 25000 * (i % 3)), static_cast<char>('a' + i))));
      patch->Enqueue(Op(merger::OpCreateFile, files.back(), a->Node(files.back())));
    }
    // The failure is tied to the n-th write on the whole target, whichever file makes it; the
    // single slot in that case keeps other transfers from running beside it.
    if (c.failWriteAt > 0) b->FailNth("Write", c.failWriteAt, rt::Error::New("disk hiccup"));
    Owner owner;
    owner.Attach(patch);
    Processor p = FastProcessor();
    p.SkipTargetChecks = true;
    p.QueueSize = c.queueSize;
    ProcessAndWait(p, patch, owner);

    EXPECT_FALSE(patch->HasErrors().has);
    EXPECT_EQ(kit::Diff(a->List(), b->List()), "") << b->Dump();
    EXPECT_LE(b->PeakWriters(), c.queueSize);
    EXPECT_GE(b->PeakWriters(), 1);
    int corrections = 0;
    for (const auto& f : files) {
      // The name is enclosed by separators on both sides, so "d/f1" does not also collect the
      // statuses of "d/f10" and "d/f11".
      const std::string suffix = " - " + f + " - " + uri;
      std::vector<model::Status> mine;
      for (const auto& s : patch->Statuses()) {
        if (s.String().ends_with(suffix)) mine.push_back(s);
      }
      ASSERT_FALSE(mine.empty());
      ASSERT_EQ(mine.back().String(), "Transferred file" + suffix);
      float last = 0;
      bool started = false;
      // Stops before the last status, which is the final one checked above. Writing i + 1 < size()
      // also keeps the loop from running when there is only one status.
      for (size_t i = 0; i + 1 < mine.size(); ++i) {
        const auto& s = mine[i];
        EXPECT_EQ(s.String(), "Transferring file" + suffix);
        // Progress is that of the whole patch, so other transfers can only raise it. A drop means
        // that the bytes of a failed copy were taken back, which should happen once in the failing
        // case and not at all otherwise.
        if (started && s.Progress() < last) ++corrections;
        last = s.Progress();
        started = true;
      }
      EXPECT_TRUE(started) << "no intermediate progress for " << f;
      EXPECT_GE(mine.back().Progress(), last);
    }
    EXPECT_EQ(corrections, c.failWriteAt > 0 ? 1 : 0);
    // Bytes taken back after the failed copy are not counted twice.
    EXPECT_FLOAT_EQ(StatusesOf(patch, "Transferred file").back().Progress(), 1.0f);
  }
}

// Silence concerns the log only. One transfer fails once and recovers, one succeeds and one delete
// fails: the log may show just the retry, while the patch still receives a status for each
// outcome.
TEST(Process, SilentProcessorLogsOnlyRetryFailures) {
  auto logs = Logs();
  const size_t mark = logs->Lines().size();
  auto a = kit::New();
  auto b = kit::New();
  ASSERT_OK(a->PutFile("ok.txt", "fine"));
  ASSERT_OK(a->PutFile("flaky.txt", "eventually"));
  ASSERT_OK(b->PutFile("stuck.txt", "s"));
  b->FailNth("GetWriterOn", 1, rt::Error::New("hiccup"));
  b->FailNth("DeleteNode", 1, rt::Error::New("locked"));
  auto patch = NewRecordingPatch(a, b);
  patch->Enqueue(Op(merger::OpCreateFile, "flaky.txt", a->Node("flaky.txt")));
  patch->Enqueue(Op(merger::OpCreateFile, "ok.txt", a->Node("ok.txt")));
  patch->Enqueue(Op(merger::OpDelete, "stuck.txt", FileNode("stuck.txt", "s")));
  Owner owner;
  owner.Attach(patch);
  Processor p = FastProcessor();
  p.Silent = true;
  p.QueueSize = 1;  // flaky.txt takes the first writer
  ProcessAndWait(p, patch, owner);

  auto lines = logs->Lines();
  EXPECT_EQ(CountLines(lines, mark, "Error while transferring file"), 1u);  // the retry's line
  EXPECT_EQ(CountLines(lines, mark, "Transferred file"), 0u);
  EXPECT_EQ(CountLines(lines, mark, "Error while deleting file"), 0u);
  EXPECT_EQ(b->GetFile("flaky.txt"), "eventually");
  EXPECT_EQ(b->GetFile("ok.txt"), "fine");
  // The statuses are there all the same.
  EXPECT_EQ(StatusesOf(patch, "Transferred file").size(), 2u);
  EXPECT_EQ(StatusesOf(patch, "Error while deleting file").size(), 1u);
}

TEST(Process, UuidRefreshRunsInTheBackground) {
  auto a = kit::New({.uuids = true});
  auto b = kit::New();
  ASSERT_OK(a->PutFile("docs/n.txt", "n"));
  ASSERT_OK(b->PutFile("docs/n.txt", "n"));
  ASSERT_OK(a->PutFile("docs/other.txt", "o"));
  auto patch = NewRecordingPatch(a, b);
  patch->Enqueue(Op(merger::OpCreateFile, "docs/other.txt", a->Node("docs/other.txt")));
  auto refresh = Op(merger::OpRefreshUuid, "docs/n.txt", a->Node("docs/n.txt"));
  // The refresh is attached and queued by hand instead of going through Enqueue like the transfer
  // before it.
  refresh->AttachToPatch(patch);
  patch->QueueOperation(refresh);
  Owner owner;
  owner.Attach(patch);
  Processor p = FastProcessor();
  p.SkipTargetChecks = true;
  ProcessAndWait(p, patch, owner);

  (void)testutil::WaitFor([&] { return a->Count("UpdateNodeUuid") > 0; }, kPatience);  // the count below tells
  EXPECT_EQ(a->Count("UpdateNodeUuid"), 1);
  // Even after the refresh has reached the source, the operation is not marked as processed: it
  // runs apart from the patch, which does not wait for its result.
  EXPECT_FALSE(refresh->IsProcessed());
  EXPECT_EQ(b->GetFile("docs/other.txt"), "o");
}

// ---- the connected processor ---------------------------------------------------------------------

// Collects lock events until the channel is closed.
class LockReader {
 public:
  explicit LockReader(rt::Chan<model::LockEvent> ch) : ch_(ch) {
    t_ = std::thread([this] {
      while (auto ev = ch_.Recv()) {
        std::lock_guard l(mu_);
        events_.push_back(*ev);
        cv_.notify_all();
      }
    });
  }
  // Closes the channel shared with the processor, not just a private handle. Leaving the reader's
  // scope is thus also how a test makes later lock events find a closed channel.
  ~LockReader() {
    ch_.Close();
    t_.join();
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return events_.size() >= n; });
  }
  std::vector<model::LockEvent> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  rt::Chan<model::LockEvent> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::LockEvent> events_;
  std::thread t_;
};

TEST(ConnectedProcessor, LocksAndUnlocksEveryWrittenPath) {
  auto logs = Logs();
  const size_t mark = logs->Lines().size();
  auto a = kit::New();
  auto b = kit::New({.echoTime = 1ms});
  ASSERT_OK(a->PutFile("d/f.txt", "f"));
  ASSERT_OK(b->PutFile("m.txt", "m"));
  ASSERT_OK(b->PutFile("g.txt", "g"));
  auto patch = NewRecordingPatch(a, b);
  patch->Enqueue(Op(merger::OpCreateFolder, "d", a->Node("d")));
  patch->Enqueue(Op(merger::OpCreateFile, "d/f.txt", a->Node("d/f.txt")));
  patch->Enqueue(MoveOp("m.txt", "n.txt", false));
  patch->Enqueue(Op(merger::OpDelete, "g.txt", FileNode("g.txt", "g")));
  Owner owner;
  owner.Attach(patch);

  auto cp = NewConnectedProcessor(rt::Background(), nullptr);
  // The connected processor has to be its own Locker, otherwise the steps would write without any
  // event reaching the echo filter.
  EXPECT_EQ(cp->Inner().Locker, cp.get());
  EXPECT_EQ(cp->Inner().QueueSize, 5);
  EXPECT_EQ(cp->PatchChan.Cap(), 1u);
  cp->Start();
  rt::Chan<model::LockEvent> locks(0);
  cp->SetLocksChan(locks);
  {
    LockReader reader(locks);
    ASSERT_TRUE(cp->PatchChan.Send(patch));
    owner.done.Recv();
    // Five paths locked (the move locks two), each unlocked after the echo time.
    ASSERT_TRUE(reader.WaitFor(10));
    // Multisets keep duplicates, so a path locked or unlocked twice makes the comparison fail; a
    // plain set would hide it.
    std::multiset<std::string> locked, unlocked;
    std::set<std::string> ids;
    for (const auto& ev : reader.Events()) {
      // The event names the written endpoint in its role as a source, because that is the side
      // whose watcher would echo the write. The cast yields the pointer of that base, so the same
      // base addresses are compared.
      EXPECT_EQ(ev.Source.get(), static_cast<model::PathSyncSource*>(b.get()));
      if (ev.Type == model::LockEventLock) {
        locked.insert(ev.Path);
        ids.insert(ev.OperationId);
      } else {
        unlocked.insert(ev.Path);
        EXPECT_EQ(ev.OperationId, "");
      }
    }
    const std::multiset<std::string> want{"d", "d/f.txt", "g.txt", "m.txt", "n.txt"};
    EXPECT_EQ(locked, want);
    EXPECT_EQ(unlocked, want);
    ASSERT_EQ(ids.size(), 1u);  // one id for the whole patch
    EXPECT_FALSE(ids.begin()->empty());
  }
  // m.txt was put on B only and then moved, so A has no n.txt. It is taken out of B's listing
  // before the comparison; everything else must match, including the absence of g.txt.
  EXPECT_EQ(kit::Diff(a->List(), [&] {
              auto l = b->List();
              l.erase("n.txt");
              return l;
            }()),
            "");
  cp->Stop();
  // The destructor waits for the patch loop, so the loop's last log line is certain to be there
  // when it is counted.
  cp.reset();  // joins the loop
  EXPECT_EQ(CountLines(logs->Lines(), mark, "Stop processing patches"), 1u);
}

// Targets with different echo times: an unlock goes when its own time is
// up, not after one asked for earlier with a longer time.
TEST(ConnectedProcessor, UnlocksGoInTheOrderTheyFallDue) {
  auto a = kit::New();
  auto slow = kit::New({.echoTime = 400ms});
  auto fast = kit::New({.echoTime = 1ms});
  auto toSlow = NewRecordingPatch(a, slow);
  auto toFast = NewRecordingPatch(a, fast);
  auto s1 = Op(merger::OpCreateFile, "s1.txt"), s2 = Op(merger::OpCreateFile, "s2.txt");
  auto f1 = Op(merger::OpCreateFile, "f1.txt"), f2 = Op(merger::OpCreateFile, "f2.txt");
  // Enqueueing ties each operation to its patch, which is how an unlock finds its target and that
  // target's echo time. Neither patch is ever processed.
  toSlow->Enqueue(s1);
  toSlow->Enqueue(s2);
  toFast->Enqueue(f1);
  toFast->Enqueue(f2);
  auto cp = NewConnectedProcessor(rt::Background(), nullptr);
  rt::Chan<model::LockEvent> locks(0);
  cp->SetLocksChan(locks);
  LockReader reader(locks);
  // The slow unlocks are asked for first but fall due after 400 ms, the fast ones after 1 ms. The
  // expected order is therefore f1, f2, s1, s2: by due time, and by order of request where the
  // delays are equal.
  cp->UnlockFile(s1, "s1.txt");
  cp->UnlockFile(s2, "s2.txt");
  cp->UnlockFile(f1, "f1.txt");
  cp->UnlockFile(f2, "f2.txt");
  ASSERT_TRUE(reader.WaitFor(4));
  std::vector<std::string> order;
  for (const auto& ev : reader.Events()) {
    EXPECT_EQ(ev.Type, model::LockEventUnlock);
    EXPECT_EQ(ev.OperationId, "");
    EXPECT_EQ(ev.Source.get(), static_cast<model::PathSyncSource*>(ev.Path[0] == 's' ? slow.get() : fast.get())) << ev.Path;
    order.push_back(ev.Path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"f1.txt", "f2.txt", "s1.txt", "s2.txt"}));
  cp->Stop();
}

TEST(ConnectedProcessor, AsynchronousTargetsGetNoLockEvents) {
  auto a = kit::New();
  auto b = kit::New({.asynchronous = true});
  ASSERT_OK(a->PutFile("f.txt", "f"));
  auto patch = NewRecordingPatch(a, b);
  patch->Enqueue(Op(merger::OpCreateFile, "f.txt", a->Node("f.txt")));
  patch->Enqueue(Op(merger::OpCreateFolder, "d", FolderNode("d")));
  Owner owner;
  owner.Attach(patch);
  // Stop is not called in this test, so the destructor has to end the loop by itself. The reader
  // is declared later and is destroyed first, which closes the lock channel before that.
  auto cp = NewConnectedProcessor(rt::Background(), nullptr);
  rt::Chan<model::LockEvent> locks(0);
  cp->SetLocksChan(locks);
  cp->Start();
  LockReader reader(locks);
  ASSERT_TRUE(cp->PatchChan.Send(patch));
  owner.done.Recv();
  // Locks are sent before the step returns, so any would be in by now.
  EXPECT_TRUE(reader.Events().empty());
  EXPECT_EQ(b->GetFile("f.txt"), "f");
}

TEST(ConnectedProcessor, StopCancelsThePatchInProgress) {
  auto a = kit::New();
  // The echo time is long enough for the unlock to be still pending, as a rule, when the reader
  // goes out of scope.
  auto b = kit::New({.echoTime = 20ms});
  ASSERT_OK(a->PutFile("f.txt", "f"));
  auto patch = NewRecordingPatch(a, b);
  patch->Enqueue(Op(merger::OpCreateFile, "f.txt", a->Node("f.txt")));
  Owner owner;
  owner.Attach(patch);
  auto cmd = model::Command::NewCommand();
  auto cp = NewConnectedProcessor(rt::Background(), cmd);
  cp->Inner().Timing.RetryTick = 1ms;
  rt::Chan<model::LockEvent> locks(0);
  cp->SetLocksChan(locks);
  auto gate = b->HoldNth("Write", 1);
  cp->Start();
  {
    LockReader reader(locks);
    ASSERT_TRUE(cp->PatchChan.Send(patch));
    gate->WaitReached();
    // The stop comes while the first write is held, so the context has already ended when the
    // write goes on. Releasing the gate first would let the transfer finish normally.
    cp->Stop();
    EXPECT_FALSE(cp->PatchChan.Send(patch));  // no more patches
    gate->Release();
    owner.done.Recv();
    // One event is enough: it is the lock, which was sent before the write began.
    ASSERT_TRUE(reader.WaitFor(1));
    // The reader closes the lock channel while the unlock event is still
    // delayed: the late send gives up without failing anything.
  }
  cp.reset();
  cmd->Stop();
  // The transfer's context ended before its writer closed: nothing half-done lands.
  EXPECT_FALSE(b->Exists("f.txt"));
}

TEST(ConnectedProcessor, StopEndsThePatchBetweenOperationsAndAppliesNoQueuedPatch) {
  auto a = kit::New();
  auto b = kit::New();
  ASSERT_OK(b->PutFile("keep.txt", "keep"));
  auto first = NewRecordingPatch(a, b);
  for (int i = 0; i < 20; ++i) {
    const std::string d = "d" + std::to_string(i);
    ASSERT_OK(a->PutFile(d + "/f.txt", d));
    first->Enqueue(Op(merger::OpCreateFolder, d, a->Node(d)));
    first->Enqueue(Op(merger::OpCreateFile, d + "/f.txt", a->Node(d + "/f.txt")));
  }
  first->Enqueue(Op(merger::OpDelete, "keep.txt", b->Node("keep.txt")));
  ASSERT_OK(a->PutFile("late/g.txt", "g"));
  auto queued = NewRecordingPatch(a, b);
  queued->Enqueue(Op(merger::OpCreateFolder, "late", a->Node("late")));
  queued->Enqueue(Op(merger::OpCreateFile, "late/g.txt", a->Node("late/g.txt")));
  Owner owner;
  owner.Attach(first);
  owner.Attach(queued);
  auto journal = std::make_shared<Journal>(b);
  auto cp = NewConnectedProcessor(rt::Background(), nullptr);
  cp->Inner().QueueSize = 1;  // one folder at a time: only the held one is under way
  cp->Inner().PatchListener = journal;
  // Holding the first creation leaves the patch with one operation under way and forty not
  // started, which is where the stop must take effect.
  auto gate = b->HoldNth("CreateNode", 1);
  cp->Start();
  ASSERT_TRUE(cp->PatchChan.Send(first));
  gate->WaitReached();
  // The loop has already taken the first patch, so this one fits into the channel's single place
  // and Send returns while the first is still held.
  ASSERT_TRUE(cp->PatchChan.Send(queued));  // waits behind the first
  cp->Stop();
  gate->Release();
  auto done1 = owner.done.Recv();
  // Both values arrive on the shared channel in processing order. The second proves that a patch
  // left in the queue still signals its owner although nothing of it is applied.
  auto done2 = owner.done.Recv();
  ASSERT_TRUE(cp->WaitFinished(kPatience));
  ASSERT_TRUE(done1 && done2);
  EXPECT_EQ(done1->get(), first.get());
  EXPECT_EQ(done2->get(), queued.get());

  // The folder under way when the stop came is the only write.
  EXPECT_EQ(b->Count("CreateNode"), 1) << b->Dump();
  EXPECT_EQ(b->Count("GetWriterOn"), 0);
  EXPECT_EQ(b->Count("DeleteNode"), 0);
  EXPECT_TRUE(b->Exists("keep.txt"));
  EXPECT_FALSE(b->Exists("late"));
  // Neither patch passes for applied, and the queued one never reached the journal.
  for (const auto& p : {first, queued}) {
    const auto errs = p->HasErrors();
    EXPECT_TRUE(errs.has);
    EXPECT_EQ(p->GetError().Message(), rt::ErrCanceled().Message());
  }
  ASSERT_EQ(journal->Published().size(), 1u);
  EXPECT_EQ(journal->Published().front().get(), first.get());
  size_t applied = 0;
  // At most one operation may count as processed: the folder whose creation was held. Whether it
  // is marked is left open, since the stop arrived during its step.
  for (const auto& op : first->OperationsByType({})) applied += op->IsProcessed();
  EXPECT_LE(applied, 1u);
}

TEST(ConnectedProcessor, StopEndsRetryWaitsAtOnce) {
  auto a = kit::New();
  auto b = kit::New();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) ASSERT_OK(a->PutFile(name, name));
  b->FailAlways("Write", rt::Error::New("read-only file system"));
  auto patch = NewRecordingPatch(a, b);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) patch->Enqueue(Op(merger::OpCreateFile, name, a->Node(name)));
  Owner owner;
  owner.Attach(patch);
  auto cp = NewConnectedProcessor(rt::Background(), nullptr);
  cp->Inner().Timing.RetryTick = 10ms;
  // With an hour of retry time the transfers cannot give up by themselves within the test, so a
  // quick end can only come from the stop.
  cp->Inner().Timing.RetryTimeout = std::chrono::hours(1);
  cp->Start();
  ASSERT_TRUE(cp->PatchChan.Send(patch));
  // Every transfer failed at least twice: all of them sit in their retry waits.
  for (int i = 0; i < 3000 && b->Count("Write") < 6; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(b->Count("Write"), 6);
  // Measured from just before Stop until the destructor has joined the loop. Done and the join
  // both have to come within five seconds, so no retry wait may be sat out.
  const auto stopped = rt::SteadyClock::now();
  cp->Stop();
  owner.done.Recv();
  cp.reset();
  EXPECT_LT(rt::SteadyClock::now() - stopped, std::chrono::seconds(5));
  EXPECT_FALSE(b->Exists("a.txt"));
}

}  // namespace
}  // namespace tulvo::proc

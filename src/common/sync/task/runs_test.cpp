#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/task/test_util.h"
#include "tests/testutil/status.h"

namespace tulvo::task {
namespace {

using namespace testing;

bool Contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(SyncRun, OneWayRunCopiesTheDifferences) {
  struct Case {
    std::string name;
    model::DirectionType dir;
  };
  for (const Case& c : {Case{"left to right", model::DirectionRight}, Case{"right to left", model::DirectionLeft}}) {
    SCOPED_TRACE(c.name);
    Owner owner;
    auto left = kit::New();
    auto right = kit::New();
    auto from = c.dir == model::DirectionRight ? left : right;
    auto to = c.dir == model::DirectionRight ? right : left;
    ASSERT_OK(from->PutFile("docs/a.txt", "hello"));
    ASSERT_OK(from->PutFile("docs/sub/b.txt", "world"));
    ASSERT_OK(from->PutFile("same.txt", "same"));
    ASSERT_OK(to->PutFile("same.txt", "same"));
    Task t(owner, left, right, c.dir);
    t.sync->Start(rt::Background(), Watches::Off);

    auto r = t.sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes);
    ASSERT_OK(r.Err) << r.Err.Message();
    ASSERT_TRUE(r.Patch);
    EXPECT_EQ(owner.NextDone(), r.Patch);
    EXPECT_EQ(kit::Diff(from->List(), to->List()), "") << to->Dump();
    EXPECT_TRUE(t.sync->Roots.empty());
    // The one patch carried only what was missing.
    auto published = t.listener->Entries();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].ops,
              (std::vector<std::string>{"CreateFile docs/a.txt", "CreateFile docs/sub/b.txt", "CreateFolder docs", "CreateFolder docs/sub"}));
  }
}

TEST(SyncRun, ProgressStatusesReachTheOwner) {
  Owner owner;
  auto left = kit::New();
  auto right = kit::New();
  for (int i = 0; i < 40; ++i) ASSERT_OK(left->PutFile("f" + std::to_string(i) + ".txt", std::string(100, 'x')));
  Task t(owner, left, right, model::DirectionRight);
  t.sync->Start(rt::Background(), Watches::Off);
  auto r = t.sync->Run(rt::Background(), RunMode::DryRun, RunScope::FullResync);
  ASSERT_OK(r.Err) << r.Err.Message();
  ASSERT_TRUE(owner.NextDone());
  // The total is the diff's last status.
  ASSERT_TRUE(owner.WaitFor([&] {
    const auto& s = owner.statusesLocked();
    return std::any_of(s.begin(), s.end(), [](const model::Status& x) { return x.String().starts_with("Analyzed ") && !x.String().ends_with("%)"); });
  }));
  auto texts = owner.StatusTexts();
  const std::string leftURI = left->GetEndpointInfo().URI, rightURI = right->GetEndpointInfo().URI;
  // Progress of the left side, thinned to steps above 5 points, with the
  // endpoint and an atomic ratio.
  std::vector<model::Status> progress;
  for (const auto& s : owner.Statuses())
    if (s.String().starts_with("Analyzed ") && s.String().ends_with("%)")) progress.push_back(s);
  ASSERT_GE(progress.size(), 10u) << ::testing::PrintToString(texts);
  EXPECT_LE(progress.size(), 20u);
  for (const auto& s : progress) {
    EXPECT_EQ(s.EndpointURI(), leftURI);
    EXPECT_TRUE(s.AtomicProgress());
    EXPECT_GT(s.Progress(), 0);
    EXPECT_LE(s.Progress(), 1);
  }
  EXPECT_GE(progress.back().Progress(), 0.9f);
  // The end of the diff: a reset per endpoint, then the total (every loader
  // status counts, the loaders' own messages too).
  auto it = std::find_if(texts.begin(), texts.end(), [](const std::string& x) { return x.starts_with("Analyzed ") && !x.ends_with("%)"); });
  ASSERT_NE(it, texts.end()) << ::testing::PrintToString(texts);
  EXPECT_GE(std::stoi(it->substr(9)), 40);
  const auto statuses = owner.Statuses();
  const size_t at = static_cast<size_t>(it - texts.begin());
  ASSERT_GE(at, 2u);
  std::vector<std::string> resets = {statuses[at - 2].EndpointURI(), statuses[at - 1].EndpointURI()};
  std::sort(resets.begin(), resets.end());
  std::vector<std::string> uris = {leftURI, rightURI};
  std::sort(uris.begin(), uris.end());
  EXPECT_EQ(resets, uris);
  EXPECT_EQ(statuses[at - 1].String(), "");
  EXPECT_EQ(statuses[at - 1].Progress(), 0);
}

TEST(SyncRun, OneWayDryRunWritesNothing) {
  Owner owner;
  auto left = kit::New();
  auto right = kit::New();
  ASSERT_OK(left->PutFile("a.txt", "a"));
  ASSERT_OK(right->PutFile("old.txt", "old"));
  Task t(owner, left, right, model::DirectionRight);
  t.sync->Start(rt::Background(), Watches::Off);
  auto before = right->List();
  auto r = t.sync->Run(rt::Background(), RunMode::DryRun, RunScope::FullResync);
  ASSERT_OK(r.Err) << r.Err.Message();
  auto done = owner.NextDone();
  ASSERT_EQ(done, r.Patch);
  EXPECT_EQ(OpLines(done), (std::vector<std::string>{"CreateFile a.txt", "Delete old.txt"}));
  EXPECT_EQ(kit::Diff(before, right->List()), "");
  EXPECT_TRUE(t.listener->Entries().empty()) << "the processor got the dry run's patch";
}

TEST(SyncRun, OneWayRunWithAFailingRootRunsTheOthers) {
  Owner owner;
  auto left = kit::New();
  auto right = kit::New();
  for (auto p : {"a/1.txt", "b/2.txt", "c/3.txt"}) ASSERT_OK(left->PutFile(p, p));
  for (auto p : {"a", "b", "c"}) ASSERT_OK(right->Mkdir(p));
  Task t(owner, left, right, model::DirectionRight);
  t.sync->SetFilters(std::vector<std::string>{"a", "b", "c"}, {});
  t.sync->Start(rt::Background(), Watches::Off);
  left->FailNth("Walk", 2, rt::Error::New("walk broke"));  // the second root's walk of the left side
  auto r = t.sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes);
  ASSERT_FALSE(r.Err.ok());
  EXPECT_EQ(r.Err.Message(), "walk broke");
  ASSERT_TRUE(r.Patch);
  auto ops = OpLines(r.Patch);
  EXPECT_TRUE(Contains(ops, "CreateFile a/1.txt")) << ::testing::PrintToString(ops);
  EXPECT_TRUE(Contains(ops, "CreateFile c/3.txt")) << ::testing::PrintToString(ops);
  // Not processed; the owner gets the error and the patch.
  EXPECT_EQ(owner.NextDone(), r.Patch);
  EXPECT_TRUE(t.listener->Entries().empty());
  EXPECT_FALSE(right->Exists("a/1.txt"));
  EXPECT_TRUE(owner.WaitFor([&] {
    const auto& s = owner.statusesLocked();
    return std::any_of(s.begin(), s.end(), [](const model::Status& x) { return x.IsError() && x.Progress() == 1; });
  }));
}

// ---- two-way ----------------------------------------------------------------------------

struct TwoWay : ::testing::Test {
  std::string dir = TempDir();
  Owner owner;
  std::shared_ptr<kit::KitEndpoint> left = kit::New();
  std::shared_ptr<kit::KitEndpoint> right = kit::New();
  std::shared_ptr<agent::endpoint::SnapshotFactory> factory = NewFactory(dir, left, right);
  std::unique_ptr<Task> t;

  void SetUp() override {
    ASSERT_OK(left->PutFile("a.txt", "a"));
    ASSERT_OK(left->PutFile("docs/d.txt", "d"));
    ASSERT_OK(right->PutFile("b.txt", "b"));
    t = std::make_unique<Task>(owner, left, right, model::DirectionBi, factory);
    t->sync->Start(rt::Background(), Watches::Off);
  }
  void TearDown() override {
    t.reset();
    (void)factory->Close(rt::Background());  // tear-down; the tests checked what they wrote
    std::filesystem::remove_all(dir);
  }
  // An ordinary run, waited for until the processor finished its patch.
  merger::PatchPtr RunAndWait(RunScope scope = RunScope::Changes) {
    auto r = t->sync->Run(rt::Background(), RunMode::Apply, scope);
    EXPECT_OK(r.Err) << r.Err.Message();
    auto done = owner.NextDone();
    EXPECT_EQ(done, r.Patch);
    return done;
  }
};

TEST_F(TwoWay, FirstRunDiffsLiveAndCapturesThenOnlyChangesFollow) {
  RunAndWait();
  EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << right->Dump();
  const std::vector<std::string> all = {"a.txt", "b.txt", "docs", "docs/d.txt"};
  EXPECT_EQ(SnapshotPaths(*factory, left), all);
  EXPECT_EQ(SnapshotPaths(*factory, right), all);

  // Changes on both sides since: only they travel, deletions included.
  ASSERT_OK(left->PutFile("n1.txt", "n1"));
  ASSERT_TRUE(left->Remove("a.txt"));
  ASSERT_OK(right->PutFile("docs/n2.txt", "n2"));
  auto p = RunAndWait();
  ASSERT_TRUE(p);
  auto published = t->listener->Entries();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].ops, (std::vector<std::string>{"CreateFile docs/n2.txt <=", "CreateFile n1.txt =>", "Delete a.txt =>"}));
  EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << right->Dump();
  EXPECT_FALSE(right->Exists("a.txt"));
  const std::vector<std::string> now = {"b.txt", "docs", "docs/d.txt", "docs/n2.txt", "n1.txt"};
  EXPECT_EQ(SnapshotPaths(*factory, left), now);
  EXPECT_EQ(SnapshotPaths(*factory, right), now);

  // Nothing changed: nothing to publish.
  RunAndWait();
  EXPECT_EQ(t->listener->Entries().size(), 2u);
}

TEST_F(TwoWay, DryRunReturnsTheFinishedPatchAndWritesNothing) {
  auto leftBefore = left->List(), rightBefore = right->List();
  auto r = t->sync->Run(rt::Background(), RunMode::DryRun, RunScope::FullResync);
  ASSERT_OK(r.Err) << r.Err.Message();
  auto done = owner.NextDone();
  ASSERT_EQ(done, r.Patch);
  EXPECT_EQ(OpLines(done), (std::vector<std::string>{"CreateFile a.txt =>", "CreateFile b.txt <=", "CreateFile docs/d.txt =>",
                                                     "CreateFolder docs =>"}));
  EXPECT_EQ(kit::Diff(leftBefore, left->List()), "");
  EXPECT_EQ(kit::Diff(rightBefore, right->List()), "");
  EXPECT_TRUE(t->listener->Entries().empty());
  EXPECT_TRUE(SnapshotPaths(*factory, left).empty());

  // A dry run from snapshots does not capture them either.
  RunAndWait();
  ASSERT_OK(left->PutFile("later.txt", "later"));
  r = t->sync->Run(rt::Background(), RunMode::DryRun, RunScope::Changes);
  ASSERT_OK(r.Err) << r.Err.Message();
  EXPECT_EQ(OpLines(owner.NextDone()), (std::vector<std::string>{"CreateFile later.txt =>"}));
  EXPECT_FALSE(Contains(SnapshotPaths(*factory, left), "later.txt"));
  EXPECT_FALSE(right->Exists("later.txt"));
}

TEST_F(TwoWay, ForcedRunDiffsLiveAndCapturesOnlySnapshotsNeverTaken) {
  // A full resync in place of a first run that never finished: the empty
  // snapshots are captured once the patch was applied, like a first run's.
  RunAndWait(RunScope::FullResync);
  EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << right->Dump();
  const std::vector<std::string> all = {"a.txt", "b.txt", "docs", "docs/d.txt"};
  EXPECT_EQ(SnapshotPaths(*factory, left), all);
  EXPECT_EQ(SnapshotPaths(*factory, right), all);

  // Snapshots already taken are not captured again by a forced run: the
  // left side's new file is recorded only where the run wrote it.
  ASSERT_OK(left->PutFile("later.txt", "later"));
  RunAndWait(RunScope::FullResync);
  EXPECT_EQ(right->GetFile("later.txt"), "later");
  EXPECT_FALSE(Contains(SnapshotPaths(*factory, left), "later.txt"));
}

TEST_F(TwoWay, AConflictHoldsBackItsPathAloneAndTheNextRunAppliesItOnceResolved) {
  RunAndWait();
  const auto leftSnap = SnapshotPaths(*factory, left);
  const auto rightSnap = SnapshotPaths(*factory, right);
  // A new file on the left, and a path that is a file on one side and a
  // folder on the other: the merge holds that path back.
  ASSERT_OK(left->PutFile("new.txt", "new"));
  ASSERT_OK(left->PutFile("x", "file"));
  ASSERT_OK(right->Mkdir("x"));
  auto p = RunAndWait();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->HasErrors().has);
  EXPECT_EQ(right->GetFile("new.txt"), "new");
  EXPECT_EQ(left->GetFile("x"), "file");
  EXPECT_TRUE(right->Exists("x"));
  // Neither side's snapshot takes the path in conflict.
  auto without = [](std::vector<std::string> paths, const std::string& p) {
    paths.erase(std::remove(paths.begin(), paths.end(), p), paths.end());
    return paths;
  };
  EXPECT_EQ(without(SnapshotPaths(*factory, left), "new.txt"), leftSnap);
  EXPECT_EQ(without(SnapshotPaths(*factory, right), "new.txt"), rightSnap);

  // Once the clash is gone the held-back change arrives.
  ASSERT_TRUE(right->Remove("x"));
  RunAndWait();
  EXPECT_EQ(right->GetFile("new.txt"), "new");
  EXPECT_EQ(right->GetFile("x"), "file");
  EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << right->Dump();
}

TEST_F(TwoWay, FailedProcessingKeepsTheSnapshotsAndTheNextRunAppliesTheChanges) {
  RunAndWait();
  const auto leftSnap = SnapshotPaths(*factory, left);
  ASSERT_OK(left->PutFile("new.txt", "new"));
  ASSERT_TRUE(left->Remove("docs/d.txt"));
  right->FailAlways("GetWriterOn", rt::Error::New("disk full"));
  right->FailAlways("DeleteNode", rt::Error::New("read-only"));
  auto p = RunAndWait();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->HasErrors().has);
  EXPECT_EQ(SnapshotPaths(*factory, left), leftSnap);

  right->ClearFaults();
  RunAndWait();
  EXPECT_EQ(right->GetFile("new.txt"), "new");
  EXPECT_FALSE(right->Exists("docs/d.txt"));
  EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << right->Dump();
}

TEST_F(TwoWay, ChangesMadeWhileALoopIsAppliedReachTheOtherSideWithTheNextLoop) {
  RunAndWait();
  // The loop has a file to bring to the left side; while it writes it, and
  // so after the loop read the right side, the right side changes again.
  ASSERT_OK(right->PutFile("r1.txt", "r1"));
  auto writing = left->HoldNth("GetWriterOn", 1);
  auto r = t->sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes);
  ASSERT_OK(r.Err) << r.Err.Message();
  writing->WaitReached();
  ASSERT_OK(right->PutFile("late.txt", "late"));
  ASSERT_OK(right->PutFile("b.txt", "b, edited"));
  ASSERT_TRUE(right->Remove("docs/d.txt"));
  writing->Release();
  EXPECT_EQ(owner.NextDone(), r.Patch);
  EXPECT_EQ(left->GetFile("r1.txt"), "r1");

  RunAndWait();
  EXPECT_EQ(left->GetFile("late.txt"), "late");
  EXPECT_EQ(left->GetFile("b.txt"), "b, edited");
  EXPECT_FALSE(left->Exists("docs/d.txt"));
  EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << left->Dump();
  // The snapshots follow both sides again: nothing more to do.
  const size_t published = t->listener->Entries().size();
  RunAndWait();
  EXPECT_EQ(t->listener->Entries().size(), published);
}

TEST_F(TwoWay, UnreadableSnapshotFallsBackToALiveDiffWithoutCapture) {
  RunAndWait();
  ASSERT_OK(left->PutFile("n.txt", "n"));
  // The right side's snapshot file cannot be opened any more.
  ASSERT_OK(factory->Close(rt::Background()));
  std::filesystem::remove(std::filesystem::path(dir) / "snapshot-right");
  std::filesystem::create_directory(std::filesystem::path(dir) / "snapshot-right");
  RunAndWait();
  EXPECT_EQ(right->GetFile("n.txt"), "n");
  EXPECT_FALSE(Contains(SnapshotPaths(*factory, left), "n.txt"));
}

// Real folders: a full resync of two synced folders takes the checksum of a
// file whose size and time still match its snapshot, and reads only the
// others. A same-size rewrite with its old time put back is therefore not
// seen; a file whose time moved is.
TEST(SyncRun, ForcedTwoWayRunOfFoldersReadsOnlyFilesChangedSinceTheSnapshots) {
  namespace fs = std::filesystem;
  const fs::path base = TempDir();
  const fs::path l = base / "L", r = base / "R", snaps = base / "snapshots";
  fs::create_directories(l);
  fs::create_directories(r);
  fs::create_directories(snaps);
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write(l / "same-time.txt", "aaaa");
  write(l / "new-time.txt", "bbbb");
  auto left = filesystem::NewFSClient(l.string(), {});
  auto right = filesystem::NewFSClient(r.string(), {});
  ASSERT_TRUE(left && right);
  auto factory = NewFactory(snaps.string(), *left, *right);
  {
    Owner owner;
    Task t(owner, *left, *right, model::DirectionBi, factory);
    t.sync->Start(rt::Background(), Watches::Off);
    auto first = t.sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes);
    ASSERT_TRUE(first.Err.ok()) << first.Err.Message();
    ASSERT_TRUE(owner.NextDone());
    ASSERT_EQ(read(r / "same-time.txt"), "aaaa");

    const auto kept = fs::last_write_time(l / "same-time.txt");
    write(l / "same-time.txt", "AAAA");
    fs::last_write_time(l / "same-time.txt", kept);
    write(l / "new-time.txt", "BBBB");
    fs::last_write_time(l / "new-time.txt", fs::last_write_time(l / "new-time.txt") + std::chrono::seconds(10));

    auto forced = t.sync->Run(rt::Background(), RunMode::Apply, RunScope::FullResync);
    ASSERT_TRUE(forced.Err.ok()) << forced.Err.Message();
    auto done = owner.NextDone();
    ASSERT_TRUE(done);
    const auto ops = OpLines(done);
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [](const std::string& s) { return s.find("new-time.txt") != std::string::npos; }))
        << ::testing::PrintToString(ops);
    EXPECT_FALSE(std::any_of(ops.begin(), ops.end(), [](const std::string& s) { return s.find("same-time.txt") != std::string::npos; }))
        << ::testing::PrintToString(ops);
    EXPECT_EQ(read(r / "same-time.txt"), "aaaa");
  }
  (void)factory->Close(rt::Background());  // tear-down; the test checked what it wrote
  fs::remove_all(base);
}

// Real folders, one task run without watchers (as on an endpoint that
// cannot be watched): the first snapshots come from what the first run read
// and wrote, not from a walk after it.
struct FirstRunOfFolders : ::testing::Test {
  std::filesystem::path base = TempDir();
  std::filesystem::path l = base / "L", r = base / "R";
  std::shared_ptr<filesystem::FSClient> left, right;
  std::shared_ptr<agent::endpoint::SnapshotFactory> factory;

  void SetUp() override {
    std::filesystem::create_directories(l);
    std::filesystem::create_directories(r);
    std::filesystem::create_directories(base / "snapshots");
    auto lc = filesystem::NewFSClient(l.string(), {});
    auto rc = filesystem::NewFSClient(r.string(), {});
    ASSERT_TRUE(lc && rc);
    left = *lc;
    right = *rc;
    factory = NewFactory((base / "snapshots").string(), left, right);
  }
  void TearDown() override {
    (void)factory->Close(rt::Background());  // tear-down; the tests checked what they wrote
    std::filesystem::remove_all(base);
  }
  static void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // One line per entry: what a later run compares (an identity file's time
  // is not: the endpoint records it with its folder's).
  static std::vector<std::string> Entries(model::PathSyncSource& src) {
    std::vector<std::string> out;
    std::mutex mu;
    rt::Error err = src.Walk(
        [&](const std::string& path, const model::NodePtr& n, const rt::Error& e) {
          if (!n || !e.ok()) return;
          std::string line = fmt::format("{} {} {} {} {}", path, static_cast<int>(n->type()), n->etag(), n->size(), n->uuid());
          if (n->type() == ::tree::LEAF && path.find(".dovra") == std::string::npos) line += fmt::format(" {}", n->mtime());
          std::lock_guard g(mu);
          out.push_back(line);
        },
        "/", true);
    EXPECT_TRUE(err.ok()) << err.Message();
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Edits made after the first run read a side, each to a file both sides
// held already (the run copies it nowhere). A
// snapshot walked after the run would take both for synced, and no later
// run would carry them over.
class EditOnPublish : public merger::PatchListener {
 public:
  explicit EditOnPublish(std::function<void()> edit) : edit_(std::move(edit)) {}
  void PublishPatch(const merger::PatchPtr&) override { std::call_once(once_, edit_); }

 private:
  std::once_flag once_;
  std::function<void()> edit_;
};

TEST_F(FirstRunOfFolders, SnapshotsHoldWhatAWalkOfEachSideFinds) {
  Write(l / "a.txt", "a");
  Write(l / "docs/d.txt", "dd");
  Write(l / "docs/deep/e.txt", "eee");
  Write(l / "both.txt", "same");
  Write(r / "both.txt", "same");
  Write(r / "b.txt", "bbbb");
  Write(r / "docs/r.txt", "rrrrr");
  Write(r / "only-right/x.txt", "x");
  Owner owner;
  {
    Task t(owner, left, right, model::DirectionBi, factory);
    t.sync->Start(rt::Background(), Watches::Off);
    auto first = t.sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes);
    ASSERT_TRUE(first.Err.ok()) << first.Err.Message();
    ASSERT_TRUE(owner.NextDone());
  }
  for (const auto& side : {left, right}) {
    auto snap = factory->Load(side);
    ASSERT_TRUE(snap && *snap);
    const auto walked = Entries(*side);
    EXPECT_EQ(Entries(**snap), walked) << side->GetEndpointInfo().URI;
    EXPECT_GE(walked.size(), 14u);  // 6 files and 3 folders, each folder with its identity file
  }
}

TEST_F(FirstRunOfFolders, EditsMadeWhileTheFirstRunIsAppliedTravelWithTheNextRun) {
  Write(l / "both.txt", "s1");
  Write(r / "both.txt", "s1");
  Write(l / "also-both.txt", "t1");
  Write(r / "also-both.txt", "t1");
  Write(l / "new.txt", "copied");
  Owner owner;
  Task t(owner, left, right, model::DirectionBi, factory);
  t.sync->SetPatchListener(std::make_shared<EditOnPublish>([&] {
    Write(l / "both.txt", "edited on the left");
    Write(r / "also-both.txt", "edited on the right");
  }));
  t.sync->Start(rt::Background(), Watches::Off);
  auto first = t.sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes);
  ASSERT_TRUE(first.Err.ok()) << first.Err.Message();
  ASSERT_TRUE(owner.NextDone());
  ASSERT_EQ(Read(r / "new.txt"), "copied");

  auto next = t.sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes);
  ASSERT_TRUE(next.Err.ok()) << next.Err.Message();
  ASSERT_TRUE(owner.NextDone());
  EXPECT_EQ(Read(r / "both.txt"), "edited on the left");
  EXPECT_EQ(Read(l / "also-both.txt"), "edited on the right");
}

// ---- progress --------------------------------------------------------------------------

model::Status NodeStatus(const std::string& uri, ::tree::NodeType type, int64_t size) {
  auto n = std::make_shared<::tree::Node>();
  n->set_type(type);
  n->set_size(size);
  return model::NewProcessingStatus("loaded").SetEndpoint(uri).SetNode(n);
}

TEST(SyncRun, IndexProgress) {
  // With a size total of 1000: the first status comes with the node that
  // takes the counted size above 50 bytes.
  model::EndpointRootStat st;
  st.HasSizeInfo = true;
  st.Size = 1000;
  EXPECT_FALSE(testing::Internals::IndexProgress(NodeStatus("u", ::tree::LEAF, 30), st));
  EXPECT_FALSE(testing::Internals::IndexProgress(NodeStatus("u", ::tree::LEAF, 20), st));  // 50: not above
  auto first = testing::Internals::IndexProgress(NodeStatus("u", ::tree::LEAF, 1), st);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "Analyzed 3 nodes (5%)");
  EXPECT_FLOAT_EQ(first->Progress(), 0.051f);
  EXPECT_TRUE(first->AtomicProgress());
  EXPECT_EQ(first->EndpointURI(), "u");
  // The next one needs five more points.
  EXPECT_FALSE(testing::Internals::IndexProgress(NodeStatus("u", ::tree::LEAF, 40), st));     // 91 bytes
  EXPECT_TRUE(testing::Internals::IndexProgress(NodeStatus("u", ::tree::COLLECTION, 0), st));  // 127 bytes

  // Counting: a folder adds 36, a file its size, a status without node only a child.
  model::EndpointRootStat c;
  (void)testing::Internals::IndexProgress(NodeStatus("u", ::tree::COLLECTION, 999), c);  // only the counts are checked
  (void)testing::Internals::IndexProgress(NodeStatus("u", ::tree::LEAF, 10), c);  // only the counts are checked
  (void)testing::Internals::IndexProgress(model::NewProcessingStatus("loader message").SetEndpoint("u"), c);  // only the counts are checked
  EXPECT_EQ(c.PgSize, 46);
  EXPECT_EQ(c.PgChildren, 3);
  EXPECT_EQ(c.PgFolders, 1);
  EXPECT_EQ(c.PgFiles, 1);

  // Without totals: every 100 nodes.
  model::EndpointRootStat none;
  std::vector<std::string> emitted;
  for (int i = 0; i < 300; ++i) {
    if (auto x = testing::Internals::IndexProgress(NodeStatus("u", ::tree::LEAF, 1), none)) {
      emitted.push_back(x->String());
      EXPECT_EQ(x->Progress(), 0);
    }
  }
  EXPECT_EQ(emitted, (std::vector<std::string>{"Analyzed 100 nodes", "Analyzed 200 nodes", "Analyzed 300 nodes"}));

  // Children totals; a zero total emits nothing; progress never passes 1.
  model::EndpointRootStat kids;
  kids.HasChildrenInfo = true;
  kids.Files = 2;
  kids.Folders = 0;
  auto k1 = testing::Internals::IndexProgress(NodeStatus("u", ::tree::LEAF, 1), kids);
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->String(), "Analyzed 1 nodes (50%)");
  auto k2 = testing::Internals::IndexProgress(NodeStatus("u", ::tree::LEAF, 1), kids);
  ASSERT_TRUE(k2);
  EXPECT_EQ(k2->String(), "Analyzed 2 nodes (100%)");
  EXPECT_FALSE(testing::Internals::IndexProgress(NodeStatus("u", ::tree::LEAF, 1), kids));
  model::EndpointRootStat zero;
  zero.HasSizeInfo = true;
  zero.HasChildrenInfo = true;
  EXPECT_FALSE(testing::Internals::IndexProgress(NodeStatus("u", ::tree::LEAF, 1), zero));
}

}  // namespace
}  // namespace tulvo::task

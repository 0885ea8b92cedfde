/*
 * Drives BoltSnapshot through its public calls with scripted sources in temporary folders, and
 * checks what it answers as well as what its file holds. The usual path is to open a snapshot,
 * fill it with Capture, change it by creations, deletions or moves, and read it back with Walk or
 * LoadNode, often after closing and reopening. Creations wait in a batch or session, so when a
 * flush or Close happens decides what a read may see. The file is locked while a snapshot has it
 * open, so Close must come before the helpers that open it directly. Two crash tests instead kill
 * a helper process and inspect the file it left.
 */
#include "common/sync/endpoints/snapshot/snapshot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/boltdb/boltdb.h"
#include "common/proto/tree/node.h"
#include "common/sync/endpoints/snapshot/dir_source_testutil.h"
#include "rt/context.h"
#include "tests/testutil/child.h"
#include "tests/testutil/smaps.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/wait.h"

extern char** environ;

namespace tulvo::snapshot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using TempDir = ::tulvo::testutil::TempDir;

// The defaults matter to the tests: an mtime of 0 is never newer than another creation's, and the
// non-empty etag "e" tells a captured or created node from a made-up folder, whose etag is "-1".
model::NodePtr N(std::string path, ::tree::NodeType type = ::tree::LEAF, int64_t mtime = 0, std::string etag = "e") {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(std::move(path));
  n->set_type(type);
  n->set_mtime(mtime);
  n->set_etag(std::move(etag));
  return n;
}
// Stands for a folder that really exists at the source. The uuid is derived from the path, so
// Folder("a/x") carries "uuid-a/x", and a test can tell from it whether this record survived or
// was replaced by a made-up folder, which has no uuid.
model::NodePtr Folder(std::string path, std::string uuid = "") {
  auto n = N(std::move(path), ::tree::COLLECTION, 100, "");
  n->set_uuid(uuid.empty() ? "uuid-" + n->path() : uuid);
  return n;
}

// An endpoint that reports a fixed list, walked by plain prefix.
class ListSource final : public model::PathSyncSource {
 public:
  // When err is set, Walk reports only the error, with an empty path and a null node, whatever the
  // other two fields hold.
  struct Entry {
    std::string path;
    model::NodePtr node;
    rt::Error err;
  };
  std::vector<Entry> entries;
  rt::Error walkErr;  // returned after reporting every entry

  ListSource() = default;
  explicit ListSource(std::vector<model::NodePtr> nodes) {
    for (auto& n : nodes) entries.push_back({n->path(), n, {}});
  }
  model::EndpointInfo GetEndpointInfo() override { return {.URI = "list://"}; }
  rt::Result<model::NodePtr> LoadNode(const rt::Context&, const std::string&, bool) override {
    return rt::Unexpected(rt::ErrNotExist());
  }
  // The root's own entry is reported along with what is below it. The added slash keeps siblings
  // out: root "a" passes "a" and "a/1" but not "ab". Entries come in list order, unsorted, and the
  // recursion flag is ignored, so a test decides exactly what Capture receives.
  rt::Error Walk(const model::WalkNodesFunc& fn, const std::string& root, bool) override {
    for (const auto& e : entries) {
      if (root != "/" && e.path != root && !e.path.starts_with(root + "/")) continue;
      fn(!e.err.ok() ? "" : e.path, !e.err.ok() ? nullptr : e.node, e.err);
    }
    // Returned only after the whole list was reported, so a test with walkErr set makes Capture
    // fail when it has already received every node.
    return walkErr;
  }
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string&) override {
    return rt::Unexpected(rt::Error::New("not.implemented"));
  }
};

std::shared_ptr<ListSource> Source(std::vector<model::NodePtr> nodes) { return std::make_shared<ListSource>(std::move(nodes)); }

// noSync is forced on, whatever the options passed in say. A failed open is recorded as a test
// failure and gives a null pointer, which a test must check before going on if it wants to end
// cleanly.
std::shared_ptr<BoltSnapshot> Open(const std::string& dir, Options o = {}, const std::string& name = "left") {
  o.noSync = true;
  auto s = NewBoltSnapshot(dir, name, o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// Creations only leave the batch at Close or at 500 nodes.
Options Held() {
  Options o;
  // An hour outlasts any test here, so the quiet-time write cannot slip in between a creation and
  // the check that it is still held.
  o.batchDelay = 1h;
  return o;
}

// Any error, from an entry or from the walk as a whole, fails the test. The result keeps the order
// in which Walk reported the entries, so comparing it with a list also checks that keys come in
// byte order: "a/x" before "ab", because '/' sorts before 'b'.
std::vector<std::pair<std::string, model::NodePtr>> WalkAll(BoltSnapshot& s, const std::string& root = "/", bool recursive = true) {
  std::vector<std::pair<std::string, model::NodePtr>> out;
  auto e = s.Walk([&](const std::string& p, const model::NodePtr& n, const rt::Error& err) {
    EXPECT_OK(err);
    out.emplace_back(p, n);
  }, root, recursive);
  EXPECT_OK(e) << e.Message();
  return out;
}

std::vector<std::string> Keys(BoltSnapshot& s, const std::string& root = "/", bool recursive = true) {
  std::vector<std::string> keys;
  for (auto& [k, n] : WalkAll(s, root, recursive)) keys.push_back(k);
  return keys;
}

// What the file holds, read with the key-value layer (the snapshot closed).
struct FileContent {
  std::vector<std::string> buckets;
  std::vector<std::string> snapshotKeys;
};
// Opens the file on its own, so a snapshot still holding it would make this wait five seconds and
// then fail. Only keys are collected and no value is decoded, so an entry that a walk passes over,
// such as an undecodable one, is still listed.
FileContent ReadFile(const std::string& file) {
  FileContent c;
  auto db = boltdb::Open(file, 0644, {.timeout = 5s});
  EXPECT_TRUE(db.has_value());
  if (!db) return c;
  EXPECT_OK((*db)->View([&](boltdb::Tx& tx) -> rt::Error {
    if (rt::Error e = tx.ForEach([&](const std::string& name, boltdb::Bucket&) -> rt::Error {
          c.buckets.push_back(name);
          return {};
        });
        !e.ok())
      return e;
    // A file that was never captured has no such bucket; snapshotKeys then stays empty and that is
    // not an error.
    if (auto* b = tx.Bucket(kSnapshotBucket)) {
      return b->ForEach([&](const std::string& k, const std::optional<std::string>&) -> rt::Error {
        c.snapshotKeys.push_back(k);
        return {};
      });
    }
    return {};
  }));
  return c;
}

// Writes raw values into the file's "snapshot" bucket (the snapshot closed).
void PutRaw(const std::string& file, const std::string& bucket, const std::string& key, const std::string& value) {
  // The value goes in as given, into whichever bucket the caller names, which is created if
  // absent. Tests use this to plant what the snapshot would not write itself: undecodable bytes,
  // or a capture bucket left behind.
  auto db = boltdb::Open(file, 0644, {.timeout = 5s});
  ASSERT_TRUE(db.has_value());
  auto e = (*db)->Update([&](boltdb::Tx& tx) -> rt::Error {
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (!b) return b.error();
    return (*b)->Put(key, value);
  });
  ASSERT_OK(e) << e.Message();
}

// The stored node, or an empty node (and a test failure) when it cannot be read.
::tree::Node Stored(BoltSnapshot& s, const std::string& path) {
  auto n = s.LoadNode(rt::Background(), path);
  if (!n) {
    ADD_FAILURE() << path << ": " << n.error().Message();
    return {};
  }
  return **n;
}

// The exact record a missing parent gets: path, folder type and etag "-1", nothing else. Tests
// compare the serialized bytes, so a uuid or a time on a made-up folder would already count as a
// difference.
std::string MadeUpFolderForTest(const std::string& path) {
  ::tree::Node n;
  n.set_path(path);
  n.set_type(::tree::COLLECTION);
  n.set_etag("-1");
  return n.SerializeAsString();
}

bool SameNode(const ::tree::Node& a, const ::tree::Node& b) { return a.SerializeAsString() == b.SerializeAsString(); }

const auto kCtx = rt::Background();

// ---- before and at the first capture -------------------------------------------

TEST(SnapshotFile, NewFileHoldsNothingUntilCaptured) {
  TempDir dir;
  auto s = Open(dir.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsEmpty());
  auto info = s->GetEndpointInfo();
  EXPECT_EQ(info.URI, "snapshot://left");
  EXPECT_FALSE(info.RequiresNormalization || info.RequiresFoldersRescan || info.IsAsynchronous);
  EXPECT_EQ(info.EchoTime, rt::Duration::zero());
  EXPECT_TRUE(info.Ignores.empty());
  EXPECT_EQ(s->FilePath(), dir.path() + "/snapshot-left");

  auto root = s->LoadNode(kCtx, "/");
  ASSERT_TRUE(root.has_value());
  // The root needs no stored entry: it is answered even before a capture, with a node that holds
  // nothing but its path.
  EXPECT_TRUE(SameNode(**root, [] { ::tree::Node n; n.set_path("/"); return n; }()));

  auto missing = s->LoadNode(kCtx, "a/b");
  ASSERT_FALSE(missing.has_value());
  const auto* rec = missing.error().As<rt::RPCError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Id, "not.found");
  EXPECT_EQ(rec->Code, 404);
  EXPECT_EQ(rec->Detail, "node not found in snapshot a/b");
  EXPECT_EQ(rec->Status, "Not Found");
  // One error serves two kinds of caller: those that read the RPC fields and those that only ask
  // whether the node does not exist. Both views have to hold.
  EXPECT_TRUE(rt::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            R"({"id":"not.found","code":404,"detail":"node not found in snapshot a/b","status":"Not Found"})");

  EXPECT_TRUE(Keys(*s).empty());
  // Deletions and moves need the captured tree and are refused without it, while a batched
  // creation is accepted. Once a session is started below, a creation is refused too.
  EXPECT_EQ(s->DeleteNode(kCtx, "a"), ErrNoRootBucket());
  EXPECT_EQ(s->MoveNode(kCtx, "a", "b"), ErrNoRootBucket());
  EXPECT_OK(s->CreateNode(kCtx, N("a.txt"), false));  // batch mode: nothing to keep in step
  auto w = s->Watch("/");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "not.implemented");

  auto session = s->StartSession(kCtx, nullptr, false);
  ASSERT_TRUE(session.has_value());
  // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ((*session)->uuid().size(), 36u);
  EXPECT_EQ(s->CreateNode(kCtx, N("b.txt"), false), ErrNoRootBucket());
  EXPECT_OK(s->FlushSession(kCtx, (*session)->uuid()));

  EXPECT_OK(s->Capture(kCtx, Source({}), {}));
  // Capturing an empty source still ends the empty state, so IsEmpty tells whether a first capture
  // is due, not whether there are nodes.
  EXPECT_FALSE(s->IsEmpty());
  EXPECT_TRUE(Keys(*s).empty());
  ASSERT_OK(s->Close());

  auto content = ReadFile(dir.path() + "/snapshot-left");
  // The capture's working bucket must be gone after a successful capture, leaving only the
  // finished tree.
  EXPECT_EQ(content.buckets, std::vector<std::string>{"snapshot"});
  EXPECT_TRUE(content.snapshotKeys.empty());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/snapshot-left").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SnapshotFile, ExistingFileNeverCapturedIsNotEmptyButHoldsNothing) {
  TempDir dir;
  ASSERT_OK(Open(dir.path())->Close());
  auto s = Open(dir.path());
  // The file already existed when it was opened, which is enough for IsEmpty to be false although
  // it holds no tree. Calls that need the tree still fail as they do on a new file.
  EXPECT_FALSE(s->IsEmpty());
  EXPECT_FALSE(s->LoadNode(kCtx, "a").has_value());
  EXPECT_EQ(s->DeleteNode(kCtx, "a"), ErrNoRootBucket());
  ASSERT_OK(s->Close());
  EXPECT_TRUE(ReadFile(s->FilePath()).buckets.empty());
}

// ---- capture -------------------------------------------------------------------------

TEST(SnapshotCapture, StoresEveryReportedNodeWithoutItsMetadata) {
  TempDir dir;
  auto s = Open(dir.path());
  auto a = Folder("a");
  auto f = N("a/f.txt", ::tree::LEAF, 7, "etag-f");
  f->set_uuid("uuid-f");
  f->set_size(12);
  f->set_mode(0644);
  (*f->mutable_metastore())["name"] = "\"f.txt\"";
  f->add_commits()->set_uuid("commit-1");
  auto src = Source({a, f});
  // A single entry that cannot be read does not fail the capture; it is passed over and the others
  // are stored. Only an error returned by the walk itself makes Capture fail, as the next failure
  // test shows.
  src->entries.push_back({"", nullptr, rt::Error::New("permission denied")});
  ASSERT_OK(s->Capture(kCtx, src, {}));

  EXPECT_EQ(Keys(*s), (std::vector<std::string>{"a", "a/f.txt"}));
  auto got = s->LoadNode(kCtx, "a/f.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE((*got)->metastore().empty());
  ::tree::Node want(*f);
  // The metastore is the one field dropped on the way in. The byte comparison shows that the rest,
  // including uuid, size, mode and commits, is stored as reported.
  want.clear_metastore();
  EXPECT_TRUE(SameNode(**got, want));
  EXPECT_EQ(f->metastore().size(), 1u) << "the source's node is left as it was";

  // A second capture replaces the whole tree.
  ASSERT_OK(s->Capture(kCtx, Source({Folder("b"), N("b/g.txt")}), {}));
  EXPECT_EQ(Keys(*s), (std::vector<std::string>{"b", "b/g.txt"}));
  EXPECT_FALSE(s->LoadNode(kCtx, "a").has_value());
  ASSERT_OK(s->Close());
  EXPECT_EQ(ReadFile(s->FilePath()).buckets, std::vector<std::string>{"snapshot"});
}

TEST(SnapshotCapture, WalksOnlyTheGivenPaths) {
  TempDir dir;
  auto s = Open(dir.path());
  auto src = Source({Folder("a"), N("a/1"), Folder("b"), N("b/2"), Folder("c"), N("c/3")});
  // For the root "a" the source reports a and a/1, for "c" it reports c and c/3. Nothing of b is
  // asked for, so b must not appear in the stored tree.
  ASSERT_OK(s->Capture(kCtx, src, {"a", "c"}));
  EXPECT_EQ(Keys(*s), (std::vector<std::string>{"a", "a/1", "c", "c/3"}));
}

TEST(SnapshotCapture, FailureKeepsThePreviousTree) {
  struct Case {
    const char* name;
    rt::Error walkErr;
    bool cancel;
  };
  const rt::Error boom = rt::Error::New("walk failed");
  for (const auto& c : {Case{"walk error", boom, false}, Case{"cancelled", {}, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto s = Open(dir.path());
    ASSERT_OK(s->Capture(kCtx, Source({Folder("kept"), N("kept/x")}), {}));

    std::vector<model::NodePtr> many;
    // Enough nodes that a failure at the end of the walk comes after a good part of the new tree
    // has been handed over. The old tree must still be the one that is read, and no working bucket
    // may stay behind.
    for (int i = 0; i < 2500; ++i) many.push_back(N("new/" + std::to_string(i)));
    auto src = Source(many);
    src->walkErr = c.walkErr;
    auto cc = rt::WithCancel(kCtx);
    // Cancelled before Capture starts, so the outcome does not depend on timing.
    if (c.cancel) cc.cancel();
    auto err = s->Capture(cc.ctx, src, {});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err, c.cancel ? rt::ErrCanceled() : boom);
    EXPECT_EQ(Keys(*s), (std::vector<std::string>{"kept", "kept/x"}));
    ASSERT_OK(s->Close());
    EXPECT_EQ(ReadFile(s->FilePath()).buckets, std::vector<std::string>{"snapshot"});
  }
}

TEST(SnapshotCapture, RemovesACaptureLeftHalfWay) {
  TempDir dir;
  const std::string file = dir.path() + "/snapshot-left";
  ASSERT_OK(Open(dir.path())->Close());
  // Imitates a process that ended during a capture. If the next capture wrote on top of this
  // bucket instead of clearing it, "stale" would show up in the new tree beside "fresh".
  PutRaw(file, kCaptureBucket, "stale", N("stale")->SerializeAsString());
  auto s = Open(dir.path());
  ASSERT_OK(s->Capture(kCtx, Source({N("fresh")}), {}));
  EXPECT_EQ(Keys(*s), std::vector<std::string>{"fresh"});
  ASSERT_OK(s->Close());
  EXPECT_EQ(ReadFile(file).buckets, std::vector<std::string>{"snapshot"});
}

TEST(SnapshotCapture, LargeTreeIsStoredWhole) {
  TempDir dir;
  Options o;
  o.initialMapSize = size_t{1} << 20;  // makes the capture grow the map several times
  auto s = Open(dir.path(), o);
  std::vector<model::NodePtr> many;
  for (int i = 0; i < 20000; ++i) {
    auto n = N(fmt::format("d{:02}/f{:05}", i % 50, i), ::tree::LEAF, i, std::string(64, 'x'));
    many.push_back(n);
  }
  ASSERT_OK(s->Capture(kCtx, Source(many), {}));
  auto all = WalkAll(*s);
  ASSERT_EQ(all.size(), many.size());
  // The key follows from the loop: 12307 % 50 is 7, so node 12307 is d07/f12307, and its mtime is
  // the same number. A node stored under another's key would be noticed.
  auto n = s->LoadNode(kCtx, "d07/f12307");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ((*n)->mtime(), 12307);
}

TEST(SnapshotCapture, RealFolderSurvivesAKilledProcess) {
  TempDir data, snaps;
  const fs::path root = data.path();
  fs::create_directories(root / "docs" / "deep");
  fs::create_directories(root / "empty");
  std::ofstream(root / "docs" / "a.txt") << "alpha";
  std::ofstream(root / "docs" / "deep" / "b.bin") << std::string(3000, 'b');
  std::ofstream(root / "top.md") << "# top";

  {
    ::tulvo::testutil::Child helper(TULVO_SNAPSHOT_CRASH_HELPER, {data.path(), snaps.path()});
    // The helper prints "ready" only after one creation is flushed and a second one is held, so
    // the kill hits a known state. Killing earlier would leave it to chance which creations
    // reached the file.
    ASSERT_TRUE(helper.ReadUntil([](const std::string& line) { return line == "ready"; })) << "helper ended early";
    helper.Kill();
  }

  // What the folder walk reports, plus the flushed creation and its made-up
  // parent; the creation held in the session was lost with the process.
  std::vector<std::pair<std::string, std::string>> want;
  testutil::DirSource src(data.path());
  ASSERT_OK(src.Walk([&](const std::string& p, const model::NodePtr& n, const rt::Error&) {
    ::tree::Node copy(*n);
    copy.clear_metastore();
    want.emplace_back(p, copy.SerializeAsString());
  }, "/", true));
  // The folder walk gives docs, docs/a.txt, docs/deep, docs/deep/b.bin, empty and top.md. The root
  // itself is not among them.
  ASSERT_EQ(want.size(), 6u);
  want.emplace_back("extra", MadeUpFolderForTest("extra"));
  auto created = N("extra/new.txt", ::tree::LEAF, 42, "abc");
  want.emplace_back("extra/new.txt", created->SerializeAsString());
  // The two added entries belong before top.md in key order, which is the order the snapshot
  // reports, so the list has to be sorted before comparing.
  std::sort(want.begin(), want.end());

  auto s = Open(snaps.path());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->IsEmpty());
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& [k, n] : WalkAll(*s)) got.emplace_back(k, n->SerializeAsString());
  EXPECT_EQ(got, want);
}

TEST(SnapshotCapture, KilledWhileCapturingLeavesOneWholeTree) {
  // The helper captures a tree of several write chunks over and over; killed
  // at whatever point it has reached, the file must hold one generation
  // whole, no older than the last one reported, and nothing else once opened.
  constexpr int kNodes = 3500;
  // Shared by all rounds, so the second and third helper start on the file the previous kill left,
  // whatever state that is in.
  TempDir snaps;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int reported = 0;
    {
      ::tulvo::testutil::Child helper(TULVO_SNAPSHOT_CRASH_HELPER, {"captures", snaps.path(), std::to_string(kNodes)});
      ASSERT_TRUE(helper.ReadUntil([&](const std::string& line) {
        if (!line.starts_with("captured ")) return false;
        reported = std::stoi(line.substr(9));
        // Waiting for the second generation means there is already a whole tree for the helper to
        // replace when it is killed. The number is read after the nine characters of "captured ".
        return reported >= 2;
      })) << "helper ended early";
      helper.Kill();
    }
    auto s = Open(snaps.path());
    ASSERT_TRUE(s);
    std::map<std::string, int> etags;
    for (auto& [k, n] : WalkAll(*s)) etags[n->etag()]++;
    // Every file of a generation carries the same etag, so two different etags would mean that
    // parts of two captures were mixed. The count then shows that none of the 3500 files is
    // missing.
    ASSERT_EQ(etags.size(), 1u) << "generations mixed";
    EXPECT_EQ(etags.begin()->second, kNodes);
    const int stored = std::stoi(etags.begin()->first.substr(1));
    EXPECT_GE(stored, reported);
    // The helper can be killed between storing a generation and printing its line. With "captured
    // 2" the last line read, the file may therefore hold g3.
    EXPECT_LE(stored, reported + 1);
    ASSERT_OK(s->Close());
    EXPECT_EQ(ReadFile(s->FilePath()).buckets, std::vector<std::string>{"snapshot"});
  }
}

// ---- reading ---------------------------------------------------------------------

// a, a/x, a/x/y, ab, b.txt, and an undecodable a/bad.
std::shared_ptr<BoltSnapshot> ReadFixture(const TempDir& dir) {
  auto s = Open(dir.path());
  EXPECT_OK(s->Capture(kCtx, Source({Folder("a"), Folder("a/x"), N("a/x/y"), Folder("ab"), N("b.txt")}), {}));
  EXPECT_OK(s->Close());
  // Written behind the snapshot's back, because a captured node always decodes. The snapshot is
  // closed before and reopened after, as the two cannot have the file open together.
  PutRaw(s->FilePath(), kSnapshotBucket, "a/bad", std::string("\xff\xff\xff", 3));
  return Open(dir.path());
}

// A loop reads whole snapshots of both sides: what a walk or a count of the
// root read does not stay in the process's resident size.
TEST(SnapshotRead, WholeReadsLetGoOfThePagesTheyRead) {
  TempDir dir;
  Options o;
  o.initialMapSize = size_t{64} << 20;  // no growth, which would map the file anew
  auto s = Open(dir.path(), o);
  std::vector<model::NodePtr> many;
  for (int i = 0; i < 40000; ++i) many.push_back(N(fmt::format("d{:02}/f{:05}", i % 50, i), ::tree::LEAF, i, std::string(400, 'x')));
  ASSERT_OK(s->Capture(kCtx, Source(many), {}));
  // The values alone are 40000 times 400 bytes, 16 million; keys and the other fields take the
  // file past 16 MiB. The limit of 8 MiB below is thus less than half the file, and a read that
  // left its pages mapped in would exceed it.
  ASSERT_GT(fs::file_size(s->FilePath()), uintmax_t{16} << 20);
  const std::vector<std::pair<std::string, std::function<void()>>> reads{
      {"recursive walk", [&] { EXPECT_EQ(WalkAll(*s).size(), many.size()); }},
      {"count of the root", [&] {
         auto root = s->LoadNode(kCtx, "/", true);
         ASSERT_TRUE(root.has_value());
         int64_t files = 0;
         EXPECT_OK(tree::GetMeta(**root, "RecursiveChildrenFiles", files));
         EXPECT_EQ(files, 40000);
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    read();
    EXPECT_LT(::tulvo::testutil::MappedRssKiB(s->FilePath()), 8 * 1024) << "the read kept what it read";
  }
}

TEST(SnapshotRead, WalkSelectsByRootAndDepth) {
  TempDir dir;
  auto s = ReadFixture(dir);
  struct Case {
    std::string root;
    bool recursive;
    std::vector<std::string> want;
  };
  // The root of a walk is never in its own result. Slashes around it are ignored, an empty root
  // means the whole tree, and "a" does not match "ab". The undecodable a/bad is left out without
  // an error, and a root with no entries gives an empty walk.
  const std::vector<Case> cases{
      {"a", false, {"a/x"}},
      {"/a/", false, {"a/x"}},
      {"a", true, {"a/x", "a/x/y"}},
      {"a/x", true, {"a/x/y"}},
      {"/", false, {"a", "ab", "b.txt"}},
      {"", true, {"a", "a/x", "a/x/y", "ab", "b.txt"}},
      {"missing", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + (c.recursive ? " recursive" : ""));
    auto walked = WalkAll(*s, c.root, c.recursive);
    std::vector<std::string> keys;
    for (auto& [k, n] : walked) {
      keys.push_back(k);
      EXPECT_EQ(n->path(), k);
    }
    EXPECT_EQ(keys, c.want);
  }
  auto bad = s->LoadNode(kCtx, "a/bad");
  ASSERT_FALSE(bad.has_value());
  // A caller that took a damaged entry for a missing one would treat the file as deleted, so the
  // two errors must stay distinguishable.
  EXPECT_EQ(bad.error().As<rt::RPCError>(), nullptr) << "a decoding failure is not a missing node";
}

// Many paths at once answer as each would alone, in their order, held
// changes included; a closed snapshot refuses each.
TEST(SnapshotRead, LoadNodesAnswersAsLoadNodeForEachPath) {
  TempDir dir;
  auto s = ReadFixture(dir);
  ASSERT_TRUE(s->StartSession(kCtx, nullptr, false).has_value());
  ASSERT_OK(s->DeleteNode(kCtx, "ab"));  // held until a read
  const std::vector<std::string> paths{"b.txt", "a/x/y", "missing", "/", "a/bad", "ab", "a", "b.txt"};
  std::vector<std::pair<size_t, rt::Result<model::NodePtr>>> got;
  // This has to come before the single reads below: it is the first read after the deletion, so it
  // alone has to bring the held change into effect. The list also covers a repeated path, the
  // root, a missing path and an undecodable entry.
  s->LoadNodes(kCtx, paths, [&](size_t i, const rt::Result<model::NodePtr>& n) { got.emplace_back(i, n); });
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(got[i].first, i);
    auto alone = s->LoadNode(kCtx, paths[i]);
    ASSERT_EQ(got[i].second.has_value(), alone.has_value());
    if (alone) {
      ASSERT_TRUE(*got[i].second && *alone);
      EXPECT_EQ((*got[i].second)->SerializeAsString(), (*alone)->SerializeAsString());
      EXPECT_NE(*got[i].second, *alone) << "each answer is a record of its own";
    } else {
      EXPECT_EQ(got[i].second.error().Message(), alone.error().Message());
      EXPECT_EQ(rt::IsNotExist(got[i].second.error()), rt::IsNotExist(alone.error()));
    }
  }
  EXPECT_FALSE(got[5].second.has_value()) << "the held deletion applies first";
  ASSERT_OK(s->Close());
  got.clear();
  // A closed snapshot still calls back once for each path, so a caller that counts answers gets
  // them all.
  s->LoadNodes(kCtx, {"a", "/"}, [&](size_t i, const rt::Result<model::NodePtr>& n) { got.emplace_back(i, n); });
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [i, n] : got) EXPECT_EQ(n.error(), ErrClosed()) << i;
}

TEST(SnapshotRead, WalkFunctionMayWriteToTheSnapshot) {
  TempDir dir;
  auto s = Open(dir.path());
  ASSERT_OK(s->Capture(kCtx, Source({N("a"), N("b"), N("c")}), {}));
  auto e = s->Walk([&](const std::string& p, const model::NodePtr&, const rt::Error&) {
    // The new keys sort after "c", so a walk that followed the live tree would meet "moved/a" and
    // move it again to "moved/moved/a". The expected keys show each entry moved once. The walk
    // must also not hold anything that the move would wait for.
    EXPECT_OK(s->MoveNode(kCtx, p, "moved/" + p));
  }, "/", true);
  EXPECT_OK(e);
  EXPECT_EQ(Keys(*s), (std::vector<std::string>{"moved/a", "moved/b", "moved/c"}));
}

TEST(SnapshotRead, ExtendedStatsCountWhatIsBelow) {
  TempDir dir;
  auto s = Open(dir.path());
  auto f1 = N("a/f1");
  f1->set_size(10);
  auto f2 = N("a/g/f2");
  f2->set_size(5);
  auto top = N("top.txt");
  top->set_size(7);
  // The folders' identity files, one recorded as a file and one without a
  // type, are none of the counted ones.
  auto marker = N("a/.dovra");
  marker->set_size(36);
  auto untyped = N("a/g/.dovra", ::tree::UNKNOWN);
  untyped->set_size(36);
  ASSERT_OK(s->Capture(kCtx, Source({Folder("a"), marker, f1, Folder("a/g"), untyped, f2, top}), {}));
  struct Case {
    std::string path;
    int64_t size, files, folders;
  };
  // For the root, 10 + 5 + 7 is 22 bytes in three files, with a and a/g as folders. For a it is 10
  // + 5, two files and the folder a/g. The 36-byte identity files appear in no figure. A file has
  // nothing below it, so its own size is not counted either.
  for (const auto& c : {Case{"/", 22, 3, 2}, Case{"a", 15, 2, 1}, Case{"a/g", 5, 1, 0}, Case{"top.txt", 0, 0, 0}}) {
    SCOPED_TRACE(c.path);
    auto n = s->LoadNode(kCtx, c.path, true);
    ASSERT_TRUE(n.has_value());
    // Starting at -1 shows that a zero was really stored in the node and is not just a variable
    // left untouched.
    int64_t size = -1, files = -1, folders = -1;
    EXPECT_OK(tree::GetMeta(**n, "RecursiveChildrenSize", size));
    EXPECT_OK(tree::GetMeta(**n, "RecursiveChildrenFiles", files));
    EXPECT_OK(tree::GetMeta(**n, "RecursiveChildrenFolders", folders));
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(folders, c.folders);
  }
  auto plain = s->LoadNode(kCtx, "a");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE((*plain)->metastore().empty());
}

// ---- creations -----------------------------------------------------------------------

TEST(SnapshotCreate, BatchKeepsTheNewestNodeOfAPath) {
  TempDir dir;
  auto s = Open(dir.path(), Held());
  ASSERT_OK(s->Capture(kCtx, Source({}), {}));
  struct Case {
    std::string path;
    int64_t first, second;
    std::string want;  // etag of the survivor
  };
  // Within a batch a later creation wins only if its mtime is strictly greater. At 7 against 7 the
  // first one stays.
  const std::vector<Case> cases{
      {"older-second", 10, 5, "first"},
      {"newer-second", 5, 10, "second"},
      {"same-time", 7, 7, "first"},
  };
  for (const auto& c : cases) {
    ASSERT_OK(s->CreateNode(kCtx, N(c.path, ::tree::LEAF, c.first, "first"), false));
    // The last argument differs from the first call, yet the times alone decide: in "older-second"
    // the first node survives although this call passes true.
    ASSERT_OK(s->CreateNode(kCtx, N(c.path, ::tree::LEAF, c.second, "second"), true));
  }
  EXPECT_TRUE(Keys(*s).empty()) << "nothing is written before the batch is";
  ASSERT_OK(s->Close());
  s = Open(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto n = s->LoadNode(kCtx, c.path);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ((*n)->etag(), c.want);
  }
}

TEST(SnapshotCreate, BatchIsWrittenAfterAQuietTimeOrAtFiveHundred) {
  TempDir dir;
  {
    auto s = Open(dir.path());  // the default 300 ms
    ASSERT_OK(s->Capture(kCtx, Source({}), {}));
    ASSERT_OK(s->CreateNode(kCtx, N("soon"), false));
    EXPECT_TRUE(::tulvo::testutil::WaitFor([&] { return s->LoadNode(kCtx, "soon").has_value(); }));
  }
  TempDir dir2;
  auto s = Open(dir2.path(), Held());
  ASSERT_OK(s->Capture(kCtx, Source({}), {}));
  // With an hour of batch delay only the count can cause the write, so the nodes turning up proves
  // the limit of 500.
  for (int i = 0; i < 500; ++i) ASSERT_OK(s->CreateNode(kCtx, N(fmt::format("n{:03}", i)), false));
  size_t seen = 0;
  (void)::tulvo::testutil::WaitFor([&] { return (seen = Keys(*s).size()) >= 500; });  // the count below tells
  EXPECT_EQ(seen, 500u);
}

TEST(SnapshotCreate, MissingParentsAreMadeUp) {
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "session" : "batch");
    TempDir dir;
    auto s = Open(dir.path(), Held());
    // The folder a exists, so only a/b and a/b/c are to be made up for the file below. The uuid
    // "real-a" shows afterwards that the existing record was not overwritten.
    ASSERT_OK(s->Capture(kCtx, Source({Folder("a", "real-a")}), {}));
    if (session) {
      ASSERT_TRUE(s->StartSession(kCtx, nullptr, false).has_value());
    }
    auto node = N("a/b/c/d.txt", ::tree::LEAF, 5, "d");
    (*node->mutable_metastore())["k"] = "1";
    ASSERT_OK(s->CreateNode(kCtx, node, false));
    ASSERT_OK(s->CreateNode(kCtx, N("a/b/e.txt"), false));
    ASSERT_OK(s->CreateNode(kCtx, N("top.txt"), false));
    EXPECT_EQ(node->metastore().size(), 1u) << "the caller's node is not changed";
    // The node is still held at this point. The stored etag must be "d", so the snapshot has to
    // keep a copy of its own and not the caller's pointer.
    node->set_etag("changed after the call");
    ASSERT_OK(s->Close());

    s = Open(dir.path());
    EXPECT_EQ(Keys(*s), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/d.txt", "a/b/e.txt", "top.txt"}));
    EXPECT_EQ(Stored(*s, "a").uuid(), "real-a");
    for (const char* p : {"a/b", "a/b/c"}) {
      EXPECT_EQ(Stored(*s, p).SerializeAsString(), MadeUpFolderForTest(p)) << p;
    }
    auto d = Stored(*s, "a/b/c/d.txt");
    EXPECT_EQ(d.etag(), "d");
    EXPECT_TRUE(d.metastore().empty());
  }
}

TEST(SnapshotCreate, MadeUpFolderNeverReplacesARealOne) {
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "session" : "batch");
    TempDir dir;
    auto s = Open(dir.path(), Held());
    ASSERT_OK(s->Capture(kCtx, Source({}), {}));
    if (session) {
      ASSERT_TRUE(s->StartSession(kCtx, nullptr, false).has_value());
    }
    // The folder's child first (its parent made up), then the folder itself
    // with no time, then another child.
    ASSERT_OK(s->CreateNode(kCtx, N("x/1"), false));
    auto x = Folder("x", "real-x");
    // A made-up folder has no time either, so comparing times gives a tie, and in a tie the first
    // one stays. The real folder must win because it is real, not because it is newer.
    x->set_mtime(0);
    ASSERT_OK(s->CreateNode(kCtx, x, false));
    ASSERT_OK(s->CreateNode(kCtx, N("x/2"), false));
    ASSERT_OK(s->Close());
    s = Open(dir.path());
    EXPECT_EQ(Stored(*s, "x").uuid(), "real-x");
  }
}

TEST(SnapshotSession, CreationsWaitForTheFlush) {
  TempDir dir;
  auto s = Open(dir.path(), Held());
  ASSERT_OK(s->Capture(kCtx, Source({}), {}));
  auto session = s->StartSession(kCtx, nullptr, true);
  ASSERT_TRUE(session.has_value());
  const std::string id = (*session)->uuid();

  ASSERT_OK(s->CreateNode(kCtx, N("one"), false));
  EXPECT_FALSE(s->LoadNode(kCtx, "one").has_value());
  ASSERT_OK(s->FlushSession(kCtx, id));
  // In session mode a read does not push out held creations; they become visible only after
  // FlushSession, FinishSession or Close.
  EXPECT_TRUE(s->LoadNode(kCtx, "one").has_value());

  ASSERT_OK(s->CreateNode(kCtx, N("two"), false));
  ASSERT_OK(s->FinishSession(kCtx, id));
  EXPECT_TRUE(s->LoadNode(kCtx, "two").has_value());

  // Still in session mode after the finish: held until the next flush.
  ASSERT_OK(s->CreateNode(kCtx, N("three"), false));
  EXPECT_FALSE(s->LoadNode(kCtx, "three").has_value());

  // A new session keeps what the previous one still held.
  auto next = s->StartSession(kCtx, nullptr, true);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE((*next)->uuid(), id);
  // The creation was made under the earlier session, yet flushing with the new id writes it: held
  // creations belong to the snapshot, not to a session.
  ASSERT_OK(s->FlushSession(kCtx, (*next)->uuid()));
  EXPECT_TRUE(s->LoadNode(kCtx, "three").has_value());

  // Close writes what is held.
  ASSERT_OK(s->CreateNode(kCtx, N("four"), false));
  ASSERT_OK(s->Close());
  s = Open(dir.path());
  EXPECT_EQ(Keys(*s), (std::vector<std::string>{"four", "one", "three", "two"}));
}

// A file whose map cannot grow, mostly filled by a captured tree: 500 more
// nodes (what makes the auto-batcher write at once) do not fit until the
// fill is deleted.
struct FullFile {
  // With 4 KiB pages this is 768 pages. The fill takes 300 of them and the new nodes would need
  // 500 more, 800 in all, so they cannot be written. Without the fill they fit easily.
  static constexpr size_t kMap = size_t{3} << 20;
  static std::string Big(char c) { return std::string(4000, c); }  // one overflow page each

  TempDir dir;
  std::shared_ptr<BoltSnapshot> s;
  explicit FullFile(Options o = Held()) {
    o.initialMapSize = kMap;
    o.maxMapSize = kMap;
    s = Open(dir.path(), o);
    // The spare node exists only to give Free something for its second deletion.
    std::vector<model::NodePtr> fill{Folder("fill"), N("spare")};
    for (int i = 0; i < 300; ++i) fill.push_back(N(fmt::format("fill/{:03}", i), ::tree::LEAF, 0, Big('f')));
    EXPECT_OK(s->Capture(kCtx, Source(fill), {}));
  }
  void CreateTooMany() {
    for (int i = 0; i < 500; ++i) ASSERT_OK(s->CreateNode(kCtx, N(fmt::format("new/{:03}", i), ::tree::LEAF, 0, Big('n')), false));
  }
  // The store reuses the pages a commit freed only from the commit after the
  // next one on, hence the second deletion; the read after each writes it
  // (in session mode deletions are held until something depends on them).
  void Free() {
    ASSERT_OK(s->DeleteNode(kCtx, "fill"));
    EXPECT_FALSE(s->LoadNode(kCtx, "fill").has_value());
    ASSERT_OK(s->DeleteNode(kCtx, "spare"));
    EXPECT_FALSE(s->LoadNode(kCtx, "spare").has_value());
  }
  // The walk does not report its own root, so the made-up folder "new" is not counted and a full
  // write gives 500, not 501.
  size_t NewNodes() { return Keys(*s, "new").size(); }
};

TEST(SnapshotSession, FailedFlushKeepsItsCreations) {
  FullFile f;
  auto session = f.s->StartSession(kCtx, nullptr, false);
  ASSERT_TRUE(session.has_value());
  f.CreateTooMany();
  auto err = f.s->FlushSession(kCtx, (*session)->uuid());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.As<boltdb::LmdbError>(), nullptr) << err.Message();
  EXPECT_EQ(f.s->FlushFailures(), 1u);
  // The failed write leaves nothing behind: either all the held nodes reach the file or none do.
  EXPECT_EQ(f.NewNodes(), 0u);
  EXPECT_OK(f.s->FinishSession(kCtx, (*session)->uuid())) << "a finish only logs the failure";

  f.Free();
  // The creations are not made again. The flush succeeds only because the failed one put its nodes
  // back to be held.
  ASSERT_OK(f.s->FlushSession(kCtx, (*session)->uuid()));
  EXPECT_EQ(f.NewNodes(), 500u);
  EXPECT_EQ(Keys(*f.s, "new", false).size(), 500u);
}

TEST(SnapshotCreate, FailedBatchFlushKeepsItsNodes) {
  FullFile f;
  f.CreateTooMany();  // the 500th makes the auto-batcher write, which fails
  // The write happens on the auto-batcher's side, after the 500th creation has returned OK, so its
  // failure can only be seen in the counter. The deadline keeps the loop from running forever if
  // no write is tried.
  for (auto until = std::chrono::steady_clock::now() + 20s; f.s->FlushFailures() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(f.s->FlushFailures(), 1u);
  EXPECT_EQ(f.NewNodes(), 0u);
  f.Free();
  ASSERT_OK(f.s->Close()) << "the held nodes fit now";
  auto s = Open(f.dir.path());
  EXPECT_EQ(Keys(*s, "new").size(), 500u);
}

TEST(SnapshotCreate, CloseReportsAFinalWriteThatFails) {
  FullFile f;
  // Session mode keeps the creations from being written before Close, so the failure first appears
  // there and has to be returned by it.
  auto session = f.s->StartSession(kCtx, nullptr, false);
  f.CreateTooMany();
  EXPECT_FALSE(f.s->Close().ok());
}

// ---- deletions and moves ---------------------------------------------------------

TEST(SnapshotDelete, RemovesTheEntryAndEverythingBelow) {
  TempDir dir;
  auto s = Open(dir.path());
  ASSERT_OK(s->Capture(kCtx, Source({Folder("a"), Folder("a/x"), N("a/x/y"), Folder("ab"), N("ab/z"), N("c/d")}), {}));
  ASSERT_OK(s->DeleteNode(kCtx, "a"));
  EXPECT_EQ(Keys(*s), (std::vector<std::string>{"ab", "ab/z", "c/d"}));
  // There is no record for c itself, since a capture does not make up parents. The call then
  // succeeds and changes nothing, and c/d below it stays.
  ASSERT_OK(s->DeleteNode(kCtx, "c")) << "no entry for c";
  EXPECT_EQ(Keys(*s), (std::vector<std::string>{"ab", "ab/z", "c/d"}));
  ASSERT_OK(s->DeleteNode(kCtx, "ab/z"));
  EXPECT_EQ(Keys(*s), (std::vector<std::string>{"ab", "c/d"}));
}

TEST(SnapshotMove, RekeysTheSubtree) {
  struct Case {
    std::string from, to;
    std::vector<std::string> want;
  };
  // A move does not make up parents: x/y appears without x. Moving a to a/b turns a/b into a/b/b
  // and a/b/c into a/b/b/c, so the old entries must be taken out before the new ones go in, or the
  // moved a would overwrite a/b. A missing source is no error.
  const std::vector<Case> cases{
      {"a", "x/y", {"ab", "x/y", "x/y/b", "x/y/b/c"}},
      {"a/b", "a/moved", {"a", "a/moved", "a/moved/c", "ab"}},
      {"a", "a/b", {"a/b", "a/b/b", "a/b/b/c", "ab"}},  // below itself
      {"missing", "elsewhere", {"a", "a/b", "a/b/c", "ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    TempDir dir;
    auto s = Open(dir.path());
    ASSERT_OK(s->Capture(kCtx, Source({Folder("a"), Folder("a/b"), N("a/b/c", ::tree::LEAF, 3, "etag-c"), Folder("ab")}), {}));
    ASSERT_OK(s->MoveNode(kCtx, c.from, c.to));
    auto walked = WalkAll(*s);
    std::vector<std::string> keys;
    for (auto& [k, n] : walked) {
      keys.push_back(k);
      // The path is stored twice, as the key and inside the node, and a move has to change both.
      EXPECT_EQ(n->path(), k);
    }
    EXPECT_EQ(keys, c.want);
  }
  // Fields other than the path travel with the node.
  TempDir dir;
  auto s = Open(dir.path());
  ASSERT_OK(s->Capture(kCtx, Source({Folder("a", "uuid-a"), N("a/f", ::tree::LEAF, 9, "etag-f")}), {}));
  ASSERT_OK(s->MoveNode(kCtx, "a", "b"));
  EXPECT_EQ(Stored(*s, "b").uuid(), "uuid-a");
  auto f = Stored(*s, "b/f");
  EXPECT_EQ(f.etag(), "etag-f");
  EXPECT_EQ(f.mtime(), 9);
}

TEST(SnapshotMove, LeavesUndecodableEntriesInPlace) {
  TempDir dir;
  auto s = ReadFixture(dir);
  ASSERT_OK(s->MoveNode(kCtx, "a", "m"));
  ASSERT_OK(s->Close());
  auto keys = ReadFile(s->FilePath()).snapshotKeys;
  // The path inside a/bad cannot be rewritten, so the entry keeps its old key while its decodable
  // neighbours move. Raw keys are read here because a walk would not show it.
  EXPECT_EQ(keys, (std::vector<std::string>{"a/bad", "ab", "b.txt", "m", "m/x", "m/x/y"}));
}

TEST(SnapshotSession, HeldDeletionsAndMovesApplyInOrderBeforeWhatDependsOnThem) {
  auto fixture = [](const TempDir& dir) {
    auto s = Open(dir.path(), Held());
    EXPECT_OK(s->Capture(kCtx, Source({Folder("a", "uuid-a"), N("a/x"), Folder("b"), N("b/y"), N("c")}), {}));
    EXPECT_TRUE(s->StartSession(kCtx, nullptr, false).has_value());
    return s;
  };
  {
    SCOPED_TRACE("a creation below a moved folder keeps the real folder, and makes up the missing one");
    TempDir dir;
    auto s = fixture(dir);
    ASSERT_OK(s->MoveNode(kCtx, "a", "m"));
    // The first move gives m and m/x, the second m/inner and m/inner/x, leaving no entry for m.
    // Applied in the other order, the second would find nothing to move.
    ASSERT_OK(s->MoveNode(kCtx, "m", "m/inner"));  // below itself, after the first move
    ASSERT_OK(s->DeleteNode(kCtx, "b"));
    ASSERT_OK(s->CreateNode(kCtx, N("m/inner/new"), false));
    // The read brings the held moves and the deletion into effect but not the creation. At the
    // flush, m/inner is found with its real uuid, and only m has to be made up.
    EXPECT_EQ(Keys(*s), (std::vector<std::string>{"c", "m/inner", "m/inner/x"})) << "the creation is held";
    ASSERT_OK(s->FlushSession(kCtx, ""));
    EXPECT_EQ(Keys(*s), (std::vector<std::string>{"c", "m", "m/inner", "m/inner/new", "m/inner/x"}));
    EXPECT_EQ(Stored(*s, "m").etag(), "-1");
    EXPECT_EQ(Stored(*s, "m/inner").uuid(), "uuid-a");
  }
  {
    SCOPED_TRACE("a creation below a deleted folder makes it up again");
    TempDir dir;
    auto s = fixture(dir);
    ASSERT_OK(s->DeleteNode(kCtx, "a"));
    // The order counts: if this were written before the deletion, the deletion would take it away
    // again. As the real folder is gone by then, its parent comes back as a made-up one.
    ASSERT_OK(s->CreateNode(kCtx, N("a/again"), false));
    ASSERT_OK(s->Close());
    s = Open(dir.path());
    EXPECT_EQ(Keys(*s), (std::vector<std::string>{"a", "a/again", "b", "b/y", "c"}));
    EXPECT_EQ(Stored(*s, "a").etag(), "-1");
  }
  {
    SCOPED_TRACE("more than are held at once, and Close writes the rest");
    TempDir dir;
    auto s = Open(dir.path());
    std::vector<model::NodePtr> many;
    for (int i = 0; i < 4500; ++i) many.push_back(N(fmt::format("f{:04}", i)));
    ASSERT_OK(s->Capture(kCtx, Source(many), {}));
    ASSERT_TRUE(s->StartSession(kCtx, nullptr, false).has_value());
    // Removes the 2250 even numbers. Of the 2250 odd ones f0001 is renamed and f0003 is deleted
    // later, which leaves 2249, starting at f0005 and ending with "moved", since 'm' sorts after
    // 'f'.
    for (int i = 0; i < 4500; i += 2) ASSERT_OK(s->DeleteNode(kCtx, fmt::format("f{:04}", i)));
    ASSERT_OK(s->MoveNode(kCtx, "f0001", "moved"));
    EXPECT_FALSE(s->LoadNode(kCtx, "f4498").has_value());
    EXPECT_TRUE(s->LoadNode(kCtx, "moved").has_value());
    ASSERT_OK(s->DeleteNode(kCtx, "f0003"));
    ASSERT_OK(s->Close());
    s = Open(dir.path());
    auto keys = Keys(*s);
    EXPECT_EQ(keys.size(), 2249u);
    EXPECT_EQ(keys.front(), "f0005");
    EXPECT_EQ(keys.back(), "moved");
  }
}

// ---- lifecycle -------------------------------------------------------------------------

TEST(SnapshotLifecycle, ClosedSnapshotRefusesEveryCall) {
  TempDir dir;
  auto s = Open(dir.path());
  ASSERT_OK(s->Capture(kCtx, Source({N("a")}), {}));
  ASSERT_OK(s->Close());
  EXPECT_OK(s->Close()) << "closing twice";
  EXPECT_EQ(s->LoadNode(kCtx, "a").error(), ErrClosed());
  // Even the root, which an open snapshot answers without a stored entry, is refused after Close.
  EXPECT_EQ(s->LoadNode(kCtx, "/").error(), ErrClosed());
  EXPECT_EQ(s->Walk([](auto&&...) {}, "/", true), ErrClosed());
  EXPECT_EQ(s->Capture(kCtx, Source({}), {}), ErrClosed());
  EXPECT_EQ(s->CreateNode(kCtx, N("b"), false), ErrClosed());
  EXPECT_EQ(s->DeleteNode(kCtx, "a"), ErrClosed());
  EXPECT_EQ(s->MoveNode(kCtx, "a", "b"), ErrClosed());
  EXPECT_EQ(s->StartSession(kCtx, nullptr, false).error(), ErrClosed());
  EXPECT_EQ(s->FlushSession(kCtx, "x"), ErrClosed());
  // A finish normally only logs a failed write, but a closed snapshot is still reported to the
  // caller.
  EXPECT_EQ(s->FinishSession(kCtx, "x"), ErrClosed());
  EXPECT_FALSE(s->IsEmpty());
}

TEST(SnapshotLifecycle, SecondOpenWaitsForTheFirst) {
  TempDir dir;
  auto first = Open(dir.path());
  ASSERT_TRUE(first);

  // Gives up after its time-out...
  Options quick;
  quick.lockTimeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto refused = NewBoltSnapshot(dir.path(), "left", quick);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(boltdb::ErrTimeout())) << refused.error().Message();
  // Only the lower bound is checked; a loaded machine may take longer to give up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

  // ...and gets the file once the first holder lets it go.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_OK(first->Close());
  });
  Options patient;
  patient.lockTimeout = 30s;
  auto second = NewBoltSnapshot(dir.path(), "left", patient);
  // Joined before the assertion, because a failing ASSERT returns from the test, and destroying a
  // thread that was not joined ends the whole process.
  closer.join();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_OK((*second)->Close());

  // Another name is another file.
  auto other = NewBoltSnapshot(dir.path(), "right", quick);
  EXPECT_TRUE(other.has_value());
}

TEST(SnapshotLifecycle, DefaultWaitIsFiveSeconds) {
  TempDir dir;
  auto first = Open(dir.path());
  ASSERT_TRUE(first);
  auto t0 = std::chrono::steady_clock::now();
  auto refused = NewBoltSnapshot(dir.path(), "left");
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(boltdb::ErrTimeout()));
  EXPECT_GE(waited, 5s);
}

TEST(SnapshotLifecycle, ConcurrentWritersAndReaders) {
  TempDir dir;
  Options o;
  // A short delay makes batches go out many times while the moves and reads are running, so that
  // the three really overlap.
  o.batchDelay = 5ms;
  auto s = Open(dir.path(), o);
  std::vector<model::NodePtr> base{Folder("moving")};
  for (int i = 0; i < 50; ++i) base.push_back(N(fmt::format("moving/{:02}", i)));
  ASSERT_OK(s->Capture(kCtx, Source(base), {}));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    // The writer's number is captured by value, since the loop variable changes while the thread
    // runs.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) EXPECT_OK(s->CreateNode(kCtx, N(fmt::format("w{}/{:03}", w, i), ::tree::LEAF, i), false));
    });
  }
  threads.emplace_back([&] {
    // Moves the folder back and forth, 20 times: ends where it started.
    for (int i = 0; i < 20; ++i) {
      EXPECT_OK(s->MoveNode(kCtx, i % 2 ? "moved" : "moving", i % 2 ? "moving" : "moved"));
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_OK(s->Walk([](auto&&...) {}, "/", true));
        // The two loads are not checked: whether moving/07 exists depends on which way the folder
        // was last moved. They are there to run against the writers.
        s->LoadNode(kCtx, "/", true);
        s->LoadNode(kCtx, "moving/07");
      }
    });
  }
  // The first five threads are the four writers and the mover, which end by themselves. The
  // readers loop until stop is set, so joining them before that would never return.
  for (int i = 0; i < 5; ++i) threads[i].join();
  stop = true;
  for (size_t i = 5; i < threads.size(); ++i) threads[i].join();
  ASSERT_OK(s->Close());

  s = Open(dir.path());
  // Each writer used 300 different keys, so a smaller count means a creation was lost between
  // batches. The made-up parent is the root of the walk and is not counted.
  for (int w = 0; w < 4; ++w) EXPECT_EQ(Keys(*s, fmt::format("w{}", w)).size(), 300u) << w;
  EXPECT_EQ(Keys(*s, "moving").size(), 50u);
  EXPECT_TRUE(Keys(*s, "moved").empty());
}

}  // namespace
}  // namespace tulvo::snapshot

/*
 * Runs the tree diff against small in-memory endpoints and checks what it finds, what it reports
 * while running and which patches it yields. A typical test fills a left and a right endpoint from
 * short text lines, builds a diff with newTreeDiff, runs it through the Compute helper and turns
 * the results into plain strings for comparison. That helper plays the owner's part in the channel
 * protocol: it reads statuses until done arrives, then closes the lock. Metadata cases use MetaDB
 * instead of the kit endpoint, and ReadOnly stands for a side that cannot receive. The last tests
 * call the building blocks of the two-way conversion directly.
 */
#include "common/sync/merger/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/proto/tree/node.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/merger/test_util.h"
#include "rt/select.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/testutil/status.h"

namespace tulvo::merger {
namespace {

using testing::Internals;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Fills an endpoint from short lines: "a/" a folder (uuid "u-a"), "a/#x" a
// folder with uuid x, "a/f=text" a file with that content.
void Fill(kit::KitEndpoint& ep, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    // The '=' test comes first, so a file's text may itself contain "/#", but no path may contain
    // '='. The uuid is derived from the path, so the same line gives the same uuid on both sides.
    if (auto eq = l.find('='); eq != std::string::npos) {
      ASSERT_OK(ep.PutFile(l.substr(0, eq), l.substr(eq + 1), {.uuid = "f-" + l.substr(0, eq)}));
    } else if (auto hash = l.find("/#"); hash != std::string::npos) {
      // Splits at the first "/#": "a/#one" makes folder "a" with uuid "one". This is how a test
      // gives the same folder different uuids on the two sides.
      ASSERT_OK(ep.Mkdir(l.substr(0, hash), l.substr(hash + 2)));
    } else {
      // Drops the trailing slash before using the path: "a/s/" becomes folder "a/s" with uuid
      // "u-a/s".
      ASSERT_OK(ep.Mkdir(l.substr(0, l.size() - 1), "u-" + l.substr(0, l.size() - 1)));
    }
  }
}

// Keeps the order of the list, so tests that match the result with ElementsAre also pin the order
// in which the diff records nodes.
std::vector<std::string> Paths(const std::vector<model::NodePtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->path());
  return out;
}

// Each text is the number of the conflict type, then the left and the right path. Expected values
// are built with std::to_string from the same enum, so the tests do not depend on the actual
// numbers.
std::vector<std::string> ConflictTexts(const std::vector<DiffConflictPtr>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(std::to_string(c->Type) + " " + c->NodeLeft->path() + " " + c->NodeRight->path());
  return out;
}

// "Type path" for every operation of the patch, in walk order.
std::vector<std::string> OpTexts(const PatchPtr& p) {
  std::vector<std::string> out;
  // The empty type list selects operations of every type, which is why one expected list can mix
  // creations, updates and deletions.
  for (const auto& o : p->OperationsByType({})) out.push_back(merger::String(o->Type()) + " " + o->GetRefPath());
  return out;
}

// What one Compute showed its owner.
struct Run {
  rt::Error err;
  std::vector<model::Status> statuses;
  bool done = false;
  // Sampled as soon as Compute returns. True means that Compute did not return before the monitor
  // had read the statuses and released the lock.
  bool lockClosedBeforeReturn = false;
};

// Runs Compute with a monitor that reads every status, takes the done value
// and then closes the lock, as the sync task's monitor does.
Run Compute(TreeDiff& d, const std::string& root = "/", const RootStats& stats = {}, const std::vector<std::string>& ignores = {}) {
  Run r;
  // With no buffer, every send waits for the monitor. Nothing can be left unread in a channel when
  // done is received.
  rt::Chan<model::Status> status(0);
  rt::Chan<bool> done(0);
  rt::Chan<bool> lock(0);
  // Atomic because the monitor thread writes it while the calling thread may read it before the
  // join. The other results the monitor stores in r are read after the join.
  std::atomic<bool> lockClosed{false};
  d.SetupChannels(status, done, nullptr);
  std::thread monitor([&] {
    for (;;) {
      std::optional<model::Status> s;
      std::optional<bool> v;
      // Wait returns the index of the case that fired, in the order the Recv calls were added: 0
      // is a status and loops again, 1 is the done value and ends the monitor.
      if (rt::Select().Recv(status, s).Recv(done, v).Wait() == 0) {
        if (s) r.statuses.push_back(*s);
        continue;
      }
      r.done = v && *v;
      // Set before the lock is closed. The close is what lets Compute return, so in the other
      // order the caller could still read false after a correct run.
      lockClosed = true;
      lock.Close();
      return;
    }
  });
  r.err = d.Compute(root, lock, stats, ignores);
  // Must be read before the join: once the monitor has ended the flag is true in any case and
  // would prove nothing.
  r.lockClosedBeforeReturn = lockClosed;
  // The monitor writes into r by reference, so it has to end before r is returned. If Compute
  // never sent done, the test would hang here.
  monitor.join();
  return r;
}

std::vector<std::string> Texts(const std::vector<model::Status>& ss) {
  std::vector<std::string> out;
  for (const auto& s : ss) out.push_back(s.String());
  return out;
}

// A source that cannot be written to, for the direction checks.
class ReadOnly : public model::PathSyncSource {
 public:
  // The wrapped kit endpoint can be written to, but this class implements the source interface
  // alone, so it does not count as a target.
  explicit ReadOnly(std::shared_ptr<kit::KitEndpoint> in) : in_(std::move(in)) {}
  model::EndpointInfo GetEndpointInfo() override { return in_->GetEndpointInfo(); }
  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& p, bool x) override { return in_->LoadNode(ctx, p, x); }
  rt::Error Walk(const model::WalkNodesFunc& fn, const std::string& root, bool rec) override { return in_->Walk(fn, root, rec); }
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& p) override { return in_->Watch(p); }

 private:
  std::shared_ptr<kit::KitEndpoint> in_;
};

// A node list that provides and receives metadata, for the metadata diff.
class MetaDB : public model::PathSyncSource, public model::PathSyncTarget, public model::MetadataProvider, public model::MetadataReceiver {
 public:
  MetaDB(std::string uri, std::vector<std::string> namespaces, bool provides = true)
      : uri_(std::move(uri)), namespaces_(std::move(namespaces)), provides_(provides) {}
  model::EndpointInfo GetEndpointInfo() override { return {.URI = uri_}; }
  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& p, bool x) override { return db_->LoadNode(ctx, p, x); }
  rt::Error Walk(const model::WalkNodesFunc& fn, const std::string& root, bool rec) override { return db_->Walk(fn, root, rec); }
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& p) override { return db_->Watch(p); }
  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& n, bool u) override { return db_->CreateNode(ctx, n, u); }
  rt::Error DeleteNode(const rt::Context& ctx, const std::string& p) override { return db_->DeleteNode(ctx, p); }
  rt::Error MoveNode(const rt::Context& ctx, const std::string& a, const std::string& b) override { return db_->MoveNode(ctx, a, b); }
  // The names and the flag are independent: an instance can list namespaces and still answer that
  // it provides none, which the metadata test uses.
  std::pair<std::vector<std::string>, bool> ProvidesMetadataNamespaces() override { return {namespaces_, provides_}; }
  // Metadata writes succeed without storing anything. That is enough here, because the tests
  // inspect the operations of a patch and do not apply them.
  rt::Error CreateMetadata(const rt::Context&, const model::NodePtr&, const std::string&, const std::string&) override { return {}; }
  rt::Error DeleteMetadata(const rt::Context&, const model::NodePtr&, const std::string&) override { return {}; }
  rt::Error UpdateMetadata(const rt::Context&, const model::NodePtr&, const std::string&, const std::string&) override { return {}; }

  void Add(const std::string& path, ::tree::NodeType type, const std::string& uuid, const std::map<std::string, std::string>& metas = {}) {
    auto n = std::make_shared<::tree::Node>();
    n->set_path(path);
    n->set_type(type);
    n->set_uuid(uuid);
    // A leaf's etag comes from its path, so leaves at the same path have equal content on both
    // sides. Differences between two MetaDBs at a shared path therefore come from metadata or
    // folder uuids, not from file content.
    if (type == ::tree::LEAF) n->set_etag(model::StringContentToETag(path));
    for (const auto& [k, v] : metas) (*n->mutable_metastore())[k] = v;
    ASSERT_OK(db_->CreateNode(rt::Context(), n, false));
  }

 private:
  std::string uri_;
  std::vector<std::string> namespaces_;
  bool provides_;
  std::shared_ptr<memory::MemDB> db_ = memory::NewMemDB();
};

// ---- comparison -------------------------------------------------------------------------

struct CompareCase {
  std::string name;
  std::vector<std::string> left, right;
  // missingLeft lists what the right side holds and the left lacks, missingRight the reverse.
  // Conflicts are in the form ConflictTexts produces.
  std::vector<std::string> missingLeft, missingRight, conflicts;
};

TEST(TreeDiff, ComparesTrees) {
  const std::string F = std::to_string(ConflictFileContent), T = std::to_string(ConflictNodeType),
                    U = std::to_string(ConflictFolderUUID);
  // Folder uuids alone do not make trees differ: "a" with uuids one and two and equal content
  // gives no conflict, but once a/x differs too, both the folder and the file are reported. A file
  // facing a folder is one type conflict at "p", and the folder's contents count as missing on the
  // file's side. Byte order puts "B" before "a". "ab" must not be taken for a child of "a" just
  // because the text starts the same.
  const std::vector<CompareCase> cases = {
      {"identical", {"a/", "a/x=1", "b=2"}, {"a/", "a/x=1", "b=2"}, {}, {}, {}},
      {"folder only on the left, listed folder first",
       {"a/", "a/y=2", "a/x=1", "a/s/", "a/s/z=3"},
       {},
       {},
       {"a", "a/s", "a/s/z", "a/x", "a/y"},
       {}},
      {"content differs", {"d/", "d/f=old", "d/g=same"}, {"d/", "d/f=new", "d/g=same"}, {}, {}, {F + " d/f d/f"}},
      {"file against a folder with content",
       {"p=file"},
       {"p/", "p/in=1", "p/sub/", "p/sub/deep=2"},
       {"p/in", "p/sub", "p/sub/deep"},
       {},
       {T + " p p"}},
      {"folders with other uuids and equal content", {"a/#one", "a/x=1"}, {"a/#two", "a/x=1"}, {}, {}, {}},
      {"folders with other uuids and other content", {"a/#one", "a/x=1"}, {"a/#two", "a/x=2"}, {}, {}, {U + " a a", F + " a/x a/x"}},
      {"labels in byte order, both sides",
       {"B=1", "a=1", "c/", "c/k=1"},
       {"A=1", "a=1", "b=1", "c/", "c/j=1"},
       {"A", "b", "c/j"},
       {"B", "c/k"},
       {}},
      {"shared prefix is not a parent", {"ab/", "ab/x=1"}, {"a/", "a/x=1", "ab/", "ab/x=1"}, {"a", "a/x"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = kit::New(), r = kit::New();
    Fill(*l, c.left);
    Fill(*r, c.right);
    auto d = newTreeDiff(rt::Context(), l, r);
    auto run = Compute(*d);
    // A failed assertion here leaves the whole test, so later cases do not run; the expectations
    // below let the loop go on.
    ASSERT_OK(run.err) << run.err.Message();
    EXPECT_THAT(Paths(d->MissingLeft()), ElementsAreArray(c.missingLeft));
    EXPECT_THAT(Paths(d->MissingRight()), ElementsAreArray(c.missingRight));
    EXPECT_THAT(ConflictTexts(d->Conflicts()), ElementsAreArray(c.conflicts));
    // Two cases reach this: the identical trees, and the folders that differ in uuid alone. Both
    // must print as equal.
    if (c.missingLeft.empty() && c.missingRight.empty() && c.conflicts.empty()) {
      EXPECT_EQ(d->String(), "");
    }
  }
}

TEST(TreeDiff, RootLimitsBothLoadsAndIgnoresApply) {
  auto l = kit::New(), r = kit::New();
  Fill(*l, {"top=1", "a/", "a/b/", "a/b/x=1", "a/b/tmp.part=1", "a/c=1"});
  Fill(*r, {"a/", "a/b/"});
  auto d = newTreeDiff(rt::Context(), l, r);
  // "top" and "a/c" lie outside the root and "a/b/tmp.part" matches the ignore pattern, which
  // leaves a/b/x. Its path is still given from the top of the tree, not relative to the root.
  auto run = Compute(*d, "a/b", {}, {"**/*.part"});
  ASSERT_OK(run.err);
  EXPECT_THAT(Paths(d->MissingRight()), ElementsAre("a/b/x"));
  EXPECT_TRUE(d->MissingLeft().empty());
}

TEST(TreeDiff, StringListsMissingAndDivergingPaths) {
  auto l = kit::New(), r = kit::New();
  Fill(*l, {"a=1", "c=1"});
  Fill(*r, {"b=1", "c=2"});
  auto d = newTreeDiff(rt::Context(), l, r);
  ASSERT_OK(Compute(*d).err);
  EXPECT_EQ(d->String(), "\n missingLeft : \n b\n missingRight : \n a\n Diverging conflicts : \n c");
}

TEST(TreeDiff, StatsNameBothEndpoints) {
  auto l = kit::New({.uri = "kit://left"}), r = kit::New({.uri = "kit://right"});
  Fill(*l, {"a=1", "c=1"});
  Fill(*r, {"c=2"});
  auto d = newTreeDiff(rt::Context(), l, r);
  // Before Compute the URIs are already known and the counts are zero. Comparing the dumped text
  // also checks the order of the keys.
  EXPECT_EQ(d->Stats().dump(),
            R"({"EndpointLeft":"kit://left","EndpointRight":"kit://right","conflicts":0,"missingLeft":0,"missingRight":0})");
  ASSERT_OK(Compute(*d).err);
  // "a" exists on the left alone, and "c" exists on both sides with different content, hence one
  // missing node and one conflict.
  EXPECT_EQ(d->Stats()["missingRight"], 1);
  EXPECT_EQ(d->Stats()["conflicts"], 1);
}

// ---- statuses, done and lock ---------------------------------------------------------------

TEST(TreeDiff, StatusSequenceDoneAndLock) {
  auto l = kit::New({.uri = "kit://l"}), r = kit::New({.uri = "kit://r"});
  Fill(*l, {"a/", "a/x=1"});
  Fill(*r, {"b=1"});
  auto d = newTreeDiff(rt::Context(), l, r);
  auto run = Compute(*d);
  ASSERT_OK(run.err);
  EXPECT_TRUE(run.done);
  EXPECT_TRUE(run.lockClosedBeforeReturn);

  auto texts = Texts(run.statuses);
  ASSERT_GE(texts.size(), 2u);
  // The two sides load in parallel, so their statuses may interleave in any way. The final two
  // come after both loads, and are the ones whose position can be checked.
  EXPECT_EQ(texts[texts.size() - 2], "Computing diff between snapshots");
  // The left lacks "b", the right lacks "a" and "a/x". The summary concerns both sides, so it
  // carries no endpoint URI.
  EXPECT_EQ(texts.back(), "Diff contents: missing left 1 - missing right 2");
  EXPECT_EQ(run.statuses.back().EndpointURI(), "");

  // The last value is the number of nodes indexed on that side, without the root: "a" and "a/x" on
  // the left, "b" on the right.
  for (const auto& [side, uri, hash, indexed] :
       {std::tuple{"left", "kit://l", d->LeftTree()->GetHash(), 2}, std::tuple{"right", "kit://r", d->RightTree()->GetHash(), 1}}) {
    SCOPED_TRACE(side);
    // Starting at -1 makes a status that never came fail the checks after the loop: loading would
    // be below 0, or loaded would not be greater than loading.
    int loading = -1, loaded = -1, indexing = 0;
    for (size_t i = 0; i < run.statuses.size(); ++i) {
      const auto& s = run.statuses[i];
      if (s.EndpointURI() != uri) continue;
      if (s.String() == fmt::format("[{}] Loading snapshot", side)) loading = static_cast<int>(i);
      if (s.String().starts_with(fmt::format("[{}] Snapshot loaded in ", side))) {
        loaded = static_cast<int>(i);
        EXPECT_TRUE(s.String().ends_with(" - Root Hash is " + hash)) << s.String();
      }
      if (s.String().starts_with("Indexing node ")) {
        ++indexing;
        EXPECT_GT(static_cast<int>(i), loading);
      }
    }
    EXPECT_GE(loading, 0);
    EXPECT_GT(loaded, loading);
    EXPECT_EQ(indexing, indexed);
  }
}

TEST(TreeDiff, WithoutChannelsComputeStillWorks) {
  auto l = kit::New(), r = kit::New();
  Fill(*l, {"a=1"});
  auto d = newTreeDiff(rt::Context(), l, r);
  // Calls the diff directly, with no channels set up and no lock, so there is no reader or owner
  // for Compute to wait for.
  ASSERT_OK(d->Compute("/"));
  EXPECT_THAT(Paths(d->MissingRight()), ElementsAre("a"));
}

TEST(TreeDiff, LoadFailuresEndComputeBeforeComparing) {
  for (const bool bothFail : {false, true}) {
    SCOPED_TRACE(bothFail);
    auto l = kit::New({.uri = "kit://l"}), r = kit::New({.uri = "kit://r"});
    Fill(*l, {"a=1"});
    const auto rightErr = rt::Error::New("right is down");
    const auto leftErr = rt::Error::New("left is down");
    r->FailNth("Walk", 1, rightErr);
    if (bothFail) l->FailNth("Walk", 1, leftErr);
    auto d = newTreeDiff(rt::Context(), l, r);
    auto run = Compute(*d);
    ASSERT_FALSE(run.err.ok());
    if (bothFail) {
      // Both loaders run at the same time, so either error may be the one returned.
      EXPECT_TRUE(run.err == leftErr || run.err == rightErr);
    } else {
      EXPECT_EQ(run.err, rightErr);
    }
    // The done and lock handshake takes place after a failure as well; otherwise an owner waiting
    // for done would be stuck.
    EXPECT_TRUE(run.done);
    EXPECT_TRUE(run.lockClosedBeforeReturn);
    // The left holds "a" and the right tree stayed empty, so a comparison would have listed "a"
    // here. The empty list shows that none was made.
    EXPECT_TRUE(d->MissingRight().empty());
    auto texts = Texts(run.statuses);
    // A failed load still reports its end, with nothing after "Root Hash is".
    EXPECT_THAT(texts, ::testing::Contains(::testing::MatchesRegex(R"(\[right\] Snapshot loaded in .* - Root Hash is $)")));
    EXPECT_THAT(texts, ::testing::Not(::testing::Contains(HasSubstr("Diff contents"))));
  }
}

// ---- endpoint statistics ---------------------------------------------------------------------

TEST(TreeDiff, RootStatsMustMatchTheLoadedTree) {
  // The two flags say which of the numbers are known. With both false, 500 bytes and 10 files are
  // not held against an empty tree.
  auto stat = [](bool children, bool size, int64_t bytes, int64_t files) {
    auto s = std::make_shared<model::EndpointRootStat>();
    s->HasChildrenInfo = children;
    s->HasSizeInfo = size;
    s->Size = bytes;
    s->Files = files;
    return s;
  };
  struct Case {
    std::string name;
    std::string key;  // which endpoint the stats are filed under
    std::shared_ptr<model::EndpointRootStat> s;
    std::string dumpPrefix;  // "" when the check passes
  };
  const std::vector<Case> cases = {
      {"left says 10 files, left tree empty", "kit://l", stat(true, false, 0, 10), "==> left stats : {true false 0 0 10"},
      {"right says 10 files, right tree empty", "kit://r", stat(true, false, 0, 10), "==> right stats : "},
      {"size 36 counts as empty", "kit://l", stat(false, true, 36, 0), ""},
      {"stats not known", "kit://l", stat(false, false, 500, 10), ""},
      {"no entry for either endpoint", "kit://other", stat(true, false, 0, 10), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = kit::New({.uri = "kit://l"}), r = kit::New({.uri = "kit://r"});
    auto d = newTreeDiff(rt::Context(), l, r);
    ::testing::internal::CaptureStdout();
    // Standard output is captured around this call because the discrepancy dump is printed there
    // and is not part of the returned error.
    auto run = Compute(*d, "/", RootStats{{c.key, c.s}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.dumpPrefix.empty()) {
      EXPECT_OK(run.err);
      EXPECT_EQ(out, "");
    } else {
      ASSERT_FALSE(run.err.ok());
      EXPECT_EQ(run.err.Message(), "unexpected error : endpoints stat and collected children discrepancy");
      EXPECT_TRUE(out.starts_with(c.dumpPrefix)) << out;
      // Cuts the side's name out of the prefix: in "==> left stats : " the name starts at 4 and "
      // stats" is found at 8, so 4 characters give "left".
      const std::string side = c.dumpPrefix.substr(4, c.dumpPrefix.find(" stats") - 4);
      EXPECT_THAT(out, HasSubstr("\n==> " + side + " tree :\n  - .\t\td41d8cd98f00b204e9800998ecf8427e\n"));
      EXPECT_TRUE(run.done);
    }
  }
  // A tree holding what the stats announce passes.
  auto l = kit::New({.uri = "kit://l"}), r = kit::New({.uri = "kit://r"});
  Fill(*l, {"a=1"});
  auto d = newTreeDiff(rt::Context(), l, r);
  EXPECT_OK(Compute(*d, "/", RootStats{{"kit://l", stat(true, false, 0, 1)}}).err);
}

// ---- one-way patches -------------------------------------------------------------------------

TEST(TreeDiff, UnidirectionalPatchInBothDirections) {
  auto l = kit::New(), r = kit::New();
  Fill(*l, {"a/", "a/x=1", "a/y=2", "c=left"});
  Fill(*r, {"b/", "b/z=3", "c=right"});
  auto d = newTreeDiff(rt::Context(), l, r);
  ASSERT_OK(Compute(*d).err);

  auto toRight = NewPatch(l, r);
  ASSERT_OK(d->ToUnidirectionalPatch(model::DirectionRight, toRight));
  // Operations come in path order, not grouped by type. What the right lacks is created, what it
  // alone holds is deleted, and "c", which differs, is updated.
  EXPECT_THAT(OpTexts(toRight), ElementsAre("CreateFolder a", "CreateFile a/x", "CreateFile a/y", "Delete b", "Delete b/z", "UpdateFile c"));
  for (const auto& o : toRight->OperationsByType({OpUpdateFile})) {
    // An update carries the sending side's node, here the left one. Its event type is still
    // EventCreate, as checked below.
    EXPECT_EQ(o->GetNode()->etag(), kit::ETag("left"));
    EXPECT_TRUE(o->IsScanEvent());
    EXPECT_EQ(o->GetEventInfo().Type, model::EventCreate);
  }
  for (const auto& o : toRight->OperationsByType({OpDelete})) EXPECT_EQ(o->GetEventInfo().Type, model::EventRemove);

  // Converts the same diff a second time, the other way round, so a conversion must leave the
  // diff's lists as they were.
  auto toLeft = NewPatch(r, l);
  ASSERT_OK(d->ToUnidirectionalPatch(model::DirectionLeft, toLeft));
  EXPECT_THAT(OpTexts(toLeft), ElementsAre("Delete a", "Delete a/x", "Delete a/y", "CreateFolder b", "CreateFile b/z", "UpdateFile c"));
  for (const auto& o : toLeft->OperationsByType({OpUpdateFile})) EXPECT_EQ(o->GetNode()->etag(), kit::ETag("right"));
}

TEST(TreeDiff, UnidirectionalPatchIgnoresUuidAndTypeConflicts) {
  auto l = kit::New(), r = kit::New();
  Fill(*l, {"a/#one", "a/x=1", "p=file"});
  Fill(*r, {"a/#two", "a/x=1", "a/y=1", "p/"});
  auto d = newTreeDiff(rt::Context(), l, r);
  ASSERT_OK(Compute(*d).err);
  // "a" has two uuids and its content differs because of a/y; "p" is a file on one side and a
  // folder on the other.
  ASSERT_EQ(d->Conflicts().size(), 2u);
  auto p = NewPatch(l, r);
  ASSERT_OK(d->ToUnidirectionalPatch(model::DirectionRight, p));
  // Neither conflict yields an operation: "p" on the right is neither deleted nor replaced. The
  // one difference left is a/y, which the left does not have.
  EXPECT_THAT(OpTexts(p), ElementsAre("Delete a/y"));
}

TEST(TreeDiff, UnidirectionalPatchNeedsATargetOnTheReceivingSide) {
  auto l = kit::New(), r = kit::New();
  Fill(*l, {"a=1"});
  Fill(*r, {"b=1"});
  struct Case {
    std::string name;
    std::shared_ptr<model::PathSyncSource> left, right;
    model::DirectionType dir;
    bool ok;
  };
  auto ro = std::make_shared<ReadOnly>(r);
  const std::vector<Case> cases = {
      {"two-way is not one-way", l, r, model::DirectionBi, false},
      {"unknown direction", l, r, static_cast<model::DirectionType>(0), false},
      {"right cannot receive", l, ro, model::DirectionRight, false},
      {"left cannot receive", ro, l, model::DirectionLeft, false},
      {"left can receive from a read-only right", l, ro, model::DirectionLeft, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = newTreeDiff(rt::Context(), c.left, c.right);
    ASSERT_OK(Compute(*d).err);
    // The patch is built with the writable endpoints in every case, so a refusal must come from
    // the direction and the diff's own sides, not from the patch's target.
    auto p = NewPatch(l, r);
    auto err = d->ToUnidirectionalPatch(c.dir, p);
    if (c.ok) {
      EXPECT_OK(err);
      EXPECT_GT(p->Size(), 0);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Message(), "error while extracting unidirectional patch. either left or right is not a sync target");
      // A refused conversion must leave the patch empty, so that a caller cannot apply half of it.
      EXPECT_EQ(p->Size(), 0);
    }
  }
  auto d = newTreeDiff(rt::Context(), l, r);
  EXPECT_FALSE(d->ToUnidirectionalPatch(model::DirectionRight, nullptr).ok());
}

// ---- metadata -------------------------------------------------------------------------------

TEST(TreeDiff, MetadataTakesPartWhenLeftProvidesAndRightReceives) {
  auto l = std::make_shared<MetaDB>("meta://l", std::vector<std::string>{"usermeta-*"});
  auto r = std::make_shared<MetaDB>("meta://r", std::vector<std::string>{"usermeta-*"});
  // Leaves and folders carry other uuids on each side, as on two real endpoints.
  l->Add("f", ::tree::LEAF, "lf", {{"usermeta-tag", "\"red\""}, {"other", "1"}});
  r->Add("f", ::tree::LEAF, "rf", {{"usermeta-tag", "\"blue\""}, {"other", "2"}});
  l->Add("d", ::tree::COLLECTION, "ld");
  r->Add("d", ::tree::COLLECTION, "rd", {{"usermeta-gone", "\"x\""}});
  l->Add("d/g", ::tree::LEAF, "lg");
  r->Add("d/g", ::tree::LEAF, "rg");
  l->Add("n", ::tree::COLLECTION, "ln", {{"usermeta-new", "\"y\""}});

  auto d = newTreeDiff(rt::Context(), l, r);
  EXPECT_THAT(d->IncludeMetas(), ElementsAre("usermeta-*"));
  ASSERT_OK(Compute(*d).err);
  // Metadata appears as pseudo nodes below their owner. As "n" itself is missing on the right, its
  // metadata is listed along with it.
  EXPECT_THAT(Paths(d->MissingRight()), ElementsAre("n", "n/usermeta-new"));
  EXPECT_THAT(Paths(d->MissingLeft()), ElementsAre("d/usermeta-gone"));
  // The folder "d" is reported for its uuid because usermeta-gone makes the two sides differ below
  // it. The leaves "f" also have different uuids, but give a conflict for the changed tag alone.
  EXPECT_THAT(ConflictTexts(d->Conflicts()), ElementsAre(std::to_string(ConflictFolderUUID) + " d d",
                                                         std::to_string(ConflictMetaChanged) + " f/usermeta-tag f/usermeta-tag"));

  auto p = NewPatch(l, r);
  ASSERT_OK(d->ToUnidirectionalPatch(model::DirectionRight, p));
  EXPECT_THAT(OpTexts(p), ElementsAre("DeleteMetadata d/usermeta-gone", "UpdateMetadata f/usermeta-tag", "CreateFolder n",
                                      "CreateMetadata n/usermeta-new"));
  // A metadata pseudo node carries its value in the etag, so this checks that the left's tag is
  // the one sent.
  for (const auto& o : p->OperationsByType({OpUpdateMeta})) EXPECT_EQ(o->GetNode()->etag(), "\"red\"");

  // Without a provider on the left, or when it provides nothing, or without
  // a receiver on the right, no metadata is compared.
  auto plain = kit::New();
  auto silent = std::make_shared<MetaDB>("meta://s", std::vector<std::string>{"usermeta-*"}, false);
  EXPECT_TRUE(newTreeDiff(rt::Context(), l, plain)->IncludeMetas().empty());
  EXPECT_TRUE(newTreeDiff(rt::Context(), plain, r)->IncludeMetas().empty());
  EXPECT_TRUE(newTreeDiff(rt::Context(), silent, r)->IncludeMetas().empty());
}

// ---- the parts of the two-way conversion ------------------------------------------------------

TEST(TreeDiff, SolveConflictsRefreshesFolderUuids) {
  struct Case {
    std::string name;
    bool leftRefreshes, rightRefreshes, fails;
    std::string expectLeftUuid, expectRightUuid;
    // Two conflicts exist before solving: the uuid of "a" and the content of a/x. Solving removes
    // the first at most, so 1 means solved and 2 means that it stayed.
    size_t remaining;
  };
  const std::vector<Case> cases = {
      {"right refreshes: takes the left uuid", true, true, false, "one", "one", 1},
      {"only left refreshes: takes the right uuid", true, false, false, "two", "two", 1},
      {"no refresher", false, false, false, "one", "two", 2},
      {"refresh fails: stays a conflict", false, true, true, "one", "two", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = kit::New({.uuidFolders = c.leftRefreshes}), r = kit::New({.uuidFolders = c.rightRefreshes});
    Fill(*l, {"a/#one", "a/x=1"});
    Fill(*r, {"a/#two", "a/x=2"});
    if (c.fails) r->FailNth("UpdateFolderUuid", 1, rt::Error::New("read-only"));
    auto d = newTreeDiff(rt::Context(), l, r);
    ASSERT_OK(Compute(*d).err);
    ASSERT_EQ(d->Conflicts().size(), 2u);
    d->solveConflicts(rt::Context());
    EXPECT_EQ(d->Conflicts().size(), c.remaining);
    EXPECT_EQ(d->conflictsByType(ConflictFileContent).size(), 1u);
    // Reads the uuids from the endpoints themselves rather than from the loaded trees, to prove
    // that the folder was really changed there.
    EXPECT_EQ(l->Node("a")->uuid(), c.expectLeftUuid);
    EXPECT_EQ(r->Node("a")->uuid(), c.expectRightUuid);
  }
}

TEST(TreeDiff, LeftAndRightPatchesHoldCreationsOnly) {
  auto l = kit::New(), r = kit::New();
  Fill(*l, {"a/", "a/x=1", "same=1"});
  Fill(*r, {"b/", "b/y=1", "same=1"});
  auto d = newTreeDiff(rt::Context(), l, r);
  ASSERT_OK(Compute(*d).err);
  auto res = d->leftAndRightPatches(l, r);
  ASSERT_TRUE(res.has_value());
  // The first patch goes from left to right, the second from right to left. "same" is equal on
  // both sides and appears in neither.
  auto [lp, rp] = *res;
  EXPECT_EQ(lp->Source().get(), static_cast<model::PathSyncSource*>(l.get()));
  EXPECT_EQ(lp->Target().get(), static_cast<model::PathSyncTarget*>(r.get()));
  EXPECT_TRUE(lp->GetOptions().MoveDetection);
  EXPECT_FALSE(lp->GetOptions().NoRescan);
  // With move detection, creations wait in the side maps for the filters.
  EXPECT_THAT(sortedKeys(Internals::CreateFolders(*lp)), ElementsAre("a"));
  EXPECT_THAT(sortedKeys(Internals::CreateFiles(*lp)), ElementsAre("a/x"));
  EXPECT_THAT(sortedKeys(Internals::CreateFolders(*rp)), ElementsAre("b"));
  EXPECT_THAT(sortedKeys(Internals::CreateFiles(*rp)), ElementsAre("b/y"));
  // Without a previous state, "b" missing on the left could be new on the right or deleted on the
  // left. It is treated as new, so neither patch deletes.
  EXPECT_TRUE(Internals::Deletes(*lp).empty());
  EXPECT_TRUE(Internals::Deletes(*rp).empty());

  // A null target gives an error result instead of a pair of patches.
  EXPECT_FALSE(d->leftAndRightPatches(nullptr, r).has_value());
}

}  // namespace
}  // namespace tulvo::merger

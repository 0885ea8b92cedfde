/*
 * Tests three stages of a merge against fake endpoints: loading a tree from a source, trimming a
 * patch to what its target still needs, and validating that processed operations show up on the
 * endpoints. A typical case fills one or two kit endpoints, queues operations built with Op and
 * MakeNode into a patch, runs the step, then checks the surviving operations and the endpoints'
 * call counters. Those counters matter as much as the results, since they pin how many reads,
 * checksums and cached views a step may cost. Injected faults on LoadNode or ComputeChecksum
 * separate a failed call from a missing node.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/sync/merger/patch.h"
#include "common/sync/merger/test_util.h"
#include "rt/text.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/testutil/merger_builders.h"
#include "tests/testutil/status.h"

namespace tulvo::merger {
namespace {

using testing::Internals;

using testutil::MakeNode;
using testutil::Op;

// Flattens a patch to "Type path" strings in the order OperationsByType yields them, so the
// expected lists below pin the order as well as the content. The empty filter lets through
// operations of different types.
std::vector<std::string> Refs(const PatchPtr& p) {
  std::vector<std::string> out;
  for (const auto& o : p->OperationsByType({})) out.push_back(String(o->Type()) + " " + o->GetRefPath());
  return out;
}

// The statuses a patch relays, in any order (each relay is its own task).
std::vector<model::Status> Take(const rt::Chan<model::Status>& ch, size_t n) {
  std::vector<model::Status> out;
  // Blocks until n statuses have come or the channel is closed. Asking an open channel for more
  // than the patch sends would hang the test.
  while (out.size() < n) {
    auto s = ch.Recv();
    if (!s) break;
    out.push_back(*s);
  }
  return out;
}

TEST(TreeLoad, ChecksumsAreCappedAndHashesStable) {
  // The delay stretches each checksum so that calls can overlap; without overlap the peak checked
  // below would say little about the cap.
  auto withSums = kit::New({.checksums = true, .checksumDelay = std::chrono::milliseconds(2)});
  auto withETags = kit::New({});
  for (int i = 0; i < 40; ++i) {
    // Spreads the 40 files over d0 to d3, ten in each; i = 5 gives d1/f5.txt.
    const std::string path = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
    const std::string content = "content " + std::to_string(i);
    // The empty etag is what makes the loader compute a checksum for this file. The uuids differ
    // between the two endpoints on purpose, "u5" against "other5", so that equal hashes later show
    // that uuids are left out.
    ASSERT_OK(withSums->PutFile(path, content, {.etag = "", .uuid = "u" + std::to_string(i)}));
    ASSERT_OK(withETags->PutFile(path, content, {.uuid = "other" + std::to_string(i)}));
  }
  ASSERT_OK(withSums->Mkdir("empty"));
  ASSERT_OK(withETags->Mkdir("empty"));

  // With no buffer a send waits for a receiver, so the reader thread has to run while the tree
  // loads.
  rt::Chan<model::Status> statuses(0);
  std::atomic<int> computing{0};
  std::jthread reader([&] {
    while (auto s = statuses.Recv())
      if (rt::HasPrefix(s->String(), "Computing hash for ")) ++computing;
  });
  auto load = TreeNodeFromSource(withSums, "/", {}, {}, statuses);
  // The load has joined its workers by now, so nothing sends after the close. Closing ends the
  // reader's loop, and the join makes the count final before it is checked.
  statuses.Close();
  reader.join();
  ASSERT_OK(load.err) << load.err.Message();
  EXPECT_EQ(withSums->Count("ComputeChecksum"), 40);
  // 15 is the loader's limit on checksum helpers, kHelpers.
  EXPECT_LE(withSums->Peak("ComputeChecksum"), 15);
  EXPECT_EQ(computing.load(), 40);
  int leaves = 0;
  load.root->Walk([&](const TreeNodePtr& n) {
    if (n->IsLeaf()) {
      ++leaves;
      // The "?" fallback turns a path the endpoint does not know into an etag mismatch instead of
      // an access to an empty optional.
      EXPECT_EQ(n->GetEtag(), kit::ETag(withSums->GetFile(n->GetPath()).value_or("?")))
          << n->GetPath();
    }
    // Returning true here would make Walk drop the node's children from the tree.
    return false;
  });
  EXPECT_EQ(leaves, 40) << "every worker placed its leaf before the load returned";
  // A folder without children hashes an empty buffer, so its hash depends neither on its name nor
  // on the endpoint.
  EXPECT_EQ(load.root->ChildByPath("empty")->GetHash(), "d41d8cd98f00b204e9800998ecf8427e");

  // A folder's hash digests the labels and hashes of its children in sorted order, so the order in
  // which the workers finish cannot change it.
  const std::string hash = load.root->GetHash();
  auto again = TreeNodeFromSource(withSums, "/");
  EXPECT_EQ(again.root->GetHash(), hash);
  EXPECT_EQ(TreeNodeFromSource(withETags, "").root->GetHash(), hash) << "same content, same hash: uuids take no part";
  // One changed leaf changes the hash of d1 and through it that of the root. The tree is loaded
  // again because a folder keeps the hash it has once computed.
  ASSERT_OK(withETags->PutFile("d1/f1.txt", "changed"));
  EXPECT_NE(TreeNodeFromSource(withETags, "").root->GetHash(), hash);
}

TEST(TreeLoad, ChecksumFailuresStillPlaceTheLeaf) {
  auto source = kit::New({.checksums = true});
  ASSERT_OK(source->PutFile("a.txt", "a", {.etag = ""}));
  source->FailAlways("ComputeChecksum", rt::Error::New("disk error"));
  // Eight slots hold the three statuses of this load, so no reader thread is needed and they can
  // be drained after the close.
  rt::Chan<model::Status> statuses(8);
  auto load = TreeNodeFromSource(source, "/", {}, {}, statuses);
  statuses.Close();
  // A failed checksum is reported and the leaf is added all the same; a leaf left out would look
  // like a file the source does not have.
  ASSERT_NE(load.root->ChildByPath("a.txt"), nullptr);
  std::vector<std::string> texts;
  while (auto s = statuses.Recv()) texts.push_back(s->String() + (s->IsError() ? " !" : ""));
  std::sort(texts.begin(), texts.end());  // the worker reports beside the walk
  EXPECT_EQ(texts, (std::vector<std::string>{"Computing hash for a.txt", "Could not compute hash for a.txt !", "Indexing node a.txt"}));
}

TEST(Patch, ProgressTotalCountsBytesOnlyWithTransfers) {
  for (bool data : {true, false}) {
    auto source = kit::New({.data = data});
    auto target = kit::New({.data = data});
    auto p = NewPatch(source, target);
    // Statistics read while the patch is still empty (its log line) do not
    // settle whether it has transfers.
    (void)p->Stats();  // read for its side effect on the log line
    p->Enqueue(Op(OpCreateFile, "a.bin", MakeNode("a.bin", ::tree::LEAF, "e", 10)));
    p->Enqueue(Op(OpUpdateFile, "b.bin", MakeNode("b.bin", ::tree::LEAF, "e", 5)));
    p->Enqueue(Op(OpCreateFolder, "c", MakeNode("c", ::tree::COLLECTION)));
    EXPECT_EQ(p->HasTransfers(), data);
    // With data the total is 10 + 5 bytes plus 1 for the folder, 16; without data the three
    // operations count 1 each.
    EXPECT_EQ(p->ProgressTotal(), data ? 16 : 3);
  }
  auto folders = NewPatch(kit::New({}), kit::New({}));
  folders->Enqueue(Op(OpCreateFolder, "c", MakeNode("c", ::tree::COLLECTION)));
  EXPECT_FALSE(folders->HasTransfers()) << "no file to transfer";
  EXPECT_EQ(folders->ProgressTotal(), 1);
}

// An operation is dropped when the target already shows its outcome: a file with the same etag, an
// existing folder, or a deleted path that is already absent. Moves stay in both cases tried here,
// with the origin present on the target and with it missing.
TEST(FilterToTarget, DropsWhatTheTargetAlreadyShows) {
  auto source = kit::New({});
  auto target = kit::New({});
  ASSERT_OK(target->PutFile("same.txt", "x"));
  ASSERT_OK(target->PutFile("differs.txt", "old"));
  ASSERT_OK(target->Mkdir("existing"));
  ASSERT_OK(target->PutFile("moved.txt", "m"));
  ASSERT_OK(target->PutFile("both", "b"));
  ASSERT_OK(target->PutFile("noetag.txt", "n", {.etag = ""}));
  auto p = NewPatch(source, target);
  p->Enqueue(Op(OpCreateFile, "same.txt", MakeNode("same.txt", ::tree::LEAF, kit::ETag("x"))));
  p->Enqueue(Op(OpUpdateFile, "differs.txt", MakeNode("differs.txt", ::tree::LEAF, kit::ETag("new"))));
  p->Enqueue(Op(OpCreateFile, "absent.txt", MakeNode("absent.txt", ::tree::LEAF, kit::ETag("a"))));
  // Both sides have an empty etag here, which does not prove equal content, so the creation has to
  // stay.
  p->Enqueue(Op(OpCreateFile, "noetag.txt", MakeNode("noetag.txt", ::tree::LEAF, "")));
  p->Enqueue(Op(OpCreateFolder, "existing", MakeNode("existing", ::tree::COLLECTION)));
  p->Enqueue(Op(OpCreateFolder, "fresh", MakeNode("fresh", ::tree::COLLECTION)));
  p->Enqueue(Op(OpDelete, "missing.txt", MakeNode("missing.txt", ::tree::LEAF)));
  p->Enqueue(Op(OpDelete, "same.txt", MakeNode("same.txt", ::tree::LEAF)));  // beside the data operation
  // For a move the first path is the destination and the node carries the origin.
  p->Enqueue(Op(OpMoveFile, "elsewhere.txt", MakeNode("moved.txt", ::tree::LEAF)));
  p->Enqueue(Op(OpMoveFile, "gone/x.txt", MakeNode("gone.txt", ::tree::LEAF)));
  // A data operation dropped leaves its node's path operation alone.
  p->Enqueue(Op(OpCreateFile, "both", MakeNode("both", ::tree::LEAF, kit::ETag("b"))));
  // The target holds a file named "both" with content "b". That satisfies the file creation but
  // not the folder creation, so just the latter survives.
  p->Enqueue(Op(OpCreateFolder, "both", MakeNode("both", ::tree::COLLECTION)));
  auto done = Op(OpCreateFile, "done.txt", MakeNode("done.txt", ::tree::LEAF, "e"));
  p->Enqueue(done);
  done->SetProcessed();

  p->FilterToTarget(rt::Background());
  // The order follows the nodes' paths, and a move is filed under its origin: the move to
  // gone/x.txt sits at gone.txt and so comes before the one from moved.txt to elsewhere.txt.
  EXPECT_EQ(Refs(p), (std::vector<std::string>{"CreateFile absent.txt", "CreateFolder both", "UpdateFile differs.txt", "CreateFile done.txt",
                                               "CreateFolder fresh", "MoveFile gone/x.txt", "MoveFile elsewhere.txt", "CreateFile noetag.txt",
                                               "Delete same.txt"}));
}

TEST(FilterToTarget, ReadErrorsKeepOperations) {
  auto source = kit::New({});
  auto target = kit::New({});
  auto p = NewPatch(source, target);
  p->Enqueue(Op(OpDelete, "a.txt", MakeNode("a.txt", ::tree::LEAF)));
  p->Enqueue(Op(OpCreateFolder, "b", MakeNode("b", ::tree::COLLECTION)));
  // While reads fail, the delete of the absent a.txt cannot be told from one still to do, so both
  // operations stay. Once the fault is cleared the same patch is filtered again and the delete
  // goes.
  target->FailAlways("LoadNode", rt::Error::New("connection reset"));
  p->FilterToTarget(rt::Background());
  EXPECT_EQ(p->Size(), 2) << "a failed read is not a missing node";
  target->ClearFaults();
  p->FilterToTarget(rt::Background());
  EXPECT_EQ(Refs(p), std::vector<std::string>{"CreateFolder b"});
}

// Once "new" is known to be missing, creations below it are needed without asking the target. The
// delete below it is still looked up, found done and dropped.
TEST(FilterToTarget, ReadsNothingBelowAFolderTheTargetLacks) {
  auto source = kit::New({});
  auto target = kit::New({});
  ASSERT_OK(target->PutFile("existing/same.txt", "x"));
  auto fill = [](const PatchPtr& p) {
    p->Enqueue(Op(OpCreateFolder, "new", MakeNode("new", ::tree::COLLECTION)));
    p->Enqueue(Op(OpCreateFolder, "new/sub", MakeNode("new/sub", ::tree::COLLECTION)));
    p->Enqueue(Op(OpCreateFile, "new/sub/f.txt", MakeNode("new/sub/f.txt", ::tree::LEAF, kit::ETag("f"))));
    p->Enqueue(Op(OpCreateFile, "new/a.txt", MakeNode("new/a.txt", ::tree::LEAF, kit::ETag("a"))));
    p->Enqueue(Op(OpDelete, "new/gone.txt", MakeNode("new/gone.txt", ::tree::LEAF)));
    p->Enqueue(Op(OpCreateFolder, "existing", MakeNode("existing", ::tree::COLLECTION)));
    p->Enqueue(Op(OpCreateFile, "existing/same.txt", MakeNode("existing/same.txt", ::tree::LEAF, kit::ETag("x"))));
  };
  auto p = NewPatch(source, target);
  fill(p);
  p->FilterToTarget(rt::Background());
  EXPECT_EQ(Refs(p), (std::vector<std::string>{"CreateFolder new", "CreateFile new/a.txt", "CreateFolder new/sub", "CreateFile new/sub/f.txt"}));
  EXPECT_EQ(target->Count("LoadNode"), 4) << "new, the delete below it, existing and existing/same.txt";

  // A folder that cannot be read says nothing of what is below it.
  target->FailAlways("LoadNode", rt::Error::New("connection reset"));
  target->ResetCounters();
  // A fresh patch is needed, since p has already lost the operations filtered out of it.
  auto q = NewPatch(source, target);
  fill(q);
  q->FilterToTarget(rt::Background());
  EXPECT_EQ(q->Size(), 7);
  // With "new" unreadable no read below it can be spared, so the seven operations cost one read
  // each.
  EXPECT_EQ(target->Count("LoadNode"), 7);
}

TEST(FilterToTarget, ReadsCachedBranchesOnce) {
  auto source = kit::New({});
  auto target = kit::New({.cachedBranches = true});
  auto p = NewPatch(source, target);
  for (int i = 0; i < 4; ++i) {
    const std::string path = "d/f" + std::to_string(i);
    ASSERT_OK(target->PutFile(path, "c"));
    // Odd files carry the etag of "c", which the target already has, and even ones that of
    // "other"; so f0 and f2 remain.
    p->Enqueue(Op(OpCreateFile, path, MakeNode(path, ::tree::LEAF, kit::ETag(i % 2 ? "c" : "other"))));
  }
  // Clears the counters after the setup, so that the checks below count the filter's calls alone.
  target->ResetCounters();
  p->FilterToTarget(rt::Background());
  EXPECT_EQ(target->Count("GetCachedBranches"), 1);
  EXPECT_EQ(target->Count("LoadNode"), 0);
  EXPECT_EQ(Refs(p), (std::vector<std::string>{"CreateFile d/f0", "CreateFile d/f2"}));
}

TEST(Validate, ChecksEveryProcessedOperation) {
  struct Case {
    std::string name;
    // Puts the target in the state Validate will find, in place of really applying the operation.
    std::function<void(kit::KitEndpoint&)> prepare;
    OperationPtr op;
    bool ok;
  } cases[] = {
      {"file there", [](kit::KitEndpoint& t) { (void)t.PutFile("f.txt", "x"); }, Op(OpCreateFile, "f.txt", MakeNode("f.txt", ::tree::LEAF, kit::ETag("x"))),  // the kit takes it
       true},
      {"file differs", [](kit::KitEndpoint& t) { (void)t.PutFile("f.txt", "y"); },  // the kit takes it
       Op(OpUpdateFile, "f.txt", MakeNode("f.txt", ::tree::LEAF, kit::ETag("x"))), false},
      {"file missing", [](kit::KitEndpoint&) {}, Op(OpCreateFile, "f.txt", MakeNode("f.txt", ::tree::LEAF, "e")), false},
      {"folder there", [](kit::KitEndpoint& t) { (void)t.Mkdir("d"); }, Op(OpCreateFolder, "d", MakeNode("d", ::tree::COLLECTION)), true},  // the kit takes it
      {"folder missing", [](kit::KitEndpoint&) {}, Op(OpCreateFolder, "d", MakeNode("d", ::tree::COLLECTION)), false},
      {"move done", [](kit::KitEndpoint& t) { (void)t.PutFile("to.txt", "x"); }, Op(OpMoveFile, "to.txt", MakeNode("from.txt", ::tree::LEAF)),  // the kit takes it
       true},
      {"move origin still there",
       [](kit::KitEndpoint& t) {
         (void)t.PutFile("to.txt", "x");  // the kit takes it
         (void)t.PutFile("from.txt", "x");  // the kit takes it
       },
       Op(OpMoveFile, "to.txt", MakeNode("from.txt", ::tree::LEAF)), false},
      {"move target missing", [](kit::KitEndpoint&) {}, Op(OpMoveFolder, "to", MakeNode("from", ::tree::COLLECTION)), false},
      {"delete done", [](kit::KitEndpoint&) {}, Op(OpDelete, "d", MakeNode("d", ::tree::COLLECTION)), true},
      {"delete not done", [](kit::KitEndpoint& t) { (void)t.Mkdir("d"); }, Op(OpDelete, "d", MakeNode("d", ::tree::COLLECTION)), false},  // the kit takes it
      {"delete unreadable", [](kit::KitEndpoint& t) { t.FailAlways("LoadNode", rt::Error::New("offline")); },
       Op(OpDelete, "d", MakeNode("d", ::tree::COLLECTION)), false},
  };
  for (const auto& c : cases) {
    auto source = kit::New({});
    auto target = kit::New({});
    c.prepare(*target);
    auto p = NewPatch(source, target);
    rt::Chan<model::Status> statuses(8);
    // The buffer lets Validate report without a reader running beside it; the statuses are taken
    // afterwards.
    p->SetupChannels(statuses, {}, nullptr);
    p->Enqueue(c.op);
    // Validate checks processed operations only, so without this mark the failing cases would
    // pass.
    c.op->SetProcessed();
    auto err = p->Validate(rt::Background());
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.Message();
    if (!err.ok()) {
      EXPECT_EQ(err.Message(), "errors detected while validating patch");
    }
    auto got = Take(statuses, 3);
    // The statuses come in no fixed order, so the final one is recognised by its text and counted
    // rather than expected last.
    int finals = 0;
    for (const auto& s : got) {
      if (s.String() == "Modification correctly reported" || s.String() == "Errors detected while validating patch") {
        ++finals;
        EXPECT_EQ(s.IsError(), !c.ok) << c.name;
      } else {
        EXPECT_EQ(s.String(), "Validating modifications have been correctly reported...");
      }
    }
    EXPECT_EQ(finals, 1) << c.name;
    // Two reads cover the costliest case, a move, where both the destination and the origin are
    // looked up.
    EXPECT_LE(target->Count("LoadNode"), 2) << c.name << ": no retries without cached branches";
  }
}

TEST(Validate, UnprocessedAndOtherSideOperationsAreNotChecked) {
  auto source = kit::New({});
  auto target = kit::New({});
  auto p = NewPatch(source, target);
  // Never marked as processed, so its absence from the target is no error.
  p->Enqueue(Op(OpCreateFile, "pending.txt", MakeNode("pending.txt", ::tree::LEAF, "e")));
  auto left = Op(OpCreateFile, "left.txt", MakeNode("left.txt", ::tree::LEAF, kit::ETag("l")));
  left->SetDirection(OperationDirLeft);  // applied on the source endpoint
  p->Enqueue(left);
  left->SetProcessed();
  EXPECT_FALSE(p->Validate(rt::Background()).ok()) << "left.txt is not on the source yet";
  ASSERT_OK(source->PutFile("left.txt", "l"));
  // The same patch passes once the source holds left.txt. The target is not read at all, since its
  // one operation is still pending.
  EXPECT_OK(p->Validate(rt::Background()));
  EXPECT_EQ(target->Count("LoadNode"), 0);
}

TEST(Validate, CachedBranchesAreRetriedOnProcessedBranches) {
  auto source = kit::New({});
  auto target = kit::New({.cachedBranches = true});
  ASSERT_OK(target->PutFile("d/a.txt", "a"));
  auto p = NewPatch(source, target);
  // A check that keeps failing gives up after about 40 ms, with 5 ms between attempts, so there is
  // time for several fresh views without a slow test.
  Internals::SetValidateTiming(*p, {.settle = rt::Duration(0), .tick = std::chrono::milliseconds(5), .timeout = std::chrono::milliseconds(40)});
  rt::Chan<model::Status> statuses(64);
  p->SetupChannels(statuses, {}, nullptr);

  EXPECT_OK(p->Validate(rt::Background())) << "nothing processed: passes";
  EXPECT_EQ(target->Count("GetCachedBranches"), 0) << "no branch to check, no view loaded";
  // Takes the two statuses of the first run off the channel before the next one adds its own.
  auto got = Take(statuses, 2);
  ASSERT_EQ(got.size(), 2u);

  auto good = Op(OpCreateFile, "d/a.txt", MakeNode("d/a.txt", ::tree::LEAF, kit::ETag("a")));
  p->Enqueue(good);
  good->SetProcessed();
  EXPECT_OK(p->Validate(rt::Background()));
  // The counter was not reset since the start, so this one view is the total of both runs.
  EXPECT_EQ(target->Count("GetCachedBranches"), 1) << "the processed branch is read from a cached view";
  EXPECT_EQ(target->Count("LoadNode"), 0);

  auto bad = Op(OpCreateFile, "e/b.txt", MakeNode("e/b.txt", ::tree::LEAF, kit::ETag("b")));
  p->Enqueue(bad);
  bad->SetProcessed();
  // The content does not match the etag of "b" and nothing changes it later, so the retries run
  // until the timeout.
  ASSERT_OK(target->PutFile("e/b.txt", "not b"));
  target->ResetCounters();
  auto err = p->Validate(rt::Background());
  EXPECT_EQ(err.Message(), "errors detected while validating patch");
  EXPECT_GE(target->Count("GetCachedBranches"), 2) << "a failing check is retried with a fresh view";
}

}  // namespace
}  // namespace tulvo::merger

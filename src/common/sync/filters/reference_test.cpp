#include "common/sync/filters/reference.h"

#include <functional>

#include <gtest/gtest.h>

#include "common/sync/merger/operation.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/testutil/status.h"

namespace tulvo::filters {
namespace {

// Three endpoints: the watched source, the live target, and the target's
// snapshot (what the engine last recorded of it). All start with the same
// files; each row then changes some of them and builds the patch.
struct Sides {
  std::shared_ptr<kit::KitEndpoint> source = kit::New({});
  std::shared_ptr<kit::KitEndpoint> target = kit::New({});
  std::shared_ptr<kit::KitEndpoint> reference = kit::New({});
  Sides() {
    for (const auto& ep : {source, target, reference}) {
      (void)ep->PutFile("f.txt", "base f");  // the kit takes it
      (void)ep->PutFile("g.txt", "base g");  // the kit takes it
      (void)ep->PutFile("k.txt", "base k");  // the kit takes it
      (void)ep->PutFile("d/x.txt", "base x");  // the kit takes it
    }
  }
  model::NodePtr Node(const std::shared_ptr<kit::KitEndpoint>& ep, const std::string& path) {
    auto r = ep->LoadNode(rt::Background(), path);
    return r ? *r : nullptr;
  }
};

merger::OperationPtr Op(merger::OperationType t, const std::string& path, model::NodePtr node, const std::string& from = "") {
  model::EventInfo e;
  e.Path = path;
  if (!node) {
    node = std::make_shared<::tree::Node>();
    node->set_path(from.empty() ? path : from);
  }
  return merger::NewOperation(t, e, std::move(node));
}

struct Row {
  const char* name;
  std::function<std::vector<merger::OperationPtr>(Sides&)> setup;  // changes the sides, gives the operations
  std::vector<std::string> kept;                                   // operations left in the patch
  std::vector<std::string> changedOnTarget, stale;
};

TEST(CheckAgainstReference, KeepsOnlyWhatCannotOverwriteATargetChange) {
  using merger::OpCreateFile;
  using merger::OpDelete;
  const std::vector<Row> rows = {
      {"edit over an unchanged target",
       [](Sides& s) {
         (void)s.source->PutFile("f.txt", "new f");  // the kit takes it
         return std::vector{Op(OpCreateFile, "f.txt", s.Node(s.source, "f.txt"))};
       },
       {"CreateFile f.txt"}, {}, {}},
      {"edit over a target edited meanwhile",
       [](Sides& s) {
         (void)s.source->PutFile("f.txt", "older f");  // the kit takes it
         (void)s.target->PutFile("f.txt", "newer f");  // the kit takes it
         return std::vector{Op(OpCreateFile, "f.txt", s.Node(s.source, "f.txt"))};
       },
       {}, {"f.txt"}, {}},
      {"edit the target already holds",
       [](Sides& s) {
         (void)s.source->PutFile("f.txt", "same f");  // the kit takes it
         (void)s.target->PutFile("f.txt", "same f");  // the kit takes it
         return std::vector{Op(OpCreateFile, "f.txt", s.Node(s.source, "f.txt"))};
       },
       {"CreateFile f.txt"}, {}, {}},
      {"new file where the target made one meanwhile",
       [](Sides& s) {
         (void)s.source->PutFile("n.txt", "from the source");  // the kit takes it
         (void)s.target->PutFile("n.txt", "from the target");  // the kit takes it
         return std::vector{Op(OpCreateFile, "n.txt", s.Node(s.source, "n.txt"))};
       },
       {}, {"n.txt"}, {}},
      {"delete of a file the target rewrote",
       [](Sides& s) {
         (void)s.source->Remove("g.txt");  // the kit takes it
         (void)s.target->PutFile("g.txt", "rewritten g");  // the kit takes it
         return std::vector{Op(OpDelete, "g.txt", s.Node(s.reference, "g.txt"))};
       },
       {}, {"g.txt"}, {}},
      {"delete of an unchanged file",
       [](Sides& s) {
         (void)s.source->Remove("g.txt");  // the kit takes it
         return std::vector{Op(OpDelete, "g.txt", s.Node(s.reference, "g.txt"))};
       },
       {"Delete g.txt"}, {}, {}},
      {"delete of a path the source has again",
       [](Sides& s) { return std::vector{Op(OpDelete, "g.txt", s.Node(s.reference, "g.txt"))}; },
       {}, {}, {"g.txt"}},
      {"delete of a folder that got a new file on the target",
       [](Sides& s) {
         (void)s.source->Remove("d");  // the kit takes it
         (void)s.target->PutFile("d/y.txt", "new below");  // the kit takes it
         return std::vector{Op(OpDelete, "d", s.Node(s.reference, "d"))};
       },
       {}, {"d"}, {}},
      {"rename not paired, old name edited on the target",
       [](Sides& s) {
         // The move filter pairs on the target's ETag, which differs: a
         // delete and a creation of the same content.
         (void)s.source->Remove("k.txt");  // the kit takes it
         (void)s.source->PutFile("k2.txt", "base k");  // the kit takes it
         (void)s.target->PutFile("k.txt", "edited k");  // the kit takes it
         return std::vector{Op(OpDelete, "k.txt", s.Node(s.reference, "k.txt")), Op(OpCreateFile, "k2.txt", s.Node(s.source, "k2.txt"))};
       },
       {}, {"k.txt", "k2.txt"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sides s;
    auto patch = merger::NewPatch(s.source, s.target, merger::PatchOptions{.MoveDetection = false, .NoRescan = true});
    for (const auto& op : row.setup(s)) patch->Enqueue(op);
    auto r = CheckAgainstReference(rt::Background(), patch, s.reference);
    std::vector<std::string> kept;
    for (const auto& op : patch->OperationsByType({})) kept.push_back(merger::String(op->Type()) + " " + op->GetRefPath());
    EXPECT_EQ(kept, row.kept);
    EXPECT_EQ(r.changedOnTarget, row.changedOnTarget);
    EXPECT_EQ(r.stale, row.stale);
  }
}

// A delete whose path the target, its snapshot and the source's own
// snapshot all lack (the target renamed the folder, and our own move brought
// both snapshots along) is listed for a loop; an ordinary delete is not.
TEST(CheckAgainstReference, DeletesKnownNowhereAreListed) {
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "folder renamed on the target" : "nothing renamed");
    Sides s;
    auto own = kit::New({});
    (void)own->PutFile("d/x.txt", "base x");  // the kit takes it
    ASSERT_TRUE(s.source->Remove("d/x.txt"));
    if (renamed) {
      for (const auto& ep : {s.target, s.reference, own}) ASSERT_OK(ep->MoveNode(rt::Background(), "d", "e"));
    }
    auto patch = merger::NewPatch(s.source, s.target, merger::PatchOptions{.MoveDetection = false, .NoRescan = true});
    patch->Enqueue(Op(merger::OpDelete, "d/x.txt", nullptr));
    auto r = CheckAgainstReference(rt::Background(), patch, s.reference, own);
    EXPECT_EQ(patch->Size(), 1);
    EXPECT_TRUE(r.changedOnTarget.empty());
    EXPECT_EQ(r.movedAway, renamed ? std::vector<std::string>{"d/x.txt"} : std::vector<std::string>{});
  }
}

TEST(CheckAgainstReference, WithoutReferenceNothingChanges) {
  Sides s;
  (void)s.target->PutFile("f.txt", "newer f");  // the kit takes it
  auto patch = merger::NewPatch(s.source, s.target, merger::PatchOptions{.MoveDetection = false, .NoRescan = true});
  patch->Enqueue(Op(merger::OpCreateFile, "f.txt", s.Node(s.source, "f.txt")));
  auto r = CheckAgainstReference(rt::Background(), patch, nullptr);
  EXPECT_EQ(patch->Size(), 1);
  EXPECT_TRUE(r.changedOnTarget.empty());
}

}  // namespace
}  // namespace tulvo::filters

// The merge itself (matrix, tree walk, passes) and the two-way conversion of a
// tree diff.
#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sync/merger/bidir.h"
#include "common/sync/merger/diff.h"
#include "rt/text.h"

namespace tulvo::merger {

OperationType BidirectionalPatch::mergeType(const TreeNodePtr& n) {
  if (n->PathOperation()) return n->PathOperation()->Type();
  if (n->DataOperation()) return n->DataOperation()->Type();
  if (!n->MoveSourcePath().empty()) return OpMoveTarget;
  return OpNone;
}

void BidirectionalPatch::initMatrix() {
  using std::placeholders::_1;
  using std::placeholders::_2;
  const Solver ign = std::bind(&BidirectionalPatch::ignore, this, _1, _2);
  const Solver both = std::bind(&BidirectionalPatch::enqueueBoth, this, _1, _2);
  const Solver resync = std::bind(&BidirectionalPatch::reSyncTarget, this, _1, _2);
  const Solver branch = std::bind(&BidirectionalPatch::reSyncBranch, this, _1, _2);
  const Solver cmpT = std::bind(&BidirectionalPatch::compareMoveTargets, this, _1, _2);
  const Solver cmpS = std::bind(&BidirectionalPatch::compareMoveSources, this, _1, _2);
  const Solver data = std::bind(&BidirectionalPatch::mergeDataOperations, this, _1, _2);
  const Solver cN = [this](const TreeNodePtr& l, const TreeNodePtr& r) { enqueueConflict(l, r, ConflictNodeType); };
  const Solver cP = [this](const TreeNodePtr& l, const TreeNodePtr& r) { enqueueConflict(l, r, ConflictPathOperation); };
  // A file or folder created or changed on one side and deleted on the other
  // comes back on the deleting side, whichever side that is: nothing created
  // or edited is deleted (and the processor may run deletes while transfers
  // still read from the deleting side).
  // The delete may be queued already, with the branch of a folder the
  // deleting side moved (the folder's operations are enqueued whole): it
  // goes again, or the change it lost to would be deleted where the folder
  // now is.
  const Solver keepChange = [this](const TreeNodePtr& l, const TreeNodePtr& r) {
    const bool leftDeletes = mergeType(l) == OpDelete;
    if (leftDeletes) {
      enqueueRight(l, r);
    } else {
      enqueueLeft(l, r);
    }
    const TreeNodePtr& deleting = leftDeletes ? l : r;
    if (auto queued = root_->ChildByPath(deleting->GetPath()); queued && queued != root_) {
      if (auto op = queued->PathOperation(); op && op->Type() == OpDelete &&
                                             op->GetDirection() == (leftDeletes ? OperationDirRight : OperationDirLeft)) {
        queued->SetPathOperation(nullptr);
      }
    }
  };
  // A file renamed on one side and edited (or, for its snapshot, created) on
  // the other: the rename carries the newer content. The side that did not rename moves its edited file,
  // the side that renamed receives the edit at the new name (moves run
  // before transfers, so the copy reads the moved file).
  const Solver carry = [this, both](const TreeNodePtr& l, const TreeNodePtr& r) {
    const bool leftMoves = mergeType(l) == OpMoveFile;
    const TreeNodePtr& mover = leftMoves ? l : r;
    const TreeNodePtr& changer = leftMoves ? r : l;
    OperationPtr move = mover->PathOperation();
    OperationPtr update = changer->DataOperation();
    if (!move || !update || !update->GetNode()) return both(l, r);
    const std::string to = move->GetRefPath();
    enqueueOperations(mover, leftMoves ? OperationDirRight : OperationDirLeft);
    auto n = std::make_shared<::tree::Node>(*update->GetNode());
    n->set_path(to);
    Enqueue(NewOperation(OpUpdateFile, model::NodeToEventInfo(ctx_, to, n, model::EventCreate), n)
                ->SetDirection(leftMoves ? OperationDirLeft : OperationDirRight));
  };
  const Solver none;

  // Rows: the left node's merge type; columns in this order. An empty entry
  // defers to the reversed pair.
  const OperationType cols[] = {OpNone, OpCreateFolder, OpMoveFile, OpMoveFolder, OpDelete, OpCreateFile, OpUpdateFile, OpMoveTarget};
  const std::vector<std::pair<OperationType, std::vector<Solver>>> rows{
      {OpNone, {ign, both, both, both, branch, both, both, both}},
      {OpCreateFolder, {none, ign, cP, cP, keepChange, cP, cP, both}},
      {OpMoveFile, {none, none, cmpT, cN, resync, carry, carry, both}},
      {OpMoveFolder, {none, none, none, cmpT, resync, cN, cN, both}},
      {OpDelete, {none, none, none, none, ign, keepChange, keepChange, both}},
      {OpCreateFile, {none, none, none, none, none, data, data, both}},
      {OpUpdateFile, {none, none, none, none, none, none, data, both}},
      {OpMoveTarget, {none, none, none, none, none, none, none, cmpS}},
  };
  matrix.clear();
  for (const auto& [row, solvers] : rows) {
    for (size_t i = 0; i < solvers.size(); ++i) {
      if (solvers[i]) matrix[row][cols[i]] = solvers[i];
    }
  }
}

Solver BidirectionalPatch::solverFor(OperationType left, OperationType right) const {
  auto r = matrix.find(left);
  if (r == matrix.end()) return {};
  auto c = r->second.find(right);
  return c == r->second.end() ? Solver() : c->second;
}

void BidirectionalPatch::merge(const TreeNodePtr& left, const TreeNodePtr& right) {
  const OperationType lType = mergeType(left);
  const OperationType rType = mergeType(right);
  Solver s = solverFor(lType, rType);
  if (!s) s = solverFor(rType, lType);  // the nodes keep their order
  if (!s) {
    // Metadata and uuid-refresh operations have no place in the matrix.
    ignore(left, right);
    return;
  }
  s(left, right);
}

void BidirectionalPatch::mergeTrees(const TreeNodePtr& left, const TreeNodePtr& right) {
  ZipChildren(
      left, right,
      [this](const TreeNodePtr& l, const TreeNodePtr& r) {
        merge(l, r);
        mergeTrees(l, r);
      },
      [this](const TreeNodePtr& l) { enqueueOperations(l, OperationDirRight); },
      [this](const TreeNodePtr& r) { enqueueOperations(r, OperationDirLeft); });
}

BidirectionalResult ComputeBidirectionalPatch(const rt::Context& ctx, const PatchPtr& left, const PatchPtr& right) {
  std::shared_ptr<model::PathSyncSource> leftEndpoint = left ? left->Source() : nullptr;
  std::shared_ptr<model::PathSyncTarget> rightEndpoint = right ? model::As<model::PathSyncTarget>(right->Source()) : nullptr;
  auto b = std::make_shared<BidirectionalPatch>(ctx, leftEndpoint, rightEndpoint);
  auto logger = log::Logger(ctx);

  if (left) left->Filter(ctx);
  if (right) right->Filter(ctx);

  if (left && right) {
    b->mergeTrees(left->Root(), right->Root());
    if (b->InputsModified()) {
      logger.Info("Input trees modified, running a second pass");
      b->resetTree();
      b->mergeTrees(left->Root(), right->Root());
    }
    logger.Info("Merged Patch", log::Any("stats", b->Stats()));
  }

  if (!b->UnexpectedErrors().empty()) {
    std::vector<std::string> texts;
    for (const auto& e : b->UnexpectedErrors()) texts.push_back(e.Message());
    auto err = rt::Errorf("error during merge: {}", rt::Join(texts, "|"));
    b->SetError(err);
    return {b, err};
  }
  return {b, {}};
}

// ---- the two-way conversion of a diff -------------------------------------------------------

rt::Error TreeDiff::ToBidirectionalPatch(const std::shared_ptr<model::PathSyncTarget>& leftTarget,
                                         const std::shared_ptr<model::PathSyncTarget>& rightTarget,
                                         const std::shared_ptr<BidirectionalPatch>& patch) {
  if (!patch) return rt::Error::New("error while extracting bidirectional patch: no patch to fill");
  BidirectionalPatchPtr b;
  // Whichever way it ends, what was merged reaches the caller's patch.
  struct QueueOnExit {
    BidirectionalPatchPtr& b;
    const std::shared_ptr<BidirectionalPatch>& patch;
    ~QueueOnExit() {
      if (b && patch) patch->AdoptOperations(b);
    }
  } queue{b, patch};

  solveConflicts(ctx_);
  auto inputs = leftAndRightPatches(leftTarget, rightTarget);
  if (!inputs) return inputs.error();
  auto [leftPatch, rightPatch] = *inputs;

  // A file whose content differs on both sides is merged like a file changed
  // on both sides since the last sync: both versions are kept. Only the other
  // conflicts stop the conversion.
  std::vector<DiffConflictPtr> remaining;
  for (const auto& c : conflicts_) {
    if (c->Type != ConflictFileContent || !c->NodeLeft || !c->NodeRight) {
      remaining.push_back(c);
      continue;
    }
    auto update = [&](const PatchPtr& p, const model::NodePtr& n) {
      p->Enqueue(std::make_shared<Operation>(OpUpdateFile, model::NodeToEventInfo(ctx_, n->path(), n, model::EventCreate), n));
    };
    update(leftPatch, c->NodeLeft);
    update(rightPatch, c->NodeRight);
  }

  auto merged = ComputeBidirectionalPatch(ctx_, leftPatch, rightPatch);
  b = merged.patch;
  if (!merged.err.ok()) return merged.err;

  for (const auto& c : remaining) {
    auto side = [&](const model::NodePtr& n) -> OperationPtr {
      if (!n) return nullptr;
      model::EventInfo e;
      e.Path = n->path();
      return std::make_shared<Operation>(n->type() == ::tree::LEAF ? OpCreateFile : OpCreateFolder, e, n);
    };
    auto op = NewConflictOperation(c->NodeLeft, c->Type, side(c->NodeLeft), side(c->NodeRight));
    if (c->NodeLeft) op->UpdateRefPath(c->NodeLeft->path());
    b->Patch::Enqueue(op);
  }
  if (auto errs = b->HasErrors(); errs.has) {
    std::vector<std::string> texts;
    for (const auto& e : errs.errs) texts.push_back(e.Message());
    return rt::Errorf("diff has conflicts {}", rt::FormatList(texts));
  }
  return {};
}

}  // namespace tulvo::merger

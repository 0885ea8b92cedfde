// The tree diff: loads two endpoint branches as hashed in-memory trees (in
// parallel), compares them top-down, and collects what is missing on each
// side and where both sides hold a node that differs. The result becomes the
// operations of a patch: one way (ToUnidirectionalPatch) between the two
// endpoints of a one-way task, or between an endpoint (left) and its own
// snapshot (right) to learn what changed on the endpoint since.
//
// Design notes:
// - The lists hold the Node records of the loaded trees (shared pointers);
//   the diff also keeps both trees, so they live as long as it does.
// - Compute runs on the caller's task and starts one loader task per side;
//   everything else runs on the caller's task once both loads are over.
// - Every status goes through the one status channel, each send waiting for
//   the reader; the reader must keep reading until Compute signalled done.
// - What a side's walk reported with an error is unknown on that side: the
//   other side's nodes at or below it are not missing there, so no patch
//   deletes them, or creates anything over them, for an entry that could not
//   be read. (A file the walk handed on as last known is compared as such.)
// - The two-way conversion (ToBidirectionalPatch) comes with the two-way
//   merge: it is built from solveConflicts and leftAndRightPatches below,
//   which already live here. A file whose content differs on both sides must
//   not fail that conversion as a whole: the conflicts keep both nodes so
//   that the merge can keep both versions.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sync/merger/operation.h"
#include "common/sync/merger/patch.h"
#include "common/sync/merger/tree_node.h"
#include "common/sync/model/command.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/status.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::merger {

class BidirectionalPatch;

// A place where both sides hold a node and they differ.
struct DiffConflict {
  ConflictType Type = ConflictFolderUUID;
  model::NodePtr NodeLeft;
  model::NodePtr NodeRight;
};
using DiffConflictPtr = std::shared_ptr<DiffConflict>;

// Statistics collected on the endpoints, by endpoint URI.
using RootStats = std::map<std::string, std::shared_ptr<model::EndpointRootStat>>;

// What the sync task uses of a diff.
class Diff : public model::Stater {
 public:
  ~Diff() override = default;

  // Loads both branches below root and compares them. Statuses go to the
  // status channel; at the very end true goes to the done channel and then
  // one value is taken from lock (the owner closes it once it has read every
  // status). rootStats: the endpoints' own counts, checked against the loaded
  // trees when known. ignores: glob patterns of paths left out of both loads.
  virtual rt::Error Compute(const std::string& root, rt::Chan<bool> lock = {}, const RootStats& rootStats = {},
                            const std::vector<std::string>& ignores = {}) = 0;
  // Sends finished on the done channel when there is one (waiting for the reader).
  virtual void Done(bool finished) = 0;
  virtual void SetupChannels(rt::Chan<model::Status> status, rt::Chan<bool> done, std::shared_ptr<model::Command> cmd) = 0;
  // "EndpointLeft", "EndpointRight" (URIs), "conflicts", "missingLeft",
  // "missingRight" (counts), keys in byte order.
  nlohmann::ordered_json Stats() override = 0;
  // Sends the status on the status channel when there is one.
  virtual void Status(const model::Status& status) = 0;
  // The missing paths and the diverging ones, one per line; "" when equal.
  std::string String() override = 0;
  // Fills patch with what makes the receiving side equal to the sending one:
  // DirectionRight sends left to right, DirectionLeft right to left. Fails,
  // enqueuing nothing, for another direction or a receiver that is no target.
  virtual rt::Error ToUnidirectionalPatch(model::DirectionType direction, const PatchPtr& patch) = 0;
  // Fills patch with the two-way merge of the diff (both endpoints must be
  // sources and targets): what one side lacks is created on it, a file whose
  // content differs keeps both versions. Fails with "diff has conflicts [...]"
  // for the conflicts left (node types, unsolved folder uuids, metadata);
  // what was merged reaches patch in every case. Defined in merge.cpp.
  virtual rt::Error ToBidirectionalPatch(const std::shared_ptr<model::PathSyncTarget>& leftTarget,
                                         const std::shared_ptr<model::PathSyncTarget>& rightTarget,
                                         const std::shared_ptr<BidirectionalPatch>& patch) = 0;
};
using DiffPtr = std::shared_ptr<Diff>;

class TreeDiff : public Diff {
 public:
  // Use NewDiff / newTreeDiff: they also pick the metadata names to compare.
  TreeDiff(rt::Context ctx, std::shared_ptr<model::PathSyncSource> left, std::shared_ptr<model::PathSyncSource> right);

  rt::Error Compute(const std::string& root, rt::Chan<bool> lock = {}, const RootStats& rootStats = {},
                    const std::vector<std::string>& ignores = {}) override;
  void Done(bool finished) override;
  void SetupChannels(rt::Chan<model::Status> status, rt::Chan<bool> done, std::shared_ptr<model::Command> cmd) override;
  nlohmann::ordered_json Stats() override;
  void Status(const model::Status& status) override;
  std::string String() override;
  rt::Error ToUnidirectionalPatch(model::DirectionType direction, const PatchPtr& patch) override;
  rt::Error ToBidirectionalPatch(const std::shared_ptr<model::PathSyncTarget>& leftTarget,
                                 const std::shared_ptr<model::PathSyncTarget>& rightTarget,
                                 const std::shared_ptr<BidirectionalPatch>& patch) override;

  // ---- the result, and the parts of the two-way conversion ----
  // Records of the nodes missing on one side, built on each call.
  std::vector<model::NodePtr> MissingLeft() const { return recordsOf(missingLeft_); }
  std::vector<model::NodePtr> MissingRight() const { return recordsOf(missingRight_); }
  const std::vector<DiffConflictPtr>& Conflicts() const { return conflicts_; }
  const std::vector<std::string>& IncludeMetas() const { return includeMetas_; }
  const std::shared_ptr<model::PathSyncSource>& Left() const { return left_; }
  const std::shared_ptr<model::PathSyncSource>& Right() const { return right_; }
  // The loaded trees (empty roots before Compute).
  const TreeNodePtr& LeftTree() const { return lTree_; }
  const TreeNodePtr& RightTree() const { return rTree_; }
  void SetIncludeMetas(std::vector<std::string> metas) { includeMetas_ = std::move(metas); }

  // Compares two nodes at the same place, recording into the lists.
  void mergeNodes(const TreeNodePtr& left, const TreeNodePtr& right);
  // One operation per node of in, metadata pseudo nodes skipped: deletions
  // with removes, else folder creations with folders, else file creations.
  void toMissing(const PatchPtr& patch, const std::vector<TreeNodePtr>& in, bool folders, bool removes);
  // Metadata creations (or removals) for the pseudo nodes of in.
  void toMissingMeta(const PatchPtr& patch, const std::vector<TreeNodePtr>& in, bool removes);
  std::vector<DiffConflictPtr> conflictsByType(ConflictType conflictType) const;
  // Gives the refreshing endpoint's folder the other side's uuid for each
  // folder uuid conflict; drops the conflicts so solved.
  void solveConflicts(const rt::Context& ctx);
  // The inputs of the two-way merge: what the left holds and the right
  // lacks (to the right), and the other way round. Creations only: without a
  // previous state nothing is deleted. Both targets must also be sources.
  rt::Result<std::pair<PatchPtr, PatchPtr>> leftAndRightPatches(const std::shared_ptr<model::PathSyncTarget>& leftTarget,
                                                                        const std::shared_ptr<model::PathSyncTarget>& rightTarget);

 private:
  // Checks one side's loaded tree against its endpoint statistics.
  rt::Error checkRootStats(const std::string& side, const std::shared_ptr<model::PathSyncSource>& ep, const TreeNodePtr& tree,
                           const std::string& root, const RootStats& rootStats);
  rt::Chan<model::Status> statusChannel() const;
  static std::vector<model::NodePtr> recordsOf(const std::vector<TreeNodePtr>& nodes);

  std::shared_ptr<model::PathSyncSource> left_;
  std::shared_ptr<model::PathSyncSource> right_;
  // The trees' nodes, not records of them: a record costs a few hundred
  // bytes, and these lists hold every node of a side the other lacks.
  std::vector<TreeNodePtr> missingLeft_;   // on the right, not on the left
  std::vector<TreeNodePtr> missingRight_;  // on the left, not on the right
  std::vector<DiffConflictPtr> conflicts_;
  rt::Context ctx_;
  std::shared_ptr<model::Command> cmd_;  // kept for the owner; the diff does not read it
  rt::Chan<model::Status> statusChan_;
  rt::Chan<bool> doneChan_;
  std::vector<std::string> includeMetas_;

  mutable std::mutex chanMu_;  // the channels: set by the owner, read by the loaders
  TreeNodePtr lTree_;
  TreeNodePtr rTree_;
  // The paths each side's walk could not read (see TreeLoad::unread).
  std::set<std::string> lUnread_;
  std::set<std::string> rUnread_;
};
using TreeDiffPtr = std::shared_ptr<TreeDiff>;

// The diff between left and right. When left provides metadata namespaces
// and right receives metadata, the names it provides take part in the
// comparison.
TreeDiffPtr newTreeDiff(const rt::Context& ctx, std::shared_ptr<model::PathSyncSource> left, std::shared_ptr<model::PathSyncSource> right);
DiffPtr NewDiff(const rt::Context& ctx, std::shared_ptr<model::PathSyncSource> left, std::shared_ptr<model::PathSyncSource> right);

}  // namespace tulvo::merger

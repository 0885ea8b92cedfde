// The two-way patch: merges the changes found on each side of a two-way task
// (a left patch, to replay on the right, and a right patch, to replay on the
// left) into one patch whose operations each carry a direction. Where both
// sides changed the same path, an operation-pair matrix decides: ignore,
// replay one side or both, re-create a move target, let the more recent of two
// moves win, keep both versions of a file under new names, or register a
// conflict.
//
//   auto r = ComputeBidirectionalPatch(ctx, leftPatch, rightPatch);
//   if (r.err) ...;                      // registered conflicts, failed reads
//   processor.Process(r.patch, cmd);     // like any patch
//
// Design notes:
// - BidirectionalPatch is a Patch (left endpoint = source, right endpoint
//   = target). Direction OperationDirRight applies an operation on the right
//   endpoint, OperationDirLeft on the left one.
// - The merge never writes to an endpoint. A file changed differently on both
//   sides becomes four operations of the merged patch: a rename of each side's
//   version on its own endpoint (name-<suffix>.ext) and a copy of each renamed
//   version to the other side. The processor runs file moves before transfers,
//   so the copies read the renamed files. A merge that fails, or that is never
//   processed (dry run), leaves both endpoints as they were.
// - Both renames start at the same path, and a tree node holds one path
//   operation: Enqueue files the second one at its destination node instead
//   (a move filed there without a move-target link keeps its origin in its node
//   record and takes its destination from the node), so every walk of the
//   tree, and every copy of it into another BidirectionalPatch, keeps both.
// - The input patches stay owned by the caller but are changed by the merge
//   (operations cleared, new ones queued into their trees); the caller must
//   not use them while the merge runs.
// - Nothing created or edited is deleted: a file or folder created or changed
//   on one side and deleted on the other comes back on the deleting side, in
//   either order, and so does a deleted folder whose content changed on the
//   other side (its whole branch, as the changing side holds it).
// - Two moves from different origins onto one path are a conflict only when
//   the path holds different things on the two sides: where both hold the
//   same file (or neither holds anything) neither move is replayed, and each
//   origin is deleted on the other side where it still holds that file.
// - A pair of merge types without a solver (metadata or uuid-refresh
//   operations) is ignored. Conflicts are attached to the patch and keep
//   their path as reference path.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/sync/merger/operation.h"
#include "common/sync/merger/patch.h"
#include "common/sync/merger/tree_node.h"
#include "common/sync/model/endpoint.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::merger {

// Decides what happens to two nodes at the same path (left node, right node).
using Solver = std::function<void(const TreeNodePtr& left, const TreeNodePtr& right)>;

class BidirectionalPatch;
using BidirectionalPatchPtr = std::shared_ptr<BidirectionalPatch>;

struct BidirectionalResult {
  BidirectionalPatchPtr patch;  // always set
  rt::Error err;                // "error during merge: ..." listing every registered error
};

// Merges left (changes of the left endpoint, its source) and right (changes of
// the right endpoint, its source). Both inputs are filtered first; a missing
// input gives an empty patch.
BidirectionalResult ComputeBidirectionalPatch(const rt::Context& ctx, const PatchPtr& left, const PatchPtr& right);

class BidirectionalPatch : public Patch {
 public:
  // Use NewBidirectionalPatch / ComputeBidirectionalPatch.
  BidirectionalPatch(rt::Context ctx, std::shared_ptr<model::PathSyncSource> source, std::shared_ptr<model::PathSyncTarget> target);

  // ---- Patch ----
  // Patch's Enqueue, except that a move whose origin node already holds a
  // path operation of the other direction is filed at its destination.
  void Enqueue(const OperationPtr& op) override;
  // Does nothing: the inputs of a merged patch were filtered by the merge.
  void Filter(const rt::Context& ctx, const std::vector<std::string>& ignores = {}) override;
  // Without session data: a "no-op" session. Otherwise a session on each
  // endpoint that provides them; the returned Uuid is the JSON text
  // {"source": <left session>, "target": <right session>}.
  rt::Result<std::shared_ptr<::tree::IndexationSession>> StartSession(const model::NodePtr& rootNode) override;
  // Flush / finish the sessions named in sessionUuid on both endpoints (right
  // first); the right endpoint's error wins. An empty or undecodable
  // identifier does nothing.
  rt::Error FlushSession(const std::string& sessionUuid) override;
  rt::Error FinishSession(const std::string& sessionUuid) override;

  // Enqueues every operation of branch (another patch) into this patch, each
  // keeping its direction.
  void AppendBranch(const rt::Context& ctx, const PatchPtr& branch);
  // Enqueues a clone of every operation of branch (the node and all below),
  // with dir set when given.
  void enqueueOperations(const TreeNodePtr& branch, std::optional<OperationDirection> dir = std::nullopt);
  // Files every operation of a merged patch that is dropped next into this
  // patch as it is (direction and reference path kept): no second copy of
  // each operation. from must not be used afterwards.
  void AdoptOperations(const BidirectionalPatchPtr& from);
  // Like AdoptOperations, except for from's conflicts and every operation at,
  // below or moving from a path in conflict: what is adopted applies while
  // the conflicts wait. Returns the conflicts left out.
  std::vector<OperationPtr> AdoptAllButConflicts(const BidirectionalPatchPtr& from);

  // ---- state of the merge ----
  bool InputsModified() const { return inputsModified; }
  bool IgnoreUUIDConflicts() const { return ignoreUUIDConflicts; }

 private:
  friend BidirectionalResult ComputeBidirectionalPatch(const rt::Context& ctx, const PatchPtr& left, const PatchPtr& right);
  friend struct testing::Internals;

  // ---- the merge's rules ----
  // The merge type of a node: its path operation's type, else its data
  // operation's, else OpMoveTarget for a move destination, else OpNone.
  static OperationType mergeType(const TreeNodePtr& n);
  // The solver for (left type, right type), or an empty function.
  Solver solverFor(OperationType left, OperationType right) const;
  // The copy-name suffixes for two endpoints: "left"/"right" for one scheme,
  // else autoFixSuffix of each scheme.
  static std::pair<std::string, std::string> computeAutoFixSuffixes(const model::EndpointInfo& source, const model::EndpointInfo& target);
  // "fs" local, "s3" s3, "http(s)" server, "local" datasource, else the scheme.
  static std::string autoFixSuffix(const std::string& scheme);
  // Whether two endpoint URIs name the same server ("router" on both sides,
  // or http(s) on both sides with the same host and port).
  static bool sameServer(const std::string& leftURI, const std::string& rightURI);

  // ---- the merge ----
  void initMatrix();
  // Merge-join of the sorted children of left and right (not the two nodes).
  void mergeTrees(const TreeNodePtr& left, const TreeNodePtr& right);
  // Runs the matrix's solver for the pair (the reversed entry when there is no
  // direct one; ignore when there is neither).
  void merge(const TreeNodePtr& left, const TreeNodePtr& right);

  // ---- solvers ----
  void ignore(const TreeNodePtr& left, const TreeNodePtr& right);
  void enqueueBoth(const TreeNodePtr& left, const TreeNodePtr& right);
  void enqueueLeft(const TreeNodePtr& left, const TreeNodePtr& right);
  void enqueueRight(const TreeNodePtr& left, const TreeNodePtr& right);
  void reSyncTarget(const TreeNodePtr& left, const TreeNodePtr& right);
  // A delete facing a node with changes below it (a folder deleted on one
  // side, files created, edited or moved into it on the other): the changing
  // side's branch is re-created on the deleting side. Without changes below,
  // both sides are replayed.
  void reSyncBranch(const TreeNodePtr& left, const TreeNodePtr& right);
  void compareMoveTargets(const TreeNodePtr& left, const TreeNodePtr& right);
  void compareMoveSources(const TreeNodePtr& left, const TreeNodePtr& right);
  // path as it is once the folder moves of either input above it are applied.
  std::string afterFolderMoves(const TreeNodePtr& left, const TreeNodePtr& right, const std::string& path);
  void mergeDataOperations(const TreeNodePtr& left, const TreeNodePtr& right);
  void enqueueConflict(const TreeNodePtr& left, const TreeNodePtr& right, ConflictType t);

  const std::vector<rt::Error>& UnexpectedErrors() const { return unexpected; }
  // A fresh embedded Patch (new uuid and stamp, empty tree, same
  // endpoints) for a second pass; the keep-both decisions of the first pass
  // are filed again, since their input operations are gone.
  void resetTree();

  template <typename Call>
  rt::Error EachSideSession(const std::string& sessionUuid, Call call);
  // Files op at the destination node when its origin node holds a path
  // operation of the other direction; false when it did not apply.
  bool fileAtDestination(const OperationPtr& op);
  // A free "<base>-<suffix>[-n]<ext>" next to initialPath, on both endpoints
  // and in this patch.
  std::string copyName(const std::string& basePath, const std::string& suffix, const std::string& ext, const std::string& avoid);
  bool pathTaken(const std::string& p);
  // Queues on root a creation for the node at path on source and, for a
  // folder, for everything below it; false when path cannot be read.
  bool recreateBranch(const std::shared_ptr<model::PathSyncSource>& source, const std::string& path, const TreeNodePtr& root);

  std::map<OperationType, std::map<OperationType, Solver>> matrix;
  bool inputsModified = false;
  std::vector<rt::Error> unexpected;
  rt::Context ctx_;
  bool ignoreUUIDConflicts = false;
  std::vector<OperationPtr> keepBoth_;  // renames and copies of diverging files, every pass
  std::set<std::string> settled_;       // paths whose moves were found already done on both sides, every pass
};

// Whether op writes at or below path, or moves something from there.
bool Touches(const OperationPtr& op, const std::string& path);

// A new empty merged patch between the two endpoints of a task: source (the
// left endpoint) must be a PathSyncSource and target (the right one) a
// PathSyncTarget; a missing capability leaves that side empty.
BidirectionalPatchPtr NewBidirectionalPatch(const rt::Context& ctx, const std::shared_ptr<model::Endpoint>& source,
                                            const std::shared_ptr<model::Endpoint>& target);

}  // namespace tulvo::merger

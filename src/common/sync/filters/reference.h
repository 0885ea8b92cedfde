// The check of a live patch of a two-way task against what the engine last
// recorded of its target (the target's snapshot), made before the patch
// changes anything.
//
//   auto r = filters::CheckAgainstReference(ctx, patch, targetSnapshot);
//   if (!r.changedOnTarget.empty()) requestLoop();
//
// Design notes:
// - An operation that would change or remove a node on the target (a
//   transfer, a delete, a move) is applied only while that node is still what
//   the snapshot says (same presence, type, size and ETag; absent when the
//   snapshot has nothing). Otherwise the target changed meanwhile and its own
//   change is still on its way to the other side: applied blindly, the older
//   write would overwrite the newer one, or a delete would remove an edit.
//   Such operations leave the patch, so the source's snapshot keeps the old
//   node too, and a sync loop from both snapshots then decides the path by the
//   two-way merge's rules (both changed: keep both; a change beats a delete; a
//   rename carries the newer content).
// - A delete of a folder is refused when anything below it on the target is
//   new or changed.
// - An operation the source no longer shows is stale (a delete of a path that
//   is back, a move whose origin is back or whose destination is gone): it
//   leaves the patch too; whatever replaced it comes with events of its own.
// - A read that fails for another reason than "not found" cannot tell: the
//   operation stays, as it would without the check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/merger/patch.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/expect.h"
#include "rt/context.h"

namespace tulvo::filters {

struct ReferenceCheck {
  std::vector<std::string> changedOnTarget;  // paths whose operation waits for a sync loop
  std::vector<std::string> stale;            // paths whose operation the source no longer shows
  // Deletes of a path that neither the target, its snapshot nor the source's
  // own snapshot holds: the node was moved meanwhile (the other side renamed
  // its folder), and only a sync loop finds where the delete belongs.
  std::vector<std::string> movedAway;
};

enum class Verdict { Apply, ChangedOnTarget, Stale };

// The decision for one operation, as CheckAgainstReference takes it (the
// processor asks again right before the write, so that a change made on the
// target since the patch was checked is not overwritten either). For a
// transfer that applies, *expected (when given) gets what the target may
// still hold when the content lands: what the snapshot says, or the content
// being sent; a change made between this check and the write is then refused
// by the target itself. It stays empty when a read could not tell.
Verdict CheckOperation(const rt::Context& ctx, const merger::OperationPtr& op, const std::shared_ptr<model::PathSyncSource>& reference,
                       std::optional<model::ExpectedTarget>* expected = nullptr);

// Takes the operations described above out of the patch (not yet processed
// ones only). reference is the target's snapshot; without one nothing changes.
// With the source's own snapshot (before it is brought up to date), deletes
// that find nothing anywhere are listed in movedAway.
ReferenceCheck CheckAgainstReference(const rt::Context& ctx, const merger::PatchPtr& patch,
                                     const std::shared_ptr<model::PathSyncSource>& reference,
                                     const std::shared_ptr<model::PathSyncSource>& ownSnapshot = nullptr);

}  // namespace tulvo::filters

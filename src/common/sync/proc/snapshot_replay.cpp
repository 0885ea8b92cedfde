/*
 * Clones the usable operations of a patch into a second patch aimed at the snapshot, runs that
 * through a processor set up for this one call, and hands it back.
 */
#include "common/sync/proc/snapshot_replay.h"

#include "common/sync/proc/processor.h"

namespace tulvo::proc {

merger::PatchPtr ReplayIntoSnapshot(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& source,
                                    const std::shared_ptr<model::PathSyncTarget>& snapshot, const merger::PatchPtr& patch) {
  if (!snapshot || !patch) return nullptr;
  auto copy = merger::NewPatch(source, snapshot, merger::PatchOptions{.MoveDetection = false, .NoRescan = true});
  // The empty filter leaves out no kind of operation; of three operations with one failed, two
  // reach the copy.
  for (const auto& op : patch->OperationsByType({})) {
    if (!op->Error().ok()) continue;
    // Whatever its direction in patch, the copy writes to the snapshot.
    copy->Enqueue(op->Clone()->SetDirection(merger::OperationDirDefault));
  }
  copy->SetSessionData(ctx, true);
  Processor processor = NewProcessor(ctx);
  // Set before Process, on a processor local to this call.
  processor.QueueSize = 5;
  processor.Silent = true;
  processor.SkipTargetChecks = true;
  processor.Process(copy, nullptr);
  return copy;
}

}  // namespace tulvo::proc

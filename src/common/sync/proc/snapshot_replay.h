// Replaying changes into the snapshot of a side: an endpoint mirrors the
// patches of its own change events into its snapshot with it, and a sync
// loop records there the changes it found on the side once its merged patch
// was applied.
//
//   auto applied = proc::ReplayIntoSnapshot(ctx, endpoint, snapshot, patch);
//
// The replay runs a quiet processor (no statuses, no target checks, five
// operations at once) on a copy of the patch from the endpoint to the
// snapshot, in the processor's order of operation kinds: files and folders
// are recorded as their nodes (no bytes move to an index), deletes and moves
// are repeated there. The patch itself is left as it was.
#pragma once

#include <memory>

#include "common/sync/merger/patch.h"
#include "common/sync/model/endpoint.h"
#include "rt/context.h"

namespace tulvo::proc {

// Applies the operations of patch to snapshot, with source as the copy's
// source. Operations that already failed in patch are left out: the side
// does not hold what they would record. Every operation goes to the
// snapshot, whatever its direction in patch. Returns the copy that was applied
// (its operations and errors tell what happened), or null when snapshot or
// patch is missing.
merger::PatchPtr ReplayIntoSnapshot(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& source,
                                    const std::shared_ptr<model::PathSyncTarget>& snapshot, const merger::PatchPtr& patch);

}  // namespace tulvo::proc

// What a run adds around its two-way patch, set as the patch's hooks: once
// the processor has finished the patch without errors, the snapshot capture
// the run left with it. A failed, interrupted or never processed patch
// captures nothing, so the snapshots keep the state the next run must
// compare against.
//
// A loop from the snapshots also tells each write and file delete what the
// loop saw at its target (ExpectTargets): the side's snapshot, overlaid with
// the changes the loop found on that side. A target that changed after the
// loop read it refuses the operation; the capture is then dropped (the
// snapshots keep what the next loop needs to see both changes) and another
// loop is asked for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sync/merger/bidir.h"
#include "rt/time.h"

namespace tulvo::task {

// One side as a loop from the snapshots read it.
struct LoopView {
  std::shared_ptr<model::PathSyncTarget> endpoint;
  std::shared_ptr<model::PathSyncSource> snapshot;
  std::map<std::string, model::NodePtr> changes;  // by clean path; null: no longer there
  std::map<std::string, std::string> moves;       // the side's own moves: destination → origin
  rt::Time readFrom{};                            // changes on the side after this are not in the view; unset: unknown

  // Adds the changes of a patch from the side to its snapshot.
  void AddChanges(const merger::PatchPtr& fromSide);
  // What the loop saw at path: a node, nothing (null), or unknown (none).
  std::optional<model::NodePtr> At(const rt::Context& ctx, const std::string& path) const;
};

// The origin of path when it is, or lies below, the destination of one of
// the moves (destination → origin); none otherwise.
std::optional<std::string> MovedFrom(const std::map<std::string, std::string>& moves, const std::string& path);

class RunHooks {
 public:
  // The patch's hooks; they keep this object (which holds no patch).
  static merger::PatchHooks Of(const std::shared_ptr<RunHooks>& self);

  // Runs f in the patch's Done when the patch has no errors then; once.
  void OnApplied(std::function<void()> f) {
    std::lock_guard l(mu_);
    onApplied_ = std::move(f);
  }
  void Disarm() { OnApplied({}); }

  // Runs f in the patch's Done, or when Finished is called without Done; once.
  void OnFinished(std::function<void()> f) {
    std::lock_guard l(mu_);
    onFinished_ = std::move(f);
  }
  void Finished() {
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      f = std::exchange(onFinished_, {});
    }
    if (f) f();
  }

  void ExpectTargets(LoopView left, LoopView right, std::function<void()> onTargetChanged) {
    std::lock_guard l(mu_);
    views_ = {std::move(left), std::move(right)};
    onTargetChanged_ = std::move(onTargetChanged);
  }

 private:
  bool stillApplies(merger::Patch& patch, const rt::Context& ctx, const merger::OperationPtr& op,
                    std::optional<model::ExpectedTarget>* expected);

  void targetChanged() {
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      f = onTargetChanged_;
      onApplied_ = {};
    }
    if (f) f();
  }

  void done(merger::Patch& patch) {
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      f = std::exchange(onApplied_, {});
    }
    if (f && !patch.HasErrors().has) f();
    Finished();
  }

  std::mutex mu_;
  std::function<void()> onApplied_;
  std::function<void()> onFinished_;
  std::vector<LoopView> views_;
  std::function<void()> onTargetChanged_;
  // The moves the patch applies, per target: destination → origin (built
  // at the first check, once every operation is in place).
  std::optional<std::map<const model::PathSyncTarget*, std::map<std::string, std::string>>> applied_;
};

}  // namespace tulvo::task

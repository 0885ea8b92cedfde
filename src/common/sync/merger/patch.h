// Patches: the operations that bring a target endpoint in line with a source
// endpoint, filed by path in an in-memory tree.
//
// Design notes:
// - `Patch` is the one-way patch and the base of the two-way one. Only
//   what the two-way patch overrides is virtual (Enqueue, Filter, the session operations),
//   and Status, which the processor tests record. What an owner adds around
//   processing (a step when done, the checks of each write against its
//   target) it sets as PatchHooks instead of deriving a patch.
// - Patches live in std::shared_ptr (Enqueue attaches operations with
//   shared_from_this); operations link back weakly.
// - Statuses come from several workers at once: the stamp and the patch
//   error have their own mutex, `closing` its own (closeLock), and each relay
//   to the status channel runs in a short task of its own, so Status never
//   waits for the channel.
// - Filter (move detection), FilterToTarget and Validate live in filter.cpp
//   and target.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/field.h"
#include "common/sync/merger/operation.h"
#include "common/sync/merger/tree_node.h"
#include "common/sync/model/command.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/expect.h"
#include "common/sync/model/status.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/time.h"
#include "rt/uuid.h"

namespace tulvo::merger {

struct PatchOptions {
  bool MoveDetection = false;  // creations and deletions wait in side maps for Filter
  bool NoRescan = false;       // Filter never walks new folders of the source
};

class Patch;

// Where a run's end goes: the finished patch, or null when the run failed
// before it made one.
using DoneChan = rt::Chan<std::shared_ptr<Patch>>;

struct HasErrorsResult {
  std::vector<rt::Error> errs;
  bool has = false;
};

namespace testing {
struct Internals;  // the tests' access to internals of the patches and the merge
}

// One class serves every patch.
using PatchPtr = std::shared_ptr<Patch>;

// Receives each patch before its operations run (the patch journal).
class PatchListener {
 public:
  virtual ~PatchListener() = default;
  virtual void PublishPatch(const PatchPtr& patch) = 0;
};

// Timing of Validate on endpoints that serve cached branches.
struct ValidateTiming {
  rt::Duration settle = std::chrono::seconds(1);  // wait before the first attempt
  rt::Duration tick = std::chrono::seconds(6);    // between attempts
  rt::Duration timeout = std::chrono::seconds(240);
};

// What the owner of a patch adds around its processing; each may stay empty.
struct PatchHooks {
  // Run once, first thing in Done (also when the patch has no done channel).
  std::function<void(Patch&)> done;
  // Asked by the processor right before it applies an operation; false
  // leaves the operation unprocessed, without error. When it applies, the
  // hook may set what the target must still hold when the content lands
  // (*expected, handed to the step's context). Without it, every operation
  // applies.
  std::function<bool(Patch&, const rt::Context&, const OperationPtr&, std::optional<model::ExpectedTarget>* expected)> stillApplies;
  // Told when the target refused an operation that still applied, because
  // its node changed before the content landed (model::IsTargetChanged).
  // The operation stays unprocessed, without error. Told with no operation
  // when, once applied, the patch could not be validated on its endpoints.
  std::function<void(Patch&, const rt::Context&, const OperationPtr&)> targetChanged;
};

class Patch : public model::Stater, public std::enable_shared_from_this<Patch> {
 public:
  Patch(std::shared_ptr<model::PathSyncSource> source, std::shared_ptr<model::PathSyncTarget> target, PatchOptions options);
  ~Patch() override = default;
  Patch(const Patch&) = delete;
  Patch& operator=(const Patch&) = delete;

  // ---- hooks: the two-way patch overrides these ----
  // Files the operation in the tree (in the side maps with move detection).
  virtual void Enqueue(const OperationPtr& op);
  // Move detection, rescans and pruning (filter.cpp).
  virtual void Filter(const rt::Context& ctx, const std::vector<std::string>& ignores = {});
  virtual rt::Result<std::shared_ptr<::tree::IndexationSession>> StartSession(const model::NodePtr& rootNode);
  virtual rt::Error FlushSession(const std::string& sessionUuid);
  virtual rt::Error FinishSession(const std::string& sessionUuid);
  // Records the status (the latest error status becomes the patch's error)
  // and relays it to the status channel.
  virtual void Status(const model::Status& s);

  // ---- processing ----
  // Sets the owner's hooks; before the patch is handed to the processor.
  void SetHooks(PatchHooks hooks);
  // Runs the done hook, then sends the patch on the done channel (waiting
  // until taken), once the statuses issued before it were delivered;
  // statuses issued afterwards are no longer relayed.
  void Done();
  // The hooks' answers (PatchHooks); true and nothing without them.
  bool StillApplies(const rt::Context& ctx, const OperationPtr& op, std::optional<model::ExpectedTarget>* expected);
  void TargetChanged(const rt::Context& ctx, const OperationPtr& op);

  // ---- model::Stater ----
  nlohmann::ordered_json Stats() override;
  std::string String() override;

  // ---- the patch ----
  void CleanErrors();
  void FilterToTarget(const rt::Context& ctx);
  rt::Time GetStamp() const;
  std::string GetUUID() const;
  HasErrorsResult HasErrors();
  bool HasTransfers();
  std::vector<OperationPtr> OperationsByType(const std::vector<OperationType>& types, bool sorted = false);
  // Stores f when given; returns the stored post-filter (empty when none).
  std::function<void()> PostFilter(std::function<void()> f = {});
  int64_t ProgressTotal();
  // ProgressTotal and what Stats counts under "Pending", from one walk.
  struct Progress {
    int64_t total = 0;
    std::map<std::string, int64_t> pending;
  };
  Progress ProgressAndPending();
  void SetLockSessionData(const rt::Context& providerContext, const std::string& lockSession);
  // Records e and relays it as an error status; returns e.
  rt::Error SetPatchError(const rt::Error& e);
  // Records e without any status.
  void SetError(const rt::Error& e);
  // The patch's own error (the latest error status wins).
  rt::Error GetError() const;
  void SetSessionData(const rt::Context& providerContext, bool silentSession);
  void SetUUID(const std::string& u);
  void SetupChannels(rt::Chan<model::Status> status, DoneChan done, std::shared_ptr<model::Command> cmd);
  int Size();
  void SkipFilterToTarget(bool skip);
  std::shared_ptr<model::PathSyncSource> Source(const std::shared_ptr<model::PathSyncSource>& newSource = nullptr);
  void Stamp(rt::Time t);
  std::shared_ptr<model::PathSyncTarget> Target(const std::shared_ptr<model::PathSyncTarget>& newTarget = nullptr);
  rt::Error Validate(const rt::Context& ctx);
  void WalkOperations(const std::vector<OperationType>& opTypes, const OpWalker& callback);
  // The root of the patch tree.
  TreeNodePtr Root() const { return root_; }
  PatchOptions GetOptions() const { return options_; }
  // The JSON form shown by the user interface.
  nlohmann::ordered_json MarshalJSON();

  // ---- the root tree node's operations, on the whole tree ----
  void QueueOperation(const OperationPtr& op) { root_->QueueOperation(op); }
  void Walk(const std::function<bool(const TreeNodePtr&)>& cb) { root_->Walk(cb); }
  void WalkToFirstOperations(OperationType opType, const OpWalker& callback,
                             const std::shared_ptr<model::Endpoint>& target = nullptr) {
    root_->WalkToFirstOperations(opType, callback, target);
  }
  std::string PrintTree() { return root_->PrintTree(); }

 protected:
  // The two-way patch builds its tree and sessions on these.
  mutable std::mutex mu_;  // uuid, endpoints, mTime, patchError, session data, channels
  std::string uuid_;
  std::shared_ptr<model::PathSyncSource> source_;
  std::shared_ptr<model::PathSyncTarget> target_;
  rt::Time mTime_;
  rt::Context sessionProviderContext_;
  bool sessionSilent_ = false;
  TreeNodePtr root_;
  // Side maps (reference path -> operation), filled with move detection on.
  std::map<std::string, OperationPtr> createFiles;
  std::map<std::string, OperationPtr> createFolders;
  std::map<std::string, OperationPtr> deletes;
  // The uuid refreshes set aside, in their order: a creation of every file
  // without uuid is one, so a list rather than a map keyed by path.
  std::vector<OperationPtr> refreshUUIDs;
  std::atomic<int> hasTransfers_{0};  // 0 unknown, 1 yes, 2 no

 private:
  // Counts the operations by state (processed, error, pending) and type;
  // returns the progress total of ProgressTotal with withProgress, else 0.
  int64_t countOperations(std::map<OperationType, int64_t> (&byState)[3], bool withProgress);
  friend struct testing::Internals;

  // ---- log fields ----
  // "source" and "target": the URI of each endpoint.
  log::Field ZapSource();
  log::Field ZapTarget();

  // ---- branches in memory ----
  // Folders of the first unprocessed operation of each branch (one common
  // prefix instead when more than 5 share one).
  std::vector<std::string> BranchesWithOperations(const std::shared_ptr<model::Endpoint>& endpoint);
  // The endpoint's cached view of those branches; false when there are none
  // or the endpoint cannot serve cached branches.
  std::pair<std::shared_ptr<model::PathSyncSource>, bool> CachedBranchFromEndpoint(const rt::Context& ctx,
                                                                                   const std::shared_ptr<model::Endpoint>& endpoint);

  // ---- filter steps (run by Filter, in this order) ----
  void filterCreateFiles(const rt::Context& ctx);
  void filterCreateFolders(const rt::Context& ctx);
  void detectFolderMoves(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& cachedTarget);
  void detectFileMoves(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& cachedTarget);
  void enqueueRemaining(const rt::Context& ctx);
  void rescanFoldersIfRequired(const rt::Context& ctx, const std::vector<std::string>& ignores);
  void prune(const rt::Context& ctx);

  // ---- validation ----
  std::vector<std::string> collectBranches(const std::vector<std::string>& folders) const;
  rt::Error validateEndpoint(const rt::Context& ctx, const std::shared_ptr<model::Endpoint>& endpoint,
                             const std::vector<OperationPtr>& ops);
  rt::Error validateWithPreLoad(const rt::Context& ctx, const std::vector<std::string>& branches,
                                const std::shared_ptr<model::CachedBranchProvider>& provider, const std::vector<OperationPtr>& ops);
  rt::Error validateWalking(const rt::Context& ctx, const std::string& targetUri, const std::shared_ptr<model::PathSyncSource>& endpoint,
                            const std::vector<OperationPtr>& ops);
  rt::Error validateOperation(const rt::Context& ctx, const OperationPtr& op, const std::shared_ptr<model::PathSyncSource>& endpoint);
  // Folders of the processed operations of ops applied on endpoint (validation).
  std::vector<std::string> processedBranches(const std::shared_ptr<model::Endpoint>& endpoint, const std::vector<OperationPtr>& ops);
  std::string sourceURI();
  std::string targetURI();

  // Runs the relay of queued statuses until the queue is empty.
  void relayStatuses(std::shared_ptr<std::mutex> lock);

  PatchOptions options_;
  rt::Context lockSessionProviderContext_;
  std::string lockSession_;
  bool skipFilterToTarget_ = false;
  std::function<void()> postFilter_;
  rt::Chan<model::Status> statusChan_;
  DoneChan doneChan_;
  std::shared_ptr<model::Command> cmd_;
  std::shared_ptr<std::mutex> closeLock_;
  bool closing_ = false;  // under *closeLock_
  // Statuses waiting for the relay task, in the order they were issued; one
  // relay per patch at a time, so the owner sees them in that order.
  std::deque<std::pair<rt::Chan<model::Status>, model::Status>> relayQueue_;  // under *closeLock_
  bool relaying_ = false;                                                      // under *closeLock_
  std::condition_variable relayIdle_;                                          // relaying_ went false
  rt::Error patchError_;
  ValidateTiming validateTiming_;  // Validate's waits on endpoints with cached branches (tests shorten them)
  std::function<void(Patch&)> onDone_;      // under mu_; taken by Done
  std::shared_ptr<const PatchHooks> checks_;  // under mu_; the write checks, read by the workers
};

PatchPtr NewPatch(std::shared_ptr<model::PathSyncSource> source, std::shared_ptr<model::PathSyncTarget> target,
                  PatchOptions options = {});
// A copy of origin from source to target (no move detection, no rescan):
// every operation cloned, directions kept.
PatchPtr ClonePatch(std::shared_ptr<model::PathSyncSource> source, std::shared_ptr<model::PathSyncTarget> target,
                    const PatchPtr& origin);

// The keys of a side map in ascending byte order.
std::vector<std::string> sortedKeys(const std::map<std::string, OperationPtr>& events);

}  // namespace tulvo::merger

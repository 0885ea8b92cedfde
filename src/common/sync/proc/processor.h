// The patch processor: applies a patch's operations to its target endpoint in
// a fixed order of operation kinds (folder creations several at a time,
// folder moves, file moves, file transfers several at a time, deletes, uuid refreshes in the
// background, metadata), with progress and per-operation statuses, retries of
// transfers, an interruption through the task's command bus and an indexation
// session around the whole.
//
//   auto p = proc::NewProcessor(ctx);        // a plain processor (movable, not copyable)
//   p.Silent = true;
//   p.Process(patch, nullptr);               // statuses and Done go through the patch
//
//   auto cp = proc::NewConnectedProcessor(ctx, cmd);   // the sync task's processor
//   cp->Inner().PatchListener = journal;
//   cp->Start();
//   cp->SetLocksChan(echoFilterLocks);       // two-way tasks only
//   cp->PatchChan.Send(patch);               // one patch at a time, in order
//   cp->Stop();                              // ends after the patch in progress
//
// Design notes:
// - The working state of one Process call (cursor, previous type, the
//   interruption flag, the session) lives in a run record shared by the call's
//   workers; cursor, previousType and interrupted are atomics. The switch to
//   transfers is recorded by the walk just before each hand-over (not by a
//   worker after it), so it never lands after the first delete's and the
//   session is flushed the same way on every run.
// - Progress is cursor / total only when total >= 1, clamped to [0, 1]: it is
//   written as JSON, so it is never NaN or Inf.
// - Hand-overs between tasks cost more than the work of a small operation, so
//   a step's progress units are counted on the step's own thread (no progress
//   task), and the walk hands transfers straight to at most QueueSize reused
//   workers (no dispatcher, no task per transfer) through a channel with room
//   for one: a transfer counts as taken once it is in the channel, and the
//   walk waits at the next one until a worker has started it, so it runs at
//   most one transfer ahead of the free slots, as with a dispatcher that
//   takes one transfer and then waits for a slot.
// - Folders are created by at most QueueSize workers (the walk's thread is
//   one), a folder once the nearest ancestor the patch also creates is done,
//   whatever its outcome: a parent is never made implicitly by its child's
//   creation, and a failed parent fails its children as it did in order.
// - A transfer that fails and then succeeds on a retry leaves no error behind:
//   its retry errors are taken back from the operation and from the patch, so
//   the patch is validated and does not "end with errors".
// - A GlobalContext that ends (the connected processor's Stop) ends the patch
//   between operations, as an interruption does, and a patch that has not
//   begun is not applied at all: the patch ends on the context's error, so
//   that no hook takes it for applied, and its Done still runs.
// - Lock events wait for the echo filter; delayed unlock events run on their
//   own tasks and give up once the lock channel is closed, or once the
//   connected processor has finished, so a late event never blocks or fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/sync/merger/operation.h"
#include "common/sync/merger/patch.h"
#include "common/sync/model/command.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/group.h"
#include "rt/scope.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace tulvo::proc {

// Where a step reports its progress units. A send is counted on the sender's
// own thread before it returns (added to the patch's cursor, progress status
// set when due), so a step waits for each unit to be taken in, as through a
// channel without buffer, without a hand-over to another task. A default
// constructed sink drops the units. Valid only while its step runs.
class ProgressSink {
 public:
  ProgressSink() = default;
  explicit ProgressSink(std::function<void(int64_t)> fn) : fn_(std::move(fn)) {}
  void Send(int64_t unit) const {
    if (fn_) fn_(unit);
  }

 private:
  std::function<void(int64_t)> fn_;
};

// One processing step: applies one operation, reporting progress units on pg.
using ProcessFunc = std::function<rt::Error(const rt::Context& ctx, const merger::OperationPtr& operation,
                                            const std::string& operationId, const ProgressSink& pg)>;

// Told before and after each write on a path.
class ProcessorLocker {
 public:
  virtual ~ProcessorLocker() = default;
  virtual void LockFile(const merger::OperationPtr& operation, const std::string& path, const std::string& operationId) = 0;
  virtual void UnlockFile(const merger::OperationPtr& operation, const std::string& path) = 0;
};

// The processor's pace; tests shorten it.
struct ProcessorTiming {
  rt::Duration RetryTick = std::chrono::seconds(5);      // between attempts of a transfer
  rt::Duration RetryTimeout = std::chrono::seconds(20);  // a transfer gives up after this
  rt::Duration UnlockDelay = std::chrono::seconds(2);    // unlock delay when the target's EchoTime is 0
  rt::Duration RefreshUuidDelay = std::chrono::seconds(3);
};

namespace testing {
struct Steps;  // the tests' access to single steps
}

class Processor {
 public:
  rt::Context GlobalContext;
  ProcessorLocker* Locker = nullptr;  // not owned; must outlive the processor's steps
  int QueueSize = 5;                  // transfers at once; values below 1 count as 1
  bool Silent = false;
  bool SkipTargetChecks = false;
  std::vector<std::string> Ignores;
  std::shared_ptr<merger::PatchListener> PatchListener;
  ProcessorTiming Timing;

  Processor() = default;
  explicit Processor(rt::Context ctx) : GlobalContext(std::move(ctx)) {}
  // Copies would share the Locker, which belongs to the original's owner.
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;
  Processor(Processor&&) = default;
  Processor& operator=(Processor&&) = default;

  // Applies the patch; everything reaches the caller through the patch
  // (statuses, errors, Done) and the operations' statuses.
  void Process(const merger::PatchPtr& patch, const std::shared_ptr<model::Command>& cmd);
  log::ZapLogger Logger() const { return log::Logger(GlobalContext); }

 private:
  friend struct testing::Steps;
  struct Run;
  struct OperationData;
  class ErrorLedger;

  // ---- the phases of Process, over its run record ----
  // Whether GlobalContext has ended; if so, the patch takes its error.
  bool stopping(Run& run);
  // Filters the patch and hands it to the listener; false when nothing is
  // left to apply.
  bool filter(Run& run);
  // The start status, the pending counts, the indexation session and the
  // processing context (their ends join exits).
  void open(Run& run, rt::ScopeExit& exits);
  // Listens for an interruption on cmd until exits run.
  void listen(const std::shared_ptr<Run>& run, const std::shared_ptr<model::Command>& cmd, rt::ScopeExit& exits);
  // Applies the operations, kind after kind.
  void apply(const std::shared_ptr<Run>& run);
  void applyInOrder(Run& run, const merger::OperationPtr& op);
  // Applies op unless the run was interrupted or op is done already.
  void applyOnce(Run& run, const merger::OperationPtr& op);
  // Creates the folders with at most QueueSize at once, each after the
  // nearest of its ancestors that the patch creates too.
  void createFolders(const std::shared_ptr<Run>& run);
  // Hands the transfers to the group (QueueSize workers); they may still
  // run when it returns, until the group is waited for.
  void transfer(const std::shared_ptr<Run>& run, rt::Group& transfers);
  // Takes back the errors a retry made good, then validates the patch or
  // logs its errors.
  void conclude(Run& run);

  // ---- one operation ----
  OperationData dataForOperation(const merger::PatchPtr& patch, const merger::OperationPtr& operation);
  // Runs the step of the operation (through the retry loop when retry is
  // set), adds its progress to cursor and sets the operation's statuses.
  rt::Error applyProcessFunc(const rt::Context& ctx, const merger::PatchPtr& patch, const merger::OperationPtr& operation,
                             const std::string& operationId, std::atomic<int64_t>& cursor, int64_t total, bool retry,
                             ErrorLedger* ledger = nullptr);

  // ---- processing steps (one per kind of operation, handlers.cpp) ----
  rt::Error processCreateFile(const rt::Context& ctx, const merger::OperationPtr& operation, const std::string& operationId,
                              const ProgressSink& pg);
  rt::Error processCreateFolder(const rt::Context& ctx, const merger::OperationPtr& operation, const std::string& operationId,
                                const ProgressSink& pg);
  rt::Error processMove(const rt::Context& ctx, const merger::OperationPtr& operation, const std::string& operationId,
                        const ProgressSink& pg);
  rt::Error processDelete(const rt::Context& ctx, const merger::OperationPtr& operation, const std::string& operationId,
                          const ProgressSink& pg);
  rt::Error processMetadata(const rt::Context& ctx, const merger::OperationPtr& operation, const std::string& operationId,
                            const ProgressSink& pg);
  // Makes again the folders a transfer's target lacks, as its source holds them.
  bool recreateParents(const merger::OperationPtr& operation, const std::string& operationId);
  // Runs fn with the path locked, unlocking on every way out.
  rt::Error withLock(const merger::OperationPtr& operation, const std::string& path, const std::string& operationId,
                     const std::function<rt::Error()>& fn);
};

Processor NewProcessor(const rt::Context& ctx);

// Owns the processor that applies its patches, whose Locker it is; the
// processor's steps run only on the patch loop, which the destructor joins.
class ConnectedProcessor : public ProcessorLocker {
 public:
  explicit ConnectedProcessor(const rt::Context& ctx, std::shared_ptr<model::Command> cmd);
  ~ConnectedProcessor() override;
  ConnectedProcessor(const ConnectedProcessor&) = delete;
  ConnectedProcessor& operator=(const ConnectedProcessor&) = delete;

  rt::Chan<merger::PatchPtr> PatchChan{1};
  std::shared_ptr<model::Command> Cmd;

  // The processor's settings (timing, checks, ignores, listener): set them
  // before Start.
  Processor& Inner() { return processor_; }

  // The echo filter's lock channel; absent until set.
  void SetLocksChan(rt::Chan<model::LockEvent> locks);
  rt::Chan<model::LockEvent> LocksChan() const;

  // Runs ProcessPatches on a thread of its own.
  void Start();
  // Closes PatchChan and cancels the patch in progress (its retry waits and
  // transfers end at once, no further operation starts, patches still queued
  // end unapplied), then the loop ends.
  void Stop();
  // Waits at most limit for the loop to end (true at once when it never
  // started); false when it still runs.
  bool WaitFinished(rt::Duration limit) const;
  // Processes the patches of PatchChan one at a time, until it is closed.
  void ProcessPatches();

  void LockFile(const merger::OperationPtr& operation, const std::string& path, const std::string& operationId) override;
  void UnlockFile(const merger::OperationPtr& operation, const std::string& path) override;

 private:
  struct UnlockQueue;

  Processor processor_;
  mutable std::mutex mu_;
  rt::Chan<model::LockEvent> locks_;
  rt::Chan<rt::Unit> finished_{0};  // closed once the patch loop ended (or never runs)
  std::shared_ptr<UnlockQueue> unlocks_;
  rt::CancelFunc stop_;
  std::jthread loop_;
};

// A connected processor with the settings of NewProcessor, a patch channel of
// capacity 1 and cmd as command bus; it is its own Locker.
std::shared_ptr<ConnectedProcessor> NewConnectedProcessor(const rt::Context& ctx, std::shared_ptr<model::Command> cmd);

}  // namespace tulvo::proc

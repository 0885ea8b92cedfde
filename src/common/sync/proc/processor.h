// The patch processor: applies a patch's operations to its target endpoint in
// a fixed order of operation kinds (folder creations, folder moves, file
// moves, file transfers several at a time, deletes, uuid refreshes in the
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
// - A transfer that fails and then succeeds on a retry leaves no error behind:
//   its retry errors are taken back from the operation and from the patch, so
//   the patch is validated and does not "end with errors".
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
#include "rt/io.h"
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

// Records the errors a patch's processing reported and which of them a later
// success took back.
class ErrorLedger {
 public:
  void Reported(const rt::Error& e);
  void TakenBack(const rt::Error& e);
  bool IsTakenBack(const rt::Error& e) const;
  // The latest reported error not taken back; none when there is none.
  rt::Error LastStanding() const;

 private:
  mutable std::mutex mu_;
  std::vector<rt::Error> reported_;
  std::vector<rt::Error> takenBack_;
};

// Reads from the source during a transfer: fails once `canceler` is done, and
// reports every read's byte count (0 included) on pg.
class cancellableReaderWithProgress final : public rt::Reader {
 public:
  cancellableReaderWithProgress(rt::Reader& reader, rt::Context canceler, const ProgressSink& pg)
      : reader(reader), canceler(std::move(canceler)), pg(pg) {}
  rt::IOResult Read(std::span<char> p) override;
  int64_t TotalRead() const { return totalRead; }

 private:
  rt::Reader& reader;
  rt::Context canceler;
  const ProgressSink& pg;
  int64_t totalRead = 0;
};

// What applyProcessFunc needs to know about an operation.
struct OperationData {
  ProcessFunc step;
  std::string progressString;
  std::string completeString;
  std::string errorString;
  std::vector<log::Field> fields;  // all text fields, ending with "target"
};

// The message followed, for each field, by " - " and the field's text; the
// "error" field (and any field without text) adds " - " alone.
std::string logAsString(const std::string& message, const rt::Error& err, const std::vector<log::Field>& fields);

// Progress of a patch: cursor / total when total >= 1, clamped to [0, 1];
// 0 otherwise.
float ProgressOf(int64_t cursor, int64_t total);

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

  // ---- processing steps (one per kind of operation) ----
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

  // ---- inner operations ----
  OperationData dataForOperation(const merger::PatchPtr& patch, const merger::OperationPtr& operation);
  // Runs the step of the operation (through the retry loop when retry is
  // set), adds its progress to cursor and sets the operation's statuses.
  rt::Error applyProcessFunc(const rt::Context& ctx, const merger::PatchPtr& patch, const merger::OperationPtr& operation,
                             const std::string& operationId, std::atomic<int64_t>& cursor, int64_t total, bool retry,
                             ErrorLedger* ledger = nullptr);
 private:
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
  // transfers end at once), then the loop ends.
  void Stop();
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

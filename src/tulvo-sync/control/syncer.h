// The syncer of one configured sync task, run as a service of the agent's
// supervisor: it builds both endpoints from the task's URIs, the task's
// state store, patch journal and snapshot factory in the task's folder
// (<data folder>/<task uuid>), and the engine's sync task; it starts the
// engine and its watchers, runs the first sync once both endpoints reported
// a connection while the task is idle (a full resync when the previous run
// of the agent ended while the task was processing), turns what the engine
// reports into the task's state, and obeys the task's bus commands.
//
//   auto s = NewSyncer(task);           // never fails: problems land in the state
//   tree.Add(s);                        // Serve runs until Stop
//
// Four tasks per syncer: Serve (the service task), the status dispatch
// (engine statuses, finished patches and endpoint events), the relay (what
// the dispatch and the idle timers hand off: the endpoint events published
// on the bus and the delayed "Idle" statuses, in order, so that neither ever
// waits) and the bus commands loop (topics "sync" and "sync-<uuid>"), which
// also runs the stop sequence once Serve saw Stop.
//
// Design notes:
// - The stop sequence shuts the engine down, closes the three engine
//   channels (every late send of an engine worker then fails instead of
//   blocking) and waits for the patch in progress (at most stopWait: it
//   ends at its next operation, giving back to the snapshots what it did not
//   apply) and for the status dispatch to end before it closes the journal
//   and the snapshots that both read. A patch that outlasts the wait leaves
//   the task marked as processing, so the next start runs a full resync, and
//   the engine is let go by a task of its own once the patch has ended, so
//   that no owner of the syncer waits for it. Delayed "Idle"
//   statuses that have not fired by then are dropped, so the last state of
//   a stopped or removed task stays its last one.
// - The journal is the engine's patch listener through an adapter that
//   waits until the patch is written: the journal's writer walks (and so
//   touches) the operations that the processor is about to run. The status
//   dispatch also waits for the write of each finished patch.
// - Serve returns once the stop sequence is over, so the files of a stopped
//   task are released when its service has ended.
// - A syncer without a running engine (its set-up failed, or "disable" shut
//   the engine down) answers the engine commands (interrupt, pause, resume,
//   disable, loop, resync, dry) with an error status that names the reason,
//   and leaves the task status alone; except that a loop or resync of a task
//   whose set-up failed, like "restart" of any task, marks it restarting and
//   asks the supervisor (TopicRestart) for a syncer built afresh.
// - The task folder, and with it the state file, is made when the syncer is
//   built, so a task created while the agent runs keeps its status from its
//   first change on. A task uuid that is empty or is not a plain folder name
//   is refused: the folder is named after it and deleted with the task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/sync/merger/patch.h"
#include "common/sync/model/command.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "common/sync/model/status.h"
#include "common/sync/task/sync.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/clock.h"
#include "rt/group.h"
#include "rt/time.h"
#include "tulvo-sync/config/config.h"
#include "tulvo-sync/control/bus.h"
#include "tulvo-sync/control/commands.h"
#include "tulvo-sync/control/service.h"
#include "tulvo-sync/control/state_store.h"
#include "tulvo-sync/endpoint/patch_store.h"

namespace tulvo::agent::control {

struct SyncerOptions {
  PubSub* bus = nullptr;          // the process's bus when absent
  std::string dataDir;            // SyncClientDataDir() when empty
  config::Global* cfg = nullptr;  // Default() when absent; records pauses
  rt::Clock* clock = nullptr;     // the real clock when absent: the pacing, the delayed "Idle", the back-off
  rt::Duration idleLoop = std::chrono::minutes(10);       // a loop after this long without any report
  rt::Duration idleStatus = std::chrono::seconds(3);      // "Idle" this long after a finished patch
  rt::Duration statusInterval = std::chrono::milliseconds(100);  // engine statuses filed at most once per endpoint in this (StatusPacer)
  // A patch that ended on error is followed by a sync loop after retryFirst,
  // each further failure doubling the wait up to retryCap; a patch without
  // errors starts the count again.
  rt::Duration retryFirst = std::chrono::seconds(10);
  rt::Duration retryCap = std::chrono::minutes(5);
  rt::Duration removeRetryTick = std::chrono::seconds(2);  // deleting the folder of a removed task
  rt::Duration removeRetryTimeout = std::chrono::seconds(15);
  std::optional<task::SyncTiming> engineTiming;  // the engine's own pace when set
  // How long the stop sequence waits for the patch in progress: well within
  // the service tree's time-out.
  rt::Duration stopWait = std::chrono::seconds(5);
  // The endpoint of a URI (EndpointFromURI when absent); tests put endpoints
  // with faults of their own in place.
  std::function<rt::Result<std::shared_ptr<model::Endpoint>>(const std::string& uri, const std::string& otherURI)> endpoints;
};

class Syncer final : public Service, public std::enable_shared_from_this<Syncer> {
 public:
  struct Private {};
  Syncer(Private, const config::Task& task, SyncerOptions opts);
  ~Syncer() override;
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Starts the engine and the two loops, waits for Stop, then for the stop
  // sequence. A syncer runs once: a later Serve only waits for Stop.
  rt::Error Serve() override;
  // Asks Serve to end and shuts the engine down; returns at once.
  void Stop() override;
  std::string String() const override { return "sync-task " + uuid_; }

  const std::string& Uuid() const { return uuid_; }
  const std::string& ConfigPath() const { return configPath_; }
  StateStore& State() const { return *stateStore_; }
  // The engine, absent when the task could not be set up.
  std::shared_ptr<task::Sync> Task() const { return task_; }
  std::shared_ptr<endpoint::PatchStore> Journal() const { return patchStore_; }
  // The error that kept the task from being set up.
  const rt::Error& StartError() const { return startError_; }
  bool DirtyStopped() const { return dirtyStopped_; }
  // Waits at most `limit` for the stop sequence to be over.
  bool WaitStopped(rt::Duration limit) const;

 private:
  friend std::shared_ptr<Syncer> NewSyncer(const config::Task& task, SyncerOptions opts);
  void setup(const config::Task& task);

  // The status dispatch: engine statuses, finished patches, endpoint events
  // and the idle loop; ends once the engine channels are closed.
  void dispatchStatus();
  struct ReadyStatuses {
    int taken = 0;
    bool closed = false;  // the status channel was closed (and drained)
  };
  // Logs and paces the statuses ready now, a run of them (all with all).
  ReadyStatuses takeReadyStatuses(StatusPacer& pacer, bool all = false);
  // Logs the status; files it in the state when `file` is set.
  void onStatus(const model::Status& status, bool file = true);
  void fileStatus(const model::Status& status);
  // Returns the patch's number of operations.
  int onPatchDone(const merger::PatchPtr& patch);
  void scheduleIdle(model::TaskStatus status);
  // After a patch that ended on error: a sync loop once the back-off's wait
  // is over (unless a patch ends well meanwhile). After one without: none.
  void scheduleRetry(bool failed);

  // The bus commands loop; runs the stop sequence when done fires.
  void dispatchBus(rt::Chan<TaskMessage> queue, rt::Chan<bool> done);
  void onCommand(CommandMessage code);
  void onConvergeLoop(const ConvergeLoop& loop);
  void onEndpointEvent(const model::EndpointStatus& event);
  // Whether the engine can take a command; files an error status when not.
  // On a loop or resync of a task that could not be set up, asks for a
  // fresh syncer instead and answers false.
  bool engineReady(CommandMessage code);
  // Asks the supervisor, once, for a syncer built afresh from the task's
  // configuration.
  void askRestart();
  void run(task::RunMode mode, task::RunScope scope);
  void publishState(const common::SyncState& state);
  void stopSequence(const rt::Chan<TaskMessage>& queue);

  bool paused() const;
  void setPaused(bool p);
  merger::PatchPtr lastPatch() const;
  void setLastPatch(merger::PatchPtr p);
  config::Global& cfg() const;

  SyncerOptions opts_;
  rt::Clock& clock_;
  PubSub& bus_;
  std::string uuid_;
  rt::Context serviceCtx_;
  rt::CancelContext startCtx_;  // what Serve does before the engine runs, and the endpoints' requests; Stop cancels it
  std::string configPath_;
  std::shared_ptr<StateStore> stateStore_;
  model::TaskStatus previousState_ = model::TaskStatusIdle;
  rt::Error startError_;

  std::shared_ptr<model::Endpoint> left_, right_;
  std::shared_ptr<task::Sync> task_;
  std::shared_ptr<endpoint::PatchStore> patchStore_;
  std::shared_ptr<model::SnapshotFactory> snapFactory_;
  std::shared_ptr<model::Command> cmd_;
  rt::Chan<std::shared_ptr<model::EndpointStatus>> eventsChan_;
  rt::Chan<model::Status> patchStatus_;
  merger::DoneChan patchDone_;
  rt::Chan<bool> stop_{1};
  rt::Chan<TaskMessage> queue_;  // "sync" and "sync-<uuid>"
  bool watches_ = false;

  // Shared by the two loops.
  mutable std::mutex mu_;
  bool taskPaused_ = false;
  merger::PatchPtr lastPatch_;  // the last patch, while it ended with errors
  // A sync loop asked for by the engine is under way (set by the bus loop,
  // taken by the status dispatch when the loop's patch is done).
  std::atomic<bool> converging_{false};

  // The bus commands loop's own.
  bool dirtyStopped_ = false;
  bool cleanAllAfterStop_ = false;
  bool disabled_ = false;
  bool restartAsked_ = false;

  std::atomic<bool> served_{false};
  rt::Chan<rt::Unit> statusLoopEnded_{0};  // closed when the status dispatch ends
  std::shared_ptr<rt::Serial> relay_;  // while the engine runs

  // Delayed "Idle" statuses give way once the stop sequence has begun.
  std::mutex idleMu_;
  bool finishing_ = false;
  rt::Duration retryWait_{0};  // the back-off's next wait; 0 before a failure
  uint64_t retryRound_ = 0;    // a retry fires only if no patch ended since it was set

  mutable std::mutex stopMu_;
  mutable std::condition_variable stopCv_;
  bool stopped_ = false;
};

// The line the status dispatch logs for an engine status: "Status: " and the
// status's text, then " - Progress: N%" when its progress is above 0.
std::string StatusLogText(const model::Status& status);

// The syncer of `task`. Never fails: a task that cannot be set up gets a
// syncer without engine, its error filed in the task state.
std::shared_ptr<Syncer> NewSyncer(const config::Task& task, SyncerOptions opts = {});

}  // namespace tulvo::agent::control

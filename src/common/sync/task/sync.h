// One synchronisation task between two endpoints: the patch processor, the
// echo filter of a two-way task, the watcher pipelines and the runs that
// compare both sides, reporting through channels its owner supplies.
//
//   auto s = std::make_shared<task::Sync>();   // always held in a shared_ptr
//   s->Source = left; s->Target = right; s->Direction = model::DirectionBi;
//   s->SetFilters(std::vector<std::string>{"docs"}, {"**/*.tmp"});
//   s->SetSnapshotFactory(factory);            // optional, two-way tasks
//   s->SetPatchListener(journal);              // optional
//   s->SetupCmd(cmd);
//   s->SetupEventsChan(statuses, runDone, events);
//   s->Start(ctx, task::Watches::On);          // with watchers
//   auto r = s->Run(ctx, task::RunMode::Apply, task::RunScope::Changes);  // an ordinary pass
//   s->Pause(ctx); s->Resume(ctx);
//   s->Shutdown();
//
// Channels between the task and its owner: statuses (model::Status), runDone
// (merger::DoneChan: the finished patch, or null when a run failed before
// making one) and events (connection, activity and
// statistics reports of each endpoint). They belong to the owner and are
// never closed here; every send waits for the owner, so the owner reads them
// for as long as the task lives.
//
// Design notes:
// - Shutdown closes what the task made (watch stop channels, the connection
//   channel, the processor's patch channel, the echo filter's locks), so
//   every late send of the task's own tasks (forwarders, batchers, delayed
//   reports, statistics reports, delayed unlocks) fails instead of blocking.
//   A second Shutdown, or one before Start, does nothing more.
// - Shutdown does not wait for the patch in progress, which then ends at
//   its next operation; an owner that closes what the patch uses (journal,
//   snapshots) waits for it first (WaitShutdown).
// - Two-way runs with snapshots: a snapshot is captured only once the merged
//   patch was applied without errors (the processor finished it cleanly). A
//   failed merge, a failed or interrupted processing, or a dry run leaves the
//   previous snapshots, so the next run sees the same changes again. The
//   first live run captures and hooks the snapshots the same way, after its
//   patch was applied.
// - Convergence (two-way tasks whose owner gave a loop runner): a live patch
//   whose target changed meanwhile, a watcher error, a dropped batch or the
//   owner (RequestLoop) asks for a sync loop from the snapshots; requests are
//   debounced and never more than one is pending (converge.h), and none is
//   asked for while a run's patch is still being processed. A forced run
//   after a first run that never finished (empty snapshots) captures both
//   snapshots once its patch was applied, like a first live run.
// - A run error that escapes as an exception is turned into an error; runs
//   on endpoints lacking a capability fail with a clear error instead.
// - SetFilters refuses glob patterns the matcher cannot honour (empty ones,
//   character classes "[...]" and alternatives "{...}") rather than matching
//   them literally.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/filters/batcher.h"
#include "common/sync/filters/echo.h"
#include "common/sync/merger/bidir.h"
#include "common/sync/merger/diff.h"
#include "common/sync/merger/patch.h"
#include "common/sync/model/command.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "common/sync/model/status.h"
#include "common/sync/proc/processor.h"
#include "common/sync/task/converge.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::task {

class RunHooks;
namespace testing {
struct Internals;  // the tests' access to single steps of a run
}

// The task's pace; tests shorten it.
struct SyncTiming {
  filters::BatcherTiming Batcher;                            // quiet time 1 s, maximum age 10 s, ...
  proc::ProcessorTiming Processor;                           // transfer retries, unlock delay
  rt::Duration ConnectedReport = std::chrono::seconds(2);    // Start without watchers: both sides reported connected after this
  rt::Duration ClosedEventsPoll = std::chrono::seconds(1);   // a watch whose event channel closed is looked at again after this
  rt::Duration ClosedErrorsPoll = std::chrono::seconds(5);   // the same for its error channel
  LoopTiming Loops;                                          // convergence loops of a two-way task
};

// What a run gives: the patch (a model::Stater), or none, and the error.
struct RunResult {
  merger::PatchPtr Patch;
  rt::Error Err;
};

// Whether a started task watches its endpoints for changes.
enum class Watches { Off, On };
// Whether a run writes: a dry run computes its patch and hands it to
// runDone, leaving both sides and the snapshots as they were.
enum class RunMode { Apply, DryRun };
// What a two-way run compares: the changes since the snapshots (both live
// trees when there are none), or both live trees (a full resync).
enum class RunScope { Changes, FullResync };

// The statistics of the roots, by endpoint URI.
using RootStatsMap = merger::RootStats;

// The text the watch of an endpoint answers when it cannot watch.
inline constexpr char ErrAPINotSupported[] = "API Not Supported";

class Sync : public std::enable_shared_from_this<Sync> {
 public:
  std::shared_ptr<model::Endpoint> Source;  // the left endpoint
  std::shared_ptr<model::Endpoint> Target;  // the right endpoint
  model::DirectionType Direction{};
  std::vector<std::string> Roots;    // written by SetFilters; empty: the whole tree
  std::vector<std::string> Ignores;  // glob patterns ("/" separated), from SetFilters
  bool SkipTargetChecks = false;
  SyncTiming Timing;

  Sync() = default;
  ~Sync();
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // ---- set-up (before Start) ----
  // An absent roots list keeps Roots; an empty one clears it. Patterns are
  // appended to Ignores (never cleared); bad ones are logged and skipped.
  void SetFilters(const std::optional<std::vector<std::string>>& roots, const std::vector<std::string>& excludes);
  void SetPatchListener(std::shared_ptr<merger::PatchListener> listener);
  void SetSnapshotFactory(std::shared_ptr<model::SnapshotFactory> factory);
  void SetupCmd(std::shared_ptr<model::Command> cmd);
  // How the owner runs a sync loop when the task asks for one (two-way
  // tasks); the owner calls an ordinary Run from its command thread.
  void SetLoopRunner(std::function<void(const std::string& reason)> runner);
  // Either channel may be absent. With an events channel, connection reports
  // are relayed to it, in order, until Shutdown.
  void SetupEventsChan(rt::Chan<model::Status> statuses, merger::DoneChan runDone,
                       rt::Chan<std::shared_ptr<model::EndpointStatus>> events = {});

  // ---- lifecycle ----
  // Starts the processor (and the echo filter of a two-way task), then the
  // watchers when asked; otherwise both endpoints are reported connected
  // after Timing.ConnectedReport.
  void Start(const rt::Context& ctx, Watches watches);
  void Pause(const rt::Context& ctx);
  void Resume(const rt::Context& ctx);
  void Shutdown();
  // After Shutdown: waits at most limit for the patch in progress to end
  // (its Done run); false when it still runs.
  bool WaitShutdown(rt::Duration limit) const;

  // ---- runs ----
  // One pass. A failure is also reported on statuses (progress 1) and
  // then, when statuses exists, on runDone (the patch or null).
  RunResult Run(const rt::Context& ctx, RunMode mode, RunScope scope);
  // Sends a stored patch that ended with errors to the processor again; an
  // error when the task is not running.
  rt::Error ReApplyPatch(const rt::Context& ctx, const merger::PatchPtr& patch);
  // Asks for a sync loop from the snapshots (debounced); nothing without a
  // loop runner, or before Start.
  void RequestLoop(const std::string& reason);
  // Tells every batcher, in creation order, that a session closed; stopped
  // batchers are skipped at once.
  void BroadcastCloseSession(const std::string& sessionUuid);
  // Writes "source.json" and "target.json" (and, for a two-way task with a
  // snapshot factory, "snap-source.json" and "snap-target.json" first) into
  // the existing folder.
  rt::Error Capture(const rt::Context& ctx, const std::string& targetFolder);
  // Statistics of the roots on each side, by endpoint URI; from the
  // snapshots of a two-way task with useSnapshots.
  rt::Result<RootStatsMap> RootStats(const rt::Context& ctx, bool useSnapshots);

  // ---- state, for the owner's diagnostics and tests ----
  std::shared_ptr<proc::ConnectedProcessor> Processor() const;
  std::shared_ptr<filters::EchoFilter> EchoFilter() const;
  std::vector<std::shared_ptr<filters::EventsBatcher>> EventsBatchers() const;
  size_t RunningWatchers() const;

 private:
  friend struct testing::Internals;

  // ---- progress of the indexing ----
  // The progress status for one loader status of the endpoint that stat
  // counts, or none. Counts the node into stat.
  static std::optional<model::Status> computeIndexProgress(const model::Status& input, model::EndpointRootStat& stat);

  // ---- the steps of a run, and the watchers ----
  RunResult run(const rt::Context& ctx, RunMode mode, RunScope scope);
  // Adds to missing the number of nodes the diff found on one side only.
  rt::Error runUni(const rt::Context& ctx, const merger::PatchPtr& patch, const std::string& rootPath,
                   const RootStatsMap& rootsInfo, size_t& missing);
  rt::Error runBi(const rt::Context& ctx, const merger::BidirectionalPatchPtr& patch, RunHooks& hooks, RunMode mode, RunScope scope,
                  const RootStatsMap& rootsInfo);
  struct SnapshotPass {
    std::shared_ptr<model::Snapshoter> snapshot;
    std::map<std::string, merger::PatchPtr> patches;  // by root
    rt::Error err;
  };
  SnapshotPass patchesFromSnapshot(const rt::Context& ctx, const std::string& side, const std::shared_ptr<model::PathSyncSource>& source,
                                   const std::vector<std::string>& roots, const RootStatsMap& rootsInfo);
  // Sets up the diff's channels and starts the monitor; the returned channel
  // is Compute's lock, closed once every status went out.
  rt::Chan<bool> monitorDiff(const rt::Context& ctx, const merger::DiffPtr& diff, const RootStatsMap& rootsInfo);
  rt::Result<std::shared_ptr<model::EndpointRootStat>> statRoots(const rt::Context& ctx, const std::shared_ptr<model::Endpoint>& endpoint);

  void startWatchers(const rt::Context& ctx);
  rt::Result<rt::Chan<bool>> setupWatcher(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& watched,
                                          const std::shared_ptr<model::PathSyncTarget>& other);
  void stopWatchers();

  // Sends a connection report on the connection channel, if there is one.
  void report(const std::shared_ptr<model::Endpoint>& endpoint, model::WatchConnectionInfo value,
              std::shared_ptr<model::EndpointRootStat> stats = nullptr);
  void sendStatus(const model::Status& status);
  // False when the task is not started or is shut down.
  bool sendPatch(const merger::PatchPtr& patch);
  std::vector<std::string> rootsOrDefault() const;
  std::vector<std::string> ignoresCopy() const;
  rt::Chan<model::Status> statusChan() const;
  merger::DoneChan runDoneChan() const;
  // Forwards the watch's events to in, stamping them with echo (when given)
  // on the way.
  void forward(std::shared_ptr<model::WatchObject> wo, rt::Chan<model::EventInfo> in, rt::Chan<bool> stop,
               std::shared_ptr<model::PathSyncSource> watched, std::shared_ptr<filters::EchoFilter> echo);

  mutable std::mutex mu_;  // everything below, and Roots while it changes
  std::shared_ptr<model::SnapshotFactory> snapshotFactory;
  std::shared_ptr<filters::EchoFilter> echoFilter;
  std::vector<std::shared_ptr<filters::EventsBatcher>> eventsBatchers;
  std::shared_ptr<proc::ConnectedProcessor> processor;
  std::shared_ptr<merger::PatchListener> patchListener;
  std::vector<rt::Chan<bool>> watchersChan;
  rt::Chan<std::shared_ptr<model::EndpointStatus>> watchConn;
  rt::Chan<model::Status> statuses;
  merger::DoneChan runDone;
  std::shared_ptr<model::Command> cmd;
  rt::Chan<merger::PatchPtr> patchChan;
  std::function<void(const std::string&)> loopRunner;
  std::shared_ptr<LoopRequests> loops;

  std::shared_ptr<LoopRequests> loopRequests() const;
  filters::ReferenceHooks referenceHooks();

  // Progress counters of a run's roots information, shared by its monitors.
  std::mutex progressMu_;
};

// Writes the endpoint's tree as a JSON array of its nodes (an in-memory root
// node first, then the nodes in walk order) to fileName.
rt::Error walkToJSON(const rt::Context& ctx, const std::shared_ptr<model::Endpoint>& endpoint, const std::string& fileName);

// Whether the matcher can honour the glob pattern; the reason when not.
rt::Error CompileGlob(const std::string& pattern);

}  // namespace tulvo::task

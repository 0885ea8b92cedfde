/*
 * Holds the state of a sync task between Source and Target and drives it from set-up to shutdown.
 * The setters fill in filters, listener, snapshot factory and channels; Start turns them into a
 * connected processor and, for a two-way task, an echo filter and optionally a queue of loop
 * requests. Patches go to the processor over patchChan, while statuses, finished runs and endpoint
 * states travel back to the owner over its channels. State shared between threads sits behind mu_,
 * and the senders copy a channel out under that lock and send after releasing it, so a slow reader
 * does not block the other methods.
 */
#include "common/sync/task/sync.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

#include "common/log/log.h"
#include "common/proto/tree/node.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "rt/sync.h"
#include "rt/timer.h"

namespace tulvo::task {

namespace {

log::ZapLogger BgLogger() { return log::Logger(rt::Background()); }

std::string URIOf(const std::shared_ptr<model::Endpoint>& ep) { return ep ? ep->GetEndpointInfo().URI : std::string(); }

}  // namespace

Sync::~Sync() {
  // Whatever the owner forgot: nothing the task started may outlive it
  // blocked on a channel that nobody closes.
  stopWatchers();
  std::lock_guard l(mu_);
  watchConn.Close();
  if (echoFilter) echoFilter->Stop();
  if (loops) loops->Stop();
}

// ---- set-up -----------------------------------------------------------------------

rt::Error CompileGlob(const std::string& pattern) { return model::ValidateGlob(pattern); }

// Passing no roots leaves the current ones alone, while passing an empty list clears them, which
// rootsOrDefault then reads as "/". Excludes are appended, so repeated calls add up. Start copies
// Ignores into the processor, so a pattern added after it does not reach that copy.
void Sync::SetFilters(const std::optional<std::vector<std::string>>& roots, const std::vector<std::string>& excludes) {
  std::lock_guard l(mu_);
  if (roots) Roots = *roots;
  for (const auto& p : excludes) {
    if (rt::Error err = CompileGlob(p); !err.ok()) {
      BgLogger().Error("Unsupported glob pattern format!", log::Err(err));
      // An invalid pattern is logged and dropped alone; the valid ones around it still apply.
      continue;
    }
    Ignores.push_back(p);
  }
}

void Sync::SetPatchListener(std::shared_ptr<merger::PatchListener> listener) {
  std::lock_guard l(mu_);
  patchListener = std::move(listener);
}

void Sync::SetSnapshotFactory(std::shared_ptr<model::SnapshotFactory> factory) {
  std::lock_guard l(mu_);
  snapshotFactory = std::move(factory);
}

void Sync::SetupCmd(std::shared_ptr<model::Command> c) {
  std::lock_guard l(mu_);
  cmd = std::move(c);
}

void Sync::SetLoopRunner(std::function<void(const std::string&)> runner) {
  std::lock_guard l(mu_);
  loopRunner = std::move(runner);
}

std::shared_ptr<LoopRequests> Sync::loopRequests() const {
  std::lock_guard l(mu_);
  return loops;
}

// Does nothing unless Start created the request queue, which takes a two-way task and a loop
// runner set beforehand.
void Sync::RequestLoop(const std::string& reason) {
  auto r = loopRequests();
  if (!r) return;
  log::Logger(rt::Background()).Info("Sync loop requested: " + reason);
  r->Request(reason);
}

// Returns empty hooks for a one-way task or one without a snapshot factory, so callers have to
// check a hook before using it. The factory is captured by value: a factory set later does not
// change hooks already handed out.
filters::ReferenceHooks Sync::referenceHooks() {
  filters::ReferenceHooks hooks;
  std::shared_ptr<model::SnapshotFactory> factory;
  {
    std::lock_guard l(mu_);
    if (Direction != model::DirectionBi || !snapshotFactory) return hooks;
    factory = snapshotFactory;
  }
  hooks.snapshotOf = [factory](const std::shared_ptr<model::Endpoint>& ep) -> std::shared_ptr<model::PathSyncSource> {
    auto source = model::AsPathSyncSource(ep);
    if (!source) return nullptr;
    auto snap = factory->Load(source);
    // Before the first capture a snapshot knows nothing to compare with.
    if (!snap || !*snap || (*snap)->IsEmpty()) return nullptr;
    return *snap;
  };
  // The hooks hold the task weakly, so keeping them does not keep the task alive; once it is gone,
  // a loop request is ignored and a hold yields null.
  std::weak_ptr<Sync> weak = weak_from_this();
  hooks.requestLoop = [weak](const std::string& reason) {
    if (auto self = weak.lock()) self->RequestLoop(reason);
  };
  hooks.holdLoops = [weak]() -> std::shared_ptr<void> {
    auto self = weak.lock();
    auto loops = self ? self->loopRequests() : nullptr;
    if (!loops) return nullptr;
    loops->Hold();
    // The returned pointer is a token, not an owner of the queue: its deleter calls RunEnded when
    // the last copy goes, which pairs each Hold with one end. The deleter's own copy of loops
    // keeps the queue alive until then.
    return std::shared_ptr<void>(static_cast<void*>(loops.get()), [loops](void*) { loops->RunEnded(); });
  };
  return hooks;
}

void Sync::SetupEventsChan(rt::Chan<model::Status> s, merger::DoneChan d,
                           rt::Chan<std::shared_ptr<model::EndpointStatus>> events) {
  std::lock_guard l(mu_);
  statuses = std::move(s);
  runDone = std::move(d);
  // Without an events channel the statuses and runDone are still replaced, but a relay from an
  // earlier call stays in place.
  if (!events) return;
  // A relay made by an earlier call ends with its channel.
  watchConn.Close();
  watchConn = rt::Chan<std::shared_ptr<model::EndpointStatus>>(0);
  // Reads until the channel is closed, also once the owner closed its own
  // channel (its sends then fail at once), so no report ever waits on it.
  rt::Go([wc = watchConn, events] {
    while (auto st = wc.Recv()) events.Send(std::move(*st));
  });
}

std::vector<std::string> Sync::ignoresCopy() const {
  std::lock_guard l(mu_);
  return Ignores;
}

rt::Chan<model::Status> Sync::statusChan() const {
  std::lock_guard l(mu_);
  return statuses;
}

merger::DoneChan Sync::runDoneChan() const {
  std::lock_guard l(mu_);
  return runDone;
}

// The default is returned without being stored, so Roots stays empty and still tells that no root
// was chosen.
std::vector<std::string> Sync::rootsOrDefault() const {
  std::lock_guard l(mu_);
  if (Roots.empty()) return {"/"};
  return Roots;
}

void Sync::report(const std::shared_ptr<model::Endpoint>& endpoint, model::WatchConnectionInfo value,
                  std::shared_ptr<model::EndpointRootStat> stats) {
  rt::Chan<std::shared_ptr<model::EndpointStatus>> c;
  {
    std::lock_guard l(mu_);
    c = watchConn;
  }
  // Reports are dropped when the owner asked for no events, and after Shutdown, which resets the
  // channel.
  if (!c || !endpoint) return;
  auto st = std::make_shared<model::EndpointStatus>();
  st->Info = endpoint->GetEndpointInfo();
  st->WatchConnection = value;
  st->Stats = std::move(stats);
  // Refused once Shutdown closed the channel.
  c.Send(st);
}

void Sync::sendStatus(const model::Status& status) {
  if (auto c = statusChan()) c.Send(status);
}

// False means the patch was not handed over: either Start has not made the channel yet or the send
// was refused. True says nothing about the patch having been applied.
bool Sync::sendPatch(const merger::PatchPtr& patch) {
  rt::Chan<merger::PatchPtr> c;
  {
    std::lock_guard l(mu_);
    c = patchChan;
  }
  if (!c) return false;
  return c.Send(patch);
}

// ---- lifecycle -------------------------------------------------------------------------

void Sync::Start(const rt::Context& ctx, Watches watches) {
  std::shared_ptr<proc::ConnectedProcessor> p;
  {
    std::lock_guard l(mu_);
    // The processor is kept after Shutdown, so this check also makes a later Start of a stopped
    // task a no-op.
    if (processor) return;  // started once only
    p = proc::NewConnectedProcessor(ctx, cmd);
    // Timing, listener and ignores are handed over here, before the processor starts; calling
    // their setters afterwards changes only the task's own fields.
    p->Inner().Timing = Timing.Processor;
    if (SkipTargetChecks) p->Inner().SkipTargetChecks = true;
    patchChan = p->PatchChan;
    if (patchListener) p->Inner().PatchListener = patchListener;
    p->Inner().Ignores = Ignores;
    processor = p;
    if (Direction == model::DirectionBi && loopRunner) {
      // The callback gets its own copy of the runner, so it needs neither mu_ nor the task when a
      // loop fires.
      auto runner = loopRunner;
      loops = std::make_shared<LoopRequests>(Timing.Loops, [runner](const std::string& reason) {
        log::Logger(rt::Background()).Info("Running a sync loop: " + reason);
        runner(reason);
      });
    }
  }
  p->Start();
  if (Direction == model::DirectionBi) {
    auto echo = filters::NewEchoFilter();
    {
      std::lock_guard l(mu_);
      echoFilter = echo;
    }
    p->SetLocksChan(echo->GetLocksChan());
    echo->Start();
  }
  if (watches == Watches::On) {
    startWatchers(ctx);
    return;
  }
  bool hasConn;
  {
    std::lock_guard l(mu_);
    hasConn = static_cast<bool>(watchConn);
  }
  // With watches off no watcher reports a connection, so both sides are announced as connected
  // after a delay, provided the owner listens for events.
  if (!hasConn) return;
  // The shared pointer keeps the task alive through the sleep. It requires that the task is itself
  // owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  const rt::Duration delay = Timing.ConnectedReport;
  rt::Go([self, delay] {
    rt::SleepFor(delay);
    self->report(self->Source, model::WatchConnected);
    self->report(self->Target, model::WatchConnected);
  });
}

void Sync::Pause(const rt::Context&) { stopWatchers(); }

void Sync::Resume(const rt::Context& ctx) { startWatchers(ctx); }

void Sync::Shutdown() {
  stopWatchers();
  std::shared_ptr<proc::ConnectedProcessor> p;
  std::shared_ptr<filters::EchoFilter> echo;
  std::shared_ptr<LoopRequests> l;
  {
    // The parts are copied out under the lock and stopped after it, so that a part finishing its
    // work can still call methods that take mu_. The members stay set, which lets WaitShutdown
    // find the processor afterwards.
    std::lock_guard g(mu_);
    watchConn.Close();
    watchConn = {};
    p = processor;
    echo = echoFilter;
    l = loops;
  }
  if (l) l->Stop();
  if (p) p->Stop();
  if (echo) echo->Stop();
}

bool Sync::WaitShutdown(rt::Duration limit) const {
  auto p = Processor();
  // A task that was never started counts as finished.
  return !p || p->WaitFinished(limit);
}

std::shared_ptr<proc::ConnectedProcessor> Sync::Processor() const {
  std::lock_guard l(mu_);
  return processor;
}

std::shared_ptr<filters::EchoFilter> Sync::EchoFilter() const {
  std::lock_guard l(mu_);
  return echoFilter;
}

std::vector<std::shared_ptr<filters::EventsBatcher>> Sync::EventsBatchers() const {
  std::lock_guard l(mu_);
  return eventsBatchers;
}

size_t Sync::RunningWatchers() const {
  std::lock_guard l(mu_);
  return watchersChan.size();
}

// ---- runs, public side ----------------------------------------------------------------

RunResult Sync::Run(const rt::Context& ctx, RunMode mode, RunScope scope) {
  // Success is returned without a message from here. A failure is also sent to the owner as an
  // error status with progress 1, followed by the patch on the done channel, so an owner waiting
  // for the run's end is released. Exceptions are turned into an error with a null patch.
  RunResult r;
  bool crashed = false;
  try {
    r = run(ctx, mode, scope);
  } catch (const std::exception& e) {
    crashed = true;
    r = RunResult{nullptr, rt::Errorf("run failed: {}", e.what())};
  } catch (...) {
    crashed = true;
    r = RunResult{nullptr, rt::Error::New("run failed")};
  }
  if (crashed) {
    std::fputs(("stacktrace from panic: \n" + r.Err.Message() + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  if (r.Err.ok()) return r;
  auto s = statusChan();
  auto d = runDoneChan();
  // An ordinary error with no status channel is only returned; a crash still goes on to signal the
  // done channel.
  if (!s && !crashed) return r;
  if (s) s.Send(model::NewProcessingStatus(r.Err.Message()).SetError(r.Err).SetProgress(1));
  // The patch can be null here, after an exception for instance, so readers of the channel must
  // allow for it.
  if (d) d.Send(r.Patch);
  return r;
}

// Clears the errors of the earlier attempt and binds the patch to the current channels before
// queueing it. Success means queued; the outcome arrives later over those channels.
rt::Error Sync::ReApplyPatch(const rt::Context&, const merger::PatchPtr& patch) {
  if (!patch) return rt::Error::New("no patch to apply");
  patch->SkipFilterToTarget(false);
  patch->CleanErrors();
  {
    std::lock_guard l(mu_);
    patch->SetupChannels(statuses, runDone, cmd);
  }
  if (!sendPatch(patch)) return rt::Error::New("sync task is not running");
  return {};
}

void Sync::BroadcastCloseSession(const std::string& sessionUuid) {
  // EventsBatchers returns a copy of the list, so the sessions are closed without holding mu_.
  for (const auto& b : EventsBatchers()) b->ForceCloseSession(sessionUuid);
}

// ---- capture ---------------------------------------------------------------------------

rt::Error walkToJSON(const rt::Context& ctx, const std::shared_ptr<model::Endpoint>& endpoint, const std::string& fileName) {
  auto source = model::AsPathSyncSource(endpoint);
  if (!source) return rt::Errorf("cannot capture {}: it cannot be walked", URIOf(endpoint));
  auto db = memory::NewMemDB();
  (void)source->Walk(  // entries that fail are left out of the capture
      [&](const std::string&, const model::NodePtr& node, const rt::Error&) {
        if (!node) return;
        (void)db->CreateNode(ctx, node, false);  // a fresh MemDB takes every node
      },
      "/", true);
  return db->ToJSON(fileName);
}

// Writes source.json and target.json from the live endpoints, preceded by both snapshots for a
// two-way task with a factory. The first error ends the capture, and files written before it stay
// in the folder.
rt::Error Sync::Capture(const rt::Context& ctx, const std::string& targetFolder) {
  auto file = [&](const char* name) { return (std::filesystem::path(targetFolder) / name).string(); };
  std::shared_ptr<model::SnapshotFactory> factory;
  {
    std::lock_guard l(mu_);
    factory = snapshotFactory;
  }
  if (Direction == model::DirectionBi && factory) {
    const std::pair<std::shared_ptr<model::Endpoint>, const char*> sides[] = {{Source, "snap-source.json"}, {Target, "snap-target.json"}};
    for (const auto& [ep, name] : sides) {
      auto source = model::AsPathSyncSource(ep);
      if (!source) return rt::Errorf("cannot load the snapshot of {}: it cannot be walked", URIOf(ep));
      auto snap = factory->Load(source);
      if (!snap) return snap.error();
      TULVO_RETURN_IF_ERROR(walkToJSON(ctx, *snap, file(name)));
    }
  }
  TULVO_RETURN_IF_ERROR(walkToJSON(ctx, Source, file("source.json")));
  return walkToJSON(ctx, Target, file("target.json"));
}

// ---- statistics of the roots ---------------------------------------------------------

rt::Result<std::shared_ptr<model::EndpointRootStat>> Sync::statRoots(const rt::Context& ctx, const std::shared_ptr<model::Endpoint>& endpoint) {
  // Adds the totals of the roots together: sizes of 600 and 400 give a Size of 1000. One root that
  // cannot be loaded fails the whole endpoint.
  auto stat = std::make_shared<model::EndpointRootStat>();
  if (!endpoint) return rt::Unexpected(rt::Error::New("Cannot Stat Root: no endpoint"));
  for (const auto& root : rootsOrDefault()) {
    auto node = endpoint->LoadNode(ctx, root, true);
    if (!node || !*node) {
      const std::string cause = node ? "no node" : node.error().Message();
      return rt::Unexpected(rt::Errorf("Cannot Stat Root: {}", cause));
    }
    const ::tree::Node& n = **node;
    if (tree::HasMetaKey(n, "RecursiveChildrenSize")) {
      // The flag is set as soon as one root carries the key, even if its value cannot be read;
      // such a root, like one without the key, adds nothing to Size.
      stat->HasSizeInfo = true;
      int64_t v = 0;
      if (tree::GetMeta(n, "RecursiveChildrenSize", v).ok()) stat->Size += v;
    }
    // Both counts are required, since a total of children made of only folders or only files would
    // be too small.
    if (tree::HasMetaKey(n, "RecursiveChildrenFolders") && tree::HasMetaKey(n, "RecursiveChildrenFiles")) {
      stat->HasChildrenInfo = true;
      int64_t folders = 0, files = 0;
      if (tree::GetMeta(n, "RecursiveChildrenFolders", folders).ok()) stat->Folders += folders;
      if (tree::GetMeta(n, "RecursiveChildrenFiles", files).ok()) stat->Files += files;
    }
  }
  return stat;
}

rt::Result<RootStatsMap> Sync::RootStats(const rt::Context& ctx, bool useSnapshots) {
  // Keyed by URI, so two sides with the same URI are counted once.
  std::map<std::string, std::shared_ptr<model::Endpoint>> endpoints;
  const std::string sourceURI = URIOf(Source), targetURI = URIOf(Target);
  if (Source) endpoints[sourceURI] = Source;
  if (Target) endpoints[targetURI] = Target;
  std::shared_ptr<model::SnapshotFactory> factory;
  {
    std::lock_guard l(mu_);
    factory = snapshotFactory;
  }
  if (useSnapshots && Direction == model::DirectionBi && factory) {
    if (auto s = model::AsPathSyncSource(Source)) {
      // A snapshot replaces the endpoint under the live side's URI, so callers look up results the
      // same way in both modes. If it cannot be loaded, the live endpoint stays and is counted
      // instead.
      if (auto snap = factory->Load(s); snap && *snap) endpoints[sourceURI] = *snap;
    }
    if (auto t = model::AsPathSyncSource(Target)) {
      if (auto snap = factory->Load(t); snap && *snap) endpoints[targetURI] = *snap;
    }
  }

  struct Shared {
    std::mutex mu;  // the statistics lock of this call
    RootStatsMap result;
    std::vector<rt::Error> errs;
  };
  auto shared = std::make_shared<Shared>();
  rt::WaitGroup wg;
  auto self = shared_from_this();
  for (const auto& [uri, ep] : endpoints) {
    wg.Go([self, shared, uri = uri, ep = ep, ctx, useSnapshots] {
      auto stat = self->statRoots(ctx, ep);
      {
        std::lock_guard l(shared->mu);
        if (stat) {
          nlohmann::ordered_json j;
          to_json(j, **stat);
          log::Logger(ctx).Info("Got Stats for " + uri, log::Any("stats", j));
          shared->result[uri] = *stat;
        } else {
          shared->errs.push_back(stat.error());
        }
      }
      if (useSnapshots) return;
      // Reported from a task of its own: the owner may be the caller. The
      // report holds a copy: the run's monitors count into the original.
      auto st = stat ? std::make_shared<model::EndpointRootStat>(**stat) : nullptr;
      // Failed statistics are reported as a disconnected endpoint, with no stats attached.
      rt::Go([self, ep, st] { self->report(ep, st ? model::WatchStats : model::WatchDisconnected, st); });
    });
  }
  wg.Wait();
  // One failing side discards the other's result. With two failures the error returned is
  // whichever task recorded its own first.
  if (!shared->errs.empty()) return rt::Unexpected(shared->errs.front());
  return shared->result;
}

}  // namespace tulvo::task

/*
 * Starts the agent's services and keeps the running set in step with the task list. Serve fills
 * the service tree, starts three listener threads and then blocks in the tree until it is stopped.
 * The listeners take exit commands, configuration changes and restart requests; the last two both
 * replace syncers, so each handles its message under changeMu_. mu_ guards just the token map and
 * the scheduler token, and is released before calls into the tree or the bus. Tokens are the only
 * handles kept for removing a service later.
 */
#include "tulvo-sync/control/supervisor.h"

#include "common/log/log.h"
#include "common/service/context/context.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "tulvo-sync/control/commands.h"
#include "tulvo-sync/control/profiler.h"
#include "tulvo-sync/control/scheduler.h"

namespace tulvo::agent::control {

namespace {

rt::Context SupervisorCtx() {
  return servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "supervisor"), 32);
}

}  // namespace

ServiceSupervisor::Spec Supervisor::DefaultSpec() {
  ServiceSupervisor::Spec s;
  s.Name = "tulvo-sync";
  s.FailureDecay = 30;
  s.FailureThreshold = 5;
  s.FailureBackoff = std::chrono::seconds(15);
  s.Timeout = std::chrono::seconds(10);
  rt::Context ctx = SupervisorCtx();
  // Captures the context by value, since the function outlives this call inside the spec.
  s.Log = [ctx](const std::string& line) { log::Logger(ctx).Info(line); };
  return s;
}

// The configuration and the bus are held by reference and must outlive the supervisor.
Supervisor::Supervisor(bool noUi, config::Global& cfg, SupervisorHooks hooks, PubSub& bus, ServiceSupervisor::Spec spec)
    : noUi_(noUi),
      cfg_(cfg),
      hooks_(std::move(hooks)),
      bus_(bus),
      ctx_(SupervisorCtx()),
      tree_(std::move(spec)),
      stopCtx_(rt::WithCancel(rt::Background())) {}

std::unique_ptr<Supervisor> NewSupervisor(bool headless, SupervisorHooks hooks) {
  return std::make_unique<Supervisor>(headless, config::Default(), std::move(hooks), GetBus());
}

std::map<std::string, ServiceToken> Supervisor::TasksTokens() const {
  std::lock_guard<std::mutex> l(mu_);
  return tasksTokens_;
}

// Callers go by the added flag, not the token: without a hook, or when the hook returns null, the
// task gets no syncer and must not enter tasksTokens_.
ServiceToken Supervisor::AddSyncer(const config::Task& t, bool* added) {
  *added = false;
  if (!hooks_.NewSyncer) return 0;
  auto svc = hooks_.NewSyncer(t);
  if (!svc) return 0;
  *added = true;
  return tree_.Add(std::move(svc));
}

rt::Error Supervisor::Serve() {
  std::shared_ptr<Service> httpServer = hooks_.NewHttpServer ? hooks_.NewHttpServer() : nullptr;

  auto tasks = cfg_.Tasks();
  for (const auto& t : tasks) {
    bool added = false;
    ServiceToken token = AddSyncer(t, &added);
    if (added) {
      std::lock_guard<std::mutex> l(mu_);
      tasksTokens_[t.Uuid] = token;
    }
  }
  {
    ServiceToken token = tree_.Add(NewScheduler(tasks, bus_));
    std::lock_guard<std::mutex> l(mu_);
    schedulerToken_ = token;
  }
  tree_.Add(hooks_.NewProfiler ? hooks_.NewProfiler() : std::make_shared<Profiler>());
  if (!noUi_ && hooks_.NewSpawnedService) {
    auto addr = config::GetHttpAddress();  // its error is the control server's to report
    if (auto svc = hooks_.NewSpawnedService("systray", {"systray", "--url", "http://" + addr.address})) tree_.Add(svc);
  }
  if (httpServer) tree_.Add(httpServer);
  if (hooks_.NewUpdater) {
    if (auto svc = hooks_.NewUpdater()) tree_.Add(svc);
  }

  // Listen before any service runs, so that no command or change is missed.
  auto cmds = bus_.Subscribe(TopicCmd);
  auto restarts = bus_.Subscribe(TopicRestart);
  auto notices = cfg_.Watch();
  rt::WaitGroup wg;
  wg.Go([this, cmds] { listenBus(cmds); });
  wg.Go([this, notices] { listenConfig(notices); });
  wg.Go([this, restarts] { listenRestarts(restarts); });

  tree_.Serve();

  // Cancelled before the wait below, so a listener still busy replacing a syncer sees the stop and
  // does not start a new one. Unsubscribing then ends the Recv loops. The listeners use this
  // object, so Serve returns only after they have finished.
  stopCtx_.cancel();
  bus_.Unsubscribe(cmds);
  bus_.Unsubscribe(restarts);
  cfg_.Unwatch(notices);
  wg.Wait();
  return {};
}

void Supervisor::Stop() { tree_.Stop(); }

// Stopping the tree lets tree_.Serve return in Serve, which then ends this loop by unsubscribing
// its channel.
void Supervisor::listenBus(rt::Chan<CommandMessage> ch) {
  while (auto cmd = ch.Recv()) {
    if (*cmd == CmdExit) tree_.Stop();
  }
}

// Called with changeMu_ held. The new scheduler is built from the whole current task list, not
// from the single change, and is added even when removing the old one fails.
void Supervisor::ReplaceScheduler() {
  ServiceToken old;
  {
    std::lock_guard<std::mutex> l(mu_);
    old = schedulerToken_;
  }
  if (rt::Error e = tree_.Remove(old); !e.ok()) log::Logger(rt::Background()).Error("Cannot remove the scheduler", log::Err(e));
  ServiceToken token = tree_.Add(NewScheduler(cfg_.Tasks(), bus_));
  std::lock_guard<std::mutex> l(mu_);
  schedulerToken_ = token;
}

void Supervisor::listenConfig(rt::Chan<config::Notice> ch) {
  while (auto notice = ch.Recv()) {
    const auto* change = std::get_if<config::TaskChange>(&*notice);
    if (!change) continue;
    std::lock_guard changing(changeMu_);
    // Done for every kind of task change, Token included; other notices were skipped above.
    ReplaceScheduler();
    switch (change->Type) {
      case config::ChangeKind::Create:
        log::Logger(ctx_).Info("Starting New Task " + change->Task.Uuid);
        startSyncer(change->Task);
        break;
      case config::ChangeKind::Update: taskUpdated(change->Task); break;
      case config::ChangeKind::Remove: taskRemoved(change->Task); break;
      case config::ChangeKind::Token: break;  // authorities only
    }
  }
}

void Supervisor::listenRestarts(rt::Chan<TaskRestart> ch) {
  while (auto req = ch.Recv()) {
    std::lock_guard changing(changeMu_);
    // Skips rather than leaves, so requests are drained until the channel closes.
    if (!stopCtx_.ctx.Err().ok()) continue;
    // From the configuration as it is now; a task removed meanwhile is not
    // started again.
    std::optional<config::Task> task;
    for (const auto& t : cfg_.Tasks()) {
      if (t.Uuid == req->uuid) task = t;
    }
    // A task without a syncer entry is left alone here, whereas taskUpdated would start one for
    // it.
    if (!task || !syncerOf(task->Uuid)) continue;
    taskUpdated(*task);
  }
}

void Supervisor::startSyncer(const config::Task& task) {
  bool added = false;
  ServiceToken token = AddSyncer(task, &added);
  if (!added) return;
  std::lock_guard<std::mutex> l(mu_);
  tasksTokens_[task.Uuid] = token;
}

std::optional<ServiceToken> Supervisor::syncerOf(const std::string& uuid) const {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = tasksTokens_.find(uuid); it != tasksTokens_.end()) return it->second;
  return std::nullopt;
}

// Also starts a task that has no syncer yet, for example one whose hook returned null earlier and
// whose settings have now changed.
void Supervisor::taskUpdated(const config::Task& task) {
  auto logger = log::Logger(ctx_);
  if (auto old = syncerOf(task.Uuid)) {
    logger.Info("Restarting Task " + task.Uuid);
    // The old syncer only reports itself as restarting on this message; the removal below is what
    // stops it.
    bus_.Publish(CmdTaskUpdated, TaskTopic(task.Uuid));
    // The new syncer opens the task's files only once the old one has
    // ended and released them (or failed to within the stop time-out).
    if (rt::Error e = tree_.RemoveAndWait(*old); !e.ok()) logger.Error("Cannot remove the task's service", log::Err(e));
    logger.Info("Removed from Supervisor" + task.Uuid);
    {
      std::lock_guard<std::mutex> l(mu_);
      tasksTokens_.erase(task.Uuid);
    }
    // The wait above can outlast the tree itself; by then the old entry is gone and nothing new
    // may be started.
    if (!stopCtx_.ctx.Err().ok()) return;
  }
  logger.Info("Starting Task " + task.Uuid);
  startSyncer(task);
}

void Supervisor::taskRemoved(const config::Task& task) {
  auto old = syncerOf(task.Uuid);
  if (!old) return;
  auto logger = log::Logger(ctx_);
  logger.Info("Removing Task " + task.Uuid);
  // Sent ahead of the removal, because this message is what tells the syncer to delete its
  // snapshots and task folder as it stops.
  bus_.Publish(CmdTaskRemoved, TaskTopic(task.Uuid));
  if (rt::Error e = tree_.Remove(*old); !e.ok()) logger.Error("Cannot remove the task's service", log::Err(e));
  logger.Info("Removed from Supervisor" + task.Uuid);
  std::lock_guard<std::mutex> l(mu_);
  // The entry goes even if the removal failed, so later restart requests for this uuid are
  // ignored.
  tasksTokens_.erase(task.Uuid);
}

}  // namespace tulvo::agent::control

// The root of the agent: builds every long-lived service, runs them in the
// service tree, adds, replaces and removes task syncers as the task list
// changes, replaces the syncer of a task that asks for it (TopicRestart),
// and stops everything on CmdExit on the bus topic "cmd".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/context.h"
#include "tulvo-sync/config/config.h"
#include "tulvo-sync/control/bus.h"
#include "tulvo-sync/control/service.h"

namespace tulvo::agent::control {

// Constructors of the services that other components provide. An absent one
// adds nothing (the profiler defaults to Profiler on 127.0.0.1:6060).
struct SupervisorHooks {
  // The control server: built before anything else (its log feed must see
  // every later line), added after the tray child.
  std::function<std::shared_ptr<Service>()> NewHttpServer;
  // One task's syncer.
  std::function<std::shared_ptr<Service>(const config::Task&)> NewSyncer;
  std::function<std::shared_ptr<Service>()> NewProfiler;
  // The child process service ("systray", {"systray", "--url", address}).
  std::function<std::shared_ptr<Service>(const std::string& name, const std::vector<std::string>& args)> NewSpawnedService;
  std::function<std::shared_ptr<Service>()> NewUpdater;
};

class Supervisor {
 public:
  Supervisor(bool noUi, config::Global& cfg, SupervisorHooks hooks, PubSub& bus,
             ServiceSupervisor::Spec spec = DefaultSpec());
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Builds and adds every service, listens on the bus and the configuration,
  // and serves until stopped; returns no error.
  rt::Error Serve();
  // What CmdExit on "cmd" does.
  void Stop();

  // The service tree's settings: name "tulvo-sync", failures halving every
  // 30 s, threshold 5, back-off 15 s plus up to half of it, 10 s to stop,
  // texts logged at Info as "supervisor".
  static ServiceSupervisor::Spec DefaultSpec();
  // Task uuids that have a syncer, and the current scheduler.
  std::map<std::string, ServiceToken> TasksTokens() const;

 private:
  void listenBus(rt::Chan<CommandMessage> ch);
  void listenConfig(rt::Chan<config::Notice> ch);
  void listenRestarts(rt::Chan<TaskRestart> ch);
  void startSyncer(const config::Task& task);
  std::optional<ServiceToken> syncerOf(const std::string& uuid) const;
  void taskUpdated(const config::Task& task);
  void taskRemoved(const config::Task& task);
  void ReplaceScheduler();
  ServiceToken AddSyncer(const config::Task& t, bool* added);

  bool noUi_;
  config::Global& cfg_;
  SupervisorHooks hooks_;
  PubSub& bus_;
  rt::Context ctx_;
  ServiceSupervisor tree_;
  rt::CancelContext stopCtx_;
  // Held while a task's syncer is added, replaced or removed: a restart and
  // a change of the same task never both replace its syncer.
  std::mutex changeMu_;
  mutable std::mutex mu_;
  std::map<std::string, ServiceToken> tasksTokens_;
  ServiceToken schedulerToken_ = 0;
};

// The agent's supervisor over the process-wide configuration and bus.
std::unique_ptr<Supervisor> NewSupervisor(bool headless, SupervisorHooks hooks = {});

}  // namespace tulvo::agent::control

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/log/buffered.h"
#include "common/log/log.h"
#include "common/log/rotate.h"
#include "platform/datadir.h"
#include "rt/time.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/control/http_server.h"
#include "tulvo-sync/control/spawned_service.h"
#include "tulvo-sync/control/supervisor.h"
#include "tulvo-sync/control/updater.h"
#include "tulvo-sync/control/syncer.h"

namespace tulvo::agent::cmd {

using platform::cli::Command;

namespace {

bool startNoUi = false;
std::shared_ptr<log::WriteSyncer> logFile;
// Held for the agent's whole life: the task commands see by it that an agent
// runs on the data folder, and hand their changes to it.
std::unique_ptr<platform::FolderLock> dataDirLock;

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// Takes the data folder's lock, then opens "sync.log" in the configured log
// folder and adds it to the logger's outputs: every later line reaches it.
void StartPreRun(Command&, const std::vector<std::string>&) {
  // Before the configuration is read: a task command changing the file
  // holds the lock exclusively for a moment, and this agent must read the
  // file after that change.
  std::string lockProblem;
  auto lock = platform::LockFolder(config::SyncClientDataDir(), platform::FolderLock::Kind::Shared, std::chrono::seconds(5));
  if (lock) {
    dataDirLock = std::move(*lock);
  } else {
    lockProblem = "Cannot lock the data folder, the task commands will not find this agent: " + lock.error().Message();
  }
  config::Global& cfg = config::Default();
  config::Logs logs = cfg.Logs();
  (void)platform::MakeDirAll(logs.Folder, 0755);  // a failure only costs the file output
  std::string path = logs.Folder.empty() ? std::string("sync.log") : logs.Folder + "/sync.log";
  log::RotateOptions o;
  o.path = path;
  o.maxSizeMB = logs.MaxFilesSize;
  o.maxBackups = static_cast<int>(logs.MaxFilesNumber);
  o.maxAgeDays = static_cast<int>(logs.MaxAgeDays);
  // A sync logs a line or two per file: the lines are gathered and written
  // in large writes, a twentieth of a second late at most.
  logFile = log::Buffered(std::make_shared<log::RotatingFile>(o));
  log::GetSettings().BufferStdOut = true;
  log::RegisterWriteSyncer(logFile);
  // A configuration file that could not be read was reported before the
  // log file existed; repeat it so that it is kept there too.
  if (std::string problem = cfg.LoadProblem(); !problem.empty()) log::Logger(rt::Background()).Error(problem);
  if (!lockProblem.empty()) log::Logger(rt::Background()).Warn(lockProblem);
}

// TULVO_STATUS_PING_PERIOD (a duration such as "2s") replaces the control
// server's 54 s websocket ping period, for tests that keep a client connected
// over several periods. The silence a session may keep scales with it (60 s
// for 54 s), with at least a second beyond the period for the answer.
control::HttpServerOptions ServerOptions() {
  control::HttpServerOptions o;
  const char* v = std::getenv("TULVO_STATUS_PING_PERIOD");
  if (!v || !*v) return o;
  auto d = rt::ParseDuration(v);
  if (!d || *d <= rt::Duration::zero()) {
    log::Logger(rt::Background()).Warn(std::string("Ignoring TULVO_STATUS_PING_PERIOD: not a positive duration: ") + v);
    return o;
  }
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  o.ws.pingPeriod = std::max(period, std::chrono::milliseconds(1));
  o.ws.idleTimeout = std::max(o.ws.pingPeriod * 10 / 9, o.ws.pingPeriod + std::chrono::seconds(1));
  return o;
}

void StartRun(Command&, const std::vector<std::string>&) {
  // Only the agent refreshes tokens: the short-lived commands load the same
  // logins, and a refresh there would void the agent's refresh token.
  config::Default().StartTokenMonitors();
  control::SupervisorHooks hooks;
  hooks.NewHttpServer = [] { return control::NewHttpServer(ServerOptions()); };
  hooks.NewSyncer = [](const config::Task& t) { return control::NewSyncer(t); };
  hooks.NewUpdater = [] { return control::NewUpdater(); };
  hooks.NewSpawnedService = control::NewSpawnedService;  // the supervisor skips it when headless
  bool headless = startNoUi;
  if (!headless && !HasDisplay()) {
    // A tray without a display fails at once, and would be restarted for ever.
    log::Logger(rt::Background()).Warn("No display (neither DISPLAY nor WAYLAND_DISPLAY is set): the tray is not started");
    headless = true;
  }
  auto sup = control::NewSupervisor(headless, std::move(hooks));
  if (rt::Error e = sup->Serve(); !e.ok()) log::Logger(rt::Background()).Error("The supervisor ended on an error", log::Err(e));
}

}  // namespace

std::unique_ptr<Command> NewStartCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "start";
  c->Short = "Start Tulvo Sync and fork a process for starting system tray";
  c->BoolVar(&startNoUi, "headless", false, "Start sync tasks without UI components");
  c->PreRun = StartPreRun;
  c->Run = StartRun;
  return c;
}

void ExitProcess(int code) {
  if (logFile) (void)logFile->Sync();  // exiting: nowhere left to report it
  log::Flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tulvo::agent::cmd

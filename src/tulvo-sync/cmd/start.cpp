#include <unistd.h>

#include <cstdio>

#include "common/log/buffered.h"
#include "common/log/log.h"
#include "common/log/rotate.h"
#include "platform/datadir.h"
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

// Opens "sync.log" in the configured log folder and adds it to the logger's
// outputs: every later line reaches it.
void StartPreRun(Command&, const std::vector<std::string>&) {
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
}

void StartRun(Command&, const std::vector<std::string>&) {
  // Only the agent refreshes tokens: the short-lived commands load the same
  // logins, and a refresh there would void the agent's refresh token.
  config::Default().StartTokenMonitors();
  control::SupervisorHooks hooks;
  hooks.NewHttpServer = [] { return control::NewHttpServer(); };
  hooks.NewSyncer = [](const config::Task& t) { return control::NewSyncer(t); };
  hooks.NewUpdater = [] { return control::NewUpdater(); };
  hooks.NewSpawnedService = control::NewSpawnedService;  // the supervisor skips it when headless
  auto sup = control::NewSupervisor(startNoUi, std::move(hooks));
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

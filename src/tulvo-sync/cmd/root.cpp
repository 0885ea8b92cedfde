#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/log/log.h"
#include "platform/limits.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/control/bus.h"
#include "tulvo-sync/control/commands.h"

namespace tulvo::agent::cmd {

using platform::cli::Command;

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void handleSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      sigset_t set = StopSignals();
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGINT || sig == SIGTERM) {
          control::GetBus().Publish(control::CmdExit, std::string(control::TopicCmd));
        } else if (sig == SIGHUP) {
          control::GetBus().Publish(control::CmdRestart, std::string(control::TopicCmd));
        }
      }
    }).detach();
  });
}

void SharedPreRun() {
  log::Init();
  handleSignals();
}

std::unique_ptr<Command> NewRootCmd(const std::string& programPath) {
  auto root = std::make_unique<Command>();
  root->Use = programPath;
  root->Short = "Tulvo Sync desktop client";
  root->Long =
      "Tulvo Sync desktop client.\n"
      "\n"
      "Realtime, bidirectional synchronization tool for Dovra Tulvo server. \n"
      "Launching without command is the same as './tulvo-sync start' on Mac and Windows. \n";
  root->PersistentPreRun = [](Command&, const std::vector<std::string>&) { SharedPreRun(); };
  Command* start = root->AddCommand(NewStartCmd());
  // No command: the start command with its user interface (--headless is a
  // flag of start only).
  root->Run = [start](Command& cmd, const std::vector<std::string>& args) {
    if (start->PreRun) start->PreRun(cmd, args);
    start->Run(cmd, args);
  };
  root->AddCommand(NewAddCmd());
  root->AddCommand(NewEditCmd());
  root->AddCommand(NewDeleteCmd());
  root->AddCommand(NewVersionCmd());
  root->AddCommand(NewSystrayCmd());
  root->AddCommand(NewDocCmd());
  root->AddCommand(NewServiceCmd());
  root->AddCommand(NewCaptureCmd());
  root->AddCommand(NewAutoTestCmd());
  return root;
}

int Main(int argc, char** argv) {
  BlockSignals();
  if (rt::Error err = platform::RaiseOpenFileLimit(); !err.ok()) std::cerr << "Cannot raise the open-file limit: " << err.Message() << "\n";
  std::string program = argc > 0 && argv[0] ? argv[0] : "tulvo-sync";
  auto root = NewRootCmd(program);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = root->Execute(args, std::cout, std::cerr);
  std::cout.flush();
  ExitProcess(code);
}

}  // namespace tulvo::agent::cmd

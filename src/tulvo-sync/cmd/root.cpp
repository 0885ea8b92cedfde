#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/config/startup.h"
#include "common/log/log.h"
#include "platform/limits.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/control/bus.h"
#include "tulvo-sync/control/child_process.h"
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

// Threads that libraries start before main (the web engine's script
// runtime does) keep an open signal mask; a stop signal landing on one of
// them reaches this handler instead of ending the process, and is handed to
// the relay (or kept for it until it runs).
std::atomic<bool> relayRunning{false};
pthread_t relayThread;
std::atomic<int> earlySignals{0};

void Forward(int sig) {
  if (relayRunning.load()) pthread_kill(relayThread, sig);
  else earlySignals.fetch_or(1 << sig);
}

void Relay(int sig) {
  if (sig == SIGINT || sig == SIGTERM) {
    control::GetBus().Publish(control::CmdExit, control::TopicCmd);
  } else if (sig == SIGHUP) {
    control::GetBus().Publish(control::CmdRestart, control::TopicCmd);
  }
}

}  // namespace

void BlockSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa {};
  sa.sa_handler = Forward;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

namespace {

// Reads the stop signals from a signalfd (they are blocked in every thread,
// so they wait there) and relays them; an eventfd beside it in the poll ends
// the thread, so the relay is joined rather than left running.
class SignalRelay {
 public:
  SignalRelay() : stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this] { Run(); }) {}
  ~SignalRelay() {
    stopping_ = true;
    const uint64_t one = 1;
    if (stop_ >= 0) (void)!::write(stop_, &one, sizeof(one));  // an eventfd write of 1 cannot fail short of an overflow
    if (thread_.joinable()) thread_.join();
    if (stop_ >= 0) ::close(stop_);
  }
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

 private:
  void Run() {
    relayThread = pthread_self();
    relayRunning = true;
    int early = earlySignals.exchange(0);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
      if (early & (1 << s)) Relay(s);
    sigset_t set = StopSignals();
    const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) {
      std::cerr << "Cannot read the stop signals: " << std::strerror(errno) << "\n";
      relayRunning = false;
      return;
    }
    for (;;) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {stop_, POLLIN, 0}};
      // Without an eventfd (none could be made) the flag is looked at every second.
      const int r = ::poll(fds, 2, stop_ >= 0 ? -1 : 1000);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents != 0 || stopping_) break;
      if (r == 0) continue;
      signalfd_siginfo info{};
      if (::read(sfd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) Relay(static_cast<int>(info.ssi_signo));
    }
    relayRunning = false;
    ::close(sfd);
  }

  const int stop_;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;  // last: started once the rest is in place
};

}  // namespace

void handleSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)control::GetBus();  // made first, so that it outlives the relay that publishes on it
    // Ended and joined at a normal exit (static destruction); ExitProcess
    // ends the process without it.
    static SignalRelay relay;
  });
}

void SharedPreRun() {
  log::Init();
  handleSignals();
  tulvo::config::ReleaseStartup();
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
  root->AddCommand(NewWebviewCmd());
  root->AddCommand(NewDocCmd());
  root->AddCommand(NewServiceCmd());
  root->AddCommand(NewCaptureCmd());
  root->AddCommand(NewAutoTestCmd());
  return root;
}

int Main(int argc, char** argv) {
  BlockSignals();
  // The GUI image runs from memory: the process would be named after its
  // descriptor ("3") instead of the program.
  if (argc > 0 && argv[0] && control::SelfExe() == "/proc/self/exe") {
    std::string name = std::filesystem::path(argv[0]).filename().string();
    ::prctl(PR_SET_NAME, name.c_str());
  }
  if (rt::Error err = platform::RaiseOpenFileLimit(); !err.ok()) std::cerr << "Cannot raise the open-file limit: " << err.Message() << "\n";
  // The server library's working folder, in every role; a folder that
  // cannot be made fails only the server-library work that needs it.
  if (rt::Error err = tulvo::config::Startup(); !err.ok()) std::cerr << StdLogLine(err.Message());
  std::string program = argc > 0 && argv[0] ? argv[0] : "tulvo-sync";
  auto root = NewRootCmd(program);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = root->Execute(args, std::cout, std::cerr);
  std::cout.flush();
  ExitProcess(code);
}

}  // namespace tulvo::agent::cmd

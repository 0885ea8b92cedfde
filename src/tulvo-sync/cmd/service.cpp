/*
 * Runs service actions against a service manager and supplies the fatal exit that other commands
 * share. RunService takes its manager and output stream as arguments and returns errors; the
 * command wrapper passes these to StdFatal, which stamps the text, writes it to stderr and exits
 * with code 1.
 */
#include <cstdio>
#include <ctime>
#include <iostream>

#include "platform/service.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/common/messages.h"

namespace tulvo::agent::cmd {

using platform::cli::Command;

std::string StdLogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The stamp takes 20 characters (10 for the date, 8 for the time, 2 spaces) plus the terminator,
  // so 32 is enough.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + std::string(text);
  if (line.back() != '\n') line += '\n';
  return line;
}

// Does not return: ExitProcess ends in _exit, so destructors in the callers do not run.
void StdFatal(std::string_view text) {
  std::string line = StdLogLine(text);
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  ExitProcess(1);
}

// Only the first argument counts. "status" is answered here, before the check of allowed actions.
rt::Error RunService(const std::vector<std::string>& args, platform::ServiceManager& svc, std::ostream& out) {
  if (args.empty()) return rt::Error::New("please provide one of install,uninstall,stop,start,restart,status");
  const std::string& action = args.front();
  if (action == "status") {
    auto st = svc.Status();
    if (!st) return rt::Error::New("Cannot get service status: " + st.error().Message());
    out << "Service status : ";
    switch (*st) {
      case platform::ServiceStatus::Running: out << "Running"; break;
      case platform::ServiceStatus::Stopped: out << "Stopped"; break;
      default: out << "Unknown";
    }
    out << "\n";
    return {};
  }
  if (!common::AllowedServiceCmd(action)) {
    return rt::Error::New("Valid actions are: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]\n");
  }
  return platform::ControlAppService(svc, action);
}

std::unique_ptr<Command> NewServiceCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "service";
  c->Short = "Manage service: install,uninstall,stop,start,restart";
  c->Run = [](Command&, const std::vector<std::string>& args) {
    auto svc = platform::GetAppService();
    if (auto err = RunService(args, *svc, std::cout); !err.ok()) StdFatal(err.Message());
  };
  return c;
}

}  // namespace tulvo::agent::cmd

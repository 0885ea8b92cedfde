// A child process of the agent run as a service: this executable with the
// service's arguments, in a process group of its own; its output lines go to
// the agent's log under the service's name (standard output at Info,
// standard error at Error). Stop ends the whole group.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "rt/context.h"
#include "rt/time.h"
#include "tulvo-sync/control/service.h"

namespace tulvo::agent::control {

class SpawnedService : public Service {
 public:
  // exe: the program to start (this executable when empty).
  SpawnedService(std::string name, std::vector<std::string> args, std::string exe = "");

  // Runs the child until it ends. A child that fails (or cannot start)
  // fails the service, so the supervisor restarts it with its back-off.
  rt::Error Serve() override;
  // Ends the child's process group (SIGTERM, SIGKILL after KillGrace); does
  // not wait. Before a start, or a second time, it does nothing.
  void Stop() override;
  std::string String() const override { return name_; }

  // How long the group has to end after SIGTERM.
  rt::Duration KillGrace = std::chrono::seconds(3);

 private:
  const std::string name_;
  const std::vector<std::string> args_;
  const std::string exe_;
  rt::Context logCtx_;
  std::mutex mu_;
  pid_t pid_ = -1;  // the running child; its stop function is EndGroup(pid_)
  bool stopped_ = false;
};

std::shared_ptr<Service> NewSpawnedService(const std::string& name, const std::vector<std::string>& args);

}  // namespace tulvo::agent::control

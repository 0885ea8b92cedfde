// Child processes of the agent and the tray: started in a process group of
// their own (so the whole group can be ended, grandchildren included) with
// the signals that Main blocks unblocked again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::agent::control {

struct ChildProcess {
  pid_t pid = -1;  // also the process group's id
  int outFd = -1;  // read ends of the child's standard output and error,
  int errFd = -1;  // when pipes were asked for (else the parent's own)
};

// The path of the running executable ("/proc/self/exe" where it has none).
std::string SelfExe();
// Starts exe with args (args[0] is the first argument, not the program name).
rt::Result<ChildProcess> SpawnGroup(const std::string& exe, const std::vector<std::string>& args, bool pipes);
// Waits for the child; no error for exit status 0, else "exit status N" or
// "signal: killed" / "signal: terminated" / "signal: <number>".
rt::Error WaitChild(pid_t pid);
// SIGTERM to the whole group, then SIGKILL to what is left after `grace`.
// Returns at once; the escalation runs in the background.
void EndGroup(pid_t pgid, rt::Duration grace);

}  // namespace tulvo::agent::control

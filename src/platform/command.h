// Running a system program to its end (systemctl and the like) and the path
// of the running executable.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rt/error.h"

namespace tulvo::platform {

// What a program gave: its exit code and its standard output and error,
// interleaved as written.
struct CommandOutput {
  int ExitCode = -1;
  std::string Output;
};

// Runs argv[0] (looked up on PATH) with the arguments, standard input from
// /dev/null, and waits for it. The error is only for a program that could not
// be started or waited for; a non-zero exit code is an ordinary result.
// Signals the agent keeps blocked are unblocked in the child.
using CommandRunner = std::function<rt::Result<CommandOutput>(const std::vector<std::string>& argv)>;
rt::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv);

// The absolute path of the running executable.
rt::Result<std::string> ExecutablePath();

}  // namespace tulvo::platform

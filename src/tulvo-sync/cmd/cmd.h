// The executable's command tree. The first argument picks the role: `start`
// runs the agent (also when no command is given), `add`, `edit` and
// `delete` change the tasks in a terminal, `version` prints the banner and
// `doc` writes the command documentation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/prompt.h"
#include "rt/error.h"
#include "tulvo-sync/config/config.h"

namespace tulvo::agent::cmd {

// The root command named after the program's path as invoked, with every
// command attached.
std::unique_ptr<platform::cli::Command> NewRootCmd(const std::string& programPath);

// The entry point: blocks the stop signals for every thread (the relay takes
// them), runs the command tree and returns the exit code.
int Main(int argc, char** argv);

// The pre-run of every command: the logger, then the signal relay.
void SharedPreRun();
// SIGINT and SIGTERM publish CmdExit on "cmd", SIGHUP CmdRestart; once per
// process. BlockSignals must have run on the main thread before any other
// thread was started.
void BlockSignals();
void handleSignals();

// The task editing commands over a configuration and a terminal.
rt::Error RunAdd(config::Global& cfg, platform::PromptIO io = {});
rt::Error RunEdit(config::Global& cfg, platform::PromptIO io = {});
rt::Error RunDelete(config::Global& cfg, platform::PromptIO io = {});

// The attachable commands.
std::unique_ptr<platform::cli::Command> NewStartCmd();
std::unique_ptr<platform::cli::Command> NewAddCmd();
std::unique_ptr<platform::cli::Command> NewEditCmd();
std::unique_ptr<platform::cli::Command> NewDeleteCmd();
std::unique_ptr<platform::cli::Command> NewVersionCmd();
std::unique_ptr<platform::cli::Command> NewDocCmd();

// Flushes the log file and ends the process with `code` without running
// destructors under tasks that may still be running.
[[noreturn]] void ExitProcess(int code);

}  // namespace tulvo::agent::cmd

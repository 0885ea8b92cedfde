// The executable's command tree. The first argument picks the role: `start`
// runs the agent (also when no command is given), `add`, `edit` and
// `delete` change the tasks in a terminal, `service` controls the agent's
// user service, `capture` and `autotest` look into synchronisation,
// `version` prints the banner and `doc` writes the command documentation.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli.h"
#include "platform/prompt.h"
#include "platform/service.h"
#include "rt/error.h"
#include "rt/time.h"
#include "rt/uuid.h"
#include "tulvo-sync/config/config.h"
#include "webview/bind.h"
#include "webview/webview.h"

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

// How the task editing commands reach an agent that runs on the data folder
// (a running agent holds the folder's lock).
struct AgentLink {
  // The agent's control address. Default: control::FindAgentAddress.
  std::function<std::optional<std::string>(const config::Global&)> find;
  // How long a command looks for the control server of an agent that holds
  // the lock (a starting one takes the lock first).
  rt::Duration findFor = std::chrono::seconds(10);
};

// The task editing commands over a configuration and a terminal. Both URIs
// must name endpoints that the factory can build. The change goes to the
// running agent through its control interface when there is one, else into
// the file.
rt::Error RunAdd(config::Global& cfg, platform::PromptIO io = {}, const AgentLink& link = {});
rt::Error RunEdit(config::Global& cfg, platform::PromptIO io = {}, const AgentLink& link = {});
rt::Error RunDelete(config::Global& cfg, platform::PromptIO io = {}, const AgentLink& link = {});

// The attachable commands.
std::unique_ptr<platform::cli::Command> NewStartCmd();
std::unique_ptr<platform::cli::Command> NewAddCmd();
std::unique_ptr<platform::cli::Command> NewEditCmd();
std::unique_ptr<platform::cli::Command> NewDeleteCmd();
std::unique_ptr<platform::cli::Command> NewVersionCmd();
// The tray role ("systray --url <agent>").
std::unique_ptr<platform::cli::Command> NewSystrayCmd();
// The web window role ("webview --url <agent>"): one window on the agent's
// interface until the user closes it.
std::unique_ptr<platform::cli::Command> NewWebviewCmd();
std::unique_ptr<platform::cli::Command> NewDocCmd();
std::unique_ptr<platform::cli::Command> NewServiceCmd();
std::unique_ptr<platform::cli::Command> NewCaptureCmd();
std::unique_ptr<platform::cli::Command> NewAutoTestCmd();

// The `service` command's work on its arguments (the action first, the rest
// ignored); "status" prints on `out`. The error's text is the fatal line.
rt::Error RunService(const std::vector<std::string>& args, platform::ServiceManager& svc, std::ostream& out);

// `capture`: for every task, in list order, the JSON captures of both sides
// (and of a two-way task's snapshots) into `folder`, with a line on `out`
// after each. The error's text is the fatal line.
rt::Error RunCapture(config::Global& cfg, const std::string& folder, std::ostream& out);

// `autotest`: a one-way pass between two new folders "left" and "right" of
// a new folder under `tempDir`, printing the statuses and the patch on
// `out`; the folder is left for the caller to clean.
struct AutoTestOptions {
  std::string tempDir;                          // empty: the user's temporary folder
  rt::Duration wait = std::chrono::seconds(30);  // the longest quiet time of the pass
};
struct AutoTestResult {
  std::string Folder;
  rt::Error Err;  // the fatal line's text
};
AutoTestResult RunAutoTest(const AutoTestOptions& opts, std::ostream& out);

// The web window's link opener, bound as "linkOpener" once the page has
// loaded: opens http and https addresses in the user's browser (xdg-open)
// and waits for it; anything else is refused with a warning.
struct LinkOpener : webview::Bindable {
  void Open(std::string url);
  std::vector<webview::MethodInfo> Methods() override;
};
// The window's external-invoke callback: "DOMContentLoaded" binds a new
// LinkOpener; every other text is ignored.
void WebViewInvoke(webview::WebView& w, const std::string& text);
// The page of the window: the URL with "?lang=<code>" when a code is given.
std::string WebViewURL(const std::string& url, const std::string& lang);
// The roles with an icon or a window. The GUI build of the executable
// (tulvo_cmd_gui) runs them itself: RunWebView shows the window on baseUrl
// until it is closed (or a stop signal comes), an error when no window could
// be made; RunSystray runs the tray until it quits. The agent's build
// (tulvo_cmd_gui_image) hands them to the GUI build it carries, so that the
// agent never loads the GUI libraries; they return only on failure there.
rt::Error RunWebView(const std::string& baseUrl);
rt::Error RunSystray(const std::string& url);

// The standard log line of a text: local "YYYY/MM/DD HH:MM:SS ", the text
// and a line break unless it ends with one.
std::string StdLogLine(std::string_view text);
// Writes the standard log line on standard error and ends with exit code 1.
[[noreturn]] void StdFatal(std::string_view text);

// Flushes the log file and ends the process with `code` without running
// destructors under tasks that may still be running.
[[noreturn]] void ExitProcess(int code);

}  // namespace tulvo::agent::cmd

// The agent as an operating-system service: a systemd user unit driven
// through `systemctl --user`.
//
//   auto svc = platform::GetAppService();            // the agent's own unit
//   if (auto err = platform::ControlAppService(*svc, "install"); !err.ok()) ...
//   auto st = svc->Status();                         // Running, Stopped or an error
//
// The unit file is ours only when it starts with kUnitMarker: install never
// writes over a unit file without it, and uninstall never deletes one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/command.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::platform {

struct ServiceConfig {
  std::string Name = "com.dovra.TulvoSync";
  std::string DisplayName = "Tulvo Sync";
  std::string Description = "Synchronization tool for Dovra Tulvo";
  // The service runs the start command without user interface.
  std::vector<std::string> Arguments = {"start", "--headless"};
  std::string Executable;  // empty: the running executable
  // Started with the user's session (the unit is enabled at install).
  bool RunAtLoad = true;
};

enum class ServiceStatus { Unknown = 0, Running = 1, Stopped = 2 };

inline constexpr char kUnitMarker[] = "# Written by Tulvo Sync; \"service uninstall\" removes it.";
// Status and the actions on a unit that is not there.
inline constexpr char kNotInstalled[] = "the service is not installed";

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual const ServiceConfig& Config() const = 0;
  // Writes the definition (replacing an earlier one of ours) and registers it
  // to start with the session; on a failure nothing new is left behind.
  virtual rt::Error Install() = 0;
  // Unregisters and deletes the definition; a running service keeps running
  // until it is stopped.
  virtual rt::Error Uninstall() = 0;
  virtual rt::Error Start() = 0;
  virtual rt::Error Stop() = 0;
  // Stops, waits until the service reads stopped, starts.
  virtual rt::Error Restart() = 0;
  virtual rt::Result<ServiceStatus> Status() = 0;
};

struct SystemdOptions {
  CommandRunner runner = RunCommand;
  // Where the unit file goes; empty: ${XDG_CONFIG_HOME:-~/.config}/systemd/user.
  std::string unitDir;
  // How long Restart waits for the stopped state, and how often it looks.
  rt::Duration stopWait = std::chrono::seconds(30);
  rt::Duration stopPoll = std::chrono::milliseconds(200);
};

std::unique_ptr<ServiceManager> NewSystemdUserService(ServiceConfig cfg, SystemdOptions opts = {});

// The unit file's text for a configuration and its executable; an error for
// an executable or argument that a unit file cannot carry (control
// characters).
rt::Result<std::string> UnitFile(const ServiceConfig& cfg, const std::string& executable);

// The agent's service.
std::unique_ptr<ServiceManager> GetAppService();

// Runs one of "start", "stop", "restart", "install", "uninstall" ("Unknown
// action <action>" otherwise). A failure reads "Failed to <action> <display
// name>: <cause>".
rt::Error ControlAppService(ServiceManager& svc, const std::string& action);

}  // namespace tulvo::platform

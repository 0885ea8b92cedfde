// How a short-lived command reaches the agent that runs on its data folder:
// it finds the agent's control server and hands it a task change as a
// "CONFIG" message, so that the agent holds the change and writes it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "rt/error.h"
#include "rt/time.h"
#include "tulvo-sync/config/config.h"

namespace tulvo::agent::control {

struct FindAgentOptions {
  int fromPort = 3636;
  int toPort = 3666;
  // The longest wait for one port's answer.
  rt::Duration perPort = std::chrono::seconds(1);
};

// The control address ("localhost:3637") of the agent whose configuration is
// `cfg`'s: the first port of the range whose GET "/config" answers with the
// same log folder. Nothing when no port does.
std::optional<std::string> FindAgentAddress(const config::Global& cfg, const FindAgentOptions& opts = {});

// Sends CONFIG {cmd, task} ("create", "edit" or "delete") to the agent at
// `address`, then a PING. The agent handles one client's messages in order
// and answers a refused change with an "ERROR" message, so a PONG means that
// the change was taken and saved; an "ERROR" gives its text as the error.
rt::Error SendTaskChange(const std::string& address, const std::string& cmd, const config::Task& task,
                         rt::Duration timeout = std::chrono::seconds(10));

}  // namespace tulvo::agent::control

// Command codes of the bus and the words clients use for them.
#pragma once

#include <string>
#include <string_view>

#include "rt/error.h"

namespace tulvo::agent::control {

enum CommandMessage : int {
  CmdExit = 0,
  CmdRestart = 1,
  CmdInterrupt = 2,
  CmdPause = 3,
  CmdResume = 4,
  CmdEnable = 5,
  CmdDisable = 6,
  CmdLoop = 7,
  CmdResync = 8,
  CmdDryRun = 9,
  CmdStateRequest = 10,
  CmdStoreRequest = 11,
  CmdTaskUpdated = 12,
  CmdTaskRemoved = 13,
};

// "exit" and "quit" give 0, "restart" 1, ... "dry" 9; the match is exact.
// Any other word gives the error "cannot find corresponding command".
rt::Result<CommandMessage> MessageFromString(std::string_view word);

}  // namespace tulvo::agent::control

/*
 * Maps a client's word to its command code by scanning a small table. Codes from CmdStateRequest
 * upwards have no word, so this lookup never yields them.
 */
#include "tulvo-sync/control/commands.h"

#include <array>
#include <utility>

namespace tulvo::agent::control {

rt::Result<CommandMessage> MessageFromString(std::string_view word) {
  // Keep the count equal to the rows: a spare entry would be an empty word with code 0, making ""
  // mean CmdExit.
  static constexpr std::array<std::pair<std::string_view, CommandMessage>, 11> kWords{{
      {"exit", CmdExit},
      {"quit", CmdExit},
      {"restart", CmdRestart},
      {"interrupt", CmdInterrupt},
      {"pause", CmdPause},
      {"resume", CmdResume},
      {"enable", CmdEnable},
      {"disable", CmdDisable},
      {"loop", CmdLoop},
      {"resync", CmdResync},
      {"dry", CmdDryRun},
  }};
  for (const auto& [w, code] : kWords) {
    if (w == word) return code;
  }
  return rt::Unexpected(rt::Error::New("cannot find corresponding command"));
}

}  // namespace tulvo::agent::control

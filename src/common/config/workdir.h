// The server library's working folders.
#pragma once

#include <string>

#include "rt/error.h"

namespace tulvo::config {

enum ApplicationDirType {
  ApplicationDirData = 0,
  ApplicationDirLogs = 1,
  ApplicationDirServices = 2,
};

// The working folder: TULVO_WORKING_DIR, else TULVO_DATA_DIR, else the
// per-user folder ($APPDATA/Dovra/tulvo, or without APPDATA
// ${XDG_CONFIG_HOME:-$HOME/.config}/Dovra/tulvo). Created (mode 0755, with
// its parents) when missing.
rt::Result<std::string> ApplicationWorkingDir();

// The folder of a kind: its own variable (TULVO_DATA_DIR, TULVO_LOG_DIR,
// TULVO_SERVICES_DIR) when set, else "data", "logs" or "services" under
// TULVO_WORKING_DIR or the per-user folder; any other kind is that base
// itself. Created as above.
//
// A folder that cannot be made is an error naming it, with the text
// "Could not create local data dir - please check that you have the correct
// permissions for the folder -" followed by the path; only a program running
// the server library alone ends on it.
rt::Result<std::string> ApplicationWorkingDir(ApplicationDirType kind);

}  // namespace tulvo::config

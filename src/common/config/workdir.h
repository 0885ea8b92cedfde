// The server library's working folders.
#pragma once

#include <string>

namespace tulvo::config {

enum ApplicationDirType {
  ApplicationDirData = 0,
  ApplicationDirLogs = 1,
  ApplicationDirServices = 2,
};

// The folder of the given kind, created (mode 0755) when missing:
//   data:     TULVO_DATA_DIR, else the base folder;
//   logs:     TULVO_LOG_DIR, else the base folder + "/logs";
//   services: TULVO_SERVICES_DIR, else the base folder + "/services";
// where the base folder is TULVO_WORKING_DIR, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/Dovra/tulvo. Ends the process with a
// fatal log line when the folder cannot be created.
std::string ApplicationWorkingDir(ApplicationDirType kind = ApplicationDirData);

}  // namespace tulvo::config

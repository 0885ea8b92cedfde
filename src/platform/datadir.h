// Per-user folders: the home folder, the XDG configuration folder and the
// agent's data folder.
#pragma once

#include <string>

#include "rt/error.h"

namespace tulvo::platform {

// $HOME, else the password database's home of the current user.
rt::Result<std::string> HomeDir();
// ${XDG_CONFIG_HOME:-~/.config}.
rt::Result<std::string> ConfigHome();
// $APPDATA/Dovra/tulvo-sync when APPDATA is set, else
// ${XDG_CONFIG_HOME:-~/.config}/Dovra/tulvo-sync. Nothing is created.
rt::Result<std::string> DataDirPath();
// DataDirPath, created with its missing parents (mode 0700). The data folder
// holds tokens' metadata and logs, so an existing one open to group or others
// is tightened to 0700.
rt::Result<std::string> EnsureDataDir();

// mkdir -p with `mode` for every folder it creates.
rt::Error MakeDirAll(const std::string& path, unsigned mode);

// Writes the file whole or not at all: a temporary file beside it (mode
// `mode`), fsync, rename over the target, fsync of the folder.
rt::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// The whole content of a file.
rt::Result<std::string> ReadFile(const std::string& path);

}  // namespace tulvo::platform

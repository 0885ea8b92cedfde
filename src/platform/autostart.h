// The start-up shortcut: an XDG autostart entry that starts the program with
// the user's session.
#pragma once

#include <string>

#include "rt/error.h"

namespace tulvo::platform {

// ${XDG_CONFIG_HOME:-~/.config}/autostart/TulvoSync.desktop
rt::Result<std::string> AutoStartShortcutPath();
// Whether the shortcut exists.
bool AutoStartInstalled();

// The entry's text: it starts `executable` without arguments. An error for a
// path that an entry cannot carry (control characters).
rt::Result<std::string> AutoStartEntry(const std::string& executable);
// Writes the entry for the running executable (atomically, creating the
// folder); prints "Creating shortcut to <exe> inside <entry>" first.
rt::Error InstallAutoStart();
// Deletes the entry; a missing one is an error.
rt::Error UninstallAutoStart();
// InstallAutoStart for true, UninstallAutoStart for false.
rt::Error SetAutoStart(bool on);

}  // namespace tulvo::platform

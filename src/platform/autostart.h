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

}  // namespace tulvo::platform

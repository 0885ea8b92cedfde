// The native backend: GTK 3 with an ayatana app indicator (StatusNotifier
// over D-Bus, the indicator's own XEmbed icon when no watcher is there).
#pragma once

#include <functional>
#include <memory>

#include "systray/systray.h"

namespace tulvo::systray {

// Null when the program was built without GTK. Clicks are handed to onClick
// on the GTK thread.
std::shared_ptr<Backend> NewNativeBackend(std::function<void(int32_t)> onClick);

}  // namespace tulvo::systray

#include "platform/autostart.h"

#include <sys/stat.h>

#include "platform/datadir.h"

namespace tulvo::platform {

rt::Result<std::string> AutoStartShortcutPath() {
  auto base = ConfigHome();
  if (!base) return base;
  return *base + "/autostart/TulvoSync.desktop";
}

bool AutoStartInstalled() {
  auto path = AutoStartShortcutPath();
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0;
}

}  // namespace tulvo::platform

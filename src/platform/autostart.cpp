/*
 * Keeps the start with the session as one desktop file in the user's configuration folder;
 * AutoStartInstalled reports no more than whether that file is there. AutoStartShortcutPath gives
 * each step the same location. InstallAutoStart finds the running executable, has AutoStartEntry
 * turn its path into the file's text, and only then touches the disk.
 */
#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/command.h"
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

rt::Result<std::string> AutoStartEntry(const std::string& executable) {
  // Exec quotes the program; inside the quotes '"', '`', '$' and '\' take a
  // backslash, and the value's own escaping doubles every backslash again.
  // '%' would start a field code.
  std::string exec = "\"";
  for (unsigned char c : executable) {
    if (c < 0x20 || c == 0x7f) return rt::Unexpected(rt::Errorf("cannot start {:?} from an autostart entry", executable));
    switch (c) {
      // A quote in the path is written as \\" in the file: reading the value leaves \", and
      // reading the quoted argument leaves the bare quote. One backslash needs four for the same
      // reason.
      case '"': exec += "\\\\\""; break;
      case '`': exec += "\\\\`"; break;
      case '$': exec += "\\\\$"; break;
      case '\\': exec += "\\\\\\\\"; break;
      case '%': exec += "%%"; break;
      default: exec += static_cast<char>(c);
    }
  }
  exec += "\"";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tulvo Sync\n"
         "Comment=Synchronization tool for Dovra Tulvo\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

rt::Error InstallAutoStart() {
  auto path = AutoStartShortcutPath();
  if (!path) return path.error();
  auto exe = ExecutablePath();
  if (!exe) return exe.error();
  std::printf("Creating shortcut to %s inside %s\n", exe->c_str(), path->c_str());
  std::fflush(stdout);
  auto text = AutoStartEntry(*exe);
  if (!text) return text.error();
  // The folder may not exist yet, and the write below needs it.
  if (auto err = MakeDirAll(path->substr(0, path->rfind('/')), 0755); !err.ok()) return err;
  return WriteFileAtomic(*path, *text, 0644);
}

rt::Error UninstallAutoStart() {
  auto path = AutoStartShortcutPath();
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0) return rt::PathError("remove", *path, errno);
  return {};
}

// Switching on twice rewrites the entry; switching off twice gives an error from the second
// unlink.
rt::Error SetAutoStart(bool on) { return on ? InstallAutoStart() : UninstallAutoStart(); }

}  // namespace tulvo::platform

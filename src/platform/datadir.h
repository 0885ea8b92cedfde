// Per-user folders: the home folder, the XDG configuration folder and the
// agent's data folder.
#pragma once

#include <memory>
#include <string>

#include "rt/error.h"
#include "rt/time.h"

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

// An advisory lock (flock) on a folder, held until the object goes. The
// descriptor is closed on exec, so child processes never hold it.
class FolderLock {
 public:
  enum class Kind { Shared, Exclusive };
  explicit FolderLock(int fd) : fd_(fd) {}
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};
// Takes the lock of `kind` on the folder, trying again every 10 ms for up to
// `wait` (zero: one try). While another process holds a lock that conflicts
// all that time, the error is ErrFolderLocked().
rt::Result<std::unique_ptr<FolderLock>> LockFolder(const std::string& path, FolderLock::Kind kind,
                                                   rt::Duration wait = rt::Duration::zero());
const rt::Error& ErrFolderLocked();  // "the folder is locked by another process"

}  // namespace tulvo::platform

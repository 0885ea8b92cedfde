/*
 * Finds the per-user folders from the environment, creates the data folder, and reads, replaces
 * and locks files and folders through plain POSIX calls. The path look-ups build on each other:
 * DataDirPath asks ConfigHome, which asks HomeDir, and EnsureDataDir turns the result into a real
 * folder through MakeDirAll. WriteFileAtomic and LockFolder stand apart and take whatever path the
 * caller gives. The only thing held after a call returns with success is the descriptor inside a
 * FolderLock.
 */
#include "platform/datadir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>

namespace tulvo::platform {

namespace {

// An unset variable and one set to nothing both come back empty, so callers need only test for
// empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "a" gives "." and "/a/" gives "/a".
std::string Parent(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

rt::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::PathError("write", path, errno);
    }
    // write() may take only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

rt::Result<std::string> HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return rt::Unexpected(rt::Error::New("$HOME is not defined"));
}

rt::Result<std::string> ConfigHome() {
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;  // relative values are invalid per XDG
  auto home = HomeDir();
  if (!home) return home;
  return *home + "/.config";
}

rt::Result<std::string> DataDirPath() {
  std::string appData = Env("APPDATA");
  if (!appData.empty()) return appData + "/Dovra/tulvo-sync";
  auto base = ConfigHome();
  if (!base) return base;
  return *base + "/Dovra/tulvo-sync";
}

// Recurses towards the root until a folder exists, then creates on the way back. With only "/a"
// present, "/a/b/c" first goes up to "/a", makes "/a/b" and then "/a/b/c".
rt::Error MakeDirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return rt::PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = Parent(path);
  if (parent != path && parent != "." && parent != "/") {
    TULVO_RETURN_IF_ERROR(MakeDirAll(parent, mode));
  }
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return rt::PathError("mkdir", path, errno);
  return {};
}

rt::Result<std::string> EnsureDataDir() {
  auto path = DataDirPath();
  if (!path) return path;
  TULVO_RETURN_IF_ERROR(MakeDirAll(*path, 0700));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return rt::Unexpected(rt::PathError("stat", *path, errno));
  // MakeDirAll leaves the mode of an existing folder alone, so it is checked here. The mask only
  // takes bits away: 0755 becomes 0700, 0550 becomes 0500. A folder of another owner is left as it
  // is.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::getuid()) {
    if (::chmod(path->c_str(), st.st_mode & 0700) != 0) return rt::Unexpected(rt::PathError("chmod", *path, errno));
  }
  return path;
}

rt::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::random_device rd;
  // The temporary file sits in the target's folder because rename() cannot cross file systems.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd() & 0xffffff);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return rt::PathError("open", tmp, errno);
  // open() applies the umask; the file must end with exactly `mode`.
  rt::Error err;
  if (::fchmod(fd, mode) != 0) err = rt::PathError("chmod", tmp, errno);
  if (err.ok()) err = WriteAll(fd, data, tmp);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (err.ok() && ::fsync(fd) != 0) err = rt::PathError("sync", tmp, errno);
  // The descriptor is closed even after a failure, but an earlier error is the one kept.
  if (::close(fd) != 0 && err.ok()) err = rt::PathError("close", tmp, errno);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = rt::PathError("rename", path, errno);
  if (!err.ok()) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dfd = ::open(Parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: the rename is done either way
    ::close(dfd);
  }
  return {};
}

rt::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::Unexpected(rt::PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may change errno.
      int e = errno;
      ::close(fd);
      return rt::Unexpected(rt::PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

const rt::Error& ErrFolderLocked() {
  static const rt::Error e = rt::Error::New("the folder is locked by another process");
  return e;
}

FolderLock::~FolderLock() { ::close(fd_); }  // closing the last descriptor releases the lock

rt::Result<std::unique_ptr<FolderLock>> LockFolder(const std::string& path, FolderLock::Kind kind, rt::Duration wait) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return rt::Unexpected(rt::PathError("open", path, errno));
  // flock() has no time-out of its own, so it is asked not to block and the loop below does the
  // waiting.
  const int op = (kind == FolderLock::Kind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = rt::SteadyClock::now() + wait;
  for (;;) {
    if (::flock(fd, op) == 0) return std::make_unique<FolderLock>(fd);
    const int e = errno;
    if (e == EINTR) continue;
    // The deadline is looked at only after a try, so a zero wait still makes one. With 25 ms the
    // tries come at about 0, 10, 20 and 30 ms.
    if (e != EWOULDBLOCK || rt::SteadyClock::now() >= deadline) {
      ::close(fd);
      return rt::Unexpected(e == EWOULDBLOCK ? ErrFolderLocked() : rt::PathError("flock", path, e));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tulvo::platform

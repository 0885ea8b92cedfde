#include "common/sync/endpoints/filesystem/basefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rt/path.h"

namespace tulvo::filesystem {

FileInfo FileInfoFromStat(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.modTime = rt::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  uint32_t m = static_cast<uint32_t>(st.st_mode) & ModePerm;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: m |= ModeDir; break;
    case S_IFLNK: m |= ModeSymlink; break;
    case S_IFIFO: m |= ModeNamedPipe; break;
    case S_IFSOCK: m |= ModeSocket; break;
    case S_IFBLK: m |= ModeDevice; break;
    case S_IFCHR: m |= ModeDevice | ModeCharDevice; break;
    case S_IFREG: break;
    default: m |= ModeIrregular; break;
  }
  if (st.st_mode & S_ISUID) m |= ModeSetuid;
  if (st.st_mode & S_ISGID) m |= ModeSetgid;
  if (st.st_mode & S_ISVTX) m |= ModeSticky;
  fi.mode = m;
  return fi;
}

// ---- OSFile -------------------------------------------------------------

OSFile::~OSFile() {
  if (fd_ >= 0) ::close(fd_);
}

rt::IOResult OSFile::Read(std::span<char> p) {
  if (fd_ < 0) return {0, rt::PathError("read", name_, EBADF)};
  if (p.empty()) return {0, {}};
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, rt::ErrEOF()};
    if (errno == EINTR) continue;
    return {0, rt::PathError("read", name_, errno)};
  }
}

rt::IOResult OSFile::Write(std::span<const char> p) {
  if (fd_ < 0) return {0, rt::PathError("write", name_, EBADF)};
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, rt::PathError("write", name_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

bool OSFile::SameFileAs(const std::string& path) const {
  struct stat mine {}, named {};
  if (fd_ < 0 || ::fstat(fd_, &mine) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

rt::Error OSFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // close(2) must not be retried on EINTR: the descriptor is gone already.
  if (::close(fd) != 0 && errno != EINTR) return rt::PathError("close", name_, errno);
  return {};
}

// ---- BaseFS -------------------------------------------------------------

BaseFS::BaseFS(std::string base) : base_(rt::path::Clean(base)) {}

rt::Result<std::string> BaseFS::RealPath(std::string_view name) const {
  std::string full = rt::path::Clean(base_ + "/" + std::string(name));
  bool inside = base_ == "/" ? full.starts_with("/")
                             : (full == base_ || (full.size() > base_.size() && full.starts_with(base_) && full[base_.size()] == '/'));
  if (base_ == "." && !full.starts_with("/") && full != ".." && !full.starts_with("../")) inside = true;
  if (!inside) return rt::Unexpected(rt::PathError("realpath", name, ENOENT));
  return full;
}

rt::Result<FileInfo> BaseFS::Stat(std::string_view name) const {
  auto p = RealPath(name);
  if (!p) return rt::Unexpected(p.error());
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) return rt::Unexpected(rt::PathError("stat", *p, errno));
  return FileInfoFromStat(rt::path::Base(*p), st);
}

rt::Result<FileInfo> BaseFS::Lstat(std::string_view name) const {
  auto p = RealPath(name);
  if (!p) return rt::Unexpected(p.error());
  struct stat st {};
  if (::lstat(p->c_str(), &st) != 0) return rt::Unexpected(rt::PathError("lstat", *p, errno));
  return FileInfoFromStat(rt::path::Base(*p), st);
}

rt::Result<std::shared_ptr<OSFile>> BaseFS::Open(std::string_view name) const { return OpenFile(name, O_RDONLY, 0); }

rt::Result<std::shared_ptr<OSFile>> BaseFS::OpenFile(std::string_view name, int flags, mode_t perm) const {
  auto p = RealPath(name);
  if (!p) return rt::Unexpected(p.error());
  int fd;
  do {
    fd = ::open(p->c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return rt::Unexpected(rt::PathError("open", *p, errno));
  return std::make_shared<OSFile>(fd, *p);
}

rt::Result<std::string> BaseFS::ReadFile(std::string_view name) const {
  auto f = Open(name);
  if (!f) return rt::Unexpected(f.error());
  auto all = rt::ReadAll(**f);
  (*f)->Close();
  if (all.err) return rt::Unexpected(all.err);
  return std::move(all.data);
}

rt::Error BaseFS::WriteFile(std::string_view name, std::string_view data, mode_t perm) const {
  auto f = OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!f) return f.error();
  auto w = (*f)->Write(std::span<const char>(data.data(), data.size()));
  rt::Error c = (*f)->Close();
  return w.err ? w.err : c;
}

rt::Error BaseFS::MkdirAll(std::string_view name, mode_t perm) const {
  auto p = RealPath(name);
  if (!p) return p.error();
  struct stat st {};
  if (::stat(p->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return rt::PathError("mkdir", *p, ENOTDIR);
  }
  // Create each missing component from the top down.
  std::string prefix;
  size_t pos = 0;
  const std::string& full = *p;
  while (pos <= full.size()) {
    size_t next = full.find('/', pos);
    if (next == std::string::npos) next = full.size();
    prefix = full.substr(0, next);
    pos = next + 1;
    if (prefix.empty()) continue;  // the leading "/"
    if (::mkdir(prefix.c_str(), perm) == 0) continue;
    int e = errno;
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return rt::PathError("mkdir", prefix, e);
  }
  return {};
}

rt::Error BaseFS::Remove(std::string_view name) const {
  auto p = RealPath(name);
  if (!p) return p.error();
  if (::unlink(p->c_str()) == 0) return {};
  int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(p->c_str()) == 0) return {};
    // Report the folder's own error unless it was not a folder after all.
    if (errno != ENOTDIR) e = errno;
  }
  return rt::PathError("remove", *p, e);
}

namespace {

// Removes the entry at dirfd/name and, for a folder, everything below it,
// without following links.
int RemoveTreeAt(int dirfd, const char* name, std::string* failedPath, const std::string& shownPath) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) {
    *failedPath = shownPath;
    return errno;
  }
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *failedPath = shownPath;
    return errno;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    *failedPath = shownPath;
    return e;
  }
  int firstErr = 0;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const auto& n : names) {
    int e = RemoveTreeAt(::dirfd(d), n.c_str(), failedPath, shownPath + "/" + n);
    if (e && !firstErr) firstErr = e;
  }
  ::closedir(d);
  if (firstErr) return firstErr;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  *failedPath = shownPath;
  return errno;
}

}  // namespace

rt::Error BaseFS::RemoveAll(std::string_view name) const {
  auto p = RealPath(name);
  if (!p) return p.error();
  std::string failed;
  int e = RemoveTreeAt(AT_FDCWD, p->c_str(), &failed, *p);
  if (e) return rt::PathError("unlinkat", failed, e);
  return {};
}

rt::Error BaseFS::Rename(std::string_view oldName, std::string_view newName) const {
  auto o = RealPath(oldName);
  if (!o) return o.error();
  auto n = RealPath(newName);
  if (!n) return n.error();
  if (::rename(o->c_str(), n->c_str()) != 0) {
    int e = errno;
    char buf[256];
    return rt::Error::WithPayload(fmt::format("rename {} {}: {}", *o, *n, strerror_r(e, buf, sizeof buf)),
                                  rt::SysError{"rename", *o, e}, e == ENOENT ? rt::ErrNotExist() : rt::Error{});
  }
  return {};
}

rt::Result<std::vector<FileInfo>> BaseFS::ReadDir(std::string_view name) const {
  auto p = RealPath(name);
  if (!p) return rt::Unexpected(p.error());
  int fd = ::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return rt::Unexpected(rt::PathError("open", *p, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return rt::Unexpected(rt::PathError("fdopendir", *p, e));
  }
  std::vector<FileInfo> out;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // An entry removed between the listing and its status is left out.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(FileInfoFromStat(std::string(n), st));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

void BaseFS::Walk(std::string_view root, const WalkFunc& fn) const {
  std::string r(root);
  auto info = Lstat(r);
  if (!info) {
    fn(r, nullptr, info.error());
    return;
  }
  WalkFrom(r, *info, fn);
}

void BaseFS::WalkFrom(const std::string& path, const FileInfo& info, const WalkFunc& fn) const {
  // The entry is visited before its folder is listed, so that what visiting
  // it creates inside (an identity file) is walked too.
  if (fn(path, &info, {}) == WalkAction::SkipDir || !info.IsDir()) return;
  auto entries = ReadDir(path);
  if (!entries) {
    fn(path, &info, entries.error());
    return;
  }
  for (const auto& e : *entries) WalkFrom(rt::path::Join(path, e.name), e, fn);
}

}  // namespace tulvo::filesystem

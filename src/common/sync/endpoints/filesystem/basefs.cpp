#include "common/sync/endpoints/filesystem/basefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <climits>

#include "rt/path.h"

namespace tulvo::filesystem {

FileInfo FileInfoFromStat(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.modTime = rt::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fi.dev = static_cast<uint64_t>(st.st_dev);
  fi.ino = static_cast<uint64_t>(st.st_ino);
  fi.changeTime = rt::FromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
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

rt::Result<FileInfo> OSFile::Stat() const {
  struct stat st {};
  if (fd_ < 0) return rt::Unexpected(rt::PathError("stat", name_, EBADF));
  if (::fstat(fd_, &st) != 0) return rt::Unexpected(rt::PathError("stat", name_, errno));
  return FileInfoFromStat(rt::path::Base(name_), st);
}

rt::Error OSFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // close(2) must not be retried on EINTR: the descriptor is gone already.
  if (::close(fd) != 0 && errno != EINTR) return rt::PathError("close", name_, errno);
  return {};
}

// ---- FileSystem ---------------------------------------------------------

rt::Result<std::shared_ptr<File>> FileSystem::Open(std::string_view name) const { return OpenFile(name, O_RDONLY, 0); }

namespace {

rt::Result<std::string> ReadWhole(rt::Result<std::shared_ptr<File>> f) {
  if (!f) return rt::Unexpected(f.error());
  auto all = rt::ReadAll(**f);
  (void)(*f)->Close();  // read-only: the read's own error is the one that counts
  if (!all.err.ok()) return rt::Unexpected(all.err);
  return std::move(all.data);
}

}  // namespace

rt::Result<std::string> FileSystem::ReadFile(std::string_view name) const { return ReadWhole(Open(name)); }

rt::Result<std::string> Folder::ReadFile(std::string_view name) const { return ReadWhole(Open(name)); }

rt::Result<std::shared_ptr<File>> FileSystem::CreateBeside(std::string_view name, std::string_view tmpName, mode_t perm,
                                                           rt::Result<FileInfo>* status) const {
  *status = Lstat(name);
  return OpenFile(tmpName, O_RDWR | O_CREAT | O_EXCL, perm);
}

rt::Error FileSystem::WriteFile(std::string_view name, std::string_view data, mode_t perm) const {
  auto f = OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!f) return f.error();
  auto w = (*f)->Write(std::span<const char>(data.data(), data.size()));
  rt::Error c = (*f)->Close();
  return !w.err.ok() ? w.err : c;
}

namespace {

// A folder read by path, through the layer's own operations. It lives no
// longer than the walk that made it, nor the layer.
class PathFolder final : public Folder {
 public:
  PathFolder(const FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  rt::Result<std::vector<FileInfo>> List() const override { return fs_.ReadDir(path_); }
  rt::Result<std::vector<FileInfo>> ListFolders() const override { return fs_.ReadDirFolders(path_); }
  rt::Result<FileInfo> Stat(std::string_view name) const override { return fs_.Stat(rt::path::Join(path_, std::string(name))); }
  rt::Result<std::shared_ptr<File>> Open(std::string_view name) const override { return fs_.Open(rt::path::Join(path_, std::string(name))); }
  rt::Result<std::shared_ptr<const Folder>> Sub(std::string_view name) const override {
    return std::make_shared<const PathFolder>(fs_, rt::path::Join(path_, std::string(name)));
  }

 private:
  const FileSystem& fs_;
  std::string path_;
};

}  // namespace

rt::Result<std::shared_ptr<const Folder>> FileSystem::OpenFolder(std::string_view name) const {
  return std::make_shared<const PathFolder>(*this, std::string(name));
}

namespace {

rt::Result<std::vector<FileInfo>> FoldersOf(rt::Result<std::vector<FileInfo>> entries) {
  if (entries) std::erase_if(*entries, [](const FileInfo& e) { return !e.IsDir(); });
  return entries;
}

}  // namespace

rt::Result<std::vector<FileInfo>> Folder::ListFolders() const { return FoldersOf(List()); }

rt::Result<std::vector<FileInfo>> FileSystem::ReadDirFolders(std::string_view name) const { return FoldersOf(ReadDir(name)); }

void FileSystem::Walk(std::string_view root, const WalkFunc& fn) const { walk(root, fn, false); }

void FileSystem::WalkFolders(std::string_view root, const WalkFunc& fn) const { walk(root, fn, true); }

void FileSystem::walk(std::string_view root, const WalkFunc& fn, bool foldersOnly) const {
  std::string r(root);
  auto info = Lstat(r);
  if (!info) {
    fn(r, nullptr, info.error(), nullptr);
    return;
  }
  std::shared_ptr<const Folder> self;
  if (info->IsDir()) {
    if (auto f = OpenFolder(r)) self = std::move(*f);
  }
  WalkFrom(r, *info, std::move(self), fn, 0, foldersOnly);
}

void FileSystem::WalkFrom(const std::string& path, const FileInfo& info, std::shared_ptr<const Folder> self, const WalkFunc& fn,
                          size_t depth, bool foldersOnly) const {
  // The entry is visited before its folder is listed, so that what visiting
  // it creates inside (an identity file) is walked too.
  if (fn(path, &info, {}, self) == WalkAction::SkipDir || !info.IsDir()) return;
  // Where the folder could not be held, its listing by path tells why.
  auto entries = self ? (foldersOnly ? self->ListFolders() : self->List()) : (foldersOnly ? ReadDirFolders(path) : ReadDir(path));
  if (!entries) {
    fn(path, &info, entries.error(), nullptr);
    return;
  }
  for (const auto& e : *entries) {
    std::string child = rt::path::Join(path, e.name);
    if (!e.IsDir()) {
      fn(child, &e, {}, self);
      continue;
    }
    std::shared_ptr<const Folder> sub;
    if (self && depth + 1 < kWalkHeldFolders) {
      if (auto s = self->Sub(e.name)) sub = std::move(*s);
    }
    WalkFrom(child, e, std::move(sub), fn, depth + 1, foldersOnly);
  }
}

rt::Error ForEachDirEntry(int fd, const std::string& shown, const std::function<void(const char* name, unsigned char type)>& fn) {
  // A block of entries at a time into a buffer of the thread's (one per
  // listing under way in it: a count goes down while listing), not a fresh
  // 32 KiB directory stream per folder.
  constexpr size_t kBlock = 32 * 1024;
  thread_local std::vector<std::unique_ptr<char[]>> spare;
  std::unique_ptr<char[]> buf;
  if (spare.empty()) {
    buf = std::make_unique_for_overwrite<char[]>(kBlock);
  } else {
    buf = std::move(spare.back());
    spare.pop_back();
  }
  struct Back {
    std::unique_ptr<char[]>& buf;
    ~Back() { spare.push_back(std::move(buf)); }
  } back{buf};
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rt::PathError("readdir", shown, errno);
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.get() + off);
      off += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      fn(d->d_name, d->d_type);
    }
  }
}

// ---- BaseFS -------------------------------------------------------------

namespace fsdetail {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace fsdetail

using fsdetail::Fd;

namespace {

std::atomic<bool> forceComponentWalk{false};

// openat2 may be missing (old kernels) or filtered (some sandboxes).
std::atomic<bool> openat2Missing{false};

std::vector<std::string> Components(const std::string& rel) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    if (next > pos) out.push_back(rel.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// Opens dirfd/name without following it; a link there fails with ELOOP
// (O_DIRECTORY alone would answer ENOTDIR for it).
int OpenNoFollow(int dirfd, const std::string& name, int flags) {
  int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
  else errno = ENOTDIR;
  return -1;
}

int OpenBeneath(int rootFd, const std::string& rel, int flags) {
  if (!forceComponentWalk.load(std::memory_order_relaxed) && !openat2Missing.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS && errno != EPERM) return -1;
      openat2Missing.store(true, std::memory_order_relaxed);
      break;
    }
  }
  // One component at a time, none of them followed if it is a link.
  Fd cur(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return -1;
  auto comps = Components(rel);
  for (size_t i = 0; i < comps.size(); ++i) {
    if (comps[i] == ".") continue;
    if (comps[i] == "..") {
      errno = EXDEV;  // what openat2 answers for a path that climbs
      return -1;
    }
    bool last = i + 1 == comps.size();
    int fd = OpenNoFollow(cur.get(), comps[i], last ? flags : O_PATH | O_DIRECTORY);
    if (fd < 0) return -1;
    if (last) return fd;
    cur = Fd(fd);
  }
  return cur.release();
}

rt::Error LinkOnPathError(std::string_view op, const std::string& path) {
  return rt::Error::WithPayload(fmt::format("{} {}: a symbolic link is on the path; links are not followed", op, path),
                                rt::SysError{std::string(op), path, ELOOP});
}

rt::Error OpError(std::string_view op, const std::string& path, int e) {
  if (e == ELOOP) return LinkOnPathError(op, path);
  if (e == EXDEV) return rt::PathError(op, path, ENOENT);
  return rt::PathError(op, path, e);
}

}  // namespace

void BaseFS::ForceComponentWalkForTesting(bool on) { forceComponentWalk.store(on); }

BaseFS::BaseFS(std::string base) : base_(rt::path::Clean(base)) {}

rt::Result<std::string> BaseFS::RealPath(std::string_view name) const {
  // The kernel would end the name at the NUL and act on another file.
  if (name.find('\0') != std::string_view::npos) {
    std::string shown;
    for (char c : name) c == '\0' ? shown += "\\0" : shown += c;
    return rt::Unexpected(rt::Errorf("{}: a file name cannot hold a NUL character", shown));
  }
  std::string full = rt::path::Clean(base_ + "/" + std::string(name));
  bool inside = base_ == "/" ? full.starts_with("/")
                             : (full == base_ || (full.size() > base_.size() && full.starts_with(base_) && full[base_.size()] == '/'));
  if (base_ == "." && !full.starts_with("/") && full != ".." && !full.starts_with("../")) inside = true;
  if (!inside) return rt::Unexpected(rt::PathError("realpath", name, ENOENT));
  return full;
}

// An open folder and the operating-system path it was opened at; its
// dev/ino tell the base folder apart from whatever later takes its name.
struct BaseFS::Dir {
  Fd fd;
  std::string where;
  dev_t dev = 0;
  ino_t ino = 0;
  bool canonical = false;  // for the base: where is the base's own name, no link on it
};

struct BaseFS::Resolved {
  std::shared_ptr<const Dir> root;  // the base folder (a linked base is followed: it is the user's choice)
  std::shared_ptr<const Dir> dir;   // the folder holding the entry; null for the base itself and its entries
  std::string leaf;  // the entry's name in dir; empty for the base itself
  std::string full;  // the operating-system path, for messages
  std::string rel;   // the holding folder, relative to the base; empty for the base and its entries
  int parent() const { return dir ? dir->fd.get() : root->fd.get(); }
};

namespace {

// The kernel's name of what fd is open on: its current place, through real
// folders only, marked when removed. -1 when unknown or too long.
ssize_t FdPath(int fd, char (&buf)[PATH_MAX]) {
  // The process's descriptor folder stays open: a name looked up in it
  // costs one component, not the four of the whole path (each a check of
  // the process in /proc), and this runs a few times per file written.
  // Opened anew in a forked child, whose own table it must be.
  static std::mutex mu;
  static std::atomic<pid_t> heldPid{0};
  static std::atomic<int> heldFd{-1};
  const pid_t pid = ::getpid();
  if (heldPid.load(std::memory_order_acquire) != pid) {
    std::lock_guard l(mu);
    if (heldPid.load(std::memory_order_relaxed) != pid) {
      if (int old = heldFd.load(std::memory_order_relaxed); old >= 0) ::close(old);
      heldFd.store(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC), std::memory_order_relaxed);
      heldPid.store(pid, std::memory_order_release);
    }
  }
  ssize_t n = -1;
  if (const int dir = heldFd.load(std::memory_order_relaxed); dir >= 0) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", fd);
    n = ::readlinkat(dir, name, buf, sizeof buf);
  }
  if (n < 0 && (heldFd.load(std::memory_order_relaxed) < 0 || errno == EBADF)) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = ::readlink(link, buf, sizeof buf);
  }
  return n < static_cast<ssize_t>(sizeof buf) ? n : -1;
}

// True while the folder open at fd is reached by exactly the path where: one
// moved, removed or now reached through a link fails.
bool StillAt(int fd, std::string_view where) {
  char buf[PATH_MAX];
  ssize_t n = FdPath(fd, buf);
  return !where.empty() && n == static_cast<ssize_t>(where.size()) && std::memcmp(buf, where.data(), where.size()) == 0;
}

std::string PathOfFd(int fd) {
  char buf[PATH_MAX];
  ssize_t n = FdPath(fd, buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string JoinOS(const std::string& dir, std::string_view rel) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace

void BaseFS::ReleaseHandles() const {
  std::shared_ptr<const Dir> root;
  std::vector<std::pair<std::string, std::shared_ptr<const Dir>>> dirs;
  std::lock_guard<std::mutex> l(mu_);
  root.swap(root_);
  dirs.swap(dirs_);
}

void BaseFS::ReleaseIdleHandles() const {
  if (!used_.exchange(false, std::memory_order_relaxed)) ReleaseHandles();
}

rt::Result<std::shared_ptr<const BaseFS::Dir>> BaseFS::verifiedRoot(std::string_view op) const {
  std::shared_ptr<const Dir> cur;
  {
    std::lock_guard<std::mutex> l(mu_);
    cur = root_;
  }
  if (cur) {
    // Whatever holds the base's name now is the base, as if it were opened anew.
    struct stat st {};
    if (::stat(base_.c_str(), &st) == 0 && st.st_dev == cur->dev && st.st_ino == cur->ino) return cur;
  }
  auto fresh = std::make_shared<Dir>();
  fresh->fd = Fd(::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fresh->fd.get() < 0) return rt::Unexpected(rt::PathError(op, base_, errno));
  struct stat st {};
  if (::fstat(fresh->fd.get(), &st) != 0) return rt::Unexpected(rt::PathError(op, base_, errno));
  fresh->dev = st.st_dev;
  fresh->ino = st.st_ino;
  fresh->where = PathOfFd(fresh->fd.get());
  fresh->canonical = !fresh->where.empty() && fresh->where == base_;
  std::lock_guard<std::mutex> l(mu_);
  if (root_ == cur) {
    root_ = fresh;
    dirs_.clear();  // opened beneath a base that is not the one at its name any more
  }
  return std::shared_ptr<const Dir>(std::move(fresh));
}

std::shared_ptr<const BaseFS::Dir> BaseFS::cachedDir(const std::string& rel, std::shared_ptr<const Dir>* root) const {
  std::lock_guard<std::mutex> l(mu_);
  if (!root_) return nullptr;
  *root = root_;
  for (size_t i = dirs_.size(); i-- > 0;) {
    if (dirs_[i].first != rel) continue;
    auto d = dirs_[i].second;
    // Most recently used last: the folder a worker is in stays.
    std::rotate(dirs_.begin() + static_cast<ptrdiff_t>(i), dirs_.begin() + static_cast<ptrdiff_t>(i) + 1, dirs_.end());
    return d;
  }
  return nullptr;
}

void BaseFS::forgetDir(const std::string& rel, const std::shared_ptr<const Dir>& d) const {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(dirs_, [&](const auto& e) { return e.first == rel && e.second == d; });
}

void BaseFS::rememberDir(const std::string& rel, const std::shared_ptr<const Dir>& root, std::shared_ptr<const Dir> d) const {
  std::lock_guard<std::mutex> l(mu_);
  if (root_ != root) return;
  std::erase_if(dirs_, [&](const auto& e) { return e.first == rel; });
  if (dirs_.size() >= kDirHandles) dirs_.erase(dirs_.begin());
  dirs_.emplace_back(rel, std::move(d));
}

rt::Result<BaseFS::Resolved> BaseFS::resolve(std::string_view op, std::string_view name, const Resolved* near) const {
  auto full = RealPath(name);
  if (!full) return rt::Unexpected(full.error());
  used_.store(true, std::memory_order_relaxed);
  Resolved r;
  r.full = *full;
  std::string rel;
  if (r.full != base_) {
    rel = base_ == "/" ? r.full.substr(1) : r.full.substr(base_.size() + 1);
    size_t slash = rel.rfind('/');
    r.leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    rel.resize(slash == std::string::npos ? 0 : slash);
  }
  if (near && near->root && !r.leaf.empty() && !near->leaf.empty() && near->rel == rel) {
    r.root = near->root;
    r.dir = near->dir;
    r.rel = std::move(rel);
    return r;
  }
  if (!rel.empty()) {
    // A folder already open is used while it still is the folder at its
    // path; below a base without a link on its name that check alone
    // tells, else the base's own identity is checked first.
    std::shared_ptr<const Dir> root;
    if (auto d = cachedDir(rel, &root)) {
      if (!root->canonical) {
        auto checked = verifiedRoot(op);
        if (!checked) return rt::Unexpected(checked.error());
        if (*checked != root) d = nullptr;
      }
      if (d && StillAt(d->fd.get(), d->where)) {
        r.root = std::move(root);
        r.dir = std::move(d);
        r.rel = std::move(rel);
        return r;
      }
      if (d) forgetDir(rel, d);
    }
  }
  auto root = verifiedRoot(op);
  if (!root) return rt::Unexpected(root.error());
  r.root = *root;
  if (rel.empty()) return r;
  auto d = std::make_shared<Dir>();
  d->fd = Fd(OpenBeneath(r.root->fd.get(), rel, O_PATH | O_DIRECTORY));
  if (d->fd.get() < 0) return rt::Unexpected(OpError(op, r.full, errno));
  // Kept only where the kernel names it as reached from the base's name.
  if (!r.root->where.empty()) {
    std::string where = JoinOS(r.root->where, rel);
    if (StillAt(d->fd.get(), where)) {
      d->where = std::move(where);
      rememberDir(rel, r.root, d);
    }
  }
  r.dir = std::move(d);
  r.rel = std::move(rel);
  return r;
}

rt::Result<FileInfo> BaseFS::Stat(std::string_view name) const {
  auto r = resolve("stat", name);
  if (!r) return rt::Unexpected(r.error());
  struct stat st {};
  // The entry itself may be a link to a file: reading it is fine.
  int rc = r->leaf.empty() ? ::fstat(r->root->fd.get(), &st) : ::fstatat(r->parent(), r->leaf.c_str(), &st, 0);
  if (rc != 0) return rt::Unexpected(rt::PathError("stat", r->full, errno));
  return FileInfoFromStat(rt::path::Base(r->full), st);
}

rt::Result<FileInfo> BaseFS::Lstat(std::string_view name) const {
  auto r = resolve("lstat", name);
  if (!r) return rt::Unexpected(r.error());
  struct stat st {};
  int rc = r->leaf.empty() ? ::fstat(r->root->fd.get(), &st) : ::fstatat(r->parent(), r->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return rt::Unexpected(rt::PathError("lstat", r->full, errno));
  return FileInfoFromStat(rt::path::Base(r->full), st);
}

rt::Result<std::shared_ptr<File>> BaseFS::OpenFile(std::string_view name, int flags, mode_t perm) const {
  auto r = resolve("open", name);
  if (!r) return rt::Unexpected(r.error());
  // A read may go through a link to a file; anything that changes a file
  // must not, or it would change whatever the link points to.
  bool changes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
  if (changes) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = r->leaf.empty() ? ::openat(r->root->fd.get(), ".", flags | O_CLOEXEC, perm) : ::openat(r->parent(), r->leaf.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return rt::Unexpected(OpError("open", r->full, errno));
  return std::shared_ptr<File>(std::make_shared<OSFile>(fd, r->full));
}

rt::Result<std::shared_ptr<File>> BaseFS::CreateBeside(std::string_view name, std::string_view tmpName, mode_t perm,
                                                       rt::Result<FileInfo>* status) const {
  auto t = resolve("open", tmpName);
  if (!t || t->leaf.empty()) return FileSystem::CreateBeside(name, tmpName, perm, status);  // with the plain calls' errors
  auto n = resolve("lstat", name, &*t);
  if (!n || n->leaf.empty() || n->dir != t->dir) {
    *status = Lstat(name);
  } else {
    struct stat st {};
    if (::fstatat(n->parent(), n->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) *status = FileInfoFromStat(n->leaf, st);
    else *status = rt::Unexpected(rt::PathError("lstat", n->full, errno));
  }
  int fd;
  do {
    fd = ::openat(t->parent(), t->leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return rt::Unexpected(OpError("open", t->full, errno));
  return std::shared_ptr<File>(std::make_shared<OSFile>(fd, t->full));
}

rt::Error BaseFS::MkdirAll(std::string_view name, mode_t perm) const {
  // Mostly the parent is there (a tree is created from the top): one
  // checked resolution and one mkdir. Anything else takes the walk below,
  // which also tells what stands in the way.
  if (auto r = resolve("mkdir", name); r && !r->leaf.empty()) {
    if (::mkdirat(r->parent(), r->leaf.c_str(), perm) == 0) return {};
    struct stat st {};
    if (errno == EEXIST && ::fstatat(r->parent(), r->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  auto full = RealPath(name);
  if (!full) return full.error();
  auto root = verifiedRoot("mkdir");
  if (!root) return root.error();
  if (*full == base_) return {};
  Fd cur(::fcntl((*root)->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return rt::PathError("mkdir", base_, errno);
  std::string rel = base_ == "/" ? full->substr(1) : full->substr(base_.size() + 1);
  // Create each missing component from the top down, entering each one
  // without following a link.
  std::string shown = base_ == "/" ? "" : base_;
  for (const auto& comp : Components(rel)) {
    shown += "/" + comp;
    if (::mkdirat(cur.get(), comp.c_str(), perm) != 0 && errno != EEXIST) return rt::PathError("mkdir", shown, errno);
    int fd = OpenNoFollow(cur.get(), comp, O_PATH | O_DIRECTORY);
    if (fd < 0) return OpError("mkdir", shown, errno);
    cur = Fd(fd);
  }
  return {};
}

rt::Error BaseFS::Remove(std::string_view name) const {
  auto r = resolve("remove", name);
  if (!r) return r.error();
  if (r->leaf.empty()) return rt::PathError("remove", r->full, EBUSY);
  if (::unlinkat(r->parent(), r->leaf.c_str(), 0) == 0) return {};
  int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(r->parent(), r->leaf.c_str(), AT_REMOVEDIR) == 0) return {};
    // Report the folder's own error unless it was not a folder after all.
    if (errno != ENOTDIR) e = errno;
  }
  return rt::PathError("remove", r->full, e);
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
  auto r = resolve("unlinkat", name);
  if (!r) return rt::IsNotExist(r.error()) ? rt::Error{} : r.error();
  if (r->leaf.empty()) return rt::PathError("unlinkat", r->full, EBUSY);
  std::string failed;
  int e = RemoveTreeAt(r->parent(), r->leaf.c_str(), &failed, r->full);
  if (e) return rt::PathError("unlinkat", failed, e);
  return {};
}

rt::Error BaseFS::Rename(std::string_view oldName, std::string_view newName) const {
  auto o = resolve("rename", oldName);
  if (!o) return o.error();
  auto n = resolve("rename", newName, &*o);
  if (!n) return n.error();
  int e = 0;
  if (o->leaf.empty() || n->leaf.empty()) e = EBUSY;
  else if (::renameat(o->parent(), o->leaf.c_str(), n->parent(), n->leaf.c_str()) != 0) e = errno;
  if (e) {
    char buf[256];
    return rt::Error::WithPayload(fmt::format("rename {} {}: {}", o->full, n->full, strerror_r(e, buf, sizeof buf)), rt::SysError{"rename", o->full, e},
                                  e == ENOENT ? rt::ErrNotExist() : rt::Error{});
  }
  return {};
}

namespace {

// Same file with the same content since the first status was taken. A
// rename changes the status change time, so that one is compared only where
// asked.
bool SameState(const struct stat& a, const struct stat& b, bool ctime) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && (!ctime || (a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec));
}

bool CannotSwap(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

}  // namespace

rt::Result<bool> BaseFS::RenameIfUnchanged(std::string_view oldName, std::string_view newName, bool absentOk,
                                           const AcceptsFunc& accepts) const {
  auto o = resolve("rename", oldName);
  if (!o) return rt::Unexpected(o.error());
  auto n = resolve("rename", newName, &*o);
  if (!n) return rt::Unexpected(n.error());
  auto fail = [&](int e) -> rt::Result<bool> {
    char buf[256];
    return rt::Unexpected(rt::Error::WithPayload(fmt::format("rename {} {}: {}", o->full, n->full, strerror_r(e, buf, sizeof buf)),
                                                 rt::SysError{"rename", o->full, e}, e == ENOENT ? rt::ErrNotExist() : rt::Error{}));
  };
  if (o->leaf.empty() || n->leaf.empty()) return fail(EBUSY);
  const int od = o->parent(), nd = n->parent();
  const char* ol = o->leaf.c_str();
  const char* nl = n->leaf.c_str();

  int fd;
  do {
    fd = ::openat(nd, nl, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return false;  // a link is there now
    if (errno != ENOENT) return rt::Unexpected(OpError("open", n->full, errno));
    if (!absentOk) return false;
    if (::renameat2(od, ol, nd, nl, RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (!CannotSwap(errno)) return fail(errno);
    struct stat st {};
    if (::fstatat(nd, nl, &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (::renameat(od, ol, nd, nl) != 0) return fail(errno);
    return true;
  }
  OSFile entry(fd, n->full);
  struct stat before {};
  if (::fstat(fd, &before) != 0) return fail(errno);
  if (!accepts(entry, FileInfoFromStat(n->leaf, before))) return false;
  // Nobody wrote to the entry while accepts read it.
  if (struct stat now {}; ::fstat(fd, &now) != 0 || !SameState(before, now, true)) return false;
  // The name still holds the entry accepted, unchanged.
  auto unchanged = [&](int dirfd, const char* name, bool ctime) {
    struct stat now {};
    return ::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameState(before, now, ctime);
  };
  if (::renameat2(od, ol, nd, nl, RENAME_EXCHANGE) != 0) {
    const int e = errno;
    struct stat st {};
    if (e == ENOENT && ::fstatat(od, ol, &st, AT_SYMLINK_NOFOLLOW) == 0) return false;  // the entry went meanwhile
    if (!CannotSwap(e)) return fail(e);
    if (!unchanged(nd, nl, true)) return false;
    if (::renameat(od, ol, nd, nl) != 0) return fail(errno);
    return true;
  }
  // The accepted entry is at oldName now.
  if (unchanged(od, ol, false)) {
    if (::unlinkat(od, ol, 0) != 0 && errno != ENOENT) return fail(errno);
    return true;
  }
  if (::renameat2(od, ol, nd, nl, RENAME_EXCHANGE) != 0) {
    const int e = errno;
    char buf[256];
    return rt::Unexpected(rt::Error::WithPayload(
        fmt::format("rename {} {}: the file there changed while it was replaced and cannot be put back; it is kept as {}: {}", o->full,
                    n->full, o->full, strerror_r(e, buf, sizeof buf)),
        EntryKeptAside{o->full}, rt::Error::WithPayload("rename " + o->full, rt::SysError{"rename", o->full, e})));
  }
  return false;
}

rt::Result<bool> BaseFS::RemoveIfUnchanged(std::string_view name, std::string_view tmpName,
                                           const AcceptsFunc& accepts) const {
  auto n = resolve("remove", name);
  if (!n) return rt::IsNotExist(n.error()) ? rt::Result<bool>(true) : rt::Unexpected(n.error());
  if (n->leaf.empty()) return rt::Unexpected(rt::PathError("remove", n->full, EBUSY));
  const std::string aside(rt::path::Base(std::string(tmpName)));
  const int dirfd = n->parent();
  const char* leaf = n->leaf.c_str();
  int fd;
  do {
    fd = ::openat(dirfd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (errno == ELOOP) return false;
    return rt::Unexpected(OpError("open", n->full, errno));
  }
  OSFile entry(fd, n->full);
  struct stat before {};
  if (::fstat(fd, &before) != 0) return rt::Unexpected(rt::PathError("stat", n->full, errno));
  if (!accepts(entry, FileInfoFromStat(n->leaf, before))) return false;
  if (struct stat now {}; ::fstat(fd, &now) != 0 || !SameState(before, now, true)) return false;
  if (::renameat2(dirfd, leaf, dirfd, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return true;
    if (!CannotSwap(errno)) return rt::Unexpected(rt::PathError("rename", n->full, errno));
    // No atomic move aside here: a last status check before the removal.
    struct stat now {};
    if (::fstatat(dirfd, leaf, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameState(before, now, true)) return false;
    if (::unlinkat(dirfd, leaf, 0) != 0 && errno != ENOENT) return rt::Unexpected(rt::PathError("remove", n->full, errno));
    return true;
  }
  struct stat now {};
  if (::fstatat(dirfd, aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameState(before, now, false)) {
    if (::unlinkat(dirfd, aside.c_str(), 0) != 0 && errno != ENOENT) return rt::Unexpected(rt::PathError("remove", n->full, errno));
    return true;
  }
  // Changed meanwhile: back to its name, unless something new took it.
  if (::renameat2(dirfd, aside.c_str(), dirfd, leaf, RENAME_NOREPLACE) != 0) {
    const int e = errno;
    const std::string kept = rt::path::Join(rt::path::Dir(n->full), aside);
    return rt::Unexpected(rt::Error::WithPayload(
        fmt::format("remove {}: the file changed while it was removed and cannot be put back; it is kept as {}: {}", n->full, kept,
                    std::strerror(e)),
        EntryKeptAside{kept}, rt::Error::WithPayload("rename " + n->full, rt::SysError{"rename", n->full, e})));
  }
  return false;
}

namespace {

// The entries of the folder open at fd (taken over), sorted by name; with
// foldersOnly, its folders alone, and only entries the listing does not
// already show to be something else get a status.
rt::Result<std::vector<FileInfo>> ListOpened(int fd, const std::string& full, bool foldersOnly = false) {
  Fd held(fd);
  std::vector<FileInfo> out;
  // A listing that stopped short would read as a folder emptied of the rest.
  rt::Error err = ForEachDirEntry(fd, full, [&](const char* name, unsigned char type) {
    if (foldersOnly && type != DT_DIR && type != DT_UNKNOWN) return;
    struct stat st {};
    // An entry removed between the listing and its status is left out.
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (foldersOnly && !S_ISDIR(st.st_mode)) return;
    out.push_back(FileInfoFromStat(std::string(name), st));
  });
  if (!err.ok()) return rt::Unexpected(err);
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

// A folder held by descriptor (O_PATH: it keeps the folder, not a listing
// position). Its entries are reached relative to it, one component each, so
// no link and no other folder comes between. Checked against its path when
// opened, not at every read: a walk reads the folder it entered, and what
// moves meanwhile is a change the next pass (or the watcher) reports, as if
// it happened right after the walk went by. Writes never go through it.
class FdFolder final : public Folder {
 public:
  FdFolder(Fd fd, std::string full) : fd_(std::move(fd)), full_(std::move(full)) {}

  rt::Result<std::vector<FileInfo>> List() const override { return list(false); }
  rt::Result<std::vector<FileInfo>> ListFolders() const override { return list(true); }

  rt::Result<FileInfo> Stat(std::string_view name) const override {
    std::string n;
    if (!entryName(name, &n)) return rt::Unexpected(rt::PathError("stat", shown(name), ENOENT));
    struct stat st {};
    if (::fstatat(fd_.get(), n.c_str(), &st, 0) != 0) return rt::Unexpected(rt::PathError("stat", shown(name), errno));
    return FileInfoFromStat(std::move(n), st);
  }

  rt::Result<std::shared_ptr<File>> Open(std::string_view name) const override {
    std::string n;
    if (!entryName(name, &n)) return rt::Unexpected(rt::PathError("open", shown(name), ENOENT));
    int fd;
    do {
      fd = ::openat(fd_.get(), n.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return rt::Unexpected(OpError("open", shown(name), errno));
    return std::shared_ptr<File>(std::make_shared<OSFile>(fd, shown(name)));
  }

  rt::Result<std::shared_ptr<const Folder>> Sub(std::string_view name) const override {
    std::string n;
    if (!entryName(name, &n)) return rt::Unexpected(rt::PathError("open", shown(name), ENOENT));
    Fd fd(OpenNoFollow(fd_.get(), n, O_PATH | O_DIRECTORY));
    if (fd.get() < 0) return rt::Unexpected(OpError("open", shown(name), errno));
    return std::make_shared<const FdFolder>(std::move(fd), shown(name));
  }

 private:
  // One component of this folder, never the folder itself or its parent.
  static bool entryName(std::string_view name, std::string* out) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
    out->assign(name);
    return true;
  }
  std::string shown(std::string_view name) const { return JoinOS(full_, name); }
  rt::Result<std::vector<FileInfo>> list(bool foldersOnly) const {
    int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return rt::Unexpected(OpError("open", full_, errno));
    return ListOpened(fd, full_, foldersOnly);
  }

  Fd fd_;
  std::string full_;  // the operating-system path it was opened at, for messages
};

}  // namespace

rt::Result<std::vector<FileInfo>> BaseFS::ReadDir(std::string_view name) const { return readDir(name, false); }

rt::Result<std::vector<FileInfo>> BaseFS::ReadDirFolders(std::string_view name) const { return readDir(name, true); }

rt::Result<std::vector<FileInfo>> BaseFS::readDir(std::string_view name, bool foldersOnly) const {
  auto r = resolve("open", name);
  if (!r) return rt::Unexpected(r.error());
  int fd = r->leaf.empty() ? ::openat(r->root->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : ::openat(r->parent(), r->leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return rt::Unexpected(OpError("open", r->full, errno));
  return ListOpened(fd, r->full, foldersOnly);
}

rt::Result<std::shared_ptr<const Folder>> BaseFS::OpenFolder(std::string_view name) const {
  auto r = resolve("open", name);
  if (!r) return rt::Unexpected(r.error());
  Fd fd(r->leaf.empty() ? ::openat(r->root->fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                        : OpenNoFollow(r->parent(), r->leaf, O_PATH | O_DIRECTORY));
  if (fd.get() < 0) return rt::Unexpected(OpError("open", r->full, errno));
  return std::make_shared<const FdFolder>(std::move(fd), r->full);
}

}  // namespace tulvo::filesystem

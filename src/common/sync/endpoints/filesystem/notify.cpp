/*
 * Turns inotify events below one root folder into notifications with full paths, sent on a
 * channel. Start walks the tree and adds watches on the calling thread, then a reader thread polls
 * for events, and Handle resolves them to paths, emits them and adds or drops watches as folders
 * come and go. Two maps must change in step: paths_ from watch descriptor to folder, wds_ from
 * folder to descriptor. They take no lock, because Start hands them to the reader thread when it
 * creates it. Stop wakes that thread and joins it before the descriptors are closed.
 */
#include "common/sync/endpoints/filesystem/notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rt/select.h"

namespace tulvo::filesystem {

namespace {

std::string JoinName(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

// The character after the prefix must be a slash: "/a/b/c" is under "/a/b", but "/a/bc" is not, as
// its fifth character is 'c'. The root "/" already ends in the slash, hence its own case.
bool IsUnder(const std::string& p, const std::string& dir) {
  if (p == dir) return true;
  if (dir == "/") return p.starts_with("/");
  return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
}

rt::Error WatchError(const std::string& dir, int e) {
  // From inotify_add_watch, ENOSPC means the watch limit, not a full disk; the payload keeps the
  // errno for callers that test it.
  if (e == ENOSPC) {
    return rt::Error::WithPayload(
        fmt::format("cannot watch {}: the system's limit of inotify watches is reached (raise fs.inotify.max_user_watches)", dir),
        rt::SysError{"inotify_add_watch", dir, e});
  }
  return rt::PathError("inotify_add_watch", dir, e);
}

}  // namespace

rt::Result<std::unique_ptr<TreeNotifier>> TreeNotifier::Start(std::string root, uint32_t kinds, rt::Chan<Notification> out,
                                                              SkipName skip) {
  // Non-blocking, because Run reads until EAGAIN and would otherwise hang in read, where the
  // eventfd cannot wake it.
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) {
    int e = errno;
    if (e == EMFILE) {
      return rt::Unexpected(rt::Error::WithPayload(
          "cannot watch " + root + ": the system's limit of inotify instances is reached (raise fs.inotify.max_user_instances)",
          rt::SysError{"inotify_init1", root, e}));
    }
    return rt::Unexpected(rt::SyscallError("inotify_init1", e));
  }
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    int e = errno;
    ::close(ifd);
    return rt::Unexpected(rt::SyscallError("eventfd", e));
  }
  // From here the object owns both descriptors, so the early returns below close them through its
  // destructor.
  std::unique_ptr<TreeNotifier> n(new TreeNotifier(std::move(root), kinds, std::move(out), std::move(skip), ifd, efd));
  // The whole tree is watched before Start returns, so that every change
  // made afterwards is seen.
  TULVO_RETURN_IF_ERROR(n->AddTree(n->root_, Scan::None));
  auto it = n->wds_.find(n->root_);
  if (it == n->wds_.end()) return rt::Unexpected(rt::PathError("inotify_add_watch", n->root_, ENOENT));
  n->rootWd_ = it->second;
  // Set before the thread exists, so that errors raised on the reader are delivered and not put
  // into startErrors_.
  n->started_ = true;
  n->reader_ = std::thread([p = n.get()] { p->Run(); });
  return n;
}

TreeNotifier::TreeNotifier(std::string root, uint32_t kinds, rt::Chan<Notification> out, SkipName skip, int ifd, int efd)
    : root_(std::move(root)), kinds_(kinds), out_(std::move(out)), skip_(std::move(skip)), ifd_(ifd), efd_(efd) {
  // IN_ONLYDIR makes the add fail with ENOTDIR if a file has taken the folder's place, which
  // AddTree relies on. IN_EXCL_UNLINK silences entries that were unlinked but are still open.
  mask_ = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
          IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
}

TreeNotifier::~TreeNotifier() {
  Stop();
  ::close(ifd_);
  ::close(efd_);
}

// Only the first call does the work. It must not run on the reader thread, which would then join
// itself. After a failed Start there is no thread to join.
void TreeNotifier::Stop() {
  if (stopping_.exchange(true)) return;
  stop_.Close();  // frees a reader waiting to hand a notification over
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(efd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
}

// Waits while the channel has no room, so a slow receiver holds up the reader and events pile up
// in the kernel's queue; closing stop_ ends the wait and drops the notification.
void TreeNotifier::Deliver(Notification n) {
  if (stopping_.load()) return;
  rt::Select().Send(out_, std::move(n)).Recv(stop_).Wait();
}

void TreeNotifier::Emit(std::string path, uint32_t kind) {
  if (!(kinds_ & kind)) return;
  // The filter sees the last path component alone: for "/r/a/x.tmp" it gets "x.tmp". It silences
  // the entry's own notification; AddTree does not ask it, so a skipped folder is still watched.
  if (skip_) {
    const size_t slash = path.rfind('/');
    if (skip_(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1))) return;
  }
  Deliver(Notification{std::move(path), kind, {}});
}

void TreeNotifier::EmitError(rt::Error err) {
  // Start has not returned yet, so a send could block its caller; Run delivers these first.
  if (!started_) {
    startErrors_.push_back(std::move(err));
    return;
  }
  Deliver(Notification{{}, 0, std::move(err)});
}

// Scan::None adds watches silently, New also reports the entries found, and All does so even in
// folders already watched. The watch is added before the listing, so an entry created in between
// shows up in the listing, as an event, or both, but is not missed.
rt::Error TreeNotifier::AddTree(const std::string& dir, Scan scan) {
  if (stopping_.load()) return {};
  // The root may be given through a link; links below it are not followed.
  int wd = ::inotify_add_watch(ifd_, dir.c_str(), dir == root_ ? (mask_ & ~IN_DONT_FOLLOW) : mask_);
  if (wd < 0) {
    int e = errno;
    // The folder went away (or was replaced by a file) before it could be
    // watched: its removal is reported by its parent.
    if ((e == ENOENT || e == ENOTDIR) && dir != root_) return {};
    rt::Error err = WatchError(dir, e);
    // Before the watch is running, a limit or the root is fatal; a single
    // unreadable sub-folder is reported and skipped.
    if (!started_ && (e == ENOSPC || e == ENOMEM || dir == root_)) return err;
    EmitError(err);
    return {};
  }
  // The kernel returns the same descriptor for the same folder, even under another path. The old
  // path is then dropped from wds_ and the descriptor points to the new one.
  auto known = paths_.find(wd);
  bool already = known != paths_.end() && known->second == dir;
  if (already && scan != Scan::All) return {};
  if (known != paths_.end() && !already) wds_.erase(known->second);
  paths_[wd] = dir;
  wds_[dir] = wd;
  watched_.store(paths_.size());

  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};  // gone already, or unreadable: nothing below to watch
  // Collected first so that the directory is closed before recursing; a deep tree holds one
  // directory handle at a time.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = ent->d_type == DT_DIR;
    // Some file systems do not give the type in the listing; if the status call fails too, the
    // entry counts as no folder.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(n), isDir);
  }
  ::closedir(d);
  for (auto& [name, isDir] : entries) {
    std::string p = JoinName(dir, name);
    if (scan != Scan::None) Emit(p, NotifyCreate);
    if (isDir) {
      TULVO_RETURN_IF_ERROR(AddTree(p, scan));
    }
  }
  return {};
}

void TreeNotifier::Forget(int wd) {
  auto it = paths_.find(wd);
  if (it == paths_.end()) return;
  auto w = wds_.find(it->second);
  // The path may belong to a newer watch by now, which must stay.
  if (w != wds_.end() && w->second == wd) wds_.erase(w);
  paths_.erase(it);
  watched_.store(paths_.size());
}

void TreeNotifier::RemoveTree(const std::string& dir) {
  // Collected first, since Forget erases from the map being walked.
  std::vector<int> gone;
  for (auto it = wds_.lower_bound(dir); it != wds_.end() && IsUnder(it->first, dir); ++it) gone.push_back(it->second);
  for (int wd : gone) {
    ::inotify_rm_watch(ifd_, wd);
    Forget(wd);
  }
}

void TreeNotifier::Rescan() {
  // Folders that went away while events were lost.
  std::vector<std::string> vanished;
  for (auto& [dir, wd] : wds_) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) vanished.push_back(dir);
  }
  for (const auto& dir : vanished) {
    if (wds_.find(dir) == wds_.end()) continue;  // below one already removed
    Emit(dir, NotifyRemove);
    RemoveTree(dir);
  }
  // Everything that exists now is reported again; the debouncing and the
  // engine's comparison sort out what did not change.
  if (rt::Error err = AddTree(root_, Scan::All); !err.ok()) EmitError(err);
}

void TreeNotifier::Handle(const struct inotify_event* ev) {
  // An overflow event carries no valid watch descriptor, so it is handled before the lookup.
  if (ev->mask & IN_Q_OVERFLOW) {
    EmitError(rt::Errorf("change notifications below {} were lost (inotify queue overflow); rescanning", root_));
    Rescan();
    return;
  }
  auto it = paths_.find(ev->wd);
  // The kernel sends this last for a watch that ended. After RemoveTree the descriptor is already
  // forgotten and nothing happens here.
  if (ev->mask & IN_IGNORED) {
    if (it != paths_.end()) {
      bool wasRoot = ev->wd == rootWd_;
      Forget(ev->wd);
      if (wasRoot) EmitError(rt::Errorf("watched folder {} was removed or unmounted", root_));
    }
    return;
  }
  if (it == paths_.end()) return;  // a watch removed a moment ago
  const std::string dir = it->second;
  // The kernel pads the name with zero bytes; the view stops at the first one.
  std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
  bool isDir = (ev->mask & IN_ISDIR) != 0;
  if (name.empty()) {
    // Events of the watched folder itself: only the root's matter, its
    // parent is not watched.
    if (ev->wd == rootWd_ && (ev->mask & IN_MOVE_SELF)) EmitError(rt::Errorf("watched folder {} was moved away", root_));
    return;
  }
  std::string full = JoinName(dir, name);
  if (ev->mask & IN_CREATE) {
    if (!isDir) {
      Emit(full, NotifyCreate);
      return;
    }
    // A folder that a scan found already was reported by it.
    if (auto w = wds_.find(full); w != wds_.end()) {
      // Adding the watch again yields the known descriptor if it is still the same folder.
      if (::inotify_add_watch(ifd_, full.c_str(), mask_) == w->second) return;
      RemoveTree(full);  // a stale watch of a folder that was replaced
    }
    Emit(full, NotifyCreate);
    // Entries made before the watch was in place, as with nested folders created in one go, are
    // reported by this scan.
    if (rt::Error err = AddTree(full, Scan::New); !err.ok()) EmitError(err);
    return;
  }
  if (ev->mask & IN_MOVED_FROM) {
    Emit(full, NotifyRename);
    // A watch follows the folder, not its path, so it would go on reporting under the old name. A
    // move within the tree is two separate notifications, one for each path.
    if (isDir) RemoveTree(full);
    return;
  }
  if (ev->mask & IN_MOVED_TO) {
    Emit(full, NotifyRename);
    if (isDir) {
      RemoveTree(full);  // a folder replaced by the one moved here
      if (rt::Error err = AddTree(full, Scan::None); !err.ok()) EmitError(err);
    }
    return;
  }
  if (ev->mask & IN_DELETE) {
    Emit(full, NotifyRemove);
    if (isDir) RemoveTree(full);
    return;
  }
  if (!isDir && (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB))) Emit(full, NotifyWrite);
}

void TreeNotifier::Run() {
  for (auto& e : startErrors_) Deliver(Notification{{}, 0, std::move(e)});
  startErrors_.clear();
  alignas(struct inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
  while (!stopping_.load()) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      EmitError(rt::SyscallError("poll", errno));
      return;
    }
    // Stop wrote to the eventfd; it goes ahead of pending events.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    for (;;) {
      ssize_t n = ::read(ifd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) EmitError(rt::SyscallError("read inotify", errno));
        break;
      }
      if (n == 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<const struct inotify_event*>(p);
        Handle(ev);
        if (stopping_.load()) return;
        // ev->len includes the padding: a 5-byte name sent with len 16 advances by the header plus
        // 16.
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
  }
}

}  // namespace tulvo::filesystem

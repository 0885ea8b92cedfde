/*
 * Serves one file as the configuration document and reports its changes through inotify. Watch
 * opens an inotify descriptor on the file's folder and an eventfd, and the watcher owns and closes
 * both. Next polls the two: an event naming the file leads to a fresh read, while Stop writes to
 * the eventfd to end the wait. Stop may run on another task than Next; they share the atomic flag
 * and the eventfd.
 */
#include "os-config/source/file/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "rt/path.h"

namespace tulvo::osconfig::file {

namespace {

const rt::Error& ErrWatcherStopped() {
  static const rt::Error e = rt::Errorf("watcher stopped");
  return e;
}

// Two lower-case digits per byte: the 16 bytes of an MD5 give 32 characters.
std::string MD5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Reads until end of file rather than up to a size taken beforehand, so a file that grows
// meanwhile is still read to its end.
rt::Result<ChangeSet> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::Unexpected(rt::PathError("open", path, errno));
  ChangeSet c;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      const int e = errno;
      ::close(fd);
      return rt::Unexpected(rt::PathError("read", path, e));
    }
    if (n == 0) break;
    c.data.append(buf, static_cast<size_t>(n));
  }
  struct stat st {};
  // Asks the open descriptor, not the path: after a rename the path may already name another file
  // than the one just read.
  const int statErr = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  if (statErr != 0) return rt::Unexpected(rt::PathError("stat", path, statErr));
  c.timestamp = rt::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  c.checksum = MD5Hex(c.data);
  c.source = "file";
  return c;
}

// Change events of one file, watched through its folder; Stop wakes a Next
// that waits and makes every later Next give "watcher stopped".
class fileWatcher final : public SourceWatcher {
 public:
  fileWatcher(std::string path, int inotifyFd, int wakeFd)
      : path_(std::move(path)), name_(rt::path::Base(path_)), inotify_(inotifyFd), wake_(wakeFd) {}
  // No Next or Stop may still be running here, as both use these descriptors.
  ~fileWatcher() override {
    ::close(inotify_);
    ::close(wake_);
  }

  rt::Result<ChangeSet> Next() override {
    alignas(struct inotify_event) char buf[16 * 1024];
    while (true) {
      if (stopped_.load()) return rt::Unexpected(ErrWatcherStopped());
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return rt::Unexpected(rt::SyscallError("poll", errno));
      }
      // Stop is looked at first, so it wins over file events that are ready too. The eventfd is
      // never read, so it stays readable once written.
      if (fds[1].revents != 0 || stopped_.load()) return rt::Unexpected(ErrWatcherStopped());
      const ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n < 0) {
        // The descriptor does not block: an empty queue gives EAGAIN, and the loop returns to
        // poll, where Stop can wake it.
        if (errno == EINTR || errno == EAGAIN) continue;
        return rt::Unexpected(rt::SyscallError("read inotify", errno));
      }
      // The whole batch is scanned before reading, so several events of one save that arrive
      // together cost one read.
      bool changed = false;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        // An overflow may have hidden an event of the file.
        if ((ev->mask & IN_Q_OVERFLOW) != 0 || (ev->len > 0 && name_ == ev->name)) changed = true;
        // Events vary in size: len counts the name with its padding and is 0 when there is none.
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
      // A deletion counts as a change as well, so a file gone by now gives the error of open; a
      // later Next can go on waiting.
      if (changed) return ReadFile(path_);
    }
  }

  rt::Error Stop() override {
    // The first call alone writes to the eventfd; later ones succeed without doing anything.
    if (stopped_.exchange(true)) return {};
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) return rt::SyscallError("write eventfd", errno);
    return {};
  }

 private:
  std::string path_;
  std::string name_;
  int inotify_;
  int wake_;
  std::atomic<bool> stopped_{false};
};

class fileSource final : public Source {
 public:
  explicit fileSource(SourceOptions opts) : opts_(std::move(opts)) {}
  rt::Result<ChangeSet> Read() override { return ReadFile(opts_.Name); }
  std::string String() const override { return "file"; }
  rt::Result<std::unique_ptr<SourceWatcher>> Watch() override {
    const std::string& path = opts_.Name;
    struct stat st {};
    // The folder can be watched without the file being there, so this check is what makes a
    // missing file fail.
    if (::stat(path.c_str(), &st) != 0) return rt::Unexpected(rt::PathError("stat", path, errno));
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) return rt::Unexpected(rt::SyscallError("inotify_init1", errno));
    const std::string dir = rt::path::Dir(path);
    constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (::inotify_add_watch(in, dir.c_str(), kEvents) < 0) {
      const int e = errno;
      ::close(in);
      return rt::Unexpected(rt::PathError("inotify_add_watch", dir, e));
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      const int e = errno;
      ::close(in);
      return rt::Unexpected(rt::SyscallError("eventfd", e));
    }
    return std::unique_ptr<SourceWatcher>(std::make_unique<fileWatcher>(path, in, wake));
  }

 private:
  SourceOptions opts_;
};

}  // namespace

std::shared_ptr<Source> NewSource(SourceOptions opts) {
  if (opts.Name.empty()) opts.Name = DefaultFileName;
  return std::make_shared<fileSource>(std::move(opts));
}

}  // namespace tulvo::osconfig::file

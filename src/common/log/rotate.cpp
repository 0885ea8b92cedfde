/*
 * Appends log lines to a live file and, when the next line would pass the size limit, renames that
 * file to a time-stamped sibling and starts a new one. The first write opens the file through
 * OpenLocked, which itself rotates when an earlier run left the file too full. Rotation picks a
 * free backup name, reopens the live path and then prunes. The descriptor, byte count and last
 * backup time are shared under one mutex, which callers of the methods ending in Locked must hold.
 * Old files are found by listing the folder, so backups from earlier runs count too.
 */
#include "common/log/rotate.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "rt/text.h"

namespace tulvo::log {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSize = 100 * kMegabyte;
constexpr rt::Duration kDay = std::chrono::hours(24);
// "2020-09-10T14-03-07.123"
constexpr std::string_view kStampPattern = "dddd-dd-ddTdd-dd-dd.ddd";

struct Parts {
  std::string dir, stem, ext;
};

Parts SplitPath(const std::string& path) {
  fs::path p(path);
  Parts out;
  out.dir = p.parent_path().string();
  if (out.dir.empty()) out.dir = ".";
  out.stem = p.stem().string();
  out.ext = p.extension().string();
  return out;
}

// A 'd' in the pattern takes one digit and every other character must match itself. Only the shape
// is checked: month 99 passes, while a stamp without milliseconds fails on length, 19 characters
// against 23.
bool IsStamp(std::string_view s) {
  if (s.size() != kStampPattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char p = kStampPattern[i];
    if (p == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != p) return false;
  }
  return true;
}

std::string Stamp(rt::Time t) {
  // FormatRFC3339Nano trims zeros; build the fixed-width form from parts.
  std::string base = rt::FormatRFC3339(t);  // 2020-09-10T14:03:07Z
  base.pop_back();
  std::replace(base.begin(), base.end(), ':', '-');
  // The remainder keeps the sign of the time, so a time before 1970 gives a negative value; -1
  // becomes 999 below.
  const int64_t ms = (rt::UnixNano(t) / 1'000'000) % 1000;
  return fmt::format("{}.{:03}", base, ms < 0 ? ms + 1000 : ms);
}

// Creates the missing folders of `dir` with `mode`, leaving existing ones
// as they are.
rt::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? rt::Error() : rt::PathError("mkdir", dir, ENOTDIR);
  }
  // The recursion ends at an existing folder or at a path without a parent of its own, such as the
  // root.
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty() && parent != fs::path(dir)) {
    TULVO_RETURN_IF_ERROR(MkdirAll(parent.string(), mode));
  }
  // Another process may create the folder after the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return rt::PathError("mkdir", dir, errno);
  return {};
}

struct Backup {
  std::string path;
  std::string stamp;
  fs::file_time_type mtime;
};

std::vector<Backup> ListBackups(const Parts& p) {
  std::vector<Backup> out;
  std::error_code ec;
  for (fs::directory_iterator it(p.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string prefix = p.stem + "-";
    if (!rt::HasPrefix(name, prefix) || !rt::HasSuffix(name, p.ext)) continue;
    // In a short name the prefix and the extension could overlap, and the length computed below
    // would wrap around.
    if (name.size() < prefix.size() + p.ext.size()) continue;
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - p.ext.size());
    if (!IsStamp(stamp)) continue;
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    auto mtime = it->last_write_time(e2);
    if (e2) continue;
    out.push_back({it->path().string(), std::move(stamp), mtime});
  }
  // Stamps have a fixed width with the largest unit first, so descending text order is newest
  // first; pruning by count relies on it.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  return out;
}

}  // namespace

RotateOptions SyncLogOptions(const std::string& dir) {
  return RotateOptions{(fs::path(dir) / "sync.log").string(), 50, 8, 30};
}

RotateOptions DovraLogOptions(const std::string& dir) {
  return RotateOptions{(fs::path(dir) / "dovra.log").string(), 10, 100, 28};
}

RotatingFile::RotatingFile(RotateOptions o) : o_(std::move(o)) {
  if (o_.maxSizeBytes > 0) {
    maxSize_ = o_.maxSizeBytes;
  } else if (o_.maxSizeMB > 0) {
    maxSize_ = o_.maxSizeMB * kMegabyte;
  } else {
    maxSize_ = kDefaultMaxSize;
  }
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

rt::Error RotatingFile::OpenLocked(size_t nextWrite) {
  const Parts p = SplitPath(o_.path);
  TULVO_RETURN_IF_ERROR(MkdirAll(p.dir, 0755));
  struct stat st;
  if (::stat(o_.path.c_str(), &st) == 0) {
    // An empty file is not rotated, so an oversized line goes into it instead of leaving an empty
    // backup. With a limit of 3, a 2-byte file and a 3-byte line make 5 and rotate.
    if (st.st_size > 0 && st.st_size + static_cast<int64_t>(nextWrite) > maxSize_) return RotateLocked();
    int fd = ::open(o_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return rt::PathError("open", o_.path, errno);
    fd_ = fd;
    size_ = st.st_size;
    PruneLocked();
    return {};
  }
  int fd = ::open(o_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return rt::PathError("open", o_.path, errno);
  fd_ = fd;
  size_ = 0;
  PruneLocked();
  return {};
}

std::string RotatingFile::BackupNameLocked() {
  const Parts p = SplitPath(o_.path);
  // Names order the old files: a new one must sort after every one before
  // it, also when rotations come faster than the clock's milliseconds.
  rt::Time t = std::max(rt::Now(), lastBackup_ + std::chrono::milliseconds(1));
  for (int i = 0; i < 100000; ++i) {
    std::string name = (fs::path(p.dir) / (p.stem + "-" + Stamp(t) + p.ext)).string();
    struct stat st;
    // lstat also sees a dangling symbolic link as a taken name, where stat would report it
    // missing.
    if (::lstat(name.c_str(), &st) != 0) {
      lastBackup_ = t;
      return name;
    }
    // Two rotations within one millisecond: never replace an older file.
    t += std::chrono::milliseconds(1);
  }
  return {};
}

// An error here does not mean that there is no open file: after a failed rename the live file is
// open again and the error is still returned. Callers therefore check fd_ to learn whether writing
// can go on.
rt::Error RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  rt::Error err;
  struct stat st;
  if (::stat(o_.path.c_str(), &st) == 0) {
    std::string backup = BackupNameLocked();
    if (backup.empty() || ::rename(o_.path.c_str(), backup.c_str()) != 0) {
      err = rt::PathError("rename", o_.path, backup.empty() ? EEXIST : errno);
    }
  }
  // On a failed rename keep appending to the live file rather than lose lines.
  int fd = ::open(o_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (!err.ok() ? 0 : O_TRUNC), 0644);
  if (fd < 0) return rt::PathError("open", o_.path, errno);
  fd_ = fd;
  size_ = 0;
  // The live file kept its content, so its real size is taken; a next line that still passes the
  // limit tries the rotation again.
  if (!err.ok() && ::fstat(fd, &st) == 0) size_ = st.st_size;
  PruneLocked();
  return err;
}

// Either limit alone is enough to remove a file. Because the list is newest first, index i is the
// number of newer backups: with maxBackups 2, indexes 0 and 1 stay. A rename keeps the
// modification time, so age runs from the last write, not from the stamp. Failed removals are
// ignored, and the next open or rotation tries again.
void RotatingFile::PruneLocked() {
  if (o_.maxBackups <= 0 && o_.maxAgeDays <= 0) return;
  const Parts p = SplitPath(o_.path);
  std::vector<Backup> backups = ListBackups(p);
  const auto cutoff = fs::file_time_type::clock::now() - o_.maxAgeDays * kDay;
  for (size_t i = 0; i < backups.size(); ++i) {
    const bool tooMany = o_.maxBackups > 0 && i >= static_cast<size_t>(o_.maxBackups);
    const bool tooOld = o_.maxAgeDays > 0 && backups[i].mtime < cutoff;
    if (tooMany || tooOld) {
      std::error_code ec;
      fs::remove(backups[i].path, ec);
    }
  }
}

rt::Error RotatingFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  rt::Error rotateErr;
  if (fd_ < 0) {
    if (rt::Error err = OpenLocked(line.size()); !err.ok() && fd_ < 0) return err;
  } else if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > maxSize_) {
    rotateErr = RotateLocked();
    if (fd_ < 0) return rotateErr;
  }
  // write may take only part of the data. The rest follows under the same lock, so another
  // thread's line cannot land in the middle.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::PathError("write", o_.path, errno);
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return rotateErr;
}

rt::Error RotatingFile::Sync() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return rt::PathError("sync", o_.path, errno);
  return {};
}

rt::Error RotatingFile::Rotate() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ < 0) {
    // RotateLocked does not create folders; with a file already open, OpenLocked or an earlier
    // call has done so.
    TULVO_RETURN_IF_ERROR(MkdirAll(SplitPath(o_.path).dir, 0755));
  }
  return RotateLocked();
}

rt::Error RotatingFile::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // The descriptor is forgotten even when close fails, since its number may be reused and must not
  // be closed twice.
  fd_ = -1;
  if (rc != 0) return rt::PathError("close", o_.path, errno);
  return {};
}

std::vector<std::string> RotatingFile::Backups() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (auto& b : ListBackups(SplitPath(o_.path))) out.push_back(std::move(b.path));
  return out;
}

}  // namespace tulvo::log

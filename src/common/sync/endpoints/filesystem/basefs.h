// A file-system layer rooted at a base folder. Every name handed to it is
// taken relative to the base; a name that, once cleaned, would lead outside
// the base counts as not existing. No symbolic link below the base is ever
// followed on the way to an entry: such a path is an error of the operation
// (its text says a link is on the path). The entry itself is followed only
// by Stat and by opening for reading (a link to a file reads as that file);
// everything that creates, changes, moves or removes acts on the entry
// itself. Other errors are the operating system's, on the full path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"

namespace tulvo::filesystem {

// File mode bits in the portable form that nodes carry: permission bits in
// the low nine bits, the kind of entry in the high bits, the folder flag
// highest.
inline constexpr uint32_t ModeDir = 1u << 31;
inline constexpr uint32_t ModeAppend = 1u << 30;
inline constexpr uint32_t ModeSymlink = 1u << 27;
inline constexpr uint32_t ModeDevice = 1u << 26;
inline constexpr uint32_t ModeNamedPipe = 1u << 25;
inline constexpr uint32_t ModeSocket = 1u << 24;
inline constexpr uint32_t ModeSetuid = 1u << 23;
inline constexpr uint32_t ModeSetgid = 1u << 22;
inline constexpr uint32_t ModeCharDevice = 1u << 21;
inline constexpr uint32_t ModeSticky = 1u << 20;
inline constexpr uint32_t ModeIrregular = 1u << 19;
inline constexpr uint32_t ModeType = ModeDir | ModeSymlink | ModeNamedPipe | ModeSocket | ModeDevice | ModeCharDevice | ModeIrregular;
inline constexpr uint32_t ModePerm = 0777;

struct FileInfo {
  std::string name;  // base name
  int64_t size = 0;
  uint32_t mode = 0;
  rt::Time modTime{};

  bool IsDir() const { return (mode & ModeDir) != 0; }
  bool IsRegular() const { return (mode & ModeType) == 0; }
};

// The status record of a stat(2) result.
FileInfo FileInfoFromStat(std::string name, const struct stat& st);

// An open file; reads and writes go straight to the descriptor. Closing it
// twice is harmless; the destructor closes it.
class OSFile final : public rt::ReadWriteCloser {
 public:
  OSFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OSFile() override;
  OSFile(const OSFile&) = delete;
  OSFile& operator=(const OSFile&) = delete;

  rt::IOResult Read(std::span<char> p) override;
  rt::IOResult Write(std::span<const char> p) override;
  rt::Error Close() override;
  const std::string& Name() const { return name_; }
  // True while the file is open and path names the same file (it was not
  // replaced or removed since it was opened).
  bool SameFileAs(const std::string& path) const;

 private:
  int fd_;
  std::string name_;
};

class BaseFS {
 public:
  explicit BaseFS(std::string base);

  const std::string& Base() const { return base_; }
  // The operating-system path of a name, or a not-exist error when it leads
  // outside the base.
  rt::Result<std::string> RealPath(std::string_view name) const;

  rt::Result<FileInfo> Stat(std::string_view name) const;   // follows links
  rt::Result<FileInfo> Lstat(std::string_view name) const;  // the link itself
  rt::Result<std::shared_ptr<OSFile>> Open(std::string_view name) const;
  rt::Result<std::shared_ptr<OSFile>> OpenFile(std::string_view name, int flags, mode_t perm) const;
  rt::Result<std::string> ReadFile(std::string_view name) const;
  // Creates or truncates the file and writes data as its whole content.
  rt::Error WriteFile(std::string_view name, std::string_view data, mode_t perm) const;
  // Creates the folder and its missing parents; an existing folder is fine.
  rt::Error MkdirAll(std::string_view name, mode_t perm) const;
  rt::Error Remove(std::string_view name) const;
  // Removes the entry and everything below it; a missing entry is fine.
  // Links are removed, never followed.
  rt::Error RemoveAll(std::string_view name) const;
  // Replaces an existing file (or empty folder) at the new name.
  rt::Error Rename(std::string_view oldName, std::string_view newName) const;
  // Renames oldName onto newName only while newName is what the caller
  // expects: nothing, when absentOk, or an entry that accepts takes (called
  // with the entry opened for reading, a link not followed, and its status).
  // What appears at newName, replaces it or changes it meanwhile is never
  // replaced: an absent name is taken only if still free, and a present entry
  // is swapped out atomically and checked again (same file, size, change
  // times) before it is removed, else swapped back. False when refused, with
  // oldName left in place. Where the file system cannot swap two names, a
  // last status check right before a plain rename is all that is done.
  rt::Result<bool> RenameIfUnchanged(std::string_view oldName, std::string_view newName, bool absentOk,
                                     const std::function<bool(OSFile& entry, const FileInfo& info)>& accepts) const;
  // Removes the file at name only while it is what accepts takes (called as
  // for RenameIfUnchanged); a missing name is fine. The file is first moved
  // aside under tmpName (in the same folder) and checked again there, so a
  // change that lands meanwhile is put back instead of removed. False when
  // refused; nothing is removed then.
  rt::Result<bool> RemoveIfUnchanged(std::string_view name, std::string_view tmpName,
                                     const std::function<bool(OSFile& entry, const FileInfo& info)>& accepts) const;
  // The entries of a folder, sorted by name, with the status of each entry
  // itself (links are not followed).
  rt::Result<std::vector<FileInfo>> ReadDir(std::string_view name) const;

  // Resolves with a walk of one component at a time instead of openat2.
  static void ForceComponentWalkForTesting(bool on);

  enum class WalkAction { Continue, SkipDir };
  // Called with the walked path (the root joined with the entry names by
  // "/"), the entry's own status, or no status and the error that came
  // instead. SkipDir on a folder leaves out what is below it.
  using WalkFunc = std::function<WalkAction(const std::string& path, const FileInfo* info, const rt::Error& err)>;
  // Depth-first, the root first, the entries of each folder in byte order of
  // their names; links are reported, never followed. A folder that cannot be
  // listed is reported a second time, with the listing error.
  void Walk(std::string_view root, const WalkFunc& fn) const;

 private:
  struct Resolved;
  // The base, the folder holding the entry (opened beneath the base without
  // following links) and the entry's name.
  rt::Result<Resolved> resolve(std::string_view op, std::string_view name) const;
  void WalkFrom(const std::string& path, const FileInfo& info, const WalkFunc& fn) const;
  std::string base_;  // cleaned
};

}  // namespace tulvo::filesystem

// What the local-folder endpoint needs of the file system: a layer rooted at
// a base folder, one call per operation (never one per byte beyond a
// file's own Read and Write). BaseFS is the real one; tests wrap it to make
// chosen operations fail (tests/fakes/fsfault).
//
// Every name handed to a FileSystem is taken relative to its base; a name
// that, once cleaned, would lead outside the base counts as not existing.
// No symbolic link below the base is ever followed on the way to an entry:
// such a path is an error of the operation (its text says a link is on the
// path). The entry itself is followed only by Stat and by opening for
// reading (a link to a file reads as that file); everything that creates,
// changes, moves or removes acts on the entry itself. Other errors are the
// operating system's, on the full path.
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
  // Identity and status-change time of what was stat'ed; 0 and unset where
  // the layer does not know them.
  uint64_t dev = 0;
  uint64_t ino = 0;
  rt::Time changeTime{};

  bool IsDir() const { return (mode & ModeDir) != 0; }
  bool IsRegular() const { return (mode & ModeType) == 0; }
};

// The status record of a stat(2) result.
FileInfo FileInfoFromStat(std::string name, const struct stat& st);

// An open file. Closing it twice is harmless; the destructor closes it.
class File : public rt::ReadWriteCloser {
 public:
  // The operating-system path it was opened at, for messages.
  virtual const std::string& Name() const = 0;
  // True while the file is open and path names the same file (it was not
  // replaced or removed since it was opened).
  virtual bool SameFileAs(const std::string& path) const = 0;
  // The status of the open file itself, wherever it is now.
  virtual rt::Result<FileInfo> Stat() const = 0;
};

// The payload of an *IfUnchanged error after which the old (or temporary)
// name holds someone else's entry, moved there and not put back: the caller
// must not remove what is at that name.
struct EntryKeptAside {
  std::string path;
};

// Called by the *IfUnchanged operations with the entry found, opened for
// reading without following a link, and its status.
using AcceptsFunc = std::function<bool(File& entry, const FileInfo& info)>;

// A folder held open by a walk, so that its entries are read without its
// path being resolved again for each one. It reads what is in the folder it
// was opened on, wherever that went since; only reads go through it (what
// changes an entry resolves the entry's path anew). Names are entries of the
// folder; errors read as FileSystem's, on the full path.
class Folder {
 public:
  virtual ~Folder() = default;
  // The entries, as FileSystem::ReadDir.
  virtual rt::Result<std::vector<FileInfo>> List() const = 0;
  // Its sub-folders alone, as FileSystem::ReadDirFolders.
  virtual rt::Result<std::vector<FileInfo>> ListFolders() const;
  virtual rt::Result<FileInfo> Stat(std::string_view name) const = 0;  // follows a link
  // Opened for reading (a link to a file reads as that file).
  virtual rt::Result<std::shared_ptr<File>> Open(std::string_view name) const = 0;
  // The sub-folder of that name, never through a link.
  virtual rt::Result<std::shared_ptr<const Folder>> Sub(std::string_view name) const = 0;
  rt::Result<std::string> ReadFile(std::string_view name) const;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual const std::string& Base() const = 0;
  // The operating-system path of a name, or a not-exist error when it leads
  // outside the base.
  virtual rt::Result<std::string> RealPath(std::string_view name) const = 0;

  virtual rt::Result<FileInfo> Stat(std::string_view name) const = 0;   // follows links
  virtual rt::Result<FileInfo> Lstat(std::string_view name) const = 0;  // the link itself
  // flags and perm as for open(2).
  virtual rt::Result<std::shared_ptr<File>> OpenFile(std::string_view name, int flags, mode_t perm) const = 0;
  // Creates the folder and its missing parents; an existing folder is fine.
  virtual rt::Error MkdirAll(std::string_view name, mode_t perm) const = 0;
  virtual rt::Error Remove(std::string_view name) const = 0;
  // Removes the entry and everything below it; a missing entry is fine.
  // Links are removed, never followed.
  virtual rt::Error RemoveAll(std::string_view name) const = 0;
  // Replaces an existing file (or empty folder) at the new name.
  virtual rt::Error Rename(std::string_view oldName, std::string_view newName) const = 0;
  // Renames oldName onto newName only while newName is what the caller
  // expects: nothing, when absentOk, or an entry that accepts takes. What
  // appears at newName, replaces it or changes it meanwhile is never
  // replaced: an absent name is taken only if still free, and a present entry
  // is swapped out atomically and checked again (same file, size, change
  // times) before it is removed, else swapped back. False when refused, with
  // oldName left in place. Where the file system cannot swap two names, a
  // last status check right before a plain rename is all that is done. An
  // error leaves oldName as it was, except one with an EntryKeptAside
  // payload.
  virtual rt::Result<bool> RenameIfUnchanged(std::string_view oldName, std::string_view newName, bool absentOk,
                                             const AcceptsFunc& accepts) const = 0;
  // Removes the file at name only while it is what accepts takes; a missing
  // name is fine. The file is first moved aside under tmpName (in the same
  // folder) and checked again there, so a change that lands meanwhile is put
  // back instead of removed. False when refused; nothing is removed then. An
  // error with an EntryKeptAside payload leaves the file at tmpName.
  virtual rt::Result<bool> RemoveIfUnchanged(std::string_view name, std::string_view tmpName, const AcceptsFunc& accepts) const = 0;
  // The entries of a folder, sorted by name, with the status of each entry
  // itself (links are not followed).
  virtual rt::Result<std::vector<FileInfo>> ReadDir(std::string_view name) const = 0;
  // The entries of ReadDir that are folders, and only those; a layer that
  // knows an entry's type from the listing itself gets the status of
  // folders alone. By default ReadDir, filtered.
  virtual rt::Result<std::vector<FileInfo>> ReadDirFolders(std::string_view name) const;
  // The folder at name, held for reading; by default every read of it goes
  // through the operations above, by path.
  virtual rt::Result<std::shared_ptr<const Folder>> OpenFolder(std::string_view name) const;
  // Closes what the layer keeps open between calls (folder handles), so the
  // disk is not held busy while nothing is synced; later calls open anew.
  virtual void ReleaseHandles() const {}
  // The same, unless a call used them since the previous ReleaseIdleHandles.
  virtual void ReleaseIdleHandles() const {}

  // What a write needs before its first byte, with one lookup of the
  // folder: the status of name itself (a link is not followed) into
  // *status, then a new file created exclusively at tmpName, a name in the
  // same folder, open for reading and writing. By default Lstat and
  // OpenFile, with their errors.
  virtual rt::Result<std::shared_ptr<File>> CreateBeside(std::string_view name, std::string_view tmpName, mode_t perm,
                                                         rt::Result<FileInfo>* status) const;

  // ---- built on the operations above --------------------------------------
  rt::Result<std::shared_ptr<File>> Open(std::string_view name) const;
  rt::Result<std::string> ReadFile(std::string_view name) const;
  // Creates or truncates the file and writes data as its whole content.
  rt::Error WriteFile(std::string_view name, std::string_view data, mode_t perm) const;

  // Folders a walk holds open along one branch at most; deeper ones are
  // read by path, so a deep tree cannot run out of descriptors.
  static constexpr size_t kWalkHeldFolders = 48;
  // What a recursive walk keeps open below its root at most: the folders
  // listed ahead of it, one folder for each entry in hand whose load reads
  // through it (each may be in a folder of its own), its own branch, and a
  // file open by each loader and each lister.
  static constexpr size_t kWalkListedAhead = 64;
  static constexpr size_t kWalkInHand = 256;
  static constexpr size_t kWalkLoaders = 8;
  static constexpr size_t kWalkListers = 2;
  static constexpr size_t kWalkHeldAtMost = kWalkListedAhead + kWalkInHand + kWalkHeldFolders + kWalkLoaders + kWalkListers;
  enum class WalkAction { Continue, SkipDir };
  // Called with the walked path (the root joined with the entry names by
  // "/"), the entry's own status, or no status and the error that came
  // instead, and a folder held open to read the entry through: for a folder,
  // the folder itself, about to be listed; for any other entry, the folder
  // listed that holds it. Null where none could be held (reads then go by
  // path). SkipDir on a folder leaves out what is below it.
  using WalkFunc =
      std::function<WalkAction(const std::string& path, const FileInfo* info, const rt::Error& err, const std::shared_ptr<const Folder>& in)>;
  // Depth-first, the root first, the entries of each folder in byte order of
  // their names; links are reported, never followed. A folder that cannot be
  // listed is reported a second time, with the listing error.
  void Walk(std::string_view root, const WalkFunc& fn) const;
  // The same walk, reporting the root and folders alone (no file, no link).
  void WalkFolders(std::string_view root, const WalkFunc& fn) const;

 private:
  void walk(std::string_view root, const WalkFunc& fn, bool foldersOnly) const;
  void WalkFrom(const std::string& path, const FileInfo& info, std::shared_ptr<const Folder> self, const WalkFunc& fn, size_t depth,
                bool foldersOnly) const;
};

// Makes the layer an endpoint works on, rooted at its canonical root folder.
using FileSystemFactory = std::function<std::shared_ptr<FileSystem>(const std::string& base)>;

}  // namespace tulvo::filesystem

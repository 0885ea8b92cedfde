// The real file-system layer under the local-folder endpoint: every name is
// resolved beneath the base folder with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), or one component at a time where openat2 is missing.
// The rules of names, links and errors are FileSystem's.
//
// The base folder and the last folders used stay open (a few dozen
// descriptors at most) and are used only while they still are what their
// path names: the base while its name still leads to it, a folder below it
// while the kernel still places it at its path, through no link. A folder
// moved, removed or replaced meanwhile is resolved anew, so nothing lands in
// it. ReleaseHandles closes them all.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/endpoints/filesystem/fs.h"
#include "rt/error.h"

namespace tulvo::filesystem {

// An open file; reads and writes go straight to the descriptor.
class OSFile final : public File {
 public:
  OSFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OSFile() override;
  OSFile(const OSFile&) = delete;
  OSFile& operator=(const OSFile&) = delete;

  rt::IOResult Read(std::span<char> p) override;
  rt::IOResult Write(std::span<const char> p) override;
  rt::Error Close() override;
  const std::string& Name() const override { return name_; }
  bool SameFileAs(const std::string& path) const override;
  rt::Result<FileInfo> Stat() const override;

 private:
  int fd_;
  std::string name_;
};

// Calls fn with the name and type (a DT_ value, DT_UNKNOWN where the file
// system does not say) of each entry but "." and ".." of the folder open
// for reading at fd, which stays open. The listing's error when it stopped
// short (its op "readdir", on shown).
rt::Error ForEachDirEntry(int fd, const std::string& shown, const std::function<void(const char* name, unsigned char type)>& fn);

class BaseFS final : public FileSystem {
 public:
  explicit BaseFS(std::string base);

  const std::string& Base() const override { return base_; }
  rt::Result<std::string> RealPath(std::string_view name) const override;

  rt::Result<FileInfo> Stat(std::string_view name) const override;
  rt::Result<FileInfo> Lstat(std::string_view name) const override;
  rt::Result<std::shared_ptr<File>> OpenFile(std::string_view name, int flags, mode_t perm) const override;
  rt::Error MkdirAll(std::string_view name, mode_t perm) const override;
  rt::Result<std::shared_ptr<File>> CreateBeside(std::string_view name, std::string_view tmpName, mode_t perm,
                                                 rt::Result<FileInfo>* status) const override;
  rt::Error Remove(std::string_view name) const override;
  rt::Error RemoveAll(std::string_view name) const override;
  rt::Error Rename(std::string_view oldName, std::string_view newName) const override;
  rt::Result<bool> RenameIfUnchanged(std::string_view oldName, std::string_view newName, bool absentOk,
                                     const AcceptsFunc& accepts) const override;
  rt::Result<bool> RemoveIfUnchanged(std::string_view name, std::string_view tmpName, const AcceptsFunc& accepts) const override;
  rt::Result<std::vector<FileInfo>> ReadDir(std::string_view name) const override;
  // By the listing's entry types: files and links get no status.
  rt::Result<std::vector<FileInfo>> ReadDirFolders(std::string_view name) const override;
  // Held by descriptor, its path checked once, when opened.
  rt::Result<std::shared_ptr<const Folder>> OpenFolder(std::string_view name) const override;

  void ReleaseHandles() const override;
  void ReleaseIdleHandles() const override;

  // Resolves with a walk of one component at a time instead of openat2.
  static void ForceComponentWalkForTesting(bool on);

 private:
  struct Dir;
  struct Resolved;
  rt::Result<std::vector<FileInfo>> readDir(std::string_view name, bool foldersOnly) const;
  static constexpr size_t kDirHandles = 32;
  // The base folder open, checked to be the one at its name.
  rt::Result<std::shared_ptr<const Dir>> verifiedRoot(std::string_view op) const;
  // A folder kept open (unchecked) and the base it was opened beneath.
  std::shared_ptr<const Dir> cachedDir(const std::string& rel, std::shared_ptr<const Dir>* root) const;
  void rememberDir(const std::string& rel, const std::shared_ptr<const Dir>& root, std::shared_ptr<const Dir> d) const;
  void forgetDir(const std::string& rel, const std::shared_ptr<const Dir>& d) const;
  // The base, the folder holding the entry (opened beneath the base without
  // following links) and the entry's name.
  // An entry in the folder of near (the other name of a rename) takes
  // near's folders as they are, checked an instant ago.
  rt::Result<Resolved> resolve(std::string_view op, std::string_view name, const Resolved* near = nullptr) const;
  std::string base_;  // cleaned
  mutable std::atomic<bool> used_{false};  // since the last ReleaseIdleHandles
  mutable std::mutex mu_;  // guards the handles
  mutable std::shared_ptr<const Dir> root_;
  mutable std::vector<std::pair<std::string, std::shared_ptr<const Dir>>> dirs_;  // most recently used last
};

}  // namespace tulvo::filesystem

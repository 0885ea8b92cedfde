// Disk faults for tests of the local-folder endpoint: a file-system layer
// that forwards to another (the real one by default) and makes chosen calls
// fail with an operating-system error, as the endpoint kit does for
// endpoints.
//
//   auto faults = std::make_shared<fsfault::Faults>();
//   auto ep = filesystem::NewFSClient(dir, {}, faults->Layer());
//   faults->FailFrom("Write", 2, ENOSPC);          // the disk fills up
//   faults->FailAlways("ReadDir", ENOENT, "docs");  // as if docs vanished
//
// Operation names: "Stat", "Lstat", "OpenRead" (an open that changes
// nothing), "OpenWrite" (an open that may create or change a file), "Read",
// "Write", "Close" (of files opened through the layer), "MkdirAll", "Remove",
// "RemoveAll", "Rename" (plain and RenameIfUnchanged), "RemoveIfUnchanged",
// "ReadDir". Calls are counted under their name (Count) whether they fail or
// not. A fault may name a path (relative to the base, "" for the base): it
// then applies to the calls on that entry or below it only (for a rename,
// either name; for Read, Write and Close, the name the file was opened at).
// A failed call does nothing but answer the error, which reads as the real
// layer's ("write /base/docs/.tulvo-part-...: No space left on device") and
// carries the errno (rt::ErrnoOf); a failed Close still closes the file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/endpoints/filesystem/fs.h"

namespace tulvo::fsfault {

class Faults : public std::enable_shared_from_this<Faults> {
 public:
  // n counts the matching calls of op from now on, 1 = the next one.
  void FailNth(const std::string& op, int n, int errnum, const std::string& path = {});
  // The nth matching call and every one after it (a disk that filled up).
  void FailFrom(const std::string& op, int n, int errnum, const std::string& path = {});
  void FailAlways(const std::string& op, int errnum, const std::string& path = {});
  void ClearFaults();
  int64_t Count(std::string_view op) const;
  // How many calls failed because of a fault.
  int64_t Injected() const;

  // Wraps inner in a layer these faults apply to.
  std::shared_ptr<filesystem::FileSystem> Wrap(std::shared_ptr<filesystem::FileSystem> inner);
  // For filesystem::NewFSClient: the real layer, wrapped.
  filesystem::FileSystemFactory Layer();

  // The fault due for this call, if any (0 when none); counts the call.
  int Check(std::string_view op, std::string_view name, std::string_view other = {});

 private:
  struct Rule {
    std::string op, path;
    int64_t left = 0;  // matching calls until it fires; unused when always
    bool always = false;
    bool stays = false;  // always, once it fired
    int errnum = 0;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, int64_t>> counts_;
  int64_t injected_ = 0;
};

}  // namespace tulvo::fsfault

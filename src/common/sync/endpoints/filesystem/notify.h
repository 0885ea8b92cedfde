// Recursive change notification on a folder tree, on inotify: one watch per
// folder; folders that appear are watched and scanned at once, so that what
// was created in them before their watch existed is reported too. A queue
// overflow is reported as an error and followed by a rescan of the tree.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rt/chan.h"
#include "rt/error.h"

namespace tulvo::filesystem {

// Kinds of notification (bits, so that a request can ask for several).
enum NotifyKind : uint32_t {
  NotifyCreate = 1u << 0,
  NotifyRemove = 1u << 1,
  NotifyWrite = 1u << 2,
  NotifyRename = 1u << 3,  // reported for the old name and for the new one
};
inline constexpr uint32_t NotifyAll = NotifyCreate | NotifyRemove | NotifyWrite | NotifyRename;

// One notification: an absolute path and its kind, or an error of the
// notification layer itself (kind 0).
struct Notification {
  std::string path;
  uint32_t kind = 0;
  rt::Error err;
};

// True for the base names of entries whose notifications are not wanted;
// folders of such names are still watched, so what happens below them is
// reported.
using SkipName = std::function<bool(std::string_view base)>;

class TreeNotifier {
 public:
  // Watches root and every folder below it (links are not followed) and
  // delivers notifications of the asked kinds, and the layer's errors, on
  // out. Fails when the root cannot be watched or when the system's limit
  // of watches (or of inotify instances) does not allow the whole tree.
  // Entries whose base name skip accepts are never reported: they cost no
  // hand-over at all (a writer's temporary files come and go by the
  // thousand).
  static rt::Result<std::unique_ptr<TreeNotifier>> Start(std::string root, uint32_t kinds, rt::Chan<Notification> out,
                                                         SkipName skip = {});
  ~TreeNotifier();
  TreeNotifier(const TreeNotifier&) = delete;
  TreeNotifier& operator=(const TreeNotifier&) = delete;

  // Stops delivering and waits until the reader has ended. Idempotent.
  void Stop();

  // The number of folders currently watched.
  size_t WatchedFolders() const { return watched_.load(); }

 private:
  enum class Scan { None, New, All };
  TreeNotifier(std::string root, uint32_t kinds, rt::Chan<Notification> out, SkipName skip, int ifd, int efd);

  void Run();
  void Handle(const struct inotify_event* ev);
  // Watches the folder and the folders below it. New: reports the entries
  // of folders that were not watched yet as created; All: reports every
  // entry. The first error that stops watching is returned.
  rt::Error AddTree(const std::string& dir, Scan scan);
  void Forget(int wd);
  void RemoveTree(const std::string& dir);
  void Rescan();
  void Deliver(Notification n);
  void Emit(std::string path, uint32_t kind);
  void EmitError(rt::Error err);

  std::string root_;
  uint32_t kinds_;
  rt::Chan<Notification> out_;
  SkipName skip_;
  rt::Chan<rt::Unit> stop_{0};
  int ifd_;
  int efd_;
  uint32_t mask_;
  int rootWd_ = -1;
  std::unordered_map<int, std::string> paths_;  // watch -> folder
  std::map<std::string, int> wds_;              // folder -> watch, ordered for subtree look-ups
  std::atomic<size_t> watched_{0};
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  std::vector<rt::Error> startErrors_;
  std::thread reader_;
};

}  // namespace tulvo::filesystem

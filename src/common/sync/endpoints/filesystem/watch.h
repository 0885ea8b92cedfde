// The pieces of the local-folder change watcher: the elastic queue between
// the notification layer and the event loop, the conversion of one
// notification into an event, the debouncer of file events, and the event
// kinds.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/filesystem/notify.h"
#include "rt/chan.h"

namespace tulvo::filesystem {

using EventKinds = std::vector<uint32_t>;
inline const EventKinds EventTypeCreate{NotifyCreate};
inline const EventKinds EventTypeDelete{NotifyRemove};
inline const EventKinds EventTypeWrite{NotifyWrite};
inline const EventKinds EventTypeRename{NotifyRename};
inline const EventKinds EventTypeAll{NotifyCreate, NotifyRemove, NotifyWrite, NotifyRename};

// True when the kind shares a bit with a member of the list.
bool isEventType(const EventKinds& list, uint32_t kind);

struct PipeChanEnds {
  rt::Chan<Notification> in;
  rt::Chan<Notification> out;
};
// Two queues of `capacity` notifications joined by a buffer that grows as
// needed: what is sent on `in` leaves on `out` in the same order, and a
// sender never waits for the receiver of `out`. Closing `in` closes `out`
// once everything sent before has left.
PipeChanEnds PipeChan(size_t capacity);

// The event of one notification; an event with an empty Path means that
// there is nothing to report. When seen is given, it gets the status the
// conversion read (none for a removal).
rt::Result<model::EventInfo> notifyEventToEventInfo(const std::shared_ptr<FSClient>& c, const Notification& n,
                                                    std::optional<FileInfo>* seen = nullptr);

// The current time in UTC as 2020-09-10T08:15:30.250Z.
std::string now();

// The pending events of every path of one watch. Each path behaves as its own
// debouncer: it holds its latest event until the file's size and modification
// time stayed unchanged for the quiet time (at the latest until the longest
// delay after its first event), then sends it on out and ends; the next event
// of the path starts a new one. One worker (Run, until Stop) serves all paths
// from a queue of deadlines, so that thousands of pending files cost no
// thread each, and new events are taken without ever waiting for out.
class FSEventDebouncer {
 public:
  FSEventDebouncer(std::shared_ptr<FileSystem> fs, rt::Chan<model::EventInfo> out, WatchTimings t);

  // key: the path's identity in the table (the notification's path); seen:
  // the status the event was made from, when it was read a moment ago.
  void Input(const std::string& key, model::EventInfo ev, const std::optional<FileInfo>& seen);
  void Run();
  void Stop();

  // Deadlines in the queue, stale ones included (for tests and diagnostics):
  // about one per path pending, none once everything was reported.
  size_t QueuedDeadlines();

 private:
  struct Entry {
    std::optional<model::EventInfo> current;
    int64_t size = 0;
    rt::Time mtime = rt::ZeroTime();
    rt::SteadyTime quietAt{};
    rt::SteadyTime maxAt{};
    uint64_t id = 0;
    uint64_t gen = 0;
    // The one deadline the queue holds for the entry: earlier ones of it
    // are stale.
    rt::SteadyTime next() const { return std::min(quietAt, maxAt); }
  };
  // Only an entry's next deadline is queued, not also its longest delay: a
  // burst of files would otherwise leave one deadline each in the queue for
  // the whole longest delay after they were reported.
  struct Due {
    rt::SteadyTime at;
    std::string key;
    uint64_t id;
  };
  static bool later(const Due& a, const Due& b) { return a.at > b.at; }

  // A removed folder took everything below it along: its one removal says
  // it all. Pending events below it are dropped, so that a removal of a
  // folder (also the engine's own, which locks only the folder against its
  // echo) is reported once, not once per entry it held. Entries that are
  // created below a path of the same name later arrive after this.
  void dropBelow(const std::string& key);
  void push(const std::string& key, const Entry& e);
  Due pop();
  void Send(std::unique_lock<std::mutex>& l, model::EventInfo ev);

  std::shared_ptr<FileSystem> fs_;
  rt::Chan<model::EventInfo> out_;
  WatchTimings t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> table_;  // ordered, for the entries below a path
  std::vector<Due> heap_;               // a min-heap by time (later)
  uint64_t ids_ = 0;
  bool stopped_ = false;
};

}  // namespace tulvo::filesystem

// The pieces of the local-folder change watcher: the elastic queue between
// the notification layer and the event loop, the conversion of one
// notification into an event, and the event kinds.
#pragma once

#include <cstdint>
#include <memory>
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

}  // namespace tulvo::filesystem

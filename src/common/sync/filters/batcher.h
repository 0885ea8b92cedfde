// The events batcher: the last stage of a watched endpoint's event pipeline.
// It drops events on ignored paths and the task's own echoes, groups the
// other events by the session the endpoint tagged them with ("X-Dovra-Session"
// in their metadata, closed by a "close-<id>" event) or by a quiet time, and
// turns each group into a one-way patch from the watched endpoint to the
// other endpoint of the task, sent on the processor's patch channel. Beside
// this it reports whether its watcher is active (events arriving) or idle.
//
//   auto b = filters::NewEventsBatcher(ctx, watched, other, ignores);
//   b->SetupChannels(statuses, runDone, cmd);
//   b->SetEndpointStatusChan(watchConn);      // optional
//   b->Batch(pipelineOutput, processor->PatchChan);
//
// Design notes:
// - One ordered sender per batcher: closed groups wait in an unbounded queue
//   and one task turns them into patches and sends them in the order the
//   groups closed. The batching loop never waits for the processor, so a
//   processor that waits on the echo filter (which waits on this loop) can
//   never close a wait cycle through it.
// - The quiet time (1 s) restarts with every input, but a batch is released
//   at the latest BatcherTiming::MaxAge (10 s) after its first event, so a
//   steady trickle of events cannot hold changes back for ever.
// - A session that is never closed is released as if force-closed once it
//   saw no event for BatcherTiming::SessionIdle (5 min): its events still
//   become a patch, and the cache cannot grow without bound.
// - A "NodeMoved" event without move source or target is logged and dropped
//   (a "close-" session it carries is still closed).
// - With reference hooks (two-way tasks), the post-filter first checks the
//   patch against the target's snapshot (reference.h) and asks for a sync
//   loop when the target changed meanwhile; once the patch is done, the
//   source's snapshot takes back what the processor did not apply, so that
//   a failed or interrupted operation is still a change of the source for
//   the next loop instead of a difference no snapshot shows. A move event
//   dropped at intake also asks for a loop.
// - When the input closes, the pending batch and the open sessions are
//   dropped, closed groups still go out; sends to a closed patch channel
//   (the processor stopped) fail and drop the patch. ForceCloseSession after
//   the end returns false at once.
#pragma once

#include <any>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/merger/patch.h"
#include "common/sync/model/command.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "common/sync/model/status.h"
#include "rt/chan.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "rt/time.h"

namespace tulvo::filters {

// The batcher's pace; tests shorten it.
struct BatcherTiming {
  rt::Duration Debounce = std::chrono::seconds(1);      // quiet time before a batch goes
  rt::Duration MaxAge = std::chrono::seconds(10);       // a batch goes at the latest this long after its first event
  rt::Duration SessionIdle = std::chrono::minutes(5);   // an open session without events is released after this
  rt::Duration IdleAfter = std::chrono::milliseconds(500);  // the watcher counts as idle this long after the last event
  rt::Clock* Clock = nullptr;  // where these times pass: the real clock when absent; it outlives the batcher
};

// What a two-way task gives its batchers so that a live patch never
// overwrites or removes a change the target made meanwhile (see
// reference.h). Both may stay absent (one-way tasks, tests).
struct ReferenceHooks {
  // The endpoint's snapshot while it is usable; none otherwise.
  std::function<std::shared_ptr<model::PathSyncSource>(const std::shared_ptr<model::Endpoint>&)> snapshotOf;
  // Asks for a sync loop from the snapshots.
  std::function<void(const std::string& reason)> requestLoop;
  // Holds sync loops back while the token lives: a loop must not read the
  // source's snapshot before a live patch took back what it did not apply.
  std::function<std::shared_ptr<void>()> holdLoops;
};

// The session name in an event's metadata.
inline constexpr char SessionMetaKey[] = "X-Dovra-Session";

class EventsBatcher : public std::enable_shared_from_this<EventsBatcher> {
 public:
  std::shared_ptr<model::PathSyncSource> Source;
  std::shared_ptr<model::PathSyncTarget> Target;

  // Use NewEventsBatcher.
  EventsBatcher(rt::Context ctx, std::shared_ptr<model::PathSyncSource> source, std::shared_ptr<model::PathSyncTarget> target,
                std::vector<std::string> ignores, BatcherTiming timing);
  EventsBatcher(const EventsBatcher&) = delete;
  EventsBatcher& operator=(const EventsBatcher&) = delete;

  // Handed to every patch.
  void SetupChannels(rt::Chan<model::Status> statuses, merger::DoneChan done, std::shared_ptr<model::Command> cmd);
  void SetReferenceHooks(ReferenceHooks hooks);
  // Where changes of activity go; may stay absent.
  void SetEndpointStatusChan(rt::Chan<std::shared_ptr<model::EndpointStatus>> c);
  // Starts the activity monitor, the batching loop and the sender.
  void Batch(rt::Chan<model::EventInfo> input, rt::Chan<merger::PatchPtr> patches);
  // Asks the loop to close a session now; waits while an earlier request is
  // queued. False once the loop has ended.
  bool ForceCloseSession(const std::string& sessionUuid);

  const BatcherTiming& Timing() const { return timing_; }
  // Closed once the loop has ended and every closed group was sent (or dropped).
  rt::Chan<rt::Unit> Finished() const { return finished_; }
  // Sessions still open (for tests and diagnostics).
  size_t OpenSessions();

  // ---- inner steps ----
  // Builds the patch of one group (sessionUuid empty for a quiet-time batch).
  merger::PatchPtr processEvents(const std::vector<model::EventInfo>& events, const std::string& sessionUuid);
  void MonitorActivity();

 private:
  struct Group {
    std::vector<model::EventInfo> events;
    std::string session;
  };
  struct OpenSession {
    std::vector<model::EventInfo> events;
    rt::SteadyTime lastSeen;
  };

  void batchEvents(rt::Chan<model::EventInfo> input);
  void sendLoop();
  void enqueueGroup(std::vector<model::EventInfo> events, std::string session);
  // Moves an open session to the sender; needs batchCacheMutex held.
  void releaseSessionLocked(const std::string& id);
  void notifyActive();
  void setActivity(bool active);

  rt::Context globalContext;
  std::vector<std::string> ignores;
  BatcherTiming timing_;
  rt::Clock& clock_;

  std::mutex batchCacheMutex;
  std::map<std::string, OpenSession> batchCache;  // under batchCacheMutex

  rt::Chan<merger::PatchPtr> patches;
  rt::Chan<std::string> closeSessionChan{1};

  std::mutex chanMu_;  // the channels handed to patches, and the status channel
  rt::Chan<model::Status> statuses;
  merger::DoneChan done;
  std::shared_ptr<model::Command> cmd;
  rt::Chan<std::shared_ptr<model::EndpointStatus>> epStatusChan;
  ReferenceHooks hooks_;

  bool active = false;  // the monitor's own
  rt::Chan<bool> activeChan{0};
  rt::Chan<bool> activeDone{0};

  // The ordered sender's queue.
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<Group> queue_;  // under queueMu_
  bool inputEnded_ = false;  // under queueMu_
  rt::Chan<rt::Unit> finished_{0};
};

// A batcher for events of source, whose patches go to target; quietTime
// replaces the 1 s default when given and positive.
std::shared_ptr<EventsBatcher> NewEventsBatcher(const rt::Context& ctx, std::shared_ptr<model::PathSyncSource> source,
                                                std::shared_ptr<model::PathSyncTarget> target, std::vector<std::string> ignores,
                                                std::optional<rt::Duration> quietTime = std::nullopt);
// The same with the whole pace given.
std::shared_ptr<EventsBatcher> NewEventsBatcher(const rt::Context& ctx, std::shared_ptr<model::PathSyncSource> source,
                                                std::shared_ptr<model::PathSyncTarget> target, std::vector<std::string> ignores,
                                                BatcherTiming timing);

}  // namespace tulvo::filters

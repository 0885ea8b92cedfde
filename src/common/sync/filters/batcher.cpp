/*
 * Turns watched file events into patches with three concurrent tasks started by Batch: one loop
 * collects events into groups, one sender builds a patch per group and sends it, one monitor
 * reports activity. Groups pass from loop to sender through a queue under its own mutex, so
 * building or sending a patch does not stall collection. Channels and hooks should be set before
 * Batch, as each patch copies what is set when it is built. Every patch carries its own hook
 * object, which recheck operations before they are written and put unapplied ones back into the
 * source's snapshot at the end.
 */
#include "common/sync/filters/batcher.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/log/log.h"
#include "common/proto/tree/node.h"
#include "common/sync/filters/reference.h"
#include "common/sync/merger/operation.h"
#include "common/utils/context/metadata.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "rt/text.h"

namespace tulvo::filters {

namespace {

constexpr std::string_view kClosePrefix = "close-";
constexpr std::string_view kCopyPrefix = "copy-";
constexpr size_t kSessionThreshold = 10;  // a quiet-time batch above this opens an indexation session

// An empty result means no metadata or no session key, and sends the event to the quiet-time batch
// instead of a session.
std::string SessionOf(const model::EventInfo& ev) {
  if (!ev.Metadata) return {};
  return metadata::CanonicalMeta(ev.CreateContext(rt::Background()), SessionMetaKey).value_or("");
}

// The batching loop uses this both to compute its wait and to test expiry, so any rounding is the
// same on both sides and a timer that fires finds its deadline reached.
rt::Duration ToDuration(rt::SteadyClock::duration d) { return std::chrono::duration_cast<rt::Duration>(d); }

log::Field EventField(const model::EventInfo& ev) {
  nlohmann::ordered_json j;
  to_json(j, ev);
  return log::Any("e", std::move(j));
}

// What a live patch adds around its processing, as the patch's hooks. Once
// the patch is done, the source's snapshot takes back the operations the
// processor did not apply (failed, interrupted): the snapshot was brought up
// to date before processing, and would otherwise hide a change the other side
// never received.
class liveHooks {
 public:
  // The patch's hooks; they keep this object (which holds no patch).
  static merger::PatchHooks Of(const std::shared_ptr<liveHooks>& self) {
    return {
        .done = [self](merger::Patch& patch) { self->done(patch); },
        .stillApplies = [self](merger::Patch&, const rt::Context& ctx, const merger::OperationPtr& op,
                               std::optional<model::ExpectedTarget>* expected) { return self->stillApplies(ctx, op, expected); },
        .targetChanged = [self](merger::Patch&, const rt::Context& ctx, const merger::OperationPtr& op) { self->targetChanged(ctx, op); },
    };
  }

  // Records what the source's snapshot holds at the paths of the patch's
  // operations, before the snapshot is brought up to date.
  void Remember(const rt::Context& ctx, merger::Patch& patch, std::shared_ptr<model::PathSyncSource> snapshot) {
    // Maps a path to its node, or to null when the snapshot had nothing there. A path whose load
    // fails for another reason gets no entry, and restore then leaves it alone. For a move from a
    // to b, with b absent, this holds a with its node and b with null.
    std::map<std::string, model::NodePtr> before;
    for (const auto& op : patch.OperationsByType({})) {
      std::vector<std::string> paths{op->GetRefPath()};
      if (op->IsTypeMove()) paths.push_back(op->GetMoveOriginPath());
      for (const auto& p : paths) {
        if (before.contains(p)) continue;
        auto r = snapshot->LoadNode(ctx, p);
        if (r) {
          before[p] = *r;
        } else if (rt::IsNotExist(r.error())) {
          before[p] = nullptr;
        }
      }
    }
    // The loads above run without the lock; only the finished result is published under it,
    // replacing the three fields together.
    std::lock_guard l(mu_);
    ctx_ = ctx;
    snapshot_ = std::move(snapshot);
    before_ = std::move(before);
  }

  // The target's snapshot that each operation is checked against again right
  // before it is applied, and how a sync loop is asked for.
  void CheckBeforeWrites(std::shared_ptr<model::PathSyncSource> reference, std::function<void(const std::string&)> requestLoop) {
    std::lock_guard l(mu_);
    reference_ = std::move(reference);
    requestLoop_ = std::move(requestLoop);
  }

  void HoldLoops(std::shared_ptr<void> token) {
    std::lock_guard l(mu_);
    loopHold_ = std::move(token);
  }

 private:
  bool stillApplies(const rt::Context& ctx, const merger::OperationPtr& op, std::optional<model::ExpectedTarget>* expected) {
    std::shared_ptr<model::PathSyncSource> reference;
    std::function<void(const std::string&)> requestLoop;
    {
      // Copies are taken so that the check and the loop request run without the mutex, as both
      // call out of this class.
      std::lock_guard l(mu_);
      reference = reference_;
      requestLoop = requestLoop_;
    }
    // Without a reference, as in a one-way task, there is nothing to compare with and the
    // operation goes ahead.
    if (!reference) return true;
    const Verdict v = CheckOperation(ctx, op, reference, expected);
    // Only a change on the target asks for a loop. Other verdicts than Apply still skip the
    // operation, but quietly.
    if (v == Verdict::ChangedOnTarget && requestLoop) requestLoop("the target changed while a patch was applied");
    return v == Verdict::Apply;
  }

  void targetChanged(const rt::Context& ctx, const merger::OperationPtr& op) {
    std::function<void(const std::string&)> requestLoop;
    {
      std::lock_guard l(mu_);
      requestLoop = requestLoop_;
    }
    // No operation: the applied patch could not be validated on its endpoints.
    if (op) {
      log::Logger(ctx).Info("[reference] Target changed while the content was sent, leaving the path to a sync loop",
                            log::String("path", op->GetRefPath()));
    }
    if (requestLoop) requestLoop("the target changed while a patch was applied");
  }

  void done(merger::Patch& patch) {
    // The order matters: the hold on sync loops may end only after the snapshot is restored, or a
    // loop could read it while it still claims changes that were not applied.
    restore(patch);
    std::shared_ptr<void> hold;
    {
      std::lock_guard l(mu_);
      hold = std::exchange(loopHold_, nullptr);
    }
    // The token is dropped outside the mutex, since its destructor may run code of the task that
    // handed it out.
    hold.reset();
  }

  void restore(merger::Patch& patch) {
    std::shared_ptr<model::PathSyncSource> snapshot;
    std::map<std::string, model::NodePtr> before;
    rt::Context ctx;
    {
      std::lock_guard l(mu_);
      // Taking the state out makes a second call find nothing to restore, and frees the snapshot
      // reference when this one returns.
      snapshot = std::exchange(snapshot_, nullptr);
      before = std::exchange(before_, {});
      ctx = ctx_;
    }
    auto target = model::AsPathSyncTarget(snapshot);
    if (!target) return;
    auto logger = log::Logger(ctx);
    for (const auto& op : patch.OperationsByType({})) {
      // An applied operation keeps its updated snapshot entry; only the others are rolled back.
      if (op->IsProcessed()) continue;
      std::vector<std::string> paths{op->GetRefPath()};
      if (op->IsTypeMove()) paths.push_back(op->GetMoveOriginPath());
      for (const auto& p : paths) {
        auto it = before.find(p);
        if (it == before.end()) continue;
        rt::Error err;
        // A remembered node is written back. A remembered null means the path was absent, so an
        // entry that exists now is deleted. For an unapplied move from a to b, a gets its node
        // back and b is removed. A failure is logged and the remaining paths are still tried.
        if (it->second) {
          err = target->CreateNode(ctx, it->second, true);
        } else if (auto now = snapshot->LoadNode(ctx, p); now && *now) {
          err = target->DeleteNode(ctx, p);
        }
        if (!err.ok()) logger.Error("[batcher] Cannot restore snapshot entry of an operation not applied", log::String("path", p), log::Err(err));
      }
    }
  }

  std::mutex mu_;
  rt::Context ctx_;
  std::shared_ptr<model::PathSyncSource> snapshot_;
  std::map<std::string, model::NodePtr> before_;
  std::shared_ptr<model::PathSyncSource> reference_;
  std::function<void(const std::string&)> requestLoop_;
  std::shared_ptr<void> loopHold_;
};

}  // namespace

// A null context becomes the background one. clock_ reads timing_, which works because the class
// declares timing_ first; swapping the two members would read it before it is set.
EventsBatcher::EventsBatcher(rt::Context ctx, std::shared_ptr<model::PathSyncSource> source,
                             std::shared_ptr<model::PathSyncTarget> target, std::vector<std::string> ign, BatcherTiming timing)
    : Source(std::move(source)),
      Target(std::move(target)),
      globalContext(ctx ? std::move(ctx) : rt::Background()),
      ignores(std::move(ign)),
      timing_(timing),
      clock_(timing_.Clock ? *timing_.Clock : rt::RealClock()) {}

std::shared_ptr<EventsBatcher> NewEventsBatcher(const rt::Context& ctx, std::shared_ptr<model::PathSyncSource> source,
                                                std::shared_ptr<model::PathSyncTarget> target, std::vector<std::string> ignores,
                                                BatcherTiming timing) {
  return std::make_shared<EventsBatcher>(ctx, std::move(source), std::move(target), std::move(ignores), timing);
}

std::shared_ptr<EventsBatcher> NewEventsBatcher(const rt::Context& ctx, std::shared_ptr<model::PathSyncSource> source,
                                                std::shared_ptr<model::PathSyncTarget> target, std::vector<std::string> ignores,
                                                std::optional<rt::Duration> quietTime) {
  BatcherTiming t;
  // Zero or negative values keep the default, and MaxAge is untouched. With a quiet time of 20 s,
  // a batch therefore still leaves 10 s after its first event.
  if (quietTime && *quietTime > rt::Duration::zero()) t.Debounce = *quietTime;
  return NewEventsBatcher(ctx, std::move(source), std::move(target), std::move(ignores), t);
}

void EventsBatcher::SetupChannels(rt::Chan<model::Status> s, merger::DoneChan d, std::shared_ptr<model::Command> c) {
  std::lock_guard l(chanMu_);
  statuses = std::move(s);
  done = std::move(d);
  cmd = std::move(c);
}

void EventsBatcher::SetReferenceHooks(ReferenceHooks hooks) {
  std::lock_guard l(chanMu_);
  hooks_ = std::move(hooks);
}

void EventsBatcher::SetEndpointStatusChan(rt::Chan<std::shared_ptr<model::EndpointStatus>> c) {
  std::lock_guard l(chanMu_);
  epStatusChan = std::move(c);
}

// Call once, on an object owned by a shared_ptr: each task captures one, which keeps the batcher
// alive until all three end. patches is set before the tasks start because the sender reads it
// without a lock.
void EventsBatcher::Batch(rt::Chan<model::EventInfo> input, rt::Chan<merger::PatchPtr> p) {
  patches = std::move(p);
  auto self = shared_from_this();
  rt::Go([self] { self->MonitorActivity(); });
  rt::Go([self] { self->sendLoop(); });
  rt::Go([self, input] { self->batchEvents(input); });
}

bool EventsBatcher::ForceCloseSession(const std::string& sessionUuid) { return closeSessionChan.Send(sessionUuid); }

size_t EventsBatcher::OpenSessions() {
  std::lock_guard l(batchCacheMutex);
  return batchCache.size();
}

// ---- the batching loop ------------------------------------------------------------

void EventsBatcher::batchEvents(rt::Chan<model::EventInfo> input) {
  auto logger = log::Logger(globalContext);
  std::vector<model::EventInfo> pending;
  rt::SteadyTime pendingSince{};
  rt::SteadyTime lastInput = clock_.Steady();

  for (;;) {
    // The next deadline: the quiet time since the last input, the pending
    // batch's age limit, and the idle limit of the open sessions.
    const rt::SteadyTime now = clock_.Steady();
    // Stays empty when nothing is pending and no session is open; the loop then waits for input
    // alone. Otherwise the nearest deadline wins: with the first event at 0 s, the last at 9.5 s
    // and now 9.8 s, the quiet time leaves 0.7 s and the age limit 0.2 s, so it waits 0.2 s.
    std::optional<rt::Duration> wait;
    auto consider = [&wait](rt::Duration d) { wait = wait ? std::min(*wait, d) : d; };
    if (!pending.empty()) {
      consider(timing_.Debounce - ToDuration(now - lastInput));
      consider(timing_.MaxAge - ToDuration(now - pendingSince));
    }
    {
      std::lock_guard l(batchCacheMutex);
      for (const auto& [id, s] : batchCache) consider(timing_.SessionIdle - ToDuration(now - s.lastSeen));
    }

    std::optional<model::EventInfo> ev;
    std::optional<std::string> closeId;
    rt::Select s;
    // The order of registration fixes the index tested below: 0 for input, 1 for a close request,
    // anything else for the timer.
    s.Recv(input, ev).Recv(closeSessionChan, closeId);
    // A deadline already passed gives a negative wait, which is raised to zero so that the timer
    // fires at once.
    if (wait) s.After(std::max(*wait, rt::Duration::zero()), clock_);
    const int fired = s.Wait();

    if (fired == 0) {
      if (!ev) break;
      // Set before the filters, so an event that is then ignored or dropped also restarts the
      // quiet time of the pending batch.
      lastInput = clock_.Steady();
      if (model::IsIgnoredFile(ev->Path, ignores)) {
        logger.Debug("Ignoring event for path " + ev->Path);
        continue;
      }
      const std::string session = SessionOf(*ev);
      // A session named "close-abc" is the closing event of session "abc"; the prefix is cut off
      // before the cache is searched.
      const bool closing = session.starts_with(kClosePrefix);
      if (ev->Type == model::EventSureMove && (!ev->MoveSource || !ev->MoveTarget)) {
        logger.Error("[batcher] Dropping move event without source or target", log::String("path", ev->Path));
        // The hook is copied under chanMu_ and called after the lock is gone, so that foreign code
        // never runs inside it.
        std::function<void(const std::string&)> requestLoop;
        {
          std::lock_guard l(chanMu_);
          requestLoop = hooks_.requestLoop;
        }
        if (requestLoop) requestLoop("a move event was dropped");
        if (closing) {
          std::lock_guard l(batchCacheMutex);
          if (batchCache.contains(session.substr(kClosePrefix.size()))) releaseSessionLocked(session.substr(kClosePrefix.size()));
        }
        continue;
      }
      if (closing) {
        const std::string id = session.substr(kClosePrefix.size());
        {
          std::lock_guard l(batchCacheMutex);
          // The closing event belongs to the group too. If the session was not open, the index
          // operator creates it, and the result is a group of this one event.
          batchCache[id].events.push_back(std::move(*ev));
          logger.Debug("[batcher] Processing session");
          releaseSessionLocked(id);
        }
        // Called after the cache lock is released: activeChan has no buffer, so the send can wait
        // for the monitor, and OpenSessions would be held up meanwhile.
        notifyActive();
      } else if (!session.empty()) {
        {
          std::lock_guard l(batchCacheMutex);
          // Logging comes before the move below, which empties the event.
          if (logger.Enabled(log::Level::Debug)) logger.Debug("[batcher] Batching Event in session " + session, EventField(*ev));
          auto& open = batchCache[session];
          open.events.push_back(std::move(*ev));
          open.lastSeen = lastInput;
        }
        notifyActive();
      } else {
        // The task's own write, stamped by the echo filter.
        if (!ev->ScanEvent && !ev->OperationId.empty()) continue;
        if (logger.Enabled(log::Level::Debug)) logger.Debug("[batcher] Batching Event without session ", EventField(*ev));
        // The age limit counts from the first event of the batch, so later events must not move
        // this time.
        if (pending.empty()) pendingSince = lastInput;
        pending.push_back(std::move(*ev));
        notifyActive();
      }
      continue;
    }

    if (fired == 1) {
      lastInput = clock_.Steady();
      if (!closeId) continue;  // not closed while the loop runs
      std::lock_guard l(batchCacheMutex);
      // A request for an unknown or already released session does nothing.
      if (batchCache.contains(*closeId)) {
        logger.Debug("[batcher] Force closing session now!");
        releaseSessionLocked(*closeId);
      }
      continue;
    }

    // The timer.
    const rt::SteadyTime at = clock_.Steady();
    // Tested again with a fresh time, because the timer may have fired for an idle session while
    // the pending batch is not yet due.
    if (!pending.empty() && (ToDuration(at - lastInput) >= timing_.Debounce || ToDuration(at - pendingSince) >= timing_.MaxAge)) {
      logger.Info("[batcher] Processing batch after timeout");
      enqueueGroup(std::move(pending), "");
      // A moved-from vector has no promised content; the assignment makes it surely empty for the
      // next batch.
      pending = {};
    }
    std::lock_guard l(batchCacheMutex);
    // The ids are collected first because releasing a session erases it from the map, which would
    // invalidate the iterator of the loop above.
    std::vector<std::string> idle;
    for (const auto& [id, open] : batchCache) {
      if (ToDuration(at - open.lastSeen) >= timing_.SessionIdle) idle.push_back(id);
    }
    for (const auto& id : idle) {
      logger.Info("[batcher] Releasing session left open", log::String("session", id));
      releaseSessionLocked(id);
    }
  }

  // The input is closed: what did not make a group is dropped.
  {
    std::lock_guard l(batchCacheMutex);
    batchCache.clear();
  }
  // From here on ForceCloseSession is refused, and closing activeDone ends the monitor.
  closeSessionChan.Close();
  activeDone.Close();
  {
    // The flag is set under the mutex so that the sender cannot miss the wake-up between testing
    // its condition and starting to wait.
    std::lock_guard l(queueMu_);
    inputEnded_ = true;
  }
  queueCv_.notify_all();
}

void EventsBatcher::releaseSessionLocked(const std::string& id) {
  auto it = batchCache.find(id);
  if (it == batchCache.end()) return;
  // Takes queueMu_ while the caller holds batchCacheMutex. Code that needs both must lock in this
  // order, or the two sides can deadlock.
  enqueueGroup(std::move(it->second.events), id);
  batchCache.erase(it);
}

void EventsBatcher::enqueueGroup(std::vector<model::EventInfo> events, std::string session) {
  {
    std::lock_guard l(queueMu_);
    queue_.push_back(Group{std::move(events), std::move(session)});
  }
  queueCv_.notify_all();
}

void EventsBatcher::sendLoop() {
  for (;;) {
    Group g;
    {
      std::unique_lock l(queueMu_);
      queueCv_.wait(l, [this] { return !queue_.empty() || inputEnded_; });
      // The wait also ends when the input has ended, so an empty queue here means that all groups
      // are drained. Groups queued before the end still go out.
      if (queue_.empty()) break;
      g = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the queue lock, so the batching loop can keep adding groups while a patch is
    // built or the send below waits.
    auto patch = processEvents(g.events, g.session);
    // A closed channel (the processor stopped) refuses the patch at once.
    if (patch && patches) patches.Send(patch);
  }
  finished_.Close();
}

// ---- from events to a patch ------------------------------------------------------

merger::PatchPtr EventsBatcher::processEvents(const std::vector<model::EventInfo>& events, const std::string& sessionUuid) {
  auto logger = log::Logger(globalContext);
  logger.Debug("Processing Events Now", log::Int("count", static_cast<int64_t>(events.size())));
  if (events.empty()) return nullptr;

  auto patch = merger::NewPatch(Source, Target, merger::PatchOptions{.MoveDetection = true, .NoRescan = false});
  // One object per patch, shared by the patch's hooks and its post-filter, so the state remembered
  // while filtering is there when the patch ends.
  auto live = std::make_shared<liveHooks>();
  patch->SetHooks(liveHooks::Of(live));
  ReferenceHooks hooks;
  {
    std::lock_guard l(chanMu_);
    patch->SetupChannels(statuses, done, cmd);
    hooks = hooks_;
  }

  // The first event's context stands for the whole group in the session data.
  const rt::Context providerContext = events.front().CreateContext(globalContext);
  // Session "copy-1" gets both session data and lock data, session "abc" only lock data. A
  // quiet-time batch gets session data from 11 events up; with 10 or fewer it gets neither.
  if (!sessionUuid.empty()) {
    if (sessionUuid.starts_with(kCopyPrefix)) patch->SetSessionData(providerContext, false);
    patch->SetLockSessionData(providerContext, sessionUuid);
  } else if (events.size() > kSessionThreshold) {
    patch->SetSessionData(providerContext, false);
  }

  // Iterates over copies because a move rewrites the event's path below.
  for (model::EventInfo ev : events) {
    if (logger.Enabled(log::Level::Debug)) {
      logger.Debug("[batcher]", log::String("type", ev.Type), log::String("path", ev.Path),
                   ev.ScanSourceNode ? tree::Zap(ev.ScanSourceNode.get(), "sourceNode") : log::Skip());
    }
    merger::OperationType type;
    model::NodePtr node;
    if (ev.Type == model::EventSureMove) {
      if (!ev.MoveSource || !ev.MoveTarget) continue;  // dropped at intake already
      // A move takes its kind and its node from the source but its path from the target, so the
      // operation refers to where the item ends up.
      type = ev.MoveSource->type() == ::tree::LEAF ? merger::OpMoveFile : merger::OpMoveFolder;
      ev.Path = ev.MoveTarget->path();
      node = ev.MoveSource;
    } else if (ev.Type == model::EventCreate || ev.Type == model::EventRename) {
      type = ev.Folder ? merger::OpCreateFolder : merger::OpCreateFile;
    } else {
      // Every type not named above becomes a delete, so a new kind of event needs its own branch
      // before this one.
      type = merger::OpDelete;
    }
    auto op = merger::NewOperation(type, ev);
    if (node) op->SetNode(node);
    patch->Enqueue(op);
  }

  // Brings the watched endpoint's snapshot up to date once the processor has
  // filtered the patch.
  std::weak_ptr<merger::Patch> weak = patch;
  rt::Context ctx = globalContext;
  // Captures the patch weakly: a callback stored in the patch that owned it would keep it alive
  // for ever.
  patch->PostFilter([weak, live, ctx, hooks] {
    auto p = weak.lock();
    if (!p) return;
    // The hold comes first, before any step that can request a loop or change the snapshot, and
    // lasts until the patch's done hook.
    if (hooks.holdLoops) live->HoldLoops(hooks.holdLoops());
    if (hooks.snapshotOf) {
      if (auto ref = hooks.snapshotOf(p->Target())) {
        auto checked = CheckAgainstReference(ctx, p, ref, hooks.snapshotOf(p->Source()));
        if (!checked.changedOnTarget.empty() && hooks.requestLoop) hooks.requestLoop("the target changed since it was last synced");
        if (!checked.movedAway.empty() && hooks.requestLoop) hooks.requestLoop("a delete found its path nowhere");
        // The check above covers the state at filter time only. The same reference is kept so that
        // each operation is checked again just before its write.
        live->CheckBeforeWrites(ref, hooks.requestLoop);
      }
    }
    auto updater = std::dynamic_pointer_cast<model::SnapshotUpdater>(p->Source());
    // A source that cannot update its snapshot, or a patch with no operations, needs neither the
    // record nor the update.
    if (!updater || p->Size() <= 0) return;
    if (hooks.snapshotOf) {
      // Must run before PatchUpdateSnapshot, or the record would hold the new state and there
      // would be nothing to restore from.
      if (auto own = hooks.snapshotOf(p->Source())) live->Remember(ctx, *p, own);
    }
    auto logger = log::Logger(ctx);
    logger.Debug("[batcher] PatchUpdating Snapshot");
    updater->PatchUpdateSnapshot(ctx, p);
    logger.Info("[batcher] PatchUpdating Snapshot - Done");
  });
  return patch;
}

// ---- activity ------------------------------------------------------------------------

void EventsBatcher::notifyActive() { activeChan.Send(true); }

void EventsBatcher::MonitorActivity() {
  for (;;) {
    std::optional<bool> v;
    rt::Select s;
    // The timer restarts on each pass, so the watcher turns idle only after a full IdleAfter
    // without a signal. While idle it fires again and again, and setActivity ignores the repeats.
    s.Recv(activeChan, v).Recv(activeDone).After(timing_.IdleAfter, clock_);
    switch (s.Wait()) {
      case 0:
        setActivity(true);
        break;
      case 1:
        activeChan.Close();
        return;
      default:
        setActivity(false);
        break;
    }
  }
}

void EventsBatcher::setActivity(bool a) {
  // Runs on the monitor's task alone, so active needs no lock. Only a change goes further: a burst
  // of 50 events reports active once.
  if (a == active) return;
  log::Logger(globalContext).Debug("Updating watcher activity", log::Bool("active", a));
  active = a;
  rt::Chan<std::shared_ptr<model::EndpointStatus>> c;
  {
    std::lock_guard l(chanMu_);
    c = epStatusChan;
  }
  // The state is already recorded at this point, so a status channel set later hears of the next
  // change, not of the current state.
  if (!c || !Source) return;
  auto st = std::make_shared<model::EndpointStatus>();
  st->Info = Source->GetEndpointInfo();
  st->WatchConnection = a ? model::WatchActive : model::WatchIdle;
  c.Send(st);
}

}  // namespace tulvo::filters

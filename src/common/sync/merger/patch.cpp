/*
 * Keeps the operations that bring a target in line with a source and carries their outcome back to
 * the owner. Enqueue files operations in a tree by path, or in side maps while move detection is
 * on; the counting, error and branch queries all read the tree alone. Workers report through
 * Status, which stamps the patch, records errors and hands the status to an ordered relay; Done
 * closes that relay and then sends the patch itself. SetupChannels must come first for anything to
 * be delivered. The general state sits under mu_, the relay state under the mutex in closeLock_,
 * and neither is held while taking the other.
 */
#include "common/sync/merger/patch.h"

#include <set>
#include <utility>

#include "common/log/log.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/utils/mtree/mtree.h"
#include "rt/path.h"
#include "rt/sync.h"
#include "rt/uuid.h"

namespace tulvo::merger {

std::vector<std::string> sortedKeys(const std::map<std::string, OperationPtr>& events) {
  std::vector<std::string> keys;
  keys.reserve(events.size());
  for (const auto& [k, _] : events) keys.push_back(k);  // std::map is already in byte order
  return keys;
}

Patch::Patch(std::shared_ptr<model::PathSyncSource> source, std::shared_ptr<model::PathSyncTarget> target, PatchOptions options)
    : uuid_(rt::NewUUID()),
      source_(std::move(source)),
      target_(std::move(target)),
      mTime_(rt::Now()),
      root_(NewTree()),
      options_(options),
      closeLock_(std::make_shared<std::mutex>()) {}

PatchPtr NewPatch(std::shared_ptr<model::PathSyncSource> source, std::shared_ptr<model::PathSyncTarget> target, PatchOptions options) {
  return std::make_shared<Patch>(std::move(source), std::move(target), options);
}

PatchPtr ClonePatch(std::shared_ptr<model::PathSyncSource> source, std::shared_ptr<model::PathSyncTarget> target, const PatchPtr& origin) {
  // Move detection is off here, so Enqueue files each copy straight into the tree and nothing
  // waits for Filter.
  auto p = NewPatch(std::move(source), std::move(target), PatchOptions{false, true});
  if (!origin) return p;
  // Only what is filed in the origin's tree is copied; creations and deletions still in its side
  // maps are not walked. Each operation is cloned because Enqueue attaches it to the new patch,
  // which must not detach the origin's own.
  for (const auto& op : origin->OperationsByType({})) p->Enqueue(op->Clone());
  return p;
}

// ---- identity, stamp, endpoints -------------------------------------------------

std::string Patch::GetUUID() const {
  std::lock_guard l(mu_);
  return uuid_;
}

void Patch::SetUUID(const std::string& u) {
  std::lock_guard l(mu_);
  uuid_ = u;
}

rt::Time Patch::GetStamp() const {
  std::lock_guard l(mu_);
  return mTime_;
}

void Patch::Stamp(rt::Time t) {
  std::lock_guard l(mu_);
  mTime_ = t;
}

// Reads and replaces in one call: a null argument only reads, so an endpoint cannot be cleared
// this way. The returned pointer keeps the endpoint alive after the mutex is released, even if
// another thread replaces it.
std::shared_ptr<model::PathSyncSource> Patch::Source(const std::shared_ptr<model::PathSyncSource>& newSource) {
  std::lock_guard l(mu_);
  if (newSource) source_ = newSource;
  return source_;
}

std::shared_ptr<model::PathSyncTarget> Patch::Target(const std::shared_ptr<model::PathSyncTarget>& newTarget) {
  std::lock_guard l(mu_);
  if (newTarget) target_ = newTarget;
  return target_;
}

// Source() takes mu_, which is not recursive, so this must not be called with mu_ held. The same
// goes for targetURI and for the log fields, Stats and String built on them.
std::string Patch::sourceURI() {
  auto s = Source();
  return s ? s->GetEndpointInfo().URI : std::string();
}

std::string Patch::targetURI() {
  auto t = Target();
  return t ? t->GetEndpointInfo().URI : std::string();
}

log::Field Patch::ZapSource() { return log::String("source", sourceURI()); }

log::Field Patch::ZapTarget() { return log::String("target", targetURI()); }

// ---- channels, statuses, end ------------------------------------------------------

void Patch::SetupChannels(rt::Chan<model::Status> status, DoneChan done, std::shared_ptr<model::Command> cmd) {
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard l(mu_);
    statusChan_ = std::move(status);
    doneChan_ = std::move(done);
    cmd_ = std::move(cmd);
    if (!closeLock_) closeLock_ = std::make_shared<std::mutex>();
    lock = closeLock_;
  }
  // mu_ is released before this lock is taken, as in Status and Done, so the two mutexes have no
  // order that could deadlock.
  std::lock_guard c(*lock);
  // Reopens a patch that an earlier Done closed; otherwise Status would go on dropping everything
  // issued to the new channel.
  closing_ = false;
}

void Patch::SetSessionData(const rt::Context& providerContext, bool silentSession) {
  std::lock_guard l(mu_);
  // This context is also the switch for real sessions: without it StartSession, FlushSession and
  // FinishSession leave the target's session provider alone.
  sessionProviderContext_ = providerContext;
  sessionSilent_ = silentSession;
}

void Patch::SetLockSessionData(const rt::Context& providerContext, const std::string& lockSession) {
  std::lock_guard l(mu_);
  lockSessionProviderContext_ = providerContext;
  lockSession_ = lockSession;
}

void Patch::SkipFilterToTarget(bool skip) {
  std::lock_guard l(mu_);
  skipFilterToTarget_ = skip;
}

std::function<void()> Patch::PostFilter(std::function<void()> f) {
  std::lock_guard l(mu_);
  if (f) postFilter_ = std::move(f);
  return postFilter_;
}

void Patch::Status(const model::Status& s) {
  rt::Chan<model::Status> ch;
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard l(mu_);
    mTime_ = rt::Now();
    // A later status without error leaves the recorded error standing; SetError replaces it, and
    // CleanErrors empties it that way.
    if (s.IsError()) patchError_ = s.Error();
    ch = statusChan_;
    lock = closeLock_;
  }
  // Without a channel the stamp and the error are still recorded; only the relay is skipped.
  if (!ch || !lock) return;
  {
    // Whether the patch is closing is decided when the status is issued, so
    // a status issued just before Done is still relayed.
    std::lock_guard c(*lock);
    if (closing_) return;
    // With nothing ahead of it, a status the channel takes at once needs no
    // relay task.
    if (!relaying_ && ch.TrySend(s)) return;
    // The channel travels with its status, so one queued before a new SetupChannels still goes to
    // the channel it was issued for.
    relayQueue_.emplace_back(ch, s);
    if (relaying_) return;
    // Set under the same lock as the queueing, before the task starts, so a second worker arriving
    // now only appends and does not start another relay that could overtake this one.
    relaying_ = true;
  }
  // Workers never wait for the reader: one relay task drains the queue.
  auto self = shared_from_this();
  // The captured self keeps the patch alive until the relay ends, since relayStatuses works on its
  // members.
  rt::Go([self, this, lock] { relayStatuses(lock); });
}

// Sends outside the lock, so workers can keep queueing while the reader is slow. relaying_ stays
// true during the send, which makes Done wait for the status in flight as well as for the queued
// ones.
void Patch::relayStatuses(std::shared_ptr<std::mutex> lock) {
  for (;;) {
    std::pair<rt::Chan<model::Status>, model::Status> next;
    {
      std::lock_guard c(*lock);
      // Finding the queue empty and clearing relaying_ happen under one lock. A status issued at
      // that moment is therefore either seen by this loop or finds relaying_ false and starts a
      // new relay; none is left stranded in the queue.
      if (relayQueue_.empty()) {
        relaying_ = false;
        relayIdle_.notify_all();
        return;
      }
      next = std::move(relayQueue_.front());
      relayQueue_.pop_front();
    }
    next.first.Send(std::move(next.second));  // false once the channel is closed: dropped
  }
}

rt::Error Patch::SetPatchError(const rt::Error& e) {
  // Status stores the error as well as relaying it, so no separate SetError is needed.
  Status(model::ProcessingStatus(e.Message()).SetError(e));
  return e;
}

void Patch::SetError(const rt::Error& e) {
  std::lock_guard l(mu_);
  patchError_ = e;
}

rt::Error Patch::GetError() const {
  std::lock_guard l(mu_);
  return patchError_;
}

void Patch::SetHooks(PatchHooks hooks) {
  std::lock_guard l(mu_);
  // The done hook is taken out and kept apart because Done consumes it once, while the other hooks
  // are read again for each operation.
  onDone_ = std::exchange(hooks.done, {});
  // An immutable shared snapshot: workers copy the pointer under mu_ and call the hook after
  // releasing it. A hook may thus use patch methods that lock mu_, and a later SetHooks does not
  // pull the functions from under a running call.
  checks_ = std::make_shared<const PatchHooks>(std::move(hooks));
}

bool Patch::StillApplies(const rt::Context& ctx, const OperationPtr& op, std::optional<model::ExpectedTarget>* expected) {
  std::shared_ptr<const PatchHooks> h;
  {
    std::lock_guard l(mu_);
    h = checks_;
  }
  return !h || !h->stillApplies || h->stillApplies(*this, ctx, op, expected);
}

void Patch::TargetChanged(const rt::Context& ctx, const OperationPtr& op) {
  std::shared_ptr<const PatchHooks> h;
  {
    std::lock_guard l(mu_);
    h = checks_;
  }
  if (h && h->targetChanged) h->targetChanged(*this, ctx, op);
}

void Patch::Done() {
  std::function<void(Patch&)> onDone;
  {
    std::lock_guard l(mu_);
    // Emptied under the lock, so a second Done finds nothing to run.
    onDone = std::exchange(onDone_, {});
  }
  // Called without the lock and before closing_ is set, so the hook can still issue statuses and
  // have them relayed.
  if (onDone) onDone(*this);
  DoneChan ch;
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard l(mu_);
    mTime_ = rt::Now();
    ch = doneChan_;
    lock = closeLock_;
  }
  if (!ch) return;
  if (lock) {
    // Statuses issued before the end reach the owner before the done notice,
    // so the patch's summary is the last word; later ones are dropped.
    std::unique_lock c(*lock);
    closing_ = true;
    // The wait gives up the lock, which the relay needs to drain the queue. It lasts until each
    // queued status has been taken or its channel closed, so the owner must keep reading statuses
    // until the done notice arrives.
    relayIdle_.wait(c, [this] { return !relaying_; });
  }
  ch.Send(shared_from_this());
}

// ---- sessions ------------------------------------------------------------------------

rt::Result<std::shared_ptr<::tree::IndexationSession>> Patch::StartSession(const model::NodePtr& rootNode) {
  rt::Context ctx;
  bool silent;
  {
    std::lock_guard l(mu_);
    ctx = sessionProviderContext_;
    silent = sessionSilent_;
  }
  // Target() locks mu_ itself, hence the copies taken in the closed scope above. Both a provider
  // and a session context are needed for a real session.
  if (auto sp = model::As<model::SessionProvider>(Target()); sp && ctx) return sp->StartSession(ctx, rootNode, silent);
  auto s = std::make_shared<::tree::IndexationSession>();
  s->set_uuid("fake-session");
  s->set_description("Noop Session");
  return s;
}

rt::Error Patch::FlushSession(const std::string& sessionUuid) {
  rt::Context ctx;
  {
    std::lock_guard l(mu_);
    ctx = sessionProviderContext_;
  }
  if (auto sp = model::As<model::SessionProvider>(Target()); sp && ctx) return sp->FlushSession(ctx, sessionUuid);
  return {};
}

rt::Error Patch::FinishSession(const std::string& sessionUuid) {
  rt::Context ctx, lockCtx;
  std::string lockSession;
  {
    std::lock_guard l(mu_);
    ctx = sessionProviderContext_;
    lockCtx = lockSessionProviderContext_;
    lockSession = lockSession_;
  }
  auto target = Target();
  rt::Error err;
  if (auto sp = model::As<model::SessionProvider>(target); sp && ctx) err = sp->FinishSession(ctx, sessionUuid);
  // Unlocking does not depend on the outcome of the session, so a failed finish does not by itself
  // leave the branch locked. An empty lock session means there is nothing to unlock.
  if (auto lp = model::As<model::LockBranchProvider>(target); lp && !lockSession.empty()) {
    log::Logger(lockCtx).Info("Unlocking branch with session " + lockSession);
    return lp->UnlockBranch(lockCtx, lockSession);
  }
  return err;
}

// ---- operations ---------------------------------------------------------------------

void Patch::Enqueue(const OperationPtr& op) {
  if (!op) return;
  // Ignored paths are dropped before being attached, so the operation is left untouched and no
  // count will include it.
  if (auto t = Target(); t && model::Ignores(*t, op->GetRefPath())) return;
  // shared_from_this throws unless a shared_ptr already owns the patch, so operations cannot be
  // queued from the constructor or on a patch built on the stack.
  op->AttachToPatch(shared_from_this());
  const std::string ref = op->GetRefPath();
  switch (op->Type()) {
    case OpCreateFile:
      if (options_.MoveDetection) {
        // The side maps hold one operation per path: a second creation of the same file replaces
        // the first.
        createFiles[ref] = op;
      } else {
        root_->QueueOperation(op);
      }
      break;
    case OpCreateFolder:
      if (options_.MoveDetection) {
        createFolders[ref] = op;
      } else {
        root_->QueueOperation(op);
      }
      break;
    case OpDelete:
      if (options_.MoveDetection) {
        deletes[ref] = op;
      } else {
        root_->QueueOperation(op);
      }
      break;
    // Set aside whatever the options are, so Size, Stats and OperationsByType do not see these
    // unless they are filed in the tree later.
    case OpRefreshUuid: refreshUUIDs.push_back(op); break;
    case OpUpdateFile:
    case OpMoveFolder:
    case OpMoveFile:
    case OpConflict:
    case OpDeleteMeta:
    case OpCreateMeta:
    case OpUpdateMeta: root_->QueueOperation(op); break;
    default: break;  // attached, not filed
  }
}

void Patch::WalkOperations(const std::vector<OperationType>& opTypes, const OpWalker& callback) {
  root_->WalkOperations(opTypes, callback);
}

std::vector<OperationPtr> Patch::OperationsByType(const std::vector<OperationType>& types, bool) {
  // Counted first: grown by doubling, the list of a whole patch held up to
  // twice its size (and three halves while it moved) at the run's peak.
  size_t n = 0;
  // A node can hold up to three operations: path, data and conflict. The count only sizes the
  // reservation; the walk below decides what is returned.
  root_->Walk([&](const TreeNodePtr& t) {
    n += filterByTypes(types, t->PathOperation()) + filterByTypes(types, t->DataOperation()) + filterByTypes(types, t->Conflict());
    return false;
  });
  std::vector<OperationPtr> out;
  out.reserve(n);
  root_->WalkOperations(types, [&](const OperationPtr& o) { out.push_back(o); });
  return out;
}

int Patch::Size() {
  int n = 0;
  root_->WalkOperations({}, [&](const OperationPtr&) { ++n; });
  return n;
}

bool Patch::HasTransfers() {
  int cached = hasTransfers_.load();
  // A known answer is returned as it is, even if operations were queued since, so the first call
  // belongs after the tree is filled.
  if (cached == 1 || cached == 2) return cached == 1;
  // Content can move only when the source and the target both handle data; otherwise file
  // creations count as plain operations.
  if (!model::As<model::DataSyncSource>(Source()) || !model::As<model::DataSyncTarget>(Target())) {
    hasTransfers_ = 2;
    return false;
  }
  bool has = false;
  auto found = [&](const OperationPtr&) { has = true; };
  root_->WalkToFirstOperations(OpCreateFile, found);
  if (!has) root_->WalkToFirstOperations(OpUpdateFile, found);
  hasTransfers_ = has ? 1 : 2;
  return has;
}

int64_t Patch::ProgressTotal() {
  std::map<OperationType, int64_t> byState[3];
  return countOperations(byState, true);
}

HasErrorsResult Patch::HasErrors() {
  HasErrorsResult r;
  if (auto e = GetError(); !e.ok()) r.errs.push_back(e);
  root_->WalkOperations({}, [&](const OperationPtr& o) {
    if (auto e = o->Error(); !e.ok()) {
      // An operation with its own error gives one entry even when it is a conflict; the conflict
      // message is for those without one.
      r.errs.push_back(e);
    } else if (o->Type() == OpConflict) {
      r.errs.push_back(rt::Errorf("conflict on path {}", o->GetRefPath()));
    }
  });
  r.has = !r.errs.empty();
  return r;
}

void Patch::CleanErrors() {
  SetError({});
  // Conflicts still show in HasErrors afterwards, because they are recognised by their type and
  // not by a stored error.
  root_->WalkOperations({}, [](const OperationPtr& o) { o->CleanError(); });
}

int64_t Patch::countOperations(std::map<OperationType, int64_t> (&byState)[3], bool withProgress) {
  // Only the progress asks whether there are transfers: the answer is kept,
  // and statistics are read of patches still being filled.
  const bool transfers = withProgress && HasTransfers();
  int64_t progress = 0;
  root_->WalkOperations({}, [&](const OperationPtr& o) {
    const OperationType t = o->Type();
    // Indexes byState: 0 processed, 1 error, 2 pending. Processed is tested first, so a conflict
    // already processed no longer counts as an error.
    int k = 2;  // pending
    if (o->IsProcessed()) {
      k = 0;
    } else if (auto st = o->GetStatus(); (st && st->IsError()) || t == OpConflict) {
      k = 1;
    }
    byState[k][t]++;
    // Without transfers each operation weighs one, whatever its type or state.
    if (!transfers) {
      ++progress;
      return;
    }
    // With transfers, files weigh their size and structural operations one: a new folder, a
    // 1000-byte file and a deletion give 1 + 1000 + 1 = 1002, against 3 without transfers.
    // Conflicts and metadata add nothing. Processed operations are included, so finishing one does
    // not shrink the total.
    switch (t) {
      case OpCreateFile:
      case OpUpdateFile:
        if (auto n = o->GetNode()) progress += n->size();
        break;
      case OpCreateFolder:
      case OpMoveFolder:
      case OpMoveFile:
      case OpDelete: progress += 1; break;
      default: break;
    }
  });
  return progress;
}

namespace {

// Named by operation type, with their "Total".
std::map<std::string, int64_t> Named(const std::map<OperationType, int64_t>& byType) {
  // "Total" is created by the first entry, so an empty state gives an empty map and Stats can
  // leave its key out. Two creations and one deletion give a "Total" of 3.
  std::map<std::string, int64_t> out;
  for (const auto& [t, n] : byType) {
    out[merger::String(t)] += n;
    out["Total"] += n;
  }
  return out;
}

}  // namespace

Patch::Progress Patch::ProgressAndPending() {
  std::map<OperationType, int64_t> byState[3];
  Progress p;
  p.total = countOperations(byState, true);
  p.pending = Named(byState[2]);
  return p;
}

nlohmann::ordered_json Patch::Stats() {
  // Counted by type during the walk, named once after it.
  std::map<OperationType, int64_t> byState[3];
  (void)countOperations(byState, false);  // only the counts are used
  const std::map<std::string, int64_t> processed = Named(byState[0]), errors = Named(byState[1]), pending = Named(byState[2]);
  auto toJSON = [](const std::map<std::string, int64_t>& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  };
  // Keys in byte order: Errors, Pending, Processed, Source, Target, Type.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!errors.empty()) j["Errors"] = toJSON(errors);
  if (!pending.empty()) j["Pending"] = toJSON(pending);
  if (!processed.empty()) j["Processed"] = toJSON(processed);
  j["Source"] = sourceURI();
  j["Target"] = targetURI();
  j["Type"] = "TreePatch";
  return j;
}

std::string Patch::String() { return sourceURI() + "\n" + root_->PrintTree(); }

nlohmann::ordered_json Patch::MarshalJSON() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (auto e = GetError(); !e.ok()) j["Error"] = e.Message();
  j["Root"] = root_->MarshalJSON();
  j["Stats"] = Stats();
  return j;
}

// ---- branches ---------------------------------------------------------------------------

std::vector<std::string> Patch::collectBranches(const std::vector<std::string>& folders) const {
  // Six folders below a/b become the single branch a/b, while five are listed one by one. A prefix
  // that is empty or "." would stand for the whole tree, so the separate folders are kept then.
  if (folders.size() > 5) {
    std::string prefix = mtree::CommonPrefix('/', folders);
    if (!prefix.empty() && prefix != ".") return {prefix};
  }
  return folders;
}

namespace {

std::string folderOf(const std::string& ref) {
  std::string d = rt::path::Dir(ref);
  // The root is written as an empty string: a/b.txt gives a, and a top-level b.txt, whose
  // directory is ".", gives "".
  return d == "." ? std::string() : d;
}

}  // namespace

std::vector<std::string> Patch::BranchesWithOperations(const std::shared_ptr<model::Endpoint>&) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  root_->WalkToFirstOperations(OpUnknown, [&](const OperationPtr& o) {
    if (o->IsProcessed()) return;
    std::string d = folderOf(o->GetRefPath());
    // The set filters out repeated folders while the vector keeps the order of the walk.
    if (seen.insert(d).second) folders.push_back(d);
  });
  return collectBranches(folders);
}

std::vector<std::string> Patch::processedBranches(const std::shared_ptr<model::Endpoint>& endpoint,
                                                     const std::vector<OperationPtr>& ops) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  const std::string uri = endpoint ? endpoint->GetEndpointInfo().URI : std::string();
  auto add = [&](const std::string& p) {
    std::string d = folderOf(p);
    if (seen.insert(d).second) folders.push_back(d);
  };
  for (const auto& o : ops) {
    if (!o->IsProcessed()) continue;
    auto t = o->Target();
    // Endpoints are compared by URI, so two objects for the same endpoint match.
    if (!t || t->GetEndpointInfo().URI != uri) continue;
    add(o->GetRefPath());
    // A move changes two folders: moving a/x to b/x adds both b and a.
    if (o->IsTypeMove()) add(o->GetMoveOriginPath());
  }
  return collectBranches(folders);
}

std::pair<std::shared_ptr<model::PathSyncSource>, bool> Patch::CachedBranchFromEndpoint(const rt::Context& ctx,
                                                                                            const std::shared_ptr<model::Endpoint>& endpoint) {
  auto branches = BranchesWithOperations(endpoint);
  if (branches.empty()) return {nullptr, false};
  auto provider = model::As<model::CachedBranchProvider>(endpoint);
  if (!provider) return {nullptr, false};
  auto logger = log::Logger(ctx);
  // More than five branches remain only when they share no usable prefix, and that list may be
  // long, so only its size is logged.
  if (branches.size() <= 5) {
    logger.Info("Loading branches in cache", log::Any("branches", branches));
  } else {
    logger.Info("Loading branches in cache", log::Int("count", static_cast<int64_t>(branches.size())));
  }
  return {provider->GetCachedBranches(ctx, branches), true};
}

}  // namespace tulvo::merger

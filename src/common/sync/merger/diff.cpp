/*
 * Compares the trees of two endpoints and turns the differences into patches. Compute loads both
 * trees in parallel, then mergeNodes walks them together and sorts what differs into nodes missing
 * on the left, nodes missing on the right, and conflicts. The conversions read these three lists,
 * so Compute has to finish first; solveConflicts shortens the conflict list for whatever reads it
 * afterwards. Paths that a source could not read are kept apart, so they are not mistaken for
 * deleted or missing ones.
 */
#include "common/sync/merger/diff.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/log/log.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace tulvo::merger {

namespace {

std::string uriOf(const std::shared_ptr<model::PathSyncSource>& ep) { return ep ? ep->GetEndpointInfo().URI : std::string(); }

// "//docs/a/" becomes "docs/a/" and "/" becomes an empty string; slashes at the end are kept.
std::string trimLeadingSlashes(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && s[b] == '/') ++b;
  return s.substr(b);
}

// The record's fields in order, as a default field-by-field dump prints them.
std::string statText(const model::EndpointRootStat& s) {
  // The doubled braces print one literal brace each, so the ten values stand in a single pair of
  // braces, separated by spaces.
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {}}}", s.HasChildrenInfo, s.HasSizeInfo, s.Size, s.Folders, s.Files, s.PgSize,
                     s.PgChildren, s.PgFolders, s.PgFiles, s.LastPg);
}

// Whether path, or a folder above it, is in unread.
bool isUnread(const std::set<std::string>& unread, const std::string& path) {
  if (unread.empty()) return false;
  // Works on a copy without outer slashes, so "/a/b/" is looked up as "a/b".
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  // Cuts one segment per turn: for a/b/c it looks up a/b/c, then a/b, then a. Whole segments are
  // compared, so an unread a does not cover ab.
  for (;;) {
    if (unread.count(p)) return true;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    p.resize(slash);
  }
}

// Runs fn when the scope ends, whichever way.
template <class F>
struct OnExit {
  // Must not throw: it runs inside a destructor, where an escaping exception ends the program.
  F fn;
  ~OnExit() { fn(); }
};
// Lets a guard be written as OnExit name{lambda}, since the type of a lambda cannot be spelled
// out.
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

// The trees start empty rather than null, so they can be used before Compute has replaced them.
TreeDiff::TreeDiff(rt::Context ctx, std::shared_ptr<model::PathSyncSource> left, std::shared_ptr<model::PathSyncSource> right)
    : left_(std::move(left)), right_(std::move(right)), ctx_(std::move(ctx)), lTree_(NewTree()), rTree_(NewTree()) {}

TreeDiffPtr newTreeDiff(const rt::Context& ctx, std::shared_ptr<model::PathSyncSource> left, std::shared_ptr<model::PathSyncSource> right) {
  auto d = std::make_shared<TreeDiff>(ctx, left, right);
  // Metadata is compared when the left can provide it and the right can receive it. With one half
  // missing, the loaders are given no namespaces.
  auto provider = model::As<model::MetadataProvider>(left);
  auto receiver = model::As<model::MetadataReceiver>(right);
  if (provider && receiver) {
    auto [metas, ok] = provider->ProvidesMetadataNamespaces();
    if (ok) d->SetIncludeMetas(std::move(metas));
  }
  return d;
}

DiffPtr NewDiff(const rt::Context& ctx, std::shared_ptr<model::PathSyncSource> left, std::shared_ptr<model::PathSyncSource> right) {
  return newTreeDiff(ctx, std::move(left), std::move(right));
}

// ---- channels and statuses ---------------------------------------------------------

void TreeDiff::SetupChannels(rt::Chan<model::Status> status, rt::Chan<bool> done, std::shared_ptr<model::Command> cmd) {
  // Call this before Compute, which fetches the status channel once for both loaders; a channel
  // set later would not reach them.
  std::lock_guard l(chanMu_);
  statusChan_ = std::move(status);
  doneChan_ = std::move(done);
  cmd_ = std::move(cmd);
}

rt::Chan<model::Status> TreeDiff::statusChannel() const {
  std::lock_guard l(chanMu_);
  return statusChan_;
}

void TreeDiff::Status(const model::Status& status) {
  // The send works on a copy, after the mutex is released. If it has to wait for a reader, other
  // users of the channels are not held up.
  if (auto ch = statusChannel()) ch.Send(status);
}

void TreeDiff::Done(bool finished) {
  rt::Chan<bool> ch;
  {
    std::lock_guard l(chanMu_);
    // Copied in a scope of its own for the same reason: the mutex is free again before the send.
    ch = doneChan_;
  }
  if (ch) ch.Send(finished);
}

// ---- statistics and text -------------------------------------------------------------

nlohmann::ordered_json TreeDiff::Stats() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["EndpointLeft"] = uriOf(left_);
  j["EndpointRight"] = uriOf(right_);
  j["conflicts"] = static_cast<int64_t>(conflicts_.size());
  j["missingLeft"] = static_cast<int64_t>(missingLeft_.size());
  j["missingRight"] = static_cast<int64_t>(missingRight_.size());
  return j;
}

std::string TreeDiff::String() {
  std::string out;
  if (!missingLeft_.empty()) {
    out += "\n missingLeft : ";
    for (const auto& n : missingLeft_) out += "\n " + n->GetPath();
  }
  if (!missingRight_.empty()) {
    out += "\n missingRight : ";
    for (const auto& n : missingRight_) out += "\n " + n->GetPath();
  }
  if (!conflicts_.empty()) {
    out += "\n Diverging conflicts : ";
    // A conflict without a left node prints as an empty entry.
    for (const auto& c : conflicts_) out += "\n " + (c->NodeLeft ? c->NodeLeft->path() : std::string());
  }
  return out;
}

// ---- computing -------------------------------------------------------------------------

rt::Error TreeDiff::Compute(const std::string& root, rt::Chan<bool> lock, const RootStats& rootStats,
                            const std::vector<std::string>& ignores) {
  // Last of all: signal the end, then wait until the owner has read every status.
  OnExit finish{[&] {
    // This guard is declared first, so it is destroyed last, after the other locals of Compute. It
    // runs on every return, the early errors included, so an owner waiting for the end is not left
    // hanging.
    Done(true);
    if (lock) lock.Recv();
  }};
  if (!left_ || !right_) return rt::Error::New("cannot compute a diff without both endpoints");

  lTree_ = NewTree();
  rTree_ = NewTree();
  lUnread_.clear();
  rUnread_.clear();
  // Both loaders may fail at the same time, and this mutex guards the list they share. The trees
  // and unread sets need none, because each loader writes to its own.
  std::mutex errsMu;
  std::vector<rt::Error> errs;
  const auto statusChan = statusChannel();

  auto loader = [&](const std::string& logId, const std::shared_ptr<model::PathSyncSource>& ep, TreeNodePtr& slot,
                    std::set<std::string>& unread) {
    const rt::Time start = rt::Now();
    // Filled once the tree is loaded. The message sent by the guard below reads it by reference,
    // so after a failure the text still goes out, with an empty hash. It must be declared before
    // the guard to outlive it.
    std::string h;
    const std::string uri = uriOf(ep);
    OnExit loaded{[&] {
      if (statusChan) {
        statusChan.Send(model::ProcessingStatus(fmt::format("[{}] Snapshot loaded in {} - Root Hash is {}", logId,
                                                            rt::FormatDuration(rt::Since(start)), h))
                            .SetEndpoint(uri));
      }
    }};
    if (statusChan) statusChan.Send(model::ProcessingStatus(fmt::format("[{}] Loading snapshot", logId)).SetEndpoint(uri));
    auto load = TreeNodeFromSource(ep, root, ignores, includeMetas_, statusChan);
    // The tree and the unread paths are stored before the error is looked at, so a failed load
    // leaves in place whatever was collected.
    slot = load.root;
    unread.insert(load.unread.begin(), load.unread.end());
    if (!load.err.ok()) {
      std::lock_guard l(errsMu);
      errs.push_back(load.err);
      return;
    }
    h = slot->GetHash();
  };

  rt::WaitGroup wg;
  wg.Go([&] { loader("left", left_, lTree_, lUnread_); });
  wg.Go([&] { loader("right", right_, rTree_, rUnread_); });
  wg.Wait();

  // Stops before the comparison, since nodes absent from a tree that failed to load would look
  // like missing ones. If both sides failed, the error stored first is returned.
  if (!errs.empty()) return errs.front();

  Status(model::ProcessingStatus("Computing diff between snapshots"));

  // Optional cross-check for callers that know what the roots should hold. It has to come before
  // mergeNodes, which would take a tree that wrongly came back empty for missing content.
  if (!rootStats.empty()) {
    TULVO_RETURN_IF_ERROR(checkRootStats("left", left_, lTree_, root, rootStats));
    TULVO_RETURN_IF_ERROR(checkRootStats("right", right_, rTree_, root, rootStats));
  }

  mergeNodes(lTree_, rTree_);

  if (!lUnread_.empty() || !rUnread_.empty()) {
    log::Logger(ctx_).Warn("Diff leaves alone the paths that could not be read", log::Int("left", static_cast<int64_t>(lUnread_.size())),
                           log::Int("right", static_cast<int64_t>(rUnread_.size())));
  }
  log::Logger(ctx_).Info("Diff Stats", log::Any("s", Stats()));
  Status(model::ProcessingStatus(fmt::format("Diff contents: missing left {} - missing right {}", missingLeft_.size(), missingRight_.size())));
  return {};
}

rt::Error TreeDiff::checkRootStats(const std::string& side, const std::shared_ptr<model::PathSyncSource>& ep, const TreeNodePtr& tree,
                                   const std::string& root, const RootStats& rootStats) {
  auto it = rootStats.find(uriOf(ep));
  // Statistics are looked up by endpoint URI. With no entry, a null one or one that is not known,
  // there is nothing to compare and the check passes.
  if (it == rootStats.end() || !it->second || !it->second->IsKnown()) return {};
  const auto& stat = *it->second;
  auto compare = tree->ChildByPath(trimLeadingSlashes(root));
  // One kind of contradiction counts: the statistics report content, but the tree has no root node
  // or no children under it. Differing numbers, or a filled tree with empty statistics, pass.
  if ((!compare || compare->SortedChildren().empty()) && !stat.IsEmpty()) {
    std::string dump = "==> " + side + " stats : " + statText(stat) + "\n";
    dump += "==> " + side + " tree :\n";
    dump += tree->PrintTree();
    std::fwrite(dump.data(), 1, dump.size(), stdout);
    std::fflush(stdout);
    return rt::Error::New("unexpected error : endpoints stat and collected children discrepancy");
  }
  return {};
}

void TreeDiff::mergeNodes(const TreeNodePtr& left, const TreeNodePtr& right) {
  // Equal hashes end the walk for this whole branch, so the cost follows the number of differences
  // and not the size of the trees.
  if (left->GetHash() == right->GetHash()) return;

  auto conflict = [&](ConflictType t) {
    conflicts_.push_back(std::make_shared<DiffConflict>(DiffConflict{t, left->GetNode(), right->GetNode()}));
  };
  // A pair of nodes gives at most one conflict, the first that applies. Apart from metadata, the
  // walk then goes on below: with a file x on the left and a folder x holding in on the right, x
  // is a type conflict and x/in still lands in missingLeft_.
  if (left->GetType() != right->GetType()) {
    conflict(ConflictNodeType);
  } else if (left->GetType() == NodeType_METADATA) {
    // Checked before the uuids: a pseudo node's uuid is its parent's, which
    // differs between endpoints, and a changed value must stay a metadata
    // change (a folder uuid conflict would drop it, or even have the uuid
    // refresher write a folder marker at the pseudo node's path).
    conflict(ConflictMetaChanged);
    return;
  } else if (left->GetType() != ::tree::LEAF && !left->SameUuid(*right)) {
    conflict(ConflictFolderUUID);
  } else if (left->GetType() == ::tree::LEAF && !left->SameEtag(*right)) {
    conflict(ConflictFileContent);
  }

  // One pass over both sorted child lists, matched by label.
  ZipChildren(
      left, right, [this](const TreeNodePtr& l, const TreeNodePtr& r) { mergeNodes(l, r); },
      [this](const TreeNodePtr& l) {
        // The right may well have this node if it could not read the path or a folder above it, so
        // nothing is reported then. Otherwise Enqueue adds the node together with what lies below
        // it.
        if (!isUnread(rUnread_, l->GetPath())) l->Enqueue(missingRight_);
      },
      [this](const TreeNodePtr& r) {
        // The mirror case: what the right alone has is missing on the left, unless the left could
        // not read it.
        if (!isUnread(lUnread_, r->GetPath())) r->Enqueue(missingLeft_);
      });
}

// ---- patches ------------------------------------------------------------------------------

std::vector<model::NodePtr> TreeDiff::recordsOf(const std::vector<TreeNodePtr>& nodes) {
  std::vector<model::NodePtr> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n->GetNode());
  return out;
}

void TreeDiff::toMissing(const PatchPtr& patch, const std::vector<TreeNodePtr>& in, bool folders, bool removes) {
  for (const auto& tn : in) {
    // Metadata nodes have their own operation types and go through toMissingMeta.
    if (!tn || tn->GetType() == NodeType_METADATA) continue;
    OperationType t;
    model::EventType ev;
    // removes outranks folders: one pass then takes files and folders alike, while creations need
    // a pass for each.
    if (removes) {
      t = OpDelete;
      ev = model::EventRemove;
    } else if (folders) {
      if (tn->GetType() == ::tree::LEAF) continue;
      t = OpCreateFolder;
      ev = model::EventCreate;
    } else {
      if (tn->GetType() != ::tree::LEAF) continue;
      t = OpCreateFile;
      ev = model::EventCreate;
    }
    // The record only lives while the operation takes its fields.
    const model::NodePtr n = tn->GetNode();
    patch->Enqueue(NewCompactOperation(t, model::NodeToEventInfo(ctx_, n->path(), n, ev), n));
  }
}

void TreeDiff::toMissingMeta(const PatchPtr& patch, const std::vector<TreeNodePtr>& in, bool removes) {
  for (const auto& tn : in) {
    if (!tn || tn->GetType() != NodeType_METADATA) continue;
    const OperationType t = removes ? OpDeleteMeta : OpCreateMeta;
    const model::EventType& ev = removes ? model::EventRemove : model::EventCreate;
    const model::NodePtr n = tn->GetNode();
    patch->Enqueue(NewCompactOperation(t, model::NodeToEventInfo(ctx_, n->path(), n, ev), n));
  }
}

std::vector<DiffConflictPtr> TreeDiff::conflictsByType(ConflictType conflictType) const {
  std::vector<DiffConflictPtr> out;
  for (const auto& c : conflicts_) {
    // Matches keep the order in which the walk found them.
    if (c->Type == conflictType) out.push_back(c);
  }
  return out;
}

rt::Error TreeDiff::ToUnidirectionalPatch(model::DirectionType direction, const PatchPtr& patch) {
  if (!patch) return rt::Error::New("error while extracting unidirectional patch: no patch to fill");
  const std::vector<TreeNodePtr>* creations = nullptr;
  const std::vector<TreeNodePtr>* removals = nullptr;
  bool sendLeft = false;  // the sending side's node wins a content conflict
  // What the receiving side lacks is created there, and what the sending side lacks is removed
  // there. Going right, missingRight_ is created on the right and missingLeft_ deleted from it.
  // The receiver must also be a sync target.
  if (direction == model::DirectionRight && model::As<model::PathSyncTarget>(right_)) {
    creations = &missingRight_;
    removals = &missingLeft_;
    sendLeft = true;
  } else if (direction == model::DirectionLeft && model::As<model::PathSyncTarget>(left_)) {
    creations = &missingLeft_;
    removals = &missingRight_;
  } else {
    return rt::Error::New("error while extracting unidirectional patch. either left or right is not a sync target");
  }

  // Folders are enqueued before files, so a new file finds its parent in the patch, and deletions
  // follow the creations.
  toMissing(patch, *creations, true, false);
  toMissing(patch, *creations, false, false);
  toMissing(patch, *removals, false, true);
  toMissingMeta(patch, *creations, false);
  toMissingMeta(patch, *removals, true);

  auto update = [&](ConflictType ct, OperationType t) {
    for (const auto& c : conflictsByType(ct)) {
      const model::NodePtr& n = sendLeft ? c->NodeLeft : c->NodeRight;
      if (!n) continue;
      patch->Enqueue(std::make_shared<Operation>(t, model::NodeToEventInfo(ctx_, n->path(), n, model::EventCreate), n));
    }
  };
  // Content and metadata conflicts become updates with the sender's node. Type and folder uuid
  // conflicts give no operation here.
  update(ConflictFileContent, OpUpdateFile);
  update(ConflictMetaChanged, OpUpdateMeta);

  // The patch's statistics walk every operation: only when the line is written.
  if (auto logger = log::Logger(ctx_); logger.Enabled(log::Level::Info)) {
    logger.Info("Sending unidirectional patch", log::Any("patch", patch->Stats()));
  }
  return {};
}

// ---- parts of the two-way conversion ----------------------------------------------------------

void TreeDiff::solveConflicts(const rt::Context& ctx) {
  std::shared_ptr<model::UuidFoldersRefresher> refresher = model::As<model::UuidFoldersRefresher>(right_);
  // Must be noted before the fallback to the left, after which a set refresher no longer tells
  // which side it belongs to.
  bool refresherIsRight = static_cast<bool>(refresher);
  if (!refresher) refresher = model::As<model::UuidFoldersRefresher>(left_);
  std::vector<DiffConflictPtr> remaining;
  for (const auto& c : conflicts_) {
    if (c->Type == ConflictFolderUUID && refresher) {
      // The refresher's folder takes the other side's uuid.
      const model::NodePtr& n = refresherIsRight ? c->NodeLeft : c->NodeRight;
      // A folder leaves the list once its uuid was written. If the write fails or the other node
      // is missing, the conflict stays for the caller to deal with.
      if (n && refresher->UpdateFolderUuid(ctx, n).err.ok()) continue;
    }
    remaining.push_back(c);
  }
  conflicts_ = std::move(remaining);
}

rt::Result<std::pair<PatchPtr, PatchPtr>> TreeDiff::leftAndRightPatches(const std::shared_ptr<model::PathSyncTarget>& leftTarget,
                                                                                  const std::shared_ptr<model::PathSyncTarget>& rightTarget) {
  auto leftSource = model::As<model::PathSyncSource>(leftTarget);
  auto rightSource = model::As<model::PathSyncSource>(rightTarget);
  if (!leftSource || !rightSource) {
    return rt::Unexpected(rt::Error::New("two-way patches need both endpoints as sources and targets"));
  }
  const PatchOptions options{.MoveDetection = true, .NoRescan = false};
  // The left patch carries what the left has and the right lacks, aimed at the right; the right
  // patch is its mirror image. Both hold creations alone: without a snapshot, a one-sided node is
  // taken as new, not as deleted on the other side. Conflicts and metadata are not put in.
  auto leftPatch = NewPatch(leftSource, rightTarget, options);
  toMissing(leftPatch, missingRight_, true, false);
  toMissing(leftPatch, missingRight_, false, false);
  auto rightPatch = NewPatch(rightSource, leftTarget, options);
  toMissing(rightPatch, missingLeft_, true, false);
  toMissing(rightPatch, missingLeft_, false, false);
  return std::make_pair(leftPatch, rightPatch);
}

}  // namespace tulvo::merger

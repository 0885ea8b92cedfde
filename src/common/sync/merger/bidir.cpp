/*
 * Merges the changes of two sides into one patch whose operations carry a direction: what changed
 * on the left runs towards the right, and the reverse. The solvers get a left and a right tree
 * node for the same place. They clone operations into root_, register a conflict, or rewrite the
 * input trees and set inputsModified so that a further pass can merge the result. Enqueue guards
 * the way into root_ for everything but conflicts. keepBoth_ and settled_ carry decisions across
 * resetTree. Session calls are spread over both endpoints under one combined id.
 */
#include "common/sync/merger/bidir.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/tree/node.h"
#include "rt/path.h"
#include "rt/text.h"
#include "rt/url.h"
#include "rt/uuid.h"

namespace tulvo::merger {

namespace {

// Callers change the path or uuid of the result, so they need a node apart from the one an
// operation holds. A null input gives an empty node, which can be filled in without a check.
model::NodePtr copyOf(const model::NodePtr& n) {
  return n ? std::make_shared<::tree::Node>(tree::Clone(*n)) : std::make_shared<::tree::Node>();
}

nlohmann::ordered_json opJSON(const OperationPtr& o) { return o ? o->MarshalJSON() : nlohmann::ordered_json(nullptr); }

// The scheme of an endpoint URI; the text before ':' when it does not parse.
std::string schemeOf(const std::string& uri) {
  if (auto u = rt::url::Parse(uri)) return u->Scheme;
  auto colon = uri.find(':');
  return colon == std::string::npos ? std::string() : uri.substr(0, colon);
}

std::string uriOf(const std::shared_ptr<model::Endpoint>& ep) { return ep ? ep->GetEndpointInfo().URI : std::string(); }

// The character after the prefix must be '/': "a/b" is inside "a", "ab" is not. Both arguments
// need the same form of leading slash, which is why Touches passes them through relative() first.
bool isInside(const std::string& p, const std::string& branch) {
  return p == branch || (p.size() > branch.size() && p.compare(0, branch.size(), branch) == 0 && p[branch.size()] == '/');
}

std::string relative(const std::string& p) {
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  return p.substr(i);
}


}  // namespace

// A move counts by either end, so one that leaves path touches it just like one that arrives.
// Operations above path do not count: for path "a/b", a delete of "a/b/c" touches it and a delete
// of "a" does not.
bool Touches(const OperationPtr& op, const std::string& path) {
  if (!op) return false;
  const std::string p = relative(path);
  if (isInside(relative(op->GetRefPath()), p)) return true;
  return op->IsTypeMove() && isInside(relative(op->GetMoveOriginPath()), p);
}

BidirectionalPatch::BidirectionalPatch(rt::Context ctx, std::shared_ptr<model::PathSyncSource> source,
                                       std::shared_ptr<model::PathSyncTarget> target)
    : Patch(std::move(source), std::move(target), PatchOptions{}), ctx_(std::move(ctx)) {
  // The constructor's parameters have been moved into the base by now, so the URIs are read from
  // the members.
  ignoreUUIDConflicts = sameServer(uriOf(source_), uriOf(target_));
  initMatrix();
}

BidirectionalPatchPtr NewBidirectionalPatch(const rt::Context& ctx, const std::shared_ptr<model::Endpoint>& source,
                                            const std::shared_ptr<model::Endpoint>& target) {
  return std::make_shared<BidirectionalPatch>(ctx, model::As<model::PathSyncSource>(source), model::As<model::PathSyncTarget>(target));
}

bool BidirectionalPatch::sameServer(const std::string& leftURI, const std::string& rightURI) {
  auto l = rt::url::Parse(leftURI);
  auto r = rt::url::Parse(rightURI);
  if (!l || !r) return false;
  // Two router endpoints match whatever their hosts are. For web schemes the prefix test lets http
  // and https count as one server when the hosts are equal. A URI that does not parse never
  // matches.
  if (l->Scheme == "router" && r->Scheme == "router") return true;
  return rt::HasPrefix(l->Scheme, "http") && rt::HasPrefix(r->Scheme, "http") && l->Host == r->Host;
}

void BidirectionalPatch::resetTree() {
  {
    std::lock_guard l(mu_);
    uuid_ = rt::NewUUID();
    mTime_ = rt::Now();
  }
  root_ = NewTree();
  createFiles.clear();
  createFolders.clear();
  deletes.clear();
  refreshUUIDs.clear();
  hasTransfers_ = 0;
  // mergeDataOperations removes the edits these operations were made from, so another pass could
  // not derive them again. They go in last because Enqueue needs the new root_ and the emptied
  // lists. settled_ is left as it is for the same reason: its decisions hold for later passes too.
  for (const auto& op : keepBoth_) Enqueue(op);
}

// ---- enqueueing ------------------------------------------------------------------------

void BidirectionalPatch::Enqueue(const OperationPtr& op) {
  if (!op) return;
  // compareMoveSources found that both sides already agree at this destination, so a move to it
  // has nothing left to do.
  if (op->IsTypeMove() && settled_.contains(relative(op->GetRefPath()))) return;
  // True means the move has been dealt with, either filed or dropped, so the base class must not
  // queue it a second time.
  if (op->IsTypeMove() && fileAtDestination(op)) return;
  Patch::Enqueue(op);
}

// A tree node has room for one path operation, and a move is looked up here at its origin. When
// that place is held by an operation for the other direction, this move is filed at its
// destination instead. The two renames of mergeDataOperations meet here: both start at "a.txt" and
// go opposite ways, so the second is stored at "a-right.txt". False leaves the move to the base
// class.
bool BidirectionalPatch::fileAtDestination(const OperationPtr& op) {
  auto n = op->GetNode();
  if (!n) return false;
  auto origin = root_->ChildByPath(n->path());
  if (!origin || origin == root_ || !origin->PathOperation() || origin->PathOperation() == op) return false;
  if (origin->PathOperation()->GetDirection() == op->GetDirection()) return false;
  // Reported as handled without being filed: the move is dropped because the target ignores its
  // destination.
  if (auto t = Target(); t && model::Ignores(*t, op->GetRefPath())) return true;
  auto dest = root_->createNodeDeep(op->GetRefPath());
  if (dest->PathOperation()) return false;
  op->AttachToPatch(shared_from_this());
  dest->SetPathOperation(op);
  return true;
}

// Works on clones, so setting a direction here does not change the input trees, which a later pass
// may merge again. Without dir each clone keeps the direction it had.
void BidirectionalPatch::enqueueOperations(const TreeNodePtr& branch, std::optional<OperationDirection> dir) {
  if (!branch) return;
  std::vector<OperationPtr> ops;  // collected first: enqueueing must not change the walked tree
  branch->WalkOperations({}, [&](const OperationPtr& o) { ops.push_back(o); });
  for (const auto& o : ops) {
    auto c = o->Clone();
    if (o->Type() == OpConflict) {
      // A conflict's clone loses its reference path; keep the conflict's place.
      std::string p = o->GetRefPath();
      if (p.empty() && o->GetNode()) p = o->GetNode()->path();
      c->UpdateRefPath(p);
    }
    if (dir) c->SetDirection(*dir);
    Enqueue(c);
  }
}

void BidirectionalPatch::AdoptOperations(const BidirectionalPatchPtr& from) {
  if (!from) return;
  std::vector<OperationPtr> ops;
  from->Root()->WalkOperations({}, [&](const OperationPtr& o) { ops.push_back(o); });
  // Unlike enqueueOperations, this hands over the operations themselves, with their directions and
  // state.
  for (const auto& o : ops) Enqueue(o);
}

// A conflict blocks its own path and everything under it. With a conflict at "a/b", a change to
// "a/b/c" and a move out of "a/b" stay behind, while a change to "a/d" is taken over. The
// conflicts are only returned, not queued, so the caller decides what happens to them.
std::vector<OperationPtr> BidirectionalPatch::AdoptAllButConflicts(const BidirectionalPatchPtr& from) {
  std::vector<OperationPtr> ops, conflicts;
  if (!from) return conflicts;
  from->Root()->WalkOperations({}, [&](const OperationPtr& o) { (o->Type() == OpConflict ? conflicts : ops).push_back(o); });
  std::vector<std::string> held;
  for (const auto& c : conflicts) held.push_back(relative(c->GetRefPath()));
  for (const auto& o : ops) {
    if (std::none_of(held.begin(), held.end(), [&](const std::string& p) { return Touches(o, p); })) Enqueue(o);
  }
  return conflicts;
}

void BidirectionalPatch::AppendBranch(const rt::Context&, const PatchPtr& branch) {
  if (!branch) return;
  // No direction is passed, so the operations must already carry the right one.
  enqueueOperations(branch->Root());
}

void BidirectionalPatch::Filter(const rt::Context&, const std::vector<std::string>&) {}

// ---- sessions -------------------------------------------------------------------------------

rt::Result<std::shared_ptr<::tree::IndexationSession>> BidirectionalPatch::StartSession(const model::NodePtr& rootNode) {
  rt::Context ctx;
  bool silent;
  {
    // Held only while the fields are copied, so that no endpoint is called under the lock.
    std::lock_guard l(mu_);
    ctx = sessionProviderContext_;
    silent = sessionSilent_;
  }
  auto session = std::make_shared<::tree::IndexationSession>();
  // Without a provider context no endpoint session is opened. The returned session has no uuid,
  // and an empty id makes the later flush and finish calls do nothing.
  if (!ctx) {
    session->set_description("no-op");
    return session;
  }
  nlohmann::ordered_json recorded = nlohmann::ordered_json::object();
  if (auto sp = model::As<model::SessionProvider>(Source())) {
    auto s = sp->StartSession(ctx, rootNode, silent);
    if (!s) return s;
    if (*s) recorded["source"] = plainjson::ToPlainJSON(**s);
  }
  if (auto sp = model::As<model::SessionProvider>(Target())) {
    auto s = sp->StartSession(ctx, rootNode, silent);
    if (!s) return s;  // the source session stays open
    if (*s) recorded["target"] = plainjson::ToPlainJSON(**s);
  }
  // The uuid is a JSON object with a "source" and a "target" member, each the whole session of
  // that side. EachSideSession takes it apart again. A side without session support has no member,
  // and with neither side the uuid stays empty.
  if (!recorded.empty()) session->set_uuid(plainjson::Dump(recorded));
  return session;
}

namespace {

// The "Uuid" of the session recorded under key, or "" when there is none.
std::string sessionMember(const nlohmann::ordered_json& j, const char* key, bool& present) {
  // Tells a missing session apart from one without a "Uuid": the first is skipped by the caller,
  // the second is still called, with an empty id.
  present = false;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return {};
  present = true;
  auto u = it->find("Uuid");
  return u != it->end() && u->is_string() ? u->get<std::string>() : std::string();
}

}  // namespace

// Runs one session call on each side named in the composite session id.
template <typename Call>
rt::Error BidirectionalPatch::EachSideSession(const std::string& sessionUuid, Call call) {
  // An id that is empty, or not a JSON object, names no session on either side, so the call
  // succeeds without doing anything.
  if (sessionUuid.empty()) return {};
  auto j = plainjson::Parse(sessionUuid);
  if (!j || !j->is_object()) return {};
  rt::Context ctx;
  {
    std::lock_guard l(mu_);
    ctx = sessionProviderContext_;
  }
  rt::Error rightErr, leftErr;
  bool present;
  std::string id = sessionMember(*j, "target", present);
  // The target goes first, and its failure does not keep the source from being called, so one
  // broken side cannot leave the other's session open. If both fail, the target's error is
  // returned.
  if (auto sp = model::As<model::SessionProvider>(Target()); present && sp) rightErr = call(*sp, ctx, id);
  id = sessionMember(*j, "source", present);
  if (auto sp = model::As<model::SessionProvider>(Source()); present && sp) leftErr = call(*sp, ctx, id);
  return !rightErr.ok() ? rightErr : leftErr;
}

rt::Error BidirectionalPatch::FlushSession(const std::string& sessionUuid) {
  return EachSideSession(sessionUuid, [](model::SessionProvider& sp, const rt::Context& ctx, const std::string& id) {
    return sp.FlushSession(ctx, id);
  });
}

rt::Error BidirectionalPatch::FinishSession(const std::string& sessionUuid) {
  return EachSideSession(sessionUuid, [](model::SessionProvider& sp, const rt::Context& ctx, const std::string& id) {
    return sp.FinishSession(ctx, id);
  });
}

// ---- solvers --------------------------------------------------------------------------------

void BidirectionalPatch::ignore(const TreeNodePtr& left, const TreeNodePtr& right) {
  // Only logs. The pair is settled by queueing nothing, and the operations remain in the input
  // trees.
  if (left->PathOperation() || right->PathOperation()) {
    log::Logger(ctx_).Debug("Ignoring Change", log::Any("left", opJSON(left->PathOperation())), log::Any("right", opJSON(right->PathOperation())));
  }
}

void BidirectionalPatch::enqueueBoth(const TreeNodePtr& left, const TreeNodePtr& right) {
  enqueueOperations(left, OperationDirRight);
  enqueueOperations(right, OperationDirLeft);
}

void BidirectionalPatch::enqueueLeft(const TreeNodePtr& left, const TreeNodePtr&) { enqueueOperations(left, OperationDirRight); }

void BidirectionalPatch::enqueueRight(const TreeNodePtr&, const TreeNodePtr& right) { enqueueOperations(right, OperationDirLeft); }

void BidirectionalPatch::enqueueConflict(const TreeNodePtr& left, const TreeNodePtr& right, ConflictType t) {
  log::Logger(ctx_).Error("-- Unsolvable conflict!", log::Any("left", opJSON(left->PathOperation())),
                          log::Any("right", opJSON(right->PathOperation())));
  const std::string path = left->GetPath();
  unexpected.push_back(rt::Errorf("registered conflict at path {}", path));
  // A node can carry both kinds of operation; the path operation stands for the side when there is
  // one. Either may end up null if that side has neither.
  OperationPtr lop = left->PathOperation() ? left->PathOperation() : left->DataOperation();
  OperationPtr rop = right->PathOperation() ? right->PathOperation() : right->DataOperation();
  auto c = NewConflictOperation(left->GetNode(), t, lop, rop);
  c->UpdateRefPath(path);
  c->AttachToPatch(shared_from_this());
  root_->QueueOperation(c);  // no ignore test: a conflict is never dropped
}

// Queues creations for what source holds at path now, first the node itself and then, for a
// folder, everything below it. They go into root, one of the input trees, not into this patch, so
// a further pass has to carry them over. False means nothing was queued because path could not be
// read.
bool BidirectionalPatch::recreateBranch(const std::shared_ptr<model::PathSyncSource>& source, const std::string& path,
                                        const TreeNodePtr& root) {
  if (!source) return false;
  auto read = source->LoadNode(ctx_, path);
  if (!read || !*read) return false;
  auto creation = [&](const model::NodePtr& from, const std::string& p) {
    auto n = copyOf(from);
    n->set_path(p);
    const OperationType t = n->type() == ::tree::LEAF ? OpCreateFile : OpCreateFolder;
    // A new event, so that its scan node is the node as it is now.
    auto op = NewOperation(t, model::NodeToEventInfo(ctx_, p, n, model::EventCreate), n);
    op->AttachToPatch(shared_from_this());
    root->QueueOperation(op);
  };
  creation(*read, path);
  if ((*read)->type() == ::tree::LEAF) return true;
  (void)source->Walk(  // an entry that fails is skipped in the callback
      [&](const std::string& p, const model::NodePtr& walked, const rt::Error& err) {
        if (!err.ok() || !walked) return;  // an entry that failed is skipped
        std::string wp = walked->path().empty() ? p : walked->path();
        while (!wp.empty() && wp.front() == '/') wp.erase(0, 1);
        // The walk may report its starting folder too, which was queued before the walk began.
        if (wp.empty() || wp == path) return;
        creation(walked, wp);
      },
      path, true);
  return true;
}

// One side deleted a node that the other moved, and the move wins. If the left deleted "a" and the
// right moved it to "b", "b" is read where the move happened, both operations are cleared, and a
// creation of "b" is queued in the right tree, from where the next pass sends it left.
void BidirectionalPatch::reSyncTarget(const TreeNodePtr& left, const TreeNodePtr& right) {
  auto logger = log::Logger(ctx_);
  const bool leftDeletes = left->PathOperation() && left->PathOperation()->Type() == OpDelete;
  const TreeNodePtr& moveNode = leftDeletes ? right : left;
  OperationPtr move = moveNode->PathOperation();
  if (!move || !move->IsTypeMove()) return;
  const std::string target = move->GetRefPath();
  logger.Info("Delete + Move: should recreate target (file or folder) for " + target);
  // What the move brought to its target, created on the deleting side in the
  // second pass; neither the move nor the delete is replayed.
  auto source = move->Source();
  auto root = moveNode->getRoot();
  // The moved node may be gone again by now. Both operations then stay as they are, and
  // inputsModified is not set.
  if (!source || !source->LoadNode(ctx_, target).value_or(nullptr)) {
    logger.Debug("Cannot find move target, ignoring");
    return;
  }
  for (const auto& n : {left, right}) {
    n->SetPathOperation(nullptr);
    n->SetOpMoveTarget(nullptr);
  }
  recreateBranch(source, target, root);
  inputsModified = true;
}

namespace {

// Whether something below n (not n itself) was created, changed or moved in.
bool changedBelow(const TreeNodePtr& n) {
  for (const auto& c : n->SortedChildren()) {
    if (!c) continue;
    // Any path operation other than a delete counts, including a move out of the branch. Deletes
    // alone do not, because the other side deletes the whole branch anyway.
    if (c->DataOperation() || !c->MoveSourcePath().empty() || (c->PathOperation() && c->PathOperation()->Type() != OpDelete)) return true;
    if (changedBelow(c)) return true;
  }
  return false;
}

}  // namespace

// One side deleted a folder that the other kept. If nothing but deletes happened below the kept
// one, both sides are queued as they stand. Otherwise the delete is taken back and the branch is
// created anew from the keeping side's current content.
void BidirectionalPatch::reSyncBranch(const TreeNodePtr& left, const TreeNodePtr& right) {
  const bool leftDeletes = mergeType(left) == OpDelete;
  const TreeNodePtr& deleted = leftDeletes ? left : right;
  const TreeNodePtr& kept = leftDeletes ? right : left;
  if (!changedBelow(kept)) {
    enqueueBoth(left, right);
    return;
  }
  // The branch as the changing side holds it now comes back on the deleting
  // side, so that nothing created or edited in it is deleted.
  std::shared_ptr<model::PathSyncSource> source = leftDeletes ? model::As<model::PathSyncSource>(Target()) : Source();
  const std::string path = kept->GetPath();
  auto root = kept->getRoot();
  // Nothing can be recreated when the branch is not readable, so the changes pass through
  // unaltered. This has to be known before any operation is cleared below.
  if (!source || !source->LoadNode(ctx_, path).value_or(nullptr)) {
    enqueueBoth(left, right);
    return;
  }
  log::Logger(ctx_).Info("Delete + changes below: should recreate branch for " + path);
  deleted->SetPathOperation(nullptr);
  // The path operations below are part of the branch's current state now;
  // a move out of the branch becomes a creation at its target.
  std::vector<std::string> outside;
  kept->Walk([&](const TreeNodePtr& n) {
    if (auto op = n->PathOperation()) {
      // If "a/x" was moved to "b/x" while "a" is being recreated, reading "a" no longer finds it.
      // Its target is remembered here and recreated on its own after the branch.
      if (op->IsTypeMove() && !isInside(op->GetRefPath(), path)) outside.push_back(op->GetRefPath());
      n->SetPathOperation(nullptr);
      n->SetOpMoveTarget(nullptr);
    }
    return false;
  });
  // Runs after the walk has ended, so that the walk does not visit and clear the creations queued
  // here.
  recreateBranch(source, path, root);
  for (const auto& t : outside) recreateBranch(source, t, root);
  inputsModified = true;
}

// Both sides moved the same node to different places. The node with the later mtime wins, and the
// other side moves its copy once more to the winning path. If the left moved "a" to "l" with mtime
// 20 and the right moved it to "r" with mtime 10, a move from "r" to "l" is queued in the left
// tree and so runs on the right. On equal times the right wins.
void BidirectionalPatch::compareMoveTargets(const TreeNodePtr& left, const TreeNodePtr& right) {
  auto logger = log::Logger(ctx_);
  OperationPtr lop = left->PathOperation();
  OperationPtr rop = right->PathOperation();
  if (!lop || !rop) return;
  const std::string lt = lop->GetRefPath();
  const std::string rtp = rop->GetRefPath();
  if (lt == rtp) {
    logger.Debug("-- Moved toward the same path, ignore!");
    return;
  }
  auto readFrom = [&](const std::shared_ptr<model::Endpoint>& ep, const std::string& p) -> rt::Result<model::NodePtr> {
    if (!ep) return rt::Unexpected(rt::Errorf("cannot read {}: no endpoint", p));
    auto r = ep->LoadNode(ctx_, p);
    // An empty answer becomes an error, so that a missing node takes the same way as a failed
    // read: the fallback for the right side, the error list for the left.
    if (r && !*r) return rt::Unexpected(rt::Errorf("cannot find node {}", p));
    return r;
  };
  auto ln = readFrom(lop->Source(), lt);
  if (!ln) {
    unexpected.push_back(ln.error());
    return;
  }
  // The right move is read where it happened; its patch target (the right
  // snapshot, captured again before the merge) answers when that fails.
  auto rn = readFrom(rop->Source(), rtp);
  if (!rn) {
    if (auto fallback = readFrom(rop->Target(), rtp)) rn = fallback;
  }
  if (!rn) {
    unexpected.push_back(rn.error());
    return;
  }
  OperationPtr clone;
  TreeNodePtr winnerRoot;
  auto reMove = [&](const OperationPtr& loser, const std::string& from, const std::string& to) {
    clone = loser->Clone();
    // The clone gets a node of its own before its origin is rewritten, so the loser's operation
    // keeps its node unchanged.
    auto n = copyOf(loser->GetNode());
    clone->SetNode(n);
    clone->UpdateMoveOriginPath(from);
    clone->UpdateRefPath(to);
  };
  if ((*ln)->mtime() > (*rn)->mtime()) {
    logger.Info("-- Moved toward different paths, left is more recent that right => left wins");
    reMove(rop, rtp, lt);
    winnerRoot = left->getRoot();
  } else {
    logger.Info("-- Moved toward different paths, right is more recent than left => right wins");
    reMove(lop, lt, rtp);
    winnerRoot = right->getRoot();
  }
  // The two original moves have to go before the new one is queued, or the next pass would find
  // the same pair again.
  for (const auto& n : {left, right}) {
    n->SetPathOperation(nullptr);
    n->SetOpMoveTarget(nullptr);
  }
  winnerRoot->QueueOperation(clone);
  inputsModified = true;
}

// Two different nodes were moved to the same path. This is a conflict unless both sides hold the
// same file there, or both hold nothing. In those cases the path is marked as settled, and Enqueue
// drops moves towards it.
void BidirectionalPatch::compareMoveSources(const TreeNodePtr& left, const TreeNodePtr& right) {
  auto logger = log::Logger(ctx_);
  if (left->MoveSourcePath() == right->MoveSourcePath()) {
    logger.Debug("-- Moved from the same source, do not trigger conflict");
    return;
  }
  const std::string path = left->GetPath();
  auto read = [&](const std::shared_ptr<model::Endpoint>& ep, const std::string& p) -> model::NodePtr {
    if (!ep) return nullptr;
    return ep->LoadNode(ctx_, p).value_or(nullptr);
  };
  const std::shared_ptr<model::Endpoint> leftEp = Source(), rightEp = Target();
  auto ln = read(leftEp, path);
  auto rn = read(rightEp, path);
  auto sameLeaf = [](const model::NodePtr& a, const model::NodePtr& b) {
    // Requires a non-empty ETag, so two files whose content is unknown are not taken for equal.
    // Folders do not qualify at all.
    return a && b && a->type() == ::tree::LEAF && b->type() == ::tree::LEAF && !a->etag().empty() && a->etag() == b->etag();
  };
  if (!(sameLeaf(ln, rn) || (!ln && !rn))) {
    logger.Info("-- Different sources pointing to same target, trigger a conflict");
    enqueueConflict(left, right, ConflictMoveSameSource);
    return;
  }
  // Both sides ended with the same thing at the path (often after an
  // interrupted run): neither move is replayed. The origin of each is gone
  // from the other side too where that side still holds what moved.
  logger.Info("-- Different sources moved to one path that holds the same on both sides, nothing to merge");
  settled_.insert(path);
  inputsModified = true;
  if (!ln) return;
  auto dropOrigin = [&](const std::string& origin, const std::shared_ptr<model::Endpoint>& other, OperationDirection dir) {
    auto n = read(other, origin);
    // The origin is deleted only while it still holds the content that arrived at the path. If the
    // left moved "a" to "c" and the right moved "b" to "c", "a" can remain on the right and "b" on
    // the left; each is removed there, but a file edited since then stays.
    if (origin.empty() || !sameLeaf(n, ln)) return;
    auto copy = copyOf(n);
    copy->set_path(origin);
    Enqueue(NewOperation(OpDelete, model::NodeToEventInfo(ctx_, origin, copy, model::EventRemove), copy)->SetDirection(dir));
  };
  dropOrigin(left->MoveSourcePath(), rightEp, OperationDirRight);
  dropOrigin(right->MoveSourcePath(), leftEp, OperationDirLeft);
}

// Looks at the queued operations as well as at both endpoints, because a name chosen earlier in
// this merge exists on neither side until the patch runs.
bool BidirectionalPatch::pathTaken(const std::string& p) {
  if (auto n = root_->ChildByPath(p); n && n != root_ && (n->PathOperation() || n->DataOperation() || !n->MoveSourcePath().empty())) return true;
  for (const std::shared_ptr<model::Endpoint>& ep : {std::shared_ptr<model::Endpoint>(Source()), std::shared_ptr<model::Endpoint>(Target())}) {
    if (!ep) continue;
    if (auto r = ep->LoadNode(ctx_, p); r && *r) return true;
  }
  return false;
}

std::string BidirectionalPatch::copyName(const std::string& basePath, const std::string& suffix, const std::string& ext,
                                         const std::string& avoid) {
  // For "notes", "left" and ".txt" this gives "notes-left.txt", then "notes-left-2.txt",
  // "notes-left-3.txt" and so on. avoid is the name just picked for the other version, which
  // pathTaken cannot find because it is not queued yet.
  std::string candidate = basePath + "-" + suffix + ext;
  // A copy never replaces a file: an earlier copy of the same name keeps its place.
  for (int i = 2; (candidate == avoid || pathTaken(candidate)) && i < 1000; ++i) {
    candidate = basePath + "-" + suffix + "-" + std::to_string(i) + ext;
  }
  return candidate;
}

// Follows folder moves of both trees to find where a file ends up. With "a" moved to "c",
// "a/b/f.txt" becomes "c/b/f.txt". The new path is then checked from the start, so a move of "c"
// is followed as well. The file's own moves are not considered, only those of the folders above
// it.
std::string BidirectionalPatch::afterFolderMoves(const TreeNodePtr& left, const TreeNodePtr& right, const std::string& path) {
  std::string p = relative(path);
  // Bounded: two sides moving folders into each other must not loop.
  for (int hops = 0; hops < 8; ++hops) {
    bool moved = false;
    for (const auto& side : {left, right}) {
      auto root = side->getRoot();
      // At most one rewrite per round: after the left tree has changed p, the right tree waits
      // until the new path is examined from its first folder.
      if (!root || moved) continue;
      for (size_t slash = p.find('/'); slash != std::string::npos && !moved; slash = p.find('/', slash + 1)) {
        auto n = root->ChildByPath(p.substr(0, slash));
        if (!n || n == root) continue;
        if (auto op = n->PathOperation(); op && op->Type() == OpMoveFolder) {
          p = relative(op->GetRefPath()) + p.substr(slash);
          moved = true;
        }
      }
    }
    if (!moved) break;
  }
  return p;
}

// Settles edits of the same file. An edit on one side only is passed to the other. With edits on
// both sides and different ETags, each version is renamed on its own side and copied across. For
// "a.txt" with suffixes "left" and "right", both sides end up with "a-left.txt" and "a-right.txt",
// and neither version is lost.
void BidirectionalPatch::mergeDataOperations(const TreeNodePtr& left, const TreeNodePtr& right) {
  auto logger = log::Logger(ctx_);
  OperationPtr lop = left->DataOperation();
  OperationPtr rop = right->DataOperation();
  if (!lop && !rop) return;
  if (!rop) {
    Enqueue(lop->Clone()->SetDirection(OperationDirRight));
    return;
  }
  if (!lop) {
    Enqueue(rop->Clone()->SetDirection(OperationDirLeft));
    return;
  }
  // Where a folder above the file moves on either side, both versions are
  // kept where the folder goes: the folder moves run before the renames.
  const std::string initialPath = afterFolderMoves(left, right, lop->GetRefPath());
  const std::string base = rt::path::Base(initialPath);
  // Searched in the base name only, so a dot in a folder name such as "v1.2/readme" is not taken
  // for an extension. "a.tar.gz" splits into "a.tar" and ".gz".
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  const std::string basePath = initialPath.substr(0, initialPath.size() - ext.size());

  auto ln = lop->GetNode();
  auto rn = rop->GetNode();
  // A missing node counts as an empty ETag, so two sides without one are treated as equal and
  // nothing is queued.
  if ((ln ? ln->etag() : std::string()) == (rn ? rn->etag() : std::string())) {
    logger.Info("-- DataOperation detected on both sides, but same Etag, ignore");
    return;
  }
  logger.Info("-- DataOperation detected on both sides, versions differ - keep both");
  // This file is not duplicated under other names. Both branches only log, and neither side's
  // version is sent.
  if (base == ".dovra") {
    if (ignoreUUIDConflicts) {
      logger.Info("-- Conflict found on .dovra but patch must ignore");
    } else {
      logger.Error("-- Conflict found on .dovra => One .dovra content should be refreshed!");
    }
    return;
  }

  auto infoOf = [](const std::shared_ptr<model::PathSyncSource>& ep, const std::shared_ptr<model::Endpoint>& fallback) {
    if (ep) return ep->GetEndpointInfo();
    return fallback ? fallback->GetEndpointInfo() : model::EndpointInfo{};
  };
  auto [leftSuffix, rightSuffix] = computeAutoFixSuffixes(infoOf(lop->Source(), Source()), infoOf(rop->Source(), Target()));
  const std::string leftPath = copyName(basePath, leftSuffix, ext, "");
  // The left name is passed along because two endpoints could otherwise be given the same free
  // name.
  const std::string rightPath = copyName(basePath, rightSuffix, ext, leftPath);

  // Each side's version: renamed on its own endpoint, then copied to the other
  // side. The renames run among the file moves, before every transfer.
  auto version = [&](const model::NodePtr& n, const std::string& path) {
    auto v = copyOf(n);
    v->set_path(path);
    return v;
  };
  auto rename = [&](const model::NodePtr& n, const std::string& to, OperationDirection dir) {
    // A move's node carries the old path, while its event carries the new one.
    auto origin = version(n, initialPath);
    return NewOperation(OpMoveFile, model::NodeToEventInfo(ctx_, to, origin, model::EventSureMove), origin)->SetDirection(dir);
  };
  auto copy = [&](const model::NodePtr& n, const std::string& path, OperationDirection dir) {
    auto v = version(n, path);
    v->clear_uuid();  // a new file on the receiving side, not the renamed one
    return NewOperation(OpCreateFile, model::NodeToEventInfo(ctx_, path, v, model::EventCreate), v)->SetDirection(dir);
  };
  // OperationDirLeft acts on the left endpoint, so the left version is renamed there and its copy
  // goes right. The right version does the reverse.
  const std::vector<OperationPtr> ops{
      rename(ln, leftPath, OperationDirLeft),
      rename(rn, rightPath, OperationDirRight),
      copy(ln, leftPath, OperationDirRight),
      copy(rn, rightPath, OperationDirLeft),
  };
  // Either edit may be queued already, with the branch of a folder one side
  // moved: it goes, or it would overwrite the other version.
  for (const auto& edit : {lop, rop}) {
    if (auto q = root_->ChildByPath(relative(edit->GetRefPath())); q && q != root_ && q->DataOperation()) q->SetDataOperation(nullptr);
  }
  for (const auto& op : ops) {
    // Remembered because resetTree empties root_, and the input edits are cleared below.
    keepBoth_.push_back(op);
    Enqueue(op);
  }
  // A further pass would otherwise see the same two edits and make a second pair of copies.
  left->SetDataOperation(nullptr);
  right->SetDataOperation(nullptr);
}

// ---- copy names -----------------------------------------------------------------------------

std::string BidirectionalPatch::autoFixSuffix(const std::string& scheme) {
  if (scheme == "fs") return "local";
  if (scheme == "s3") return "s3";
  if (scheme == "http" || scheme == "https") return "server";
  if (scheme == "local") return "datasource";
  // A scheme not listed above serves as its own suffix.
  return scheme;
}

// Picks the words that tell two kept versions apart. An "fs" source with an "https" target gives
// "local" and "server", while two "fs" endpoints share a scheme and get "left" and "right".
std::pair<std::string, std::string> BidirectionalPatch::computeAutoFixSuffixes(const model::EndpointInfo& source,
                                                                               const model::EndpointInfo& target) {
  const std::string ls = schemeOf(source.URI);
  const std::string rs = schemeOf(target.URI);
  if (ls == rs) return {"left", "right"};
  std::string l = autoFixSuffix(ls);
  std::string r = autoFixSuffix(rs);
  // Two copies need two names (http and https are both "server"; a URI
  // without a scheme gives none).
  if (l.empty() || r.empty() || l == r) return {"left", "right"};
  return {l, r};
}

}  // namespace tulvo::merger

// Filter: turns the raw creations and deletions of a patch into the
// operations worth applying (vanished creations dropped, checksums, fresh
// uuids for duplicated folders, moves, rescans of new folders, pruning).
//
// Choices beyond the plain rules:
// - Folder moves pair on equal non-empty uuids and file moves on equal
//   non-empty ETags only: endpoints without uuids or ETags would otherwise
//   pair unrelated nodes.
// - A creation claimed through its uuid is withdrawn from the ETag
//   candidates, and a chosen candidate is filed only while both its deletion
//   and its creation are still waiting, so no creation is filed twice.
// - The content update that comes with a renamed file carries the new
//   content's node (placed at the old path, so the walk moves it along with
//   the file): the target's old node would make the update re-index the old
//   ETag and fail validation.
// - Nodes read from an endpoint are copied before an operation keeps them:
//   walks rewrite operation paths, and the endpoint's own records must not
//   change with them.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "common/log/log.h"
#include "common/proto/tree/node.h"
#include "common/sync/merger/move.h"
#include "common/sync/merger/patch.h"
#include "common/sync/model/events.h"
#include "common/utils/mtree/mtree.h"
#include "rt/path.h"
#include "rt/text.h"
#include "rt/uuid.h"

namespace tulvo::merger {

namespace {

model::NodePtr copyNode(const model::NodePtr& n) { return n ? std::make_shared<::tree::Node>(tree::Clone(*n)) : nullptr; }

std::string trimSlashes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// ---- Move ---------------------------------------------------------------------------

int Move::folderDepth() const { return static_cast<int>(rt::Split(trimSlashes(source), "/").size()); }

void Move::prepare() {
  source = deleteOp ? deleteOp->GetRefPath() : std::string();
  target = createOp ? createOp->GetRefPath() : std::string();
  depth = folderDepth();
  similarity = closeness();
}

int64_t Move::closeness() const {
  if (source == target) return std::numeric_limits<int64_t>::max();
  const int64_t b = static_cast<int64_t>(rt::Split(mtree::CommonPrefix('/', {source, target}), "/").size());
  auto s = rt::Split(source, "/");
  auto t = rt::Split(target, "/");
  reverseStringSlice(s);
  reverseStringSlice(t);
  int64_t dist = 1;
  const size_t n = std::max(s.size(), t.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string a = i < s.size() ? s[i] : std::string();
    const std::string c = i < t.size() ? t[i] : std::string();
    if (a == c) dist += 5;
  }
  return b * dist;
}

bool Move::SameBase() const {
  return rt::path::Base(deleteOp ? deleteOp->GetRefPath() : "") == rt::path::Base(createOp ? createOp->GetRefPath() : "");
}

log::Field Move::Zap(std::string key) const {
  std::string from = deleteOp ? deleteOp->GetRefPath() : std::string();
  std::string to = createOp ? createOp->GetRefPath() : std::string();
  auto node = copyNode(dbNode);
  return log::Object(std::move(key), [from, to, node](log::ObjectEncoder& enc) {
    enc.AddString("From", from);
    enc.AddString("To", to);
    enc.AddObject("DbNode", [node](log::ObjectEncoder& e) { tree::MarshalLogObject(node.get(), e); });
  });
}

void reverseStringSlice(std::vector<std::string>& s) { std::reverse(s.begin(), s.end()); }

std::vector<MovePtr> sortClosestMoves(const std::vector<MovePtr>& possibleMoves) {
  std::vector<MovePtr> moves;
  for (const auto& m : possibleMoves) {
    if (!m) continue;
    m->prepare();
    moves.push_back(m);
  }
  // Group by source, in the order met.
  std::unordered_map<std::string, std::vector<MovePtr>> groups;
  for (const auto& m : moves) groups[m->source].push_back(m);
  for (auto& [_, g] : groups) {
    std::stable_sort(g.begin(), g.end(), [](const MovePtr& a, const MovePtr& b) { return a->depth > b->depth; });
  }
  // Deeper deletions choose first; a stable sort keeps equal depths in the order met.
  std::stable_sort(moves.begin(), moves.end(), [](const MovePtr& a, const MovePtr& b) { return a->depth > b->depth; });

  std::set<std::string> taken;
  std::set<std::string> visited;
  std::vector<std::string> order;  // sources in choosing order
  std::unordered_map<std::string, MovePtr> chosen;
  for (const auto& m : moves) {
    if (!visited.insert(m->source).second) continue;
    MovePtr best;
    for (const auto& cand : groups[m->source]) {
      if (taken.count(cand->target)) continue;
      if (best && best->similarity >= cand->similarity) continue;
      best = cand;
    }
    if (best) {
      chosen[m->source] = best;
      order.push_back(m->source);
      taken.insert(best->target);
    }
  }
  // Per target, the most similar of the chosen moves.
  std::unordered_map<std::string, MovePtr> byTarget;
  for (const auto& src : order) {
    const auto& m = chosen[src];
    auto it = byTarget.find(m->target);
    if (it == byTarget.end() || it->second->similarity < m->similarity) byTarget[m->target] = m;
  }
  std::vector<MovePtr> out;
  for (const auto& src : order) {
    const auto& m = chosen[src];
    if (byTarget[m->target] == m) out.push_back(m);
  }
  return out;
}

// ---- Filter -------------------------------------------------------------------------------

namespace {

// The keys of a side map's operations by one non-empty field of their
// nodes, in map order, so that a match costs a lookup instead of a scan of
// the map. Entries that left the map since are skipped; the nodes of the
// operations still in it do not change while an index is in use.
class OpIndex {
 public:
  using Field = const std::string& (*)(const ::tree::Node&);
  OpIndex(const std::map<std::string, OperationPtr>& ops, Field field) {
    for (const auto& [key, op] : ops) {
      auto node = op ? op->GetNode() : nullptr;
      if (node && !field(*node).empty()) keys_[field(*node)].push_back({key, op});
    }
  }

  // The first operation of ops (in map order) whose field is value.
  std::map<std::string, OperationPtr>::iterator First(std::map<std::string, OperationPtr>& ops, const std::string& value) const {
    auto it = keys_.find(value);
    if (value.empty() || it == keys_.end()) return ops.end();
    for (const auto& [key, op] : it->second) {
      if (auto o = ops.find(key); o != ops.end() && o->second == op) return o;
    }
    return ops.end();
  }

  // fn on every operation of ops whose field is value, in map order.
  template <class F>
  void Each(const std::map<std::string, OperationPtr>& ops, const std::string& value, F&& fn) const {
    auto it = keys_.find(value);
    if (value.empty() || it == keys_.end()) return;
    for (const auto& [key, op] : it->second) {
      if (auto o = ops.find(key); o != ops.end() && o->second == op) fn(op);
    }
  }

 private:
  std::unordered_map<std::string, std::vector<std::pair<std::string, OperationPtr>>> keys_;
};

}  // namespace

void Patch::Filter(const rt::Context& ctx, const std::vector<std::string>& ignores) {
  auto logger = log::Logger(ctx);
  const rt::Time start = rt::Now();
  rt::Time last = start;
  auto step = [&](const char* name) {
    rt::Time now = rt::Now();
    logger.Debug(name, log::Duration("time", now - last));
    last = now;
  };

  filterCreateFiles(ctx);
  step("filter:CreateFiles");
  filterCreateFolders(ctx);
  step("filter:CreateFolders");

  std::shared_ptr<model::PathSyncSource> cachedTarget;
  if (deletes.size() > 20) {
    // Read the target branches holding the deletions in one go.
    auto scratch = NewPatch(Source(), Target());
    for (const auto& [ref, del] : deletes) {
      auto c = del->Clone();
      if (!c->GetNode()) {
        auto n = std::make_shared<::tree::Node>();
        n->set_path(c->GetRefPath());
        c->SetNode(n);
      }
      scratch->QueueOperation(c);
    }
    auto [view, ok] = scratch->CachedBranchFromEndpoint(ctx, Target());
    if (ok && view) {
      cachedTarget = view;
      step("filter:loaded branch from target in memory");
    }
  }

  detectFolderMoves(ctx, cachedTarget);
  step("filter:DetectFolderMoves");
  detectFileMoves(ctx, cachedTarget);
  step("filter:DetectFileMoves");
  enqueueRemaining(ctx);
  step("filter:EnqueueRemaining");
  rescanFoldersIfRequired(ctx, ignores);
  step("filter:RescanFoldersIfRequired");
  prune(ctx);
  step("filter:Prune");

  rt::Duration took = rt::Now() - start;
  logger.Info("Filtering Patch took " + rt::FormatDuration(took), log::Duration("duration", took),
              log::String("source", sourceURI()), log::String("target", targetURI()));
}

// The side maps are walked in place (std::map is in byte order): a copy of
// their keys would be a second string per file while the step runs. Each
// step erases only the entry it stands on from the map it walks.
void Patch::filterCreateFiles(const rt::Context& ctx) {
  auto cs = model::As<model::ChecksumProvider>(Source());
  for (auto it = createFiles.begin(); it != createFiles.end();) {
    const OperationPtr& op = it->second;
    auto r = op->NodeFromSource(ctx);
    if (!r || !*r) {
      // Gone from the source again: nothing to create, nor to delete.
      deletes.erase(it->first);
      it = createFiles.erase(it);
      continue;
    }
    const model::NodePtr& node = *r;
    if (node->uuid().empty() && rt::path::Base(node->path()) != ".dovra") refreshUUIDs.push_back(op);
    if (model::NodeRequiresChecksum(*node) && cs) (void)cs->ComputeChecksum(node);  // a checksum not computed leaves the node as it was read
    ++it;
  }
  // Kept for the whole run: a creation of every file without uuid is one.
  refreshUUIDs.shrink_to_fit();
}

void Patch::filterCreateFolders(const rt::Context& ctx) {
  auto refresher = model::As<model::UuidFoldersRefresher>(Source());
  std::optional<std::map<std::string, std::vector<model::NodePtr>>> existing;
  if (refresher && !createFolders.empty()) {
    auto res = refresher->ExistingFolders(ctx);
    if (res.err.ok()) existing = std::move(res.folders);
  }
  for (auto it = createFolders.begin(); it != createFolders.end();) {
    const OperationPtr& op = it->second;
    auto r = op->NodeFromSource(ctx);
    if (!r || !*r) {
      deletes.erase(it->first);
      it = createFolders.erase(it);
      continue;
    }
    const model::NodePtr& node = *r;
    if (existing && !node->uuid().empty() && existing->count(node->uuid())) {
      auto fresh = copyNode(node);
      fresh->set_uuid(rt::NewUUID());
      auto res = refresher->UpdateFolderUuid(ctx, fresh);
      if (res.err.ok() && res.node) op->SetNode(res.node);
    }
    ++it;
  }
}

void Patch::detectFolderMoves(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& cachedTarget) {
  if (deletes.empty()) return;  // nothing to pair, and no index to build
  auto logger = log::Logger(ctx);
  const OpIndex byUuid(createFolders, [](const ::tree::Node& n) -> const std::string& { return n.uuid(); });
  for (auto dit = deletes.begin(); dit != deletes.end();) {
    auto found = dit->second->NodeInTarget(ctx, cachedTarget);
    if (!found.found || !found.node || found.node->type() == ::tree::LEAF) {
      ++dit;
      continue;
    }
    const model::NodePtr& dbNode = found.node;
    auto cit = byUuid.First(createFolders, dbNode->uuid());
    if (cit == createFolders.end()) {
      ++dit;
      continue;
    }
    OperationPtr create = cit->second;
    logger.Debug("Existing folder with hash: this is a move", log::String("etag", dbNode->uuid()), log::String("path", dbNode->path()));
    create->SetNode(copyNode(dbNode));
    create->UpdateType(OpMoveFolder);
    root_->QueueOperation(create);
    dit = deletes.erase(dit);
    createFolders.erase(cit);
  }
}

void Patch::detectFileMoves(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& cachedTarget) {
  // Without deletions nothing pairs; the indexes would cost an entry per creation.
  if (deletes.empty()) return;
  auto logger = log::Logger(ctx);
  auto self = shared_from_this();
  std::map<std::string, std::vector<MovePtr>> candidates;  // ETag -> candidates
  const OpIndex byUuid(createFiles, [](const ::tree::Node& n) -> const std::string& { return n.uuid(); });
  const OpIndex byEtag(createFiles, [](const ::tree::Node& n) -> const std::string& { return n.etag(); });

  for (const auto& key : sortedKeys(deletes)) {
    auto dit = deletes.find(key);
    if (dit == deletes.end()) continue;
    OperationPtr del = dit->second;
    auto found = del->NodeInTarget(ctx, cachedTarget);
    if (found.found && found.node) {
      model::NodePtr tnode = copyNode(found.node);
      del->SetNode(tnode);
      if (tnode->type() != ::tree::LEAF) continue;

      // By uuid.
      OperationPtr claimed;
      if (auto cit = byUuid.First(createFiles, tnode->uuid()); cit != createFiles.end()) {
        claimed = cit->second;
        deletes.erase(key);
        createFiles.erase(cit);
        auto cnode = claimed->GetNode();
        // A creation is a candidate only under its own ETag.
        if (auto cand = candidates.find(cnode->etag()); cand != candidates.end()) {
          std::erase_if(cand->second, [&](const MovePtr& m) { return m->createOp == claimed; });
        }
        if (!cnode->etag().empty() && cnode->etag() != tnode->etag()) {
          auto update = del->Clone(OpUpdateFile);
          auto content = copyNode(cnode);
          content->set_path(tnode->path());
          update->SetNode(content);
          update->AttachToPatch(self);
          root_->QueueOperation(update);
        }
        if (cnode->path() != tnode->path()) {
          logger.Debug("Existing leaf node with uuid and different path: safe move to ", log::String("NodePath", cnode->path()));
          claimed->SetNode(copyNode(tnode));
          claimed->UpdateType(OpMoveFile);
          claimed->AttachToPatch(self);
          root_->QueueOperation(claimed);
        }
        continue;
      }

      // By content.
      if (tnode->etag().empty()) continue;
      byEtag.Each(createFiles, tnode->etag(), [&](const OperationPtr& create) {
        auto cnode = create->GetNode();
        logger.Debug("Existing leaf node with same ETag: enqueuing possible move", log::String("NodePath", cnode->path()));
        auto m = std::make_shared<Move>();
        m->deleteOp = del;
        m->createOp = create;
        m->dbNode = tnode;
        candidates[tnode->etag()].push_back(m);
      });
      continue;
    }

    // Not in the target: nothing to delete. A creation at the same path that
    // is in neither endpoint goes too.
    if (createFiles.count(key) || createFolders.count(key)) {
      auto r = del->NodeFromSource(ctx);
      if (!r || !*r) {
        createFiles.erase(key);
        createFolders.erase(key);
      }
    }
    deletes.erase(key);
  }

  std::vector<MovePtr> chosen;
  for (auto& [_, list] : candidates) {
    if (list.size() > 1) {
      auto best = sortClosestMoves(list);
      chosen.insert(chosen.end(), best.begin(), best.end());
    } else if (list.size() == 1) {
      chosen.push_back(list.front());
    }
  }
  for (const auto& m : chosen) {
    const std::string delRef = m->deleteOp->GetRefPath();
    const std::string createRef = m->createOp->GetRefPath();
    auto dit = deletes.find(delRef);
    auto cit = createFiles.find(createRef);
    if (dit == deletes.end() || dit->second != m->deleteOp || cit == createFiles.end() || cit->second != m->createOp) continue;
    logger.Debug("Picked closest move", m->Zap("move"));
    deletes.erase(dit);
    createFiles.erase(cit);
    auto cnode = m->createOp->GetNode();
    if (cnode && cnode->path() != m->dbNode->path()) {
      m->createOp->SetNode(copyNode(m->dbNode));
      m->createOp->UpdateType(OpMoveFile);
      root_->QueueOperation(m->createOp);
    }
  }
}

void Patch::enqueueRemaining(const rt::Context&) {
  for (const auto& [_, op] : createFolders) root_->QueueOperation(op);
  for (const auto& [_, op] : createFiles) root_->QueueOperation(op);
  for (const auto& [_, op] : deletes) root_->QueueOperation(op);
  // The tree holds them now; the maps would keep a second index per file for
  // the whole run.
  createFolders.clear();
  createFiles.clear();
  deletes.clear();
}

void Patch::rescanFoldersIfRequired(const rt::Context& ctx, const std::vector<std::string>& ignores) {
  if (options_.NoRescan) return;
  auto src = Source();
  if (!src || !src->GetEndpointInfo().RequiresFoldersRescan) return;
  auto logger = log::Logger(ctx);

  std::vector<OperationPtr> folders;
  root_->WalkToFirstOperations(OpCreateFolder, [&](const OperationPtr& op) { folders.push_back(op); });

  bool foundFiles = false, foundFolders = false;
  const std::string uri = targetURI();
  for (const auto& op : folders) {
    if (op->IsScanEvent()) continue;
    const std::string ref = op->GetRefPath();
    logger.Info("Rescanning folder to be sure...", log::String("patch", uri), log::String("path", ref));
    (void)src->Walk(  // entries that fail are not rescanned
        [&](const std::string& p, const model::NodePtr& node, const rt::Error& err) {
          if (!err.ok()) {
            logger.Error("Error while rescanning folder ", log::Err(err));
            return;
          }
          if (!node || model::IsIgnoredFile(p, ignores)) return;
          auto ev = model::NodeToEventInfo(ctx, p, node, model::EventCreate);
          const bool leaf = node->type() == ::tree::LEAF;
          Enqueue(NewOperation(leaf ? OpCreateFile : OpCreateFolder, ev, node));
          (leaf ? foundFiles : foundFolders) = true;
        },
        ref, true);
    logger.Info("Finished rescanning folder");
  }
  if (foundFolders) filterCreateFolders(ctx);
  if (foundFiles) filterCreateFiles(ctx);
  if (foundFolders || foundFiles) enqueueRemaining(ctx);
}

namespace {

// Below a deleted folder only the moves out of it stay, whole with what
// they carry: they run before every deletion, and the folder's deletion
// removes the rest. True when a move stayed.
bool keepMovesOut(const TreeNodePtr& n) {
  bool kept = false;
  for (const auto& c : n->SortedChildren()) {
    if (!c) continue;
    if (const auto& op = c->PathOperation(); op && op->IsTypeMove()) {
      kept = true;
      continue;
    }
    c->SetPathOperation(nullptr);
    c->SetDataOperation(nullptr);
    if (keepMovesOut(c)) {
      kept = true;
    } else {
      c->ClearChildren();
    }
  }
  return kept;
}

}  // namespace

void Patch::prune(const rt::Context& ctx) {
  auto logger = log::Logger(ctx);
  root_->Walk([&](const TreeNodePtr& n) {
    if (n->PruneIdentityPathOperation()) {
      logger.Debug("Pruning node operation as it will result to identity", tree::Zap(n->GetNode().get(), "n"));
    }
    if (n->PathOperation() && n->PathOperation()->Type() == OpDelete && n->GetType() != ::tree::LEAF) {
      logger.Debug("Delete folder found, remove all branches underneath but the moves out of it", log::String("NodePath", n->GetPath()));
      return !keepMovesOut(n);
    }
    return false;
  });
}

}  // namespace tulvo::merger

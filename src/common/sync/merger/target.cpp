// Comparing a patch with its endpoints: FilterToTarget drops what the target
// already shows before processing; Validate reads the endpoints back after.
//
// Choices beyond the plain rules:
// - A read that fails for another reason than "not found", or an endpoint
//   that cannot be read at all, answers "unknown": the operation is kept (a
//   delete is not dropped because the target could not be read).
// - Two empty ETags are not "the same content": a data operation is dropped
//   only on a known, equal ETag.
// - Endpoints serving cached branches are validated on the branches of the
//   operations processed on them (origins of moves included); the branches of
//   unprocessed operations would leave nothing to check.
// - Validate reads the patch tree once, on the calling thread, and hands the
//   two endpoint checks that list: walks rewrite operation paths, and two
//   threads walking at once would race on them. The reads of one endpoint
//   check run on up to 8 threads (a read may hash the file again); an
//   endpoint that loads many paths at once (model::BatchLoader) gets them
//   in a few calls instead, one per chunk of 8,192 operations, so that a
//   large patch is not read back all at once.
// - Below a folder that the target does not hold (its creation was read
//   absent there), a creation or a new folder keeps its operation without a
//   read of its own: nothing below a missing folder can be there already.
//   Only keeping is inferred; a delete is always read, so a store whose
//   entries may outlive their folder's marker never loses a drop it needs.
#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "common/log/log.h"
#include "common/sync/merger/patch.h"
#include "common/sync/model/retry.h"
#include "rt/path.h"
#include "rt/sync.h"

namespace tulvo::merger {

namespace {

enum class Presence { Absent, Present, Unknown };

bool isNotFound(const rt::Error& err) { return rt::IsNotExist(err); }

Presence presenceOf(const rt::Result<model::NodePtr>& r) {
  if (!r) return isNotFound(r.error()) ? Presence::Absent : Presence::Unknown;
  return *r ? Presence::Present : Presence::Absent;
}

// What a read of path on ep says; the node when present.
Presence readPresence(const rt::Context& ctx, model::Endpoint& ep, const std::string& path, model::NodePtr* out = nullptr) {
  auto r = ep.LoadNode(ctx, path);
  Presence p = presenceOf(r);
  if (out && p == Presence::Present) *out = *r;
  return p;
}

// What validation read of an operation's paths: its own, and where a move
// came from.
struct Reads {
  Presence ref = Presence::Unknown;
  Presence origin = Presence::Unknown;
  bool sameEtag = false;  // the node at ref has the operation's ETag
};

bool readsRef(int type) {
  return type == OpCreateFile || type == OpUpdateFile || type == OpCreateFolder || type == OpMoveFolder || type == OpMoveFile ||
         type == OpDelete;
}

bool readsOrigin(int type) { return type == OpMoveFolder || type == OpMoveFile; }

void takeRef(Reads& r, const Operation& op, const rt::Result<model::NodePtr>& loaded) {
  r.ref = presenceOf(loaded);
  if (r.ref != Presence::Present) return;
  auto mine = op.GetNode();
  r.sameEtag = mine && (*loaded)->etag() == mine->etag();
}

rt::Error verdict(const Operation& op, const Reads& r) {
  const std::string ref = op.GetRefPath();
  auto cannotRead = [](const std::string& p) { return rt::Error::New("cannot read " + p); };
  switch (op.Type()) {
    case OpCreateFile:
    case OpUpdateFile:
      if (r.ref != Presence::Present) return rt::Error::New("cannot find node " + ref);
      if (!r.sameEtag) return rt::Error::New("eTag are not similar");
      return {};
    case OpCreateFolder:
      if (r.ref != Presence::Present) return rt::Error::New("cannot find node " + ref);
      return {};
    case OpMoveFolder:
    case OpMoveFile: {
      const std::string origin = op.GetMoveOriginPath();
      switch (r.origin) {
        case Presence::Present: return rt::Error::New("can still find source " + origin);
        case Presence::Unknown: return cannotRead(origin);
        case Presence::Absent: break;
      }
      if (r.ref != Presence::Present) return rt::Error::New("cannot find target " + ref);
      return {};
    }
    case OpDelete:
      switch (r.ref) {
        case Presence::Present: return rt::Error::New("can still find node " + ref);
        case Presence::Unknown: return cannotRead(ref);
        case Presence::Absent: return {};
      }
      return {};
    default: return {};
  }
}

// The path of n on the target endpoint as it is before the patch's moves
// run. A move to that endpoint has not happened yet there, but a move of the
// other direction was made by that side itself: below it, the target already
// holds the moved path (a delete or an edit merged into a folder renamed on
// the target's own side is looked up where the folder now is).
// The paths of a folder's children build on its own: kept per folder and
// target for one walk, in which they do not change.
class PathsOn {
 public:
  std::string Of(const TreeNode& n, const model::Endpoint* target, bool isNext) {
    auto p = n.Parent();
    if (!p) return n.GetPath();
    if (isNext && n.PathOperation() && n.PathOperation()->IsTypeMove() &&
        (n.PathOperation()->IsProcessed() || !SameEndpoint(n.PathOperation()->Target().get(), target))) {
      if (auto t = n.OpMoveTarget()) return Of(*t, target, true);
    }
    return rt::path::Join(parentOf(*p, target), n.Label());
  }

 private:
  const std::string& parentOf(const TreeNode& p, const model::Endpoint* target) {
    auto& byNode = known_[target];
    if (auto it = byNode.find(&p); it != byNode.end()) return it->second;
    std::string path = Of(p, target, true);
    return byNode.emplace(&p, std::move(path)).first->second;
  }

  std::unordered_map<const model::Endpoint*, std::unordered_map<const TreeNode*, std::string>> known_;
};

}  // namespace

void Patch::FilterToTarget(const rt::Context& ctx) {
  auto logger = log::Logger(ctx);
  std::vector<std::pair<const model::Endpoint*, std::shared_ptr<model::PathSyncSource>>> views;
  auto src = Source();
  auto tgt = Target();
  if (src) {
    auto [view, ok] = CachedBranchFromEndpoint(ctx, src);
    views.emplace_back(src.get(), ok && view ? view : src);
  }
  if (tgt) {
    auto [view, ok] = CachedBranchFromEndpoint(ctx, tgt);
    if (ok && view) {
      views.emplace_back(tgt.get(), view);
    } else if (auto readable = model::As<model::PathSyncSource>(tgt)) {
      views.emplace_back(tgt.get(), readable);
    }
  }
  auto viewOf = [&](const std::shared_ptr<model::PathSyncTarget>& ep) -> std::shared_ptr<model::PathSyncSource> {
    if (!ep) return nullptr;
    const model::Endpoint* key = ep.get();
    for (const auto& [k, v] : views) {
      if (SameEndpoint(k, key)) return v;
    }
    return nullptr;
  };
  // Present/Absent/Unknown of path on the operation's target; with a tree
  // node, Present only when the ETags are known and equal.
  auto exists = [&](const OperationPtr& op, const std::string& path, const TreeNodePtr& t) {
    auto view = viewOf(op->Target());
    if (!view) return Presence::Unknown;
    model::NodePtr n;
    Presence p = readPresence(ctx, *view, path, &n);
    if (p != Presence::Present || !t) return p;
    return !n->etag().empty() && n->etag() == t->GetEtag() ? Presence::Present : Presence::Absent;
  };

  auto existsOnSource = [&](const OperationPtr& op, const std::string& path) {
    auto source = op->Source();
    std::shared_ptr<model::PathSyncSource> view;
    for (const auto& [k, v] : views) {
      if (source && SameEndpoint(k, source.get())) view = v;
    }
    if (!view) return Presence::Unknown;
    return readPresence(ctx, *view, path);
  };
  PathsOn paths;
  auto pathOn = [&paths](const TreeNodePtr& t, const OperationPtr& op) {
    auto target = op->Target();
    return paths.Of(*t, target.get(), false);
  };
  // Folders read (or inferred) absent, with the target they are absent on.
  std::unordered_map<const TreeNode*, const model::Endpoint*> absent;
  auto underAbsent = [&absent](const TreeNodePtr& t, const OperationPtr& op) {
    auto p = t->Parent();
    if (!p) return false;
    auto it = absent.find(p.get());
    return it != absent.end() && SameEndpoint(it->second, op->Target().get());
  };
  root_->Walk([&](const TreeNodePtr& t) {
    if (t->DataOperation() && !t->DataOperation()->IsProcessed() && !underAbsent(t, t->DataOperation())) {
      const std::string path = pathOn(t, t->DataOperation());
      if (exists(t->DataOperation(), path, t) == Presence::Present) {
        logger.Info("[FilterToTarget] Ignoring DataOperation (target node exists with same ETag)", log::String("path", path));
        t->SetDataOperation(nullptr);
        return false;
      }
    }
    if (t->PathOperation() && !t->PathOperation()->IsProcessed()) {
      const auto type = t->PathOperation()->Type();
      if (type == OpCreateFolder) {
        const OperationPtr& op = t->PathOperation();
        if (underAbsent(t, op)) {
          absent.emplace(t.get(), op->Target().get());
          return false;
        }
        const std::string path = pathOn(t, op);
        switch (exists(op, path, nullptr)) {
          case Presence::Present:
            logger.Info("[FilterToTarget] Ignoring CreateFolder Operation (target folder exists)", log::String("path", path));
            t->SetPathOperation(nullptr);
            break;
          case Presence::Absent: absent.emplace(t.get(), op->Target().get()); break;
          case Presence::Unknown: break;
        }
      } else if (type == OpDelete) {
        const std::string path = pathOn(t, t->PathOperation());
        if (exists(t->PathOperation(), path, nullptr) == Presence::Absent) {
          logger.Info("[FilterToTarget] Ignoring Delete Operation (target node is not there)", log::String("path", path));
          t->SetPathOperation(nullptr);
        } else if (path != t->ProcessedPath(false) && existsOnSource(t->PathOperation(), path) == Presence::Present) {
          // The deleting side holds the node where the target renamed its
          // folder: it took the same rename (often the echo of the rename
          // itself, reported as deletes and creations), it removed nothing.
          logger.Info("[FilterToTarget] Ignoring Delete Operation (its side holds the node in the renamed folder)", log::String("path", path));
          t->SetPathOperation(nullptr);
        }
      }
    }
    return false;
  });
}

rt::Error Patch::Validate(const rt::Context& ctx) {
  auto logger = log::Logger(ctx);
  auto ops = OperationsByType({});
  std::shared_ptr<model::Endpoint> target = Target();
  std::shared_ptr<model::Endpoint> source = Source();

  rt::Error slot1, slot2;
  {
    std::jthread t1([&] { slot1 = validateEndpoint(ctx, target, ops); });
    std::jthread t2([&] { slot2 = validateEndpoint(ctx, source, ops); });
  }
  if (!slot1.ok() || !slot2.ok()) {
    if (!slot1.ok()) logger.Error("Could not validate changes on target", log::Err(slot1));
    if (!slot2.ok()) logger.Error("Could not validate changes on source", log::Err(slot2));
    auto err = rt::Error::New("errors detected while validating patch");
    Status(model::ProcessingStatus("Errors detected while validating patch").SetProgress(1).SetError(err));
    return err;
  }
  Status(model::ProcessingStatus("Modification correctly reported").SetProgress(1));
  return {};
}

rt::Error Patch::validateEndpoint(const rt::Context& ctx, const std::shared_ptr<model::Endpoint>& endpoint,
                                      const std::vector<OperationPtr>& ops) {
  if (!endpoint) return {};
  if (auto provider = model::As<model::CachedBranchProvider>(endpoint)) {
    auto branches = processedBranches(endpoint, ops);
    if (branches.empty()) return {};
    std::this_thread::sleep_for(validateTiming_.settle);
    Status(model::ProcessingStatus("Validating modifications have been correctly reported...").SetProgress(1));
    return model::RetryWithCtx(
        ctx, [&](int) { return validateWithPreLoad(ctx, branches, provider, ops); }, {validateTiming_.tick, validateTiming_.timeout});
  }
  Status(model::ProcessingStatus("Validating modifications have been correctly reported...").SetProgress(1));
  auto readable = model::As<model::PathSyncSource>(endpoint);
  if (!readable) return {};  // nothing can be read back
  return validateWalking(ctx, endpoint->GetEndpointInfo().URI, readable, ops);
}

rt::Error Patch::validateWithPreLoad(const rt::Context& ctx, const std::vector<std::string>& branches,
                                         const std::shared_ptr<model::CachedBranchProvider>& provider,
                                         const std::vector<OperationPtr>& ops) {
  auto view = provider->GetCachedBranches(ctx, branches);
  if (!view) return rt::Error::New("cannot load branches in cache");
  return validateWalking(ctx, provider->GetEndpointInfo().URI, view, ops);
}

rt::Error Patch::validateWalking(const rt::Context& ctx, const std::string& targetUri,
                                     const std::shared_ptr<model::PathSyncSource>& endpoint, const std::vector<OperationPtr>& ops) {
  auto logger = log::Logger(ctx);
  auto batch = model::As<model::BatchLoader>(endpoint);
  std::vector<rt::Error> errs;
  int64_t validated = 0;
  // The reads go by chunks of the patch's order: the paths, owners and
  // results of a whole patch at once were the largest block a sync held.
  constexpr size_t kChunk = 8192;
  std::vector<OperationPtr> mine;
  std::vector<rt::Error> results;
  std::vector<Reads> reads;
  std::vector<std::string> paths;
  std::vector<std::pair<size_t, bool>> owners;  // operation, whether the path is the move's origin
  auto check = [&] {
    results.assign(mine.size(), rt::Error{});
    if (batch) {
      // All paths of the chunk in one go: the endpoint reads them as it reads best.
      reads.assign(mine.size(), Reads{});
      paths.clear();
      owners.clear();
      for (size_t i = 0; i < mine.size(); ++i) {
        const int type = mine[i]->Type();
        if (readsOrigin(type)) {
          paths.push_back(mine[i]->GetMoveOriginPath());
          owners.emplace_back(i, true);
        }
        if (readsRef(type)) {
          paths.push_back(mine[i]->GetRefPath());
          owners.emplace_back(i, false);
        }
      }
      batch->LoadNodes(ctx, paths, [&](size_t k, const rt::Result<model::NodePtr>& loaded) {
        const auto [i, origin] = owners[k];
        if (origin) reads[i].origin = presenceOf(loaded);
        else takeRef(reads[i], *mine[i], loaded);
      });
      for (size_t i = 0; i < mine.size(); ++i) results[i] = verdict(*mine[i], reads[i]);
    } else {
      // Each read may hash a file again: a few readers at once.
      std::atomic<size_t> next{0};
      auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < mine.size();) results[i] = validateOperation(ctx, mine[i], endpoint);
      };
      constexpr size_t kValidateReaders = 8;
      rt::WaitGroup wg;
      const size_t helpers = std::min(kValidateReaders - 1, mine.size() / 16);
      for (size_t h = 0; h < helpers; ++h) wg.Go(work);
      work();
      wg.Wait();
    }
    // In the patch's order, so that the first error stays the first one.
    for (size_t i = 0; i < mine.size(); ++i) {
      const auto& op = mine[i];
      const std::string type = merger::String(op->Type());
      if (const auto& err = results[i]; !err.ok()) {
        logger.Debug("Operation not yet validated", log::String("type", type), log::String("path", op->GetRefPath()),
                     log::String("error", err.Message()));
        errs.push_back(err);
      } else {
        ++validated;
        logger.Debug("Operation validated", log::String("type", type), log::String("path", op->GetRefPath()));
      }
    }
    mine.clear();
  };
  // Most operations share their target: its URI is asked once per endpoint.
  const model::Endpoint* lastTarget = nullptr;
  bool lastMatches = false;
  for (const auto& op : ops) {
    if (!op->IsProcessed()) continue;
    auto t = op->Target();
    if (!t) continue;
    if (t.get() != lastTarget) {
      lastTarget = t.get();
      lastMatches = t->GetEndpointInfo().URI == targetUri;
    }
    if (!lastMatches) continue;
    mine.push_back(op);
    if (mine.size() == kChunk) check();
  }
  if (!mine.empty()) check();
  if (!errs.empty()) {
    logger.Info("There are still some operations not validated", log::Int("count", static_cast<int64_t>(errs.size())),
                log::String("first error", errs.front().Message()));
    return errs.front();
  }
  if (validated > 0) logger.Info("All operations were validated", log::Int("count", validated));
  return {};
}

rt::Error Patch::validateOperation(const rt::Context& ctx, const OperationPtr& op, const std::shared_ptr<model::PathSyncSource>& endpoint) {
  Reads r;
  const int type = op->Type();
  if (readsOrigin(type)) r.origin = readPresence(ctx, *endpoint, op->GetMoveOriginPath());
  // A move still found at its origin fails whatever its target holds.
  if (readsRef(type) && (!readsOrigin(type) || r.origin == Presence::Absent)) takeRef(r, *op, endpoint->LoadNode(ctx, op->GetRefPath()));
  return verdict(*op, r);
}

}  // namespace tulvo::merger

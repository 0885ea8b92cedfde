// The runs of a sync task: one-way passes from a live diff, two-way passes
// from the snapshots (or a live diff), the diff monitors and the progress
// computation.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/proto/tree/node.h"
#include "common/sync/proc/snapshot_replay.h"
#include "common/sync/task/first_capture.h"
#include "common/sync/task/run_hooks.h"
#include "common/sync/task/sync.h"
#include "rt/path.h"
#include "rt/select.h"
#include "rt/heap.h"
#include "rt/sync.h"

namespace tulvo::task {

namespace {

constexpr int64_t kFolderBytes = 36;  // what a folder counts for in size progress
constexpr double kProgressStep = 0.05;
constexpr int64_t kNodesStep = 100;
// A diff with fewer nodes to send frees too little to pay for a heap trim.
constexpr size_t kTrimAfterNodes = 1000;
// The diff monitor's statuses in hand and how often it takes them: the
// buffer holds what two walks send in a few paces.
constexpr size_t kMonitorBuffer = 2048;
constexpr rt::Duration kMonitorPace = std::chrono::milliseconds(2);

const merger::PatchOptions kRunPatchOptions{.MoveDetection = true, .NoRescan = false};
// File times lag the clock by up to a tick of the kernel's.
constexpr rt::Duration kReadClockMargin = std::chrono::seconds(1);

rt::Error NotRunning() { return rt::Error::New("sync task is not running"); }

// A snapshot whose file was made by a first run that never finished exists
// without holding anything: it is as empty as a snapshot never opened.
bool holdsNothing(const rt::Context& ctx, const std::shared_ptr<model::Snapshoter>& snap) {
  if (!snap || snap->IsEmpty()) return true;
  // Any entry at the top holds something; only where there is none are all
  // the entries counted (which reads every one of them).
  bool top = false;
  if (snap->Walk([&](const std::string&, const model::NodePtr& n, const rt::Error&) { top = top || n != nullptr; }, "/", false).ok() && top) {
    return false;
  }
  auto root = snap->LoadNode(ctx, "/", true);
  if (!root || !*root) return false;  // cannot tell: taken as holding something
  int64_t files = 0, folders = 0;
  (void)tree::GetMeta(**root, "RecursiveChildrenFiles", files);  // absent: counted as zero
  (void)tree::GetMeta(**root, "RecursiveChildrenFolders", folders);  // absent: counted as zero
  return files + folders == 0;
}

// Drops from a side's changes those at or below path, or moving from there.
void holdBack(const merger::PatchPtr& found, const std::string& path) {
  if (!found || path.empty()) return;
  found->Root()->Walk([&](const merger::TreeNodePtr& n) {
    if (merger::Touches(n->PathOperation(), path)) {
      n->SetPathOperation(nullptr);
      n->SetOpMoveTarget(nullptr);
    }
    if (merger::Touches(n->DataOperation(), path)) n->SetDataOperation(nullptr);
    return false;
  });
}

// The merged patch's writes to one side, as a patch to replay into the
// side's snapshot: what was written is recorded as the side now holds it
// (or as it was written, when it went again since, so the next loop sees
// that), a created folder with its identity file. What the side's endpoint
// already recorded there itself, the same content, is not read again.
merger::PatchPtr writesTo(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& side,
                          const std::shared_ptr<model::PathSyncTarget>& written, const std::shared_ptr<model::Snapshoter>& snap,
                          const std::shared_ptr<model::PathSyncTarget>& snapTarget, const merger::PatchPtr& merged) {
  auto out = merger::NewPatch(side, snapTarget, merger::PatchOptions{.MoveDetection = false, .NoRescan = true});
  auto recorded = [&](const std::string& path, const model::NodePtr& node) {
    auto have = snap->LoadNode(ctx, path);
    if (!have || !*have) return false;
    if (!node) return true;
    if (node->type() != ::tree::LEAF) return (*have)->type() == node->type();
    return (*have)->type() == ::tree::LEAF && !node->etag().empty() && (*have)->etag() == node->etag() && (*have)->size() == node->size();
  };
  auto asNow = [&](merger::OperationType type, const std::string& path, model::NodePtr node) {
    if (recorded(path, node)) return;
    if (auto now = side->LoadNode(ctx, path); now && *now) node = *now;
    if (!node) return;
    model::EventInfo ev;
    ev.Path = path;
    auto copy = std::make_shared<::tree::Node>(*node);
    copy->set_path(path);
    out->Enqueue(merger::NewOperation(type, ev, copy));
  };
  for (const auto& op : merged->OperationsByType({})) {
    if (op->Target().get() != written.get() || !op->Error().ok()) continue;
    switch (op->Type()) {
      case merger::OpCreateFile:
      case merger::OpUpdateFile: asNow(op->Type(), op->GetRefPath(), op->GetNode()); break;
      case merger::OpCreateFolder:
        asNow(merger::OpCreateFolder, op->GetRefPath(), op->GetNode());
        asNow(merger::OpCreateFile, rt::path::Join(op->GetRefPath(), ".dovra"), nullptr);
        break;
      case merger::OpDelete:
      case merger::OpMoveFile:
      case merger::OpMoveFolder: out->Enqueue(op->Clone()->SetDirection(merger::OperationDirDefault)); break;
      default: break;
    }
  }
  return out;
}

// Brings a side's snapshot to what a loop knows of the side once its merged
// patch was applied: the changes the loop found there, then the patch's
// writes there. When that fails the side is walked again instead, so that
// the snapshot is at least whole.
void recordLoop(const rt::Context& ctx, const std::shared_ptr<model::Snapshoter>& snap, const std::shared_ptr<model::PathSyncSource>& side,
                const std::shared_ptr<model::PathSyncTarget>& written, const std::vector<merger::PatchPtr>& found,
                const merger::PatchPtr& merged, const std::vector<std::string>& roots) {
  auto logger = log::Logger(ctx);
  auto target = model::AsPathSyncTarget(snap);
  rt::Error err;
  if (!target || !merged) err = rt::Error::New("the snapshot cannot be updated in place");
  auto replay = [&](const merger::PatchPtr& p) {
    if (!err.ok() || !p || p->Size() == 0) return;
    auto applied = proc::ReplayIntoSnapshot(ctx, side, target, p);
    if (auto errs = applied ? applied->HasErrors() : merger::HasErrorsResult{}; errs.has && !errs.errs.empty()) err = errs.errs.front();
  };
  for (const auto& p : found) replay(p);
  // The writes last: where the loop found a change and also wrote, the
  // write is what the side holds.
  if (err.ok()) replay(writesTo(ctx, side, written, snap, target, merged));
  if (err.ok()) return;
  logger.Error("Cannot record the loop in the snapshot, capturing it again", log::Err(err));
  if (rt::Error ce = snap->Capture(ctx, side, roots); !ce.ok()) logger.Error("Error while capturing snapshot!", log::Err(ce));
}

}  // namespace

// ---- run --------------------------------------------------------------------------------

RunResult Sync::run(const rt::Context& ctx, RunMode mode, RunScope scope) {
  const bool dryRun = mode == RunMode::DryRun;
  // No loop is asked for while a run is under way, nor while its patch waits
  // for the processor.
  std::shared_ptr<LoopRequests> loops = Direction == model::DirectionBi ? loopRequests() : nullptr;
  if (loops) loops->RunStarted();
  auto ended = [loops] {
    if (loops) loops->RunEnded();
  };
  auto info = RootStats(ctx, false);
  if (!info) {
    ended();
    return {nullptr, info.error()};
  }

  rt::Chan<model::Status> s;
  merger::DoneChan d;
  std::shared_ptr<model::Command> c;
  {
    std::lock_guard l(mu_);
    s = statuses;
    d = runDone;
    c = cmd;
  }

  if (Direction == model::DirectionBi) {
    auto left = model::AsPathSyncSource(Source);
    auto right = model::AsPathSyncTarget(Target);
    if (!left || !right) {
      ended();
      return {nullptr, rt::Error::New("a two-way task needs a source that can be walked and a target that can be written")};
    }
    auto patch = std::make_shared<merger::BidirectionalPatch>(ctx, left, right);
    auto hooks = std::make_shared<RunHooks>();
    hooks->OnFinished(ended);
    patch->SetHooks(RunHooks::Of(hooks));
    patch->SetSessionData(ctx, false);
    patch->SetupChannels(s, d, c);
    rt::Error err = runBi(ctx, patch, *hooks, mode, scope, *info);
    if (!err.ok() || dryRun) {
      hooks->Disarm();
      patch->Done();
      return {patch, err};
    }
    if (!sendPatch(patch)) {
      hooks->Disarm();
      hooks->Finished();
      return {patch, NotRunning()};
    }
    return {patch, {}};
  }
  ended();

  std::shared_ptr<model::PathSyncSource> from;
  std::shared_ptr<model::PathSyncTarget> to;
  if (Direction == model::DirectionRight) {
    from = model::AsPathSyncSource(Source);
    to = model::AsPathSyncTarget(Target);
  } else {
    from = model::AsPathSyncSource(Target);
    to = model::AsPathSyncTarget(Source);
  }
  if (!from || !to) return {nullptr, rt::Error::New("a one-way task needs a source that can be walked and a target that can be written")};
  auto patch = merger::NewPatch(from, to, kRunPatchOptions);
  patch->SkipFilterToTarget(true);
  patch->SetupChannels(s, d, c);
  patch->SetSessionData(ctx, true);

  rt::Error first;
  size_t missing = 0;
  for (const auto& root : rootsOrDefault()) {
    if (rt::Error err = runUni(ctx, patch, root, *info, missing); !err.ok() && first.ok()) first = err;
  }
  // The trees of a large diff are gone: their pages go back before the patch
  // builds its own, or the two would add up at the peak.
  if (missing >= kTrimAfterNodes) rt::ReleaseFreeHeap();
  if (auto errs = patch->HasErrors(); errs.has) return {patch, !first.ok() ? first : errs.errs.front()};
  if (dryRun) {
    // The preview holds what the processor would apply: creations and
    // deletions leave the side maps of move detection (which only reads).
    patch->Filter(ctx, ignoresCopy());
    patch->Done();
  } else if (!sendPatch(patch)) {
    return {patch, NotRunning()};
  }
  return {patch, {}};
}

rt::Error Sync::runUni(const rt::Context& ctx, const merger::PatchPtr& patch, const std::string& rootPath,
                       const RootStatsMap& rootsInfo, size_t& missing) {
  auto left = model::AsPathSyncSource(Source);
  auto right = model::AsPathSyncSource(Target);
  if (!left || !right) return patch->SetPatchError(rt::Error::New("both endpoints must be walkable to be compared"));
  std::vector<std::string> ignores;
  {
    std::lock_guard l(mu_);
    ignores = Ignores;
  }
  auto diff = merger::NewDiff(ctx, left, right);
  auto lock = monitorDiff(ctx, diff, rootsInfo);
  if (rt::Error err = diff->Compute(rootPath, lock, rootsInfo, ignores); !err.ok()) return patch->SetPatchError(err);
  const model::DirectionType dir = Direction == model::DirectionRight ? model::DirectionRight : model::DirectionLeft;
  // A conversion failure is the run's failure too, not a silent empty patch.
  if (rt::Error err = diff->ToUnidirectionalPatch(dir, patch); !err.ok()) return patch->SetPatchError(err);
  const auto stats = diff->Stats();
  for (const char* key : {"missingLeft", "missingRight"}) {
    if (auto it = stats.find(key); it != stats.end() && it->is_number_integer()) missing += static_cast<size_t>(it->get<int64_t>());
  }
  return {};
}

// ---- two-way ------------------------------------------------------------------------

rt::Error Sync::runBi(const rt::Context& ctx, const merger::BidirectionalPatchPtr& patch, RunHooks& hooks, RunMode mode, RunScope scope,
                      const RootStatsMap& rootsInfo) {
  const bool dryRun = mode == RunMode::DryRun;
  const bool force = scope == RunScope::FullResync;
  auto logger = log::Logger(ctx);
  auto source = model::AsPathSyncSource(Source);
  auto targetAsSource = model::AsPathSyncSource(Target);
  auto sourceAsTarget = model::AsPathSyncTarget(Source);
  auto target = model::AsPathSyncTarget(Target);
  if (!source || !targetAsSource || !sourceAsTarget || !target) {
    return patch->SetPatchError(rt::Error::New("a two-way task needs both endpoints as sources and targets"));
  }
  const std::vector<std::string> roots = rootsOrDefault();
  std::vector<std::string> ignores;
  std::shared_ptr<model::SnapshotFactory> factory;
  {
    std::lock_guard l(mu_);
    ignores = Ignores;
    factory = snapshotFactory;
  }
  // Captures run after the patch was applied, when the run's own context
  // may be over: they keep its values only.
  const rt::Context captureCtx = rt::WithoutCancel(ctx);

  bool useSnapshots = false;
  bool captureSnapshots = false;
  SnapshotPass left, right;
  rt::Time readFrom{};  // before either side is read
  if (factory && force && !dryRun) {
    // A full resync after a first run that never finished: the snapshots are
    // still empty, and a later loop could not tell a deletion from a file
    // the other side lacks. Captured like a first live run.
    auto l = factory->Load(source);
    auto r = factory->Load(targetAsSource);
    if (l && *l && r && *r && (holdsNothing(ctx, *l) || holdsNothing(ctx, *r))) {
      left.snapshot = *l;
      right.snapshot = *r;
      captureSnapshots = true;
    } else if (l && *l && r && *r) {
      // Both live trees are compared, but a file whose size and time still
      // match its snapshot keeps the checksum it had there.
      if (auto h = std::dynamic_pointer_cast<model::HashStoreReader>(source)) h->SetRefHashStore(*l);
      if (auto h = std::dynamic_pointer_cast<model::HashStoreReader>(targetAsSource)) h->SetRefHashStore(*r);
    }
  } else if (factory && !force) {
    // One side after the other: each pass holds its side's live tree and
    // snapshot tree while it diffs, and a diff loads its two trees in
    // parallel already. Both passes at once held four trees (a loop over
    // 100,000 files peaked at 214 MiB against 175) and took no less time.
    readFrom = rt::Now();
    left = patchesFromSnapshot(ctx, "left", source, roots, rootsInfo);
    right = patchesFromSnapshot(ctx, "right", targetAsSource, roots, rootsInfo);
    if (left.err.ok() && right.err.ok() && left.snapshot && right.snapshot) {
      captureSnapshots = holdsNothing(ctx, left.snapshot) || holdsNothing(ctx, right.snapshot);
      useSnapshots = !captureSnapshots;
    }
  }

  if (useSnapshots) {
    logger.Info("Computing patches from Snapshots");
    LoopView leftView{sourceAsTarget, left.snapshot, {}, {}, readFrom}, rightView{target, right.snapshot, {}, {}, readFrom};
    for (const auto& root : roots) {
      auto r = merger::ComputeBidirectionalPatch(ctx, left.patches[root], right.patches[root]);
      // Read once the merge filtered them (moves detected).
      leftView.AddChanges(left.patches[root]);
      rightView.AddChanges(right.patches[root]);
      // A conflict holds back its own paths only: the rest of the patch is
      // applied.
      std::vector<merger::OperationPtr> conflicts;
      if (r.patch) conflicts = patch->AdoptAllButConflicts(r.patch);
      // What is held back stays out of the snapshots too: the next loop
      // finds those changes again, and nothing of them passes for synced.
      for (const auto& c : conflicts) {
        for (const auto& found : {left.patches[root], right.patches[root]}) holdBack(found, c->GetRefPath());
      }
      if (!r.err.ok()) {
        // Reported on its own: an error status would fail the whole patch.
        logger.Error("Paths left out of the merged patch", log::Err(r.err), log::Int("conflicts", static_cast<int64_t>(conflicts.size())));
      }
    }
    if (!dryRun) {
      std::weak_ptr<Sync> weak = shared_from_this();
      hooks.ExpectTargets(std::move(leftView), std::move(rightView), [weak] {
        if (auto self = weak.lock()) self->RequestLoop("a target changed while a sync loop was applied");
      });
    }
    if (!dryRun) {
      // What each side holds once the merged patch is applied becomes its
      // new reference; until then the old snapshots stay. The reference is
      // what the loop knows of the side, not a new walk of it: a walk would
      // take in changes made since the loop read the side, and no later loop
      // could see them.
      std::vector<merger::PatchPtr> leftFound, rightFound;
      for (const auto& root : roots) {
        leftFound.push_back(left.patches[root]);
        rightFound.push_back(right.patches[root]);
      }
      std::weak_ptr<merger::BidirectionalPatch> weakPatch = patch;
      hooks.OnApplied([captureCtx, ls = left.snapshot, rs = right.snapshot, source, targetAsSource, sourceAsTarget, target, roots, leftFound,
                     rightFound, weakPatch] {
        auto merged = weakPatch.lock();
        recordLoop(captureCtx, ls, source, sourceAsTarget, leftFound, merged, roots);
        recordLoop(captureCtx, rs, targetAsSource, target, rightFound, merged, roots);
      });
    }
    return {};
  }

  patch->SkipFilterToTarget(true);
  logger.Info("Computing patches from Sources");
  // Converting a live diff may give folders the other side's uuid (a write):
  // a dry run only converts when no endpoint would be written so.
  const bool convert = !dryRun || (!model::As<model::UuidFoldersRefresher>(Source) && !model::As<model::UuidFoldersRefresher>(Target));
  if (!convert) logger.Info("Dry run: the endpoints refresh folder uuids, the preview lists no operation");
  // The trees the diff loaded, for the first snapshots; none where a folder
  // takes the other side's uuid (the loaded tree no longer tells its side).
  // Packed once the patch is built: the loaded trees go with the diff.
  std::shared_ptr<const FirstTree> leftTree, rightTree;
  const bool firstCapture = captureSnapshots && !dryRun;
  for (const auto& root : roots) {
    auto diff = merger::newTreeDiff(ctx, source, targetAsSource);
    auto lock = monitorDiff(ctx, diff, rootsInfo);
    if (rt::Error err = diff->Compute(root, lock, rootsInfo, ignores); !err.ok()) return patch->SetPatchError(err);
    if (!convert) continue;
    const bool keepTrees = firstCapture && roots.size() == 1 && diff->conflictsByType(merger::ConflictFolderUUID).empty();
    if (rt::Error err = diff->ToBidirectionalPatch(sourceAsTarget, target, patch); !err.ok()) return patch->SetPatchError(err);
    if (keepTrees) {
      leftTree = FirstTree::Pack(diff->LeftTree());
      rightTree = FirstTree::Pack(diff->RightTree());
    }
  }
  if (firstCapture) {
    auto ls = left.snapshot, rs = right.snapshot;
    // Each side's endpoint records its own writes while the patch is applied.
    std::shared_ptr<FirstWrites> leftWrites, rightWrites;
    // A patch that ends without capturing leaves the endpoints without
    // update snapshot, as the run found them.
    struct Hooked {
      std::vector<std::shared_ptr<model::SnapshotUpdater>> updaters;
      bool handedOver = false;
      ~Hooked() {
        if (handedOver) return;
        for (const auto& u : updaters) u->SetUpdateSnapshot(nullptr);
      }
    };
    auto hooked = std::make_shared<Hooked>();
    if (leftTree && rightTree) {
      auto hook = [&](const std::shared_ptr<model::PathSyncSource>& side) -> std::shared_ptr<FirstWrites> {
        auto u = std::dynamic_pointer_cast<model::SnapshotUpdater>(side);
        if (!u) return nullptr;
        auto w = std::make_shared<FirstWrites>();
        u->SetUpdateSnapshot(w);
        hooked->updaters.push_back(u);
        return w;
      };
      leftWrites = hook(source);
      rightWrites = hook(targetAsSource);
    }
    // What the views are made of, let go of once the snapshots hold it.
    struct Read {
      std::shared_ptr<const FirstTree> leftTree, rightTree;
      std::shared_ptr<FirstWrites> leftWrites, rightWrites;
    };
    auto read = std::make_shared<Read>(Read{leftTree, rightTree, leftWrites, rightWrites});
    std::weak_ptr<merger::BidirectionalPatch> weakPatch = patch;
    hooks.OnApplied([captureCtx, ls, rs, source, targetAsSource, roots, read, weakPatch, hooked] {
      hooked->handedOver = true;
      auto logger = log::Logger(captureCtx);
      logger.Info("Capturing first snapshots now");
      rt::ReleaseFreeHeap();
      auto merged = weakPatch.lock();
      auto [leftTree, rightTree, leftWrites, rightWrites] = std::exchange(*read, {});
      auto from = [&](const std::shared_ptr<model::PathSyncSource>& side, const std::shared_ptr<const FirstTree>& tree,
                      const std::shared_ptr<FirstWrites>& writes) -> std::shared_ptr<model::PathSyncSource> {
        if (auto view = FirstView::Of(captureCtx, tree, writes, merged, side, roots)) return view;
        logger.Info("The first snapshot of " + side->GetEndpointInfo().URI + " walks the side again");
        return side;
      };
      // A capture that walks its side also hashes it: both at once.
      rt::Error leftErr, rightErr;
      {
        rt::WaitGroup wg;
        wg.Go([&, &rightTree = rightTree, &rightWrites = rightWrites] {
          rightErr = rs->Capture(captureCtx, from(targetAsSource, rightTree, rightWrites), roots);
        });
        leftErr = ls->Capture(captureCtx, from(source, leftTree, leftWrites), roots);
        wg.Wait();
      }
      for (const rt::Error& err : {leftErr, rightErr}) {
        if (!err.ok()) logger.Error("Error while capturing snapshot!", log::Err(err));
      }
      leftTree.reset();
      rightTree.reset();
      leftWrites.reset();
      rightWrites.reset();
      rt::ReleaseFreeHeap();
      logger.Info("Hooking Snapshots to clients");
      auto lt = model::AsPathSyncTarget(ls);
      auto rt_ = model::AsPathSyncTarget(rs);
      if (auto u = std::dynamic_pointer_cast<model::SnapshotUpdater>(source); u && lt) u->SetUpdateSnapshot(lt);
      if (auto u = std::dynamic_pointer_cast<model::SnapshotUpdater>(targetAsSource); u && rt_) u->SetUpdateSnapshot(rt_);
    });
  }
  return {};
}

Sync::SnapshotPass Sync::patchesFromSnapshot(const rt::Context& ctx, const std::string&, const std::shared_ptr<model::PathSyncSource>& source,
                                             const std::vector<std::string>& roots, const RootStatsMap& rootsInfo) {
  SnapshotPass out;
  auto updater = std::dynamic_pointer_cast<model::SnapshotUpdater>(source);
  auto hashReader = std::dynamic_pointer_cast<model::HashStoreReader>(source);
  std::shared_ptr<model::SnapshotFactory> factory;
  std::vector<std::string> ignores;
  {
    std::lock_guard l(mu_);
    factory = snapshotFactory;
    ignores = Ignores;
  }
  if (!factory) {
    out.err = rt::Error::New("no snapshot factory");
    return out;
  }
  auto loaded = factory->Load(source);
  if (!loaded || !*loaded) {
    if (updater) updater->SetUpdateSnapshot(nullptr);
    out.err = loaded ? rt::Error::New("no snapshot") : loaded.error();
    return out;
  }
  auto snap = *loaded;
  if (holdsNothing(ctx, snap)) {
    if (updater) updater->SetUpdateSnapshot(nullptr);
    out.snapshot = snap;
    return out;
  }
  if (hashReader) hashReader->SetRefHashStore(snap);

  auto snapTarget = model::AsPathSyncTarget(snap);
  for (const auto& root : roots) {
    auto diff = merger::NewDiff(ctx, source, snap);
    auto lock = monitorDiff(ctx, diff, rootsInfo);
    if (rt::Error err = diff->Compute(root, lock, rootsInfo, ignores); !err.ok()) {
      out.err = err;
      return out;
    }
    auto p = merger::NewPatch(source, snapTarget, kRunPatchOptions);
    if (rt::Error err = diff->ToUnidirectionalPatch(model::DirectionRight, p); !err.ok()) {
      out.err = err;
      return out;
    }
    out.patches[root] = p;
  }
  // The snapshot is captured again only once the merged patch was applied
  // (see runBi); the endpoint keeps it current meanwhile.
  if (snapTarget && updater) updater->SetUpdateSnapshot(snapTarget);
  out.snapshot = snap;
  return out;
}

// ---- diff monitor and progress ---------------------------------------------------------

rt::Chan<bool> Sync::monitorDiff(const rt::Context& ctx, const merger::DiffPtr& diff, const RootStatsMap& rootsInfo) {
  // The loaders send a few statuses per node. The monitor takes them a
  // buffer at a time, every kMonitorPace, rather than waiting on the
  // channel: a waiting monitor costs the loaders a wake-up per node.
  rt::Chan<model::Status> statusCh(kMonitorBuffer);
  rt::Chan<bool> doneCh(0);
  rt::Chan<bool> finished(1);
  std::shared_ptr<model::Command> c;
  {
    std::lock_guard l(mu_);
    c = cmd;
  }
  diff->SetupChannels(statusCh, doneCh, c);
  auto self = shared_from_this();
  rt::Go([self, ctx, statusCh, doneCh, finished, rootsInfo] {
    auto logger = log::Logger(ctx);
    auto progress = [&](const model::Status& st) {
      auto it = rootsInfo.find(st.EndpointURI());
      if (it == rootsInfo.end() || !it->second) return;
      std::optional<model::Status> out;
      {
        std::lock_guard l(self->progressMu_);
        out = computeIndexProgress(st, *it->second);
      }
      if (!out) return;
      logger.Info(out->String());
      self->sendStatus(*out);
    };
    for (;;) {
      // Not closed while the diff runs.
      for (auto st = statusCh.TryRecv(); st && *st; st = statusCh.TryRecv()) progress(**st);
      std::optional<bool> done;
      rt::Select s;
      s.Recv(doneCh, done).After(kMonitorPace);
      if (s.Wait() == 1) continue;
      // Every status was sent before the end: what is still buffered counts.
      for (auto left = statusCh.TryRecv(); left && *left; left = statusCh.TryRecv()) progress(**left);
      int64_t total = 0;
      {
        std::lock_guard l(self->progressMu_);
        for (const auto& [uri, stat] : rootsInfo) {
          if (stat) total += stat->PgChildren;
        }
      }
      logger.Info("Finished analyzing nodes", log::Int("i", total));
      if (self->statusChan()) {
        for (const auto& [uri, stat] : rootsInfo) self->sendStatus(model::NewProcessingStatus("").SetEndpoint(uri).SetProgress(0));
        self->sendStatus(model::NewProcessingStatus(fmt::format("Analyzed {} nodes", total)));
      }
      doneCh.Close();
      statusCh.Close();
      finished.Close();
      return;
    }
  });
  return finished;
}

std::optional<model::Status> Sync::computeIndexProgress(const model::Status& input, model::EndpointRootStat& st) {
  st.PgChildren++;
  if (const auto& n = input.Node()) {
    if (n->type() == ::tree::LEAF) {
      st.PgFiles++;
      st.PgSize += n->size();
    } else {
      st.PgFolders++;
      st.PgSize += kFolderBytes;
    }
  }
  if (!st.HasSizeInfo && !st.HasChildrenInfo) {
    if (st.PgChildren % kNodesStep != 0) return std::nullopt;
    return model::NewProcessingStatus(fmt::format("Analyzed {} nodes", st.PgChildren)).SetEndpoint(input.EndpointURI());
  }
  double ratio;
  if (st.HasSizeInfo && st.Size > 0) {
    ratio = static_cast<double>(st.PgSize) / static_cast<double>(st.Size);
  } else {
    const int64_t children = st.Files + st.Folders;
    if (children <= 0) return std::nullopt;  // no total to measure against
    ratio = static_cast<double>(st.PgChildren) / static_cast<double>(children);
  }
  // Estimates (folders, changing trees) can pass the total: progress stops at 1.
  ratio = std::clamp(ratio, 0.0, 1.0);
  if (ratio - st.LastPg <= kProgressStep) return std::nullopt;
  st.LastPg = ratio;
  const auto percent = static_cast<int64_t>(std::floor(100 * ratio));
  return model::NewProcessingStatus(fmt::format("Analyzed {} nodes ({}%)", st.PgChildren, percent))
      .SetProgress(static_cast<float>(ratio), true)
      .SetEndpoint(input.EndpointURI());
}

// ---- what a loop saw at its targets -----------------------------------------------------

namespace {

std::string cleanPath(std::string p) {
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::optional<std::string> MovedFrom(const std::map<std::string, std::string>& moves, const std::string& path) {
  for (std::string p = path;;) {
    if (auto it = moves.find(p); it != moves.end()) return it->second + path.substr(p.size());
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    p.resize(slash);
  }
}

void LoopView::AddChanges(const merger::PatchPtr& fromSide) {
  if (!fromSide) return;
  for (const auto& op : fromSide->OperationsByType({})) {
    const std::string p = cleanPath(op->GetRefPath());
    switch (op->Type()) {
      case merger::OpCreateFile:
      case merger::OpUpdateFile:
      case merger::OpCreateFolder: changes[p] = op->GetNode(); break;
      case merger::OpDelete: changes[p] = nullptr; break;
      case merger::OpMoveFile:
      case merger::OpMoveFolder: {
        const std::string from = cleanPath(op->GetMoveOriginPath());
        changes[from] = nullptr;
        moves[p] = from;
        break;
      }
      default: break;
    }
  }
}

std::optional<model::NodePtr> LoopView::At(const rt::Context& ctx, const std::string& path) const {
  std::string p = cleanPath(path);
  // Nearest change at or above the path: a removed folder takes what was below.
  for (std::string q = p;;) {
    if (auto it = changes.find(q); it != changes.end()) {
      if (q == p) return it->second;
      if (!it->second) return model::NodePtr{};
    }
    const size_t slash = q.rfind('/');
    if (slash == std::string::npos) break;
    q.resize(slash);
  }
  if (auto from = MovedFrom(moves, p)) p = *from;
  if (!snapshot) return std::nullopt;
  auto r = snapshot->LoadNode(ctx, p);
  if (r) return *r;
  if (rt::IsNotExist(r.error())) return model::NodePtr{};
  return std::nullopt;
}

merger::PatchHooks RunHooks::Of(const std::shared_ptr<RunHooks>& self) {
  return {
      .done = [self](merger::Patch& patch) { self->done(patch); },
      .stillApplies = [self](merger::Patch& patch, const rt::Context& ctx, const merger::OperationPtr& op,
                             std::optional<model::ExpectedTarget>* expected) { return self->stillApplies(patch, ctx, op, expected); },
      .targetChanged = [self](merger::Patch&, const rt::Context&, const merger::OperationPtr&) { self->targetChanged(); },
  };
}

bool RunHooks::stillApplies(merger::Patch& patch, const rt::Context& ctx, const merger::OperationPtr& op,
                            std::optional<model::ExpectedTarget>* expected) {
  const bool transfer = op->Type() == merger::OpCreateFile || op->Type() == merger::OpUpdateFile;
  if (!expected || (!transfer && op->Type() != merger::OpDelete)) return true;
  const LoopView* view = nullptr;
  std::map<std::string, std::string> applied;
  {
    std::lock_guard l(mu_);
    for (const auto& v : views_) {
      if (v.endpoint.get() == op->Target().get()) view = &v;
    }
    if (!view) return true;
    if (!applied_) {
      applied_.emplace();
      for (const auto& m : patch.OperationsByType({merger::OpMoveFile, merger::OpMoveFolder})) {
        (*applied_)[m->Target().get()][cleanPath(m->GetRefPath())] = cleanPath(m->GetMoveOriginPath());
      }
    }
    if (auto it = applied_->find(op->Target().get()); it != applied_->end()) applied = it->second;
  }
  // What the loop saw there, and, where this patch moves something there
  // first, what it saw at the origin.
  if (op->Type() == merger::OpDelete && op->GetNode() && op->GetNode()->type() != ::tree::LEAF) {
    // A folder's delete keeps what changed below it since the loop read
    // the side; the margin covers the file system's coarser clock.
    if (view->readFrom == rt::Time{}) return true;
    model::ExpectedTarget e;
    e.keepChangedAfter = view->readFrom - kReadClockMargin;
    *expected = std::move(e);
    return true;
  }
  const std::string path = cleanPath(op->GetRefPath());
  std::vector<std::string> places{path};
  if (auto from = MovedFrom(applied, path)) places.push_back(*from);
  model::ExpectedTarget e;
  for (const auto& place : places) {
    auto seen = view->At(ctx, place);
    if (!seen) return true;
    if (!*seen) {
      e.absent = true;
      continue;
    }
    if ((*seen)->type() != ::tree::LEAF || (*seen)->etag().empty()) return true;
    e.contents.push_back({(*seen)->size(), (*seen)->etag()});
  }
  if (!transfer && e.contents.empty()) return true;
  if (auto n = op->GetNode(); transfer && n && n->type() == ::tree::LEAF && !n->etag().empty()) e.contents.push_back({n->size(), n->etag()});
  *expected = std::move(e);
  return true;
}

}  // namespace tulvo::task

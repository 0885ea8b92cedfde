#include "common/sync/proc/processor.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/sync/model/retry.h"
#include "common/utils/mtree/mtree.h"
#include "rt/path.h"
#include "rt/scope.h"
#include "rt/select.h"
#include "rt/heap.h"
#include "rt/sync.h"
#include "rt/timer.h"
#include "rt/uuid.h"

namespace tulvo::proc {

using merger::OperationPtr;
using merger::OperationType;
using merger::PatchPtr;

// ---- helpers -------------------------------------------------------------------

namespace {

// Patches at least this large hand their freed heap back after filtering.
constexpr int kTrimAfterOperations = 1000;

// The message followed, for each field, by " - " and the field's text; the
// "error" field (and any field without text) adds " - " alone.
std::string logAsString(const std::string& message, const rt::Error&, const std::vector<log::Field>& fields) {
  std::string out = message;
  for (const auto& f : fields) {
    out += " - ";
    // The error field carries an error, not a text.
    if (f.kind == log::Field::Kind::String && f.key != "error") out += f.str;
  }
  return out;
}

// Progress of a patch: cursor / total when total >= 1, clamped to [0, 1]
// (it is written as JSON, so never NaN or Inf); 0 otherwise.
float ProgressOf(int64_t cursor, int64_t total) {
  if (total < 1) return 0;
  float pg = static_cast<float>(cursor) / static_cast<float>(total);
  if (!std::isfinite(pg)) return 0;
  return std::clamp(pg, 0.0f, 1.0f);
}

}  // namespace

// Records the errors a patch's processing reported and which of them a later
// success took back.
class Processor::ErrorLedger {
 public:
  void Reported(const rt::Error& e) {
    if (e.ok()) return;
    std::lock_guard l(mu_);
    reported_.push_back(e);
  }
  void TakenBack(const rt::Error& e) {
    if (e.ok()) return;
    std::lock_guard l(mu_);
    takenBack_.push_back(e);
  }
  bool IsTakenBack(const rt::Error& e) const {
    std::lock_guard l(mu_);
    return std::find(takenBack_.begin(), takenBack_.end(), e) != takenBack_.end();
  }
  // The latest reported error not taken back; none when there is none.
  rt::Error LastStanding() const {
    std::lock_guard l(mu_);
    for (auto it = reported_.rbegin(); it != reported_.rend(); ++it) {
      if (std::find(takenBack_.begin(), takenBack_.end(), *it) == takenBack_.end()) return *it;
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<rt::Error> reported_;
  std::vector<rt::Error> takenBack_;
};

// What applyProcessFunc needs to know about an operation.
struct Processor::OperationData {
  ProcessFunc step;
  std::string progressString;
  std::string completeString;
  std::string errorString;
  std::vector<log::Field> fields;  // all text fields, ending with "target"
};

Processor NewProcessor(const rt::Context& ctx) { return Processor(ctx); }

namespace {

std::string targetURI(const OperationPtr& op) {
  auto t = op->Target();
  return t ? t->GetEndpointInfo().URI : std::string();
}

}  // namespace

// ---- uuid refresh ----------------------------------------------------------------------

namespace {

// Gives the source's files the uuids the target gave them, after delay.
void refreshFilesUuid(const rt::Context& ctx, rt::Duration delay, const std::vector<OperationPtr>& operations) {
  std::shared_ptr<model::UuidReceiver> source;
  std::shared_ptr<model::PathSyncSource> target;
  std::vector<std::string> dirs;
  std::set<std::string> paths;
  for (const auto& op : operations) {
    if (auto s = model::As<model::UuidReceiver>(op->Source())) {
      source = s;
      if (auto t = model::As<model::PathSyncSource>(op->Target())) {
        target = t;
        dirs.push_back(rt::path::Dir(op->GetRefPath()));
      }
    }
    paths.insert(op->GetRefPath());
  }
  if (!source || !target) return;
  std::string root = mtree::CommonPrefix('/', dirs);
  if (root == ".") root.clear();
  if (!rt::SleepCtx(ctx, delay).ok()) return;
  (void)target->Walk(  // nodes that do not load keep their UUIDs
      [&](const std::string&, const model::NodePtr& node, const rt::Error& err) {
        if (!err.ok() || !node || !paths.contains(node->path())) return;
        (void)source->UpdateNodeUuid(ctx, node);  // a UUID not refreshed is refreshed at the next pass
      },
      root, true);
}

}  // namespace

// ---- Process ---------------------------------------------------------------------

// The working state of one Process call, shared with its workers and its
// command listener. The call's exits run when it returns, last added first,
// so the patch ends (Done) after its session and context.
struct Processor::Run {
  PatchPtr patch;
  std::string processUUID;
  int size = 0;  // operations left after filtering
  int64_t total = 0;
  std::atomic<int64_t> cursor{0};
  std::map<std::string, int64_t> pending;
  std::string sessionUuid;
  bool haveSession = false;
  std::atomic<int> previousType{merger::OpUnknown};
  std::atomic<bool> interrupted{false};
  // Cancelled by an interruption or by the processor's own stop.
  rt::Context processCtx;
  rt::CancelFunc cancel;
  ErrorLedger ledger;

  // No further operation starts once this holds.
  bool halted() const { return interrupted.load() || (processCtx && !processCtx.Err().ok()); }

  // Flushes the session at the first type of the list that has pending
  // operations; at most once per call.
  void flush(const std::vector<OperationType>& types) {
    if (!haveSession) return;
    for (OperationType t : types) {
      auto it = pending.find(merger::String(t));
      if (it == pending.end() || it->second <= 0) continue;
      if (rt::Error err = patch->FlushSession(sessionUuid); !err.ok()) ledger.Reported(patch->SetPatchError(err));
      return;
    }
  }
};

void Processor::Process(const PatchPtr& patch, const std::shared_ptr<model::Command>& cmd) {
  if (!patch) return;
  auto run = std::make_shared<Run>();
  run->patch = patch;
  rt::ScopeExit exits;
  exits.Add([run] {
    if (run->interrupted.load()) {
      run->patch->Status(model::ProcessingStatus("Patch interrupted by user").SetError(rt::Error::New("patch interrupted by user")));
    }
    run->patch->Done();
  });
  // A stopped processor starts nothing more of a patch, not even one that
  // was still queued; the patch ends on the stop's error, so that nothing
  // counts it as applied (its Done gives back what filtering recorded).
  if (stopping(*run) || !filter(*run) || stopping(*run)) return;
  // Filtering a large patch frees about as much as it holds; the many small
  // patches of live changes free too little to pay for a trim each.
  if (run->size >= kTrimAfterOperations) rt::ReleaseFreeHeap();
  open(*run, exits);
  listen(run, cmd, exits);
  apply(run);
  conclude(*run);
}

bool Processor::stopping(Run& run) {
  rt::Error err = GlobalContext ? GlobalContext.Err() : rt::Error();
  if (err.ok()) return false;
  run.ledger.Reported(run.patch->SetPatchError(err));
  return true;
}

bool Processor::filter(Run& run) {
  auto logger = Logger();
  const PatchPtr& patch = run.patch;
  patch->Filter(GlobalContext, Ignores);
  if (auto errs = patch->HasErrors(); errs.has) {
    for (const auto& e : errs.errs) logger.Error("Errors after filtering patch", log::Err(e));
    return false;
  }
  if (auto post = patch->PostFilter()) post();
  run.size = patch->Size();
  if (run.size == 0) {
    logger.Info("Empty Patch : nothing to do");
    return false;
  }
  if (PatchListener) PatchListener->PublishPatch(patch);
  if (!SkipTargetChecks) {
    patch->FilterToTarget(GlobalContext);
    run.size = patch->Size();
    if (run.size == 0) {
      logger.Info("Empty Patch after filtering");
      return false;
    }
  }
  return true;
}

void Processor::open(Run& run, rt::ScopeExit& exits) {
  const PatchPtr& patch = run.patch;
  run.processUUID = rt::NewUUID();
  // One walk for both: each walks the whole patch.
  auto progress = patch->ProgressAndPending();
  run.total = progress.total;
  patch->Status(model::ProcessingStatus(fmt::format("Start processing patch (total bytes {})", run.total)));
  for (const auto& [k, v] : progress.pending) run.pending[k] = v;

  auto rootNode = std::make_shared<::tree::Node>();
  rootNode->set_path("/");
  if (auto session = patch->StartSession(rootNode); !session || !*session) {
    Logger().Error("Error while starting Indexation Session",
                   log::Err(session ? rt::Error::New("no session returned") : session.error()));
  } else {
    run.haveSession = true;
    run.sessionUuid = (*session)->uuid();
    exits.Add([&run] {
      if (rt::Error err = run.patch->FinishSession(run.sessionUuid); !err.ok()) run.ledger.Reported(run.patch->SetPatchError(err));
    });
  }

  auto [processCtx, cancelProcess] = rt::WithCancel(GlobalContext);
  run.processCtx = processCtx;
  run.cancel = cancelProcess;
  exits.Add([cancel = cancelProcess] { cancel(); });
}

void Processor::listen(const std::shared_ptr<Run>& run, const std::shared_ptr<model::Command>& cmd, rt::ScopeExit& exits) {
  if (!cmd) return;
  auto sub = cmd->Subscribe();
  rt::Chan<rt::Unit> cmdDone(0);
  exits.Add([cmdDone] { cmdDone.Close(); });
  rt::Go([sub, cmdDone, run] {
    for (;;) {
      std::optional<model::SyncCmd> c;
      rt::Select s;
      s.Recv(sub.commands, c).Recv(cmdDone);
      if (s.Wait() == 1 || !c) break;
      if (*c == model::Interrupt) {
        run->interrupted.store(true);
        run->cancel();
        break;
      }
    }
    // Unsubscribing lets the fan-out skip this listener from now on.
    sub.unsubscribe.Close();
  });
}

void Processor::applyInOrder(Run& run, const OperationPtr& op) {
  const int type = op->Type();
  const int prev = run.previousType.exchange(type);
  if (prev != merger::OpUnknown && prev != type) run.flush({op->Type()});
  applyOnce(run, op);
}

void Processor::applyOnce(Run& run, const OperationPtr& op) {
  if (run.halted() || op->IsProcessed()) return;
  // The operation carries its own error and the ledger counts it.
  (void)applyProcessFunc(run.processCtx, run.patch, op, run.processUUID, run.cursor, run.total, false, &run.ledger);  // the operation carries its own error
}

void Processor::createFolders(const std::shared_ptr<Run>& run) {
  std::vector<OperationPtr> ops;
  run->patch->WalkOperations({merger::OpCreateFolder}, [&ops](const OperationPtr& op) { ops.push_back(op); });
  if (ops.empty()) return;
  const int prev = run->previousType.exchange(merger::OpCreateFolder);
  if (prev != merger::OpUnknown && prev != merger::OpCreateFolder) run->flush({merger::OpCreateFolder});
  const size_t workers = std::min(ops.size(), static_cast<size_t>(std::max(1, QueueSize)));
  if (workers == 1) {
    for (const auto& op : ops) applyOnce(*run, op);
    return;
  }

  // A folder is released once the nearest of its ancestors that is created
  // too is done: the target must never make a parent implicitly, or the
  // parent's own creation would find it there and skip its identity.
  std::vector<std::string> paths;
  paths.reserve(ops.size());
  std::unordered_map<std::string_view, size_t> byPath;
  byPath.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    paths.emplace_back(rt::path::Clean("/" + ops[i]->GetRefPath()));
    byPath.emplace(paths.back(), i);
  }
  std::vector<std::vector<size_t>> children(ops.size());
  std::vector<size_t> roots;
  for (size_t i = 0; i < ops.size(); ++i) {
    std::optional<size_t> parent;
    for (std::string_view p = paths[i]; !parent;) {
      const size_t slash = p.rfind('/');
      if (slash == 0 || slash == std::string_view::npos) break;
      p = p.substr(0, slash);
      if (auto it = byPath.find(p); it != byPath.end() && it->second != i) parent = it->second;
    }
    if (parent) {
      children[*parent].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  // Ancestors come first in the walk, so every folder has been placed; a
  // cycle cannot arise from paths. A created folder hands its children to
  // the group, and creates those it cannot hand over (the group is full)
  // itself, so a worker never waits for room.
  rt::Group group({.workers = workers, .queue = workers});
  std::function<void(size_t)> create = [&](size_t i) {
    applyOnce(*run, ops[i]);
    for (size_t c : children[i]) {
      if (!group.TrySubmit([&create, c] { create(c); })) create(c);
    }
  };
  for (size_t i : roots) {
    (void)group.Submit([&create, i] { create(i); });  // never refused: the group is never stopped
  }
  (void)group.Wait();  // the operations carry their own errors
}

void Processor::apply(const std::shared_ptr<Run>& run) {
  const PatchPtr& patch = run->patch;
  auto serial = [this, &run](const OperationPtr& op) { applyInOrder(*run, op); };
  run->previousType.store(merger::OpUnknown);
  createFolders(run);
  patch->WalkOperations({merger::OpMoveFolder}, serial);
  patch->WalkOperations({merger::OpMoveFile}, serial);
  // The hand-over has room for one transfer: the walk goes on once a
  // transfer is taken, and waits at the next one until a worker has started
  // the previous one, so it never runs more than one transfer ahead of the
  // free workers.
  rt::Group transfers({.workers = static_cast<size_t>(std::max(1, QueueSize)), .queue = 1});
  if (patch->HasTransfers()) {
    transfer(run, transfers);
  } else {
    patch->WalkOperations({merger::OpCreateFile, merger::OpUpdateFile}, serial);
  }
  patch->WalkOperations({merger::OpDelete}, [&serial](const OperationPtr& op) {
    if (!op->GetNode()) return;
    serial(op);
  });
  if (auto refreshes = patch->OperationsByType({merger::OpRefreshUuid}); !refreshes.empty()) {
    // Not waited for: it may outlive this call and the processor, so it
    // holds only values.
    rt::Go([ctx = GlobalContext, delay = Timing.RefreshUuidDelay, refreshes] { refreshFilesUuid(ctx, delay, refreshes); });
  }
  (void)transfers.Wait();  // the operations carry their own errors
  patch->WalkOperations({merger::OpCreateMeta, merger::OpUpdateMeta, merger::OpDeleteMeta}, serial);
}

void Processor::transfer(const std::shared_ptr<Run>& run, rt::Group& transfers) {
  // Transfers go from the walk to the group's workers, started as needed and
  // reused, which take them in the walk's order. They may still run once this
  // returns (beside the deletes); the caller waits for the group.
  run->patch->WalkOperations({merger::OpCreateFile, merger::OpUpdateFile}, [&](const OperationPtr& op) {
    // The type switch is recorded on the walk's side, before the hand-over:
    // recorded by a worker it could land after the first delete's, and flush
    // the session once more.
    const int prev = run->previousType.exchange(op->Type());
    if (prev != merger::OpCreateFile && prev != merger::OpUpdateFile) run->flush({merger::OpCreateFile, merger::OpUpdateFile});
    if (run->halted() || op->IsProcessed()) return;
    // Never refused: the group is never stopped.
    (void)transfers.Submit([this, run, op] {  // the group is never stopped
      if (run->halted()) return;
      // The operation carries its own error and the ledger counts it.
      (void)applyProcessFunc(run->processCtx, run->patch, op, run->processUUID, run->cursor, run->total, true, &run->ledger);  // the operation carries its own error
    });
  });
}

void Processor::conclude(Run& run) {
  auto logger = Logger();
  const PatchPtr& patch = run.patch;
  // Errors of attempts that a retry made good are no errors of the patch.
  if (rt::Error pe = patch->GetError(); !pe.ok() && run.ledger.IsTakenBack(pe)) patch->SetError(run.ledger.LastStanding());
  // Stopped half-way: what was skipped must not pass for applied.
  if (!run.interrupted.load()) (void)stopping(run);  // the patch carries its errors

  auto errs = patch->HasErrors();
  if (!errs.has) {
    if (!SkipTargetChecks) {
      if (rt::Error err = patch->Validate(run.processCtx); !err.ok()) {
        logger.Error("Could not validate patch", log::Err(err));
        // The target no longer shows what the patch did (changed again
        // meanwhile): the next loop starts from what the sides hold, rather
        // than the same patch failing its check again.
        patch->TargetChanged(run.processCtx, nullptr);
      }
    }
  } else {
    logger.Error("Patch ended with errors", log::Int("count", static_cast<int64_t>(errs.errs.size())));
    auto target = patch->Target();
    const std::string uri = target ? target->GetEndpointInfo().URI : std::string();
    for (const auto& e : errs.errs) logger.Error("--- Error", log::Err(e), log::String("target", uri));
  }
}

// ---- one operation -------------------------------------------------------------------

Processor::OperationData Processor::dataForOperation(const PatchPtr& patch, const OperationPtr& operation) {
  OperationData d;
  const std::string ref = operation->GetRefPath();
  auto bind = [this](rt::Error (Processor::*m)(const rt::Context&, const OperationPtr&, const std::string&, const ProgressSink&)) {
    return ProcessFunc([this, m](const rt::Context& ctx, const OperationPtr& op, const std::string& id, const ProgressSink& pg) {
      return (this->*m)(ctx, op, id, pg);
    });
  };
  auto node = operation->GetNode();
  switch (operation->Type()) {
    case merger::OpCreateFile:
    case merger::OpUpdateFile:
      d.step = bind(&Processor::processCreateFile);
      if (patch && patch->HasTransfers()) {
        d.progressString = "Transferring file";
        d.completeString = "Transferred file";
        d.errorString = "Error while transferring file";
      } else {
        d.progressString = "Indexing file";
        d.completeString = "Indexed file";
        d.errorString = "Error while indexing file";
      }
      d.fields.push_back(log::String("NodePath", ref));
      break;
    case merger::OpCreateFolder:
      d.step = bind(&Processor::processCreateFolder);
      d.progressString = "Creating folder";
      d.completeString = "Created folder";
      d.errorString = "Error while creating folder";
      d.fields.push_back(log::String("NodePath", ref));
      break;
    case merger::OpMoveFolder:
    case merger::OpMoveFile: {
      const bool folder = operation->Type() == merger::OpMoveFolder;
      d.step = bind(&Processor::processMove);
      d.progressString = folder ? "Moving folder" : "Moving file";
      d.completeString = folder ? "Moved folder" : "Moved file";
      d.errorString = folder ? "Error while moving folder" : "Error while moving file";
      d.fields.push_back(log::String("NodePath", operation->GetMoveOriginPath()));
      d.fields.push_back(log::String("NodeTo", ref));
      break;
    }
    case merger::OpDelete: {
      const std::string kind = node && node->type() == ::tree::LEAF ? "file" : "folder";
      d.step = bind(&Processor::processDelete);
      d.progressString = "Deleting " + kind;
      d.completeString = "Deleted " + kind;
      d.errorString = "Error while deleting " + kind;
      d.fields.push_back(log::String("NodePath", ref));
      break;
    }
    case merger::OpDeleteMeta:
    case merger::OpCreateMeta:
    case merger::OpUpdateMeta: {
      d.step = bind(&Processor::processMetadata);
      if (operation->Type() == merger::OpDeleteMeta) {
        d.progressString = "Removing metadata";
        d.completeString = "Removed metadata";
        d.errorString = "Error while removing metadata";
      } else if (operation->Type() == merger::OpCreateMeta) {
        d.progressString = "Creating metadata";
        d.completeString = "Created metadata";
        d.errorString = "Error while creating metadata";
      } else {
        d.progressString = "Updating metadata";
        d.completeString = "Updated metadata";
        d.errorString = "Error while updating metadata";
      }
      d.fields.push_back(log::String("namespace", node ? node->uuid() : std::string()));
      break;
    }
    default:
      // Never handed to a step; a step that says so keeps the walkers safe.
      d.step = [](const rt::Context&, const OperationPtr& op, const std::string&, const ProgressSink&) {
        return rt::Errorf("operation type {} cannot be processed", static_cast<int>(op->Type()));
      };
      d.progressString = "Processing operation";
      d.completeString = "Processed operation";
      d.errorString = "Error while processing operation";
      d.fields.push_back(log::String("NodePath", ref));
      break;
  }
  d.fields.push_back(log::String("target", targetURI(operation)));
  return d;
}

rt::Error Processor::applyProcessFunc(const rt::Context& ctx, const PatchPtr& patch, const OperationPtr& operation,
                                      const std::string& operationId, std::atomic<int64_t>& cursor, int64_t total, bool retry,
                                      ErrorLedger* ledger) {
  OperationData d = dataForOperation(patch, operation);
  auto logger = Logger();
  std::optional<model::ExpectedTarget> expected;
  if (patch && !patch->StillApplies(ctx, operation, &expected)) return {};
  const rt::Context stepCtx = expected ? model::WithExpectedTarget(ctx, std::move(*expected)) : ctx;

  // Progress: each unit is added to the patch's cursor on the step's own
  // thread as it is sent, so every unit is counted before the next one, and
  // before the statuses that follow it, without a task per step.
  const std::string progressText = logAsString(d.progressString, {}, d.fields);
  std::mutex progressMu;
  float last = 0;
  const ProgressSink pgs([&](int64_t unit) {
    std::lock_guard l(progressMu);
    const int64_t now = cursor.fetch_add(unit) + unit;
    const float pg = ProgressOf(now, total);
    if (unit < 0 || pg - last > 0.01f) {
      logger.Debug("Sending PG", log::Float64("pg", pg));
      operation->Status(model::ProcessingStatus(progressText).SetProgress(pg));
      last = pg;
    }
  });

  rt::Error err;
  std::vector<rt::Error> attemptErrors;
  bool refused = false;
  bool changedAfter = false;  // done, but the target changed again at once
  if (!retry) {
    err = d.step(stepCtx, operation, operationId, pgs);
    refused = model::IsTargetChanged(err);
    if (model::IsChangedAfterWrite(err)) {
      changedAfter = true;
      err = {};
    }
  } else {
    rt::Error lastErr;
    bool gone = false;
    auto attempt = [&](int) -> rt::Error {
      rt::Error e = d.step(stepCtx, operation, operationId, pgs);
      if (model::IsTargetChanged(e)) {
        // No retry makes the target what it was: the patch decides.
        refused = true;
        return {};
      }
      if (model::IsChangedAfterWrite(e)) {
        changedAfter = true;
        return {};
      }
      if (!e.ok()) {
        std::vector<log::Field> f = d.fields;
        f.push_back(log::Err(e));
        logger.Log(log::Level::Error, d.errorString, std::move(f));
        operation->Status(model::ProcessingStatus(fmt::format("{} ({}) - retrying...", d.errorString, e.Message()))
                              .SetError(e)
                              .SetProgress(ProgressOf(cursor.load(), total)));
        attemptErrors.push_back(e);
        if (ledger) ledger->Reported(e);
        lastErr = e;
        // A file that vanished meanwhile (from the source, or the target's
        // folder, renamed away) or changed since it was listed does not
        // come back by waiting: the patch goes on, and its failure leaves
        // the path to the next loop, which reads both sides again.
        if (rt::IsNotExist(e) || model::IsSourceChanged(e)) {
          gone = true;
          return {};
        }
      }
      return e;
    };
    err = model::RetryWithCtx(ctx, attempt, {Timing.RetryTick, Timing.RetryTimeout});
    if (gone) err = lastErr;
    if (!err.ok() && !lastErr.ok()) err = lastErr;
  }
  if (refused) {
    // Like an operation that no longer applies: unprocessed, without error.
    if (!attemptErrors.empty()) {
      operation->CleanError();
      if (ledger) {
        for (const auto& e : attemptErrors) ledger->TakenBack(e);
      }
    }
    if (patch) patch->TargetChanged(ctx, operation);
    return {};
  }
  if (changedAfter && patch) patch->TargetChanged(ctx, operation);
  // Every unit was counted as it was sent, before the final status.
  std::vector<log::Field> fields = d.fields;
  if (!err.ok()) {
    fields.push_back(log::Err(err));
    if (!Silent) logger.Log(log::Level::Error, d.errorString, fields);
  } else {
    if (!attemptErrors.empty()) {
      // The failed attempts are made good: their errors no longer count.
      operation->CleanError();
      if (ledger) {
        for (const auto& e : attemptErrors) ledger->TakenBack(e);
      }
    }
    operation->SetProcessed();
    if (!Silent) logger.Log(log::Level::Info, d.completeString, fields);
  }
  const float end = ProgressOf(cursor.load(), total);
  model::ProcessingStatus final(logAsString(!err.ok() ? d.errorString : d.completeString, err, fields));
  final.SetProgress(end);
  if (!err.ok()) {
    final.SetError(err);
    if (ledger) ledger->Reported(err);
  }
  operation->Status(final);
  return err;
}

// ---- connected processor ------------------------------------------------------------------

// The delayed unlocks of one connected processor, sent in the order they fall
// due by one task: an unlock per written file must not cost a waiting task.
// A two-way sync holds one per file written in the last few seconds (tens of
// thousands): each keeps only what its event needs.
struct ConnectedProcessor::UnlockQueue {
  struct Entry {
    rt::Time due;
    rt::Chan<model::LockEvent> locks;
    std::shared_ptr<model::PathSyncSource> source;
    std::string path;
  };
  std::mutex mu;
  // One list per delay, in the order of their times: each falls due in order.
  std::map<rt::Duration, std::deque<Entry>> due;
  rt::Chan<rt::Unit> wake{1};
  bool started = false;

  void Add(rt::Duration delay, Entry e) { due[delay].push_back(std::move(e)); }

  // Gives up, with whatever is pending, once the processor has finished.
  static void Run(const std::shared_ptr<UnlockQueue>& q, rt::Chan<rt::Unit> finished) {
    for (;;) {
      std::optional<Entry> next;
      std::optional<rt::Duration> wait;
      {
        std::lock_guard l(q->mu);
        std::deque<Entry>* first = nullptr;
        for (auto& [delay, list] : q->due) {
          if (!list.empty() && (!first || list.front().due < first->front().due)) first = &list;
        }
        if (first) {
          if (const rt::Time now = rt::Now(); first->front().due > now) {
            wait = first->front().due - now;
          } else {
            next = std::move(first->front());
            first->pop_front();
          }
        }
      }
      if (next) {
        model::LockEvent ev{model::LockEventUnlock, std::move(next->source), std::move(next->path), ""};
        if (rt::Select().Send(next->locks, ev).Recv(finished).Wait() == 1) return;
        continue;
      }
      rt::Select s;
      s.Recv(q->wake).Recv(finished);
      if (wait) s.After(*wait);
      if (s.Wait() == 1) return;
    }
  }
};

ConnectedProcessor::ConnectedProcessor(const rt::Context& ctx, std::shared_ptr<model::Command> cmd)
    : Cmd(std::move(cmd)), unlocks_(std::make_shared<UnlockQueue>()) {
  // Stop ends the patch in progress too: its retry waits and transfers run
  // under this context.
  auto [stoppable, stop] = rt::WithCancel(ctx);
  processor_.GlobalContext = stoppable;
  stop_ = stop;
  processor_.QueueSize = 5;
  processor_.Locker = this;
}

ConnectedProcessor::~ConnectedProcessor() {
  Stop();
  if (loop_.joinable()) loop_.join();
  finished_.Close();
}

std::shared_ptr<ConnectedProcessor> NewConnectedProcessor(const rt::Context& ctx, std::shared_ptr<model::Command> cmd) {
  return std::make_shared<ConnectedProcessor>(ctx, std::move(cmd));
}

void ConnectedProcessor::SetLocksChan(rt::Chan<model::LockEvent> locks) {
  std::lock_guard l(mu_);
  locks_ = std::move(locks);
}

rt::Chan<model::LockEvent> ConnectedProcessor::LocksChan() const {
  std::lock_guard l(mu_);
  return locks_;
}

void ConnectedProcessor::Start() {
  std::lock_guard l(mu_);
  if (loop_.joinable()) return;
  loop_ = std::jthread([this] { ProcessPatches(); });
}

void ConnectedProcessor::Stop() {
  PatchChan.Close();
  stop_();
}

bool ConnectedProcessor::WaitFinished(rt::Duration limit) const {
  {
    std::lock_guard l(mu_);
    if (!loop_.joinable()) return true;
  }
  return rt::Select().Recv(finished_).After(limit).Wait() == 0;
}

void ConnectedProcessor::ProcessPatches() {
  while (auto patch = PatchChan.Recv()) processor_.Process(*patch, Cmd);
  processor_.Logger().Info("Stop processing patches");
  finished_.Close();
}

void ConnectedProcessor::LockFile(const OperationPtr& operation, const std::string& path, const std::string& operationId) {
  rt::Chan<model::LockEvent> locks = LocksChan();
  if (!locks) return;
  auto target = model::As<model::PathSyncSource>(operation->Target());
  if (!target || target->GetEndpointInfo().IsAsynchronous) return;
  // Buffered by the echo filter, which applies it before it stamps a later event;
  // a closed channel (shut down) returns at once.
  locks.Send(model::LockEvent{model::LockEventLock, target, path, operationId});
}

void ConnectedProcessor::UnlockFile(const OperationPtr& operation, const std::string& path) {
  rt::Chan<model::LockEvent> locks = LocksChan();
  if (!locks) return;
  auto target = model::As<model::PathSyncSource>(operation->Target());
  if (!target) return;
  const model::EndpointInfo info = target->GetEndpointInfo();
  if (info.IsAsynchronous) return;
  const rt::Duration delay = info.EchoTime > rt::Duration::zero() ? info.EchoTime : processor_.Timing.UnlockDelay;
  const std::shared_ptr<UnlockQueue> q = unlocks_;
  bool start = false;
  {
    std::lock_guard l(q->mu);
    q->Add(delay, UnlockQueue::Entry{rt::Now() + delay, locks, std::move(target), path});
    start = !std::exchange(q->started, true);
  }
  if (start) {
    rt::Go([q, finished = finished_] { UnlockQueue::Run(q, finished); });
  } else {
    q->wake.TrySend(rt::Unit{});
  }
}

}  // namespace tulvo::proc

#include "tulvo-sync/control/syncer.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/service/context/context.h"
#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/model/retry.h"
#include "platform/datadir.h"
#include "rt/heap.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "rt/timer.h"
#include "tulvo-sync/endpoint/endpoint_factory.h"
#include "tulvo-sync/endpoint/task_roots.h"
#include "tulvo-sync/endpoint/snapshot_factory.h"

namespace tulvo::agent::control {

namespace {

// Statuses held for the dispatch, and taken in one go before the other
// channels are looked at again.
constexpr size_t kStatusBuffer = 4096;
constexpr int kStatusRun = 1024;
// After a run of statuses, the next ones gather this long: a sync's two
// statuses per file then cost one wake-up per run, not one each.
constexpr rt::Duration kStatusGather = std::chrono::milliseconds(10);
constexpr int kTrimAfterOperations = 1000;

bool sameStats(const std::shared_ptr<model::EndpointRootStat>& a, const std::shared_ptr<model::EndpointRootStat>& b) {
  if (!a || !b) return a == b;
  return a->Size == b->Size && a->Files == b->Files && a->Folders == b->Folders;
}

rt::Context SyncerCtx() {
  return servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "sync-task"), 35);
}

// The task folder is named after the uuid and deleted with the task: only a
// plain folder name may be used.
bool PlainFolderName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\\') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

const char* CommandWord(CommandMessage c) {
  switch (c) {
    case CmdInterrupt:
      return "interrupt";
    case CmdPause:
      return "pause";
    case CmdResume:
      return "resume";
    case CmdDisable:
      return "disable";
    case CmdLoop:
      return "loop";
    case CmdResync:
      return "resync";
    case CmdDryRun:
      return "dry";
    default:
      return "command";
  }
}

int64_t StatTotal(const nlohmann::ordered_json& stats, const char* key) {
  auto it = stats.find(key);
  if (it == stats.end() || !it->is_object()) return 0;
  auto total = it->find("Total");
  if (total == it->end() || !total->is_number()) return 0;
  return total->get<int64_t>();
}

// The journal as the engine's patch listener. The journal's writer walks a
// patch's operations (a walk refreshes their paths) after Store has
// returned, and the processor starts on the same operations as soon as the
// listener returns: waiting for the write keeps the two apart.
class journalListener final : public merger::PatchListener {
 public:
  explicit journalListener(std::shared_ptr<endpoint::PatchStore> journal) : journal_(std::move(journal)) {}
  void PublishPatch(const merger::PatchPtr& patch) override {
    if (journal_->Store(patch).ok()) (void)journal_->Flush();  // a patch not flushed is flushed with the next
  }

 private:
  std::shared_ptr<endpoint::PatchStore> journal_;
};

}  // namespace

// ---- construction ----------------------------------------------------------------

Syncer::Syncer(Private, const config::Task& task, SyncerOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : rt::RealClock()),
      bus_(opts_.bus ? *opts_.bus : GetBus()),
      uuid_(task.Uuid),
      serviceCtx_(SyncerCtx()),
      startCtx_(rt::WithCancel(serviceCtx_)) {}

Syncer::~Syncer() {
  // A syncer that was never served still owns open files.
  if (!served_) {
    bus_.Unsubscribe(queue_);
    if (task_) task_->Shutdown();
    if (cmd_) cmd_->Stop();
    if (patchStore_) patchStore_->Stop();
    if (stateStore_) stateStore_->Close();
  }
}

std::shared_ptr<Syncer> NewSyncer(const config::Task& task, SyncerOptions opts) {
  auto s = std::make_shared<Syncer>(Syncer::Private{}, task, std::move(opts));
  s->setup(task);
  return s;
}

config::Global& Syncer::cfg() const { return opts_.cfg ? *opts_.cfg : config::Default(); }

void Syncer::setup(const config::Task& task) {
  auto logger = log::Logger(serviceCtx_);
  const std::string dataDir = opts_.dataDir.empty() ? config::SyncClientDataDir() : opts_.dataDir;
  // Subscribed from the start: a command sent once the syncer exists waits
  // in the queue until the bus commands loop runs.
  queue_ = bus_.Subscribe(TopicSync, TaskTopic(uuid_));
  const bool validUuid = PlainFolderName(uuid_);
  configPath_ = validUuid ? dataDir + "/" + uuid_ : std::string();

  if (validUuid) {
    auto store = NewFileStateStore(task, configPath_, bus_);
    if (!store->FileError().ok()) logger.Warn("Cannot open file for monitoring state : " + store->FileError().Message());
    previousState_ = store->PreviousState;
    stateStore_ = store;
  } else {
    stateStore_ = NewMemoryStateStore(task, bus_);
  }
  if (previousState_ == model::TaskStatusProcessing) {
    logger.Warn("Last Status on this task was 'processing', this is not normal, will relaunch a full resync");
    dirtyStopped_ = true;
  } else if (previousState_ == model::TaskStatusError) {
    // What the failed patch left undone may no longer show as a change
    // against the snapshots (a one-way task has none): redone in full.
    logger.Warn("Last Status on this task was 'error', will relaunch a full resync");
    dirtyStopped_ = true;
  }

  rt::Error err = [&]() -> rt::Error {
    if (!validUuid) return rt::Errorf("invalid task uuid {:?}: it must be a plain folder name", uuid_);
    if (task.LeftURI.empty() || task.RightURI.empty()) {
      return rt::Error::New("invalid arguments: please provide left and right endpoints using a valid URI");
    }
    if (rt::Error err = endpoint::CheckTaskRoots(task.LeftURI, task.RightURI, dataDir); !err.ok()) {
      return rt::Error::Wrap(err, "cannot start task");
    }
    auto endpointOf = [&](const std::string& uri, const std::string& other) {
      // The endpoints' requests end with the task's stop.
      return opts_.endpoints ? opts_.endpoints(uri, other) : endpoint::EndpointFromURI(uri, other, false, startCtx_.ctx);
    };
    auto left = endpointOf(task.LeftURI, task.RightURI);
    if (!left) return rt::Error::Wrap(left.error(), "cannot start left endpoint");
    auto right = endpointOf(task.RightURI, task.LeftURI);
    if (!right) return rt::Error::Wrap(right.error(), "cannot start right endpoint");
    model::DirectionType dir;
    if (task.Direction == "Bi") {
      dir = model::DirectionBi;
    } else if (task.Direction == "Left") {
      dir = model::DirectionLeft;
    } else if (task.Direction == "Right") {
      dir = model::DirectionRight;
    } else {
      return rt::Error::New("unsupported direction type, please use one of Bi, Left, Right");
    }
    auto engine = std::make_shared<task::Sync>();
    engine->Source = *left;
    engine->Target = *right;
    engine->Direction = dir;
    if (opts_.engineTiming) engine->Timing = *opts_.engineTiming;
    engine->SetFilters(task.SelectiveRoots, {"**/.git**", "**/.dovra"});

    std::error_code ec;
    if (!std::filesystem::exists(configPath_, ec) && !ec) {
      if (rt::Error mk = platform::MakeDirAll(configPath_, 0755); !mk.ok()) {
        return rt::Error::Wrap(mk, "cannot create configuration folder for task");
      }
    }

    left_ = *left;
    right_ = *right;
    task_ = engine;
    watches_ = task.Realtime;
    taskPaused_ = task.RealtimePaused;
    eventsChan_ = rt::Chan<std::shared_ptr<model::EndpointStatus>>(0);
    // Buffered: a patch's workers hand their statuses over without waiting
    // for this syncer, which takes them in runs.
    patchStatus_ = rt::Chan<model::Status>(kStatusBuffer);
    patchDone_ = merger::DoneChan(0);
    cmd_ = model::Command::NewCommand();

    auto journal = endpoint::NewPatchStore(configPath_, left_, right_);
    if (!journal) {
      logger.Error("Cannot open patch store: " + journal.error().Message());
      return {};
    }
    patchStore_ = *journal;
    task_->SetPatchListener(std::make_shared<journalListener>(patchStore_));
    return {};
  }();
  if (!err.ok()) {
    startError_ = err;
    // The reason also goes to the log, not only to the task's status.
    logger.Error("Task cannot start: " + err.Message());
    stateStore_->UpdateProcessStatus(model::NewProcessingStatus(err.Message()).SetError(err), model::TaskStatusError);
  }
}

// ---- shared flags -----------------------------------------------------------------

bool Syncer::paused() const {
  std::lock_guard l(mu_);
  return taskPaused_;
}

void Syncer::setPaused(bool p) {
  std::lock_guard l(mu_);
  taskPaused_ = p;
}

merger::PatchPtr Syncer::lastPatch() const {
  std::lock_guard l(mu_);
  return lastPatch_;
}

void Syncer::setLastPatch(merger::PatchPtr p) {
  merger::PatchPtr previous;  // let go of outside the lock: a large patch takes a while
  {
    std::lock_guard l(mu_);
    previous = std::exchange(lastPatch_, std::move(p));
  }
}

// ---- lifecycle ---------------------------------------------------------------------

rt::Error Syncer::Serve() {
  if (served_.exchange(true)) {
    // Never started twice: a restart by the service tree only waits.
    stop_.Recv();
    return {};
  }
  auto logger = log::Logger(serviceCtx_);
  auto self = shared_from_this();
  rt::Chan<bool> done(1);
  rt::Chan<TaskMessage> queue = queue_;

  if (task_) {
    logger.Info("Starting Sync Service");
    relay_ = std::make_shared<rt::Serial>();
    rt::Go([self, relay = relay_] { relay->Run(); });
    rt::Go([self] { self->dispatchStatus(); });
    task_->SetupCmd(cmd_);
    {
      std::weak_ptr<Syncer> weak = self;
      task_->SetLoopRunner([weak](const std::string& reason) {
        if (auto s = weak.lock()) s->bus_.Publish(ConvergeLoop{reason}, TaskTopic(s->uuid_));
      });
    }
    task_->SetupEventsChan(patchStatus_, patchDone_, eventsChan_);
    snapFactory_ = endpoint::NewSnapshotFactory(configPath_, left_, right_);
    task_->SetSnapshotFactory(snapFactory_);
    if (patchStore_) {
      auto newest = patchStore_->Newest();
      if (!newest) logger.Error("Cannot read the last patch", log::Err(newest.error()));
      if (newest && *newest) {
        const merger::PatchPtr& p = *newest;
        const auto errs = p->HasErrors();
        setLastPatch(errs.has ? p : nullptr);
        stateStore_->TouchLastOpsTime(p->GetStamp());
        if (errs.has) {
          model::Status st = model::NewProcessingStatus("Previous sync ended on error!");
          if (!errs.errs.empty()) st.SetError(errs.errs.front());
          stateStore_->UpdateProcessStatus(st, model::TaskStatusError);
        } else {
          stateStore_->UpdateSyncStatus(paused() ? model::TaskStatusPaused : model::TaskStatusIdle);
        }
      }
    }
    // Before the engine writes anything: what a killed agent left behind.
    for (const auto& side : {left_, right_}) {
      if (auto folder = std::dynamic_pointer_cast<filesystem::FSClient>(side)) {
        if (auto removed = folder->RemoveLeftoverWrites(startCtx_.ctx); !removed && startCtx_.ctx.Err().ok()) {
          logger.Error("Cannot look for temporary files left by interrupted writes", log::String("folder", folder->RootPath),
                       log::Err(removed.error()));
        }
      }
    }
    task_->Start(serviceCtx_, watches_ && !paused() ? task::Watches::On : task::Watches::Off);
    // After Start: a command never reaches an engine that is not running yet.
    rt::Go([self, queue, done] { self->dispatchBus(queue, done); });
  } else {
    logger.Info("Syncer did not setup Task properly, do nothing");
    rt::Go([self, queue, done] { self->dispatchBus(queue, done); });
  }

  stop_.Recv();
  done.Send(true);
  std::unique_lock l(stopMu_);
  stopCv_.wait(l, [&] { return stopped_; });
  return {};
}

void Syncer::Stop() {
  startCtx_.cancel();
  // The bus loop may be in a run waiting to hand its patch to a busy
  // processor: with the engine shut down the hand-over fails at once, and
  // the patch in progress ends at its next operation.
  if (task_) task_->Shutdown();
  stop_.TrySend(true);
}

bool Syncer::WaitStopped(rt::Duration limit) const {
  std::unique_lock l(stopMu_);
  return stopCv_.wait_for(l, limit, [&] { return stopped_; });
}

void Syncer::stopSequence(const rt::Chan<TaskMessage>& queue) {
  auto logger = log::Logger(serviceCtx_);
  bool patchOutlasted = false;
  logger.Info("Stopping Service");
  bus_.Unsubscribe(queue);
  if (task_) {
    logger.Info("-- Stopping Task");
    task_->Shutdown();
    eventsChan_.Close();
    patchDone_.Close();
    patchStatus_.Close();
    cmd_->Stop();
    // The patch in progress and the dispatch read the journal and the
    // snapshots: they close after both.
    if (!task_->WaitShutdown(opts_.stopWait)) {
      patchOutlasted = true;
      logger.Error("The patch in progress did not end within " + rt::FormatDuration(opts_.stopWait) +
                   ": the next start runs a full resync");
      rt::Go([engine = task_] {
        while (!engine->WaitShutdown(std::chrono::minutes(1))) {
        }
      });
    }
    statusLoopEnded_.Recv();
  }
  {
    std::lock_guard l(idleMu_);
    finishing_ = true;
  }
  // The events handed off are published; a delayed "Idle" due later is dropped.
  if (relay_) relay_->CloseAndWait();
  if (patchStore_) {
    logger.Info("-- Stopping PatchStore");
    patchStore_->Stop();
  }
  if (snapFactory_) {
    if (cleanAllAfterStop_) {
      logger.Info("-- Cleaning Snapshots");
      if (rt::Error err = snapFactory_->Reset(serviceCtx_); !err.ok()) logger.Error("Cannot clean the snapshots", log::Err(err));
    } else {
      logger.Info("-- Closing Snapshots");
      if (rt::Error err = snapFactory_->Close(serviceCtx_); !err.ok()) logger.Error("Cannot close the snapshots", log::Err(err));
    }
  }
  if (cleanAllAfterStop_) {
    logger.Info("-- Cleaning all data for service");
    if (!configPath_.empty()) {
      rt::Error err = model::Retry(
          [&]() -> rt::Error {
            std::error_code ec;
            std::filesystem::remove_all(configPath_, ec);
            if (ec) return rt::Errorf("remove {}: {}", configPath_, ec.message());
            return {};
          },
          {opts_.removeRetryTick, opts_.removeRetryTimeout});
      if (!err.ok()) logger.Error("Could not remove folder " + configPath_ + " : " + err.Message());
    }
    publishState(stateStore_->UpdateSyncStatus(model::TaskStatusRemoved));
  } else if (patchOutlasted) {
    (void)stateStore_->UpdateSyncStatus(model::TaskStatusProcessing);  // the state store logs a failed write
  }
  stateStore_->Close();
  // A syncer started next for the task reads the file to tell whether this
  // one stopped half-way: it must hold this run's last state by then.
  if (auto* file = dynamic_cast<FileStateStore*>(stateStore_.get())) file->WaitWritten();
  std::lock_guard l(stopMu_);
  stopped_ = true;
  stopCv_.notify_all();
}

// ---- status dispatch -----------------------------------------------------------------

void Syncer::dispatchStatus() {
  auto logger = log::Logger(serviceCtx_);
  rt::Chan<std::shared_ptr<model::EndpointStatus>> events = eventsChan_;
  // Every status is logged as it comes; the state takes them at a bounded
  // pace, and everything held is filed before a finished patch.
  StatusPacer pacer(opts_.statusInterval);
  auto file = [&](const std::vector<model::Status>& due) {
    for (const auto& st : due) fileStatus(st);
  };
  for (;;) {
    std::optional<model::Status> status;
    std::optional<merger::PatchPtr> done;
    std::optional<std::shared_ptr<model::EndpointStatus>> event;
    const auto held = pacer.Wait(clock_.Steady());
    rt::Select s;
    s.Recv(patchStatus_, status).Recv(patchDone_, done).Recv(events, event).After(held ? std::min(*held, opts_.idleLoop) : opts_.idleLoop, clock_);
    const int which = s.Wait();
    if (which == 0) {
      if (!status) break;
      onStatus(*status, false);
      file(pacer.Add(*status, clock_.Steady()));
      // Those ready are taken at once, without a select and its timer each.
      const auto run = takeReadyStatuses(pacer);
      if (run.closed) break;
      if (run.taken > 0) std::this_thread::sleep_for(kStatusGather);
    } else if (which == 1) {
      // Every status of the patch was handed over before it ended: they go
      // first.
      if (takeReadyStatuses(pacer, true).closed) break;
      file(pacer.Due(clock_.Steady(), true));
      if (!done) break;
      const int size = onPatchDone(*done);
      // Dropping the last hold of a large patch frees a lot that malloc would
      // otherwise keep for good.
      if (size >= kTrimAfterOperations && done->use_count() == 1) {
        done.reset();
        rt::ReleaseFreeHeap();
      }
    } else if (which == 2) {
      if (!event) {
        events = {};  // closed: an absent channel never fires
        continue;
      }
      if (*event && (*event)->WatchConnection == model::WatchStats) {
        // Filed here, in order with the statistics taken after each patch,
        // and shown at once: through the bus they waited for the end of the
        // run's comparison, and could then come back over the newer figures.
        stateStore_->UpdateEndpointStats((*event)->Stats, (*event)->Info);
        relay_->Post([this] { publishState(stateStore_->LastState()); });
        continue;
      }
      // Published by the relay: this loop never waits for the bus.
      relay_->Post([this, ev = std::move(*event)] { bus_.Publish(ev, TaskTopic(uuid_)); });
    } else if (held) {
      file(pacer.Due(clock_.Steady()));
    } else {
      logger.Info("Sending Loop after 10mn Idle Time");
      bus_.Publish(CmdLoop, TaskTopic(uuid_));
    }
  }
  file(pacer.Due(clock_.Steady(), true));
  statusLoopEnded_.Close();
}

Syncer::ReadyStatuses Syncer::takeReadyStatuses(StatusPacer& pacer, bool all) {
  ReadyStatuses r;
  while (all || r.taken < kStatusRun) {
    auto more = patchStatus_.TryRecv();
    if (!more) break;
    if (!*more) {
      r.closed = true;
      break;
    }
    onStatus(**more, false);
    for (const auto& st : pacer.Add(**more, clock_.Steady())) fileStatus(st);
    ++r.taken;
  }
  return r;
}

std::string StatusLogText(const model::Status& status) {
  std::string text = "Status: " + status.String();
  if (status.Progress() > 0) {
    // Multiplied as a float: in double precision 0.29f * 100 is 28.99...,
    // which would show one percent less than the processor counted.
    text += fmt::format(" - Progress: {}%", static_cast<int>(status.Progress() * 100.0f));
  }
  return text;
}

void Syncer::onStatus(const model::Status& status, bool file) {
  auto logger = log::Logger(serviceCtx_);
  const std::string text = StatusLogText(status);
  if (status.IsError()) {
    logger.Error(text);
  } else {
    logger.Debug(text);
  }
  if (file) fileStatus(status);
}

void Syncer::fileStatus(const model::Status& status) {
  stateStore_->UpdateProcessStatus(status, status.IsError() ? model::TaskStatusError : model::TaskStatusProcessing);
}

int Syncer::onPatchDone(const merger::PatchPtr& patch) {
  auto logger = log::Logger(serviceCtx_);
  const model::TaskStatus back = paused() ? model::TaskStatusPaused : model::TaskStatusIdle;
  if (!patch) {
    scheduleIdle(back);
    return 0;
  }
  const nlohmann::ordered_json stats = patch->Stats();
  // Each of these walks the whole patch.
  const int size = patch->Size();
  const auto errs = patch->HasErrors();
  const bool twoWayRun = static_cast<bool>(std::dynamic_pointer_cast<merger::BidirectionalPatch>(patch));
  const bool converging = twoWayRun && converging_.exchange(false) && size == 0 && !errs.has;
  if (size > 0) {
    // Kept only to be applied again, which a patch without errors never is:
    // a large one held while idle cost about 2 KB per operation.
    setLastPatch(errs.has ? patch : nullptr);
    stateStore_->TouchLastOpsTime();
  }
  // A two-way task's counts are taken after an empty patch too: what changed
  // outside may have needed no operation (the same file added on both sides)
  // and still changed what each side holds, which its snapshots recorded.
  // (A one-way task's loops read its sides as they start.)
  if (size > 0 || task_->Direction == model::DirectionBi) {
    auto roots = task_->RootStats(serviceCtx_, true);
    if (!roots) {
      logger.Error("Cannot compute stats: " + roots.error().Message());
    } else {
      if (size > 0) logger.Info("Stats after running patch");
      for (const auto& ep : {left_, right_}) {
        model::EndpointInfo info = ep->GetEndpointInfo();
        std::shared_ptr<const model::EndpointRootStat> st;
        if (auto it = roots->find(info.URI); it != roots->end()) st = it->second;
        stateStore_->UpdateEndpointStats(st, info);
      }
      auto side = [&](const std::shared_ptr<model::Endpoint>& ep) -> std::shared_ptr<model::EndpointRootStat> {
        auto it = roots->find(ep->GetEndpointInfo().URI);
        return it == roots->end() ? nullptr : it->second;
      };
      const bool differ = !sameStats(side(left_), side(right_));
      if (differ && size > 0) {
        // What the engine last recorded of the two sides differs: a loop from
        // the snapshots brings them together (or finds there is nothing to do).
        task_->RequestLoop("the two sides' snapshots differ");
      } else if (differ && converging) {
        // Nothing to do for the snapshots while they differ: the sides are out
        // of step in a way neither snapshot shows (an operation whose source
        // and target snapshots both moved on). Only a live comparison finds it.
        logger.Info("The sides still differ after a sync loop: comparing them live");
        bus_.Publish(ConvergeLoop{"the sides differ where the snapshots do not show it", true}, TaskTopic(uuid_));
      }
    }
  }

  scheduleRetry(stats.contains("Errors") || errs.has);
  if (stats.contains("Errors")) {
    const std::string text = fmt::format("Processing ended on error ({} errors)!", StatTotal(stats, "Errors"));
    logger.Error(text);
    model::Status st = model::NewProcessingStatus(text);
    if (!errs.errs.empty()) st.SetError(errs.errs.front());
    stateStore_->UpdateProcessStatus(st, model::TaskStatusError);
  } else if (errs.has) {
    const std::string text = fmt::format("Processing ended with {} errors!", errs.errs.size());
    logger.Error(text);
    model::Status st = model::NewProcessingStatus(text);
    if (!errs.errs.empty()) st.SetError(errs.errs.front());
    stateStore_->UpdateProcessStatus(st, model::TaskStatusError);
  } else if (stats.contains("Processed")) {
    const std::string text = fmt::format("Finished Processing {} files and folders", StatTotal(stats, "Processed"));
    logger.Info(text);
    stateStore_->UpdateProcessStatus(model::NewProcessingStatus(text), back);
    scheduleIdle(back);
  } else {
    stateStore_->UpdateProcessStatus(model::NewProcessingStatus("Idle"), back);
  }
  // Written before the next message: a later loop may hand this patch to
  // the processor again.
  if (patchStore_ && patchStore_->Store(patch).ok()) (void)patchStore_->Flush();  // a patch not flushed is flushed with the next
  return size;
}

void Syncer::scheduleIdle(model::TaskStatus status) {
  // The timer thread never waits: the update, which publishes on the bus,
  // runs on the relay. The relay's task holds the syncer until it ends.
  clock_.AfterFunc(opts_.idleStatus, [relay = relay_, this, status] {
    relay->Post([this, status] {
      std::lock_guard l(idleMu_);
      if (finishing_) return;
      stateStore_->UpdateProcessStatus(model::NewProcessingStatus("Idle"), status);
    });
  });
}

void Syncer::scheduleRetry(bool failed) {
  rt::Duration wait{0};
  uint64_t round = 0;
  {
    std::lock_guard l(idleMu_);
    ++retryRound_;
    if (!failed || finishing_) {
      retryWait_ = rt::Duration(0);
      return;
    }
    retryWait_ = retryWait_ <= rt::Duration(0) ? opts_.retryFirst : std::min(retryWait_ * 2, opts_.retryCap);
    wait = retryWait_;
    round = retryRound_;
  }
  // As for the idle status: the timer thread only hands over to the relay.
  clock_.AfterFunc(wait, [relay = relay_, this, round] {
    if (!relay) return;
    relay->Post([this, round] {
      {
        std::lock_guard l(idleMu_);
        if (finishing_ || round != retryRound_) return;
      }
      bus_.Publish(ConvergeLoop{"retrying after a patch that ended on error"}, TaskTopic(uuid_));
    });
  });
  // Said once the timer is set, so that what reads the line knows it is.
  log::Logger(serviceCtx_).Info("A sync loop retries in " + rt::FormatDuration(wait));
}

// ---- bus commands -----------------------------------------------------------------------

void Syncer::publishState(const common::SyncState& state) { bus_.Publish(state, TopicState); }

void Syncer::dispatchBus(rt::Chan<TaskMessage> queue, rt::Chan<bool> done) {
  rt::Chan<TaskMessage> q = queue;
  for (;;) {
    std::optional<TaskMessage> msg;
    rt::Select s;
    s.Recv(q, msg).Recv(done);
    if (s.Wait() == 1) break;
    if (!msg) {
      q = {};  // unsubscribed elsewhere: only the done signal is left
      continue;
    }
    if (const auto* c = std::get_if<CommandMessage>(&*msg)) {
      onCommand(*c);
    } else if (const auto* ev = std::get_if<std::shared_ptr<model::EndpointStatus>>(&*msg)) {
      if (*ev) onEndpointEvent(**ev);
    } else if (const auto* loop = std::get_if<ConvergeLoop>(&*msg)) {
      onConvergeLoop(*loop);
    }
  }
  stopSequence(queue);
}

void Syncer::onConvergeLoop(const ConvergeLoop& loop) {
  if (!task_ || disabled_ || paused()) return;
  log::Logger(serviceCtx_).Info("Starting sync loop: " + loop.reason);
  if (loop.resync) {
    stateStore_->UpdateProcessStatus(model::NewProcessingStatus("Starting full resync"), model::TaskStatusProcessing);
    run(task::RunMode::Apply, task::RunScope::FullResync);
  } else {
    stateStore_->UpdateProcessStatus(model::NewProcessingStatus("Starting sync loop"), model::TaskStatusProcessing);
    converging_ = true;
    run(task::RunMode::Apply, task::RunScope::Changes);
  }
}

void Syncer::askRestart() {
  if (restartAsked_) return;  // the syncer is being replaced already
  restartAsked_ = true;
  bus_.Publish(TaskRestart{uuid_}, TopicRestart);
}

bool Syncer::engineReady(CommandMessage code) {
  if (task_ && !disabled_) return true;
  if (!task_ && (code == CmdLoop || code == CmdResync)) {
    // What kept the task from starting (a missing folder, an endpoint out of
    // reach) may be gone: a syncer built afresh tries again.
    log::Logger(serviceCtx_).Info("Trying to start the task again, it could not be set up: " + startError_.Message());
    publishState(stateStore_->UpdateSyncStatus(model::TaskStatusRestarting));
    askRestart();
    return false;
  }
  const std::string reason = task_ ? std::string("the task is disabled")
                                   : "the task could not be set up: " + startError_.Message();
  rt::Error err = rt::Errorf("Cannot {} task: {}", CommandWord(code), reason);
  log::Logger(serviceCtx_).Error(err.Message());
  // The task status stays what it is: only the answer is an error.
  stateStore_->UpdateProcessStatus(model::NewProcessingStatus(err.Message()).SetError(err));
  return false;
}

void Syncer::run(task::RunMode mode, task::RunScope scope) { (void)task_->Run(serviceCtx_, mode, scope); }  // a run reports through the task's status

void Syncer::onCommand(CommandMessage code) {
  switch (code) {
    case CmdExit:
      publishState(stateStore_->UpdateSyncStatus(model::TaskStatusStopping));
      return;
    case CmdRestart:
      publishState(stateStore_->UpdateSyncStatus(model::TaskStatusRestarting));
      askRestart();
      return;
    case CmdTaskUpdated:
      publishState(stateStore_->UpdateSyncStatus(model::TaskStatusRestarting));
      return;
    case CmdTaskRemoved:
      cleanAllAfterStop_ = true;
      publishState(stateStore_->UpdateSyncStatus(model::TaskStatusStopping));
      return;
    case CmdStateRequest:
      publishState(stateStore_->LastState());
      return;
    case CmdStoreRequest:
      if (patchStore_) bus_.Publish(patchStore_, StoreTopic(uuid_));
      return;
    case CmdInterrupt:
      if (!engineReady(CmdInterrupt)) return;
      cmd_->Publish(model::Interrupt);
      return;
    case CmdPause: {
      if (!engineReady(CmdPause)) return;
      task_->Pause(serviceCtx_);
      setPaused(true);
      auto st = stateStore_->UpdateSyncStatus(model::TaskStatusPaused);
      if (rt::Error e = cfg().UpdateTaskPaused(uuid_, true); !e.ok()) log::Logger(serviceCtx_).Error("Cannot store the task's pause", log::Err(e));
      publishState(st);
      return;
    }
    case CmdResume: {
      if (!engineReady(CmdResume)) return;
      if (watches_) task_->Resume(serviceCtx_);
      setPaused(false);
      auto st = stateStore_->UpdateSyncStatus(model::TaskStatusIdle);
      if (rt::Error e = cfg().UpdateTaskPaused(uuid_, false); !e.ok()) log::Logger(serviceCtx_).Error("Cannot store the task's pause", log::Err(e));
      publishState(st);
      run(task::RunMode::Apply, task::RunScope::Changes);
      return;
    }
    case CmdDisable:
      if (!engineReady(CmdDisable)) return;
      task_->Shutdown();
      disabled_ = true;
      publishState(stateStore_->UpdateSyncStatus(model::TaskStatusDisabled));
      return;
    case CmdLoop: {
      if (!engineReady(CmdLoop)) return;
      merger::PatchPtr last = lastPatch();
      if (last && last->HasErrors().has) {
        stateStore_->UpdateProcessStatus(model::NewProcessingStatus("Re-applying last patch that had errors"),
                                         model::TaskStatusProcessing);
        if (rt::Error err = task_->ReApplyPatch(serviceCtx_, last); !err.ok()) {
          log::Logger(serviceCtx_).Error("Cannot re-apply last patch: " + err.Message());
        }
        return;
      }
      stateStore_->UpdateProcessStatus(model::NewProcessingStatus("Starting sync loop"), model::TaskStatusProcessing);
      run(task::RunMode::Apply, task::RunScope::Changes);
      return;
    }
    case CmdResync: {
      if (!engineReady(CmdResync)) return;
      if (merger::PatchPtr last = lastPatch(); last && last->HasErrors().has) setLastPatch(nullptr);
      stateStore_->UpdateProcessStatus(model::NewProcessingStatus("Starting full resync"), model::TaskStatusProcessing);
      run(task::RunMode::Apply, task::RunScope::FullResync);
      return;
    }
    case CmdDryRun:
      if (!engineReady(CmdDryRun)) return;
      stateStore_->UpdateProcessStatus(model::NewProcessingStatus("Dry-running sync"), model::TaskStatusProcessing);
      run(task::RunMode::DryRun, task::RunScope::FullResync);
      return;
    default:
      return;  // CmdEnable and unknown codes
  }
}

void Syncer::onEndpointEvent(const model::EndpointStatus& event) {
  auto logger = log::Logger(serviceCtx_);
  const bool wasConnected = stateStore_->BothConnected();
  common::SyncState state;
  switch (event.WatchConnection) {
    case model::WatchConnected:
      logger.Info(event.Info.URI + " is now connected");
      state = stateStore_->UpdateConnection(true, event.Info);
      break;
    case model::WatchDisconnected:
      logger.Info(event.Info.URI + " is currently disconnected");
      state = stateStore_->UpdateConnection(false, event.Info);
      break;
    case model::WatchActive:
      publishState(stateStore_->UpdateWatcherActivity(true, event.Info));
      return;
    case model::WatchIdle:
      publishState(stateStore_->UpdateWatcherActivity(false, event.Info));
      return;
    case model::WatchStats:
      publishState(stateStore_->UpdateEndpointStats(event.Stats, event.Info));
      return;
    default:
      return;
  }
  const bool bothNow = state.LeftInfo && state.RightInfo && state.LeftInfo->Connected && state.RightInfo->Connected;
  if (task_ && !disabled_ && state.Status == model::TaskStatusIdle && !wasConnected && bothNow) {
    if (dirtyStopped_) {
      dirtyStopped_ = false;
      logger.Info("Both sides are connected, now launching a full resync");
      run(task::RunMode::Apply, task::RunScope::FullResync);
    } else {
      logger.Info("Both sides are connected, now launching a sync loop");
      run(task::RunMode::Apply, task::RunScope::Changes);
    }
    // The run has filed statuses of its own meanwhile: the current state.
    publishState(stateStore_->LastState());
    return;
  }
  publishState(state);
}

}  // namespace tulvo::agent::control

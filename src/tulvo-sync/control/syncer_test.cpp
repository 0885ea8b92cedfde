#include "tulvo-sync/control/syncer.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/memory.h"
#include "rt/clock.h"
#include "rt/select.h"
#include "tulvo-sync/endpoint/endpoint_factory.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/testutil/logcapture.h"
#include "tests/testutil/files.h"
#include "tests/testutil/status.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::agent;
using namespace tulvo::agent::control;
using namespace std::chrono_literals;

namespace {

// Relative path -> content ("/" for folders) of a synced tree, without the
// folder identity files.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    if (e.path().filename() == ".dovra") continue;
    out[rel] = e.is_directory() ? "/" : testutil::ReadText(e.path());
  }
  return out;
}

size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const auto& l : testutil::CapturedLog().Lines()) n += l.find(text) != std::string::npos;
  return n;
}

bool WaitLines(const std::string& text, size_t count, rt::Duration limit = 20s) {
  return testutil::CapturedLog().WaitFor(
      [&](const std::vector<std::string>& lines) {
        size_t n = 0;
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n >= count;
      },
      limit);
}

std::string LastText(const common::SyncState& s) { return s.LastProcessStatus ? s.LastProcessStatus->String() : ""; }

// A task between two real folders, its syncer on a bus of its own, with the
// configuration and the data folder in a temporary folder.
class SyncerRig {
 public:
  explicit SyncerRig(std::string direction = "Bi", bool realtime = false) {
    std::string tmpl = (fs::temp_directory_path() / "syncer-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(L());
    fs::create_directories(R());
    fs::create_directories(data());
    cfg = config::Global::Load((root_ / "cfg").string(), config::LoadOptions{[] { return false; }});
    task.Uuid = "task-1";
    task.Label = "pair";
    task.LeftURI = "fs://" + L().string();
    task.RightURI = "fs://" + R().string();
    task.Direction = std::move(direction);
    task.Realtime = realtime;
    states = bus.Subscribe(TopicState);
    opts.bus = &bus;
    opts.dataDir = data().string();
    opts.cfg = cfg.get();
    opts.idleStatus = 50ms;
    opts.removeRetryTick = 10ms;
    opts.removeRetryTimeout = 100ms;
    task::SyncTiming t;
    t.ConnectedReport = 10ms;
    t.Batcher.Debounce = 100ms;
    t.Batcher.MaxAge = 2s;
    t.Batcher.IdleAfter = 100ms;
    t.Processor.UnlockDelay = 50ms;
    t.Processor.RefreshUuidDelay = 50ms;
    opts.engineTiming = t;
  }
  ~SyncerRig() {
    StopAndWait();
    bus.Unsubscribe(states);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path L() const { return root_ / "L"; }
  fs::path R() const { return root_ / "R"; }
  fs::path data() const { return root_ / "data"; }
  fs::path taskDir() const { return data() / task.Uuid; }

  Syncer& Build() {
    if (cfg->Tasks().empty()) (void)cfg->CreateTask(task);  // a failure shows in the checks that follow
    syncer = NewSyncer(task, opts);
    return *syncer;
  }
  void Serve() {
    served_ = true;
    serve_ = std::thread([s = syncer] { (void)s->Serve(); });  // Serve ends when the test stops it
  }
  void StopAndWait() {
    if (!served_) return;
    served_ = false;
    syncer->Stop();
    serve_.join();
  }
  void Send(CommandMessage c) { bus.Publish(c, TaskTopic(task.Uuid)); }
  void SendEvent(const fs::path& side, model::WatchConnectionInfo value) {
    auto ev = std::make_shared<model::EndpointStatus>();
    ev->Info.URI = "fs://" + side.string();
    ev->WatchConnection = value;
    bus.Publish(ev, TaskTopic(task.Uuid));
  }
  // The first published state that satisfies pred (states before it are
  // dropped).
  std::optional<common::SyncState> WaitState(const std::function<bool(const common::SyncState&)>& pred, rt::Duration limit = 20s) {
    auto end = rt::SteadyClock::now() + limit;
    for (;;) {
      std::optional<common::SyncState> m;
      rt::Select s;
      s.Recv(states, m).After(std::max(rt::Duration(0), std::chrono::duration_cast<rt::Duration>(end - rt::SteadyClock::now())));
      if (s.Wait() != 0 || !m) return std::nullopt;
      if (m->UUID == task.Uuid && pred(*m)) return *m;
    }
  }
  std::optional<common::SyncState> WaitText(const std::string& text, rt::Duration limit = 20s) {
    return WaitState([&](const common::SyncState& s) { return LastText(s) == text; }, limit);
  }
  // What was published and not read yet.
  std::vector<common::SyncState> Drain() {
    std::vector<common::SyncState> out;
    for (auto m = states.TryRecv(); m && *m; m = states.TryRecv()) out.push_back(**m);
    return out;
  }

  PubSub bus{1000};
  std::unique_ptr<config::Global> cfg;
  rt::Chan<common::SyncState> states;
  config::Task task;
  SyncerOptions opts;
  std::shared_ptr<Syncer> syncer;

 private:
  fs::path root_;
  std::thread serve_;
  bool served_ = false;
};

bool FinishedText(const common::SyncState& s) { return LastText(s).rfind("Finished Processing ", 0) == 0; }

}  // namespace

TEST(SyncerStatus, LogLineShowsTheProgressInWholePercents) {
  struct Case {
    float progress;
    std::string want;
  };
  // Progress values as the processor counts them (done / total): each one
  // shows the percentage it stands for.
  const std::vector<Case> cases = {
      {0.0f, "Status: copying a.txt"},
      {1.0f / 100, "Status: copying a.txt - Progress: 1%"},
      {29.0f / 100, "Status: copying a.txt - Progress: 29%"},
      {57.0f / 100, "Status: copying a.txt - Progress: 57%"},
      {0.4567f, "Status: copying a.txt - Progress: 45%"},
      {1.0f, "Status: copying a.txt - Progress: 100%"},
  };
  for (const auto& c : cases) {
    auto st = model::NewProcessingStatus("copying a.txt");
    st.SetProgress(c.progress);
    EXPECT_EQ(StatusLogText(st), c.want) << c.progress;
  }
}

TEST(SyncerSetup, TasksThatCannotBeSetUpReportTheirErrorAndAnswerEngineCommandsWithErrors) {
  testutil::CapturedLog();
  struct Case {
    std::string name;
    std::function<void(config::Task&, const SyncerRig&)> edit;
    std::string want;  // the start error's text, or its beginning when it ends with "*"
  };
  const std::vector<Case> cases = {
      {"direction in lower case", [](config::Task& t, const SyncerRig&) { t.Direction = "bi"; },
       "unsupported direction type, please use one of Bi, Left, Right"},
      {"empty direction", [](config::Task& t, const SyncerRig&) { t.Direction = ""; },
       "unsupported direction type, please use one of Bi, Left, Right"},
      {"empty left URI", [](config::Task& t, const SyncerRig&) { t.LeftURI = ""; },
       "invalid arguments: please provide left and right endpoints using a valid URI"},
      {"unknown left scheme", [](config::Task& t, const SyncerRig&) { t.LeftURI = "ftp://host/x"; },
       "cannot start left endpoint: unsupported scheme ftp"},
      {"missing right folder", [](config::Task& t, const SyncerRig& r) { t.RightURI = "fs://" + (r.R() / "missing").string(); },
       "cannot start right endpoint: *"},
      {"left folder in the data folder", [](config::Task& t, const SyncerRig& r) { t.LeftURI = "fs://" + (r.data() / "inside").string(); },
       "cannot start task: the left folder *"},
      {"right folder holding the left one", [](config::Task& t, const SyncerRig& r) { t.RightURI = "fs://" + r.L().parent_path().string(); },
       "cannot start task: the right folder *"},
      {"uuid naming a parent folder", [](config::Task& t, const SyncerRig&) { t.Uuid = "../escape"; }, "invalid task uuid*"},
      {"empty uuid", [](config::Task& t, const SyncerRig&) { t.Uuid = ""; }, "invalid task uuid*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncerRig rig;
    c.edit(rig.task, rig);
    Syncer& s = rig.Build();
    ASSERT_FALSE(s.StartError().ok());
    const std::string msg = s.StartError().Message();
    if (c.want.back() == '*') {
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_FALSE(s.Task());
    EXPECT_FALSE(s.Journal());
    // The reason is in the log too, at Error.
    bool logged = false;
    for (const auto& line : testutil::CapturedLog().Lines()) {
      if (line.find("Task cannot start: " + msg) == std::string::npos) continue;
      logged = true;
      EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    }
    EXPECT_TRUE(logged) << msg;
    auto filed = rig.WaitState([](const common::SyncState& st) { return st.Status == model::TaskStatusError; });
    ASSERT_TRUE(filed);
    EXPECT_EQ(LastText(*filed), msg);
    EXPECT_TRUE(filed->LastProcessStatus->IsError());
    EXPECT_FALSE(fs::exists(rig.data().parent_path() / "escape"));

    auto restarts = rig.bus.Subscribe(TopicRestart);
    rig.Serve();
    // An engine command gets an error answer; the task status stays.
    rig.Send(CmdPause);
    auto answer = rig.WaitState([](const common::SyncState& st) { return LastText(st).rfind("Cannot pause task", 0) == 0; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(LastText(*answer), "Cannot pause task: the task could not be set up: " + msg);
    EXPECT_EQ(answer->Status, model::TaskStatusError);
    rig.Send(CmdStateRequest);
    auto last = rig.WaitState([](const common::SyncState&) { return true; });
    ASSERT_TRUE(last);
    EXPECT_EQ(LastText(*last), LastText(*answer));
    // A loop (and a resync) asks for a syncer built afresh, once.
    rig.Send(CmdLoop);
    EXPECT_TRUE(rig.WaitState([](const common::SyncState& st) { return st.Status == model::TaskStatusRestarting; }));
    auto asked = restarts.Recv();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->uuid, rig.task.Uuid);
    rig.Send(CmdResync);
    rig.Send(CmdStateRequest);
    EXPECT_TRUE(rig.WaitState([](const common::SyncState&) { return true; }));
    EXPECT_FALSE(restarts.TryRecv());
    rig.bus.Unsubscribe(restarts);
    rig.StopAndWait();
    EXPECT_TRUE(s.WaitStopped(0s));
  }
}

TEST(Syncer, TwoWayTaskSyncsOnceBothSidesConnectAndKeepsItsFiles) {
  SyncerRig rig;
  testutil::WriteText(rig.L() / "a.txt", "left a");
  testutil::WriteText(rig.L() / "docs/b.txt", "left b");
  testutil::WriteText(rig.R() / "c.txt", "right c");
  Syncer& s = rig.Build();
  ASSERT_OK(s.StartError()) << s.StartError().Message();
  ASSERT_TRUE(fs::exists(rig.taskDir() / "state"));  // at once, before any status
  EXPECT_EQ(testutil::ReadText(rig.taskDir() / "state"), "");
  rig.Serve();

  auto finished = rig.WaitState(FinishedText);
  ASSERT_TRUE(finished) << "no finished patch";
  EXPECT_EQ(finished->Status, model::TaskStatusIdle);
  EXPECT_EQ(Tree(rig.L()), Tree(rig.R()));
  EXPECT_EQ(Tree(rig.R()).at("docs/b.txt"), "left b");
  EXPECT_EQ(Tree(rig.L()).at("c.txt"), "right c");
  EXPECT_TRUE(finished->LeftInfo->Connected);
  EXPECT_TRUE(finished->RightInfo->Connected);
  ASSERT_TRUE(finished->LeftInfo->Stats);
  int64_t files = 0;  // the folders' hidden identity files are not the user's
  for (const auto& e : fs::recursive_directory_iterator(rig.L())) files += e.is_regular_file() && e.path().filename() != ".dovra";
  EXPECT_EQ(finished->LeftInfo->Stats->Files, files);
  EXPECT_NE(finished->LastOpsTime, rt::ZeroTime());

  auto idle = rig.WaitText("Idle");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Status, model::TaskStatusIdle);

  for (const char* f : {"state", "patches", "snapshot-left", "snapshot-right"}) {
    EXPECT_TRUE(fs::exists(rig.taskDir() / f)) << f;
  }
  auto patches = s.Journal()->Load(0, 10);
  ASSERT_TRUE(patches);
  ASSERT_EQ(patches->size(), 1u);
  EXPECT_GT(patches->front()->Size(), 0);

  // The journal and the last state on request.
  auto store = rig.bus.Subscribe(StoreTopic(rig.task.Uuid));
  rig.Send(CmdStoreRequest);
  auto answer = store.Recv();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer);
  EXPECT_EQ(answer->get(), s.Journal().get());
  rig.bus.Unsubscribe(store);

  rig.StopAndWait();
  EXPECT_EQ(testutil::ReadText(rig.taskDir() / "state"), "0");
  // The first syncer can publish "Idle" again before it stops (with its own
  // clock's operations time): only the new syncer's states count below.
  rig.Drain();

  // A new syncer for the same task: the journal's newest patch gives the
  // last operations time, and the loop from the snapshots finds nothing.
  // The journal is written behind the engine, and a patch once when it is
  // published and again, newly stamped, when it is done: its stamp is read
  // once the first syncer has stopped.
  Syncer& again = rig.Build();
  ASSERT_FALSE(again.DirtyStopped());
  auto stored = again.Journal()->Load(0, 10);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front()->GetUUID(), patches->front()->GetUUID());
  EXPECT_GE(stored->front()->GetStamp(), patches->front()->GetStamp());
  const rt::Time stamp = stored->front()->GetStamp();
  rig.Serve();
  auto quiet = rig.WaitText("Idle");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->LastOpsTime, stamp);
  EXPECT_EQ(again.Journal()->Load(0, 10)->size(), 1u);
}

TEST(Syncer, TemporaryFilesOfWritesThatNeverEndedAreRemovedAtTheStart) {
  testutil::CapturedLog();
  SyncerRig rig;
  const std::string leftover = ".tulvo-part-0123456789abcdef";
  testutil::WriteText(rig.L() / leftover, "half of a download");
  testutil::WriteText(rig.R() / "docs" / leftover, "half of another");
  testutil::WriteText(rig.L() / ".tulvo-part-x", "the user's own");
  testutil::WriteText(rig.L() / "a.txt", "left a");
  Syncer& s = rig.Build();
  ASSERT_OK(s.StartError());
  rig.Serve();
  ASSERT_TRUE(rig.WaitState(FinishedText));
  EXPECT_FALSE(fs::exists(rig.L() / leftover));
  EXPECT_FALSE(fs::exists(rig.R() / "docs" / leftover));
  EXPECT_EQ(CountLines("Removed a temporary file left by an interrupted write"), 2u);
  EXPECT_EQ(Tree(rig.R()).at(".tulvo-part-x"), "the user's own");
  EXPECT_EQ(Tree(rig.R()).at("a.txt"), "left a");
  EXPECT_EQ(Tree(rig.L()), Tree(rig.R()));
}

TEST(Syncer, ConnectionEventsStartTheFirstSyncOnceAndAFullResyncAfterADirtyStop) {
  testutil::CapturedLog();
  SyncerRig rig("Right");
  testutil::WriteText(rig.taskDir() / "state", "3\n");
  testutil::WriteText(rig.L() / "a.txt", "a");
  const std::string full = "Both sides are connected, now launching a full resync";
  const std::string loop = "Both sides are connected, now launching a sync loop";
  const size_t fullBefore = CountLines(full), loopBefore = CountLines(loop);
  Syncer& s = rig.Build();
  EXPECT_TRUE(s.DirtyStopped());
  rig.Serve();
  // Both sides report themselves connected: the first sync is the full resync.
  ASSERT_TRUE(rig.WaitState(FinishedText));
  EXPECT_EQ(testutil::ReadText(rig.R() / "a.txt"), "a");
  EXPECT_EQ(CountLines(full), fullBefore + 1);
  ASSERT_TRUE(rig.WaitText("Idle"));  // later states no longer carry the finished text

  // Both sides go; the first to come back starts nothing, the second an
  // ordinary loop.
  rig.SendEvent(rig.L(), model::WatchDisconnected);
  rig.SendEvent(rig.R(), model::WatchDisconnected);
  ASSERT_TRUE(rig.WaitState([](const common::SyncState& st) { return !st.LeftInfo->Connected && !st.RightInfo->Connected; }));
  testutil::WriteText(rig.L() / "b.txt", "b");
  rig.SendEvent(rig.L(), model::WatchConnected);
  auto one = rig.WaitState([](const common::SyncState& st) { return st.LeftInfo->Connected; });
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->RightInfo->Connected);
  EXPECT_NE(one->LeftInfo->LastConnection, rt::ZeroTime());
  EXPECT_EQ(CountLines(loop), loopBefore);
  rig.SendEvent(rig.R(), model::WatchConnected);
  ASSERT_TRUE(WaitLines(loop, loopBefore + 1));
  ASSERT_TRUE(rig.WaitState(FinishedText));
  EXPECT_EQ(testutil::ReadText(rig.R() / "b.txt"), "b");
  EXPECT_EQ(CountLines(full), fullBefore + 1);

  // Watcher activity and statistics are filed for their side; an unknown
  // URI changes nothing.
  rig.SendEvent(rig.R(), model::WatchActive);
  ASSERT_TRUE(rig.WaitState([](const common::SyncState& st) { return st.RightInfo->WatcherActive; }));
  rig.SendEvent(rig.L() / "elsewhere", model::WatchDisconnected);
  rig.Send(CmdStateRequest);
  auto last = rig.WaitState([](const common::SyncState&) { return true; });
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->LeftInfo->Connected);
  EXPECT_TRUE(last->RightInfo->Connected);
}

TEST(Syncer, PauseAndResumeOfARealtimeTask) {
  SyncerRig rig("Bi", true);
  Syncer& s = rig.Build();
  rig.Serve();
  ASSERT_TRUE(rig.WaitText("Idle"));
  EXPECT_EQ(s.Task()->RunningWatchers(), 2u);

  rig.Send(CmdPause);
  auto paused = rig.WaitState([](const common::SyncState& st) { return st.Status == model::TaskStatusPaused; });
  ASSERT_TRUE(paused);
  EXPECT_EQ(s.Task()->RunningWatchers(), 0u);
  EXPECT_TRUE(rig.cfg->Tasks().at(0).RealtimePaused);

  // Written while paused: the resume's loop brings it over.
  testutil::WriteText(rig.L() / "while-paused.txt", "p");
  rig.Send(CmdResume);
  auto resumed = rig.WaitState([](const common::SyncState& st) { return st.Status == model::TaskStatusIdle; });
  ASSERT_TRUE(resumed);
  EXPECT_EQ(s.Task()->RunningWatchers(), 2u);
  EXPECT_FALSE(rig.cfg->Tasks().at(0).RealtimePaused);
  ASSERT_TRUE(rig.WaitState(FinishedText));
  EXPECT_EQ(testutil::ReadText(rig.R() / "while-paused.txt"), "p");
  ASSERT_TRUE(rig.WaitText("Idle"));

  // And the watchers run again: a change reaches the other side by itself.
  testutil::WriteText(rig.R() / "live.txt", "live");
  ASSERT_TRUE(rig.WaitState(FinishedText));
  EXPECT_EQ(testutil::ReadText(rig.L() / "live.txt"), "live");
}

TEST(Syncer, APatchThatEndedWithErrorsIsReappliedByLoopAndForgottenByResync) {
  testutil::CapturedLog();
  SyncerRig rig;
  testutil::WriteText(rig.L() / "a.txt", "a");
  {
    // The previous run's journal: its newest patch failed.
    fs::create_directories(rig.taskDir());
    auto left = endpoint::EndpointFromURI(rig.task.LeftURI, rig.task.RightURI);
    auto right = endpoint::EndpointFromURI(rig.task.RightURI, rig.task.LeftURI);
    ASSERT_TRUE(left && right);
    auto journal = endpoint::NewPatchStore(rig.taskDir().string(), *left, *right);
    ASSERT_TRUE(journal);
    auto failed = merger::NewPatch(model::AsPathSyncSource(*left), model::AsPathSyncTarget(*right), {});
    (void)failed->SetPatchError(rt::Error::New("disk full"));  // it hands back the error it is given
    ASSERT_OK((*journal)->Store(failed));
    ASSERT_OK((*journal)->Flush());
    (*journal)->Stop();
  }
  const size_t launches = CountLines("Both sides are connected, now launching");
  Syncer& s = rig.Build();
  rig.Serve();
  auto previous = rig.WaitText("Previous sync ended on error!");
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->Status, model::TaskStatusError);
  EXPECT_EQ(previous->LastProcessStatus->Error().Message(), "disk full");
  // Both sides connect, but an errored task does not sync by itself.
  ASSERT_TRUE(rig.WaitState([](const common::SyncState& st) { return st.LeftInfo->Connected && st.RightInfo->Connected; }));
  EXPECT_EQ(CountLines("Both sides are connected, now launching"), launches);
  EXPECT_FALSE(fs::exists(rig.R() / "a.txt"));

  rig.Send(CmdLoop);
  auto reapply = rig.WaitText("Re-applying last patch that had errors");
  ASSERT_TRUE(reapply);
  EXPECT_EQ(reapply->Status, model::TaskStatusProcessing);
  ASSERT_TRUE(rig.WaitText("Idle"));
  EXPECT_FALSE(fs::exists(rig.R() / "a.txt"));  // the stored patch held no copy

  rig.Send(CmdResync);
  ASSERT_TRUE(rig.WaitText("Starting full resync"));
  ASSERT_TRUE(rig.WaitState(FinishedText));
  EXPECT_EQ(testutil::ReadText(rig.R() / "a.txt"), "a");
  EXPECT_OK(s.StartError());

  // A dry run changes nothing on either side.
  testutil::WriteText(rig.R() / "dry.txt", "d");
  rig.Send(CmdDryRun);
  ASSERT_TRUE(rig.WaitText("Dry-running sync"));
  ASSERT_TRUE(rig.WaitText("Idle"));
  EXPECT_FALSE(fs::exists(rig.L() / "dry.txt"));
}

TEST(Syncer, ADisabledTaskAnswersEngineCommandsWithAnError) {
  SyncerRig rig;
  rig.Build();
  rig.Serve();
  ASSERT_TRUE(rig.WaitText("Idle"));
  rig.Send(CmdDisable);
  ASSERT_TRUE(rig.WaitState([](const common::SyncState& st) { return st.Status == model::TaskStatusDisabled; }));
  for (auto [code, word] : {std::pair{CmdLoop, "loop"}, std::pair{CmdResume, "resume"}, std::pair{CmdInterrupt, "interrupt"}}) {
    testutil::WriteText(rig.L() / "after-disable.txt", "x");
    rig.Send(code);
    auto answer = rig.WaitText(std::string("Cannot ") + word + " task: the task is disabled");
    ASSERT_TRUE(answer) << word;
    EXPECT_EQ(answer->Status, model::TaskStatusDisabled);
  }
  EXPECT_FALSE(fs::exists(rig.R() / "after-disable.txt"));
}

TEST(Syncer, ARemovedTaskLosesItsFolderAndEndsRemovedWithoutALateIdle) {
  rt::ManualClock clock;  // outlives the rig
  SyncerRig rig;
  rig.opts.clock = &clock;
  rig.opts.idleStatus = 1s;
  testutil::WriteText(rig.L() / "a.txt", "a");
  rig.Build();
  rig.Serve();
  ASSERT_TRUE(rig.WaitState(FinishedText));
  // Removed before its "Idle" is due.
  rig.Send(CmdTaskRemoved);
  ASSERT_TRUE(rig.WaitState([](const common::SyncState& st) { return st.Status == model::TaskStatusStopping; }));
  rig.StopAndWait();
  EXPECT_FALSE(fs::exists(rig.taskDir()));
  EXPECT_EQ(testutil::ReadText(rig.R() / "a.txt"), "a");  // the synced folders stay
  clock.Advance(1300ms);  // past the delayed "Idle": its timer has fired when this returns
  auto rest = rig.Drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Status, model::TaskStatusRemoved);
}

TEST(Syncer, StoppingWhileTheEngineIsProcessingEndsCleanlyAndTheNextRunCompletes) {
  SyncerRig rig;
  const std::string content(64 * 1024, 'z');
  for (int i = 0; i < 200; ++i) testutil::WriteText(rig.L() / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), content);
  rig.Build();
  rig.Serve();
  ASSERT_TRUE(rig.WaitState([](const common::SyncState& st) { return st.Status == model::TaskStatusProcessing; }));
  rig.StopAndWait();
  EXPECT_TRUE(rig.syncer->WaitStopped(0s));
  rig.Drain();

  // Whatever the first run reached, the next one ends with equal trees.
  rig.Build();
  rig.Serve();
  std::vector<std::string> seen;
  bool idle = rig.WaitState([&](const common::SyncState& s) { seen.push_back(std::to_string(s.Status) + ":" + LastText(s)); return LastText(s) == "Idle"; }, 60s).has_value();
  ASSERT_TRUE(idle) << ::testing::PrintToString(seen);
  EXPECT_EQ(Tree(rig.L()), Tree(rig.R()));
  EXPECT_EQ(Tree(rig.R()).size(), 210u);
}

// A step of the patch in progress that hangs (a target that no longer
// answers), with two loops behind it, one queued and one waiting to hand
// its patch over: the stop ends within its wait, whoever drops the syncer
// last does not wait for the step, and the next start redoes the sync in
// full.
TEST(Syncer, AStopEndsWithinItsWaitWhileAStepOfThePatchHangs) {
  testutil::CapturedLog();
  SyncerRig rig;
  rig.task.LeftURI = "kit://left";
  rig.task.RightURI = "kit://right";
  auto left = kit::New({.uri = "kit://left"}), right = kit::New({.uri = "kit://right"});
  for (int i = 0; i < 10; ++i) ASSERT_OK(left->PutFile("d" + std::to_string(i) + "/f.txt", "f"));
  rig.opts.endpoints = [&](const std::string& uri, const std::string&) -> rt::Result<std::shared_ptr<model::Endpoint>> {
    return std::shared_ptr<model::Endpoint>(uri == "kit://left" ? left : right);
  };
  rig.opts.stopWait = 100ms;
  const std::string outlasted = "The patch in progress did not end within 100ms";
  const size_t before = CountLines(outlasted);
  auto gate = right->HoldNth("CreateNode", 1);
  rig.Build();
  rig.Serve();
  gate->WaitReached();
  std::weak_ptr<task::Sync> engine = rig.syncer->Task();
  const std::string computing = "Computing patches from Sources";
  const size_t runs = CountLines(computing);
  rig.Send(CmdLoop);
  rig.Send(CmdLoop);
  ASSERT_TRUE(WaitLines(computing, runs + 2));
  // Only a stop that waits for the held step keeps the release from coming
  // once the syncer has been dropped.
  rt::Chan<rt::Unit> dropped(0);
  std::thread guard([&] {
    rt::Select().Recv(dropped).After(20s).Wait();
    gate->Release();
  });

  const auto stopping = rt::SteadyClock::now();
  rig.StopAndWait();
  EXPECT_LT(rt::SteadyClock::now() - stopping, 5s);
  EXPECT_EQ(CountLines(outlasted), before + 1);
  EXPECT_EQ(testutil::ReadText(rig.taskDir() / "state"), std::to_string(model::TaskStatusProcessing));

  const auto dropping = rt::SteadyClock::now();
  rig.syncer.reset();
  EXPECT_LT(rt::SteadyClock::now() - dropping, 5s);
  dropped.Close();
  guard.join();
  if (auto e = engine.lock()) {
    EXPECT_TRUE(e->WaitShutdown(30s));
  }
  // Stopped between operations: the transfers, which wait for the held
  // folder, never started.
  EXPECT_EQ(right->Count("GetWriterOn"), 0);

  right->ClearFaults();
  Syncer& again = rig.Build();
  EXPECT_TRUE(again.DirtyStopped());
  rig.Serve();
  ASSERT_TRUE(rig.WaitState(FinishedText, 60s));
  EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << right->Dump();
}

// A target that refuses every write (full) ends each patch on error; the
// task tries again after 10 s, each further failure doubling the wait up to
// five minutes, and once the target takes writes again the rest arrives
// without a restart or a command. The waits pass on a manual clock.
TEST(Syncer, APatchThatEndedOnErrorIsRetriedWithABackOffUntilTheTargetTakesItAgain) {
  testutil::CapturedLog();
  rt::ManualClock clock;  // outlives the rig
  SyncerRig rig("Right");
  rig.opts.clock = &clock;
  rig.task.LeftURI = "kit://left";
  rig.task.RightURI = "kit://right";
  auto left = kit::New({.uri = "kit://left"}), right = kit::New({.uri = "kit://right"});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(left->PutFile("d/f" + std::to_string(i) + ".txt", "content " + std::to_string(i)).ok());
  rig.opts.endpoints = [&](const std::string& uri, const std::string&) -> rt::Result<std::shared_ptr<model::Endpoint>> {
    return std::shared_ptr<model::Endpoint>(uri == "kit://left" ? left : right);
  };
  rig.opts.engineTiming->Processor.RetryTick = 10ms;
  rig.opts.engineTiming->Processor.RetryTimeout = 30ms;
  right->FailAlways("GetWriterOn", rt::Error::New("no space left on device"));
  const std::string retry = "Starting sync loop: retrying after a patch that ended on error";
  const std::string retriesIn = "A sync loop retries in ";
  const size_t before = CountLines(retry), announcedBefore = CountLines(retriesIn), announced5m = CountLines(retriesIn + "5m0s");
  rig.Build();
  rig.Serve();
  ASSERT_TRUE(rig.WaitState([](const common::SyncState& st) { return st.Status == model::TaskStatusError; }));
  const std::pair<const char*, rt::Duration> waits[] = {{"10s", 10s},    {"20s", 20s},     {"40s", 40s}, {"1m20s", 80s},
                                                        {"2m40s", 160s}, {"5m0s", 5min}, {"5m0s", 5min}};
  size_t step = 0;
  for (const auto& [text, wait] : waits) {
    ++step;
    ASSERT_TRUE(WaitLines(retriesIn, announcedBefore + step)) << text;
    std::string last;
    for (const auto& l : testutil::CapturedLog().Lines())
      if (l.find(retriesIn) != std::string::npos) last = l;
    EXPECT_NE(last.find(retriesIn + text), std::string::npos) << "wait " << step << ": " << last;
    clock.Advance(wait - 1ms);
    EXPECT_EQ(CountLines(retry), before + step - 1) << "not before " << text;
    clock.Advance(1ms);
    ASSERT_TRUE(WaitLines(retry, before + step)) << "each failed patch is followed by another loop";
  }
  // The last loop failed too and set the next wait.
  ASSERT_TRUE(WaitLines(retriesIn + "5m0s", announced5m + 3));
  EXPECT_FALSE(right->Node("d/f0.txt"));
  right->ClearFaults();
  clock.Advance(5min);
  ASSERT_TRUE(rig.WaitState(FinishedText));
  EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << right->Dump();
  // A patch that ended well leaves no retry behind.
  rig.Drain();
  const size_t after = CountLines(retry);
  clock.Advance(9min);  // short of the idle loop's ten minutes
  EXPECT_FALSE(rig.WaitState([](const common::SyncState& st) { return st.Status == model::TaskStatusProcessing; }, 500ms));
  EXPECT_EQ(CountLines(retry), after);
}

// A stop after a patch that ended on error, before any retry: the next
// start redoes the sync in full, as after an interrupted patch.
TEST(Syncer, ARestartAfterAPatchEndedOnErrorRunsAFullResync) {
  testutil::CapturedLog();
  SyncerRig rig;
  rig.task.LeftURI = "kit://left";
  rig.task.RightURI = "kit://right";
  auto left = kit::New({.uri = "kit://left"}), right = kit::New({.uri = "kit://right"});
  for (int i = 0; i < 4; ++i) ASSERT_OK(left->PutFile("d/f" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
  rig.opts.endpoints = [&](const std::string& uri, const std::string&) -> rt::Result<std::shared_ptr<model::Endpoint>> {
    return std::shared_ptr<model::Endpoint>(uri == "kit://left" ? left : right);
  };
  rig.opts.engineTiming->Processor.RetryTick = 10ms;
  rig.opts.engineTiming->Processor.RetryTimeout = 30ms;
  rig.opts.retryFirst = 1h;
  rig.opts.retryCap = 1h;
  right->FailAlways("GetWriterOn", rt::Error::New("no space left on device"));
  const std::string full = "Both sides are connected, now launching a full resync";
  const size_t fullBefore = CountLines(full);
  Syncer& s = rig.Build();
  EXPECT_FALSE(s.DirtyStopped());
  rig.Serve();
  ASSERT_TRUE(rig.WaitState([](const common::SyncState& st) { return st.Status == model::TaskStatusError; }));
  rig.StopAndWait();
  EXPECT_EQ(CountLines(full), fullBefore);
  EXPECT_FALSE(right->Node("d/f0.txt"));

  right->ClearFaults();
  Syncer& again = rig.Build();
  EXPECT_TRUE(again.DirtyStopped());
  rig.Serve();
  ASSERT_TRUE(WaitLines(full, fullBefore + 1));
  ASSERT_TRUE(rig.WaitState(FinishedText));
  EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << right->Dump();
}

// The engine sends statuses per node and per operation; the task's state is
// published at a bounded pace, and the end of the patch comes after them.
TEST(Syncer, StatusesOfAPatchArePacedAndItsEndComesLast) {
  SyncerRig rig;
  rig.opts.statusInterval = 1s;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) testutil::WriteText(rig.L() / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), "x");
  rig.Build();
  rig.Serve();
  std::vector<common::SyncState> before;
  auto finished = rig.WaitState(
      [&](const common::SyncState& s) {
        if (FinishedText(s)) return true;
        before.push_back(s);
        return false;
      },
      60s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->Status, model::TaskStatusIdle);
  EXPECT_EQ(Tree(rig.L()), Tree(rig.R()));
  // Each file alone ends with a status of its own: filed one by one, there
  // would be more states than files.
  EXPECT_LT(before.size(), static_cast<size_t>(kFiles)) << before.size() << " states";
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back().Status, model::TaskStatusProcessing);
  // Nothing of the patch is filed after its end, even once the syncer stops.
  rig.StopAndWait();
  for (const auto& s : rig.Drain()) EXPECT_NE(s.Status, model::TaskStatusProcessing) << LastText(s);
}

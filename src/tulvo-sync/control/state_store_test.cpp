/*
 * Drives the state stores and the status pacer through their public calls: updates go in, and the
 * returned copy, the published state and the text of the state file are checked against each
 * other. Each store test builds its own bus, and those that look at publications subscribe before
 * the filing they wait for. An update may return before its status is on disk, so the file is read
 * only after the writer thread has caught up or ended. The pacer takes its times as arguments, so
 * its test needs neither a clock nor sleeping.
 */
#include "tulvo-sync/control/state_store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/select.h"
#include "tulvo-sync/control/commands.h"
#include "tests/testutil/files.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/status.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::agent;
using namespace tulvo::agent::control;
using namespace std::chrono_literals;

namespace {

using StateDir = testutil::TempDir;

// The right URI carries a user and a port on purpose: sides are matched without the user but with
// the port, and the tests vary both.
config::Task MakeTask(bool paused = false) {
  config::Task t;
  t.Uuid = "3c7a0d4e-task";
  t.Label = "photos";
  t.LeftURI = "fs:///home/me/photos";
  t.RightURI = "https://me@server.example:8443/personal/me/photos";
  t.Direction = "Bi";
  t.RealtimePaused = paused;
  return t;
}

// Only the URI is filled in, because it is all the stores use to tell endpoints apart.
model::EndpointInfo Endpoint(std::string uri) {
  model::EndpointInfo i;
  i.URI = std::move(uri);
  return i;
}

// Gives nothing in two cases: the wait ran out (the select returns the index of the timeout, not
// 0), or the channel ended without a value. Tests that expect a publication therefore fail after
// `d` instead of hanging.
std::optional<common::SyncState> NextState(const rt::Chan<common::SyncState>& ch, rt::Duration d = 10s) {
  std::optional<common::SyncState> m;
  if (rt::Select().Recv(ch, m).After(d).Wait() != 0) return std::nullopt;
  return m;
}

// The file's content once every status queued so far is written.
std::string FileAfterWrites(FileStateStore& store) {
  // The writer thread works through a queue, so without this wait the read could still see the
  // text of an earlier status.
  store.WaitWritten();
  return testutil::ReadText(store.FilePath());
}

}  // namespace

TEST(StateStore, StartsIdleOrPausedWithBothEndpointRecords) {
  PubSub bus(10);
  for (bool paused : {false, true}) {
    MemoryStateStore store(MakeTask(paused), bus);
    auto s = store.LastState();
    EXPECT_EQ(s.Status, paused ? model::TaskStatusPaused : model::TaskStatusIdle);
    EXPECT_EQ(s.UUID, "3c7a0d4e-task");
    ASSERT_TRUE(s.Config);
    EXPECT_EQ(s.Config->Label, "photos");
    ASSERT_TRUE(s.LeftInfo && s.RightInfo);
    EXPECT_FALSE(s.LeftInfo->Connected);
    // Only filing a process status stamps this time, so a fresh store still has the zero time.
    EXPECT_TRUE(rt::IsZero(s.LastSyncTime));
    EXPECT_FALSE(store.BothConnected());
  }
}

TEST(StateStore, ProcessStatusesAreFiledBySideAndPublishedInOrder) {
  PubSub bus(100);
  auto sub = bus.Subscribe(TopicState);
  MemoryStateStore store(MakeTask(), bus);

  struct Case {
    const char* name;
    std::string uri;
    char side;  // 'L', 'R' or 'G' (general)
  };
  const Case cases[] = {
      {"left URI exactly", "fs:///home/me/photos", 'L'},
      {"left URI with a query part", "fs:///home/me/photos?x=1", 'L'},
      {"right URI without its user", "https://server.example:8443/personal/me/photos", 'R'},
      {"right URI with a fragment", "https://me@server.example:8443/personal/me/photos#f", 'R'},
      {"no endpoint", "", 'G'},
      {"another path", "fs:///home/me/other", 'G'},
      {"another port", "https://server.example:9443/personal/me/photos", 'G'},
      {"not a URI", "::", 'G'},
  };
  // Numbers the texts, "status 0" to "status 7". The sides keep their last status from case to
  // case, so a repeated text would let a status left by an earlier case pass for the new one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string("status ") + std::to_string(n++);
    auto before = rt::Now();
    auto returned = store.UpdateProcessStatus(model::NewProcessingStatus(text).SetEndpoint(c.uri), model::TaskStatusProcessing);
    EXPECT_GE(returned.LastSyncTime, before);
    EXPECT_EQ(returned.Status, model::TaskStatusProcessing);
    const auto& filed = c.side == 'L' ? returned.LeftProcessStatus
                        : c.side == 'R' ? returned.RightProcessStatus
                                        : returned.LastProcessStatus;
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->String(), text);
    // One state is taken per filing and compared whole, as JSON. A state missing, doubled or out
    // of order would show up as a difference in this case or a later one.
    auto published = NextState(sub);
    ASSERT_TRUE(published);
    EXPECT_EQ(common::ToJson(*published), common::ToJson(returned));
  }

  // Without a task status the status stays; with one it changes.
  auto s = store.UpdateProcessStatus(model::NewProcessingStatus("idle again"));
  // Still the processing status set by the last case of the loop.
  EXPECT_EQ(s.Status, model::TaskStatusProcessing);
  s = store.UpdateProcessStatus(model::NewProcessingStatus("failed").SetError(rt::Error::New("failed")), model::TaskStatusError);
  EXPECT_EQ(s.Status, model::TaskStatusError);
  EXPECT_TRUE(s.LastProcessStatus->IsError());
  // Takes the two states filed just above off the channel, so that whatever is found there later
  // can only come from the updates that follow.
  ASSERT_TRUE(NextState(sub));
  ASSERT_TRUE(NextState(sub));

  // The other updates are not published.
  store.UpdateSyncStatus(model::TaskStatusIdle);
  store.UpdateConnection(true, Endpoint("fs:///home/me/photos"));
  store.TouchLastOpsTime();
  // Does not wait. The result has two levels, and only a state that was really received makes both
  // of them true.
  auto none = sub.TryRecv();
  EXPECT_FALSE(none && *none);
}

TEST(StateStore, EndpointRecordsFollowTheirSide) {
  PubSub bus(10);
  MemoryStateStore store(MakeTask(), bus);
  const auto left = Endpoint("fs:///home/me/photos");
  // The endpoint declares its URI without the user part.
  const auto right = Endpoint("https://server.example:8443/personal/me/photos");

  auto before = rt::Now();
  auto s = store.UpdateConnection(true, left);
  EXPECT_TRUE(s.LeftInfo->Connected);
  EXPECT_GE(s.LeftInfo->LastConnection, before);
  EXPECT_FALSE(store.BothConnected());
  s = store.UpdateConnection(true, right);
  EXPECT_TRUE(s.RightInfo->Connected);
  EXPECT_TRUE(store.BothConnected());

  // Disconnection keeps the last connection time.
  auto connectedAt = s.LeftInfo->LastConnection;
  s = store.UpdateConnection(false, left);
  EXPECT_FALSE(s.LeftInfo->Connected);
  // The store stamps this time on connecting only, so it tells when the side was last reached,
  // even while it is down.
  EXPECT_EQ(s.LeftInfo->LastConnection, connectedAt);
  EXPECT_FALSE(store.BothConnected());

  s = store.UpdateWatcherActivity(true, right);
  EXPECT_TRUE(s.RightInfo->WatcherActive);
  EXPECT_FALSE(s.LeftInfo->WatcherActive);

  // Kept changeable here, while the store takes it as a pointer to const: the test can then alter
  // the object after handing it over.
  auto stats = std::make_shared<model::EndpointRootStat>();
  stats->HasChildrenInfo = true;
  stats->Files = 7;
  s = store.UpdateEndpointStats(stats, left);
  ASSERT_TRUE(s.LeftInfo->Stats);
  EXPECT_EQ(s.LeftInfo->Stats->Files, 7);
  // The returned state is a copy: changing the input later changes nothing.
  stats->Files = 100;
  EXPECT_EQ(store.LastState().LeftInfo->Stats->Files, 7);
  // A null pointer is valid input and clears the record's stats.
  s = store.UpdateEndpointStats(nullptr, left);
  EXPECT_FALSE(s.LeftInfo->Stats);

  // A URI of neither side changes nothing.
  auto unchanged = store.LastState();
  // Matching is stricter here than for process statuses: the task's URI is reduced, the endpoint's
  // own is not. So the right side's full URI with its user, and the left one with "?x=1", match
  // nothing, though the latter is filed as left when a process status carries it.
  for (const auto& other : {Endpoint("fs:///home/me"), Endpoint("https://me@server.example:8443/personal/me/photos"),
                            Endpoint("fs:///home/me/photos?x=1"), Endpoint("")}) {
    s = store.UpdateConnection(true, other);
    // Overwrites the result of the call before, which loses nothing: each call returns the full
    // state, so a change made by either would show in the comparison.
    s = store.UpdateWatcherActivity(true, other);
    EXPECT_EQ(common::ToJson(s), common::ToJson(unchanged)) << other.URI;
  }

  // A moment well in the past, so that the touch without an argument is later by a wide margin,
  // however coarse the clock.
  auto stamp = rt::FromUnix(1600000000);
  store.TouchLastOpsTime(stamp);
  EXPECT_EQ(store.LastState().LastOpsTime, stamp);
  store.TouchLastOpsTime();
  EXPECT_GT(store.LastState().LastOpsTime, stamp);
}

TEST(StateStore, PreviousStateReadsTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    // 0 is also the idle status, so a file that cannot be read looks like a run that ended idle.
    int want;
  };
  const Case cases[] = {
      {"digit", "3", 3},
      {"digit and line break", "3\n", 3},
      {"line breaks both sides", "\r\n4\r\n", 4},
      {"empty", "", 0},
      {"not a number", "x", 0},
      {"digit then junk", "3x", 0},
      {"blank around", " 3 ", 0},
      {"missing file", std::nullopt, 0},
  };
  PubSub bus(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(ParseStateFile(c.content.value_or(""))), c.want);
    StateDir dir;
    // A missing file and an empty one are the same to the parser but not to the constructor:
    // without content no file is written, and the store has to create it.
    if (c.content) testutil::WriteText(dir.path() + "/state", *c.content);
    FileStateStore store(MakeTask(), dir.path(), bus);
    EXPECT_EQ(static_cast<int>(store.PreviousState), c.want);
    EXPECT_OK(store.FileError());
    // Opening does not change what the previous run left.
    EXPECT_EQ(FileAfterWrites(store), c.content.value_or(""));
  }
}

TEST(StateStore, FileKeepsTheLatestChangedStatus) {
  PubSub bus(100);
  StateDir dir;
  testutil::WriteText(dir.path() + "/state", "6\n");
  FileStateStore store(MakeTask(), dir.path(), bus);
  EXPECT_EQ(store.PreviousState, model::TaskStatusStopping);

  // The status in memory starts idle: filing idle writes nothing.
  store.UpdateSyncStatus(model::TaskStatusIdle);
  // The line break is still there, which shows that the file was left alone and not rewritten with
  // the same number.
  EXPECT_EQ(FileAfterWrites(store), "6\n");

  store.UpdateProcessStatus(model::NewProcessingStatus("working"), model::TaskStatusProcessing);
  EXPECT_EQ(FileAfterWrites(store), "3");
  store.UpdateProcessStatus(model::NewProcessingStatus("no task status"));
  EXPECT_EQ(FileAfterWrites(store), "3");
  store.UpdateSyncStatus(model::TaskStatusIdle);
  EXPECT_EQ(FileAfterWrites(store), "0");

  struct stat st {};
  ASSERT_EQ(::stat(store.FilePath().c_str(), &st), 0);
  // Each write must replace the old text, not only overwrite its start. Going from "6\n" to "3"
  // shortens the file, and leftovers would make it "3\n"; appending would have given "30" by now.
  EXPECT_EQ(st.st_size, 1);

  // After Close the state still changes and is published, the file not.
  auto sub = bus.Subscribe(TopicState);
  store.Close();
  auto s = store.UpdateProcessStatus(model::NewProcessingStatus("late"), model::TaskStatusError);
  EXPECT_EQ(s.Status, model::TaskStatusError);
  auto published = NextState(sub);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->Status, model::TaskStatusError);
  // The wait also returns when the writer has ended, so it cannot block after Close.
  EXPECT_EQ(FileAfterWrites(store), "0");
}

TEST(StateStore, StatusesQueuedBeforeCloseReachTheFile) {
  PubSub bus(1000);
  StateDir dir;
  {
    FileStateStore store(MakeTask(), dir.path(), bus);
    // Alternates error and processing, starting from idle, so that each call is a real change and
    // is queued; a repeated status would be skipped. The writer thus has a backlog when Close
    // comes.
    for (int i = 0; i < 50; ++i) store.UpdateSyncStatus(i % 2 ? model::TaskStatusProcessing : model::TaskStatusError);
    store.UpdateSyncStatus(model::TaskStatusStopping);
    store.Close();
  }  // the destructor waits for the writer
  EXPECT_EQ(testutil::ReadText(dir.path() + "/state"), "6");
  FileStateStore again(MakeTask(), dir.path(), bus);
  EXPECT_EQ(again.PreviousState, model::TaskStatusStopping);
}

TEST(StateStore, NewTaskFolderIsCreatedSoItsStatusIsKept) {
  PubSub bus(10);
  StateDir dir;
  // Neither "data" nor "new-task" exists yet, so the parent has to be created as well.
  const std::string folder = dir.path() + "/data/new-task";
  {
    FileStateStore store(MakeTask(), folder, bus);
    EXPECT_OK(store.FileError()) << store.FileError().Message();
    EXPECT_EQ(store.PreviousState, model::TaskStatusIdle);
    EXPECT_TRUE(fs::is_directory(folder));
    // Nothing sets the status back to idle before the store is destroyed, so "3" stays in the
    // file, as after a run that was cut short.
    store.UpdateSyncStatus(model::TaskStatusProcessing);
    EXPECT_EQ(FileAfterWrites(store), "3");
  }
  // The next start sees that this run ended while processing.
  FileStateStore next(MakeTask(), folder, bus);
  EXPECT_EQ(next.PreviousState, model::TaskStatusProcessing);
}

TEST(StateStore, UnopenableFileLeavesAStoreInMemory) {
  PubSub bus(10);
  StateDir dir;
  // A plain file where the task folder should be.
  testutil::WriteText(dir.path() + "/blocked", "x");
  auto sub = bus.Subscribe(TopicState);
  FileStateStore store(MakeTask(), dir.path() + "/blocked", bus);
  EXPECT_FALSE(store.FileError().ok());
  auto s = store.UpdateProcessStatus(model::NewProcessingStatus("works"), model::TaskStatusProcessing);
  EXPECT_EQ(s.Status, model::TaskStatusProcessing);
  EXPECT_TRUE(NextState(sub));
  store.WaitWritten();  // returns at once: no writer
  store.Close();
  // The failed opening must not have replaced or changed the file that stands in the way.
  EXPECT_EQ(testutil::ReadText(dir.path() + "/blocked"), "x");
}

TEST(StateStore, ConcurrentUpdatesEndWithTheLastStatusInFileAndMemory) {
  PubSub bus(1000);
  auto sub = bus.Subscribe(TopicState);
  StateDir dir;
  FileStateStore store(MakeTask(), dir.path(), bus);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Shifts the sequence per thread, so that they compete with different values: at i = 0 the
        // four threads set 0, 1, 2 and 3.
        auto st = static_cast<model::TaskStatus>((t + i) % 5);
        if (i % 2) {
          store.UpdateSyncStatus(st);
        } else {
          store.UpdateProcessStatus(model::NewProcessingStatus("s"), st);
        }
        store.UpdateConnection(i % 3 == 0, Endpoint("fs:///home/me/photos"));
        (void)store.LastState();  // only the absence of races is checked
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every published state arrives, and the file ends as the memory does.
  for (int i = 0; i < kThreads * kEach / 2; ++i) ASSERT_TRUE(NextState(sub)) << i;
  auto final = store.LastState();
  // Holds because a changed status is reported under the store's lock: the queue has the order of
  // the changes, and its last entry is the status in memory.
  EXPECT_EQ(FileAfterWrites(store), std::to_string(static_cast<int>(final.Status)));
}

namespace {

// "text@uri" of each status, in order.
std::vector<std::string> Texts(const std::vector<model::Status>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) out.push_back(s.String() + "@" + s.EndpointURI() + (s.IsError() ? "!" : ""));
  return out;
}

}  // namespace

TEST(StatusPacer, FilesAtABoundedPaceWithoutLosingTheLatestOrAnError) {
  const rt::SteadyTime t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  auto st = [](const std::string& text, const std::string& uri = "") { return model::NewProcessingStatus(text).SetEndpoint(uri); };
  StatusPacer p(100ms);
  struct Step {
    int ms;
    std::optional<model::Status> add;  // none: only what is due then
    std::vector<std::string> filed;
  };
  // One pacer runs through the steps, so each depends on those before. "first" at 0 opens an
  // interval up to 100. In it l1 and r1 are held, and l2 drops l1 and queues behind r1, so 100
  // gives r1, then l2. That filing opens the next interval, which holds l3 until the error at 130
  // pushes it out.
  const std::vector<Step> steps = {
      {0, st("first", "fs://L"), {"first@fs://L"}},  // nothing filed for a while: at once
      {10, st("l1", "fs://L"), {}},
      {20, st("r1", "fs://R"), {}},
      {30, st("l2", "fs://L"), {}},  // replaces l1, after r1
      {50, std::nullopt, {}},
      {100, std::nullopt, {"r1@fs://R", "l2@fs://L"}},
      {120, st("l3", "fs://L"), {}},
      {130, st("failed", "fs://L").SetError(rt::Error::New("boom")), {"l3@fs://L", "failed@fs://L!"}},  // held ones first
      {140, st("g1"), {}},
      {250, st("g2"), {"g1@", "g2@"}},  // the interval is over: the held one, then this one
      {600, st("late"), {"late@"}},
  };
  for (const auto& s : steps) {
    std::vector<model::Status> filed = s.add ? p.Add(*s.add, at(s.ms)) : p.Due(at(s.ms));
    // When a status is held back, the pacer must name a wait, or its caller would not know when to
    // come back for it.
    if (s.add && filed.empty()) {
      EXPECT_TRUE(p.Wait(at(s.ms))) << s.ms;
    }
    EXPECT_EQ(Texts(filed), s.filed) << "at " << s.ms << " ms";
  }
  // Wait changes nothing in the pacer, so asking for 700 here does not disturb the earlier times
  // used next.
  EXPECT_FALSE(p.Wait(at(700)));

  // A flush hands over what is held at once; an interval of 0 holds nothing.
  EXPECT_TRUE(p.Add(st("held"), at(610)).empty());
  // "late" was filed at 600, so the next filing is due at 700, which is 50 ms after 650.
  EXPECT_EQ(p.Wait(at(650)), std::chrono::duration_cast<rt::Duration>(50ms));
  EXPECT_EQ(Texts(p.Due(at(620), true)), std::vector<std::string>{"held@"});
  StatusPacer none(0ms);
  // Three statuses at the same instant and for the same endpoint: with any interval above 0 the
  // second would be held.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(none.Add(st("s"), at(0)).size(), 1u);
  EXPECT_FALSE(none.Wait(at(0)));
}

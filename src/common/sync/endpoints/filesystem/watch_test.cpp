/*
 * Tests the folder watch from end to end on real folders, and the elastic queue, the debouncer and
 * the conversion on their own. In the end-to-end tests a change is made in the folder, the watch
 * turns it into events, and the threads of a Collector keep them for the test to wait on. File
 * events are held back for a quiet time while events of existing folders go out at once, so tests
 * rely on that order and sleep past the quiet time before they count. A value on DoneChan ends a
 * watch; its channels then close, which lets the Collector's threads finish.
 */
#include "common/sync/endpoints/filesystem/watch.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/proto/tree/node.h"
#include "common/sync/endpoints/filesystem/test_util.h"
#include "rt/select.h"
#include "tests/testutil/status.h"

namespace tulvo::filesystem {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// An event with the moment it was received, on the steady clock so that it can be compared with
// times the test takes.
struct Seen {
  model::EventInfo ev;
  rt::SteadyTime at;
};

// Reads a watch's events and errors as the engine does, and keeps them.
class Collector {
 public:
  // Each channel has its own thread: ErrorChan has no buffer, so an error nobody receives would
  // hold up the watch's event loop and with it the events.
  explicit Collector(std::shared_ptr<model::WatchObject> wo) : wo_(std::move(wo)) {
    events_ = std::thread([this] {
      while (auto ev = wo_->EventInfoChan.Recv()) {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back({std::move(*ev), rt::SteadyClock::now()});
        cv_.notify_all();
      }
      // Recv gave nothing, so the channel is closed and no event can follow.
      std::lock_guard<std::mutex> l(mu_);
      eventsClosed_ = true;
      cv_.notify_all();
    });
    errors_ = std::thread([this] {
      while (auto e = wo_->ErrorChan.Recv()) {
        std::lock_guard<std::mutex> l(mu_);
        // Nobody is woken here, since the waits look only at the events and the two closed flags.
        errs_.push_back(e->Message());
      }
      std::lock_guard<std::mutex> l(mu_);
      errorsClosed_ = true;
      cv_.notify_all();
    });
  }
  ~Collector() {
    // Has to come before the joins: the threads leave their loops only when the watch closes the
    // channels.
    Stop();
    events_.join();
    errors_.join();
  }
  // Ends the watch as the engine does: a value on DoneChan.
  void Stop() {
    // The watch receives from DoneChan once. The exchange lets only the first call send; a second
    // send on the unbuffered channel would find no receiver.
    if (!stopped_.exchange(true)) wo_->DoneChan.Send(true);
  }
  bool WaitClosed(rt::Duration d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return eventsClosed_ && errorsClosed_; });
  }
  // Waits until pred holds for the events seen so far.
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred, rt::Duration d = std::chrono::seconds(10)) {
    // pred runs with mu_ held, so it must work on the vector it is given and not call Events or
    // EventsFor, which would lock the same mutex again.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return pred(seen_); });
  }
  // n counts from the start of the watch, not from this call; tests that want two more events pass
  // the earlier size plus two.
  bool WaitCount(size_t n, rt::Duration d = std::chrono::seconds(10)) {
    return WaitFor([&](const std::vector<Seen>& s) { return s.size() >= n; }, d);
  }
  std::vector<Seen> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  std::vector<Seen> EventsFor(const std::string& path) {
    // Takes no lock itself, because Events does and the mutex is not recursive.
    std::vector<Seen> out;
    for (auto& s : Events())
      if (s.ev.Path == path) out.push_back(s);
    return out;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> l(mu_);
    return errs_;
  }

 private:
  std::shared_ptr<model::WatchObject> wo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::vector<std::string> errs_;
  bool eventsClosed_ = false;
  bool errorsClosed_ = false;
  std::atomic<bool> stopped_{false};
  std::thread events_;
  std::thread errors_;
};

// For failure messages: a single removal reads "ObjectRemoved tree; ".
std::string Describe(const std::vector<Seen>& s) {
  std::string out;
  for (auto& e : s) out += e.ev.Type + " " + e.ev.Path + (e.ev.Folder ? " (folder)" : "") + "; ";
  return out;
}

// Gives the status of std::system, which is 0 when the script succeeded. The folder is put in
// single quotes, so its path must not contain one.
int Shell(const std::string& dir, const std::string& script) {
  std::string cmd = "cd '" + dir + "' && " + script;
  return std::system(cmd.c_str());
}

// The order of the members matters: they are destroyed from last to first, so the collector ends
// the watch before the client reference is released and the folder is deleted.
struct Watched {
  TempDir dir;
  std::shared_ptr<FSClient> client;
  std::unique_ptr<Collector> events;

  // setup: a shell script run in the folder before the watch starts.
  explicit Watched(WatchTimings t = {}, const std::string& sub = "", const std::string& setup = "") {
    // The folder has to exist before Watch, which fails for a missing one.
    if (!sub.empty()) std::filesystem::create_directories(dir / sub);
    if (!setup.empty()) {
      EXPECT_EQ(Shell(dir.path(), setup), 0);
    }
    client = MustClient(dir.path());
    // Must come before Watch, which reads the timings once when it builds its debouncer.
    client->SetWatchTimings(t);
    auto wo = client->Watch(sub);
    EXPECT_TRUE(wo) << (wo ? "" : wo.error().String());
    // After a failed Watch, events stays null; this is why the tests begin by asserting it.
    if (wo) {
      EXPECT_FALSE((*wo)->ConnectionInfo) << "a local folder has no connection state";
      events = std::make_unique<Collector>(*wo);
    }
  }
};

// Short quiet times keep the tests fast; the order of what happens does not
// depend on them.
const WatchTimings fast{std::chrono::milliseconds(200), std::chrono::seconds(60)};

TEST(Watch, BurstsOfWritesGiveOneEventAfterTheLastWrite) {
  Watched w;  // the real timings
  ASSERT_TRUE(w.events);
  // Fifteen appends of 10 bytes give 150. The pauses are 0.2 seconds, and none follows the last
  // append, so the time taken next is close to the last write.
  ASSERT_EQ(Shell(w.dir.path(), "for i in $(seq 15); do printf '0123456789' >> burst.log; if [ $i -lt 15 ]; then sleep 0.2; fi; done"), 0);
  auto lastWrite = rt::SteadyClock::now();
  ASSERT_TRUE(w.events->WaitFor([](const std::vector<Seen>& s) {
    for (auto& e : s)
      if (e.ev.Path == "burst.log") return true;
    return false;
  })) << Describe(w.events->Events());
  // Anything further would come within one more quiet time.
  rt::SleepFor(std::chrono::milliseconds(1500));
  auto mine = w.events->EventsFor("burst.log");
  // A debouncer that reported during the pauses would give several events here, the earlier ones
  // with a smaller size.
  ASSERT_EQ(mine.size(), 1u) << Describe(mine);
  EXPECT_EQ(mine[0].ev.Type, model::EventCreate);
  EXPECT_FALSE(mine[0].ev.Folder);
  EXPECT_EQ(mine[0].ev.Size, 150);
  EXPECT_GE(mine[0].at, lastWrite);
  EXPECT_LT(mine[0].at - lastWrite, std::chrono::seconds(3)) << "about one quiet time after the last write";
  EXPECT_EQ(mine[0].ev.Source.get(), static_cast<model::PathSyncSource*>(w.client.get()));
  EXPECT_THAT(mine[0].ev.Time, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
}

TEST(Watch, FileChangingLongerThanTheLongestDelayIsReportedMeanwhile) {
  // The writes come about 100 ms apart, less than the quiet time of 300 ms, so each one pushes the
  // quiet deadline on. The limit of 800 ms after the first event then falls due while the 25
  // writes, over at least 2.5 seconds, still go on.
  Watched w(WatchTimings{std::chrono::milliseconds(300), std::chrono::milliseconds(800)});
  ASSERT_TRUE(w.events);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 25; ++i) {
      Shell(w.dir.path(), "printf x >> busy.log");
      rt::SleepFor(std::chrono::milliseconds(100));
    }
    writing = false;
  });
  bool early = w.events->WaitFor(
      [&](const std::vector<Seen>& s) {
        for (auto& e : s)
          if (e.ev.Path == "busy.log") return true;
        return false;
      },
      std::chrono::seconds(10));
  // Read before the join, which would wait for the writer and make it false in any case.
  bool stillWriting = writing.load();
  writer.join();
  EXPECT_TRUE(early);
  EXPECT_TRUE(stillWriting) << "the first report comes while the file still changes";
  // The early report ended the path's entry, and the next write started a new one. The last of
  // these settles with all 25 single-byte appends in the file.
  ASSERT_TRUE(w.events->WaitFor([](const std::vector<Seen>& s) {
    for (auto& e : s)
      if (e.ev.Path == "busy.log" && e.ev.Size == 25) return true;
    return false;
  })) << "and the settled file is reported again";
}

TEST(Watch, RenamesOfFilesAndFolders) {
  Watched w(fast);
  ASSERT_TRUE(w.events);
  ASSERT_EQ(Shell(w.dir.path(), "printf 12345 > a && mkdir d && touch d/inside"), 0);
  // One event each for a, d and d/inside; the folder's does not wait for the quiet time.
  ASSERT_TRUE(w.events->WaitFor([](const std::vector<Seen>& s) { return s.size() >= 3; })) << Describe(w.events->Events());
  // Twice the quiet time, so that late events of the setup are counted in before and not taken for
  // those of the rename.
  rt::SleepFor(std::chrono::milliseconds(400));
  size_t before = w.events->Events().size();

  ASSERT_EQ(Shell(w.dir.path(), "mv a b"), 0);
  ASSERT_TRUE(w.events->WaitCount(before + 2)) << Describe(w.events->Events());
  auto removed = w.events->EventsFor("a");
  auto renamed = w.events->EventsFor("b");
  // The creation of a is in this list too, so the test looks at its last event and does not expect
  // exactly one.
  ASSERT_FALSE(removed.empty());
  ASSERT_EQ(renamed.size(), 1u);
  // The old name no longer exists when the notification is converted, which turns its rename into
  // a removal.
  EXPECT_EQ(removed.back().ev.Type, model::EventRemove);
  EXPECT_EQ(renamed[0].ev.Type, model::EventRename);
  EXPECT_EQ(renamed[0].ev.Size, 5);
  EXPECT_FALSE(renamed[0].ev.Folder);

  before = w.events->Events().size();
  ASSERT_EQ(Shell(w.dir.path(), "mv d e"), 0);
  ASSERT_TRUE(w.events->WaitCount(before + 2)) << Describe(w.events->Events());
  auto all = w.events->Events();
  std::vector<Seen> after(all.begin() + before, all.end());
  ASSERT_EQ(after.size(), 2u) << Describe(after);
  // The new name at once, the old one after its quiet time.
  EXPECT_EQ(after[0].ev.Path, "e");
  EXPECT_EQ(after[0].ev.Type, model::EventRename);
  EXPECT_TRUE(after[0].ev.Folder);
  EXPECT_EQ(after[1].ev.Path, "d");
  EXPECT_EQ(after[1].ev.Type, model::EventRemove);
  // Nothing is left to examine under the old name, so the removal does not know that it was a
  // folder. For the same reason it goes through the debouncer and arrives after the new name.
  EXPECT_FALSE(after[1].ev.Folder);

  // The renamed folder is still watched, under its new name.
  before = w.events->Events().size();
  ASSERT_EQ(Shell(w.dir.path(), "printf z > e/later"), 0);
  ASSERT_TRUE(w.events->WaitCount(before + 1));
  EXPECT_EQ(w.events->Events().back().ev.Path, "e/later");
}

TEST(Watch, NewFolderTreesAreWatchedAndScanned) {
  Watched w(fast);
  ASSERT_TRUE(w.events);
  // The inner folders may exist before x has its watch; the scan of a new folder has to find them.
  ASSERT_EQ(Shell(w.dir.path(), "mkdir -p x/y/z && touch x/y/z/f"), 0);
  ASSERT_TRUE(w.events->WaitFor([](const std::vector<Seen>& s) {
    for (auto& e : s)
      if (e.ev.Path == "x/y/z/f") return true;
    return false;
  })) << Describe(w.events->Events());
  // Gives a second report of the same entry, from both scan and watch, time to show up.
  rt::SleepFor(std::chrono::milliseconds(400));
  auto all = w.events->Events();
  std::vector<std::string> folders;
  for (auto& e : all) {
    EXPECT_FALSE(e.ev.Path.starts_with("/")) << e.ev.Path;
    if (e.ev.Folder) {
      EXPECT_EQ(e.ev.Type, model::EventCreate);
      folders.push_back(e.ev.Path);
    }
  }
  // Checks the order as well: each parent comes before its child, and no folder comes twice.
  EXPECT_THAT(folders, ElementsAre("x", "x/y", "x/y/z")) << Describe(all);
  auto f = w.events->EventsFor("x/y/z/f");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].ev.Type, model::EventCreate);

  // Deep in the new tree, later changes are seen too.
  ASSERT_EQ(Shell(w.dir.path(), "printf abc > x/y/z/g"), 0);
  ASSERT_TRUE(w.events->WaitFor([](const std::vector<Seen>& s) {
    for (auto& e : s)
      if (e.ev.Path == "x/y/z/g" && e.ev.Size == 3) return true;
    return false;
  }));
}

TEST(Watch, CreatedAndRemovedWithinTheQuietTimeIsOneRemoval) {
  Watched w(WatchTimings{std::chrono::milliseconds(500), std::chrono::seconds(60)});
  ASSERT_TRUE(w.events);
  // Removed well within the 500 ms. If the creation was already pending, the removal takes its
  // place in the entry; if the file was gone before it could be examined, the creation was
  // ignored. Either way one removal remains.
  ASSERT_EQ(Shell(w.dir.path(), "printf x > brief && rm brief && touch marker"), 0);
  ASSERT_TRUE(w.events->WaitFor([](const std::vector<Seen>& s) {
    for (auto& e : s)
      if (e.ev.Path == "marker") return true;
    return false;
  }));
  // Leaves time for a wrong second event of brief, which the count below would show.
  rt::SleepFor(std::chrono::milliseconds(300));
  auto brief = w.events->EventsFor("brief");
  ASSERT_EQ(brief.size(), 1u) << Describe(brief);
  EXPECT_EQ(brief[0].ev.Type, model::EventRemove);
}

TEST(Watch, EndpointWritesReportOnlyTheTarget) {
  Watched w(fast);
  ASSERT_TRUE(w.events);
  auto wr = w.client->GetWriterOn(rt::Background(), "written.txt", 0);
  ASSERT_TRUE(wr);
  rt::WriteString(*wr->out, "from the other side");
  ASSERT_OK(wr->out->Close());
  ASSERT_TRUE(w.events->WaitCount(1));
  rt::SleepFor(std::chrono::milliseconds(400));
  auto all = w.events->Events();
  // Any other name used during the write would show up here as a second event.
  ASSERT_EQ(all.size(), 1u) << Describe(all);
  EXPECT_EQ(all[0].ev.Path, "written.txt");
  // A rename and not a creation, because the finished file gets its name by being renamed to it.
  EXPECT_EQ(all[0].ev.Type, model::EventRename);
  // The length of the text written above, 19 bytes.
  EXPECT_EQ(all[0].ev.Size, 19);
}

// A folder removal is one event, whoever removes it: the engine locks only
// the folder it deletes against its echo, so a removal reported for every
// entry it held would come back to the other side as changes of its own.
// The marker is reported after everything queued before it.
TEST(Watch, ARemovedFolderIsReportedOnceWithoutItsContent) {
  struct Case {
    std::string name;
    std::function<void(Watched&)> remove;
  };
  // The third way moves the folder out of the watched tree, so only its old name is seen. The
  // shell's process number in $$ gives the folder beside the root a name of its own.
  const std::vector<Case> cases = {
      {"by the endpoint", [](Watched& w) { ASSERT_OK(w.client->DeleteNode(rt::Background(), "tree")); }},
      {"by the user", [](Watched& w) { ASSERT_EQ(Shell(w.dir.path(), "rm -rf tree"), 0); }},
      {"moved away", [](Watched& w) { ASSERT_EQ(Shell(w.dir.path(), "mkdir -p ../away-$$ && mv tree ../away-$$/ && rm -rf ../away-$$"), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is made before the watch starts, so its creation gives no events that would mix
    // with the removal.
    Watched w(fast, "", "mkdir -p tree/sub && touch tree/a tree/b tree/sub/c");
    ASSERT_TRUE(w.events);
    c.remove(w);
    ASSERT_EQ(Shell(w.dir.path(), "touch marker"), 0);
    // The removal and the marker may be reported in either order on a
    // loaded machine; whatever else the removal caused is in by then.
    ASSERT_TRUE(w.events->WaitFor([](const std::vector<Seen>& s) {
      bool marker = false, removed = false;
      for (auto& e : s) {
        marker = marker || e.ev.Path == "marker";
        removed = removed || e.ev.Path == "tree";
      }
      return marker && removed;
    })) << Describe(w.events->Events());
    std::vector<std::string> got;
    for (auto& e : w.events->Events())
      if (e.ev.Path != "marker") got.push_back(e.ev.Type + " " + e.ev.Path);
    // The removals of the entries inside may arrive first, but they are still held back when that
    // of the folder comes, and it drops the pending events below its path.
    EXPECT_THAT(got, ElementsAre("ObjectRemoved tree"));
  }
}

TEST(Watch, SubFolderWatchKeepsRootRelativePaths) {
  Watched w(fast, "only/here");
  ASSERT_TRUE(w.events);
  // The file outside is made first; if it were watched, its event would be among those collected
  // after the wait.
  ASSERT_EQ(Shell(w.dir.path(), "touch outside && touch only/here/in"), 0);
  ASSERT_TRUE(w.events->WaitCount(1));
  rt::SleepFor(std::chrono::milliseconds(400));
  auto all = w.events->Events();
  ASSERT_EQ(all.size(), 1u) << Describe(all);
  // The conversion strips the client's root and not the watched folder, so the path is not just
  // "in".
  EXPECT_EQ(all[0].ev.Path, "only/here/in");
}

TEST(Watch, StopClosesTheChannels) {
  Watched w(fast);
  ASSERT_TRUE(w.events);
  ASSERT_EQ(Shell(w.dir.path(), "touch pending"), 0);  // still held back when the watch ends
  w.events->Stop();
  // Both channels have to close although an event is still pending; that event is not waited for.
  EXPECT_TRUE(w.events->WaitClosed(std::chrono::seconds(10)));
  ASSERT_EQ(Shell(w.dir.path(), "touch after"), 0);
  rt::SleepFor(std::chrono::milliseconds(400));
  EXPECT_TRUE(w.events->EventsFor("after").empty());
}

TEST(Watch, RootGivenThroughALink) {
  TempDir d;
  std::filesystem::create_directory(d / "real");
  std::filesystem::create_directory_symlink(d / "real", d / "link");
  auto c = MustClient(d / "link");
  // The root stays as it was given. Notification paths begin with the same text, which is what the
  // conversion cuts off; a resolved root would not match.
  EXPECT_EQ(c->RootPath, d / "link");
  c->SetWatchTimings(fast);
  auto wo = c->Watch("");
  ASSERT_TRUE(wo) << wo.error().String();
  // Declared after the folder and the client, so it is destroyed first and ends the watch while
  // both still exist.
  Collector events(*wo);
  // The changes are made through the real path, while the watch runs on the link.
  ASSERT_EQ(Shell(d / "real", "mkdir sub && printf 1234 > sub/f"), 0);
  ASSERT_TRUE(events.WaitCount(2)) << Describe(events.Events());
  auto all = events.Events();
  // The folder's event is sent at once and the file's after its quiet time, which fixes the order.
  EXPECT_EQ(all[0].ev.Path, "sub");
  EXPECT_EQ(all[1].ev.Path, "sub/f");
  EXPECT_EQ(all[1].ev.Size, 4);
  auto stats = c->LoadNode(rt::Background(), "/", true);
  ASSERT_TRUE(stats);
  int64_t files = 0;
  EXPECT_OK(tree::GetMeta(**stats, "RecursiveChildrenFiles", files));
  EXPECT_EQ(files, 1);
}

TEST(Watch, RefusesFoldersItCannotWatch) {
  TempDir d;
  WriteText(d / "file", "x");
  auto c = MustClient(d.path());
  EXPECT_FALSE(c->Watch("missing"));
  EXPECT_FALSE(c->Watch("file"));
}

TEST(PipeChan, KeepsOrderAndNeverHoldsTheSender) {
  // The two channels hold four each; the other thousands of notifications have to fit in the
  // buffer between them. If the sender had to wait for a receiver, the loop below would not end.
  auto p = PipeChan(4);
  // Far more than the queues hold, with nobody receiving yet.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(p.in.Send(Notification{std::to_string(i), NotifyWrite, {}}));
  // Without it the receiving loop would not end: out closes only after in was closed and
  // everything sent before has left.
  p.in.Close();
  int next = 0;
  while (auto n = p.out.Recv()) {
    ASSERT_EQ(n->path, std::to_string(next));
    ++next;
  }
  // The loop proves the order; the count proves that none was missing at the end.
  EXPECT_EQ(next, 5000);
}

TEST(FSEventDebouncer, ABurstLeavesNoDeadlineBehindOnceReported) {
  TempDir d;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) WriteText(d / ("f" + std::to_string(i)), "x");
  auto c = MustClient(d.path());
  // Unbuffered, and nobody receives while the events are put in. The worker may wait in its send
  // meanwhile; it lets go of the lock for that, so Input goes on.
  rt::Chan<model::EventInfo> out(0);
  // A longest delay far beyond the test: only the quiet time may report.
  FSEventDebouncer deb(c->FS, out, WatchTimings{std::chrono::milliseconds(50), std::chrono::hours(1)});
  std::thread worker([&] { deb.Run(); });
  for (int i = 0; i < kFiles; ++i) {
    model::EventInfo ev;
    ev.Type = model::EventCreate;
    ev.Path = "f" + std::to_string(i);
    // The key is the absolute path and the event's path is relative to the root. No status is
    // passed, so Input examines the file itself.
    deb.Input(d / ev.Path, ev, std::nullopt);
  }
  // One of them again while it is pending: still one report of it.
  model::EventInfo again;
  again.Type = model::EventCreate;
  again.Path = "f0";
  deb.Input(d / again.Path, again, std::nullopt);
  std::set<std::string> reported;
  for (int i = 0; i < kFiles; ++i) {
    std::optional<model::EventInfo> ev;
    ASSERT_EQ(rt::Select().Recv(out, ev).After(std::chrono::seconds(20)).Wait(), 0) << "reported " << reported.size();
    ASSERT_TRUE(ev);
    // insert gives false for a path already in the set, so a double report of f0 would fail here.
    EXPECT_TRUE(reported.insert(ev->Path).second) << ev->Path << " reported twice";
  }
  EXPECT_EQ(reported.size(), static_cast<size_t>(kFiles));
  // What is left in the queue are stale deadlines, due within the quiet time.
  const auto until = rt::SteadyClock::now() + std::chrono::seconds(20);
  while (deb.QueuedDeadlines() != 0 && rt::SteadyClock::now() < until) rt::SleepFor(std::chrono::milliseconds(10));
  // A queued deadline for the longest delay would stay for an hour and keep this above zero.
  EXPECT_EQ(deb.QueuedDeadlines(), 0u);
  // Run returns only after Stop, so the join has to come second.
  deb.Stop();
  worker.join();
}

TEST(NotifyEventToEventInfo, Conversion) {
  TempDir d;
  WriteText(d / "dir/file.txt", "1234");
  auto c = MustClient(d.path());
  // What one notification should become. A size of -1 is not checked, since the size of a folder
  // depends on the file system.
  struct Case {
    std::string path;
    uint32_t kind;
    std::string type;  // empty: nothing to report
    bool folder;
    int64_t size;
  };
  // The same missing file gives different results by kind: a rename becomes a removal, as the name
  // is gone, while a creation or write gives nothing to report. Removals have size 0 because no
  // status is read for them.
  for (const Case& k : {Case{"dir/file.txt", NotifyCreate, model::EventCreate, false, 4},
                        Case{"dir/file.txt", NotifyWrite, model::EventCreate, false, 4},
                        Case{"dir", NotifyCreate, model::EventCreate, true, -1},
                        Case{"dir/file.txt", NotifyRename, model::EventRename, false, 4},
                        Case{"dir/old.txt", NotifyRename, model::EventRemove, false, 0},
                        Case{"dir/file.txt", NotifyRemove, model::EventRemove, false, 0},
                        Case{"dir/none.txt", NotifyCreate, "", false, 0}, Case{"dir/none.txt", NotifyWrite, "", false, 0}}) {
    auto ev = notifyEventToEventInfo(c, Notification{d / k.path, k.kind, {}});
    ASSERT_TRUE(ev) << k.path;
    if (k.type.empty()) {
      EXPECT_TRUE(ev->Path.empty()) << k.path;
      continue;
    }
    EXPECT_EQ(ev->Path, k.path);
    EXPECT_EQ(ev->Type, k.type) << k.path << " " << k.kind;
    EXPECT_EQ(ev->Folder, k.folder) << k.path;
    if (k.size >= 0) {
      EXPECT_EQ(ev->Size, k.size) << k.path;
    }
    EXPECT_EQ(ev->Source, c);
    EXPECT_FALSE(ev->Time.empty());
  }
  // The byte 0xff does not occur in valid UTF-8. The result has to be a success with an empty
  // path: the event loop would keep an error and feed the notification in again every second.
  auto bad = notifyEventToEventInfo(c, Notification{d.path() + "/x\xff", NotifyCreate, {}});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->Path.empty()) << "names that are not UTF-8 are not reported";
}

}  // namespace
}  // namespace tulvo::filesystem

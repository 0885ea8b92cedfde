/*
 * Drives a sync task from the outside and checks what reaches its owner: reports, statuses,
 * finished patches, captured JSON trees and statistics. Most tests build an Owner that collects
 * what the task sends, wrap two endpoints in a Task, start it and call one operation. Reports and
 * patches arrive asynchronously, so tests wait for a condition or take the next finished patch
 * before they look at the outcome. Endpoints are either kit ones, which can be told to fail a
 * named call, or StatEndpoint, whose root metadata a test picks.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/proto/tree/node.h"
#include "common/sync/task/test_util.h"
#include "rt/timer.h"
#include "tests/testutil/status.h"

namespace tulvo::task {
namespace {

using namespace testing;

// An endpoint that can only answer LoadNode, with a root node whose
// metadata the test chooses.
class StatEndpoint : public model::Endpoint {
 public:
  explicit StatEndpoint(std::string uri, std::map<std::string, std::string> meta = {}) : uri_(std::move(uri)), meta_(std::move(meta)) {}
  model::EndpointInfo GetEndpointInfo() override { return {.URI = uri_}; }
  // Answers every path with a folder node carrying the same metadata, so each extra root adds the
  // same amounts again: a size of 1000 over two roots sums to 2000.
  rt::Result<model::NodePtr> LoadNode(const rt::Context&, const std::string& path, bool) override {
    if (!fail_.ok()) return rt::Unexpected(fail_);
    auto n = std::make_shared<::tree::Node>();
    n->set_path(path);
    n->set_type(::tree::COLLECTION);
    // Values are stored as the raw text given, which lets a test plant one that does not decode as
    // a number.
    for (const auto& [k, v] : meta_) (*n->mutable_metastore())[k] = v;
    return n;
  }
  // While it holds its default, ok value, loads succeed; a test sets it before the task first
  // loads a node.
  rt::Error fail_;

 private:
  std::string uri_;
  std::map<std::string, std::string> meta_;
};

TEST(Sync, SetFilters) {
  Sync s;
  s.SetFilters(std::vector<std::string>{"docs", "photos"}, {"**/*.tmp", "*.bak"});
  EXPECT_EQ(s.Roots, (std::vector<std::string>{"docs", "photos"}));
  // Patterns that do not compile are skipped.
  s.SetFilters(std::nullopt, {"**/cache/**", "", "file[0-9].txt", "{a,b", "[x", "{a,b}"});
  EXPECT_EQ(s.Roots, (std::vector<std::string>{"docs", "photos"}));
  // Three of the six patterns in the second call are left out: the empty one and the two with an
  // unclosed bracket. The other three follow the two from the first call, in the order they were
  // added.
  EXPECT_EQ(s.Ignores, (std::vector<std::string>{"**/*.tmp", "*.bak", "**/cache/**", "file[0-9].txt", "{a,b}"}));
  s.SetFilters(std::vector<std::string>{}, {});
  EXPECT_TRUE(s.Roots.empty());
  // Clearing the roots leaves the patterns alone, and an empty exclude list adds none, so the five
  // from before remain.
  EXPECT_EQ(s.Ignores.size(), 5u);
}

TEST(Sync, StartWithoutWatchersReportsBothSidesConnected) {
  Owner owner;
  auto left = kit::New(), right = kit::New();
  Task t(owner, left, right, model::DirectionBi);
  t.sync->Start(rt::Background(), Watches::Off);
  // Start returns before the reports are sent, as they follow after the delay in
  // Timing.ConnectedReport.
  ASSERT_TRUE(owner.WaitFor([&] { return owner.eventsLocked().size() >= 2; }));
  auto ev = owner.Events();
  // The order is part of what is checked: the left endpoint is reported before the right one.
  EXPECT_EQ(ev[0].Info.URI, left->GetEndpointInfo().URI);
  EXPECT_EQ(ev[1].Info.URI, right->GetEndpointInfo().URI);
  EXPECT_EQ(ev[0].WatchConnection, model::WatchConnected);
  EXPECT_EQ(ev[1].WatchConnection, model::WatchConnected);
  EXPECT_EQ(left->Watches(), 0u);
  // The echo filter belongs to the two-way direction, not to the watchers, so it exists although
  // no watch was opened.
  EXPECT_TRUE(t.sync->EchoFilter());
}

TEST(Sync, ShutdownTwiceOrBeforeStartAndLateSends) {
  {
    // Without Start there is no processor and no watcher to stop, and both calls must cope with
    // that.
    Sync never;
    never.Shutdown();
    never.Shutdown();
  }
  Owner owner;
  auto left = kit::New(), right = kit::New();
  ASSERT_OK(left->PutFile("a.txt", "a"));
  Task t(owner, left, right, model::DirectionBi);
  t.sync->Start(rt::Background(), Watches::On);
  // Waits until the watch is really open, so that Shutdown has a running watcher to stop.
  ASSERT_TRUE(left->WaitForWatch());
  t.sync->Shutdown();
  t.sync->Shutdown();
  EXPECT_EQ(t.sync->RunningWatchers(), 0u);
  // Everything after the shutdown returns at once.
  auto p = merger::NewPatch(left, right);
  EXPECT_FALSE(t.sync->ReApplyPatch(rt::Background(), p).ok());
  t.sync->BroadcastCloseSession("s1");
  // The numbers come straight from the endpoints and do not need the processor, so the call still
  // succeeds after the shutdown.
  auto stats = t.sync->RootStats(rt::Background(), false);  // its reports are dropped
  EXPECT_TRUE(stats.has_value());
  auto r = t.sync->Run(rt::Background(), RunMode::Apply, RunScope::FullResync);
  EXPECT_EQ(r.Err.Message(), "sync task is not running");
  EXPECT_FALSE(right->Exists("a.txt"));
}

TEST(Sync, RunFailuresReachTheOwner) {
  struct Case {
    std::string name;
    // Decides whether the owner hears of the failure at all: without a status channel, the null
    // patch is not sent on runDone either.
    bool withStatuses;
    std::function<std::shared_ptr<model::Endpoint>()> target;
    std::string err;
    bool doneSent;
  };
  auto failing = [] {
    auto k = kit::New();
    k->FailAlways("LoadNode", rt::Error::New("offline"));
    return std::shared_ptr<model::Endpoint>(k);
  };
  // The cases fail at different steps. The first two stop while the root statistics are loaded;
  // the third gets past that, because StatEndpoint answers LoadNode, and then fails for want of
  // walking and writing.
  const std::vector<Case> cases = {
      {"statistics fail", true, failing, "Cannot Stat Root: offline", true},
      {"statistics fail without status channel", false, failing, "Cannot Stat Root: offline", false},
      {"target cannot be written", true, [] { return std::make_shared<StatEndpoint>("stat://x"); },
       "a one-way task needs a source that can be walked and a target that can be written", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    auto left = kit::New();
    Task t(owner, left, c.target(), model::DirectionRight);
    // Replaces the channels with an absent status channel but keeps runDone, so a done count of 0
    // shows that the task sent nothing there.
    if (!c.withStatuses) t.sync->SetupEventsChan({}, owner.runDone, owner.events);
    t.sync->Start(rt::Background(), Watches::Off);
    auto r = t.sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes);
    EXPECT_EQ(r.Err.Message(), c.err);
    EXPECT_FALSE(r.Patch);
    if (c.doneSent) {
      EXPECT_EQ(owner.NextDone(), nullptr);  // the 0 of a run without patch
      // The status is sent before the null patch but on another channel, so the owner may record
      // it later.
      ASSERT_TRUE(owner.WaitFor([&] { return !owner.statusesLocked().empty(); }));
      auto st = owner.Statuses();
      ASSERT_FALSE(st.empty());
      EXPECT_EQ(st.back().String(), c.err);
      EXPECT_TRUE(st.back().IsError());
      EXPECT_EQ(st.back().Progress(), 1);
    } else {
      EXPECT_EQ(owner.DoneCount(), 0u);
    }
  }
}

TEST(Sync, ReApplyPatchAfterErrors) {
  Owner owner;
  auto left = kit::New(), right = kit::New();
  ASSERT_OK(left->PutFile("a.txt", "a"));
  Task t(owner, left, right, model::DirectionRight);
  t.sync->Start(rt::Background(), Watches::Off);
  right->FailAlways("GetWriterOn", rt::Error::New("disk full"));
  auto r = t.sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes);
  // A failed transfer is not an error of the run, which reports on making the patch; the
  // processing errors are kept in the patch and can be read once it is done.
  ASSERT_OK(r.Err);
  auto done = owner.NextDone();
  ASSERT_EQ(done, r.Patch);
  ASSERT_TRUE(done->HasErrors().has);
  // The fault would hit every later write too, so it has to go before the patch is sent again.
  right->ClearFaults();
  ASSERT_OK(t.sync->ReApplyPatch(rt::Background(), done));
  // The same patch object comes back, and its earlier errors are gone once the operations succeed.
  EXPECT_EQ(owner.NextDone(), done);
  EXPECT_FALSE(done->HasErrors().has);
  EXPECT_EQ(right->GetFile("a.txt"), "a");
}

std::vector<std::string> CapturedPaths(const std::string& file) {
  std::ifstream in(file);
  // Parsing without exceptions turns a missing or malformed file into a discarded value, which is
  // no array; the caller then gets an empty list and its comparison fails.
  auto j = nlohmann::json::parse(in, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  // The added root node is told apart by its Uuid, so path "/" is listed as "/ (root)".
  for (const auto& n : j) out.push_back(n.value("Path", "") + (n.value("Uuid", "") == "root" ? " (root)" : ""));
  return out;
}

TEST(Sync, CaptureWritesTheEndpointsAndSnapshots) {
  struct Case {
    std::string name;
    model::DirectionType dir;
    bool factory;
    bool snapFiles;
  };
  for (const Case& c : {Case{"one-way", model::DirectionRight, true, false}, Case{"two-way without snapshots", model::DirectionBi, false, false},
                        Case{"two-way with snapshots", model::DirectionBi, true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = TempDir(), out = TempDir();
    Owner owner;
    auto left = kit::New(), right = kit::New();
    ASSERT_OK(left->PutFile("docs/a.txt", "a"));
    ASSERT_OK(right->PutFile("b.txt", "b"));
    auto factory = NewFactory(dir, left, right);
    {
      // The inner scope ends the task before the factory that serves its snapshots is closed. The
      // one-way case gets a factory too, to show that direction alone rules out snapshot files.
      Task t(owner, left, right, c.dir, c.factory ? factory : nullptr);
      t.sync->Start(rt::Background(), Watches::Off);
      if (c.snapFiles) {
        ASSERT_OK(t.sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes).Err);
        // Snapshots are captured after the patch was applied, so Capture must not come before its
        // end.
        owner.NextDone();
      }
      ASSERT_OK(t.sync->Capture(rt::Background(), out));
    }
    (void)factory->Close(rt::Background());  // tear-down; the test checked what it wrote
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::exists(fs::path(out) / "snap-source.json"), c.snapFiles);
    EXPECT_EQ(fs::exists(fs::path(out) / "snap-target.json"), c.snapFiles);
    const std::vector<std::string> leftTree = {"/ (root)", "docs", "docs/a.txt"};
    if (c.snapFiles) {
      // The two-way run has copied each file to the other side, so the live tree and both
      // snapshots list the same nodes.
      const std::vector<std::string> both = {"/ (root)", "b.txt", "docs", "docs/a.txt"};
      EXPECT_EQ(CapturedPaths(out + "/source.json"), both);
      EXPECT_EQ(CapturedPaths(out + "/snap-source.json"), both);
      EXPECT_EQ(CapturedPaths(out + "/snap-target.json"), both);
    } else {
      EXPECT_EQ(CapturedPaths(out + "/source.json"), leftTree);
      EXPECT_EQ(CapturedPaths(out + "/target.json"), (std::vector<std::string>{"/ (root)", "b.txt"}));
    }
    fs::remove_all(dir);
    fs::remove_all(out);
  }
  // A folder that does not exist: the first write's error.
  Sync s;
  s.Source = kit::New();
  s.Target = kit::New();
  EXPECT_FALSE(s.Capture(rt::Background(), "/nonexistent/folder").ok());
}

TEST(Sync, RootStats) {
  auto withSize = std::make_shared<StatEndpoint>(
      "stat://a", std::map<std::string, std::string>{{"RecursiveChildrenSize", "1000"}, {"RecursiveChildrenFolders", "3"}, {"RecursiveChildrenFiles", "7"}});
  auto bare = std::make_shared<StatEndpoint>("stat://b");
  // A file count alone does not count as children information: without the folder count, the flag
  // stays false and Files stays 0.
  auto filesOnly = std::make_shared<StatEndpoint>("stat://c", std::map<std::string, std::string>{{"RecursiveChildrenFiles", "7"}});
  // A JSON string where a number is expected: the size flag is set because the key exists, while
  // Size stays 0.
  auto undecodable = std::make_shared<StatEndpoint>("stat://d", std::map<std::string, std::string>{{"RecursiveChildrenSize", "\"big\""}});
  struct Case {
    std::string name;
    std::shared_ptr<StatEndpoint> ep;
    std::vector<std::string> roots;
    model::EndpointRootStat want;
  };
  const std::vector<Case> cases = {
      {"all keys", withSize, {}, {.HasChildrenInfo = true, .HasSizeInfo = true, .Size = 1000, .Folders = 3, .Files = 7}},
      {"summed over roots", withSize, {"a", "b"}, {.HasChildrenInfo = true, .HasSizeInfo = true, .Size = 2000, .Folders = 6, .Files = 14}},
      {"no keys", bare, {}, {}},
      {"files without folders", filesOnly, {}, {}},
      {"undecodable size", undecodable, {}, {.HasSizeInfo = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    // With the same endpoint on both sides the map keeps one entry, and its size is that of one
    // side, 1000 and not 2000.
    Task t(owner, c.ep, c.ep, model::DirectionRight);  // one URI: one entry
    t.sync->SetFilters(c.roots, {});
    auto stats = t.sync->RootStats(rt::Background(), false);
    ASSERT_TRUE(stats.has_value()) << stats.error().Message();
    ASSERT_EQ(stats->size(), 1u);
    const auto& got = *stats->at(c.ep->GetEndpointInfo().URI);
    EXPECT_EQ(got.HasChildrenInfo, c.want.HasChildrenInfo);
    EXPECT_EQ(got.HasSizeInfo, c.want.HasSizeInfo);
    EXPECT_EQ(got.Size, c.want.Size);
    EXPECT_EQ(got.Folders, c.want.Folders);
    EXPECT_EQ(got.Files, c.want.Files);
    // Live statistics are reported as such.
    ASSERT_TRUE(owner.WaitForReport(c.ep->GetEndpointInfo().URI, model::WatchStats));
    EXPECT_EQ(owner.Events().at(0).Stats->Size, c.want.Size);
  }
}

TEST(Sync, RootStatsFailuresAndSnapshots) {
  Owner owner;
  auto left = kit::New();
  auto down = std::make_shared<StatEndpoint>("stat://down");
  down->fail_ = rt::Error::New("connection refused");
  {
    Task t(owner, left, down, model::DirectionRight);
    auto stats = t.sync->RootStats(rt::Background(), false);
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().Message(), "Cannot Stat Root: connection refused");
    EXPECT_TRUE(owner.WaitForReport("stat://down", model::WatchDisconnected));
    // One failing side fails the whole call, yet the side that could be read still reports its
    // statistics.
    EXPECT_TRUE(owner.WaitForReport(left->GetEndpointInfo().URI, model::WatchStats));
  }

  // From the snapshots of a two-way task; none on a one-way task, and no
  // report either way.
  const std::string dir = TempDir();
  // A fresh owner, so the reports of the first task do not disturb the counts below.
  Owner owner2;
  auto l = kit::New(), r = kit::New();
  ASSERT_OK(l->PutFile("a.txt", "12345"));
  auto factory = NewFactory(dir, l, r);
  {
    Task two(owner2, l, r, model::DirectionBi, factory);
    two.sync->Start(rt::Background(), Watches::Off);
    ASSERT_OK(two.sync->Run(rt::Background(), RunMode::Apply, RunScope::Changes).Err);
    owner2.NextDone();
    // Added after the run, so the live tree has two files while the snapshot still has one.
    ASSERT_OK(l->PutFile("b.txt", "67890"));
    // The delayed connected reports of Start and the run's statistics reports.
    ASSERT_TRUE(owner2.WaitFor([&] { return owner2.eventsLocked().size() >= 4; }));
    // Taken once the four expected reports are in, two connected and two with statistics; a late
    // one would otherwise be counted against the calls below.
    const size_t reports = owner2.Events().size();
    auto fromSnap = two.sync->RootStats(rt::Background(), true);
    ASSERT_TRUE(fromSnap.has_value());
    EXPECT_EQ(fromSnap->at(l->GetEndpointInfo().URI)->Files, 1);  // the snapshot's, not the live two
    auto live = two.sync->RootStats(rt::Background(), false);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->at(l->GetEndpointInfo().URI)->Files, 2);
    // This task is not started, so it adds no delayed connected reports to the shared owner.
    Task one(owner2, l, r, model::DirectionRight, factory);
    auto oneWay = one.sync->RootStats(rt::Background(), true);
    ASSERT_TRUE(oneWay.has_value());
    // The one-way task ignores the request for snapshots and reads the live tree, hence two files.
    EXPECT_EQ(oneWay->at(l->GetEndpointInfo().URI)->Files, 2);
    // Only the live call of the two-way task reported (both sides).
    EXPECT_TRUE(owner2.WaitFor([&] { return owner2.eventsLocked().size() >= reports + 2; }));
    // The wait above ends as soon as two more reports are in; this pause gives an unwanted third
    // one time to show up before the exact count.
    rt::SleepFor(50ms);
    EXPECT_EQ(owner2.Events().size(), reports + 2);
  }
  (void)factory->Close(rt::Background());  // tear-down; the test checked what it wrote
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tulvo::task

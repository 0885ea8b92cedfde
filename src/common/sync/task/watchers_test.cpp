/*
 * Runs whole sync tasks between two kit endpoints and checks what watching does: which side is
 * watched for each direction, what a pushed event leads to on the other side, and how pausing,
 * errors, filters and sessions act on it. A test pushes events by hand, then waits for the copied
 * file or for a report recorded by the Owner. The Owner is declared before the Task, so the Task
 * is destroyed first, while the Owner still reads the unbuffered channels the task sends on.
 * Events are pushed only once a watch runs, since otherwise nobody takes them.
 */
#include <gtest/gtest.h>

#include "common/sync/task/test_util.h"
#include "rt/clock.h"
#include "rt/select.h"
#include "rt/timer.h"
#include "tests/testutil/status.h"
#include "tests/testutil/wait.h"

namespace tulvo::task {
namespace {

using namespace testing;
using testutil::WaitFor;

// A kit endpoint (index only) whose watch has no connection-info channel, or
// whose watch is already over: nobody takes its done channel.
class OddWatch : public kit::KitEndpoint {
 public:
  enum Mode { NoConnectionInfo, EndedWatch };
  static std::shared_ptr<OddWatch> New(Mode m) { return std::shared_ptr<OddWatch>(new OddWatch(m)); }
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& p) override {
    if (mode_ == NoConnectionInfo) {
      auto wo = kit::KitEndpoint::Watch(p);
      // With an empty channel here, setupWatcher finds no source of connection states and reports
      // the side as connected itself.
      if (wo) (*wo)->ConnectionInfo = {};
      return wo;
    }
    auto wo = std::make_shared<model::WatchObject>();
    wo->EventInfoChan = rt::Chan<model::EventInfo>(0);
    wo->ErrorChan = rt::Chan<rt::Error>(0);
    // Capacity 0 and no reader: a blocking send would wait forever, so the forwarder has to get by
    // with TrySend and Close.
    wo->DoneChan = rt::Chan<bool>(0);
    return wo;
  }

 private:
  explicit OddWatch(Mode m) : kit::KitEndpoint(kit::Options{}), mode_(m) {}
  Mode mode_;
};

// Writes a file on ep and reports it on ep's watch.
void WriteAndReport(const std::shared_ptr<kit::KitEndpoint>& ep, const std::string& path, const std::string& content) {
  // The file is written before its event, so it exists by the time the task acts on it. A failed
  // assertion leaves this helper only, not the calling test.
  ASSERT_OK(ep->PutFile(path, content));
  ASSERT_EQ(ep->PushEvent(ep->MakeEvent(model::EventCreate, path)), 1);
}

TEST(Watchers, RealTimeOneWayCopiesAfterTheQuietTime) {
  rt::ManualClock clock;  // outlives the task
  Owner owner;
  auto left = kit::New(), right = kit::New();
  Task t(owner, left, right, model::DirectionRight);
  // The real quiet time of 1 s, on a clock moved by hand.
  t.sync->Timing.Batcher = filters::BatcherTiming{.Clock = &clock};
  // The timing has to be set before Start, because setupWatcher hands it to the batcher it
  // creates. The assignment replaces the whole batcher timing, so the short values of FastTiming
  // no longer apply.
  t.sync->Start(rt::Background(), Watches::On);
  // Only the source is watched; the target shows as connected at once.
  ASSERT_TRUE(left->WaitForWatch());
  EXPECT_EQ(right->Watches(), 0u);
  // No watch exists on this side to report anything: startWatchers sends the connected state
  // itself.
  EXPECT_TRUE(owner.WaitForReport(right->GetEndpointInfo().URI, model::WatchConnected));
  EXPECT_FALSE(t.sync->EchoFilter());

  // Taken before the pushes, but the manual clock stands still, so this is also the time of both
  // events.
  const rt::SteadyTime lastEvent = clock.Steady();
  WriteAndReport(left, "a.txt", "hello");
  WriteAndReport(left, "docs/b.txt", "world");
  // The watcher went active: the batch is pending, and stays so while time stands.
  EXPECT_TRUE(owner.WaitForReport(left->GetEndpointInfo().URI, model::WatchActive));
  clock.Advance(900ms);
  EXPECT_FALSE(right->Exists("a.txt")) << "sent before the quiet time";
  // Both transfers of the one patch run at once: wait for both.
  auto both = [&] { return right->GetFile("docs/b.txt") == "world" && right->GetFile("a.txt") == "hello"; };
  // Time moves in small steps, so a timer armed by another thread after one advance can still fire
  // on a later one. The limit is 100 steps, 10 s on the manual clock.
  for (int step = 0; step < 100 && !both(); ++step) {
    clock.Advance(100ms);
    (void)WaitFor(both, 20ms);  // the loop's condition tells
  }
  ASSERT_TRUE(both());
  // The 900 ms above plus at least one step of 100 ms make the full second; had the files arrived
  // without a step, this would read 900 ms and fail.
  EXPECT_GE(clock.Since(lastEvent), 1s);
  // Then idle, half a second after the last event.
  bool idle = false;
  // WaitForReport searches every report recorded so far, so an idle state that came during the
  // loop above counts too.
  for (int step = 0; step < 100 && !idle; ++step) {
    clock.Advance(100ms);
    idle = owner.WaitForReport(left->GetEndpointInfo().URI, model::WatchIdle, 20ms);
  }
  EXPECT_TRUE(idle);
}

// Mirror of the one-way case: for DirectionLeft, startWatchers reports the source as connected and
// passes the target to setupWatcher as the watched side.
TEST(Watchers, LeftTaskWatchesTheTargetOnly) {
  Owner owner;
  auto left = kit::New(), right = kit::New();
  Task t(owner, left, right, model::DirectionLeft);
  t.sync->Start(rt::Background(), Watches::On);
  ASSERT_TRUE(right->WaitForWatch());
  EXPECT_EQ(left->Watches(), 0u);
  EXPECT_TRUE(owner.WaitForReport(left->GetEndpointInfo().URI, model::WatchConnected));
  WriteAndReport(right, "r.txt", "from the right");
  ASSERT_TRUE(WaitFor([&] { return left->Exists("r.txt"); }));
}

TEST(Watchers, TwoWayWriteIsNotEchoedBack) {
  Owner owner;
  auto left = kit::New({.echoTime = std::chrono::seconds(60)});
  auto right = kit::New({.echoTime = std::chrono::seconds(60)});
  Task t(owner, left, right, model::DirectionBi);
  t.sync->Start(rt::Background(), Watches::On);
  ASSERT_TRUE(left->WaitForWatch());
  ASSERT_TRUE(right->WaitForWatch());
  ASSERT_TRUE(t.sync->EchoFilter());

  WriteAndReport(left, "a.txt", "mine");
  ASSERT_TRUE(WaitFor([&] { return right->Exists("a.txt"); }));
  // The right watch reports the task's own write, then a real change.
  ASSERT_EQ(right->PushEvent(right->MakeEvent(model::EventCreate, "a.txt")), 1);
  // This event follows the echo through the same forwarder, so the arrival of b.txt shows that the
  // echo was handled before. An echo let through would appear below as an extra patch or an extra
  // a.txt operation.
  WriteAndReport(right, "b.txt", "theirs");
  ASSERT_TRUE(WaitFor([&] { return left->Exists("b.txt"); }));

  auto published = t.listener->Entries();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].source, left->GetEndpointInfo().URI);
  EXPECT_EQ(published[0].ops, (std::vector<std::string>{"CreateFile a.txt"}));
  EXPECT_EQ(published[1].source, right->GetEndpointInfo().URI);
  EXPECT_EQ(published[1].ops, (std::vector<std::string>{"CreateFile b.txt"}));
}

TEST(Watchers, PauseStopsAndResumeRestartsPropagation) {
  Owner owner;
  auto left = kit::New(), right = kit::New();
  Task t(owner, left, right, model::DirectionRight);
  t.sync->Start(rt::Background(), Watches::On);
  ASSERT_TRUE(left->WaitForWatch());
  t.sync->Pause(rt::Background());
  EXPECT_EQ(t.sync->RunningWatchers(), 0u);
  // The endpoint's watch ends on the forwarder's thread, after it sees the closed stop channel and
  // closes the done channel, so this needs a wait.
  ASSERT_TRUE(WaitFor([&] { return left->Watches() == 0; }));
  ASSERT_OK(left->PutFile("paused.txt", "p"));
  EXPECT_EQ(left->PushEvent(left->MakeEvent(model::EventCreate, "paused.txt")), 0);
  // The stopped chain has ended, and close requests skip it at once.
  auto first = t.sync->EventsBatchers().at(0);
  rt::Select s;
  // Wait returns the index of the case in the order added: 0 is the finished chain, 1 the 10 s
  // limit.
  s.Recv(first->Finished()).After(10s);
  EXPECT_EQ(s.Wait(), 0);
  t.sync->BroadcastCloseSession("any");
  t.sync->Pause(rt::Background());  // nothing left to stop

  t.sync->Resume(rt::Background());
  ASSERT_TRUE(left->WaitForWatch());
  // setupWatcher appends a new batcher and the stopped one stays in the list, so index 0 is still
  // the chain from before the pause.
  EXPECT_EQ(t.sync->EventsBatchers().size(), 2u);
  WriteAndReport(left, "resumed.txt", "r");
  ASSERT_TRUE(WaitFor([&] { return right->Exists("resumed.txt"); }));
  // No watch took the event of paused.txt, and resuming does not replay it.
  EXPECT_FALSE(right->Exists("paused.txt"));
}

TEST(Watchers, WatchErrorsAndConnectionStates) {
  struct Case {
    std::string name;
    std::string text;
    // True when the forwarder ends the watch on this error; otherwise it requests a loop and keeps
    // reading.
    bool ends;
  };
  // The message is compared exactly, so the lower-case text counts as an ordinary error.
  for (const Case& c : {Case{"not supported", "API Not Supported", true}, Case{"other case", "api not supported", false},
                        Case{"other error", "socket closed", false}}) {
    SCOPED_TRACE(c.name);
    Owner owner;
    auto left = kit::New(), right = kit::New();
    Task t(owner, left, right, model::DirectionRight);
    t.sync->Start(rt::Background(), Watches::On);
    ASSERT_TRUE(left->WaitForWatch());
    const std::string uri = left->GetEndpointInfo().URI;
    // Connection states of the endpoint are relayed as they come.
    ASSERT_EQ(left->PushConnection(model::WatchDisconnected), 1);
    ASSERT_EQ(left->PushConnection(model::WatchConnected), 1);
    // WaitFor already holds the owner's lock while it runs the predicate, so this reads
    // eventsLocked; Events or Reports would lock the same mutex again. The three are the target's
    // connected state and the two pushed above.
    ASSERT_TRUE(owner.WaitFor([&] { return owner.eventsLocked().size() >= 3; }));  // with the target's
    EXPECT_EQ(owner.Reports(uri), (std::vector<model::WatchConnectionInfo>{model::WatchDisconnected, model::WatchConnected}));

    ASSERT_EQ(left->PushError(rt::Error::New(c.text)), 1);
    if (c.ends) {
      // Looks at the last report only, because the disconnected state pushed earlier would satisfy
      // a search through all of them.
      EXPECT_TRUE(owner.WaitFor([&] { return owner.eventsLocked().back().WatchConnection == model::WatchDisconnected; }));
      auto b = t.sync->EventsBatchers().at(0);
      rt::Select s;
      s.Recv(b->Finished()).After(10s);
      EXPECT_EQ(s.Wait(), 0) << "the chain was not closed";
      EXPECT_TRUE(WaitFor([&] { return left->Watches() == 0; }));
    } else {
      // The count of 1 expected inside shows that the watch outlived the error.
      WriteAndReport(left, "still.txt", "watching");
      ASSERT_TRUE(WaitFor([&] { return right->Exists("still.txt"); }));
    }
  }
}

TEST(Watchers, WatchWithoutConnectionInfoIsReportedConnected) {
  Owner owner;
  auto left = OddWatch::New(OddWatch::NoConnectionInfo);  // index only: no content to transfer
  auto right = kit::New({.data = false});
  Task t(owner, left, right, model::DirectionRight);
  t.sync->Start(rt::Background(), Watches::On);
  EXPECT_TRUE(owner.WaitForReport(left->GetEndpointInfo().URI, model::WatchConnected));
  ASSERT_TRUE(left->WaitForWatch());
  WriteAndReport(left, "a.txt", "a");
  ASSERT_TRUE(WaitFor([&] { return right->Exists("a.txt"); }));
}

TEST(Watchers, StoppingAWatchThatAlreadyEndedDoesNotBlock) {
  Owner owner;
  auto left = OddWatch::New(OddWatch::EndedWatch);
  auto right = kit::New();
  Task t(owner, left, right, model::DirectionRight);
  t.sync->Start(rt::Background(), Watches::On);
  // The overridden Watch does not go through the kit's own, so the task's count is checked instead
  // of waiting on the endpoint.
  ASSERT_EQ(t.sync->RunningWatchers(), 1u);
  t.sync->Pause(rt::Background());
  auto b = t.sync->EventsBatchers().at(0);
  rt::Select s;
  // The chain finishes only after the forwarder closes its input, which comes after its handling
  // of the done channel. Blocking there would show as the timeout, index 1.
  s.Recv(b->Finished()).After(10s);
  EXPECT_EQ(s.Wait(), 0) << "the forwarder waited on a watch that had ended";
}

TEST(Watchers, FailingWatchLeavesThatSideUnwatched) {
  Owner owner;
  auto left = kit::New(), right = kit::New();
  // setupWatcher returns this error, and startWatchers logs it and still sets up the other
  // direction. The left side can therefore receive files although it is not watched.
  left->FailAlways("Watch", rt::Error::New("no inotify"));
  Task t(owner, left, right, model::DirectionBi);
  t.sync->Start(rt::Background(), Watches::On);
  ASSERT_TRUE(right->WaitForWatch());
  EXPECT_EQ(t.sync->RunningWatchers(), 1u);
  WriteAndReport(right, "r.txt", "r");
  ASSERT_TRUE(WaitFor([&] { return left->Exists("r.txt"); }));
  // The failing side got no report.
  EXPECT_TRUE(owner.Reports(left->GetEndpointInfo().URI).empty());
}

TEST(Watchers, RootsFilterTheEventsAndSessionsCanBeClosed) {
  Owner owner;
  auto left = kit::New(), right = kit::New();
  Task t(owner, left, right, model::DirectionRight);
  // Set before Start, because setupWatcher copies both lists when it builds the chain: the roots
  // go to the filter stage, the ignores to the batcher.
  t.sync->SetFilters(std::vector<std::string>{"docs"}, {"**/*.tmp"});
  t.sync->Start(rt::Background(), Watches::On);
  ASSERT_TRUE(left->WaitForWatch());
  WriteAndReport(left, "other/x.txt", "outside");
  WriteAndReport(left, "docs/x.tmp", "ignored");
  // Pushed last on purpose: once this file arrives, the two events before it have passed the same
  // chain, so one patch with one operation proves they were dropped.
  WriteAndReport(left, "docs/a.txt", "inside");
  ASSERT_TRUE(WaitFor([&] { return right->Exists("docs/a.txt"); }));
  auto published = t.listener->Entries();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].ops, (std::vector<std::string>{"CreateFile docs/a.txt"}));

  // Events of an open session wait for it to close.
  ASSERT_OK(left->PutFile("docs/s.txt", "session"));
  auto ev = left->MakeEvent(model::EventCreate, "docs/s.txt");
  ev.Metadata = model::MetadataMap{{"X-Dovra-Session", "upload-1"}};
  ASSERT_EQ(left->PushEvent(ev), 1);
  // Waits until the batcher has counted the session; before that, the missing file would only show
  // that the event was still on its way.
  ASSERT_TRUE(WaitFor([&] { return t.sync->EventsBatchers().at(0)->OpenSessions() == 1; }));
  EXPECT_FALSE(right->Exists("docs/s.txt"));
  t.sync->BroadcastCloseSession("upload-1");
  ASSERT_TRUE(WaitFor([&] { return right->Exists("docs/s.txt"); }));
}

}  // namespace
}  // namespace tulvo::task

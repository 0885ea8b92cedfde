#include "common/sync/filters/batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/merger/operation.h"
#include "common/sync/merger/test_util.h"
#include "rt/clock.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/testutil/status.h"

namespace tulvo::filters {
namespace {

using namespace std::chrono_literals;

// A kit endpoint that records the snapshot updates asked of it.
class UpdatingEndpoint : public kit::KitEndpoint, public model::SnapshotUpdater {
 public:
  static std::shared_ptr<UpdatingEndpoint> New() { return std::shared_ptr<UpdatingEndpoint>(new UpdatingEndpoint()); }
  void PatchUpdateSnapshot(const rt::Context&, const std::shared_ptr<merger::Patch>& p) override {
    std::lock_guard l(mu_);
    updated_.push_back(p->Size());
  }
  void SetUpdateSnapshot(const std::shared_ptr<model::PathSyncTarget>&) override {}
  std::vector<int> Updated() {
    std::lock_guard l(mu_);
    return updated_;
  }

 private:
  UpdatingEndpoint() : kit::KitEndpoint(kit::Options{}) {}
  std::mutex mu_;
  std::vector<int> updated_;
};

model::EventInfo Ev(const std::string& type, const std::string& path, bool folder = false) {
  model::EventInfo e;
  e.Type = type;
  e.Path = path;
  e.Folder = folder;
  return e;
}

model::EventInfo InSession(model::EventInfo e, const std::string& session) {
  e.Metadata = model::MetadataMap{{SessionMetaKey, session}};
  return e;
}

model::EventInfo MoveEv(const std::string& from, const std::string& to, ::tree::NodeType type) {
  model::EventInfo e = Ev(model::EventSureMove, from);
  auto s = std::make_shared<::tree::Node>();
  s->set_path(from);
  s->set_type(type);
  auto t = std::make_shared<::tree::Node>(*s);
  t->set_path(to);
  e.MoveSource = s;
  e.MoveTarget = t;
  return e;
}

// The operations of a patch (side maps included), as "Type path" lines in
// byte order; moves also name their origin.
std::vector<std::string> OpsOf(const merger::PatchPtr& p) {
  std::vector<std::string> out;
  if (!p) return out;
  auto line = [](const merger::OperationPtr& op) {
    std::string s = merger::String(op->Type()) + " " + op->GetRefPath();
    if (op->IsTypeMove()) s += " from " + op->GetMoveOriginPath();
    return s;
  };
  using merger::testing::Internals;
  for (const auto* m : {&Internals::CreateFiles(*p), &Internals::CreateFolders(*p), &Internals::Deletes(*p)})
    for (const auto& [k, op] : *m) out.push_back(line(op));
  p->WalkOperations({}, [&](const merger::OperationPtr& op) { out.push_back(line(op)); });
  std::sort(out.begin(), out.end());
  return out;
}

struct Harness {
  std::shared_ptr<kit::KitEndpoint> source = kit::New();
  std::shared_ptr<kit::KitEndpoint> target = kit::New({.sessions = true});
  rt::Chan<model::EventInfo> in{0};
  rt::Chan<merger::PatchPtr> patches{0};
  std::shared_ptr<EventsBatcher> batcher;

  explicit Harness(BatcherTiming t, std::vector<std::string> ignores = {}, std::shared_ptr<kit::KitEndpoint> src = nullptr) {
    if (src) source = std::move(src);
    batcher = NewEventsBatcher(rt::Background(), source, target, std::move(ignores), t);
  }
  void Start() { batcher->Batch(in, patches); }
  void Push(model::EventInfo e) { ASSERT_TRUE(in.Send(std::move(e))); }
  merger::PatchPtr Next(rt::Duration max = 10s) {
    std::optional<merger::PatchPtr> p;
    rt::Select s;
    s.Recv(patches, p).After(max);
    if (s.Wait() != 0) return nullptr;
    return p.value_or(nullptr);
  }
  // Closes the input and waits until the batcher has sent all it will send.
  void End() {
    in.Close();
    rt::Select s;
    s.Recv(batcher->Finished()).After(10s);
    EXPECT_EQ(s.Wait(), 0) << "the batcher did not end";
  }
};

BatcherTiming Fast() {
  BatcherTiming t;
  t.Debounce = 200ms;
  t.IdleAfter = 100ms;
  return t;
}

TEST(EventsBatcher, QuietTimeBatchBecomesOnePatch) {
  Harness h(Fast(), {"**/*.tmp"});
  h.Start();
  auto echo = Ev(model::EventCreate, "echo.txt");
  echo.OperationId = "op-1";
  auto scanned = echo;
  scanned.Path = "scanned.txt";
  scanned.ScanEvent = true;
  auto broken = Ev(model::EventSureMove, "nowhere");  // no move source or target
  for (auto e : {Ev(model::EventCreate, "a.txt"), Ev(model::EventCreate, "d", true), Ev(model::EventRemove, "b.txt"),
                 Ev(model::EventRename, "c.txt"), Ev(model::EventCreate, "x/work.tmp"), Ev(model::EventCreate, "y/.DS_Store"),
                 echo, scanned, broken, MoveEv("m1", "m2", ::tree::LEAF), MoveEv("f1", "f2", ::tree::COLLECTION)}) {
    h.Push(e);
  }
  auto p = h.Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(OpsOf(p), (std::vector<std::string>{"CreateFile a.txt", "CreateFile c.txt", "CreateFile scanned.txt", "CreateFolder d",
                                                "Delete b.txt", "MoveFile m2 from m1", "MoveFolder f2 from f1"}));
  EXPECT_EQ(p->Source(), std::dynamic_pointer_cast<model::PathSyncSource>(h.source));
  EXPECT_EQ(p->Target(), std::dynamic_pointer_cast<model::PathSyncTarget>(h.target));
  EXPECT_TRUE(p->GetOptions().MoveDetection);
  EXPECT_FALSE(p->GetOptions().NoRescan);
  // A move keeps the source node.
  auto moves = p->OperationsByType({merger::OpMoveFile});
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]->GetNode()->path(), "m1");
  h.End();
  EXPECT_EQ(h.Next(50ms), nullptr);
}

// The two below run on a manual clock: an event's time is read when the
// batcher takes it, which may be a step after the push, so a batch can come a
// step late but never early.
TEST(EventsBatcher, IgnoredEventsRestartTheQuietTime) {
  rt::ManualClock clock;
  BatcherTiming t = Fast();
  t.Debounce = 400ms;
  t.Clock = &clock;
  Harness h(t, {"**/*.tmp"});
  h.Start();
  h.Push(Ev(model::EventCreate, "first.txt"));
  // Ignored events a quarter of the quiet time apart, longer in all than it.
  for (int i = 0; i < 6; ++i) {
    clock.Advance(100ms);
    h.Push(Ev(model::EventCreate, "noise.tmp"));
  }
  h.Push(Ev(model::EventCreate, "last.txt"));
  merger::PatchPtr p;
  for (int step = 0; step < 20 && !p; ++step) {
    clock.Advance(100ms);
    p = h.Next(20ms);
  }
  ASSERT_TRUE(p);
  EXPECT_EQ(OpsOf(p), (std::vector<std::string>{"CreateFile first.txt", "CreateFile last.txt"}));
  h.End();
}

TEST(EventsBatcher, MaxAgeReleasesABatchThatNeverGoesQuiet) {
  rt::ManualClock clock;
  BatcherTiming t = Fast();
  t.Debounce = 300ms;
  t.MaxAge = 600ms;
  t.Clock = &clock;
  Harness h(t);
  h.Start();
  // Events a sixth of the quiet time apart, for up to 3 s.
  merger::PatchPtr p;
  int pushed = 0;
  for (; pushed < 60 && !p; ++pushed) {
    h.Push(Ev(model::EventCreate, "f" + std::to_string(pushed)));
    clock.Advance(50ms);
    p = h.Next(1ms);
  }
  for (int i = 0; i < 10 && !p; ++i) p = h.Next(10ms);  // the sender may be a moment behind
  ASSERT_TRUE(p);
  EXPECT_LT(pushed, 60) << "the batch waited for the events to stop";
  // The first event plus 600 ms of events 50 ms apart (one more when the
  // first was timed a step late).
  const size_t ops = OpsOf(p).size();
  EXPECT_GE(ops, 12u);
  EXPECT_LE(ops, 13u);
  std::thread drain([&] {
    while (h.Next(1s)) {
    }
  });
  h.End();
  drain.join();
}

TEST(EventsBatcher, SessionsCloseByEventRequestOrIdleTime) {
  BatcherTiming t = Fast();
  t.SessionIdle = 300ms;
  Harness h(t);
  h.Start();
  // Three events and the closing one: one patch of four, with lock session.
  for (auto p : {"s/a", "s/b", "s/c"}) h.Push(InSession(Ev(model::EventCreate, p), "s1"));
  EXPECT_EQ(h.batcher->OpenSessions(), 1u);
  h.Push(InSession(Ev(model::EventCreate, "s/d"), "close-s1"));
  auto p = h.Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(OpsOf(p), (std::vector<std::string>{"CreateFile s/a", "CreateFile s/b", "CreateFile s/c", "CreateFile s/d"}));
  EXPECT_EQ(h.batcher->OpenSessions(), 0u);

  // A closing event for a session without events: a patch of that one event.
  h.Push(InSession(Ev(model::EventRemove, "lonely"), "close-s2"));
  p = h.Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(OpsOf(p), (std::vector<std::string>{"Delete lonely"}));

  // A close request; an unknown id changes nothing.
  h.Push(InSession(Ev(model::EventCreate, "r/1"), "s3"));
  h.Push(InSession(Ev(model::EventCreate, "r/2"), "s3"));
  EXPECT_TRUE(h.batcher->ForceCloseSession("unknown"));
  EXPECT_TRUE(h.batcher->ForceCloseSession("s3"));
  p = h.Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(OpsOf(p), (std::vector<std::string>{"CreateFile r/1", "CreateFile r/2"}));

  // A session left open goes once it has been idle long enough.
  h.Push(InSession(Ev(model::EventCreate, "idle/1"), "s4"));
  p = h.Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(OpsOf(p), (std::vector<std::string>{"CreateFile idle/1"}));
  EXPECT_EQ(h.batcher->OpenSessions(), 0u);
  h.End();
  // After the end a close request returns at once.
  EXPECT_FALSE(h.batcher->ForceCloseSession("s5"));
}

TEST(EventsBatcher, OpenSessionsAreDroppedWhenTheInputCloses) {
  Harness h(Fast());
  h.Start();
  h.Push(InSession(Ev(model::EventCreate, "kept/1"), "never-closed"));
  h.End();
  EXPECT_EQ(h.Next(300ms), nullptr);
}

TEST(EventsBatcher, SessionDataForLargeBatchesAndCopySessions) {
  struct Case {
    std::string name;
    int events;
    std::string session;  // closed right after its events
    size_t sessions;      // indexation sessions opened on the target
  };
  const std::vector<Case> cases = {
      {"ten events", 10, "", 0},
      {"eleven events", 11, "", 1},
      {"plain session", 2, "up-1", 0},
      {"copy session", 2, "copy-1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Fast());
    h.Start();
    for (int i = 0; i < c.events; ++i) {
      auto e = Ev(model::EventCreate, "f" + std::to_string(i));
      h.Push(c.session.empty() ? e : InSession(e, c.session));
    }
    if (!c.session.empty()) h.Push(InSession(Ev(model::EventCreate, "closing"), "close-" + c.session));
    auto p = h.Next();
    ASSERT_TRUE(p);
    auto root = std::make_shared<::tree::Node>();
    root->set_path("/");
    ASSERT_TRUE(p->StartSession(root).has_value());
    EXPECT_EQ(h.target->Sessions().size(), c.sessions);
    h.End();
  }
}

TEST(EventsBatcher, PatchesLeaveInTheOrderTheirGroupsClosed) {
  Harness h(Fast());
  h.Start();
  // Nobody reads the patch channel yet: the groups queue up behind the first.
  h.Push(InSession(Ev(model::EventCreate, "one"), "close-a"));
  h.Push(InSession(Ev(model::EventCreate, "two"), "close-b"));
  h.Push(InSession(Ev(model::EventCreate, "three"), "close-c"));
  h.Push(Ev(model::EventCreate, "four"));
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    auto p = h.Next();
    ASSERT_TRUE(p);
    auto ops = OpsOf(p);
    ASSERT_EQ(ops.size(), 1u);
    order.push_back(ops[0]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"CreateFile one", "CreateFile two", "CreateFile three", "CreateFile four"}));
  h.End();
}

TEST(EventsBatcher, PostFilterUpdatesTheWatchedSnapshot) {
  auto source = UpdatingEndpoint::New();
  ASSERT_OK(source->PutFile("a.txt", "hello"));
  Harness h(Fast(), {}, source);
  h.Start();
  h.Push(Ev(model::EventCreate, "a.txt"));
  auto p = h.Next();
  ASSERT_TRUE(p);
  auto post = p->PostFilter();
  ASSERT_TRUE(post);
  p->Filter(rt::Background());
  post();
  EXPECT_EQ(source->Updated(), (std::vector<int>{1}));
  h.End();
}

// The processor tells a live patch that could not be validated once applied
// without naming an operation: a sync loop is asked for.
TEST(EventsBatcher, ALivePatchThatCannotBeValidatedAsksForALoop) {
  Harness h(Fast());
  auto snapshot = kit::New({.uri = "snap://target", .data = false});
  std::vector<std::string> loops;
  std::mutex mu;
  h.batcher->SetReferenceHooks({.snapshotOf = [&](const std::shared_ptr<model::Endpoint>& ep) -> std::shared_ptr<model::PathSyncSource> {
                                  return ep == std::dynamic_pointer_cast<model::Endpoint>(h.target) ? snapshot : nullptr;
                                },
                                .requestLoop =
                                    [&](const std::string& reason) {
                                      std::lock_guard l(mu);
                                      loops.push_back(reason);
                                    }});
  ASSERT_OK(h.source->PutFile("a.txt", "hello"));
  h.Start();
  h.Push(Ev(model::EventCreate, "a.txt"));
  auto p = h.Next();
  ASSERT_TRUE(p);
  p->Filter(rt::Background());
  if (auto post = p->PostFilter()) post();
  p->TargetChanged(rt::Background(), nullptr);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(loops, (std::vector<std::string>{"the target changed while a patch was applied"}));
  }
  h.End();
}

TEST(EventsBatcher, ActivityReportsActiveOnceThenIdle) {
  Harness h(Fast());
  rt::Chan<std::shared_ptr<model::EndpointStatus>> statuses(0);
  h.batcher->SetEndpointStatusChan(statuses);
  h.Start();
  std::vector<model::WatchConnectionInfo> seen;
  std::mutex mu;
  rt::Chan<rt::Unit> readerDone(0);
  const std::string uri = h.source->GetEndpointInfo().URI;
  rt::Go([&, statuses, readerDone] {
    while (auto s = statuses.Recv()) {
      EXPECT_EQ((*s)->Info.URI, uri);
      EXPECT_EQ((*s)->Stats, nullptr);
      std::lock_guard l(mu);
      seen.push_back((*s)->WatchConnection);
    }
    readerDone.Close();
  });
  for (int i = 0; i < 5; ++i) h.Push(Ev(model::EventCreate, "f" + std::to_string(i)));
  ASSERT_TRUE(h.Next());
  // Idle comes IdleAfter after the last event.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard l(mu);
      if (seen.size() >= 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  h.End();
  statuses.Close();
  readerDone.Recv();
  EXPECT_EQ(seen, (std::vector<model::WatchConnectionInfo>{model::WatchActive, model::WatchIdle}));
}

TEST(EventsBatcher, LatePatchesAfterTheProcessorStoppedAreDropped) {
  Harness h(Fast());
  h.Start();
  h.patches.Close();  // the processor's Stop
  h.Push(Ev(model::EventCreate, "late.txt"));
  h.End();  // returns: the sender's send failed instead of blocking
}

}  // namespace
}  // namespace tulvo::filters

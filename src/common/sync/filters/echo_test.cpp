#include "common/sync/filters/echo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "rt/select.h"
#include "rt/sync.h"
#include "tests/fakes/endpointkit/kit.h"

namespace tulvo::filters {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<model::PathSyncSource> Src(const std::shared_ptr<kit::KitEndpoint>& k) { return k; }

model::EventInfo Event(const std::shared_ptr<model::PathSyncSource>& source, const std::string& path, std::string opId = {}) {
  model::EventInfo e;
  e.Type = model::EventCreate;
  e.Source = source;
  e.Path = path;
  e.OperationId = std::move(opId);
  return e;
}

// The inner steps, as the listener and the forwarders run them.
TEST(EchoFilter, LockRules) {
  auto left = Src(kit::New());
  auto right = Src(kit::New());
  struct Case {
    std::string name;
    std::function<void(EchoFilter&)> locks;  // run with the lock held
    std::vector<model::EventInfo> events;
    std::vector<std::string> wantIds;  // per event
    size_t locksLeft;
  };
  const std::vector<Case> cases = {
      {"other endpoint is not stamped", [&](EchoFilter& f) { f.lockFileTo(right, "a/p", "op1"); },
       {Event(left, "a/p"), Event(right, "a/p")}, {"", "op1"}, 0},
      {"only the first event consumes the lock", [&](EchoFilter& f) { f.lockFileTo(right, "p", "op1"); },
       {Event(right, "p"), Event(right, "p")}, {"op1", ""}, 0},
      {"children of a locked folder are not stamped", [&](EchoFilter& f) { f.lockFileTo(right, "dir", "op1"); },
       {Event(right, "dir/child"), Event(right, "dir2")}, {"", ""}, 1},
      {"unlock without lock changes nothing",
       [&](EchoFilter& f) {
         f.lockFileTo(right, "p", "op1");
         f.unlockFile(left, "p");
         f.unlockFile(right, "q");
       },
       {Event(right, "p")}, {"op1"}, 0},
      {"second lock wins, first unlock removes it",
       [&](EchoFilter& f) {
         f.lockFileTo(right, "p", "op1");
         f.lockFileTo(right, "p", "op2");
       },
       {Event(right, "p")}, {"op2"}, 0},
      {"an unlock removes the lock whoever sent it",
       [&](EchoFilter& f) {
         f.lockFileTo(right, "p", "op1");
         f.lockFileTo(right, "p", "op2");
         f.unlockFile(right, "p");
       },
       {Event(right, "p")}, {""}, 0},
      {"an event with an id passes unchanged and keeps the lock", [&](EchoFilter& f) { f.lockFileTo(right, "p", "op1"); },
       {Event(right, "p", "mine")}, {"mine"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = NewEchoFilter();
    f->Lock();
    c.locks(*f);
    f->Unlock();
    std::vector<std::string> ids;
    for (auto ev : c.events) {
      if (ev.OperationId.empty()) {
        f->Lock();
        f->filterEvent(ev);
        f->Unlock();
      }
      ids.push_back(ev.OperationId);
    }
    EXPECT_EQ(ids, c.wantIds);
    EXPECT_EQ(f->LockedPaths(right), c.locksLeft);
    // An endpoint keeps an entry only while it holds a lock.
    EXPECT_EQ(f->LockedEndpoints(), c.locksLeft > 0 ? 1u : 0u);
  }
}

// Waits until the listener applied every lock event sent so far: the events
// are applied in order, so a marker lock seen means all before it were too.
void Settle(EchoFilter& f, const std::shared_ptr<model::PathSyncSource>& marker) {
  f.GetLocksChan().Send(model::LockEvent{model::LockEventLock, marker, "marker", "m"});
  while (f.LockedPaths(marker) == 0) std::this_thread::sleep_for(1ms);
  f.GetLocksChan().Send(model::LockEvent{model::LockEventUnlock, marker, "marker", ""});
  while (f.LockedPaths(marker) != 0) std::this_thread::sleep_for(1ms);
}

std::optional<model::EventInfo> RecvOrTimeout(const rt::Chan<model::EventInfo>& c) {
  std::optional<model::EventInfo> ev;
  rt::Select s;
  s.Recv(c, ev).After(10s);
  if (s.Wait() != 0) ADD_FAILURE() << "no event within 10s";
  return ev;
}

TEST(EchoFilter, PipesShareLocksAndCloseTheirOutputs) {
  auto left = Src(kit::New());
  auto right = Src(kit::New());
  auto marker = Src(kit::New());
  auto f = NewEchoFilter();
  f->Start();
  rt::Chan<model::EventInfo> inLeft(0), inRight(0);
  auto outLeft = f->Pipe(inLeft);
  auto outRight = f->Pipe(inRight);

  f->GetLocksChan().Send(model::LockEvent{model::LockEventLock, right, "docs/a.txt", "op-7"});
  f->GetLocksChan().Send(model::LockEvent{model::LockEventLock, left, "docs/b.txt", "op-8"});
  Settle(*f, marker);

  // Each pipe stamps only events of its own endpoint's locks.
  rt::Go([inRight, right] { inRight.Send(Event(right, "docs/a.txt")); });
  auto ev = RecvOrTimeout(outRight);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->OperationId, "op-7");
  rt::Go([inLeft, left] { inLeft.Send(Event(left, "docs/a.txt")); });
  ev = RecvOrTimeout(outLeft);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->OperationId, "");
  EXPECT_EQ(f->LockedPaths(left), 1u);
  EXPECT_EQ(f->LockedPaths(right), 0u);

  // An unlock through the channel ends the left lock.
  f->GetLocksChan().Send(model::LockEvent{model::LockEventUnlock, left, "docs/b.txt", ""});
  Settle(*f, marker);
  EXPECT_EQ(f->LockedEndpoints(), 0u);

  inLeft.Close();
  inRight.Close();
  EXPECT_FALSE(RecvOrTimeout(outLeft).has_value());
  EXPECT_FALSE(RecvOrTimeout(outRight).has_value());

  // After Stop a late unlock (the processor's delayed one) is refused at once.
  f->Stop();
  f->Stop();
  EXPECT_FALSE(f->GetLocksChan().Send(model::LockEvent{model::LockEventUnlock, right, "x", ""}));
}

// A next stage that does not take its event must not hold up the lock
// listener: the processor's lock sends go on while the forwarder waits.
TEST(EchoFilter, BlockedNextStageDoesNotHoldLocks) {
  auto right = Src(kit::New());
  auto f = NewEchoFilter();
  f->Start();
  rt::Chan<model::EventInfo> in(0);
  auto out = f->Pipe(in);
  f->Lock();
  f->lockFileTo(right, "p", "op1");
  f->Unlock();
  in.Send(Event(right, "p"));  // taken by the forwarder, which now waits on out

  rt::Chan<bool> sent(1);
  rt::Go([f, right, sent] {
    f->GetLocksChan().Send(model::LockEvent{model::LockEventLock, right, "q", "op2"});
    sent.Send(true);
  });
  std::optional<bool> ok;
  rt::Select s;
  s.Recv(sent, ok).After(10s);
  EXPECT_EQ(s.Wait(), 0) << "the lock send waited for the next stage";
  auto ev = RecvOrTimeout(out);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->OperationId, "op1");
  in.Close();
  f->Stop();
}

// The processor writes a path as soon as its lock send returns, and the
// watcher may report that write at once: the event must find the lock in
// place. Every round races the listener's handling of the lock with the
// event's trip through the pipe; a single unstamped event fails.
TEST(EchoFilter, ALockIsInPlaceOnceItsSendReturns) {
  auto right = Src(kit::New());
  auto f = NewEchoFilter();
  f->Start();
  rt::Chan<model::EventInfo> in(0);
  auto out = f->Pipe(in);
  size_t unstamped = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string path = "round-" + std::to_string(i);
    ASSERT_TRUE(f->GetLocksChan().Send(model::LockEvent{model::LockEventLock, right, path, "op"}));
    ASSERT_TRUE(in.Send(Event(right, path)));
    auto ev = out.Recv();
    ASSERT_TRUE(ev);
    if (ev->OperationId != "op") ++unstamped;
  }
  EXPECT_EQ(unstamped, 0u);
  // Each lock was consumed by its event: nothing is left to stamp a later change.
  EXPECT_EQ(f->LockedEndpoints(), 0u);
  in.Close();
  f->Stop();
}

}  // namespace
}  // namespace tulvo::filters

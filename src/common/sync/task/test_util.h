// Helpers of the sync task tests: an owner that reads the task's three
// channels for as long as it lives, a recording patch listener, real
// snapshot factories in scratch folders, and a task wired to kit endpoints
// with a fast pace.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync/merger/patch.h"
#include "common/sync/merger/test_util.h"
#include "common/sync/model/command.h"
#include "common/sync/task/sync.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tulvo-sync/endpoint/snapshot_factory.h"

namespace tulvo::task::testing {

using namespace std::chrono_literals;

// Single steps of a run, on their own.
struct Internals {
  static std::optional<model::Status> IndexProgress(const model::Status& input, model::EndpointRootStat& stat) {
    return Sync::computeIndexProgress(input, stat);
  }
};

inline std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tulvo-task-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Reads statuses, run completions and endpoint reports until destroyed.
class Owner {
 public:
  rt::Chan<model::Status> statuses{0};
  merger::DoneChan runDone{0};
  rt::Chan<std::shared_ptr<model::EndpointStatus>> events{0};

  Owner() {
    readers_.emplace_back([this] {
      while (auto s = statuses.Recv()) add([&] { statuses_.push_back(*s); });
    });
    readers_.emplace_back([this] {
      while (auto d = runDone.Recv()) add([&] { done_.push_back(*d); });
    });
    readers_.emplace_back([this] {
      while (auto e = events.Recv()) add([&] { events_.push_back(**e); });
    });
  }
  ~Owner() {
    statuses.Close();
    runDone.Close();
    events.Close();
    for (auto& t : readers_) t.join();
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Waits until pred holds (checked under the owner's lock); false after max.
  bool WaitFor(const std::function<bool()>& pred, rt::Duration max = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, max, pred);
  }
  // The next run completion not yet taken: the patch, or null for a run
  // without patch. Fails the test when none comes.
  merger::PatchPtr NextDone(rt::Duration max = 20s) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, max, [&] { return done_.size() > taken_; })) {
      ADD_FAILURE() << "no run completion";
      return nullptr;
    }
    return done_[taken_++];
  }
  size_t DoneCount() {
    std::lock_guard l(mu_);
    return done_.size();
  }
  std::vector<model::Status> Statuses() {
    std::lock_guard l(mu_);
    return statuses_;
  }
  std::vector<std::string> StatusTexts() {
    std::vector<std::string> out;
    for (const auto& s : Statuses()) out.push_back(s.String());
    return out;
  }
  std::vector<model::EndpointStatus> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Reports of uri, in order.
  std::vector<model::WatchConnectionInfo> Reports(const std::string& uri) {
    std::vector<model::WatchConnectionInfo> out;
    for (const auto& e : Events())
      if (e.Info.URI == uri) out.push_back(e.WatchConnection);
    return out;
  }
  bool WaitForReport(const std::string& uri, model::WatchConnectionInfo v, rt::Duration max = 20s) {
    return WaitFor(
        [&] {
          return std::any_of(events_.begin(), events_.end(), [&](const auto& e) { return e.Info.URI == uri && e.WatchConnection == v; });
        },
        max);
  }

  // Holds the owner's lock, for WaitFor predicates.
  const std::vector<model::Status>& statusesLocked() const { return statuses_; }
  const std::vector<model::EndpointStatus>& eventsLocked() const { return events_; }

 private:
  template <class F>
  void add(F&& f) {
    {
      std::lock_guard l(mu_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::Status> statuses_;
  std::vector<merger::PatchPtr> done_;
  size_t taken_ = 0;
  std::vector<model::EndpointStatus> events_;
  std::vector<std::thread> readers_;
};

// One line per operation: "Type path" (moves: " from origin"), with the
// direction of two-way operations (" =>" right, " <=" left), in byte order.
// Operations still waiting in the side maps of an unfiltered patch count too.
inline std::vector<std::string> OpLines(const merger::PatchPtr& p) {
  std::vector<std::string> out;
  if (!p) return out;
  auto ops = p->OperationsByType({});
  using merger::testing::Internals;
  for (const auto* m : {&Internals::CreateFiles(*p), &Internals::CreateFolders(*p), &Internals::Deletes(*p)})
    for (const auto& [k, op] : *m)
      if (std::find(ops.begin(), ops.end(), op) == ops.end()) ops.push_back(op);
  for (const auto& op : ops) {
    std::string s = merger::String(op->Type()) + " " + op->GetRefPath();
    if (op->IsTypeMove()) s += " from " + op->GetMoveOriginPath();
    if (op->GetDirection() == merger::OperationDirRight) s += " =>";
    if (op->GetDirection() == merger::OperationDirLeft) s += " <=";
    out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Records every patch the processor publishes, with its operations then.
class RecordingListener : public merger::PatchListener {
 public:
  struct Entry {
    std::string source, target;
    std::vector<std::string> ops;
  };
  void PublishPatch(const merger::PatchPtr& patch) override {
    Entry e;
    if (auto s = patch->Source()) e.source = s->GetEndpointInfo().URI;
    if (auto t = patch->Target()) e.target = t->GetEndpointInfo().URI;
    e.ops = OpLines(patch);
    std::lock_guard l(mu_);
    entries_.push_back(std::move(e));
  }
  std::vector<Entry> Entries() {
    std::lock_guard l(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

inline SyncTiming FastTiming() {
  SyncTiming t;
  t.Batcher.Debounce = 150ms;
  t.Batcher.IdleAfter = 100ms;
  t.Processor.RetryTick = 10ms;
  t.Processor.RetryTimeout = 40ms;
  t.Processor.RefreshUuidDelay = 10ms;
  t.ConnectedReport = 50ms;
  return t;
}

// A task between two endpoints, wired to an owner, not started.
struct Task {
  std::shared_ptr<model::Command> cmd = model::Command::NewCommand();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<Sync> sync = std::make_shared<Sync>();

  Task(Owner& owner, std::shared_ptr<model::Endpoint> left, std::shared_ptr<model::Endpoint> right, model::DirectionType dir,
       std::shared_ptr<model::SnapshotFactory> factory = nullptr, bool events = true) {
    sync->Source = std::move(left);
    sync->Target = std::move(right);
    sync->Direction = dir;
    sync->Timing = FastTiming();
    sync->SetPatchListener(listener);
    if (factory) sync->SetSnapshotFactory(factory);
    sync->SetupCmd(cmd);
    sync->SetupEventsChan(owner.statuses, owner.runDone, events ? owner.events : rt::Chan<std::shared_ptr<model::EndpointStatus>>{});
  }
  // Shuts the task down and waits until every task holding it has ended;
  // the processor's last reference is dropped here, so its loop thread is
  // joined by this thread and nothing of the task runs on while the test
  // process exits.
  ~Task() {
    std::shared_ptr<proc::ConnectedProcessor> processor = sync->Processor();
    std::weak_ptr<Sync> self = sync;
    sync->Shutdown();
    sync.reset();
    const auto end = std::chrono::steady_clock::now() + 30s;
    auto ended = [&] { return self.expired() && (!processor || processor.use_count() == 1); };
    while (!ended() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(ended()) << "the task did not end";
    processor.reset();
    cmd->Stop();
  }
};

// The real snapshot factory of the agent in a scratch folder, fast settings.
inline std::shared_ptr<agent::endpoint::SnapshotFactory> NewFactory(const std::string& dir, const std::shared_ptr<model::Endpoint>& left,
                                                                    const std::shared_ptr<model::Endpoint>& right) {
  snapshot::Options o;
  o.noSync = true;
  o.batchDelay = 5ms;
  return std::make_shared<agent::endpoint::SnapshotFactory>(dir, left, right, o);
}

// The paths a snapshot holds, in walk order.
inline std::vector<std::string> SnapshotPaths(model::SnapshotFactory& f, const std::shared_ptr<kit::KitEndpoint>& ep) {
  std::vector<std::string> out;
  auto snap = f.Load(ep);
  if (!snap) {
    ADD_FAILURE() << snap.error().Message();
    return out;
  }
  (void)(*snap)->Walk([&](const std::string& p, const model::NodePtr& n, const rt::Error&) {  // a missing snapshot reads as empty
        if (n) out.push_back(p);
      },
      "/", true);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tulvo::task::testing

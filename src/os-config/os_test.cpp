/*
 * Drives the polling configuration object through a scripted in-memory source and, in the last
 * test, through the configuration-service source against a fake server. A scripted test changes
 * the source's document, then makes the object read it again with Sync or with a 10ms poll; the
 * default interval of one hour keeps ticks out of the tests that rely on Sync. Next blocks, so it
 * runs on a task of its own, and bounded waits on the future tell whether it is still waiting.
 */
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "common/micro/rpc/grpc/grpc.h"
#include "os-config/config.h"
#include "tests/fakes/configserver/configserver.h"
#include "tests/testutil/logcapture.h"
#include "tests/testutil/status.h"

namespace tulvo::osconfig {
namespace {

using namespace std::chrono_literals;

// A source whose document the test sets; a read can be held at a gate.
class ScriptSource final : public Source {
 public:
  explicit ScriptSource(std::string data) : data_(std::move(data)) {}
  void SetData(std::string d) {
    std::lock_guard lk(mu_);
    data_ = std::move(d);
    fail_ = false;
  }
  void SetFailing() {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  // The next read takes its data, tells `reached`, then waits for `release`.
  struct Hold {
    // Setting it lets the held read return. Destroying it unset ends the wait too, since a broken
    // promise also makes the future ready.
    std::promise<void> release;
    std::future<void> reached;
  };
  Hold HoldNextRead() {
    std::lock_guard lk(mu_);
    Hold h;
    gate_ = h.release.get_future().share();
    // A promise hands out its future once, so each hold needs a fresh one.
    reached_ = std::promise<void>();
    h.reached = reached_.get_future();
    return h;
  }
  rt::Result<ChangeSet> Read() override {
    std::shared_future<void> gate;
    ChangeSet c{.timestamp = rt::Now(), .source = "script"};
    {
      std::lock_guard lk(mu_);
      if (fail_) return rt::Unexpected(rt::Errorf("source down"));
      // Copied before the wait, so a held read returns what it saw: {"v":1}, even if SetData
      // stores {"v":2} meanwhile.
      c.data = data_;
      // The swap leaves an empty future behind, so the gate holds a single read and the next one
      // passes straight through.
      std::swap(gate, gate_);
    }
    // The wait happens after mu_ is released; under the lock, SetData and a second Read would
    // block until the release.
    if (gate.valid()) {
      reached_.set_value();
      gate.wait();
    }
    return c;
  }
  std::string String() const override { return "script"; }
  // Refusing to watch means that a change can reach the configuration only through Read.
  rt::Result<std::unique_ptr<SourceWatcher>> Watch() override { return rt::Unexpected(rt::Errorf("not watchable")); }

 private:
  std::mutex mu_;
  std::string data_;
  bool fail_ = false;
  std::shared_future<void> gate_;
  std::promise<void> reached_;
};

struct Fixture {
  // The test keeps its own pointer to the source, so it can change the document under a live
  // configuration.
  explicit Fixture(std::string data, rt::Duration poll = 1h)
      : src(std::make_shared<ScriptSource>(std::move(data))), cfg(NewOS({.PollInterval = poll, .Sources = {src}})) {}
  std::shared_ptr<ScriptSource> src;
  std::shared_ptr<Config> cfg;
};

TEST(PollingConfig, ReadsChangesAndPolls) {
  Fixture f(R"({"a":{"b":"x"}})");
  EXPECT_EQ(f.cfg->String(), "os");
  EXPECT_EQ(f.cfg->Get({"a", "b"}).String(), "x");  // loaded by the first read, before any tick
  f.cfg->Set(1, {"k"});
  EXPECT_EQ(f.cfg->Get({"k"}).Int(), 1);
  f.cfg->Del({"a", "b"});
  // Removing the leaf keeps its parent as an empty object, and keys come out sorted, which makes
  // the exact text comparable.
  EXPECT_EQ(f.cfg->Bytes(), R"({"a":{},"k":1})");
  f.cfg->Sync();  // the source does not hold the changes
  EXPECT_FALSE(f.cfg->Get({"k"}).Exists());
  EXPECT_EQ(f.cfg->Bytes(), R"({"a":{"b":"x"}})");
}

TEST(PollingConfig, BadDataAndFailingSources) {
  testutil::CapturedLog();
  {
    SCOPED_TRACE("invalid JSON after a good load keeps the values");
    Fixture f(R"({"a":1})");
    EXPECT_EQ(f.cfg->Get({"a"}).Int(), 1);
    f.src->SetData(R"({"a":)");
    f.cfg->Sync();
    EXPECT_TRUE(testutil::CapturedLog().Has("Failed to parse ChangeSets"));
    EXPECT_EQ(f.cfg->Get({"a"}).Int(), 1);
    f.src->SetData(R"(["a"])");  // valid JSON of the wrong shape
    f.cfg->Sync();
    EXPECT_EQ(f.cfg->Get({"a"}).Int(), 1);
  }
  {
    SCOPED_TRACE("a source failing after a good load keeps the values");
    Fixture f(R"({"a":1})");
    EXPECT_EQ(f.cfg->Get({"a"}).Int(), 1);
    f.src->SetFailing();
    f.cfg->Sync();
    EXPECT_EQ(f.cfg->Get({"a"}).Int(), 1);
  }
  {
    SCOPED_TRACE("a source failing from the start gives defaults");
    Fixture f("{}");
    f.src->SetFailing();
    EXPECT_EQ(f.cfg->Get({"a"}).String("d"), "d");
    // No read has succeeded yet, so null is expected; where a read succeeds but its data does not
    // parse, as in the next block, {} is.
    EXPECT_EQ(f.cfg->Bytes(), "null");
    // SetData also clears the failure flag, so the Sync below reads a good document.
    f.src->SetData(R"({"a":"up"})");
    f.cfg->Sync();
    EXPECT_EQ(f.cfg->Get({"a"}).String(), "up");
  }
  {
    SCOPED_TRACE("invalid JSON from the start falls back to an empty document");
    Fixture f("{");
    EXPECT_FALSE(f.cfg->Get({"a"}).Exists());
    EXPECT_TRUE(testutil::CapturedLog().Has("Failed to read values changeset is nil trying again"));
    EXPECT_EQ(f.cfg->Bytes(), "{}");
  }
}

TEST(PollingConfig, AnOlderReadNeverReplacesANewerOne) {
  Fixture f(R"({"v":1})");
  // Loads version 1 now, so that the hold armed next catches the slow thread's Sync and not the
  // first load.
  ASSERT_EQ(f.cfg->Get({"v"}).Int(), 1);
  ScriptSource::Hold hold = f.src->HoldNextRead();
  std::thread slow([&] { f.cfg->Sync(); });
  ASSERT_EQ(hold.reached.wait_for(20s), std::future_status::ready);  // it holds {"v":1}
  f.src->SetData(R"({"v":2})");
  // The gate is already taken, so this read runs through while the other is parked. Sync must not
  // wait for the held read, or the release below would never be reached.
  f.cfg->Sync();
  EXPECT_EQ(f.cfg->Get({"v"}).Int(), 2);
  hold.release.set_value();
  // Once joined, the slow Sync has dealt with its old set, stamped before version 2 was read, so
  // the last check cannot run too early.
  slow.join();
  EXPECT_EQ(f.cfg->Get({"v"}).Int(), 2);
}

TEST(PollingConfig, WatchersSeeChangesOfTheirPathOnly) {
  Fixture f(R"({"a":1,"b":1})", 10ms);
  auto w = f.cfg->Watch({"a"});
  ASSERT_OK(w);
  auto next = std::async(std::launch::async, [&] { return (*w)->Next(); });
  f.src->SetData(R"({"a":1,"b":2})");
  // Several polls pass with "a" unchanged: Next keeps waiting.
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  f.src->SetData(R"({"a":{"x":true},"b":2})");
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  auto got = next.get();
  ASSERT_OK(got);
  EXPECT_EQ(got->Bytes(), R"({"x":true})");

  // A watcher nobody reads is skipped, never waited for: polls go on.
  auto idle = f.cfg->Watch({"b"});
  ASSERT_OK(idle);
  f.src->SetData(R"({"a":2,"b":3})");
  // A poll may see the change to 2 before this Next starts; it is expected to be delivered all the
  // same.
  auto again = std::async(std::launch::async, [&] { return (*w)->Next(); });
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(again.get()->Int(), 2);
  f.src->SetData(R"({"a":2,"b":4})");
  auto third = std::async(std::launch::async, [&] { return (*idle)->Next(); });
  ASSERT_EQ(third.wait_for(20s), std::future_status::ready);
  auto b = third.get();
  ASSERT_OK(b);
  // Nobody read this watcher while "b" went from 2 to 3 to 4, so timing decides which value comes
  // first; 3 and 4 both pass.
  EXPECT_GE(b->Int(), 3);
}

TEST(PollingConfig, StopAndCloseAreIdempotent) {
  Fixture f(R"({"a":1})", 10ms);
  auto w = f.cfg->Watch({"a"});
  ASSERT_OK(w);
  // This Next may begin before or after the Stop below; either way it must end with the same
  // error.
  auto blocked = std::async(std::launch::async, [&] { return (*w)->Next(); });
  EXPECT_OK((*w)->Stop());
  EXPECT_OK((*w)->Stop());
  ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "watcher stopped");
  EXPECT_EQ((*w)->Next().error().Message(), "watcher stopped");

  Fixture still(R"({"a":1})");
  EXPECT_EQ(still.cfg->Get({"a"}).Int(), 1);
  EXPECT_OK(still.cfg->Close());
  EXPECT_OK(still.cfg->Close());
  still.src->SetData(R"({"a":2})");
  EXPECT_EQ(still.cfg->Get({"a"}).Int(), 1);  // the last tree answers
}

TEST(PollingConfig, TheDefaultSourceIsTheConfigurationService) {
  fakes::ConfigServer server;
  ASSERT_TRUE(server.Start());
  rpc::RegistryPtr registry = rpc::NewMemoryRegistry();
  // The client is given no address: it finds the server in the registry under this name.
  ASSERT_OK(server.Server().RegisterIn(*registry, ConfigServiceName));
  ::dovra::config::source::ChangeSet set;
  set.set_data(R"({"svc":{"port":8080}})");
  server.Put(DefaultSourceName, set);
  auto cfg = NewOS({.PollInterval = 1h, .Client = rpc::NewGrpcClient({rpc::WithRegistry(registry)})});
  ASSERT_EQ(cfg->Options().Sources.size(), 1u);
  EXPECT_EQ(cfg->Options().Sources[0]->String(), "os");
  EXPECT_EQ(cfg->Get({"svc", "port"}).Int(), 8080);
  // The first Get made the one read, and the one-hour interval leaves no time for a second.
  auto calls = server.Log().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requests[0], std::string("id: \"") + DefaultSourceName + "\"");

  // Its watcher delivers the sets the service streams.
  auto w = cfg->Options().Sources[0]->Watch();
  ASSERT_OK(w);
  // Makes sure that the watch has reached the server before the Put whose set it should deliver.
  ASSERT_TRUE(server.Log().WaitForCall("/dovra.config.service.Config/Watch"));
  set.set_data(R"({"svc":{"port":9090}})");
  set.set_timestamp(1700000000);
  server.Put(DefaultSourceName, set);
  auto next = (*w)->Next();
  ASSERT_OK(next);
  EXPECT_EQ(next->data, set.data());
  EXPECT_EQ(rt::Unix(next->timestamp), 1700000000);
  EXPECT_OK((*w)->Stop());
}

}  // namespace
}  // namespace tulvo::osconfig

/*
 * Checks the timing of the retry loop on its own, then the whole source against a fake
 * configuration service found through an in-memory registry. The loop's cases use plain functions
 * and need no service. The source's cases share a fixture that swaps the process's default client
 * and registry, which has to happen before a source makes its first request. Paces are cut to
 * milliseconds, and elapsed times are checked only from below, so a slow machine does not fail
 * them.
 */
#include "common/config/remote/remote.h"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "common/micro/rpc/grpc/grpc.h"
#include "tests/fakes/configserver/configserver.h"
#include "tests/testutil/ports.h"
#include "tests/testutil/status.h"

namespace tulvo::config::remote {
namespace {

using namespace std::chrono_literals;

TEST(RemoteRetry, Paces) {
  struct Case {
    const char* name;
    std::vector<rt::Duration> durations;
    int succeedOn;  // the call that succeeds; 0: none
    bool wantOk;
    // -1 leaves the count unchecked, as it depends on how many ticks are handled before the limit.
    int wantCalls;
    rt::Duration atLeast;
  };
  const Case cases[] = {
      {"zero tick waits out the limit without calling", {0s, 300ms}, 1, false, 0, 300ms},
      {"negative tick", {-1s, 100ms}, 1, false, 0, 100ms},
      {"first call one tick after the start", {50ms, 10s}, 1, true, 1, 50ms},
      {"calls until success", {10ms, 10s}, 3, true, 3, 30ms},
      {"a failing function ends at the limit", {20ms, 200ms}, 0, false, -1, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls = 0;
    const auto start = std::chrono::steady_clock::now();
    const rt::Error err = Retry(
        [&]() -> rt::Error { return ++calls == c.succeedOn ? rt::Error() : rt::Errorf("not yet"); }, c.durations);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.ok(), c.wantOk);
    if (!c.wantOk) {
      EXPECT_EQ(err.Message(), "timeout");
    }
    if (c.wantCalls >= 0) {
      EXPECT_EQ(calls.load(), c.wantCalls);
    }
    EXPECT_GE(took, c.atLeast);
  }
}

// The source takes its client from the process-wide default, so each test installs its own and
// TearDown clears it again; otherwise a later test would inherit this one's registry.
class RemoteSource : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc::SetDefaultRegistry(registry);
    rpc::SetDefaultClient(rpc::NewGrpcClient({rpc::WithRegistry(registry)}));
  }
  void Serve() {
    ASSERT_TRUE(server.Start());
    ASSERT_OK(server.Server().RegisterIn(*registry, osconfig::ConfigServiceName));
  }
  void TearDown() override {
    rpc::SetDefaultClient(nullptr);
    rpc::SetDefaultRegistry(nullptr);
  }
  rpc::RegistryPtr registry = rpc::NewMemoryRegistry();
  fakes::ConfigServer server;
  testutil::RefusingPort refusing;
};

TEST_F(RemoteSource, ReadsOneTickAfterTheStartAndWatches) {
  Serve();
  ::dovra::config::source::ChangeSet set;
  set.set_data(R"({"cluster":true})");
  set.set_source("config-service");
  server.Put("config", set);
  // Only the tick is shortened; the limit and the attempt keep their 30 s and 10 s.
  auto src = internal::NewSourceWithPace({.Name = "config"}, {.tick = 50ms});
  EXPECT_EQ(src->String(), "dovra");
  const auto start = std::chrono::steady_clock::now();
  auto got = src->Read();
  ASSERT_OK(got);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(got->data, R"({"cluster":true})");
  EXPECT_EQ(got->source, "config-service");

  auto w = src->Watch();
  ASSERT_OK(w);
  // The second Put must come after the service has seen the Watch call, so that the change made
  // there is one the open stream has to report.
  ASSERT_TRUE(server.Log().WaitForCall("/dovra.config.service.Config/Watch"));
  set.set_data(R"({"cluster":false})");
  server.Put("config", set);
  auto next = (*w)->Next();
  ASSERT_OK(next);
  EXPECT_EQ(next->data, set.data());
  EXPECT_OK((*w)->Stop());
}

TEST_F(RemoteSource, GivesUpWhileTheServiceIsDownOrSilent) {
  struct Case {
    const char* name;
    bool silent;  // the service takes the calls and never answers; else nothing listens
  };
  for (const Case& c : {Case{"down", false}, Case{"silent", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases run in one fixture, so the second needs a registry without the "gone" node of the
    // first. SetUp is called again because the default client still holds the old registry.
    registry = rpc::NewMemoryRegistry();
    SetUp();
    if (c.silent) {
      Serve();
      server.SetSilent(true);
    } else {
      rpc::Service s;
      s.name = osconfig::ConfigServiceName;
      s.nodes.push_back({"gone", "127.0.0.1", refusing.Port(), {}});
      ASSERT_OK(registry->Register(s));
    }
    // The options carry no name, which also puts the default entry name to the test; the request
    // logged in the silent case shows it.
    auto src = internal::NewSourceWithPace({}, {.tick = 50ms, .limit = 400ms, .attempt = 100ms});
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    auto got = src->Read();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "timeout");
    EXPECT_GE(took, 400ms);
    const auto lines = std::count(printed.begin(), printed.end(), '\n');
    EXPECT_GE(lines, 1) << printed;
    // 400 ms / 50 ms gives 8 ticks, and the bound leaves room for one more. Silent attempts may
    // each last 100 ms, longer than a tick, so fewer lines are expected there.
    EXPECT_LE(lines, 9) << printed;  // one per failed attempt, at most one per tick
    if (c.silent) {
      EXPECT_GE(server.Log().Count("/dovra.config.service.Config/Read"), 1);
      EXPECT_EQ(server.Log().Calls()[0].requests[0], std::string("id: \"") + osconfig::DefaultSourceName + "\"");
      server.SetSilent(false);
    }
  }
}

}  // namespace
}  // namespace tulvo::config::remote

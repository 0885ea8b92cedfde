/*
 * Drives LogSyncer against an in-memory recorder whose reachability and send failures the tests
 * switch. Lines carry numbered messages, so the received records can be compared, in order, with
 * an expected range. Forwarding and reconnecting run on the syncer's own threads, so the tests
 * wait for a record count or a state before they check results.
 */
#include "common/log/syncer.h"
#include "tests/testutil/status.h"
#include "tests/testutil/wait.h"

#include <gtest/gtest.h>

namespace tulvo::log {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

// Polls for a state the syncer's tasks reach asynchronously.
LogSyncerOptions Opts(const std::shared_ptr<MemoryLogRecorder>& r, size_t maxBuffered = 10000) {
  LogSyncerOptions o;
  // The service name is ignored and each connection attempt gets the same recorder, so records
  // from successive streams collect in one place.
  o.factory = [r](const std::string&) -> rt::Result<std::shared_ptr<LogRecorderClient>> { return r; };
  // A short delay in place of the default second keeps the unreachable cases quick.
  o.retryDelay = 5ms;
  o.maxBuffered = maxBuffered;
  return o;
}

std::string Line(int i) { return fmt::format("{{\"level\":\"info\",\"msg\":\"m{}\"}}\n", i); }

std::vector<std::string> Msgs(const std::vector<LogMessage>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.at("msg"));
  return out;
}

// The range excludes its end: Want(7, 12) is m7 to m11.
std::vector<std::string> Want(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(fmt::format("m{}", i));
  return out;
}

TEST(LogSyncer, DecodeKeepsStringMembersAndAddsNano) {
  struct Case {
    std::string line;
    std::vector<std::string> keys;
  };
  // The keys come out of a std::map in sorted order, so the expected lists must be sorted too.
  // Input that is not a JSON object still yields "nano".
  const Case cases[] = {
      {R"({"msg":"m","level":"info","n":12})", {"level", "msg", "nano"}},
      {R"({"s":"x","b":true,"z":null,"o":{"a":"b"},"l":["c"],"f":1.5})", {"nano", "s"}},
      {"not json", {"nano"}},
      {R"(["a"])", {"nano"}},
  };
  for (const auto& c : cases) {
    LogMessage m = LogSyncer::Decode(c.line);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.line;
    const long long nano = std::stoll(m.at("nano"));
    EXPECT_GE(nano, 0);
    EXPECT_LT(nano, 1'000'000'000);
  }
  EXPECT_EQ(LogSyncer::Decode(R"({"msg":"m"})").at("msg"), "m");
}

TEST(LogSyncer, ForwardsInOrderWhenReachable) {
  auto r = std::make_shared<MemoryLogRecorder>();
  auto s = NewLogSyncer(rt::Background(), "dovra.grpc.log", Opts(r));
  // Some lines may arrive before the first connection and pass through the buffer; the order must
  // hold on either route.
  for (int i = 0; i < 30; ++i) EXPECT_OK(s->Write(Line(i)));
  ASSERT_TRUE(r->WaitForRecords(30, 30s));
  EXPECT_EQ(Msgs(r->Records()), Want(0, 30));
  s->Close();
}

TEST(LogSyncer, KeepsLinesWhileUnreachableAndSendsThemAfterConnecting) {
  auto r = std::make_shared<MemoryLogRecorder>();
  r->SetReachable(false);
  auto s = NewLogSyncer(rt::Background(), "dovra.grpc.log", Opts(r));
  for (int i = 0; i < 25; ++i) ASSERT_OK(s->Write(Line(i)));
  // Write only queues a line, so this waits until the forwarder has moved all 25 into the buffer.
  ASSERT_TRUE(WaitFor([&] { return s->Buffered() == 25; }, 30s));
  EXPECT_FALSE(s->Connected());
  r->SetReachable(true);
  ASSERT_TRUE(r->WaitForRecords(25, 30s));
  // The stream is handed over only once the buffer is found empty, which can be after the last
  // record arrived. Waiting here sends the next five over the open stream.
  ASSERT_TRUE(WaitFor([&] { return s->Connected(); }, 30s));
  for (int i = 25; i < 30; ++i) ASSERT_OK(s->Write(Line(i)));
  ASSERT_TRUE(r->WaitForRecords(30, 30s));
  EXPECT_EQ(Msgs(r->Records()), Want(0, 30));
  EXPECT_EQ(s->Dropped(), 0u);
  s->Close();
}

TEST(LogSyncer, BufferIsBoundedDroppingTheOldest) {
  auto r = std::make_shared<MemoryLogRecorder>();
  r->SetReachable(false);
  auto s = NewLogSyncer(rt::Background(), "dovra.grpc.log", Opts(r, 5));
  for (int i = 0; i < 12; ++i) ASSERT_OK(s->Write(Line(i)));
  // Twelve lines into five places drop seven, m0 to m6. The count rises before the new line is
  // added, but under the lock that Buffered also takes, so the size read next is a settled 5.
  ASSERT_TRUE(WaitFor([&] { return s->Dropped() == 7; }, 30s));
  EXPECT_EQ(s->Buffered(), 5u);
  r->SetReachable(true);
  ASSERT_TRUE(r->WaitForRecords(5, 30s));
  ASSERT_TRUE(WaitFor([&] { return s->Connected(); }, 30s));
  EXPECT_EQ(Msgs(r->Records()), Want(7, 12));
  s->Close();
}

TEST(LogSyncer, AFailedSendReconnectsWithoutLosingLines) {
  auto r = std::make_shared<MemoryLogRecorder>();
  auto s = NewLogSyncer(rt::Background(), "dovra.grpc.log", Opts(r));
  ASSERT_OK(s->Write(Line(0)));
  ASSERT_TRUE(r->WaitForRecords(1, 30s));
  // The next two sends fail: one on the live stream, one while resending.
  r->FailNextSends(2);
  for (int i = 1; i < 20; ++i) ASSERT_OK(s->Write(Line(i)));
  ASSERT_TRUE(r->WaitForRecords(20, 30s));
  EXPECT_EQ(Msgs(r->Records()), Want(0, 20));
  // Each failed send costs its stream, so two failures need at least a third one to deliver
  // everything.
  EXPECT_GE(r->StreamsOpened(), 3u);
  s->Close();
}

TEST(LogSyncer, CloseStopsTheTasks) {
  auto r = std::make_shared<MemoryLogRecorder>();
  r->SetReachable(false);
  auto s = NewLogSyncer(rt::Background(), "dovra.grpc.log", Opts(r));
  ASSERT_OK(s->Write(Line(0)));
  // Close discards the kept line instead of waiting for a connection, so the recorder stays empty
  // even after it becomes reachable.
  s->Close();
  EXPECT_OK(s->Write(Line(1)));  // dropped, no error
  s->Close();                       // idempotent
  r->SetReachable(true);
  EXPECT_TRUE(r->Records().empty());

  // Without any way to reach a service, the syncer keeps lines and stops
  // cleanly.
  LogSyncerOptions none;
  // With no factory set the syncer uses NewLogRecorderClient, which fails while none is installed,
  // so the reconnect task keeps retrying until Close wakes it.
  none.retryDelay = 5ms;
  auto lone = NewLogSyncer(rt::Background(), "dovra.grpc.log", none);
  ASSERT_OK(lone->Write(Line(0)));
  ASSERT_TRUE(WaitFor([&] { return lone->Buffered() == 1; }, 30s));
  lone->Close();
}

}  // namespace
}  // namespace tulvo::log

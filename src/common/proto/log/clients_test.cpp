/*
 * Runs the recorder client against a fake gRPC log server found through an in-memory registry. The
 * tests compare what the server recorded, call by call, with what the client was asked to send,
 * then check results, stream ends and errors. The last one drives the logger's syncer through the
 * installed factory and restarts the server under it.
 */
#include "common/proto/log/clients.h"

#include <chrono>

#include <gtest/gtest.h>

#include "common/log/syncer.h"
#include "common/micro/rpc/grpc/grpc.h"
#include "common/proto/runtime/message.h"
#include "tests/fakes/logserver/logserver.h"
#include "tests/testutil/status.h"
#include "tests/testutil/streams.h"

namespace tulvo::logproto {
namespace {

using namespace std::chrono_literals;

// The one server answers under both names, so a test can reach it by the fallback "log" or by the
// full registered name.
class LogRecorderClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    for (const char* name : {"log", "dovra.grpc.log"}) ASSERT_OK(server.Server().RegisterIn(*registry, name));
  }
  fakes::LogServer server;
  // Declared before client, whose initializer reads it; members are initialized in declaration
  // order.
  rpc::RegistryPtr registry = rpc::NewMemoryRegistry();
  rpc::ClientPtr client = rpc::NewGrpcClient({rpc::WithRegistry(registry)});
  rt::Context ctx = rt::Background();
};

Log Entry(const std::string& msg) {
  Log l;
  (*l.mutable_message())["msg"] = msg;
  (*l.mutable_message())["level"] = "info";
  return l;
}

TEST_F(LogRecorderClients, PutLogSendsNothingAtOpenThenOneLogPerSend) {
  auto stream = NewLogRecorderClient("", client)->PutLog(ctx);  // the empty name calls "log"
  ASSERT_OK(stream);
  // The call must have reached the server before its request list is read, or an empty list would
  // prove nothing.
  ASSERT_TRUE(server.Log().WaitForCall("/log.LogRecorder/PutLog"));
  EXPECT_TRUE(server.Log().Calls()[0].requests.empty());
  ASSERT_OK((*stream)->Send(Entry("one")));
  ASSERT_OK((*stream)->SendMsg(Entry("two")));
  // Waits on call 0 for two requests.
  ASSERT_TRUE(server.Log().WaitForRequests(0, 2));
  // Map entries print sorted by key, so "level" comes before "msg" although Entry sets "msg"
  // first.
  EXPECT_EQ(server.Log().Calls()[0].requests,
            (std::vector<std::string>{R"(message { key: "level" value: "info" } message { key: "msg" value: "one" })",
                                      R"(message { key: "level" value: "info" } message { key: "msg" value: "two" })"}));
  EXPECT_OK((*stream)->Close());
}

TEST_F(LogRecorderClients, ListingsAndAggregationsStreamDeletionsCount) {
  auto rec = NewLogRecorderClient("dovra.grpc.log", client);
  for (const char* m : {"a", "b", "c"}) {
    LogMessage lm;
    lm.set_msg(m);
    server.Add(lm);
  }
  ListLogRequest q;
  q.set_query("+Msg:*");
  q.set_format(::log_::ListLogRequest_LogFormat_CSV);
  auto list = rec->ListLogs(ctx, q);
  ASSERT_OK(list);
  std::string got;
  while (auto r = (*list)->Recv()) got += r->logmessage().msg();
  EXPECT_EQ(got, "abc");
  EXPECT_OK((*list)->Close());

  TimeRangeRequest tr;
  tr.set_reftime(1700000000);
  auto agg = rec->AggregatedLogs(ctx, tr);
  ASSERT_OK(agg);
  int n = 0;
  // Drain hands back the error that ended the stream; ErrEOF is the normal end.
  const rt::Error end = testutil::Drain(**agg, [&](const TimeRangeResponse& r) {
    EXPECT_EQ(r.timerangecursor().reftime(), 1700000000);
    ++n;
  });
  EXPECT_TRUE(end.Is(rt::ErrEOF())) << end.Message();
  EXPECT_EQ(n, 3);

  // The query that listed the three entries now deletes them, so the count must be 3.
  auto deleted = rec->DeleteLogs(ctx, q);
  ASSERT_OK(deleted);
  EXPECT_EQ(deleted->deleted(), 3);
  // Each server stream carried the caller's request as its first message.
  auto calls = server.Log().Calls();
  // Calls are recorded in the order made: 0 is the listing, 1 the aggregation, 2 the deletion.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].requests, std::vector<std::string>{runtime::String(q)});
  EXPECT_EQ(calls[1].requests, std::vector<std::string>{runtime::String(tr)});
}

// No server is registered as "nobody". The stream must fail when it is opened, not at the first
// Recv, and with the same message as the unary call.
TEST_F(LogRecorderClients, ErrorsPassUnchanged) {
  auto rec = NewLogRecorderClient("nobody", client);
  auto del = rec->DeleteLogs(ctx, {});
  ASSERT_FALSE(del.has_value());
  auto list = rec->ListLogs(ctx, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), del.error().Message());
}

// Production logging's forwarder over the installed factory: lines reach the
// recorder through PutLog, and after the recorder is gone and back, later
// lines arrive on a new stream.
TEST_F(LogRecorderClients, TheLoggerShipsThroughPutLogAndResumesAfterAnOutage) {
  InstallLogRecorderClientFactory(client);
  log::LogSyncerOptions opts;
  opts.retryDelay = 20ms;
  auto syncer = log::NewLogSyncer(ctx, "dovra.grpc.log", opts);
  ASSERT_OK(syncer->Write(R"({"level":"info","msg":"before","n":1})"));
  ASSERT_TRUE(server.Log().WaitForRequests(0, 1));
  const std::string first = server.Log().Calls()[0].requests[0];
  EXPECT_NE(first.find(R"(key: "msg" value: "before")"), std::string::npos) << first;
  EXPECT_EQ(first.find(R"(key: "n")"), std::string::npos) << first;  // string members only

  // The port is read before the shutdown and used again for the restart. The names are not
  // registered a second time, so the entries made in SetUp must still lead to the server.
  const int port = server.Server().Port();
  server.Shutdown();
  ASSERT_TRUE(server.Start(port));
  // A line may be taken by the dead stream before the forwarder sees it
  // broken; once it reconnects the rest arrive in order.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool resumed = false;
  // Each pass writes one more line and waits up to 200 ms for a request on call 1, the second
  // PutLog stream. Within 20 s that allows about 100 attempts.
  for (int i = 0; !resumed && std::chrono::steady_clock::now() < deadline; ++i) {
    ASSERT_OK(syncer->Write(R"({"level":"info","msg":"after"})"));
    resumed = server.Log().WaitForRequests(1, 1, 200ms);
  }
  EXPECT_TRUE(resumed);
  EXPECT_LE(syncer->Buffered(), opts.maxBuffered);
  syncer->Close();
  // The factory outlives the test unless it is reset, and it holds this fixture's RPC client.
  log::SetLogRecorderClientFactory(nullptr);
}

}  // namespace
}  // namespace tulvo::logproto

/*
 * Runs the client stubs against a gRPC server in the same process, which the client finds through
 * an in-memory registry. The server works on raw bytes: each completed read is parsed as a Ping,
 * logged, and answered by queueing replies, and one shared step drains that queue and sends the
 * final status last. The tests drive a stream from the client side and then read the server's log
 * to see which messages really went out. Server callbacks run apart from the test, so the log has
 * to be waited on before it is read.
 */
#include "common/proto/runtime/stub.h"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "common/micro/rpc/grpc/grpc.h"
#include "common/proto/runtime/message.h"
#include "rt/rpcerror.h"
#include "runtimetest/probe.pb.h"
#include "tests/fakes/grpcserver/grpcserver.h"
#include "tests/testutil/status.h"

namespace tulvo::runtime {
namespace {

using runtimetest::Ping;
using runtimetest::Pong;

constexpr char kUnary[] = "/runtimetest.Probe/Unary";
constexpr char kServerStream[] = "/runtimetest.Probe/ServerStream";
constexpr char kClientStream[] = "/runtimetest.Probe/ClientStream";
constexpr char kBidi[] = "/runtimetest.Probe/Bidi";

// The Probe service, served generically so that every message a client
// sends on a call is seen and recorded, whatever kind of method it is (a
// typed server-streaming method would read the first message only).
// Answers: Unary one Pong; ServerStream Count Pongs after the first Ping;
// Bidi a Pong per Ping; ClientStream one Pong once a Ping with Count -1
// came. A Ping "fail" ends the call with a not-found error.
class ProbeServer final : public grpc::CallbackGenericService {
 public:
  fakes::CallLog log;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override { return new Call(this, ctx); }

 private:
  // Made with new for one RPC and deleted by itself in OnDone, the last callback gRPC makes on a
  // reactor. The server must outlive it, because it writes to the server's log until then.
  class Call final : public grpc::ServerGenericBidiReactor {
   public:
    Call(ProbeServer* server, grpc::GenericCallbackServerContext* ctx) : server_(server), method_(ctx->method()) {
      // Comes before the first read, because OnReadDone files each message under index_.
      index_ = server_->log.Record(method_, ctx, nullptr);
      StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {  // half-closed or cancelled
        Finishing(grpc::Status::OK);
        return;
      }
      std::vector<grpc::Slice> slices;
      Ping ping;
      std::string bytes;
      if (in_.Dump(&slices).ok()) {
        // A received message may be split over several slices, so they are joined before parsing.
        for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
      ping.ParseFromString(bytes);
      server_->log.Add(index_, ping);
      const int seen = ++seen_;
      if (ping.text() == "fail") {
        Finishing(grpc::Status(grpc::StatusCode::NOT_FOUND, rt::NotFoundError("no ping").Message()));
        return;
      }
      const std::string method = method_;
      if (method == kUnary && seen == 1) Reply(ping.text(), seen);
      if (method == kServerStream && seen == 1) {
        // Here the number sent back counts the replies, not the Pings read: a Ping with Count 3
        // gives Pongs with Seen 1, 2 and 3.
        for (int i = 0; i < ping.count(); ++i) Reply(ping.text(), i + 1);
      }
      if (method == kBidi) Reply(ping.text(), seen);
      // The client's stream has no half-close, so a Count of -1 marks its last message. Sending
      // "a" and then "b" with -1 yields a single Pong "done" with Seen 2.
      if (method == kClientStream && ping.count() == -1) {
        Reply("done", seen);
        Finishing(grpc::Status::OK);
      }
      StartRead(&in_);
    }

    void OnWriteDone(bool ok) override {
      {
        std::lock_guard lk(mu_);
        writing_ = false;
        // After a failed write no later one can succeed; dropping the queue lets Next move on to
        // the status.
        if (!ok) queue_.clear();
      }
      Next();
    }

    void OnDone() override {
      server_->log.End(index_);
      delete this;
    }

   private:
    void Reply(const std::string& text, int seen) {
      Pong p;
      p.set_text(text);
      p.set_seen(seen);
      std::string bytes = p.SerializeAsString();
      grpc::Slice slice(bytes);
      {
        std::lock_guard lk(mu_);
        queue_.emplace_back(&slice, 1);
      }
      Next();
    }
    void Finishing(grpc::Status st) {
      {
        std::lock_guard lk(mu_);
        // The first status wins. A client stream answered with "done" comes here again when its
        // next read fails, and that second call must change nothing.
        if (finishWanted_) return;
        finishWanted_ = true;
        status_ = std::move(st);
      }
      Next();
    }
    // One write at a time; the status once every reply is out.
    void Next() {
      // The decision is made under the lock and carried out after it is released, since the
      // callbacks take the same mutex. Setting writing_ or finished_ inside the lock makes sure
      // that one caller alone acts on it. A Reply that arrives during a write finds writing_ set
      // and returns, and OnWriteDone then starts the queued one.
      bool write = false;
      bool finish = false;
      {
        std::lock_guard lk(mu_);
        if (writing_ || finished_) return;
        if (!queue_.empty()) {
          out_ = std::move(queue_.front());
          queue_.pop_front();
          writing_ = write = true;
        } else if (finishWanted_) {
          finished_ = finish = true;
        }
      }
      if (write) StartWrite(&out_);
      if (finish) Finish(status_);
    }

    ProbeServer* server_;
    const std::string method_;
    size_t index_ = 0;
    // Touched only in OnReadDone, and the next read starts at the end of that callback, so it
    // needs no lock.
    int seen_ = 0;
    grpc::ByteBuffer in_;
    std::mutex mu_;
    std::deque<grpc::ByteBuffer> queue_;
    // A member because gRPC needs the buffer to stay alive until OnWriteDone.
    grpc::ByteBuffer out_;
    bool writing_ = false;
    bool finishWanted_ = false;
    bool finished_ = false;
    grpc::Status status_;
  };
};

// A package's client as a schema's stub would be written: one method per
// RPC method.
class ProbeClient : public Stub {
 public:
  ProbeClient(std::string name, rpc::ClientPtr c) : Stub(std::move(name), std::move(c), "runtimetest") {}
  rt::Result<Pong> Unary(const rt::Context& ctx, const Ping& in, const CallOptions& opts = {}) {
    return Stub::Unary<Pong>(ctx, "Probe.Unary", in, opts);
  }
  StreamResult<RecvStream<Pong>> ServerStream(const rt::Context& ctx, const Ping& in, const CallOptions& opts = {}) {
    return Stub::ServerStream<Pong>(ctx, "Probe.ServerStream", in, opts);
  }
  StreamResult<SendStream<Ping>> ClientStream(const rt::Context& ctx, const CallOptions& opts = {}) {
    return Stub::ClientStream<Ping>(ctx, "Probe.ClientStream", opts);
  }
  StreamResult<BidiStream<Ping, Pong>> Bidi(const rt::Context& ctx, const CallOptions& opts = {}) {
    return Stub::Bidi<Ping, Pong>(ctx, "Probe.Bidi", opts);
  }
};

// A Count of 0 does not appear in the logged text, so the expected requests below show Count only
// where a test passes one.
Ping P(const std::string& text, int count = 0) {
  Ping p;
  p.set_text(text);
  p.set_count(count);
  return p;
}

class Stubs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start({}, 0, &probe));
    // The name must match the one given to the client below, which looks the server up by it.
    ASSERT_OK(server.RegisterIn(*registry, "dovra.grpc.probe"));
  }
  // The index of the only call of a method.
  size_t CallOf(const std::string& method) {
    EXPECT_TRUE(probe.log.WaitForCall(method));
    auto calls = probe.log.Calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].method == method) return i;
    }
    return 0;
  }

  // The order of these members matters. The client's initializer uses the registry, so the
  // registry comes first, and destruction runs backwards: the client goes before the server, and
  // the server before the probe it serves.
  ProbeServer probe;
  fakes::GrpcTestServer server;
  rpc::RegistryPtr registry = rpc::NewMemoryRegistry();
  ProbeClient client{"dovra.grpc.probe", rpc::NewGrpcClient({rpc::WithRegistry(registry)})};
  rt::Context ctx = rt::Background();
};

TEST_F(Stubs, UnaryCallsAndTheirErrors) {
  auto r = client.Unary(ctx, P("hi"));
  ASSERT_OK(r);
  EXPECT_EQ(r->text(), "hi");
  EXPECT_EQ(probe.log.Calls().at(CallOf(kUnary)).requests, (std::vector<std::string>{R"(Text: "hi")"}));

  auto failed = client.Unary(ctx, P("fail"));
  ASSERT_FALSE(failed.has_value());
  const rt::RPCError rec = rt::ParseRPCError(failed.error());
  // The server's NOT_FOUND status reaches the caller as code 404, with the text given to
  // NotFoundError as its detail.
  EXPECT_EQ(rec.Code, 404);
  EXPECT_EQ(rec.Detail, "no ping");
}

TEST_F(Stubs, ServerStreamSendsExactlyOneRequest) {
  auto s = client.ServerStream(ctx, P("x", 3));
  ASSERT_OK(s);
  for (int i = 1; i <= 3; ++i) {
    auto pong = (*s)->Recv();
    ASSERT_OK(pong);
    EXPECT_EQ(pong->seen(), i);
  }
  EXPECT_OK((*s)->Close());
  const size_t call = CallOf(kServerStream);
  // The server ends this call only when a read fails, which the Close above brings about. Waiting
  // for the end means that a second request, had one been sent, would already be in the log when
  // it is compared.
  ASSERT_TRUE(probe.log.WaitForEnd(call));
  EXPECT_EQ(probe.log.Calls().at(call).requests, (std::vector<std::string>{R"(Text: "x" Count: 3)"}));
}

TEST_F(Stubs, ClientStreamSendsNothingAtOpen) {
  auto s = client.ClientStream(ctx);
  ASSERT_OK(s);
  const size_t call = CallOf(kClientStream);
  // CallOf has waited until the server saw the call, so the stream is open there although no
  // message has been sent.
  EXPECT_TRUE(probe.log.Calls().at(call).requests.empty());
  ASSERT_OK((*s)->Send(P("a")));
  ASSERT_OK((*s)->SendMsg(P("b", -1)));
  Pong answer;
  ASSERT_OK((*s)->RecvMsg(&answer));
  EXPECT_EQ(answer.text(), "done");
  EXPECT_EQ(answer.seen(), 2);
  EXPECT_OK((*s)->Close());
  ASSERT_TRUE(probe.log.WaitForEnd(call));
  EXPECT_EQ(probe.log.Calls().at(call).requests, (std::vector<std::string>{R"(Text: "a")", R"(Text: "b" Count: -1)"}));
}

TEST_F(Stubs, BidiStreamsPassTheServersErrorOn) {
  auto s = client.Bidi(ctx);
  ASSERT_OK(s);
  const size_t call = CallOf(kBidi);
  EXPECT_TRUE(probe.log.Calls().at(call).requests.empty());
  for (const char* text : {"one", "two"}) {
    ASSERT_OK((*s)->Send(P(text)));
    auto pong = (*s)->Recv();
    ASSERT_OK(pong);
    EXPECT_EQ(pong->text(), text);
  }
  // A failure ends the stream with the server's error, unchanged.
  ASSERT_OK((*s)->Send(P("fail")));
  // The server sends no Pong for "fail", so this read gets the final status instead.
  auto end = (*s)->Recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(rt::ParseRPCError(end.error()).Detail, "no ping");
  EXPECT_OK((*s)->Close());
}

TEST(Stub, NamesAndClients) {
  auto c = rpc::NewGrpcClient();
  Stub named("dovra.grpc.probe", c, "runtimetest");
  EXPECT_EQ(named.ServiceName(), "dovra.grpc.probe");
  EXPECT_EQ(named.Client(), c);
  Stub unnamed("", nullptr, "runtimetest");
  EXPECT_EQ(unnamed.ServiceName(), "runtimetest");
  EXPECT_NE(unnamed.Client(), nullptr);
  EXPECT_NE(unnamed.Client(), c);
}

}  // namespace
}  // namespace tulvo::runtime

// The stream layer between this process and a member in another one
// (tulvo_raft_stream_peer, which echoes), and the framed transport between
// two members, over a real nats-server: one server and one peer for the whole
// binary, which ctest runs as one test.
#include "raft-bus/stream.h"

#include <gtest/gtest.h>

#include "raft-bus/connect.h"
#include "raft-bus/transport.h"

#include <atomic>
#include <thread>

#include "tests/fakes/natsserver/natsserver.h"
#include "tests/testutil/child.h"

namespace tulvo::raftbus {
namespace {

// Bound for waits that should succeed, so its full length is spent only when something has failed.
constexpr auto kWait = std::chrono::seconds(10);
const std::string kPeer = "svc-peer";

fakes::NatsServer* server = nullptr;
testutil::Child* peer = nullptr;
// Set by the environment's SetUp before the first test runs; while it is not empty, both fixtures
// skip their tests instead of running without a server or a peer.
std::string skipReason;

class Environment : public ::testing::Environment {
 public:
  // The server comes first because the peer needs its URL; an early return leaves the later
  // pointers null.
  void SetUp() override {
    if (fakes::NatsServer::Program().empty()) {
      skipReason = "nats-server is not installed";
      return;
    }
    server = new fakes::NatsServer;
    if (!server->Start()) {
      skipReason = "nats-server did not start";
      return;
    }
    peer = new testutil::Child(TULVO_RAFT_STREAM_PEER, {server->URL(), kPeer});
    // The peer prints "ready" only after its stream layer exists, so no test dials it too early.
    if (!peer->ReadUntil([](const std::string& l) { return l == "ready"; }, kWait)) skipReason = "the peer did not start";
  }
  // The peer goes before the server it is connected to. Either pointer may still be null after an
  // early return in SetUp, and deleting null does nothing.
  void TearDown() override {
    delete peer;
    delete server;
  }
};
// The variable exists only to make the registration run during static initialisation, before the
// tests start; googletest takes ownership of the object.
[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Records a failure and returns null when the connection fails, so a caller that needs it must
// check.
BusConn Connect() {
  auto c = ConnectBus(server->URL());
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// Reads exactly n bytes, each read waiting at most until the deadline.
std::string ReadN(Stream& s, size_t n) {
  std::string out;
  std::vector<char> buf(64 << 10);
  // Set once, before the loop: all the reads together share kWait.
  s.SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes beyond n stay in the stream for the next
    // read.
    rt::IOResult r = s.Read(std::span<char>(buf.data(), std::min(buf.size(), n - out.size())));
    if (!r.err.ok()) {
      ADD_FAILURE() << "read after " << out.size() << " bytes: " << r.err.Message();
      break;
    }
    out.append(buf.data(), r.n);
  }
  // Replaces this call's deadline, so that it does not cut short a later read by the caller.
  s.SetReadDeadline({});
  return out;
}

rt::IOResult Write(Stream& s, std::string_view text) { return s.Write(std::span<const char>(text.data(), text.size())); }

// Gives each test a layer of its own on the shared server and peer. The test's name is part of the
// address, so the subjects and the peer's "ended" lines of one test do not mix with those of
// another.
class StreamLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    conn_ = Connect();
    ASSERT_TRUE(conn_);
    auto l = NewStreamLayer("svc-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()), conn_,
                            std::chrono::seconds(1), [this](std::string_view line) {
                              // The layer may log from another thread, such as the one a test
                              // blocks in Accept, so log_ is touched only under logMu_.
                              std::lock_guard g(logMu_);
                              log_.emplace_back(line);
                            });
    ASSERT_TRUE(l) << l.error().Message();
    layer_ = *l;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there is no layer to close.
    if (layer_) {
      EXPECT_TRUE(layer_->Close().ok());
    }
  }

  // Null after a recorded failure, so callers assert on the result before using it.
  std::shared_ptr<Stream> DialPeer() {
    auto s = layer_->Dial(kPeer, std::chrono::seconds(30));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  BusConn conn_;
  std::shared_ptr<StreamLayer> layer_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// Messages published to the peer's data subjects, seen by a plain client.
class Counter {
 public:
  Counter() : conn_(Connect()) {
    natsConnection_Subscribe(&sub_, conn_.get(), ("raft." + kPeer + ".request.>").c_str(), &Counter::On, this);
    // The flush is a round trip to the server, which has then seen the subscription; without it,
    // messages published right afterwards on another connection could be missed.
    natsConnection_FlushTimeout(conn_.get(), 2000);
  }
  ~Counter() {
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
  }
  // Waits for n messages; the sizes seen so far.
  std::vector<int> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    // When the wait runs out, the shorter list is still returned, so the caller's comparison shows
    // what did arrive.
    cv_.wait_for(l, kWait, [&] { return sizes_.size() >= n; });
    return sizes_;
  }

 private:
  // Runs on a thread of the NATS library, which hands over ownership of the message: it must be
  // destroyed here.
  static void On(natsConnection*, natsSubscription*, natsMsg* m, void* c) {
    auto* self = static_cast<Counter*>(c);
    std::lock_guard l(self->mu_);
    self->sizes_.push_back(natsMsg_GetDataLength(m));
    natsMsg_Destroy(m);
    self->cv_.notify_all();
  }
  BusConn conn_;
  natsSubscription* sub_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> sizes_;
};

TEST_F(StreamLayerTest, BytesCutAtTheMaximumPayloadArriveWholeAndInOrder) {
  auto s = DialPeer();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RemoteAddr(), kPeer);
  EXPECT_EQ(s->LocalAddr(), layer_->Addr());
  const int max = static_cast<int>(natsConnection_GetMaxPayload(conn_.get()));
  std::string data(3 * static_cast<size_t>(max), '\0');
  // Each byte is 8 or 9 below the previous one modulo 256 (0, 247, 238, ...), so a byte lost or
  // repeated inside a chunk changes what follows it.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);

  // Subscribed after the dial and before the first write, so the list starts with the first chunk.
  Counter counter;
  rt::IOResult w = Write(*s, data);
  ASSERT_TRUE(w.err.ok()) << w.err.Message();
  EXPECT_EQ(w.n, data.size());
  EXPECT_EQ(ReadN(*s, data.size()), data);  // echoed

  // An empty write publishes nothing (it would close the peer's side): the
  // byte written after it is the fourth message, and it comes back.
  rt::IOResult empty = s->Write({});
  EXPECT_TRUE(empty.err.ok());
  EXPECT_EQ(empty.n, 0u);
  ASSERT_TRUE(Write(*s, "z").err.ok());
  // 3 * max bytes make three full messages and "z" the fourth; had the empty write been published,
  // a 0 would stand in fourth place.
  EXPECT_EQ(counter.WaitFor(4), (std::vector<int>{max, max, max, 1}));
  EXPECT_EQ(ReadN(*s, 1), "z");
}

TEST_F(StreamLayerTest, AReadPastItsDeadlineTimesOutAndTheLaterBytesAreReadNext) {
  auto s = DialPeer();
  ASSERT_TRUE(s);
  char buf[16];
  // A deadline already in the past: the read has to fail without any bytes having been sent.
  s->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  rt::IOResult r = s->Read(buf);
  EXPECT_TRUE(r.err.Is(ErrTimeout())) << r.err.String();
  EXPECT_EQ(r.err.Message(), "natslog: read timeout");
  EXPECT_EQ(r.n, 0u);

  // A wait that ran out leaves the stream as it was: the bytes that come
  // after it are what the next read returns.
  s->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  r = s->Read(buf);
  EXPECT_TRUE(r.err.Is(ErrTimeout())) << r.err.String();
  ASSERT_TRUE(Write(*s, "late").err.ok());
  // ReadN sets a fresh deadline first, which replaces the expired one.
  EXPECT_EQ(ReadN(*s, 4), "late");
}

TEST_F(StreamLayerTest, ACloseReachesTheOtherSide) {
  // Closed here: the peer's reads fail.
  auto mine = DialPeer();
  ASSERT_TRUE(mine);
  // The echo shows that the peer has accepted the stream and is reading it before the close is
  // sent.
  ASSERT_TRUE(Write(*mine, "x").err.ok());
  EXPECT_EQ(ReadN(*mine, 1), "x");
  EXPECT_TRUE(mine->Close().ok());
  EXPECT_TRUE(mine->Close().ok());  // again: nothing more happens
  EXPECT_EQ(Write(*mine, "y").err.Message(), "write to closed conn");
  char buf[4];
  EXPECT_EQ(mine->Read(buf).err.Message(), "read from closed conn");
  const std::string ended = "ended " + layer_->Addr() + ": read from closed conn";
  EXPECT_TRUE(peer->ReadUntil([&](const std::string& l) { return l == ended; }, kWait));

  // Closed there: a read waiting here ends.
  auto theirs = DialPeer();
  ASSERT_TRUE(theirs);
  // Written from a second thread while this one reads. The peer compares a whole read with
  // "CLOSE", so it is the only thing sent on this new stream.
  std::thread closer([&] { EXPECT_TRUE(Write(*theirs, "CLOSE").err.ok()); });
  // If the close never arrived, the read would end with a time-out and fail the check below
  // instead of hanging.
  theirs->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  rt::IOResult r = theirs->Read(buf);
  closer.join();
  EXPECT_EQ(r.err.Message(), "read from closed conn");
  EXPECT_EQ(Write(*theirs, "y").err.Message(), "write to closed conn");
}

TEST_F(StreamLayerTest, MalformedConnectRequestsAreLoggedAndAcceptGoesOn) {
  // Two members in this process: the accepting one is ours, so its log is.
  auto other = NewStreamLayer("svc-dialler", Connect(), std::chrono::seconds(5), nullptr);
  ASSERT_TRUE(other);
  std::atomic<bool> done = false;
  std::shared_ptr<Stream> accepted;
  // accepted needs no lock because it is read only after the join; done is atomic because it is
  // read while this thread still runs.
  std::thread acceptor([&] {
    auto s = layer_->Accept();
    EXPECT_TRUE(s) << s.error().Message();
    if (s) accepted = *s;
    done = true;
  });
  BusConn raw = Connect();
  const std::string subject = "raft." + layer_->Addr() + ".accept";
  // Valid JSON with both fields, but published without a reply subject, which is the first of the
  // three logged refusals.
  ASSERT_EQ(natsConnection_PublishString(raw.get(), subject.c_str(), R"({"id":"x","inbox":"y"})"), NATS_OK);
  natsMsg* reply = nullptr;
  // A time-out rather than a "no responders" status: the layer is subscribed to the subject but
  // leaves a bad request unanswered.
  EXPECT_EQ(natsConnection_RequestString(&reply, raw.get(), subject.c_str(), "not json", 300), NATS_TIMEOUT);
  EXPECT_EQ(natsConnection_RequestString(&reply, raw.get(), subject.c_str(), R"({"id":"x"})", 300), NATS_TIMEOUT);
  // None of the three bad requests made Accept return.
  EXPECT_FALSE(done);

  auto s = (*other)->Dial(layer_->Addr(), {});
  ASSERT_TRUE(s) << s.error().Message();
  acceptor.join();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->RemoteAddr(), "svc-dialler");
  ASSERT_TRUE(Write(**s, "hello").err.ok());
  EXPECT_EQ(ReadN(*accepted, 5), "hello");
  {
    std::lock_guard g(logMu_);
    // The exact list also shows that the valid dial logged nothing. The order is fixed because all
    // three came over one connection.
    EXPECT_EQ(log_, (std::vector<std::string>{"[ERR] raft-bus: Invalid connect message (missing reply inbox)",
                                              "[ERR] raft-bus: Invalid connect message (invalid data)",
                                              "[ERR] raft-bus: Invalid connect message (invalid data)"}));
  }
  // Closing a layer closes its streams, telling the other side.
  EXPECT_TRUE((*other)->Close().ok());
  char buf[4];
  accepted->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  EXPECT_EQ(accepted->Read(buf).err.Message(), "read from closed conn");
  EXPECT_EQ((*other)->Dial(layer_->Addr(), {}).error().Message(), "raft-bus: dial failed, not connected");
}

TEST_F(StreamLayerTest, ADialNobodyAnswersFailsWithinTheLayersTimeOut) {
  auto start = std::chrono::steady_clock::now();
  // Asks for a minute, but the layer was made with a one-second time-out and the shorter limit has
  // to win; three seconds leave slack.
  auto s = layer_->Dial("svc-nobody", std::chrono::minutes(1));
  EXPECT_FALSE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(StreamLayerTest, AcceptEndsWhenTheLayerCloses) {
  // The close may come before or after Accept starts to wait; both orders have to end in an error.
  std::thread closer([&] { EXPECT_TRUE(layer_->Close().ok()); });
  auto s = layer_->Accept();
  closer.join();
  EXPECT_FALSE(s);
  // Already closed, so TearDown must not close it again.
  layer_ = nullptr;
}

// Frames a member received, in order, with their senders.
class Inbox {
 public:
  // The returned function keeps a pointer to this Inbox, so tests declare the Inbox before the
  // transport, which is then destroyed first. It runs on the transport's reader threads, hence the
  // lock.
  Transport::Receiver Receiver() {
    return [this](const std::string& from, std::string frame) {
      std::lock_guard l(mu_);
      got_.emplace_back(from, std::move(frame));
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, std::string>> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, kWait, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  }
  // Every member gets its own connection. Without an inbox the receiver is empty and the transport
  // discards what it reads.
  std::unique_ptr<Transport> Member(const std::string& addr, Inbox* inbox) {
    auto t = NewNATSTransportWithLogger(addr, Connect(), std::chrono::seconds(1), [this](std::string_view line) {
      std::lock_guard g(logMu_);
      log_.emplace_back(line);
    }, inbox ? inbox->Receiver() : nullptr);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? std::move(*t) : nullptr;
  }
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST_F(TransportTest, FramesArriveInOrderAndAnUnreachablePeerHoldsUpOnlyItsOwn) {
  Inbox inbox;
  auto a = Member("t1-a", nullptr);
  auto b = Member("t1-b", &inbox);
  ASSERT_TRUE(a && b);
  // Frames to a member nobody runs are dropped, and do not delay the others.
  EXPECT_TRUE(a->Send("t1-nobody", "lost"));
  std::vector<std::string> sent;
  // Lengths run 0, 997, 1994, 2991, 3988, 985 and so on, and neighbours differ in their letter, so
  // a swapped or badly cut frame shows.
  for (int i = 0; i < 50; ++i) sent.push_back(std::string(static_cast<size_t>(i * 997 % 4000), static_cast<char>('a' + i % 26)));
  sent.push_back(std::string(2 << 20, 'L'));  // beyond the bus's maximum payload
  // An empty frame is sent as its four length bytes alone and must still reach the receiver.
  sent.push_back("");
  // 52 frames stay below kQueuedFramesPerPeer (256), so none can be refused for a full queue.
  for (const auto& f : sent) ASSERT_TRUE(a->Send("t1-b", f));
  auto got = inbox.WaitFor(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].first, "t1-a");
    EXPECT_EQ(got[i].second, sent[i]) << "frame " << i;
  }
  // One byte over the limit is refused before it is queued; both members are still open, so only
  // the length can be the reason.
  EXPECT_FALSE(a->Send("t1-b", std::string(kMaxFrame + 1, 'x')));

  auto start = std::chrono::steady_clock::now();
  a->Close();
  b->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(a->Send("t1-b", "after"));
  // a->Close joined the sender threads, so the failed dial's line is in the log without further
  // waiting.
  std::lock_guard g(logMu_);
  ASSERT_FALSE(log_.empty());
  EXPECT_TRUE(log_[0].starts_with("[ERR] raft-bus: Failed to dial t1-nobody: ")) << log_[0];
}

TEST_F(TransportTest, AMemberKeepsAtMostThreeStreamsFromOnePeer) {
  Inbox inbox;
  auto b = Member("t2-b", &inbox);
  ASSERT_TRUE(b);
  // A bare stream layer, because a Transport keeps only one stream to each peer and could not open
  // four.
  auto dialler = NewStreamLayer("t2-a", Connect(), std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(dialler);
  std::vector<std::shared_ptr<Stream>> streams;
  // Dials kMaxStreamsPerPeer + 1 = 4 times. On the fourth, the member finds three live streams,
  // closes the first and keeps the rest with the new one.
  for (int i = 0; i <= kMaxStreamsPerPeer; ++i) {
    auto s = (*dialler)->Dial("t2-b", {});
    ASSERT_TRUE(s) << s.error().Message();
    streams.push_back(*s);
  }
  // The oldest is closed for the newest; the newest carries frames.
  char buf[1];
  streams[0]->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  EXPECT_EQ(streams[0]->Read(buf).err.Message(), "read from closed conn");
  // A frame written by hand: big-endian length 2, then "hi". The size 6 is given because a plain C
  // string would end at the first zero byte.
  ASSERT_TRUE(Write(*streams.back(), std::string_view("\0\0\0\2hi", 6)).err.ok());
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"t2-a", "hi"}));
  EXPECT_TRUE((*dialler)->Close().ok());
}

TEST(ConnectBusTest, TheAddressCarriesTheCredentialsAndErrorsDoNotShowThem) {
  // Uses a server of its own that demands a login, so it depends only on the program being
  // installed, not on skipReason.
  if (fakes::NatsServer::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
  fakes::NatsServer guarded({"--user", "member", "--pass", "s3cret-pw"});
  ASSERT_TRUE(guarded.Start());
  // Cuts off the scheme, leaving host and port; the good address below also shows that ConnectBus
  // accepts one without a scheme.
  const std::string hostPort = guarded.URL().substr(std::string("nats://").size());

  auto ok = ConnectBus("member:s3cret-pw@" + hostPort);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(natsConnection_Status(ok->get()), NATS_CONN_STATUS_CONNECTED);

  // One address has a wrong password, the other has no credentials and no scheme.
  for (const std::string& bad : {"nats://member:wrong-pw@" + hostPort, hostPort}) {
    auto start = std::chrono::steady_clock::now();
    auto refused = ConnectBus(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(refused.error().Message().find("wrong-pw"), std::string::npos) << refused.error().Message();
    // The error still names the server, in the same form for both addresses: scheme, host and
    // port, without the user part.
    EXPECT_NE(refused.error().Message().find("nats://" + hostPort), std::string::npos) << refused.error().Message();
  }
}

}  // namespace
}  // namespace tulvo::raftbus

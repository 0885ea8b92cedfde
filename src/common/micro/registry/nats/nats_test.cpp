/*
 * Tests the NATS registry and broker set-ups against a real nats-server started by the fixture,
 * and skips those tests where the program is not installed. Separate registry objects stand in for
 * separate processes, and an end-to-end test drives registration, look-up, call and publication
 * through the process defaults. The last test needs no server, because it is about an address
 * where nobody listens. Settings, registered options and defaults are process-wide, so a test sets
 * what it depends on before it calls Enable.
 */
#include "common/micro/registry/nats/enable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/micro/broker/broker.h"
#include "common/micro/broker/nats/enable.h"
#include "common/micro/micro.h"
#include "common/micro/rpc/nats/nats.h"
#include "common/proto/tree/clients.h"
#include "rt/rpcerror.h"
#include "tests/fakes/natsserver/natsserver.h"
#include "tests/fakes/treeserver/treeserver.h"

namespace tulvo::micro {
namespace {

using namespace std::chrono_literals;

rpc::Service Svc(const std::string& name, const std::string& id, int port) {
  rpc::Service s;
  s.name = name;
  s.version = "1";
  // The metadata entry is there to be read back, which shows that it survives the way through
  // NATS.
  s.nodes.push_back({id, "127.0.0.1", port, {{"k", "v"}}});
  return s;
}

// A port nobody listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel choose a free one and getsockname reads back
  // which. The socket never listens and is closed, so connections to that port are refused unless
  // another process takes it meanwhile.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel stores the port in network byte order.
  return ntohs(a.sin_port);
}

class Nats : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test's body, so no test runs without a server.
    if (fakes::NatsServer::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
    ASSERT_TRUE(nats.Start());
  }
  void TearDown() override { rpc::SetDefaultRegistry(nullptr); }
  // Look-ups wait their whole time-out for answers; a loaded machine may
  // answer later than a few hundred milliseconds.
  rpc::RegistryPtr Registry(rt::Duration timeout = 1s, int quorum = 0) {
    return rpc::NewNatsRegistry({rpc::Addrs({nats.URL()}), rpc::Timeout(timeout), rpc::Quorum(quorum)});
  }
  fakes::NatsServer nats;
};

TEST_F(Nats, RegistryAnswersFromEveryRegisteringProcess) {
  // Two registries stand for two processes: each answers for its own.
  auto a = Registry(), b = Registry();
  ASSERT_EQ(a->Register(Svc("svc", "a1", 1001)).Message(), "");
  ASSERT_EQ(b->Register(Svc("svc", "b1", 1002)).Message(), "");
  // Opened after both registrations, so the events read at the end are the two removals.
  auto watch = b->Watch("svc");
  ASSERT_TRUE(watch) << watch.error().Message();

  auto got = b->GetService("svc");
  ASSERT_TRUE(got) << got.error().Message();
  // Both processes answer with the same name and version, and their nodes are merged into one
  // service. The set below makes the order of the answers irrelevant.
  ASSERT_EQ(got->size(), 1u);
  std::set<std::string> ids;
  for (const auto& n : got->at(0).nodes) ids.insert(n.id + "@" + std::to_string(n.port) + "/" + n.metadata.at("k"));
  EXPECT_EQ(ids, (std::set<std::string>{"a1@1001/v", "b1@1002/v"}));

  // A new registry that has registered nothing itself, so what it lists has come from a and b over
  // NATS.
  auto list = Registry()->ListServices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).name, "svc");
  // A listing gives the services without their nodes; those take a GetService.
  EXPECT_TRUE(list->at(0).nodes.empty());

  ASSERT_TRUE(a->Deregister(Svc("svc", "a1", 1001)).ok());
  got = Registry()->GetService("svc");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0).nodes.size(), 1u);
  ASSERT_TRUE(b->Deregister(Svc("svc", "b1", 1002)).ok());
  // With both nodes gone nobody answers, and silence until the time-out is reported as a service
  // that was not found.
  EXPECT_TRUE(Registry()->GetService("svc").error().Is(rpc::ErrServiceNotFound()));

  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    // Next waits for an event, so the test does not depend on how fast the removals travel.
    auto e = (*watch)->Next();
    ASSERT_TRUE(e);
    seen.push_back(e->action + ":" + e->service.nodes.at(0).id);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"delete:a1", "delete:b1"}));
}

TEST_F(Nats, LookUpsFailWhileTheServerIsAwayAndWorkAgainAfter) {
  // One answer is enough: the look-ups end as soon as a answered.
  auto a = Registry(5s, 1), b = Registry(5s, 1);
  ASSERT_TRUE(a->Register(Svc("svc", "a1", 1001)).ok());
  ASSERT_TRUE(b->GetService("svc"));
  nats.Stop();
  auto start = std::chrono::steady_clock::now();
  auto away = b->GetService("svc");
  ASSERT_FALSE(away);
  // A lost connection must not look like a service that does not exist, or callers would draw the
  // wrong conclusion from an outage.
  EXPECT_FALSE(away.error().Is(rpc::ErrServiceNotFound())) << away.error().Message();
  // Twice the 5 s time-out: the look-up has to give up by itself and not wait for the server's
  // return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  ASSERT_TRUE(nats.Start());
  // Both connections come back by themselves, with a's subscription.
  rt::Result<std::vector<rpc::Service>> back;
  for (start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < 30s;) {
    // The assignment keeps the last result, so the assertion after the loop can print why it
    // failed.
    if ((back = b->GetService("svc"))) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->at(0).nodes.at(0).id, "a1");
}

TEST_F(Nats, QuorumEndsLookUpsEarly) {
  auto a = Registry();
  ASSERT_TRUE(a->Register(Svc("svc", "a1", 1001)).ok());
  // A quorum reached ends the look-up long before its time-out; otherwise
  // it lasts the whole time-out.
  struct Case {
    int quorum;
    rt::Duration timeout;
    bool waitsFullTimeout;
  } cases[] = {{1, 20s, false}, {0, 500ms, true}, {2, 500ms, true}};
  // One process answers. Quorum 1 is met by that answer and ends long before 20 s. Quorum 0 sets
  // no early end and quorum 2 cannot be met, so both last the full 500 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quorum);
    auto r = Registry(c.timeout, c.quorum);
    auto start = std::chrono::steady_clock::now();
    auto got = r->GetService("svc");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got) << got.error().Message();
    // Missing the quorum is no error: the answers that did arrive are returned when the time is
    // up.
    EXPECT_EQ(got->at(0).nodes.size(), 1u);
    if (c.waitsFullTimeout) EXPECT_GE(took, c.timeout);
    else EXPECT_LT(took, 10s);
  }
}

TEST_F(Nats, EnabledProcessFindsAndCallsARegisteredService) {
  SetSetting("registry_address", nats.URL().substr(std::string("nats://").size()));  // the scheme is added
  SetSetting("broker_address", nats.URL());
  registrynats::Enable();
  // The second set-up rebuilds the default client and server, and these still use the NATS
  // registry because its options stay registered.
  brokernats::Enable();
  EXPECT_EQ(rpc::DefaultRegistry()->String(), "nats");
  auto startup = DefaultStartupRegistry();
  EXPECT_NE(startup, rpc::DefaultRegistry());
  EXPECT_EQ(startup->Options().timeout, 4s);
  // No cluster routes are set here, so one answer is enough for the start-up registry.
  EXPECT_EQ(startup->Options().quorum, 1);

  // A server made by this process registers itself in the NATS registry.
  fakes::TreeServer impl;
  ::tree::Node n;
  n.set_path("docs");
  n.set_uuid("u-docs");
  impl.Put(n);
  auto server = NewServer({rpc::ServerName("dovra.grpc.tree")});
  // impl is never started itself. Only its NodeProvider implementation is used, served by the
  // server that NewServer made.
  server->Handle(static_cast<::tree::NodeProvider::Service*>(&impl));
  ASSERT_EQ(server->Start().Message(), "");
  // The caller gave no broker; it came from the option that brokernats::Enable registered.
  EXPECT_EQ(server->Options().broker, rpc::DefaultBroker());

  auto provider = tree::NewNodeProviderClient("dovra.grpc.tree", rpc::DefaultClient());
  ::tree::ReadNodeRequest in;
  in.mutable_node()->set_path("docs");
  auto r = provider->ReadNode(rt::Background(), in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->node().uuid(), "u-docs");
  // The start-up registry sees it too, without waiting for its time-out.
  auto found = startup->GetService("dovra.grpc.tree");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at(0).nodes.at(0).address + ":" + std::to_string(found->at(0).nodes.at(0).port), server->Address());

  // A node that went away while still registered: the error names it.
  rt::Error killed;
  {
    fakes::TreeServer gone;
    ASSERT_TRUE(gone.Start());
    // Registered by hand and not taken back by Shutdown, so the registry goes on listing a node
    // that no longer answers.
    ASSERT_TRUE(rpc::DefaultRegistry()->Register(Svc("dovra.grpc.other", "o1", gone.Port())).ok());
    gone.Shutdown();
    auto other = tree::NewNodeProviderClient("dovra.grpc.other", rpc::DefaultClient());
    auto failed = other->ReadNode(rt::Background(), in);
    ASSERT_FALSE(failed);
    rt::RPCError rec = rt::ParseRPCError(failed.error());
    EXPECT_EQ(rec.Id, rpc::ClientErrorId);
    EXPECT_TRUE(rec.Detail.ends_with(" - Request was NodeProvider.ReadNode on dovra.grpc.other - Micro-registry had node(s) : [127.0.0.1:" +
                                     std::to_string(gone.Port()) + "]"))
        << rec.Detail;
  }

  // Publications of the default client go through the NATS broker.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto sub = rpc::DefaultBroker()->Subscribe("topic.dovra.test", [&](const std::string& topic, const rpc::BrokerMessage& m) {
    // The handler may run on a thread of the broker, so mu guards got on both sides.
    std::lock_guard lk(mu);
    got.push_back(topic + "|" + m.header.at("Content-Type") + "|" + m.body);
    cv.notify_all();
    return rt::Error{};
  });
  ASSERT_TRUE(sub) << sub.error().Message();
  ::tree::Node payload;
  payload.set_uuid("p1");
  auto c = rpc::DefaultClient();
  ASSERT_EQ(c->Publish(rt::Background(), c->NewPublication("topic.dovra.test", &payload)).Message(), "");
  std::unique_lock lk(mu);
  // The predicate is checked before waiting, so a message that arrived before this line is not
  // missed.
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !got.empty(); }));
  EXPECT_EQ(got.at(0), "topic.dovra.test|application/grpc+proto|" + payload.SerializeAsString());
  // Released before Unsubscribe, so that a handler still waiting for mu can finish.
  lk.unlock();
  EXPECT_TRUE((*sub)->Unsubscribe().ok());
  EXPECT_TRUE(server->Stop().ok());
  // Stop has to take the server out of the registry. A new registry is asked, so no cached answer
  // can hide an entry left behind.
  EXPECT_TRUE(Registry()->GetService("dovra.grpc.tree").error().Is(rpc::ErrServiceNotFound()));
}

TEST_F(Nats, BrokerRefusesToDisconnectWhileServicesRun) {
  auto inner = rpc::NewNatsBroker({rpc::BrokerAddrs({nats.URL()})});
  ASSERT_TRUE(inner->Connect().ok());
  std::vector<std::string> order;
  // The first check returns this variable by reference, so the same wrapper can refuse now and
  // agree after the variable is cleared.
  rt::Error verdict = rt::Error::New("services are still running");
  auto b = broker::NewBrokerWrap(inner, {broker::BeforeDisconnect([&] {
                                           order.push_back("first");
                                           return verdict;
                                         }),
                                         broker::BeforeDisconnect([&] {
                                           order.push_back("second");
                                           return rt::Error{};
                                         })});
  EXPECT_EQ(b->Disconnect(), verdict);
  // The second check must not run once the first has refused.
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  // Still connected: a subscription made now receives.
  std::atomic<int> received{0};
  auto sub = b->Subscribe("t", [&](const std::string&, const rpc::BrokerMessage&) { ++received; return rt::Error{}; });
  ASSERT_TRUE(sub);
  EXPECT_TRUE(b->Publish("t", {{{"h", "1"}}, "x"}).ok());
  verdict = {};
  EXPECT_TRUE(b->Disconnect().ok());
  // One entry from the refused attempt, then both checks from the one that went through.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first", "second"}));

  // The set-up's check asks the running-services lister.
  struct Case {
    // The three listers cover a running service, a failing lister, whose error is passed on, and
    // an empty list, which allows the disconnect. The case that really disconnects stands last.
    brokernats::RunningServices lister;
    std::string want;
  } cases[] = {
      {[] { return rt::Result<std::vector<std::string>>(std::vector<std::string>{"dovra.grpc.tree"}); }, "services are still running"},
      {[] { return rt::Result<std::vector<std::string>>(rt::Unexpected(rt::Error::New("registry down"))); }, "registry down"},
      {[] { return rt::Result<std::vector<std::string>>(std::vector<std::string>{}); }, ""},
  };
  SetSetting("broker_address", nats.URL());
  brokernats::Enable();
  for (const auto& c : cases) {
    // Set after Enable on purpose: the check fetches the current lister at each Disconnect.
    brokernats::SetRunningServices(c.lister);
    EXPECT_EQ(rpc::DefaultBroker()->Disconnect().Message(), c.want);
  }
  // An empty function counts as no lister, so later disconnects in this process are not refused by
  // it.
  brokernats::SetRunningServices(nullptr);
}

// A plain TEST without the fixture, so it also runs where nats-server is not installed.
TEST(NatsUnreachable, IsTheErrorOfTheCallNotTheEndOfTheProcess) {
  const std::string addr = "127.0.0.1:" + std::to_string(ClosedPort());
  SetSetting("registry_address", addr);
  SetSetting("broker_address", addr);
  registrynats::Enable();
  brokernats::Enable();

  EXPECT_NE(rpc::DefaultRegistry()->Register(Svc("svc", "a1", 1)).Message().find("cannot reach NATS at nats://" + addr), std::string::npos);
  EXPECT_FALSE(DefaultStartupRegistry()->ListServices());
  ::tree::ReadNodeRequest in;
  auto r = tree::NewNodeProviderClient("dovra.grpc.tree", rpc::DefaultClient())->ReadNode(rt::Background(), in);
  ASSERT_FALSE(r);
  rt::RPCError rec = rt::ParseRPCError(r.error());
  // The failed look-up counts as an error of the client layer, so the wrapper adds its
  // explanation. Its own look-up fails too, hence the empty node list below.
  EXPECT_EQ(rec.Id, rpc::ClientErrorId);
  EXPECT_NE(rec.Detail.find("cannot reach NATS at nats://" + addr), std::string::npos) << rec.Detail;
  EXPECT_TRUE(rec.Detail.ends_with("Micro-registry had node(s) : []")) << rec.Detail;
  ::tree::Node payload;
  auto c = rpc::DefaultClient();
  // With cluster routes the start-up look-ups wait for the whole time-out.
  SetSetting("registry_cluster_routes", "nats://127.0.0.1:6222");
  // Enable reads the settings only when it is called, so the new routes need a second call to take
  // effect.
  registrynats::Enable();
  EXPECT_EQ(DefaultStartupRegistry()->Options().quorum, 0);
  EXPECT_EQ(DefaultStartupRegistry()->Options().timeout, 4s);
  // An empty value reads the same as an unset one, so later set-ups use a quorum of 1 again.
  SetSetting("registry_cluster_routes", "");
  // Enable ignored the failed connection to the broker, and this publication is where it becomes
  // visible.
  EXPECT_NE(c->Publish(rt::Background(), c->NewPublication("topic.dovra.test", &payload)).Message().find("cannot reach NATS"), std::string::npos);
}

}  // namespace
}  // namespace tulvo::micro

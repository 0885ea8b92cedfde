/*
 * Tests the client and server layer against a fake tree server and an in-memory registry. The
 * fixture starts the server and makes the registry the process default, but a test registers the
 * server itself, so that it can also look at the state before. Calls go through real clients, and
 * the server's record of calls and metadata shows what arrived. Registered options and rebuilt
 * defaults are process-wide and outlive the test that made them.
 */
#include "common/micro/micro.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/micro/transport/grpc/enable.h"
#include "common/proto/tree/clients.h"
#include "common/service/context/context.h"
#include "common/utils/context/metadata.h"
#include "rt/rpcerror.h"
#include "tests/fakes/treeserver/treeserver.h"

namespace tulvo::micro {
namespace {

::tree::ReadNodeRequest ReadOf(const std::string& path) {
  ::tree::ReadNodeRequest r;
  r.mutable_node()->set_path(path);
  return r;
}

std::string Meta(const fakes::TreeServer::Seen& s, const std::string& key) {
  auto it = s.metadata.find(key);
  // The marker keeps a missing key apart from one that arrived with an empty value.
  return it == s.metadata.end() ? "<none>" : it->second;
}

class Micro : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    ::tree::Node n;
    n.set_path("docs");
    n.set_uuid("u-docs");
    server.Put(n);
    // Clients made without a registry option look nodes up here. The default is process-wide, so
    // TearDown clears it again.
    rpc::SetDefaultRegistry(registry);
  }
  void TearDown() override { rpc::SetDefaultRegistry(nullptr); }
  void RegisterServer(const std::string& name = "dovra.grpc.tree") {
    rpc::Service s;
    s.name = name;
    // The port is known only after Start, which SetUp has already called.
    s.nodes.push_back({"tree-1", "127.0.0.1", server.Port(), {}});
    ASSERT_TRUE(registry->Register(s).ok());
  }

  fakes::TreeServer server;
  rpc::RegistryPtr registry = rpc::NewMemoryRegistry();
};

TEST_F(Micro, CallsCarrySpanAndOperationMetadata) {
  RegisterServer();
  auto c = NewClient();
  ::tree::ReadNodeRequest in = ReadOf("docs");
  ::tree::ReadNodeResponse out;
  rt::Context ctx = servicecontext::WithOperationID(rt::Background(), "op-7", "Label");
  ASSERT_EQ(c->Call(ctx, c->NewRequest("dovra.grpc.tree", "NodeProvider.ReadNode", &in), &out).Message(), "");
  EXPECT_EQ(out.node().uuid(), "u-docs");
  auto call = server.Calls().back();
  EXPECT_EQ(call.method, "/tree.NodeProvider/ReadNode");
  // The context carries an operation id but no span, so this id was made for the call.
  EXPECT_EQ(Meta(call, "x-dovra-span-id").size(), 36u);
  EXPECT_EQ(Meta(call, "x-dovra-operation-id"), "op-7");

  // A span of the caller is kept; other metadata travels too (lower-cased,
  // as gRPC wants), entries gRPC cannot carry are left out.
  rt::Context withSpan = servicecontext::WithSpan(rt::Background(), {"span-1", "", "root-1"});
  // The key with a space and the value with a line break are the entries that cannot travel. They
  // must be dropped one by one, without failing the call or losing the session entry.
  withSpan = metadata::WithAdditionalMetadata(withSpan, {{"X-Dovra-Session", "s1"}, {"bad key", "v"}, {"x-dovra-bad-value", "a\nb"}});
  ASSERT_TRUE(c->Call(withSpan, c->NewRequest("dovra.grpc.tree", "NodeProvider.ReadNode", &in), &out).ok());
  call = server.Calls().back();
  EXPECT_EQ(Meta(call, "x-dovra-span-id"), "span-1");
  EXPECT_EQ(Meta(call, "x-dovra-span-root-id"), "root-1");
  EXPECT_EQ(Meta(call, "x-dovra-session"), "s1");
  EXPECT_EQ(Meta(call, "x-dovra-bad-value"), "<none>");

  // Streams get no span of their own.
  auto list = tree::NewNodeProviderClient("dovra.grpc.tree", c)->ListNodes(rt::Background(), {});
  ASSERT_TRUE(list);
  // Recv turns false when the stream is over. Draining it first means that the server has recorded
  // the call before Calls() is read.
  while ((*list)->Recv()) {
  }
  call = server.Calls().back();
  EXPECT_EQ(call.method, "/tree.NodeProvider/ListNodes");
  EXPECT_EQ(Meta(call, "x-dovra-span-id"), "<none>");
}

TEST_F(Micro, UnreachableNodesAreExplainedWithTheRegistryNodes) {
  // This provider is made before anything is registered and is used again after the registration
  // below, so the nodes have to be looked up at the call and not when the client is made.
  auto provider = tree::NewNodeProviderClient("dovra.grpc.tree", NewClient());
  // Nothing registered: the registry's list is empty.
  auto none = provider->ReadNode(rt::Background(), ReadOf("docs"));
  ASSERT_FALSE(none);
  rt::RPCError rec = rt::ParseRPCError(none.error());
  EXPECT_EQ(rec.Id, rpc::ClientErrorId);
  EXPECT_TRUE(rec.Detail.ends_with(" - Request was NodeProvider.ReadNode on dovra.grpc.tree - Micro-registry had node(s) : []"))
      << rec.Detail;
  // The error text is the record's JSON.
  EXPECT_EQ(rt::ParseRPCError(rt::Error::New(none.error().Message())).Detail, rec.Detail);

  // A server that stopped while still registered.
  RegisterServer();
  // The wrapper prints a node as address:port from the registry entry, which for this server has
  // to equal the address it listened on.
  const std::string addr = server.Address();
  server.Shutdown();
  auto gone = provider->ReadNode(rt::Background(), ReadOf("docs"));
  ASSERT_FALSE(gone);
  rec = rt::ParseRPCError(gone.error());
  EXPECT_EQ(rec.Id, rpc::ClientErrorId);
  EXPECT_EQ(rec.Code, 500);
  EXPECT_TRUE(rec.Detail.ends_with(" - Request was NodeProvider.ReadNode on dovra.grpc.tree - Micro-registry had node(s) : [" + addr + "]"))
      << rec.Detail;
}

// An inner client that fails every call with a given error.
class failing final : public rpc::ClientWrapper {
 public:
  // The base class needs an inner client. Call below returns err without using it, so no node is
  // contacted.
  failing(rt::Error e) : rpc::ClientWrapper(rpc::NewGrpcClient()), err(std::move(e)) {}
  rt::Error Call(const rt::Context&, const rpc::Request&, rpc::Message*, const rpc::CallOptionList&) override { return err; }
  rt::Error err;
};

TEST_F(Micro, NetworkWrapperRewritesOnlyConnectionFailures) {
  RegisterServer();
  const std::string suffix = " - Request was NodeProvider.ReadNode on dovra.grpc.tree - Micro-registry had node(s) : [127.0.0.1:" +
                             std::to_string(server.Port()) + "]";
  // The first three errors have neither the client layer's id nor the phrase. The next two have
  // only the phrase, the last has only the id. Where the error is plain text and not a record, its
  // whole text becomes the detail, which is how the phrase is found there.
  struct Case {
    rt::Error err;
    std::string detail;  // "" when the error must come back unchanged
  } cases[] = {
      {rt::NotFoundError("node not found: docs"), ""},
      {rt::NewRPCError({"other", 500, "disk full", "Internal Server Error"}), ""},
      {rt::Error::New("plain failure"), ""},
      {rt::Error::New("connection error: all SubConns are in TransientFailure"), "connection error: all SubConns are in TransientFailure" + suffix},
      {rt::NewRPCError({"x", 503, "rpc error: all SubConns are in TransientFailure", "Service Unavailable"}),
       "rpc error: all SubConns are in TransientFailure" + suffix},
      {rpc::ClientError(500, "error sending request"), "error sending request" + suffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    // The wrapper is put directly around the failing client, so no other wrapper or retry can
    // change the error on its way.
    auto w = NetworkClientWrapper(std::make_shared<failing>(c.err));
    ::tree::ReadNodeRequest in;
    ::tree::ReadNodeResponse out;
    rt::Error got = w->Call(rt::Background(), w->NewRequest("dovra.grpc.tree", "NodeProvider.ReadNode", &in), &out);
    if (c.detail.empty()) {
      EXPECT_EQ(got, c.err);
    } else {
      // Parsing the message text, and not the error object, shows that the new detail is part of
      // what a reader of the text gets.
      rt::RPCError rec = rt::ParseRPCError(rt::Error::New(got.Message()));
      EXPECT_EQ(rec.Detail, c.detail);
    }
  }
}

TEST_F(Micro, NewClientOptionsAndRetries) {
  RegisterServer();
  // There is no way to take this back, so clients made by later tests in the same process have the
  // 30 s time-out as well.
  RegisterClientOption([] { return rpc::RequestTimeout(std::chrono::seconds(30)); });
  auto c = NewClient({rpc::Retries(3)});
  EXPECT_EQ(c->Options().poolSize, 1);
  EXPECT_EQ(c->Options().requestTimeout, std::chrono::seconds(30));  // registered option over the default
  EXPECT_EQ(c->Options().retries, 3);
  // These are the network-error wrapper and the span wrapper that NewClient adds itself.
  EXPECT_EQ(c->Options().wrappers.size(), 2u);
  // Later options override earlier ones: the 600 s default becomes 30 s through the registered
  // option and then 7 s through the caller's.
  EXPECT_EQ(NewClient({rpc::RequestTimeout(std::chrono::seconds(7))})->Options().requestTimeout, std::chrono::seconds(7));

  // Three retries: four attempts in all, then the last error.
  server.FailNext(10);
  ::tree::ReadNodeRequest in = ReadOf("docs");
  ::tree::ReadNodeResponse out;
  rt::Error err = c->Call(rt::Background(), c->NewRequest("dovra.grpc.tree", "NodeProvider.ReadNode", &in), &out);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(server.Count("/tree.NodeProvider/ReadNode"), 4);
  // A retry that succeeds ends the loop.
  server.FailNext(2);
  // The new count takes the place of the failures left over from the first call. This call fails
  // twice and succeeds at its third attempt, which brings the total from 4 to 7.
  EXPECT_TRUE(c->Call(rt::Background(), c->NewRequest("dovra.grpc.tree", "NodeProvider.ReadNode", &in), &out).ok());
  EXPECT_EQ(server.Count("/tree.NodeProvider/ReadNode"), 7);
  // Errors of the service itself are not retried.
  in = ReadOf("missing");
  EXPECT_TRUE(rt::IsNotExist(c->Call(rt::Background(), c->NewRequest("dovra.grpc.tree", "NodeProvider.ReadNode", &in), &out)));
  // A single attempt more, 7 + 1, although the client allows three retries.
  EXPECT_EQ(server.Count("/tree.NodeProvider/ReadNode"), 8);
}

TEST_F(Micro, ARestartedNodeIsReachedAgainSoon) {
  RegisterServer();
  auto provider = tree::NewNodeProviderClient("dovra.grpc.tree", NewClient());
  ASSERT_TRUE(provider->ReadNode(rt::Background(), ReadOf("docs")));
  // The registry entry is not touched during the test, so the second server must take over exactly
  // this port to be found.
  const int port = server.Port();
  server.Shutdown();
  // Failures while it is away grow the channel's reconnection back-off.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(provider->ReadNode(rt::Background(), ReadOf("docs")));
  fakes::TreeServer again;
  ::tree::Node n;
  n.set_path("docs");
  // A different uuid shows that the answer comes from the new server.
  n.set_uuid("u-again");
  again.Put(n);
  ASSERT_TRUE(again.Start(port));
  const auto start = std::chrono::steady_clock::now();
  rt::Result<::tree::ReadNodeResponse> r;
  // A call made during the back-off fails, so the loop tries again after 100 ms. The 30 s only end
  // a hopeless wait; the requirement is the 15 s checked at the end.
  while (!(r = provider->ReadNode(rt::Background(), ReadOf("docs"))) && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->node().uuid(), "u-again");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(Micro, TimeoutsAndCancellation) {
  RegisterServer();
  auto c = NewClient();
  // A context that already ended never reaches the node.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Cancelled before the call, so the server's count below must stay at 0.
  cancel();
  ::tree::ReadNodeRequest in = ReadOf("docs");
  ::tree::ReadNodeResponse out;
  rt::Error err = c->Call(ctx, c->NewRequest("dovra.grpc.tree", "NodeProvider.ReadNode", &in), &out);
  EXPECT_TRUE(err.Is(rt::ErrCanceled())) << err.Message();
  EXPECT_EQ(server.Count("/tree.NodeProvider/ReadNode"), 0);

  // A stream ends when its context does, also while it waits.
  auto [sctx, scancel] = rt::WithCancel(rt::Background());
  auto s = tree::NewNodeProviderStreamerClient("dovra.grpc.tree", c)->ReadNodeStream(sctx);
  ASSERT_TRUE(s);
  // Without this wait the cancellation could come before the stream has reached the server, and
  // the test would not cover an open stream.
  ASSERT_TRUE(server.WaitForCall("/tree.NodeProviderStreamer/ReadNodeStream"));
  // The cancellation comes from a second thread because Recv blocks this one. Either may come
  // first, and the result is the same.
  std::thread stopper([&] { scancel(); });
  auto r = (*s)->Recv();
  // Joined before the assertions, since an ASSERT that returns while the thread is still joinable
  // would end the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(rt::ErrCanceled())) << r.error().Message();

  // JSON requests are refused by the gRPC kind.
  err = c->Call(rt::Background(), c->NewJsonRequest("dovra.grpc.tree", "NodeProvider.ReadNode", &in), &out);
  EXPECT_NE(err.Message().find("unsupported content type"), std::string::npos) << err.Message();
}

TEST_F(Micro, TransportSetUpRebuildsTheDefaults) {
  RegisterServer();
  auto before = rpc::DefaultClient();
  // The new default client and server stay in place after the test, as TearDown resets only the
  // registry.
  transportgrpc::Enable();
  auto c = rpc::DefaultClient();
  EXPECT_NE(c, before);
  EXPECT_EQ(c->Options().transport, transportgrpc::DefaultTransport());
  EXPECT_EQ(c->Options().wrappers.size(), 2u);  // made by NewClient
  EXPECT_EQ(rpc::DefaultServer()->Options().transport, transportgrpc::DefaultTransport());
  // The default client reaches the node through it, one channel per address.
  auto r = tree::NewNodeProviderClient("dovra.grpc.tree", c)->ReadNode(rt::Background(), ReadOf("docs"));
  ASSERT_TRUE(r) << r.error().Message();
  // Both calls must return the same channel object, so that clients sharing the transport also
  // share the connection.
  EXPECT_EQ(transportgrpc::DefaultTransport()->Channel(server.Address(), 1), transportgrpc::DefaultTransport()->Channel(server.Address(), 1));
}

TEST_F(Micro, RegisteredServerOptionsWin) {
  RegisterServerOption([] { return rpc::ServerVersion("registered"); });
  // NewServer puts the registered options after these. The version is therefore replaced, while
  // the name, which no registered option sets, is kept.
  auto s = NewServer({rpc::ServerVersion("mine"), rpc::ServerName("dovra.grpc.tree")});
  EXPECT_EQ(s->Options().version, "registered");
  EXPECT_EQ(s->Options().name, "dovra.grpc.tree");
}

TEST_F(Micro, StartupRegistryFallsBackToTheDefault) {
  EXPECT_EQ(DefaultStartupRegistry(), registry);
  auto startup = rpc::NewMemoryRegistry();
  SetDefaultStartupRegistry(startup);
  EXPECT_EQ(DefaultStartupRegistry(), startup);
  // The start-up registry is process-wide. Clearing it lets later tests see the default again.
  SetDefaultStartupRegistry(nullptr);
}

}  // namespace
}  // namespace tulvo::micro

/*
 * Runs the typed clients against a fake tree server over real gRPC on the loopback address, with
 * an in-memory registry to resolve service names. The fixture puts a recorder between the typed
 * clients and the gRPC client, so a test can look at both ends: what streams were opened with and
 * closed on this side, and which methods and requests arrived on the server's. Unary calls, server
 * streams and two-way streams are covered first, then the two ancestor listings, whose replies and
 * final status are scripted by path.
 */
#include "common/proto/tree/clients.h"

#include <gtest/gtest.h>

#include "common/micro/rpc/grpc/grpc.h"
#include "common/proto/runtime/message.h"
#include "rt/rpcerror.h"
#include "tests/fakes/treeserver/treeserver.h"

namespace tulvo::tree {
namespace {

// Without a uuid the node gets one derived from its path, "u-a/b" for "a/b" and "u-" for the empty
// path, so a test can tell from the uuid which node came back.
Node N(const std::string& path, const std::string& uuid = {}) {
  Node n;
  n.set_path(path);
  n.set_uuid(uuid.empty() ? "u-" + path : uuid);
  return n;
}

// Records the request bodies that streams are opened with and how many
// streams were closed, around the real client.
class recordingClient final : public rpc::ClientWrapper {
 public:
  using rpc::ClientWrapper::ClientWrapper;
  // Forwards to the real stream and counts its closing. It holds a plain pointer to the recorder's
  // counter, so the recorder must outlive the streams it hands out.
  struct counted final : rpc::Stream {
    counted(rpc::StreamPtr s, std::atomic<int>* n) : s(std::move(s)), closes(n) {}
    const rpc::Request& Request() const override { return s->Request(); }
    rt::Error Send(const rpc::Message& m) override { return s->Send(m); }
    rt::Error Recv(rpc::Message* m) override { return s->Recv(m); }
    rt::Error CloseSend() override { return s->CloseSend(); }
    rt::Error Close() override {
      // exchange returns the previous value, so closes counts closed streams, not calls to Close;
      // a repeated Close is still forwarded.
      if (!closed.exchange(true)) ++*closes;
      return s->Close();
    }
    std::atomic<bool> closed{false};
    rpc::StreamPtr s;
    std::atomic<int>* closes;
  };
  rt::Result<rpc::StreamPtr> Stream(const rt::Context& ctx, const rpc::Request& req, const rpc::CallOptionList& opts) override {
    // Taken before the call, so a stream that fails to open is recorded too. An empty message
    // prints as nothing, which leaves the "|" and the type name.
    openedWith.push_back(req.Body()->ShortDebugString() + "|" + req.Body()->GetTypeName());
    auto s = Inner()->Stream(ctx, req, opts);
    if (!s) return s;
    // Keeps the latest stream reachable for the test even after the typed stream that wraps it is
    // gone.
    last = std::make_shared<counted>(*s, &closes);
    return rpc::StreamPtr(last);
  }
  std::shared_ptr<counted> last;
  std::vector<std::string> openedWith;
  std::atomic<int> closes{0};
};

class TreeClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to run before its port is registered below. An ASSERT that fails in SetUp
    // keeps the test body from running.
    ASSERT_TRUE(server.Start());
    rpc::Service s;
    s.name = "dovra.grpc.tree";
    s.nodes.push_back({"n1", "127.0.0.1", server.Port(), {}});
    ASSERT_TRUE(registry->Register(s).ok());
    // The gRPC client shares the test's registry, so services registered later can be found by it
    // as well.
    recorder = std::make_shared<recordingClient>(rpc::NewGrpcClient({rpc::WithRegistry(registry)}));
    server.Put(N("a"));
    server.Put(N("a/b"));
    server.Put(N("a/b/c"));
  }
  fakes::TreeServer server;
  rpc::RegistryPtr registry = rpc::NewMemoryRegistry();
  std::shared_ptr<recordingClient> recorder;
  rt::Context ctx = rt::Background();
};

TEST_F(TreeClients, UnaryCallsReachTheirMethodPaths) {
  auto provider = NewNodeProviderClient("dovra.grpc.tree", recorder);
  auto receiver = NewNodeReceiverClient("dovra.grpc.tree", recorder);
  ReadNodeRequest read;
  *read.mutable_node() = N("a/b");
  CreateNodeRequest create;
  *create.mutable_node() = N("a/new");
  UpdateNodeRequest update;
  *update.mutable_from() = N("a/new");
  *update.mutable_to() = N("a/moved");
  DeleteNodeRequest del;
  *del.mutable_node() = N("a/moved");

  // The calls report success as an empty error, so one comparison covers both a failed call and a
  // wrong answer. Their order matters: "a/new" is created, then moved to "a/moved", which is then
  // deleted.
  struct Case {
    std::function<rt::Error()> call;
    std::string path;
  } cases[] = {
      {[&] { auto r = provider->ReadNode(ctx, read); return r ? (r->node().uuid() == "u-a/b" ? rt::Error{} : rt::Error::New("wrong node")) : r.error(); },
       "/tree.NodeProvider/ReadNode"},
      {[&] { auto r = receiver->CreateNode(ctx, create); return r ? rt::Error{} : r.error(); }, "/tree.NodeReceiver/CreateNode"},
      {[&] { auto r = receiver->UpdateNode(ctx, update); return r ? rt::Error{} : r.error(); }, "/tree.NodeReceiver/UpdateNode"},
      {[&] { auto r = receiver->DeleteNode(ctx, del); return r ? (r->success() ? rt::Error{} : rt::Error::New("no success")) : r.error(); },
       "/tree.NodeReceiver/DeleteNode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.call().Message(), "");
    // The calls are synchronous, so the last one the server recorded belongs to this case.
    EXPECT_EQ(server.Calls().back().method, c.path);
  }
  // A failed call gives no response and the server's record, unchanged.
  read.mutable_node()->set_path("a/moved");
  // Asks for the path that the last case above deleted.
  auto missing = provider->ReadNode(ctx, read);
  ASSERT_FALSE(missing);
  rt::RPCError rec = rt::ParseRPCError(missing.error());
  EXPECT_EQ(rec.Id, "not.found");
  EXPECT_EQ(rec.Code, 404);
  EXPECT_EQ(rec.Detail, "node not found: a/moved");
  EXPECT_TRUE(rt::IsNotExist(missing.error()));
}

TEST_F(TreeClients, ServiceNameDefaultsToTree) {
  ReadNodeRequest read;
  *read.mutable_node() = N("a");
  // Only "dovra.grpc.tree" is registered: the empty name asks for "tree".
  auto r = NewNodeProviderClient("", recorder)->ReadNode(ctx, read);
  ASSERT_FALSE(r);
  rt::RPCError rec = rt::ParseRPCError(r.error());
  EXPECT_EQ(rec.Id, rpc::ClientErrorId);
  EXPECT_EQ(rec.Code, 404);
  // The detail names the service that was looked up, which shows that the empty name was replaced
  // by "tree".
  EXPECT_NE(rec.Detail.find("service tree"), std::string::npos) << rec.Detail;

  // The same server is registered a second time under the default name, so the read can now
  // succeed without naming a service.
  rpc::Service s;
  s.name = "tree";
  s.nodes.push_back({"n2", "127.0.0.1", server.Port(), {}});
  ASSERT_TRUE(registry->Register(s).ok());
  auto again = NewNodeProviderClient("", rpc::NewGrpcClient({rpc::WithRegistry(registry)}))->ReadNode(ctx, read);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(TreeClients, ServerStreamsOpenEmptyAndSendTheRequestFirst) {
  auto provider = NewNodeProviderClient("dovra.grpc.tree", recorder);
  ListNodesRequest req;
  *req.mutable_node() = N("a");
  req.set_recursive(true);
  auto s = provider->ListNodes(ctx, req);
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::string> paths;
  // The error that ends the loop must be the normal end of the stream; any other is reported, and
  // the paths read so far are still compared.
  while (true) {
    auto r = (*s)->Recv();
    if (!r) {
      EXPECT_TRUE(r.error().Is(rt::ErrEOF())) << r.error().Message();
      break;
    }
    paths.push_back(r->node().path());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b", "a/b/c"}));
  // Nothing stands before the "|", so the stream was opened with an empty request. The filled one
  // appears further down as the single message the server received.
  EXPECT_EQ(recorder->openedWith, (std::vector<std::string>{"|tree.ListNodesRequest"}));
  // The stream keeps its own copy of the opening request.
  EXPECT_EQ(recorder->last->Request().Body()->GetTypeName(), "tree.ListNodesRequest");
  auto calls = server.Calls();
  EXPECT_EQ(calls.back().method, "/tree.NodeProvider/ListNodes");
  EXPECT_EQ(calls.back().requests, (std::vector<std::string>{runtime::String(req)}));

  // The change stream is a server stream too.
  StreamChangesRequest changes;
  changes.set_rootpath("a/b");
  auto events = NewNodeChangesStreamerClient("dovra.grpc.tree", recorder)->StreamChanges(ctx, changes);
  ASSERT_TRUE(events);
  std::vector<std::string> targets;
  // Any error ends this loop, so the comparison of targets is what shows that the events arrived.
  // The root path itself is among them.
  for (auto e = (*events)->Recv(); e; e = (*events)->Recv()) targets.push_back(e->target().path());
  EXPECT_EQ(targets, (std::vector<std::string>{"a/b", "a/b/c"}));
  EXPECT_EQ(server.Calls().back().method, "/tree.NodeChangesStreamer/StreamChanges");
}

TEST_F(TreeClients, TwoWayStreamSendsNothingUntilTheCallerDoes) {
  auto s = NewNodeProviderStreamerClient("dovra.grpc.tree", recorder)->ReadNodeStream(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  // Opening does not wait for the server, so the test must do so before it looks at the recorded
  // calls.
  ASSERT_TRUE(server.WaitForCall("/tree.NodeProviderStreamer/ReadNodeStream"));
  EXPECT_TRUE(server.Calls().back().requests.empty());
  // Sends and receives in turn on one stream; the uuid shows that each answer belongs to the
  // request just sent.
  for (const char* path : {"a/b/c", "a"}) {
    ReadNodeRequest req;
    *req.mutable_node() = N(path);
    ASSERT_TRUE((*s)->Send(req).ok());
    auto r = (*s)->Recv();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->node().uuid(), std::string("u-") + path);
  }
  // Both requests are recorded under one call, so the stream was reused rather than reopened.
  EXPECT_EQ(server.Calls().back().requests.size(), 2u);
  EXPECT_TRUE((*s)->Close().ok());
}

TEST_F(TreeClients, AncestorsList) {
  auto provider = NewNodeProviderClient("dovra.grpc.tree", recorder);
  // The node with the empty path checks that a reply is kept because it has a node, not because
  // the node has a path.
  server.Script("x/y/z", {{N("x/y"), N("x"), N("")}, grpc::Status::OK});
  auto list = BuildAncestorsList(ctx, *provider, N("x/y/z"));
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> uuids;
  for (const auto& n : *list) uuids.push_back(n->uuid());
  EXPECT_EQ(uuids, (std::vector<std::string>{"u-x/y", "u-x", "u-"}));
  // The request text proves that the ancestors flag was sent; the scripted replies alone would
  // not.
  EXPECT_NE(server.Calls().back().requests.at(0).find("Ancestors: true"), std::string::npos);
  EXPECT_EQ(recorder->closes.load(), 1);

  // Two nodes arrive before the failure, yet the result must be the error and not a partial list.
  server.Script("x/y/z", {{N("x/y"), N("x")}, grpc::Status(grpc::StatusCode::INTERNAL, "index broke")});
  auto failed = BuildAncestorsList(ctx, *provider, N("x/y/z"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(rt::ParseRPCError(failed.error()).Detail, "index broke");
  // The count goes from 1 to 2, so the stream is closed on the failing path as well.
  EXPECT_EQ(recorder->closes.load(), 2);
}

TEST_F(TreeClients, AncestorsListOrParentWalksUp) {
  auto provider = NewNodeProviderClient("dovra.grpc.tree", recorder);
  const grpc::Status broken(grpc::StatusCode::INTERNAL, "broken");
  // Two levels fail and the third answers, so the result must come from "a", two steps above the
  // requested path.
  server.Script("a/b/c", {{}, broken});
  server.Script("a/b", {{}, broken});
  server.Script("a", {{N("root")}, grpc::Status::OK});
  auto list = BuildAncestorsListOrParent(ctx, *provider, N("a/b/c"));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0)->path(), "root");

  // Failing at every level ends at the one-segment path, with no error;
  // a rooted path walks down to the empty path.
  for (const char* p : {"/x/y", "/x", ""}) server.Script(p, {{}, broken});
  // Marks where the new calls begin, so that requests made by the first half of the test are left
  // out.
  const size_t before = server.Calls().size();
  auto none = BuildAncestorsListOrParent(ctx, *provider, N("/x/y"));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto calls = server.Calls();
  std::vector<std::string> asked;
  for (size_t i = before; i < calls.size(); ++i) asked.push_back(calls[i].requests.at(0));
  // "/x/y" splits into "", "x" and "y", which gives three rounds: "/x/y", "/x" and the empty path.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_NE(asked[0].find("Path: \"/x/y\""), std::string::npos) << asked[0];
  EXPECT_NE(asked[1].find("Path: \"/x\""), std::string::npos) << asked[1];
  // A field with its default value is left out of the printed request, so a missing "Path:" is how
  // the empty path shows.
  EXPECT_EQ(asked[2].find("Path:"), std::string::npos) << asked[2];
}

}  // namespace
}  // namespace tulvo::tree

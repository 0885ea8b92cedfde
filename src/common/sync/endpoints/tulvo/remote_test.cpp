/*
 * Drives remote endpoints against fake document servers that the tests start themselves, and
 * judges the result from both sides: what the endpoint returns, and what the server stored or
 * recorded. Tests built on the fixture share one setup, a server with the folder personal/docs and
 * an endpoint rooted there with short delays; the others start their own server because they vary
 * its discovery document, transport or certificate. Detected ports live in a process-wide map, so
 * the discovery, pinning and refused-stream tests clear it first. Outcomes of writes and streams
 * arrive over channels, and are awaited before the server's state is read.
 */
#include "common/sync/endpoints/tulvo/remote.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/proto/tree/node.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "rt/rpcerror.h"
#include "rt/select.h"
#include "tests/fakes/docserver/docserver.h"

namespace tulvo::tulvo {
namespace {

using fakes::DocServer;

constexpr int64_t kFarFuture = 4102444800;

// A connection made with the fake server's first token.
RemoteConfig withToken(const std::string& url, bool skipVerify = true) {
  RemoteConfig c;
  c.Url = url;
  c.IdToken = "token-0";
  c.ExpiresAt = kFarFuture;
  c.SkipVerify = skipVerify;
  return c;
}

// A missing key reads as an empty string, so comparing with a non-empty value fails the test
// cleanly instead of dereferencing the end iterator.
std::string meta(const DocServer::GrpcRecord& r, const std::string& key) {
  auto it = r.metadata.find(key);
  return it == r.metadata.end() ? "" : it->second;
}

// GoogleTest builds a new fixture object for each test, so nodes, call records and counts from one
// test never leak into the next. The server is a member and the endpoints are locals of the test
// body, so those endpoint handles are released while the server still exists.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no fixture test runs
    // against a server that did not start.
    ASSERT_EQ(server.StartError(), "");
    server.PutFolder("personal/docs");
  }
  RemoteConfig config() const {
    RemoteConfig c = withToken(server.URL());
    // The first test looks for this value under "x-dovra-grpc-user-agent" in the gRPC metadata,
    // not under the header name given here.
    c.CustomHeaders = {{"User-Agent", "tulvo-sync/0.9.2"}};
    return c;
  }
  std::shared_ptr<Remote> make(const std::string& root = "personal/docs", Options o = {}) {
    auto ep = NewRemote(config(), root, o);
    Timing t;
    // The watch test relies on this value: it expects at least 200 ms between a dropped stream and
    // the next connection. Change both together.
    t.reconnectDelay = std::chrono::milliseconds(200);
    t.folderCheckTick = std::chrono::milliseconds(50);
    t.folderCheckTimeout = std::chrono::seconds(2);
    ep->SetTiming(t);
    return ep;
  }
  static ::tree::Node file(const std::string& path, const std::string& etag, int64_t size = 3) {
    ::tree::Node n;
    n.set_path(path);
    n.set_type(::tree::NodeType::LEAF);
    n.set_etag(etag);
    n.set_size(size);
    return n;
  }
  // Runs a whole upload and returns the first error met. Close must come before the two receives,
  // since it marks the end of the content. A writeErr channel that yields no value counts as
  // success, which is why value_or supplies an empty error.
  rt::Error upload(Remote& ep, const std::string& path, const std::string& content) {
    auto w = ep.GetWriterOn(rt::Background(), path, static_cast<int64_t>(content.size()));
    if (!w) return w.error();
    if (auto r = w->out->Write(content); !r.err.ok()) return r.err;
    if (auto e = w->out->Close(); !e.ok()) return e;
    (void)w->writeDone.Recv();  // only the end of the write is awaited
    return w->writeErr.Recv().value_or(rt::Error{});
  }

  DocServer server;
};

TEST_F(RemoteTest, LoadNodeRootsPathsAndCarriesTheConnectionMetadata) {
  server.PutNode(file("personal/docs/a/b.txt", "e1", 2048));
  auto ep = make();
  auto n = ep->LoadNode(rt::Background(), "a/b.txt");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ((*n)->path(), "a/b.txt");
  EXPECT_FALSE((*n)->metastore().contains("RecursiveChildrenSize"));
  // The test never stores the folder "a" itself, just the file below it. Its recursive size of
  // 2048 is therefore that one file's size, while the file's own node must carry no such entry.
  auto folder = ep->LoadNode(rt::Background(), "a");
  ASSERT_TRUE(folder);
  int64_t size = 0;
  ASSERT_TRUE(tree::GetMeta(**folder, "RecursiveChildrenSize", size).ok());
  EXPECT_EQ(size, 2048);

  auto calls = server.GrpcCalls();
  ASSERT_FALSE(calls.empty());
  // The folder was loaded after the file, so the last record is the read of "a". Requests are kept
  // as raw message bytes, hence the substring search for the rooted path.
  const auto& last = calls.back();
  EXPECT_EQ(last.method, "/tree.NodeProvider/ReadNode");
  EXPECT_NE(last.requests.front().find("personal/docs/a"), std::string::npos);
  EXPECT_EQ(meta(last, "x-dovra-bearer"), "token-0");
  EXPECT_EQ(meta(last, "x-dovra-client-uuid"), ep->ClientUUID());
  EXPECT_EQ(meta(last, "x-dovra-grpc-user-agent"), "tulvo-sync/0.9.2");
  // One dial of the HTTPS address pinned the certificates for every call.
  EXPECT_EQ(ep->Certs()->Dials(), 1);

  auto missing = ep->LoadNode(rt::Background(), "nope");
  ASSERT_FALSE(missing);
  // The message names the path as the server knows it, root included, while successful loads
  // return paths relative to the root.
  EXPECT_EQ(missing.error().Message(), "node not found: personal/docs/nope");

  auto info = ep->GetEndpointInfo();
  EXPECT_EQ(info.URI, server.URL() + "/personal/docs");
  EXPECT_TRUE(info.IsAsynchronous);
  EXPECT_EQ(info.Ignores, std::vector<std::string>{".dovra"});
}

TEST_F(RemoteTest, ConnectionErrorsAreExplained) {
  auto ep = make();
  // A token the server refuses.
  RemoteConfig bad = config();
  bad.IdToken = "nobody";
  // A refresh takes over just the token fields, which makes it a handy way to break and later
  // restore the authorization of an endpoint that already works.
  ep->RefreshRemoteConfig(bad);
  auto n = ep->LoadNode(rt::Background(), "x");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "cannot connect (authorization error 401) : invalid or missing token");
  struct Case {
    rt::RPCError rec;
    std::string want;
  } cases[] = {
      {{"micro.client", 408, "call timeout", "Request Timeout"}, "cannot connect (408 Timeout): the gRPC port may not be correctly opened in the server"},
      {{"x", 500, "dial: connection refused", ""}, "cannot connect (connection refused): there may be an issue with the SSL certificate"},
      {{"x", 403, "forbidden", ""}, "cannot connect (authorization error 403) : forbidden"},
      {{"x", 500, "boom", ""}, "boom"},
  };
  // The using-declaration makes the inherited static function callable from the test. No Peek
  // object is ever created.
  struct Peek : Abstract {
    using Abstract::parseMicroErrors;
  };
  // The table covers both ways an error is recognised: 408 and 403 by their code, the refused
  // connection by its text although its code is 500. The last entry, also a 500 but with unknown
  // text, must come through unchanged as "boom".
  for (const auto& c : cases) EXPECT_EQ(Peek::parseMicroErrors(rt::NewRPCError(c.rec)).Message(), c.want);
}

TEST_F(RemoteTest, WalkSkipsTemporaryFilesAndMarksFolders) {
  server.PutNode(file("personal/docs/a.txt", "e1"));
  // This etag value is what makes the walk leave the file out; the expected map below has no
  // b.txt.
  server.PutNode(file("personal/docs/b.txt", "temporary"));
  server.PutFolder("personal/docs/sub");
  ::tree::Node ws;
  ws.set_path("personal/docs/ws");
  ws.set_type(::tree::NodeType::COLLECTION);
  (void)tree::SetMeta(ws, "ws_scope", std::string("ROOT"));  // strings always encode
  server.PutNode(ws);
  std::map<std::string, std::string> seen;
  auto ep = make();
  auto err = ep->Walk([&](const std::string& p, const model::NodePtr& n, const rt::Error&) { seen[p] = n->etag(); }, "", true);
  ASSERT_TRUE(err.ok()) << err.Message();
  // Folders and workspaces are reported with the etag "-1" in place of a content hash, and paths
  // are relative to the endpoint's root.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a.txt", "e1"}, {"sub", "-1"}, {"ws", "-1"}}));
  // Browse-only: a workspace not flagged as syncable is left out.
  Options browse;
  browse.BrowseOnly = true;
  auto b = make("personal/docs", browse);
  // The map is shared by both walks, so without this the "ws" found by the first one would still
  // be there and the count below would be wrong.
  seen.clear();
  ASSERT_TRUE(b->Walk([&](const std::string& p, const model::NodePtr& n, const rt::Error&) { seen[p] = n->etag(); }, "", false).ok());
  EXPECT_EQ(seen.count("ws"), 0u);
  EXPECT_EQ(seen.count("sub"), 1u);
  // Cached branches: a path given twice is walked once.
  int before = server.Count("/tree.NodeProvider/ListNodes");
  auto cached = ep->GetCachedBranches(rt::Background(), {"sub", "sub"});
  EXPECT_EQ(server.Count("/tree.NodeProvider/ListNodes") - before, 1);
  ASSERT_TRUE(cached);
}

TEST_F(RemoteTest, WritesReadsMovesAndDeletes) {
  auto ep = make();
  ASSERT_TRUE(upload(*ep, "a.txt", "hello").ok());
  EXPECT_EQ(server.Object("personal/docs/a.txt").value_or(""), "hello");
  auto r = ep->GetReaderOn("a.txt");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(rt::ReadAll(**r).data, "hello");
  // The upload's change carries the endpoint's client uuid (the echo).
  auto b = server.Broadcasts();
  ASSERT_FALSE(b.empty());
  // The watch compares this uuid with the endpoint's own to recognise changes it caused itself.
  // The lookup throws if the key is absent, which also fails the test.
  EXPECT_EQ(b.back().metadata().at("X-Dovra-Client-Uuid"), ep->ClientUUID());

  // A writer whose context ended before Close stores nothing.
  auto c = rt::WithCancel(rt::Background());
  // Five bytes are announced and three are written before the cancel, so the upload is incomplete
  // when Close is called.
  auto w = ep->GetWriterOn(c.ctx, "cancelled.txt", 5);
  ASSERT_TRUE(w);
  (void)w->out->Write(std::string("hel"));  // the cancel below decides the outcome
  c.cancel();
  (void)w->out->Close();  // cancelled: the test checks what the server kept
  (void)w->writeDone.Recv();  // only the end of the write is awaited
  // Here the channel must deliver a real error, because an empty receive would be turned into
  // success and fail the check. Waiting for writeDone first ensures the server is examined after
  // the write has ended.
  EXPECT_FALSE(w->writeErr.Recv().value_or(rt::Error{}).ok());
  EXPECT_FALSE(server.Object("personal/docs/cancelled.txt"));

  // ".dovra" never reaches the server.
  auto noop = ep->GetWriterOn(rt::Background(), "x/.dovra", 36);
  ASSERT_TRUE(noop);
  // The writer reports the three bytes as accepted although nothing is sent, so a caller copying
  // content sees a normal write. Its writeDone yields no value.
  EXPECT_EQ(noop->out->Write(std::string("abc")).n, 3u);
  EXPECT_FALSE(noop->writeDone.Recv());
  // Both deletes below must succeed without a DeleteNode call: one names the ignored file, the
  // other a file the server does not have. Comparing with this count proves that nothing was sent.
  int deletes = server.Count("/tree.NodeReceiver/DeleteNode");
  EXPECT_TRUE(ep->DeleteNode(rt::Background(), "x/.dovra").ok());
  EXPECT_TRUE(ep->DeleteNode(rt::Background(), "gone.txt").ok());
  EXPECT_EQ(server.Count("/tree.NodeReceiver/DeleteNode"), deletes);

  ASSERT_TRUE(ep->MoveNode(rt::Background(), "a.txt", "b.txt").ok());
  EXPECT_TRUE(server.Node("personal/docs/b.txt"));
  EXPECT_FALSE(server.Node("personal/docs/a.txt"));
  ASSERT_TRUE(ep->DeleteNode(rt::Background(), "b.txt").ok());
  EXPECT_FALSE(server.Node("personal/docs/b.txt"));
  EXPECT_FALSE(ep->ComputeChecksum(std::make_shared<::tree::Node>()).ok());
}

TEST_F(RemoteTest, AnEndedEndpointContextEndsItsWalksAndReads) {
  auto stop = rt::WithCancel(rt::Background());
  Options o;
  o.Context = stop.ctx;
  auto ep = make("personal/docs", o);
  ASSERT_TRUE(upload(*ep, "a.txt", "hello").ok());
  auto walk = [&] { return ep->Walk([](const std::string&, const model::NodePtr&, const rt::Error&) {}, "", true); };
  ASSERT_TRUE(walk().ok());
  // Opening and reading can each fail, and either one counts as a failed read, so the test does
  // not depend on the point at which the ended context is noticed.
  auto read = [&] {
    auto r = ep->GetReaderOn("a.txt");
    if (!r) return r.error();
    auto all = rt::ReadAll(**r);
    (void)(*r)->Close();  // the read's own result is what counts
    return all.err;
  };
  // Walk and read must both work before the stop; otherwise their later failures would say nothing
  // about the context.
  ASSERT_TRUE(read().ok());

  // The task's stop: nothing the endpoint starts on its own goes out.
  stop.cancel();
  EXPECT_FALSE(walk().ok());
  EXPECT_FALSE(read().ok());
}

TEST_F(RemoteTest, ManyWritersAtOnceUploadOnTheEndpointsFixedWorkers) {
  auto ep = make();
  // Three times as many writers as workers, so that uploads have to queue if the limit holds.
  constexpr int kWriters = 3 * static_cast<int>(proc::kUploadWorkers);
  std::vector<std::thread> writers;
  std::atomic<int> stored{0};
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop variable changes while the threads run. The
    // endpoint and the counter are captured by reference, which is valid because the threads are
    // joined before the test ends.
    writers.emplace_back([&, i] {
      if (upload(*ep, "many/f" + std::to_string(i), "content " + std::to_string(i)).ok()) ++stored;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(stored.load(), kWriters);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(server.Object("personal/docs/many/f" + std::to_string(i)).value_or("<none>"), "content " + std::to_string(i));
  }
  EXPECT_GE(ep->PeakUploads(), 1u);
  // The peak is the largest number of uploads seen at once, and it must not exceed the worker
  // count even with three times as many callers.
  EXPECT_LE(ep->PeakUploads(), proc::kUploadWorkers);
}

TEST_F(RemoteTest, SessionQueuesFolderCreationsAndKeepsThemWhenAFlushFails) {
  auto ep = make();
  auto s = ep->StartSession(rt::Background(), nullptr, false);
  ASSERT_TRUE(s);
  // The parent "f1" is queued before its child "f1/f2". The queue keeps this order, and the check
  // on requests[1] below depends on it.
  for (auto name : {"f1", "f1/f2", "f3"}) {
    auto n = std::make_shared<::tree::Node>();
    n->set_path(name);
    n->set_type(::tree::NodeType::COLLECTION);
    ASSERT_TRUE(ep->CreateNode(rt::Background(), n, false).ok());
  }
  // With a session open, CreateNode succeeds without contacting the server: neither the stream nor
  // the single-node method has been called yet.
  EXPECT_EQ(server.Count("/tree.NodeReceiverStream/CreateNodeStream"), 0);
  EXPECT_EQ(server.Count("/tree.NodeReceiver/CreateNode"), 0);

  RemoteConfig bad = config();
  bad.IdToken = "nobody";
  ep->RefreshRemoteConfig(bad);
  // The refused token makes the send fail before the server confirms anything, so the whole queue
  // of three must remain for the next flush.
  EXPECT_FALSE(ep->FlushSession(rt::Background(), (*s)->uuid()).ok());
  EXPECT_EQ(ep->QueuedCreates(), 3u);

  ep->RefreshRemoteConfig(config());
  // Taken before the flush, so the difference of 3 checked after the upload covers both steps: one
  // read for each of f1, f1/f2 and f3.
  int reads = server.Count("/tree.NodeProvider/ReadNode");
  ASSERT_TRUE(ep->FlushSession(rt::Background(), (*s)->uuid()).ok());
  EXPECT_EQ(ep->QueuedCreates(), 0u);
  auto calls = server.GrpcCalls();
  ASSERT_EQ(calls.back().method, "/tree.NodeReceiverStream/CreateNodeStream");
  ASSERT_EQ(calls.back().requests.size(), 3u);
  EXPECT_NE(calls.back().requests[1].find("personal/docs/f1/f2"), std::string::npos);
  EXPECT_TRUE(server.Node("personal/docs/f3"));
  // The next upload first checks that the three folders are readable.
  ASSERT_TRUE(upload(*ep, "f3/x.txt", "x").ok());
  EXPECT_EQ(server.Count("/tree.NodeProvider/ReadNode") - reads, 3);
  ASSERT_TRUE(ep->FinishSession(rt::Background(), (*s)->uuid()).ok());
  // No session: a creation goes out at once.
  auto n = std::make_shared<::tree::Node>();
  n->set_path("direct");
  n->set_type(::tree::NodeType::COLLECTION);
  ASSERT_TRUE(ep->CreateNode(rt::Background(), n, false).ok());
  EXPECT_TRUE(server.Node("personal/docs/direct"));

  // Results come back under the caller's keys, not under paths. A missing node is an error of its
  // own entry, here a 404 for "k2", and leaves the overall error empty.
  auto bulk = ep->BulkLoadNodes(rt::Background(), {{"k1", "direct"}, {"k2", "missing"}});
  ASSERT_TRUE(bulk.err.ok()) << bulk.err.Message();
  ASSERT_TRUE(bulk.nodes["k1"].node);
  EXPECT_EQ(bulk.nodes["k1"].node->path(), "direct");
  EXPECT_EQ(rt::ParseRPCError(bulk.nodes["k2"].err).Code, 404);
}

TEST_F(RemoteTest, RefreshedTokenReachesTheNextCall) {
  auto ep = make();
  ASSERT_TRUE(ep->LoadNode(rt::Background(), "").has_value());
  // The server has to accept the new token before the endpoint switches to it, or the second load
  // would be refused.
  server.AcceptToken("token-1");
  RemoteConfig next = config();
  next.IdToken = "token-1";
  next.Url = "https://elsewhere.invalid";  // not taken
  ep->RefreshRemoteConfig(next);
  ASSERT_TRUE(ep->LoadNode(rt::Background(), "").has_value());
  EXPECT_EQ(meta(server.GrpcCalls().back(), "x-dovra-bearer"), "token-1");
  EXPECT_EQ(ep->Config().Url, server.URL());
}

TEST(Discovery, DocumentsAndFailures) {
  resetDetectedGrpcPorts();
  DocServer s;
  ASSERT_EQ(s.StartError(), "");
  // Builds a new configuration with its own pins on every call, so no case depends on certificates
  // fetched by an earlier one.
  auto cfg = [&] {
    sdk::SdkConfig c;
    c.Url = s.URL();
    c.SkipVerify = true;
    c.Pins = std::make_shared<sdk::ServerCerts>(c.Url, true);
    return c;
  };
  // Of "8443,8080" the part before the comma is taken. A document without a grpc entry, or one
  // that is not JSON, falls back to the URL's port. "abc" is returned as it stands, and a 404 is
  // an error, not a fallback.
  struct Case {
    int status;
    std::string body;
    std::string port;  // empty: an error
  } cases[] = {
      {200, R"({"Endpoints":{"grpc":"8443,8080"}})", "8443"},
      {200, "{}", std::to_string(s.HttpPort())},
      {200, R"({"Endpoints":{"rest":"1"}})", std::to_string(s.HttpPort())},
      {200, "not json", std::to_string(s.HttpPort())},
      {200, R"({"Endpoints":{"grpc":"abc"}})", "abc"},
      {404, "{}", ""},
  };
  for (const auto& c : cases) {
    s.SetDiscovery(c.status, c.body);
    // Reload is forced because the cases share one host and URL port; the map would otherwise
    // answer with the port of an earlier case.
    auto hp = detectGrpcPort(cfg(), true);
    if (c.port.empty()) {
      ASSERT_FALSE(hp) << c.body;
      EXPECT_EQ(hp.error().Message(), "cannot connect to discovery endpoint");
    } else {
      ASSERT_TRUE(hp) << c.body << ": " << hp.error().Message();
      EXPECT_EQ(hp->host, "127.0.0.1");
      EXPECT_EQ(hp->port, c.port) << c.body;
    }
  }
  // A port that is not a number registers the node with port 0.
  s.SetDiscovery(200, R"({"Endpoints":{"grpc":"abc"}})");
  resetDetectedGrpcPorts();
  auto reg = DynamicRegistry::NewDynamicRegistry(cfg());
  auto svc = reg->Micro->GetService(RemoteTulvoServiceName);
  ASSERT_TRUE(svc);
  // The text "abc" passes through detection, and the registry is where it becomes a number. The
  // service is still registered, so the look-up succeeds.
  EXPECT_EQ(svc->front().nodes.front().port, 0);

  // Once detected, a host and port is not asked again; another port of the
  // same host is another server.
  s.SetDiscovery(200, R"({"Endpoints":{"grpc":"8443,8080"}})");
  resetDetectedGrpcPorts();
  auto requests = [&] {
    int n = 0;
    for (const auto& r : s.HttpRequests()) n += r.target == "/a/config/discovery";
    return n;
  };
  int before = requests();
  ASSERT_TRUE(detectGrpcPort(cfg(), false));
  ASSERT_TRUE(detectGrpcPort(cfg(), false));
  // The first call asks the server and fills the map, and the second is answered from the map, so
  // two calls cost one request.
  EXPECT_EQ(requests() - before, 1);
  sdk::SdkConfig other = cfg();
  // Same host, but URL port 1. If the map were keyed by host alone, the 8443 just detected would
  // be returned and this call would succeed.
  other.Url = "https://127.0.0.1:1";
  other.Pins = std::make_shared<sdk::ServerCerts>(other.Url, true);
  EXPECT_FALSE(detectGrpcPort(other, false));

  // A failed discovery is the error of every later call.
  s.SetDiscovery(404, "{}");
  // Without the reset, the port remembered from the checks above could hide the 404 from the new
  // endpoint.
  resetDetectedGrpcPorts();
  RemoteConfig rc = withToken(s.URL());
  // Construction itself reports nothing; the failed discovery is kept by the registry and surfaces
  // in the first LoadNode.
  auto ep = NewRemote(rc, "personal");
  auto n = ep->LoadNode(rt::Background(), "");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "cannot connect to discovery endpoint");
  // An empty registry without detection error.
  auto empty = std::make_shared<DynamicRegistry>();
  EXPECT_EQ(empty->parseNotFound(rpc::ClientError(404, "service dovra.gateway.grpc: not found")).Message(),
            "cannot initiate gRPC client to server, please check your configuration");
  // Bad URLs are configuration errors.
  sdk::SdkConfig badUrl;
  // The port is not numeric, so the URL is rejected while parsing, and the error must be
  // recognisable as one of configuration.
  badUrl.Url = "https://host:port";
  auto b = detectGrpcPort(badUrl, false);
  ASSERT_FALSE(b);
  EXPECT_TRUE(model::HasConfigError(b.error()));
  EXPECT_TRUE(b.error().Message().starts_with("cannot parse url: ")) << b.error().Message();
}

TEST(PlainHttp, ReachesTheServerWithoutTLS) {
  fakes::DocServerOptions o;
  o.tls = false;
  DocServer s(o);
  ASSERT_EQ(s.StartError(), "");
  s.PutFolder("p");
  RemoteConfig rc = withToken(s.URL(), false);
  auto ep = NewRemote(rc, "p");
  // A plain http endpoint has no certificates to pin, so there is no certificate object at all.
  // Callers of Certs() must expect null.
  EXPECT_FALSE(ep->Certs());
  auto w = ep->GetWriterOn(rt::Background(), "f.txt", 3);
  ASSERT_TRUE(w);
  (void)w->out->Write(std::string("abc"));  // the test checks what the server kept
  (void)w->out->Close();  // the test checks what the server kept
  (void)w->writeDone.Recv();  // only the end of the write is awaited
  EXPECT_TRUE(w->writeErr.Recv().value_or(rt::Error{}).ok());
  // The write goes through the gateway and the load below through gRPC, so both routes are shown
  // to work without TLS.
  EXPECT_EQ(s.Object("p/f.txt").value_or(""), "abc");
  auto n = ep->LoadNode(rt::Background(), "f.txt");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ((*n)->etag(), "900150983cd24fb0d6963f7d28e17f72");
}

// A certificate changed behind a pinned one is refused once; the failed
// handshake makes the endpoint pin again.
TEST(Pinning, AFailedHandshakeMakesTheEndpointPinAgain) {
  resetDetectedGrpcPorts();
  auto first = std::make_unique<DocServer>();
  ASSERT_EQ(first->StartError(), "");
  first->PutFolder("p");
  // The second server must answer on the same two ports, so that the endpoint sees the same
  // address with another certificate.
  const int httpPort = first->HttpPort(), grpcPort = first->GrpcPort();
  RemoteConfig rc = withToken(first->URL());
  auto ep = NewRemote(rc, "p");
  ASSERT_TRUE(ep->LoadNode(rt::Background(), "").has_value());
  auto pinned = ep->Certs()->PEM();
  ASSERT_TRUE(pinned);
  // The first server has to be gone before the second can bind its ports.
  first.reset();

  fakes::DocServerOptions o;
  o.httpPort = httpPort;
  o.grpcPort = grpcPort;
  DocServer second(o);
  ASSERT_EQ(second.StartError(), "");
  second.PutFolder("p");
  // Guards the test's premise: with an equal certificate there would be no failed handshake to
  // observe.
  ASSERT_NE(second.CertPEM(), *pinned);
  auto refused = ep->LoadNode(rt::Background(), "");
  ASSERT_FALSE(refused);
  auto again = ep->LoadNode(rt::Background(), "");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ep->Certs()->PEM().value_or(""), second.CertPEM());
  // One dial for the first pin and one after the refusal. The refused call is not retried by
  // itself; the caller's next call gets through.
  EXPECT_EQ(ep->Certs()->Dials(), 2);
}

// ---- change stream ------------------------------------------------------------

template <class T>
std::optional<T> recvWithin(const rt::Chan<T>& ch, rt::Duration d = std::chrono::seconds(20)) {
  std::optional<T> v;
  rt::Select s;
  s.Recv(ch, v).After(d);
  // Index 0 is the receive and anything else is the timeout. A closed channel also completes the
  // receive but leaves v empty, so callers cannot tell it from a timeout.
  if (s.Wait() != 0) return std::nullopt;
  return v;
}

// A change stream that cannot reach the announced port makes the next
// attempt ask the discovery document again.
TEST(Discovery, ARefusedChangeStreamDiscoversThePortAgain) {
  resetDetectedGrpcPorts();
  DocServer s;
  ASSERT_EQ(s.StartError(), "");
  s.PutFolder("p");
  int dead = 0;
  {
    // Finds a port with nobody listening: binding to port 0 lets the system choose a free one,
    // getsockname reads it back, and the socket is closed without ever listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    dead = ntohs(a.sin_port);
    ::close(fd);
  }
  s.SetDiscovery(200, R"({"Endpoints":{"grpc":")" + std::to_string(dead) + R"("}})");
  RemoteConfig rc = withToken(s.URL());
  auto ep = NewRemote(rc, "p");
  Timing t;
  t.reconnectDelay = std::chrono::milliseconds(100);
  ep->SetTiming(t);
  // The order matters. NewRemote has already read the document naming the dead port, and only
  // after that is the usual document restored, so a second discovery leads to the real port.
  s.ResetDiscovery();
  auto discoveries = [&] {
    int n = 0;
    for (const auto& r : s.HttpRequests()) n += r.target == "/a/config/discovery";
    return n;
  };
  EXPECT_EQ(discoveries(), 1);
  auto wo = ep->Watch("");
  ASSERT_TRUE(wo);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each round takes one connection report or gives up after 100 ms, then looks at the server
  // again. The reports are discarded; the open stream is what ends the loop, with 30 seconds as
  // the limit.
  while (s.OpenStreams() == 0 && std::chrono::steady_clock::now() < until) {
    std::optional<model::WatchConnectionInfo> c;
    rt::Select sel;
    sel.Recv((*wo)->ConnectionInfo, c).After(std::chrono::milliseconds(100));
    (void)sel.Wait();  // a bounded wait; the check below reads the outcome
  }
  EXPECT_EQ(s.OpenStreams(), 1);
  // One discovery at construction and one after the refused attempt. More would mean that the
  // successful attempt had also asked again.
  EXPECT_EQ(discoveries(), 2);
  (*wo)->DoneChan.Close();
}

TEST_F(RemoteTest, WatchDropsEchoesUpdatesTheSnapshotAndReconnects) {
  auto ep = make();
  auto snap = memory::NewMemDB();
  ep->SetUpdateSnapshot(snap);
  auto wo = ep->Watch("");
  ASSERT_TRUE(wo);
  auto w = *wo;
  auto c = recvWithin(w->ConnectionInfo);
  ASSERT_TRUE(c && *c == model::WatchConnected);
  // Being reported as connected is not enough here: the changes below must happen while the server
  // has the stream open, or they could go unseen.
  ASSERT_TRUE(server.WaitUntil([&] { return server.OpenStreams() == 1; }));

  // Our own upload: the snapshot learns it, the engine does not.
  ASSERT_TRUE(upload(*ep, "mine.txt", "me").ok());
  // A change made on the server by someone else.
  server.ServerCreateFile("personal/docs/theirs.txt", "them");
  server.ServerCreateFile("personal/other.txt", "outside");
  auto ev = recvWithin(w->EventInfoChan);
  // The endpoint's own upload came first, so receiving theirs.txt as the first event shows that
  // the echo of mine.txt was dropped.
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, model::EventCreate);
  EXPECT_EQ(ev->Path, "theirs.txt");
  EXPECT_EQ(ev->Size, 4);
  EXPECT_FALSE(ev->Folder);
  EXPECT_EQ(ev->Time.size(), 24u);  // 2020-09-10T14:03:07.125Z
  EXPECT_TRUE(ev->Source);
  EXPECT_TRUE(snap->LoadNode(rt::Background(), "mine.txt").has_value());
  EXPECT_TRUE(snap->LoadNode(rt::Background(), "theirs.txt").has_value());

  // Change conversion by type.
  ::tree::NodeChangeEvent move;
  move.set_type(::tree::NodeChangeEvent::UPDATE_PATH);
  *move.mutable_source() = file("theirs.txt", "e");
  *move.mutable_target() = file("moved.txt", "e");
  // The second member of the result says whether the event goes to the engine. The snapshot is
  // updated by the same call, whatever that flag says.
  auto [mv, sendMove] = ep->changeToEventInfo(move);
  EXPECT_TRUE(sendMove);
  EXPECT_EQ(mv.Type, model::EventSureMove);
  EXPECT_EQ(mv.Path, "moved.txt");
  EXPECT_TRUE(mv.Time.empty());
  EXPECT_TRUE(mv.MoveSource && mv.MoveTarget);
  EXPECT_TRUE(snap->LoadNode(rt::Background(), "moved.txt").has_value());
  ::tree::NodeChangeEvent meta;
  meta.set_type(::tree::NodeChangeEvent::UPDATE_META);
  *meta.mutable_target() = file("moved.txt", "e");
  EXPECT_FALSE(ep->changeToEventInfo(meta).second);
  ::tree::NodeChangeEvent dovra;
  dovra.set_type(::tree::NodeChangeEvent::CREATE);
  *dovra.mutable_target() = file("d/.dovra", "x");
  EXPECT_FALSE(ep->changeToEventInfo(dovra).second);
  // The change is withheld from the engine, yet the snapshot still records the node.
  EXPECT_TRUE(snap->LoadNode(rt::Background(), "d/.dovra").has_value());
  ::tree::NodeChangeEvent echo;
  echo.set_type(::tree::NodeChangeEvent::DELETE);
  *echo.mutable_source() = file("moved.txt", "e");
  (*echo.mutable_metadata())["x-dovra-client-uuid"] = ep->ClientUUID();
  auto [del, sendDel] = ep->changeToEventInfo(echo);
  EXPECT_FALSE(sendDel);
  EXPECT_EQ(del.Type, model::EventRemove);
  // The move above put moved.txt into the snapshot, so its absence now shows that an echoed delete
  // is applied there even though it is not sent on.
  EXPECT_FALSE(snap->LoadNode(rt::Background(), "moved.txt").has_value());

  // The server drops the stream: disconnected, then connected again after
  // the delay, and a loop is asked for the gap.
  auto dropped = rt::Now();
  server.DropStreams();
  c = recvWithin(w->ConnectionInfo);
  ASSERT_TRUE(c && *c == model::WatchDisconnected);
  c = recvWithin(w->ConnectionInfo);
  ASSERT_TRUE(c && *c == model::WatchConnected);
  EXPECT_GE(rt::Now() - dropped, std::chrono::milliseconds(200));
  auto gap = recvWithin(w->ErrorChan);
  ASSERT_TRUE(gap);
  EXPECT_NE(gap->Message().find("reconnected"), std::string::npos);

  // Closing DoneChan ends the watch and closes its channels.
  w->DoneChan.Close();
  std::optional<model::EventInfo> last;
  // Uses a select directly because recvWithin returns the same empty result for a timeout and a
  // closed channel. Index 0 with no value proves that the channel was closed.
  rt::Select s;
  s.Recv(w->EventInfoChan, last).After(std::chrono::seconds(20));
  ASSERT_EQ(s.Wait(), 0);
  EXPECT_FALSE(last);
  ASSERT_TRUE(server.WaitUntil([&] { return server.OpenStreams() == 0; }));
}

}  // namespace
}  // namespace tulvo::tulvo

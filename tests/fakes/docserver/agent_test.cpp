// The real agent syncing a local folder with a folder of the fake document
// server: a login and a task made over the status socket, files both ways,
// no echo, the refreshed token on the next calls, and the change stream
// dropped by the server.
#include <gtest/gtest.h>

#include "tests/e2e/agent_process.h"
#include "tests/fakes/docserver/docserver.h"
#include "tests/testutil/wait.h"

using namespace tulvo::e2e;
using tulvo::fakes::DocServer;
using tulvo::testutil::WriteText;
using tulvo::testutil::WaitFor;

namespace {

// {"alg":"none"} . {"name":"user"} . signature
const std::string kUserToken = "eyJhbGciOiJub25lIn0.eyJuYW1lIjoidXNlciJ9.sig";

int64_t UnixNow() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

int CountHttp(const DocServer& s, const std::string& method, const std::string& target) {
  int n = 0;
  for (const auto& r : s.HttpRequests()) n += r.method == method && r.target == target;
  return n;
}

std::map<std::string, std::string> Tree(const fs::path& root) { return tulvo::testutil::FolderTree(root); }

std::string Bearer(const DocServer::GrpcRecord& r) {
  auto it = r.metadata.find("x-dovra-bearer");
  return it == r.metadata.end() ? "" : it->second;
}

TEST(DocServerAgent, SyncsBothWaysWithoutEchoFollowsTheTokenAndReconnects) {
  DocServer server;
  ASSERT_EQ(server.StartError(), "");
  server.PutFolder("personal/docs");
  HomeDir home;
  fs::path local = fs::path(home.path) / "L";
  fs::create_directories(local);
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  auto c = Connect(agent.port(), "/status");
  ASSERT_TRUE(c);

  // The login expires in 13 s: its monitor refreshes it 10 s before.
  ojson login = {{"uri", server.URL()},         {"id_token", kUserToken},          {"access_token", "token-0"},
                 {"refresh_token", "refresh-0"}, {"expires_at", UnixNow() + 13}, {"insecureSkipVerify", true}};
  c->Send(ojson{{"Type", "CONFIG"}, {"Content", {{"Cmd", "create"}, {"Authority", login}}}}.dump());
  ASSERT_TRUE(ReadUntil(*c, [](const ojson& j) { return IsType(j, "AUTHORITIES") && !j["Content"].empty(); })) << agent.output();
  std::string remoteURI = "https://user@127.0.0.1:" + std::to_string(server.HttpPort()) + "/personal/docs";
  ojson task = {{"Uuid", ""}, {"Label", "docs"}, {"LeftURI", remoteURI}, {"RightURI", "fs://" + local.string()},
                {"Direction", "Bi"}, {"Realtime", true}};
  c->Send(ojson{{"Type", "CONFIG"}, {"Content", {{"Cmd", "create"}, {"Task", task}}}}.dump());
  ASSERT_TRUE(server.WaitUntil([&] { return server.OpenStreams() == 1; }, 60s)) << agent.output();

  // A local file reaches the tree and the gateway bucket.
  WriteText(local / "local.txt", "from the desktop");
  ASSERT_TRUE(WaitFor([&] { return server.Object("personal/docs/local.txt").value_or("") == "from the desktop"; }, 60s)) << agent.output();
  auto node = server.Node("personal/docs/local.txt");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->etag().size(), 32u);
  EXPECT_EQ(node->size(), 16);

  // A file created on the server appears locally.
  server.ServerCreateFile("personal/docs/remote.txt", "from the server");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(local / "remote.txt") && ReadText(local / "remote.txt") == "from the server"; }, 60s))
      << agent.output();

  // No echo: once the task is idle again each file went once, each way. Its
  // "Idle" comes seconds after the last patch, and the patch an echo would
  // make comes within the batcher's quiet time, before it.
  auto idle = [](const ojson& j) {
    return IsType(j, "STATE") && j["Content"].contains("LastProcessStatus") &&
           j["Content"]["LastProcessStatus"].dump().find("\"Idle\"") != std::string::npos;
  };
  // Of the states sent so far (the remote file's patch is under way or done), the last one tells.
  bool idleNow = false;
  auto last = [&](const ojson& j) {
    if (IsType(j, "STATE")) idleNow = idle(j);
    return false;
  };
  (void)ReadUntil(*c, last, 1s);  // never matches: it reads what was sent so far
  if (!idleNow) {
    ASSERT_TRUE(ReadUntil(*c, idle, 30s)) << agent.output();
  }
  EXPECT_EQ(CountHttp(server, "PUT", "/data/personal/docs/local.txt"), 1);
  EXPECT_EQ(CountHttp(server, "GET", "/data/personal/docs/local.txt"), 0);
  EXPECT_EQ(CountHttp(server, "PUT", "/data/personal/docs/remote.txt"), 0);
  EXPECT_EQ(CountHttp(server, "GET", "/data/personal/docs/remote.txt"), 1);
  EXPECT_EQ(Tree(local), (std::map<std::string, std::string>{{"local.txt", "from the desktop"}, {"remote.txt", "from the server"}}));

  // The token monitor's refresh reaches the endpoint: the calls after it
  // carry the new bearer, the gateway is signed with it.
  ASSERT_TRUE(WaitFor([&] { return !server.IssuedTokens().empty(); }, 40s)) << agent.output();
  const std::string fresh = server.IssuedTokens().front();
  size_t callsBefore = server.GrpcCalls().size();
  std::this_thread::sleep_for(1s);  // the notice travels to the token watcher
  WriteText(local / "after.txt", "after the refresh");
  ASSERT_TRUE(WaitFor([&] { return server.Object("personal/docs/after.txt").has_value(); }, 60s)) << agent.output();
  bool sawFresh = false;
  auto calls = server.GrpcCalls();
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    if (calls[i].method == "/tree.NodeChangesStreamer/StreamChanges") continue;
    EXPECT_EQ(Bearer(calls[i]), fresh) << calls[i].method;
    sawFresh = sawFresh || Bearer(calls[i]) == fresh;
  }
  EXPECT_TRUE(sawFresh);
  for (const auto& r : server.HttpRequests()) {
    if (r.method == "PUT" && r.target == "/data/personal/docs/after.txt") {
      EXPECT_NE(r.headers.at("authorization").find("Credential=" + fresh + "/"), std::string::npos);
    }
  }

  // The server drops the change stream: disconnected, a new stream 5 s
  // later, and what changed meanwhile is found by the loop it asks for.
  int streams = server.Count("/tree.NodeChangesStreamer/StreamChanges");
  // Frames sent so far are read first, so that the states below are new ones.
  (void)ReadUntil(*c, [](const ojson&) { return false; }, 1s);  // drains what was sent so far
  auto leftConnected = [](bool want) {
    return [want](const ojson& j) {
      return IsType(j, "STATE") && j["Content"].contains("LeftInfo") && j["Content"]["LeftInfo"].is_object() &&
             j["Content"]["LeftInfo"].value("Connected", !want) == want;
    };
  };
  auto dropped = std::chrono::steady_clock::now();
  server.DropStreams();
  ASSERT_TRUE(server.WaitUntil([&] { return server.OpenStreams() == 0; }));
  EXPECT_TRUE(ReadUntil(*c, leftConnected(false), 20s)) << agent.output();
  server.ServerCreateFile("personal/docs/gap.txt", "made while no stream was open");
  ASSERT_TRUE(server.WaitUntil([&] { return server.Count("/tree.NodeChangesStreamer/StreamChanges") > streams; }, 60s));
  auto reopened = std::chrono::steady_clock::now() - dropped;
  EXPECT_GE(reopened, 5s);
  EXPECT_LT(reopened, 30s);
  EXPECT_TRUE(ReadUntil(*c, leftConnected(true), 20s)) << agent.output();
  ASSERT_TRUE(WaitFor([&] { return agent.output().find("Restarting events watcher after 5s") != std::string::npos; }, 60s)) << agent.output();
  std::string out = agent.output();
  EXPECT_NE(out.find("Connection finished "), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(local / "gap.txt"); }, 60s)) << agent.output();
  EXPECT_EQ(ReadText(local / "gap.txt"), "made while no stream was open");
}

}  // namespace

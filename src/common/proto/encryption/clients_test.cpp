/*
 * Runs the key service clients against a fake key server over gRPC. The fixture's tests cover name
 * lookup, unary calls and the silent opening of the stream. The table test drives a whole
 * exchange, once per case with a fresh server, and compares both the returned error and the
 * messages the server logged.
 */
#include "common/proto/encryption/clients.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "common/micro/rpc/grpc/grpc.h"
#include "common/proto/runtime/message.h"
#include "rt/rpcerror.h"
#include "tests/fakes/keyserver/keyserver.h"
#include "tests/testutil/status.h"

namespace tulvo::encryption {
namespace {

// The one fake serves both key services and is registered under the default name and the two
// specific ones, so any client built here can find it.
class EncryptionClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    for (const char* name : {"encryption", "dovra.grpc.data-key", "dovra.grpc.user-key"})
      ASSERT_OK(server.Server().RegisterIn(*registry, name));
  }
  fakes::KeyServer server;
  rpc::RegistryPtr registry = rpc::NewMemoryRegistry();
  rpc::ClientPtr client = rpc::NewGrpcClient({rpc::WithRegistry(registry)});
  rt::Context ctx = rt::Background();
};

TEST_F(EncryptionClients, NamesAndUnaryCalls) {
  Key key;
  key.set_id("master");
  key.set_content("AAAA");
  server.AddKey(key);
  GetKeyRequest get;
  get.set_keyid("master");
  auto got = NewUserKeyStoreClient("dovra.grpc.user-key", client)->GetKey(ctx, get);
  ASSERT_OK(got);
  EXPECT_EQ(got->key().content(), "AAAA");
  get.set_keyid("other");
  auto missing = NewUserKeyStoreClient("", client)->GetKey(ctx, get);  // the empty name calls "encryption"
  ASSERT_FALSE(missing.has_value());
  // The code must survive the trip through gRPC, so that callers can tell a missing key from other
  // failures.
  EXPECT_EQ(rt::ParseRPCError(missing.error()).Code, 404) << missing.error().Message();

  GetNodeInfoRequest info;
  info.set_userid("ds:pydiods1");
  info.set_nodeid("n1");
  info.set_withrange(true);
  info.set_plainoffset(10);
  info.set_plainlength(20);
  auto rsp = NewNodeKeyManagerClient("", client)->GetNodeInfo(ctx, info);
  ASSERT_OK(rsp);
  EXPECT_EQ(rsp->encryptedoffset(), 10);
  CopyNodeInfoRequest copy;
  copy.set_nodeuuid("n1");
  copy.set_nodecopyuuid("n2");
  ASSERT_OK(NewNodeKeyManagerClient("dovra.grpc.data-key", client)->CopyNodeInfo(ctx, copy));
  auto calls = server.Log().Calls();
  // Two key lookups, one node info and one copy. The key put in at the start went straight into
  // the fake and is not an RPC.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].requests, std::vector<std::string>{R"(NodeUuid: "n1" NodeCopyUuid: "n2")"});
}

TEST_F(EncryptionClients, SetNodeInfoOpensWithoutSending) {
  auto stream = NewNodeKeyManagerClient("", client)->SetNodeInfo(ctx);
  ASSERT_OK(stream);
  // The server may record the call after the client's open has returned, so the log is waited for
  // before it is read.
  ASSERT_TRUE(server.Log().WaitForCall("/encryption.NodeKeyManager/SetNodeInfo"));
  EXPECT_TRUE(server.Log().Calls()[0].requests.empty());
  EXPECT_OK((*stream)->Close());
}

TEST(NodeInfoExchange, AnswersEachMessageAndStopsAtAFailure) {
  struct Case {
    const char* name;
    bool withKey;
    uint32_t failBlock;
    bool failClose;
    std::vector<std::string> actions;
    std::string error;  // "" for success
  };
  const std::vector<std::string> keyed = {"key", "block 1", "block 2", "block 3", "close"};
  // Blocks are numbered from 1, which leaves failBlock 0 free to mean that none fails. The actions
  // are what the server should have received, so for the error answer they stop at block 2,
  // without "block 3" or "close".
  const std::vector<Case> cases = {
      {"a new key", true, 0, false, keyed, ""},
      {"cleared blocks", false, 0, false, {"clearBlocks", "block 1", "block 2", "block 3", "close"}, ""},
      {"an error answer", true, 2, false, {"key", "block 1", "block 2"}, "quota reached"},
      {"a failed close", true, 0, true, keyed, "records not committed"},
  };
  const rt::Context ctx = rt::Background();
  for (const auto& c : cases) {
    fakes::KeyServer server;
    ASSERT_TRUE(server.Start());
    auto registry = rpc::NewMemoryRegistry();
    ASSERT_OK(server.Server().RegisterIn(*registry, "dovra.grpc.data-key"));
    if (c.failBlock) server.FailBlock(c.failBlock, R"({"id":"quota","code":507,"detail":"quota reached","status":"Insufficient Storage"})");
    if (c.failClose) server.FailClose();

    // The client is a temporary that is gone after this statement; the stream has to go on working
    // without it.
    auto stream = NewNodeKeyManagerClient("dovra.grpc.data-key", rpc::NewGrpcClient({rpc::WithRegistry(registry)}))->SetNodeInfo(ctx);
    ASSERT_OK(stream);
    NodeInfoExchange x(std::move(*stream));
    NodeKey k;
    k.set_nodeid("n1");
    k.set_ownerid("ds:pydiods1");
    k.set_keydata(std::string(60, 'k'));
    rt::Error e = c.withKey ? x.SetKey(k) : x.ClearBlocks("n1");
    // Stops at the first failure. With failBlock 2, block 1 passes, block 2 sets e, and block 3 is
    // not tried.
    for (uint32_t p = 1; p <= 3 && e.ok(); ++p) {
      Block b;
      b.set_ownerid("ds:pydiods1");
      b.set_position(p);
      b.set_headersize(18);
      b.set_blocksize(65536);
      e = x.AddBlock("n1", b);
    }
    // Called after a failure too, to check that Close repeats the earlier error instead of
    // reporting success.
    rt::Error closed = x.Close();
    if (!e.ok()) {
      EXPECT_EQ(closed.Message(), e.Message()) << c.name;  // the failure stays the result
      EXPECT_FALSE(x.AddBlock("n1", Block{}).ok()) << c.name;
    }
    // When all blocks passed, the result is Close's own, which is where the case with the failed
    // commit shows its error.
    const rt::Error result = e.ok() ? closed : e;
    if (c.error.empty()) {
      EXPECT_OK(result) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_NE(result.Message().find(c.error), std::string::npos) << c.name << ": " << result.Message();
    }
    if (c.failBlock) {
      EXPECT_EQ(rt::ParseRPCError(result).Code, 507) << c.name;
    }

    std::vector<std::string> got;
    ASSERT_TRUE(server.Log().WaitForCall("/encryption.NodeKeyManager/SetNodeInfo"));
    // Waits until the server has finished the call; a log copied sooner could lack the last
    // messages.
    ASSERT_TRUE(server.Log().WaitForEnd(0));
    const auto calls = server.Log().Calls();
    for (const auto& text : calls[0].requests) {
      // The log keeps requests as protobuf text, so they are parsed back and cut down to the short
      // form of the table, such as "block 2".
      SetNodeInfoRequest r;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &r)) << text;
      got.push_back(r.action() == "block" ? "block " + std::to_string(r.setblock().block().position()) : r.action());
      if (r.action() == "block") {
        EXPECT_EQ(r.setblock().nodeuuid(), "n1");
      }
      if (r.action() == "key") {
        EXPECT_EQ(r.setnodekey().nodekey().keydata().size(), 60u);
      }
    }
    EXPECT_EQ(got, c.actions) << c.name;
  }
}

}  // namespace
}  // namespace tulvo::encryption

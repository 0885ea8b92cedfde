/*
 * Runs the clients through the real gRPC client against a fake identity server and looks at both
 * ends of a call. recordingClient notes service, endpoint and body when a request is made, and the
 * server's log shows which messages arrived. The fixture joins the two through an in-memory
 * registry, which has to be filled before a call can find the server. For a search, the two
 * records together show an empty opening body and the query as the first message.
 */
#include "common/proto/idm/clients.h"

#include <mutex>

#include <gtest/gtest.h>

#include "common/micro/rpc/grpc/grpc.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "rt/rpcerror.h"
#include "tests/fakes/idmserver/idmserver.h"
#include "tests/testutil/status.h"
#include "tests/testutil/streams.h"

namespace tulvo::idm {
namespace {

// Keeps the body each request was made with, around the real client.
class recordingClient final : public rpc::ClientWrapper {
 public:
  using rpc::ClientWrapper::ClientWrapper;
  rpc::Request NewRequest(std::string service, std::string endpoint, const rpc::Message* body,
                          const std::vector<rpc::RequestOption>& opts = {}) override {
    {
      std::lock_guard lk(mu);
      // Has to come before the moves below, which may leave both names empty. body is
      // dereferenced, so it must not be null. The inner block releases the lock before the wrapped
      // client is called.
      madeWith.push_back(service + " " + endpoint + " {" + runtime::String(*body) + "}");
    }
    return Inner()->NewRequest(std::move(service), std::move(endpoint), body, opts);
  }
  // Guards madeWith; the tests take it too when they read the list.
  std::mutex mu;
  std::vector<std::string> madeWith;
};

SearchUserRequest Search(const std::string& login) {
  UserSingleQuery q;
  q.set_login(login);
  SearchUserRequest req;
  // The typed query is packed into an Any, which is why the recorded text shows a type name in
  // brackets before Login.
  runtime::PackTo(q, req.mutable_query()->add_subqueries());
  req.mutable_query()->set_limit(5);
  return req;
}

User U(const std::string& uuid, const std::string& login) {
  User u;
  u.set_uuid(uuid);
  u.set_login(login);
  return u;
}

class IdmClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    // One server stands under six names, so a call succeeds under any of them and the recorded
    // name tells which one the client asked for.
    for (const char* name : {"idm", "dovra.grpc.user", "dovra.grpc.role", "dovra.grpc.workspace", "dovra.grpc.acl", "dovra.grpc.policy"})
      ASSERT_OK(server.Server().RegisterIn(*registry, name));
    client = std::make_shared<recordingClient>(rpc::NewGrpcClient({rpc::WithRegistry(registry)}));
    server.AddUser(U("u1", "alice"));
    server.AddUser(U("u2", "bob"));
  }
  // Members are destroyed in reverse order, so the fixture lets go of its client before the server
  // is destroyed.
  fakes::IdmServer server;
  rpc::RegistryPtr registry = rpc::NewMemoryRegistry();
  std::shared_ptr<recordingClient> client;
  rt::Context ctx = rt::Background();
};

TEST_F(IdmClients, ServiceNamesAndEndpoints) {
  auto byDefault = NewUserServiceClient("", client);
  auto named = NewUserServiceClient("dovra.grpc.user", client);
  ASSERT_OK(byDefault->CreateUser(ctx, [] {
    CreateUserRequest r;
    *r.mutable_user() = U("u3", "carol");
    return r;
  }()));
  ASSERT_OK(named->CountUser(ctx, Search("alice")));
  // The {} builds an empty request, which is recorded as {} too.
  ASSERT_OK(NewRoleServiceClient("dovra.grpc.role", client)->DeleteRole(ctx, {}));
  ASSERT_OK(NewWorkspaceServiceClient("dovra.grpc.workspace", client)->CreateWorkspace(ctx, {}));
  ASSERT_OK(NewACLServiceClient("dovra.grpc.acl", client)->ExpireACL(ctx, {}));
  ASSERT_OK(NewPolicyEngineServiceClient("dovra.grpc.policy", client)->IsAllowed(ctx, {}));
  std::lock_guard lk(client->mu);
  EXPECT_EQ(client->madeWith, (std::vector<std::string>{
                                  R"(idm UserService.CreateUser {User { Uuid: "u3" Login: "carol" }})",
                                  R"(dovra.grpc.user UserService.CountUser {Query { SubQueries { [type.googleapis.com/idm.UserSingleQuery] { Login: "alice" } } Limit: 5 }})",
                                  "dovra.grpc.role RoleService.DeleteRole {}",
                                  "dovra.grpc.workspace WorkspaceService.CreateWorkspace {}",
                                  "dovra.grpc.acl ACLService.ExpireACL {}",
                                  "dovra.grpc.policy PolicyEngineService.IsAllowed {}",
                              }));
}

TEST_F(IdmClients, UnaryAnswers) {
  auto users = NewUserServiceClient("dovra.grpc.user", client);
  auto count = users->CountUser(ctx, Search("x"));
  ASSERT_OK(count);
  // Both seeded users are counted although neither login is "x": the fake does not filter by login
  // here, so the test covers the call and not the query.
  EXPECT_EQ(count->count(), 2);  // one answer, not a stream

  BindUserRequest bind;
  bind.set_username("bob");
  bind.set_password("wrong");
  auto bound = users->BindUser(ctx, bind);
  ASSERT_FALSE(bound.has_value());
  // The failed bind arrives as an error Result from which the code can still be parsed.
  EXPECT_EQ(rt::ParseRPCError(bound.error()).Code, 404) << bound.error().Message();

  auto policy = NewPolicyEngineServiceClient("dovra.grpc.policy", client);
  PolicyEngineRequest ask;
  ask.set_action("read");
  auto allowed = policy->IsAllowed(ctx, ask);
  ASSERT_OK(allowed);
  EXPECT_TRUE(allowed->allowed());
  StorePolicyGroupRequest store;
  store.mutable_policygroup()->set_uuid("g");
  (*store.mutable_policygroup()->add_policies()->mutable_conditions())["c"].set_type("StringMatchCondition");
  auto stored = policy->StorePolicyGroup(ctx, store);
  ASSERT_OK(stored);
  EXPECT_EQ(runtime::String(*stored), R"(PolicyGroup { Uuid: "g" Policies { conditions { key: "c" value { type: "StringMatchCondition" } } } })");
}

TEST_F(IdmClients, ASearchSendsItsRequestOnlyAsTheFirstStreamMessage) {
  auto users = NewUserServiceClient("dovra.grpc.user", client);
  auto stream = users->SearchUser(ctx, Search("alice"));
  ASSERT_OK(stream);
  std::vector<std::string> got;
  // Drain returns the error that ended the reading, so a complete stream also yields one: EOF.
  const rt::Error end = testutil::Drain(**stream, [&](const SearchUserResponse& r) { got.push_back(r.user().login()); });
  EXPECT_TRUE(end.Is(rt::ErrEOF())) << end.Message();
  EXPECT_OK((*stream)->Close());
  EXPECT_EQ(got, (std::vector<std::string>{"alice", "bob"}));
  {
    std::lock_guard lk(client->mu);
    ASSERT_FALSE(client->madeWith.empty());
    EXPECT_EQ(client->madeWith.back(), "dovra.grpc.user UserService.SearchUser {}");
  }
  auto calls = server.Log().Calls();
  // Stops the test here on an empty log, where calls[0] below would be out of bounds.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/idm.UserService/SearchUser");
  EXPECT_EQ(calls[0].requests, std::vector<std::string>{runtime::String(Search("alice"))});
}

TEST_F(IdmClients, TwoWayStreamsSendNothingAtOpen) {
  auto roles = NewRoleServiceClient("dovra.grpc.role", client);
  Role r;
  r.set_uuid("r1");
  server.AddRole(r);
  auto stream = roles->StreamRole(ctx);
  ASSERT_OK(stream);
  // The server may log the call after StreamRole has returned; without this wait, Calls()[0] could
  // read from an empty log.
  ASSERT_TRUE(server.Log().WaitForCall("/idm.RoleService/StreamRole"));
  EXPECT_TRUE(server.Log().Calls()[0].requests.empty());

  SearchRoleRequest req;
  req.mutable_query()->set_limit(1);
  // The second round shows that an answer does not end the stream; with one role stored, both
  // searches bring back r1.
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK((*stream)->Send(req));
    auto rsp = (*stream)->Recv();
    ASSERT_OK(rsp);
    EXPECT_EQ(rsp->role().uuid(), "r1");
  }
  ASSERT_TRUE(server.Log().WaitForRequests(0, 2));
  EXPECT_OK((*stream)->Close());
}

TEST_F(IdmClients, ErrorsPassUnchanged) {
  // Replaces just the fixture's pointer. The fixture's client was built on the old registry, so a
  // new one is made on the empty registry.
  registry = rpc::NewMemoryRegistry();  // nobody is registered
  auto users = NewUserServiceClient("", rpc::NewGrpcClient({rpc::WithRegistry(registry)}));
  auto count = users->CountUser(ctx, Search("x"));
  ASSERT_FALSE(count.has_value());
  auto stream = users->SearchUser(ctx, Search("x"));
  ASSERT_FALSE(stream.has_value());
  // The search fails at open, not at the first read, and with the same text as the unary call.
  EXPECT_EQ(stream.error().Message(), count.error().Message());
  EXPECT_EQ(server.Log().Calls().size(), 0u);
}

}  // namespace
}  // namespace tulvo::idm

/*
 * Checks the schema's descriptors and encodings, then the client against a fake configuration
 * server through the gRPC client and an in-memory registry. The schema tests need no server. The
 * fixture starts one and registers it under the package name before each client test; the test
 * then builds its own clients, makes calls and compares the server's call log with what was sent.
 */
#include "config-srv/proto/config/clients.h"

#include <gtest/gtest.h>

#include "common/micro/rpc/grpc/grpc.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "tests/fakes/configserver/configserver.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/pycrosscheck.h"
#include "tests/testutil/status.h"

namespace tulvo::configsrv {
namespace {

using namespace std::chrono_literals;

// Checksum and source are fixed so that expected JSON can be written out in full; tests vary just
// the data and the time.
ChangeSetMessage Set(const std::string& data, int64_t ts = 1700000000) {
  ChangeSetMessage m;
  m.set_timestamp(ts);
  m.set_data(data);
  m.set_checksum("sum");
  m.set_source("remote");
  return m;
}

TEST(ConfigSchema, NamesJsonAndAbsentSets) {
  const auto* f = Change::descriptor()->file();
  EXPECT_EQ(runtime::FindFile("config.proto"), f);
  // Fatal on mismatch because index 14 is read below without a check. The sixteen are the messages
  // of this package; the change set belongs to another package and is not counted.
  ASSERT_EQ(f->message_type_count(), 16);
  for (int i = 0; i < f->message_type_count(); ++i)
    EXPECT_EQ(runtime::FindMessage("dovra.config.service." + f->message_type(i)->name()), f->message_type(i));
  EXPECT_EQ(f->message_type(14)->name(), "AuditLogRequest");
  // A JSON name appears after the slash where it differs from the field's own, so change_set has
  // one and id does not.
  EXPECT_EQ(testutil::FieldSignature(Change::descriptor()),
            "Change: id=1 path=2 author=3 comment=4 timestamp=5 change_set=6/changeSet");
  EXPECT_EQ(testutil::FieldSignature(WatchResponse::descriptor()), "WatchResponse: id=1 change_set=2/changeSet");

  WatchResponse w;
  w.set_id("x");
  *w.mutable_change_set() = Set(R"({"a":1})", 5);
  auto json = plainjson::ToProtoJSON(w);
  ASSERT_OK(json);
  // Protobuf's JSON form writes 64-bit integers as strings, hence "5" in quotes for the timestamp
  // 5.
  EXPECT_EQ(*json, R"({"id":"x","changeSet":{"timestamp":"5","data":"{\"a\":1}","checksum":"sum","source":"remote"}})");

  ReadResponse none;
  // Reading through an unset submessage yields the default instance, so the chained call below
  // works without a change being present.
  EXPECT_FALSE(none.has_change());
  EXPECT_FALSE(none.change().has_change_set());
}

// The peer's reader agrees on the numbers and on the JSON name of the
// imported change set.
TEST(ConfigSchema, PythonReadsOurBinaryAndJson) {
  // A machine without the Python package skips the test and reports the reason instead of failing.
  if (auto missing = testutil::PythonProtobufMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ReadResponse read;
  read.mutable_change()->set_id("global");
  read.mutable_change()->set_author("cli");
  // The values probe the edges of the encoding: a negative number here, then a timestamp of 2^40,
  // which does not fit in 32 bits, and data with a non-ASCII letter, a quote and "<".
  read.mutable_change()->set_timestamp(-1);
  *read.mutable_change()->mutable_change_set() = Set(R"({"k":"é<"})", 1LL << 40);
  WatchResponse watch;
  watch.set_id("global");
  *watch.mutable_change_set() = Set("{}");
  AuditLogRequest audit;
  audit.set_from(1);
  audit.set_to(2);
  audit.set_reverse(true);
  AuditLogResponse log;
  // The new entry has index 0, which the next statement fills with the change built above.
  log.add_changes()->set_action("update");
  *log.mutable_changes(0)->mutable_change() = read.change();
  testutil::ExpectPythonReadsBack(TULVO_PROTO_DIR, {&read, &watch, &audit, &log});
}

class ConfigClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test calls a server that
    // did not start.
    ASSERT_TRUE(server.Start());
    ASSERT_OK(server.Server().RegisterIn(*registry, "dovra.config.service"));
  }
  fakes::ConfigServer server;
  // Declared before the client because members are initialised in declaration order and the
  // client's initialiser takes the registry.
  rpc::RegistryPtr registry = rpc::NewMemoryRegistry();
  rpc::ClientPtr client = rpc::NewGrpcClient({rpc::WithRegistry(registry)});
  rt::Context ctx = rt::Background();
};

TEST_F(ConfigClients, TheNameCalledAndTheUnaryMethods) {
  // The empty name calls the schema package; a given name is kept.
  auto byPackage = NewConfigClient("", client);
  auto byName = NewConfigClient("dovra.grpc.config", client);
  CreateRequest create;
  create.mutable_change()->set_id("global");
  *create.mutable_change()->mutable_change_set() = Set(R"({"k":"v"})");
  auto created = byPackage->Create(ctx, create);
  ASSERT_OK(created);
  // CreateResponse carries nothing here, so its encoding is zero bytes long.
  EXPECT_EQ(created->ByteSizeLong(), 0u);
  ReadRequest read;
  read.set_id("global");
  EXPECT_FALSE(byName->Read(ctx, read).has_value());  // nothing registered under it yet
  ASSERT_OK(server.Server().RegisterIn(*registry, "dovra.grpc.config"));
  // The client that just failed is used again without being rebuilt, so it must find the name
  // registered since. It reads what the other client created, as both names lead to one server.
  auto got = byName->Read(ctx, read);
  ASSERT_OK(got);
  EXPECT_EQ(got->change().change_set().data(), R"({"k":"v"})");

  UpdateRequest update;
  *update.mutable_change() = got->change();
  // The update starts from the change just read, so only the data differs from what the server
  // holds.
  update.mutable_change()->mutable_change_set()->set_data("{}");
  ASSERT_OK(byName->Update(ctx, update));
  EXPECT_EQ(byName->Read(ctx, read)->change().change_set().data(), "{}");
  DeleteRequest del;
  del.mutable_change()->set_id("global");
  ASSERT_OK(byName->Delete(ctx, del));
  auto missing = byName->Read(ctx, read);
  ASSERT_FALSE(missing.has_value());
  // The kind of the error, not just its presence, must survive the trip from server to client.
  EXPECT_TRUE(rt::IsNotExist(missing.error())) << missing.error().Message();

  std::vector<std::string> methods;
  for (const auto& c : server.Log().Calls()) methods.push_back(c.method);
  // The first call went by package name and the last by the other name, yet both paths show the
  // schema's service.
  EXPECT_EQ(methods.front(), "/dovra.config.service.Config/Create");
  EXPECT_EQ(methods.back(), "/dovra.config.service.Config/Read");
}

TEST_F(ConfigClients, WatchSendsOneRequestAndDeliversChangeSets) {
  auto cfg = NewConfigClient("", client);
  WatchRequest req;
  req.set_id("global");
  auto [watchCtx, cancel] = rt::WithTimeout(ctx, 20s);  // a lost set fails the test instead of hanging it
  auto stream = cfg->Watch(watchCtx, req);
  ASSERT_OK(stream);
  // Waits until the request has reached the server, since sets put before the watch exists might
  // not be delivered.
  ASSERT_TRUE(server.Log().WaitForRequests(0, 1));
  // This set belongs to another id; if it leaked into the stream, the first Recv below would give
  // "other" and fail.
  server.Put("other", Set(R"({"skip":1})"));
  server.Put("global", Set(R"({"a":1})", 10));
  server.Put("global", Set(R"({"a":2})", 11));
  for (const char* want : {R"({"a":1})", R"({"a":2})"}) {
    auto r = (*stream)->Recv();
    ASSERT_OK(r);
    EXPECT_EQ(r->id(), "global");
    EXPECT_EQ(r->change_set().data(), want);
  }
  EXPECT_OK((*stream)->Close());
  cancel();
  auto calls = server.Log().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/dovra.config.service.Config/Watch");
  EXPECT_EQ(calls[0].requests, std::vector<std::string>{runtime::String(req)});
}

}  // namespace
}  // namespace tulvo::configsrv

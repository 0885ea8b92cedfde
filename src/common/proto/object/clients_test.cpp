/*
 * Asks a fake data-source server for its configuration and follows the answer to where it is used.
 * One test builds an S3 core from the answer, stores an object with it and logs the record; the
 * others cover the fallback name, an answer without a data source, an unknown service and lookup
 * through NATS. Tests that need an outside program skip themselves when it is absent.
 */
#include "common/proto/object/clients.h"

#include <gtest/gtest.h>

#include "common/log/encoder.h"
#include "common/micro/rpc/grpc/grpc.h"
#include "common/micro/rpc/nats/nats.h"
#include "common/proto/object/records.h"
#include "rt/io.h"
#include "tests/fakes/natsserver/natsserver.h"
#include "tests/fakes/objectserver/objectserver.h"
#include "tests/fakes/s3fake/s3rver.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::object {
namespace {

using namespace std::chrono_literals;

// The service name ends in the data source's own name, "pydiods1", as the clients expect.
constexpr const char* kService = "dovra.grpc.data.sync.pydiods1";

class DataSourceClients : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  fakes::DataSourceServer server;
  rt::Context ctx = rt::Background();
};

// What the views do with a data source: ask its service, make its S3 core,
// log it.
TEST_F(DataSourceClients, AnAnsweredDataSourceBecomesACoreOverAnS3rverBucket) {
  tulvo::testutil::TempDir dir;
  testing::S3rverServer peer(TULVO_SOURCE_DIR, dir.path(), false);
  if (!peer.Available()) GTEST_SKIP() << peer.Reason();
  // Splits at the last colon: "localhost:9000" gives the host "localhost" and the port 9000.
  const auto colon = peer.Endpoint().rfind(':');
  DataSource d;
  d.set_name("pydiods1");
  d.set_objectshost(peer.Endpoint().substr(0, colon));
  d.set_objectsport(std::stoi(peer.Endpoint().substr(colon + 1)));
  d.set_objectsbucket("pydio-ds1");
  d.set_apikey("S3RVER");  // the peer's built-in key pair
  d.set_apisecret("S3RVER");
  server.Set(d);

  auto registry = rpc::NewMemoryRegistry();
  ASSERT_OK(server.Server().RegisterIn(*registry, kService));
  auto cl = NewDataSourceEndpointClient(kService, rpc::NewGrpcClient({rpc::WithRegistry(registry)}));
  auto rsp = cl->GetDataSourceConfig(ctx, {});
  ASSERT_OK(rsp);
  ASSERT_TRUE(rsp->has_datasource());
  auto core = CreateClient(rsp->datasource());
  ASSERT_OK(core);
  // ObjectsSecure was left at its default, false, so the core must use plain HTTP.
  EXPECT_FALSE((*core)->Client->Secure());
  // The bucket has to exist before the object is put into it.
  ASSERT_OK((*core)->Client->MakeBucket("pydio-ds1"));
  // The last argument is the content's length, 5 bytes for "hello".
  auto up = (*core)->Client->PutObject("pydio-ds1", "a/b.txt", std::make_shared<rt::StringReader>("hello"), 5);
  ASSERT_OK(up.err);
  // With the three optional strings empty nothing is filtered or grouped, so "a/b.txt" is listed
  // under its full key.
  auto [list, err] = (*core)->ListObjects(rsp->datasource().objectsbucket(), "", "", "", 100);
  ASSERT_OK(err);
  ASSERT_EQ(list.Contents.size(), 1u);
  EXPECT_EQ(list.Contents[0].Key, "a/b.txt");

  log::Entry e;
  e.message = "data source";
  // A reference into rsp, which stays alive until the line is encoded.
  const DataSource& got = rsp->datasource();
  std::string line =
      log::EncodeEntry(log::Encoding::JSON, e, {}, {log::Object("ds", [&got](log::ObjectEncoder& enc) { MarshalLogObject(&got, enc); })});
  // Key and secret are the same text here, so one search covers both.
  EXPECT_EQ(line.find("S3RVER"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("Bucket":"pydio-ds1")"), std::string::npos) << line;
}

TEST_F(DataSourceClients, NamesErrorsAndAnAnswerWithoutADataSource) {
  auto registry = rpc::NewMemoryRegistry();
  ASSERT_OK(server.Server().RegisterIn(*registry, "object"));
  auto client = rpc::NewGrpcClient({rpc::WithRegistry(registry)});
  auto rsp = NewDataSourceEndpointClient("", client)->GetDataSourceConfig(ctx, {});  // the empty name calls "object"
  ASSERT_OK(rsp);
  // No data source was given to the server, so the call succeeds and the field is merely absent.
  // Callers must check has_datasource before using the record.
  EXPECT_FALSE(rsp->has_datasource());
  ASSERT_TRUE(server.Log().WaitForCall("/object.DataSourceEndpoint/GetDataSourceConfig"));
  auto missing = NewDataSourceEndpointClient(kService, client)->GetDataSourceConfig(ctx, {});
  ASSERT_FALSE(missing.has_value());
  // Makes the same call without the wrapper. rsp only fills the request and answer arguments; what
  // counts is the error, which the wrapper must pass on word for word.
  auto direct = client->Call(ctx, client->NewRequest(kService, "DataSourceEndpoint.GetDataSourceConfig", &rsp.value()), &rsp.value());
  EXPECT_EQ(missing.error().Message(), direct.Message());
}

// The views find data-source services by name through the bus registry.
TEST_F(DataSourceClients, FoundThroughANatsRegistry) {
  if (fakes::NatsServer::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
  fakes::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  DataSource d;
  d.set_name("pydiods1");
  d.set_objectsbucket("b");
  server.Set(d);
  // Server and caller each have a registry of their own, so the name can reach the caller only by
  // way of NATS.
  auto serving = rpc::NewNatsRegistry({rpc::Addrs({nats.URL()}), rpc::Timeout(2s)});
  auto calling = rpc::NewNatsRegistry({rpc::Addrs({nats.URL()}), rpc::Timeout(2s)});
  ASSERT_OK(server.Server().RegisterIn(*serving, kService));
  auto rsp = NewDataSourceEndpointClient(kService, rpc::NewGrpcClient({rpc::WithRegistry(calling)}))->GetDataSourceConfig(ctx, {});
  ASSERT_OK(rsp);
  EXPECT_EQ(rsp->datasource().objectsbucket(), "b");
}

}  // namespace
}  // namespace tulvo::object

/*
 * Checks the object schema and the hand-written operations on its records. The schema tests pin
 * names, field order, JSON, exchange with Python and the length rule for names, at the top level
 * and inside other messages. The record tests compare addresses and logged objects with exact text
 * and make sure that no key appears in a log entry. Source supplies the data source most tests
 * start from, and LoggedObject cuts one record out of a full log line.
 */
#include "common/proto/object/records.h"

#include <string>

#include <gtest/gtest.h>

#include "common/log/encoder.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "common/proto/runtime/validate.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/pycrosscheck.h"
#include "tests/testutil/status.h"

namespace tulvo::object {
namespace {

// The members the logger's JSON line writes for one record as an object.
template <class T>
std::string LoggedObject(const T* r) {
  log::Entry e;
  // A fixed time keeps the line the same on every run.
  e.time = rt::FromUnix(0);
  e.message = "m";
  std::string line = log::EncodeEntry(log::Encoding::JSON, e, {}, {log::Object("r", [r](log::ObjectEncoder& enc) { MarshalLogObject(r, enc); })});
  // If the member is missing, the whole line is returned, so a failed comparison shows what was
  // written.
  auto at = line.find(R"("r":)");
  // Skips the four characters of the member's name and colon and drops the line's own closing
  // brace. In {"r":{}} the name starts at 1 and the last brace is at 7, so 7 - 1 - 4 = 2
  // characters remain: {}. This needs "r" to be the last member of the line.
  return at == std::string::npos ? line : line.substr(at + 4, line.rfind('}') - at - 4);
}

DataSource Source(const std::string& host, int32_t port) {
  DataSource d;
  d.set_name("pydiods1");
  d.set_objectshost(host);
  d.set_objectsport(port);
  // All three keys contain "secret", so a single search for that word finds any of them in a log
  // entry.
  d.set_apikey("AK-secret-key");
  d.set_apisecret("SK-secret-key");
  d.set_encryptionkey("master-secret-key");
  return d;
}

TEST(ObjectSchema, RegistersUnderItsShortNames) {
  const auto* f = DataSource::descriptor()->file();
  EXPECT_EQ(runtime::FindFile("object.proto"), f);
  EXPECT_EQ(f->message_type_count(), 11);
  // Each message must be found under the package name plus its own name, and as the very same
  // descriptor.
  for (int i = 0; i < f->message_type_count(); ++i)
    EXPECT_EQ(runtime::FindMessage("object." + f->message_type(i)->name()), f->message_type(i));
  EXPECT_NE(runtime::FindEnum("object.StorageType"), nullptr);
  EXPECT_NE(runtime::FindEnum("object.EncryptionMode"), nullptr);
  // An enum nested in a message is registered with an underscore between the two names, not a dot.
  EXPECT_EQ(runtime::FindEnum("object.DataSourceEvent_DSEventType"), ::object::DataSourceEvent_DSEventType_descriptor());
  // The number 3 has no name in this enum; the log test below uses it as an unknown value.
  EXPECT_EQ(testutil::EnumSignature(::object::StorageType_descriptor()),
            "object.StorageType: LOCAL=0 S3=1 SMB=2 TULVO=4 AZURE=5 GCS=6 B2=7 MANTA=8 SIA=9");
  // Declaration order again decides: ObjectsServiceName=18 comes before ObjectsHost=12.
  EXPECT_EQ(testutil::FieldSignature(DataSource::descriptor()),
            "DataSource: Name=1 Disabled=2 StorageType=3 StorageConfiguration=4 ObjectsServiceName=18 ObjectsHost=12 "
            "ObjectsPort=5 ObjectsSecure=13 ObjectsBucket=14 ObjectsBaseFolder=15 ApiKey=16 ApiSecret=17 PeerAddress=19 Watch=6 "
            "EncryptionMode=7 EncryptionKey=8 VersioningPolicyName=9 CreationDate=10 LastSynchronizationDate=11");
  EXPECT_EQ(testutil::FieldSignature(ObjectServiceConfig::descriptor()),
            "ObjectServiceConfig: Name=1 StorageType=2 RunningHost=3 RunningSecure=4 RunningPort=5 ApiKey=6 ApiSecret=7 "
            "EndpointUrl=10 LocalFolder=8 PeerAddress=9 GatewayConfiguration=11");
  // Fields at their default are left out, so neither StorageType nor ObjectsSecure appears.
  auto json = plainjson::ToProtoJSON(Source("h", 1));
  ASSERT_OK(json);
  EXPECT_EQ(*json, R"({"Name":"pydiods1","ObjectsHost":"h","ObjectsPort":1,"ApiKey":"AK-secret-key",)"
                   R"("ApiSecret":"SK-secret-key","EncryptionKey":"master-secret-key"})");
}

TEST(ObjectSchema, PythonReadsOurBinaryAndJson) {
  if (auto missing = testutil::PythonProtobufMissing(); !missing.empty()) GTEST_SKIP() << missing;
  DataSourceEvent event;
  event.set_type(DataSourceEvent::DISABLED);
  event.set_name("pydiods1");
  DataSource* d = event.mutable_config();
  *d = Source("127.0.0.1", -1);
  // These setters must come after the assignment from Source, which replaces the whole message.
  d->set_storagetype(::object::TULVO);
  (*d->mutable_storageconfiguration())["folder"] = "/data/ä";
  (*d->mutable_storageconfiguration())["normalize"] = "false";
  d->set_objectsservicename("gateway1");
  d->set_encryptionmode(::object::USER_PWD);
  // The largest 32-bit signed value, next to the port of -1 set through Source.
  d->set_lastsynchronizationdate(2147483647);
  GetObjectServiceConfigResponse config;
  // SIA is 9, the highest number in the enum.
  config.mutable_objectserviceconfig()->set_storagetype(::object::SIA);
  config.mutable_objectserviceconfig()->set_endpointurl("https://s3.example.com:9000");
  (*config.mutable_objectserviceconfig()->mutable_gatewayconfiguration())["region"] = "eu";
  StorageStatsResponse stats;
  (*stats.mutable_stats())["used"] = "12";
  testutil::ExpectPythonReadsBack(TULVO_SOURCE_DIR "/proto", {&event, &config, &stats});
}

TEST(ObjectSchema, NameLengthAndTheNestedPaths) {
  struct Case {
    std::string name;
    std::string want;  // "" for valid
  };
  // The limit is exclusive: 33 characters pass and 34 fail.
  const std::string n34(34, 'n');
  std::string twoByte;
  // Seventeen two-byte letters make 34 bytes. Their refusal shows that the rule counts bytes, not
  // characters.
  for (int i = 0; i < 17; ++i) twoByte += "\xc3\xa9";
  const std::vector<Case> cases = {
      {std::string(33, 'n'), ""},
      {n34, "invalid field Name: value '" + n34 + "' must length be less than '34'"},
      {twoByte, "invalid field Name: value '" + twoByte + "' must length be less than '34'"},
  };
  for (const auto& c : cases) {
    DataSource d;
    d.set_name(c.name);
    rt::Error e = runtime::Validate(d);
    EXPECT_EQ(e.ok() ? "" : e.Message(), c.want) << c.name;
  }
  GetDataSourceConfigResponse rsp;
  DataSourceEvent ev;
  // Both messages are still empty here; an absent nested record is not validated as if it had a
  // bad name.
  EXPECT_OK(runtime::Validate(rsp));
  EXPECT_OK(runtime::Validate(ev));
  rsp.mutable_datasource()->set_name(n34);
  ev.mutable_config()->set_name(n34);
  // The path uses the name of the field that holds the record, not its type: the same DataSource
  // is reported as "DataSource.Name" here and as "Config.Name" in the event.
  EXPECT_EQ(runtime::Validate(rsp).Message(), "invalid field DataSource.Name: value '" + n34 + "' must length be less than '34'");
  EXPECT_EQ(runtime::Validate(ev).Message(), "invalid field Config.Name: value '" + n34 + "' must length be less than '34'");
  StorageStatsResponse stats;
  (*stats.mutable_stats())[std::string(100, 'k')] = std::string(100, 'v');
  // Map keys and values of 100 bytes pass, so the limit on names does not reach them.
  EXPECT_OK(runtime::Validate(stats));
}

TEST(ObjectRecords, UrlsAndLogEntriesWithoutKeys) {
  struct Case {
    DataSource d;
    std::string url;
    std::string logged;
  };
  DataSource full = Source("10.0.0.5", 9000);
  full.set_objectsbucket("b");
  full.set_peeraddress("10.0.0.1");
  full.set_storagetype(::object::S3);
  full.set_encryptionmode(::object::MASTER);
  // Has a port but neither name nor host, and a storage type without a name. Its address is
  // ":9000", while its log entry is left with the storage type alone, written as "3".
  DataSource odd = Source("", 9000);
  odd.set_name("");
  odd.set_storagetype(static_cast<StorageType>(3));
  const std::vector<Case> cases = {
      {full, "10.0.0.5:9000",
       R"({"Name":"pydiods1","Host":"10.0.0.5:9000","Bucket":"b","StorageType":"S3","PeerAddress":"10.0.0.1","EncryptionMode":"MASTER"})"},
      {Source("10.0.0.5", 0), "10.0.0.5:0", R"({"Name":"pydiods1","Host":"10.0.0.5","StorageType":"LOCAL"})"},
      {odd, ":9000", R"({"StorageType":"3"})"},
  };
  // Address and log entry are checked side by side because they treat port 0 differently: the
  // second case has ":0" in its address and no port in the log.
  for (const auto& c : cases) {
    EXPECT_EQ(BuildUrl(c.d), c.url);
    const std::string logged = LoggedObject(&c.d);
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(logged.find("secret"), std::string::npos);
  }
  // A null record still gives an object, but an empty one.
  EXPECT_EQ(LoggedObject<DataSource>(nullptr), "{}");

  ObjectServiceConfig c;
  c.set_name("local1");
  c.set_runninghost("127.0.0.1");
  c.set_runningport(9001);
  c.set_runningsecure(true);
  // Set so that the exact comparison below would fail if the secret were written.
  c.set_apisecret("secret");
  c.set_storagetype(::object::SIA);
  EXPECT_EQ(BuildUrl(c), "127.0.0.1:9001");
  EXPECT_EQ(LoggedObject(&c), R"({"Name":"local1","Host":"127.0.0.1:9001","Secure":true,"StorageType":"SIA"})");
}

TEST(ObjectRecords, CreateClientPassesTheCoresErrorUnchanged) {
  const DataSource d = Source("", 9000);
  auto made = CreateClient(d);
  // The same endpoint passed straight to NewCore: an empty host with port 9000 gives ":9000", and
  // false is the default of ObjectsSecure.
  auto direct = s3client::NewCore(":9000", d.apikey(), d.apisecret(), false);
  // Both results must have failed before their errors can be read and compared.
  ASSERT_FALSE(made.has_value());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(made.error().Message(), direct.error().Message());
}

}  // namespace
}  // namespace tulvo::object

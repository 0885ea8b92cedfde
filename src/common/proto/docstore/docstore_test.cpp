/*
 * Checks the document store from the schema up to the wire: descriptors and bytes, reading by a
 * Python peer, the JSON of a shared link, and the client against a fake server. The client tests
 * share a fixture that registers the server in a memory registry, where the RPC client finds it by
 * name. What the server logged is then compared with what the test sent, so both ends of a call
 * are covered.
 */
#include <gtest/gtest.h>

#include "common/micro/rpc/grpc/grpc.h"
#include "common/proto/docstore/clients.h"
#include "common/proto/docstore/share.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "tests/fakes/docstoreserver/docstoreserver.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/pycrosscheck.h"
#include "tests/testutil/status.h"
#include "tests/testutil/streams.h"

namespace tulvo::docstore {
namespace {

TEST(DocStoreSchema, NamesAndNoFieldOne) {
  const auto* f = Document::descriptor()->file();
  EXPECT_EQ(runtime::FindFile("docstore.proto"), f);
  // Document, DocumentQuery, a request and a response for put, get, delete and list, and a
  // response alone for count: 2 + 8 + 1 = 11. Counting has no request of its own because it reuses
  // the listing's.
  ASSERT_EQ(f->message_type_count(), 11);
  for (int i = 0; i < f->message_type_count(); ++i)
    EXPECT_EQ(runtime::FindMessage("docstore." + f->message_type(i)->name()), f->message_type(i));
  EXPECT_EQ(runtime::FindEnum("docstore.DocumentType"), ::docstore::DocumentType_descriptor());
  EXPECT_EQ(runtime::String(static_cast<DocumentType>(2)), "2");
  EXPECT_EQ(testutil::FieldSignature(Document::descriptor()), "Document: ID=2 Type=3 Owner=4 Data=5 IndexableMeta=6");
  EXPECT_EQ(testutil::FieldSignature(DocumentQuery::descriptor()), "DocumentQuery: ID=2 Owner=3 MetaQuery=4");
  // Field 1 (a string "x") before ID "d": read, it is dropped.
  Document d;
  // A tag byte is the field number times 8 plus the wire type, 2 for strings: field 1 gives 0x0a
  // and field 2 gives 0x12. The literal is split before "d" because d is a hex digit and would
  // otherwise join the \x01 escape.
  ASSERT_OK(runtime::Unmarshal(std::string("\x0a\x01x\x12\x01" "d", 6), &d));
  EXPECT_EQ(runtime::String(d), R"(ID: "d")");
  // Writing the message again yields three bytes instead of six, so the dropped field is not
  // carried along as an unknown one.
  EXPECT_EQ(d.SerializeAsString(), std::string("\x12\x01" "d", 3));
}

// The peer's reader agrees on the numbering that leaves out field 1.
TEST(DocStoreSchema, PythonReadsOurBinaryAndJson) {
  // The helper's text doubles as the skip reason; an empty text means the Python side can run.
  if (auto missing = testutil::PythonProtobufMissing(); !missing.empty()) GTEST_SKIP() << missing;
  PutDocumentRequest put;
  put.set_storeid("share");
  put.set_documentid("d1");
  put.mutable_document()->set_id("d1");
  put.mutable_document()->set_type(::docstore::BINARY);
  put.mutable_document()->set_owner("u1");
  put.mutable_document()->set_data("{\"a\":[1,2]}");
  // JSON inside a string field, with quotes and a non-ASCII letter, exercises escaping and UTF-8
  // in both encodings.
  put.mutable_document()->set_indexablemeta(R"({"k":"é"})");
  DeleteDocumentsRequest del;
  del.set_storeid("share");
  del.mutable_query()->set_owner("u1");
  del.mutable_query()->set_metaquery("+REPO_UUID:x +TYPE:link");
  ListDocumentsResponse listed;
  listed.mutable_document()->set_id("d2");
  listed.set_binaryurl("https://example.com/a?b=c&d");
  listed.set_score(-4);
  testutil::ExpectPythonReadsBack(TULVO_PROTO_DIR, {&put, &del, &listed});
}

TEST(DocStoreSchema, ShareDocumentWritesEveryKey) {
  ShareDocument empty;
  auto json = MarshalShareDocument(empty);
  ASSERT_OK(json);
  // Comparing the whole text pins the key order as well as the zero values, so moving a key in the
  // marshaller fails here.
  EXPECT_EQ(*json,
            R"({"SHARE_TYPE":"","EXPIRE_TIME":0,"SHORT_FORM_URL":"","REPOSITORY":"","PARENT_REPOSITORY_ID":"",)"
            R"("DOWNLOAD_DISABLED":false,"DOVRA_APPLICATION_BASE":"","DOVRA_TEMPLATE_NAME":"","DOWNLOAD_LIMIT":0,)"
            R"("DOWNLOAD_COUNT":0,"PRELOG_USER":"","PRESET_LOGIN":"","TARGET":"","TARGET_USERS":null,)"
            R"("RESTRICT_TO_TARGET_USERS":false,"OWNER_ID":"","USER_UUID":""})");
  auto back = UnmarshalShareDocument(*json);
  ASSERT_OK(back);
  EXPECT_EQ(*back, empty);

  ShareDocument full;
  full.ShareType = "minisite";
  // 2^40 does not fit in 32 bits, so a narrowed expiry time would not survive the round trip.
  full.ExpireTime = 1LL << 40;
  full.RepositoryId = "ws-1";
  full.DownloadLimit = 3;
  full.PresetLogin = "a<b>&c";
  // Given with "zed" first; the map sorts its keys, which is why "amy" leads in the text expected
  // below.
  full.TargetUsers = {{"zed", {"Zed", 2}}, {"amy", {"Amy", 0}}};
  full.RestrictToTargetUsers = true;
  json = MarshalShareDocument(full);
  ASSERT_OK(json);
  EXPECT_NE(json->find(R"("PRESET_LOGIN":"a\u003cb\u003e\u0026c")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("TARGET_USERS":{"amy":{"display":"Amy","download_count":0},"zed":{"display":"Zed","download_count":2}})"),
            std::string::npos)
      << *json;
  back = UnmarshalShareDocument(*json);
  ASSERT_OK(back);
  EXPECT_EQ(*back, full);

  // Three ways to fail: valid JSON that is no object, a string where a number belongs, and text
  // that does not parse.
  for (const char* bad : {"[]", R"({"EXPIRE_TIME":"soon"})", "{"}) EXPECT_FALSE(UnmarshalShareDocument(bad).has_value()) << bad;
}

// One server answers under both names, so a test can reach it by the registered name or by the
// default. The registry is declared before the client because the client's initialiser uses it;
// members are destroyed in reverse, so the client goes before the server.
class DocStoreClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    for (const char* name : {"docstore", "dovra.grpc.docstore"}) ASSERT_OK(server.Server().RegisterIn(*registry, name));
  }
  fakes::DocStoreServer server;
  rpc::RegistryPtr registry = rpc::NewMemoryRegistry();
  rpc::ClientPtr client = rpc::NewGrpcClient({rpc::WithRegistry(registry)});
  rt::Context ctx = rt::Background();
};

TEST_F(DocStoreClients, ASharedLinkStoredListedAndCounted) {
  auto store = NewDocStoreClient("dovra.grpc.docstore", client);
  ShareDocument link;
  link.ShareType = "minisite";
  link.PresetLogin = "bob";
  for (const char* id : {"l1", "l2"}) {
    PutDocumentRequest put;
    put.set_storeid("share");
    put.set_documentid(id);
    put.mutable_document()->set_id(id);
    put.mutable_document()->set_data(*MarshalShareDocument(link));
    // Repeats two of the link's fields outside its data; the query further down names these same
    // two.
    put.mutable_document()->set_indexablemeta(R"({"SHARE_TYPE":"minisite","PRESET_LOGIN":"bob"})");
    ASSERT_OK(store->PutDocument(ctx, put));
  }
  GetDocumentRequest get;
  get.set_storeid("share");
  get.set_documentid("l1");
  auto got = NewDocStoreClient("", client)->GetDocument(ctx, get);  // the empty name calls "docstore"
  ASSERT_OK(got);
  auto read = UnmarshalShareDocument(got->document().data());
  ASSERT_OK(read);
  EXPECT_EQ(*read, link);

  ListDocumentsRequest list;
  list.set_storeid("share");
  list.mutable_query()->set_metaquery("+SHARE_TYPE:minisite +PRESET_LOGIN:bob");
  auto stream = store->ListDocuments(ctx, list);
  ASSERT_OK(stream);
  std::vector<std::string> ids;
  // Drain hands over the messages and returns the error that ended the stream. A complete listing
  // ends with EOF, so any other error means it was cut short.
  const rt::Error end = testutil::Drain(**stream, [&](const ListDocumentsResponse& r) { ids.push_back(r.document().id()); });
  EXPECT_TRUE(end.Is(rt::ErrEOF())) << end.Message();
  EXPECT_EQ(ids, (std::vector<std::string>{"l1", "l2"}));
  auto count = store->CountDocuments(ctx, list);
  ASSERT_OK(count);
  EXPECT_EQ(count->total(), 2);
  auto calls = server.Log().Calls();
  // Two puts, one get, one listing and one count make five, which puts the listing at index 3 and
  // the count at index 4.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].method, "/docstore.DocStore/ListDocuments");
  EXPECT_EQ(calls[3].requests, std::vector<std::string>{runtime::String(list)});  // exactly one request on the stream
  EXPECT_EQ(calls[4].requests, calls[3].requests);

  get.set_documentid("none");
  auto missing = store->GetDocument(ctx, get);
  ASSERT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace tulvo::docstore

/*
 * Pins the tree schema and the hand-written operations around it. The schema tests compare
 * descriptors with literal signatures, so a change of order, number or name shows up as a text
 * difference. The wire and JSON tests pass records through the strict decoder and both JSON forms.
 * The validation tests put failing rules on chosen record types and check the reported path, and
 * the last groups cover the logged policy and the date bound, the latter mostly against a fixed
 * reference time.
 */
#include "common/proto/tree/tree.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/tree/recording_encoder_test.h"
#include "common/proto/tree/services.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/status.h"

namespace tulvo::tree {
namespace {

namespace pb = google::protobuf;
using testing::Record;

// Any generated message leads to the descriptor of the whole file. Descriptors belong to the
// library's generated pool, so callers never free the result.
const pb::FileDescriptor* File() { return Node::descriptor()->file(); }

// Each entry lists a record's fields in declaration order, which need not be number order: Query
// starts with Paths=13. The text after a slash, as in nodeId=2/node_id, is the key that canonical
// JSON uses for that field. A new or moved record or field needs the same change here.
TEST(TreeProto, MessagesInFileOrderWithTheirFields) {
  const std::vector<std::string> want = {
      "ReadNodeRequest: Node=1 WithCommits=2 WithExtendedStats=3 ObjectStats=4",
      "ReadNodeResponse: Success=1 Node=2",
      "ListNodesRequest: Node=1 Recursive=2 Ancestors=3 WithVersions=7 WithCommits=8 Limit=4 Offset=5 FilterType=6",
      "ListNodesResponse: Node=1",
      "WrappingStreamerResponse: ListNodesResponse=1 NodeChangeEvent=2 Error=3",
      "CreateNodeRequest: Node=1 UpdateIfExists=2 IndexationSession=3 Silent=4",
      "CreateNodeResponse: Success=1 Node=2",
      "UpdateNodeRequest: From=1 To=2 IndexationSession=3 Silent=4",
      "UpdateNodeResponse: Success=1 Node=2",
      "DeleteNodeRequest: Node=1 IndexationSession=2 Silent=3",
      "DeleteNodeResponse: Success=1",
      "IndexationSession: Uuid=1 Description=2 RootNode=3 ExpectedOperationsCount=4 CurrentOperationCount=5 Silent=6",
      "IndexationOperation: SessionUuid=1 Description=2 Cursor=3",
      "OpenSessionRequest: Session=1",
      "OpenSessionResponse: Session=1",
      "FlushSessionRequest: Session=1",
      "FlushSessionResponse: Session=1",
      "CloseSessionRequest: Session=1",
      "CloseSessionResponse: Session=1",
      "WatchNodeRequest: Node=1",
      "WatchNodeResponse: Node=1",
      "SearchRequest: Query=1 Size=2 From=3 Details=4 Facet=5",
      "SearchResponse: Node=1",
      "CreateVersionRequest: Node=1 TriggerEvent=2",
      "CreateVersionResponse: Version=1",
      "ListVersionsRequest: Node=1",
      "ListVersionsResponse: Version=1",
      "HeadVersionRequest: Node=1 VersionId=2",
      "HeadVersionResponse: Version=1",
      "StoreVersionRequest: Node=1 Version=2",
      "StoreVersionResponse: Success=1 PruneVersions=2",
      "PruneVersionsRequest: UniqueNode=1 AllDeletedNodes=2",
      "PruneVersionsResponse: DeletedVersions=1",
      "VersioningPolicy: Uuid=1 Name=2 Description=3 VersionsDataSourceName=4 VersionsDataSourceBucket=5 "
      "MaxTotalSize=6 MaxSizePerFile=7 IgnoreFilesGreaterThan=8 KeepPeriods=9",
      "VersioningKeepPeriod: IntervalStart=1 MaxNumber=3",
      "Node: Uuid=1 Path=2 Type=3 Size=4 MTime=5 Mode=6 Etag=7 Commits=9 MetaStore=8 AppearsIn=10",
      "WorkspaceRelativePath: WsUuid=1 WsLabel=2 Path=3 WsSlug=4",
      "ChangeLog: Uuid=1 Description=2 MTime=3 Size=4 Data=5 OwnerUuid=6 Event=7",
      "Query: Paths=13 PathPrefix=1 MinSize=2 MaxSize=3 MinDate=4 MaxDate=5 DurationDate=16 Type=6 FileName=7 "
      "Content=8 FreeString=9 Extension=10 GeoQuery=11 PathDepth=12 UUIDs=15 Not=14",
      "GeoQuery: Center=1 Distance=2 TopLeft=3 BottomRight=4",
      "GeoPoint: Lat=1 Lon=2",
      "StreamChangesRequest: RootPath=1",
      "NodeChangeEvent: Type=1 Source=2 Target=3 Metadata=6 Silent=4 Optimistic=5",
      "IndexEvent: ErrorDetected=1 DataSourceName=2 ErrorPath=3 SessionForceClose=4",
      "GetEncryptionKeyRequest: User=1 Password=2 Node=3 Create=5",
      "GetEncryptionKeyResponse: Key=1",
      "SyncChange: seq=1 nodeId=2/node_id type=3 source=4 target=5 node=6",
      "SyncChangeNode: bytesize=1 md5=2 mtime=3 nodePath=4/node_path repositoryIdentifier=5/repository_identifier",
      "PutSyncChangeResponse: success=1 msg=2",
      "SearchSyncChangeRequest: seq=1 flatten=2 prefix=3 lastSeqOnly=4",
  };
  const pb::FileDescriptor* f = File();
  EXPECT_EQ(f->name(), "tree/tree.proto");
  EXPECT_EQ(f->package(), "tree");
  ASSERT_EQ(f->dependency_count(), 1);  // the file option marking records with a Validate
  EXPECT_EQ(f->dependency(0)->name(), "tulvo/schema.proto");
  // Must stop the test on a mismatch, because the loop below indexes want by message number.
  ASSERT_EQ(f->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < f->message_type_count(); ++i) {
    EXPECT_EQ(testutil::FieldSignature(f->message_type(i)), want[static_cast<size_t>(i)]) << "message #" << i;
    EXPECT_EQ(f->message_type(i)->index(), i);
  }
  // Message positions count from zero, so Node is the 36th record in the list above. Inserting a
  // record before it shifts this number.
  EXPECT_EQ(Node::descriptor()->index(), 35);
  EXPECT_TRUE(Node::descriptor()->FindFieldByName("MetaStore")->is_map());
  // The oneof's own name matters because plain JSON uses it as a key, as the streamer response
  // test shows.
  EXPECT_EQ(WrappingStreamerResponse::descriptor()->oneof_decl(0)->name(), "Data");
}


// Covers both the numbers behind the enum names and the text that String gives for them.
// Signatures keep declaration order, which is why UPDATE_USER_META=6 stands before DELETE=5.
TEST(TreeProto, EnumsAndTheirTextForms) {
  ASSERT_EQ(File()->enum_type_count(), 1);
  EXPECT_EQ(testutil::EnumSignature(File()->enum_type(0)), "tree.NodeType: UNKNOWN=0 LEAF=1 COLLECTION=2");
  EXPECT_EQ(testutil::EnumSignature(NodeChangeEvent::descriptor()->enum_type(0)),
            "tree.NodeChangeEvent.EventType: CREATE=0 READ=1 UPDATE_PATH=2 UPDATE_CONTENT=3 UPDATE_META=4 "
            "UPDATE_USER_META=6 DELETE=5");
  EXPECT_EQ(testutil::EnumSignature(SyncChange::descriptor()->enum_type(0)),
            "tree.SyncChange.Type: unknown=0 create=1 delete=2 path=3 content=4");
  EXPECT_EQ(NodeChangeEvent::descriptor()->index(), 42);
  EXPECT_EQ(SyncChange::descriptor()->index(), 46);

  EXPECT_EQ(String(COLLECTION), "COLLECTION");
  // Enum fields can hold numbers the schema does not name, so the text form falls back to digits,
  // here and for the negative value below.
  EXPECT_EQ(String(static_cast<NodeType>(7)), "7");
  EXPECT_EQ(String(NodeChangeEvent::UPDATE_USER_META), "UPDATE_USER_META");
  EXPECT_EQ(String(static_cast<NodeChangeEvent_EventType>(-3)), "-3");
  // The generated constant has a trailing underscore because delete is a C++ keyword; the text
  // form uses the schema's name without it.
  EXPECT_EQ(String(SyncChange::delete_), "delete");

  // Records print in declaration order: Commits (9) before MetaStore (8).
  Node n;
  n.set_uuid("u");
  n.set_type(LEAF);
  (*n.mutable_metastore())["name"] = "\"a\"";
  n.add_commits()->set_uuid("c");
  EXPECT_EQ(String(n), R"(Uuid: "u" Type: LEAF Commits { Uuid: "c" } MetaStore { key: "name" value: "\"a\"" })");
}

// Rebuilds a signature for each service from its descriptor, with "stream" marking the streaming
// side of a call. Request and response types appear by short name, without their package.
TEST(TreeProto, ServicesAndMethods) {
  const std::vector<std::string> want = {
      "NodeProvider: ReadNode(ReadNodeRequest)->ReadNodeResponse ListNodes(ListNodesRequest)->stream "
      "ListNodesResponse",
      "NodeProviderStreamer: ReadNodeStream(stream ReadNodeRequest)->stream ReadNodeResponse",
      "NodeChangesStreamer: StreamChanges(StreamChangesRequest)->stream NodeChangeEvent",
      "NodeReceiver: CreateNode(CreateNodeRequest)->CreateNodeResponse UpdateNode(UpdateNodeRequest)->"
      "UpdateNodeResponse DeleteNode(DeleteNodeRequest)->DeleteNodeResponse",
      "NodeReceiverStream: CreateNodeStream(stream CreateNodeRequest)->stream CreateNodeResponse "
      "UpdateNodeStream(stream UpdateNodeRequest)->stream UpdateNodeResponse DeleteNodeStream(stream "
      "DeleteNodeRequest)->stream DeleteNodeResponse",
      "SessionIndexer: OpenSession(OpenSessionRequest)->OpenSessionResponse FlushSession(FlushSessionRequest)->"
      "FlushSessionResponse CloseSession(CloseSessionRequest)->CloseSessionResponse",
      "NodeEventsProvider: WatchNode(WatchNodeRequest)->stream WatchNodeResponse",
      "Searcher: Search(SearchRequest)->stream SearchResponse",
      "NodeContentReader:",
      "NodeContentWriter:",
      "NodeVersioner: CreateVersion(CreateVersionRequest)->CreateVersionResponse StoreVersion(StoreVersionRequest)->"
      "StoreVersionResponse ListVersions(ListVersionsRequest)->stream ListVersionsResponse "
      "HeadVersion(HeadVersionRequest)->HeadVersionResponse PruneVersions(PruneVersionsRequest)->"
      "PruneVersionsResponse",
      "FileKeyManager: GetEncryptionKey(GetEncryptionKeyRequest)->GetEncryptionKeyResponse",
      "SyncChanges: Put(stream SyncChange)->PutSyncChangeResponse Search(SearchSyncChangeRequest)->stream SyncChange",
  };
  ASSERT_EQ(File()->service_count(), static_cast<int>(want.size()));
  for (int i = 0; i < File()->service_count(); ++i) {
    const pb::ServiceDescriptor* s = File()->service(i);
    // A service without methods keeps just its name and colon, as the entries for
    // NodeContentReader and NodeContentWriter expect.
    std::string sig = s->name() + ":";
    for (int k = 0; k < s->method_count(); ++k) {
      const pb::MethodDescriptor* m = s->method(k);
      // For Put in SyncChanges this appends " Put(stream SyncChange)->PutSyncChangeResponse": the
      // client streams and the server answers once.
      sig += " " + m->name() + "(" + (m->client_streaming() ? "stream " : "") + m->input_type()->name() + ")->" +
             (m->server_streaming() ? "stream " : "") + m->output_type()->name();
    }
    EXPECT_EQ(sig, want[static_cast<size_t>(i)]);
  }
  // The generated stubs are there and name the method paths the server knows.
  EXPECT_STREQ(NodeProvider::service_full_name(), "tree.NodeProvider");
  // The value of this check lies in compiling: it needs the alias and its nested stub interface to
  // exist. No channel is opened.
  std::unique_ptr<NodeProvider::StubInterface> none;
  EXPECT_EQ(none, nullptr);
}

// Readers may follow an unset message field without a null check, but has_node is what tells an
// absent node from an empty one.
TEST(TreeProto, AbsentFieldsReadAsZeroValues) {
  ReadNodeRequest r;
  EXPECT_FALSE(r.has_node());
  // Comparing addresses shows that the getter hands out the shared default instance and does not
  // create a node inside the request.
  EXPECT_EQ(&r.node(), &Node::default_instance());
  EXPECT_FALSE(r.withcommits());
  EXPECT_FALSE(r.withextendedstats());
  EXPECT_FALSE(r.objectstats());
  EXPECT_EQ(r.node().uuid(), "");
}

// ---- wire and JSON forms ----

TEST(TreeProto, WrappingStreamerResponseOneof) {
  WrappingStreamerResponse w;
  w.set_error("x");
  // The tag byte is 3 * 8 + 2 = 0x1a, for field 3 with a length-delimited value, followed by
  // length 1 and the text. Error lies outside the oneof, so the unset oneof adds no bytes, though
  // plain JSON still shows it as "Data":null.
  EXPECT_EQ(w.SerializeAsString(), std::string("\x1a\x01x", 3));  // only field 3
  EXPECT_EQ(plainjson::ToPlainJSONString(w), R"({"Data":null,"Error":"x"})");
  EXPECT_EQ(plainjson::ToPlainJSONString(WrappingStreamerResponse{}), R"({"Data":null})");

  w.mutable_listnodesresponse()->mutable_node()->set_uuid("u");
  // Setting a oneof member leaves Error in place. Plain JSON nests the member under the oneof's
  // name and then under its own, and the decoding below has to undo both levels.
  EXPECT_EQ(plainjson::ToPlainJSONString(w), R"({"Data":{"ListNodesResponse":{"Node":{"Uuid":"u"}}},"Error":"x"})");
  WrappingStreamerResponse back;
  ASSERT_OK(plainjson::FromPlainJSONString(plainjson::ToPlainJSONString(w), &back));
  EXPECT_EQ(back.listnodesresponse().node().uuid(), "u");
  EXPECT_EQ(back.error(), "x");

  // The last member read wins.
  WrappingStreamerResponse e;
  e.mutable_nodechangeevent()->set_type(NodeChangeEvent::DELETE);
  // Joined encodings decode as one merged record. The list response comes first and the change
  // event second, so the event must replace it as the active member.
  const std::string both = w.SerializeAsString() + e.SerializeAsString();
  ASSERT_OK(Unmarshal(both, &back));
  EXPECT_EQ(back.Data_case(), WrappingStreamerResponse::kNodeChangeEvent);
  EXPECT_EQ(back.nodechangeevent().type(), NodeChangeEvent::DELETE);

  // A member with the wrong wire type is a decoding error (the library alone
  // would keep it as an unknown field), also deeper down; the record is left
  // cleared.
  const std::string varint1("\x08\x01", 2);
  // Byte 0x08 is the tag of field 1 with wire type 0, a varint, whereas ListNodesResponse needs a
  // length-delimited value.
  EXPECT_EQ(Unmarshal(varint1, &back).Message(), "proto: internal error: bad wiretype for oneof");
  EXPECT_EQ(back.ByteSizeLong(), 0u);
  // Shows the contrast: the library's own parser accepts the same bytes, so callers that need the
  // strict check have to go through Unmarshal.
  EXPECT_TRUE(back.ParseFromString(varint1));
  // Both tags are 0x12, field 2 with a length. The outer one holds two bytes, and these encode an
  // empty Source. This valid form is the counterpart of the bad one below.
  const std::string nested = std::string("\x12\x02", 2) + std::string("\x12\x00", 2);  // event { Source: "" }
  EXPECT_OK(Unmarshal(nested, &back));
  // Only the inner tag differs: 0x10 is field 2 as a varint. The error must name the full field,
  // so the check is known to reach nested records.
  const std::string badNested = std::string("\x12\x02", 2) + std::string("\x10\x01", 2);  // event { Source: varint }
  EXPECT_THAT(Unmarshal(badNested, &back).Message(), ::testing::HasSubstr("tree.NodeChangeEvent.Source"));
  // A byte with its high bit set promises another varint byte, so input that ends here is
  // truncated.
  EXPECT_FALSE(Unmarshal("\xff", &back).ok());
  // Fields unknown to this schema are accepted and dropped, at any depth.
  EXPECT_OK(Unmarshal(std::string("\x78\x01", 2), &back));  // field 15, varint
  EXPECT_EQ(back.ByteSizeLong(), 0u);
  EXPECT_OK(Unmarshal(std::string("\x12\x04\x12\x02\x78\x01", 6), &back));  // event { Source { field 15 } }
  // The two unknown bytes are gone and the enclosing length is recomputed: it falls from 4 to 2,
  // while Source remains present but empty.
  EXPECT_EQ(back.SerializeAsString(), std::string("\x12\x02\x12\x00", 4));
}

// Sets the two JSON forms side by side on a record whose field names and JSON names differ.
TEST(TreeProto, SyncChangeKeys) {
  SyncChange c;
  // The largest unsigned 64-bit value would be damaged by a pass through a signed integer or a
  // double, so it checks that both forms keep every digit.
  c.set_seq(18446744073709551615ull);
  c.set_nodeid("n1");
  c.set_type(SyncChange::path);
  c.set_source("a");
  c.set_target("b");
  c.mutable_node()->set_nodepath("a/b");
  c.mutable_node()->set_repositoryidentifier("r");
  c.mutable_node()->set_bytesize(3);
  // Plain JSON uses the schema's field names and writes 64-bit integers and enums as bare numbers,
  // so the type path appears as 3.
  EXPECT_EQ(plainjson::ToPlainJSONString(c),
            R"({"seq":18446744073709551615,"nodeId":"n1","type":3,"source":"a","target":"b",)"
            R"("node":{"bytesize":3,"nodePath":"a/b","repositoryIdentifier":"r"}})");
  // Canonical JSON uses the declared JSON names, quotes 64-bit integers and writes enums by name.
  // The two forms therefore cannot stand in for each other.
  auto canonical = plainjson::ToProtoJSON(c);
  ASSERT_TRUE(canonical) << canonical.error().String();
  EXPECT_EQ(*canonical, R"({"seq":"18446744073709551615","node_id":"n1","type":"path","source":"a","target":"b",)"
                        R"("node":{"bytesize":"3","node_path":"a/b","repository_identifier":"r"}})");
  SyncChange back;
  ASSERT_OK(plainjson::FromProtoJSON(*canonical, &back));
  // Comparing encoded bytes covers all fields at once. The record has no map, whose entry order
  // could otherwise vary between equal records.
  EXPECT_EQ(back.SerializeAsString(), c.SerializeAsString());
}

TEST(TreeProto, CanonicalJSONOfANode) {
  Node n;
  n.set_uuid("u1");
  n.set_mtime(5);
  (*n.mutable_metastore())["k"] = "1";
  n.add_commits()->set_uuid("c");
  n.add_appearsin()->set_wsuuid("w");
  // MTime is a 64-bit integer and so comes out quoted, while fields left unset, such as Path and
  // Size, do not appear at all.
  auto j = plainjson::ToProtoJSON(n);
  ASSERT_TRUE(j);
  // Declaration order (Commits before MetaStore), json_names as declared.
  EXPECT_EQ(*j, R"({"Uuid":"u1","MTime":"5","Commits":[{"Uuid":"c"}],"MetaStore":{"k":"1"},"AppearsIn":[{"WsUuid":"w"}]})");
}

// ---- validation ----

TEST(TreeValidate, EveryTreeMessageValidates) {
  // Fill every message-typed field (two levels deep) so every visit happens.
  pb::DynamicMessageFactory factory;
  // Walks the schema instead of a fixed list, so a record added to the file is covered without a
  // change here.
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const pb::Descriptor* d = File()->message_type(i);
    // The records are built from descriptors at run time, so Validate is exercised through the
    // general message interface, not through generated classes. The factory must outlive them,
    // which holds because each record dies at the end of its loop pass.
    std::unique_ptr<pb::Message> m(factory.GetPrototype(d)->New());
    const pb::Reflection* r = m->GetReflection();
    for (int k = 0; k < d->field_count(); ++k) {
      const pb::FieldDescriptor* f = d->field(k);
      // Reflection presents a map as a repeated message field, so maps need this explicit test.
      // Scalars have nothing to descend into.
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
      // A list gets one entry and a single field is created in place; either way the parent owns
      // sub, so nothing is freed here.
      pb::Message* sub = f->is_repeated() ? r->AddMessage(m.get(), f) : r->MutableMessage(m.get(), f);
      const pb::Descriptor* sd = sub->GetDescriptor();
      for (int s = 0; s < sd->field_count(); ++s) {
        const pb::FieldDescriptor* sf = sd->field(s);
        // The second level fills single message fields only, which keeps recursive types such as
        // Node and ChangeLog from growing without end.
        if (sf->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !sf->is_map() && !sf->is_repeated()) {
          sub->GetReflection()->MutableMessage(sub, sf);
        }
      }
    }
    EXPECT_OK(Validate(*m)) << d->name();
  }
  Node n;
  // Repeats the check on a generated class and goes deeper than the loop: Commits, Event, Source
  // and then AppearsIn.
  n.add_commits()->mutable_event()->mutable_source()->add_appearsin();
  n.add_appearsin()->set_wsuuid("w");
  EXPECT_OK(Validate(n));
}

// Builds a rule set with one entry, keyed by the full type name such as "tree.Node", that rejects
// each record of that type. The callback holds its own copy of text, so a temporary argument is
// fine.
Rules FailOn(const std::string& type, const std::string& text) {
  return {{type, [text](const pb::Message&) { return rt::Error::New(text); }}};
}

// Checks which failure is reported and how its path is spelled. Paths use field names from the
// outermost record inward, joined by dots.
TEST(TreeValidate, NestedFailuresNameTheirPath) {
  struct Case {
    std::string name;
    std::unique_ptr<pb::Message> msg;
    Rules rules;
    std::string want;  // "" for success
  };
  // A Case owns its message through a unique_ptr and cannot be copied, so the cases are moved in
  // one by one; an initializer list would need copies.
  std::vector<Case> cases;
  {
    auto m = std::make_unique<CreateVersionRequest>();
    // The mutable getters create the event and its source on the way. The event has no rule of its
    // own, so the failure comes from two levels down.
    m->mutable_triggerevent()->mutable_source()->set_uuid("s");
    cases.push_back({"event source", std::move(m), FailOn("tree.Node", "bad node"),
                     "invalid field TriggerEvent.Source: bad node"});
  }
  {
    // Node comes before TriggerEvent.
    auto m = std::make_unique<CreateVersionRequest>();
    m->mutable_node();
    m->mutable_triggerevent()->mutable_source();
    // Both Node and TriggerEvent.Source would break the rule, yet only the first is reported:
    // validation stops at the first failure.
    cases.push_back({"first failure", std::move(m), FailOn("tree.Node", "bad"), "invalid field Node: bad"});
  }
  {
    auto m = std::make_unique<StoreVersionResponse>();
    m->add_pruneversions();
    // The first entry is empty and passes; the second one fails. The path names the list but not
    // the entry's position.
    m->add_pruneversions()->mutable_event()->mutable_target();
    cases.push_back({"list entry", std::move(m), FailOn("tree.Node", "x"), "invalid field PruneVersions.Event.Target: x"});
  }
  {
    auto m = std::make_unique<Node>();
    m->add_appearsin();
    m->add_commits();
    Rules r = FailOn("tree.WorkspaceRelativePath", "ws");
    r["tree.ChangeLog"] = [](const pb::Message&) { return rt::Error::New("commit"); };
    // AppearsIn is filled first and also fails, but Commits is declared earlier and is the one
    // reported. The order of the setters plays no part.
    cases.push_back({"declaration order", std::move(m), r, "invalid field Commits: commit"});
  }
  {
    auto m = std::make_unique<WrappingStreamerResponse>();
    m->mutable_nodechangeevent()->mutable_target();
    // The path starts at the member's own name; the oneof name Data, which plain JSON does
    // include, is left out.
    cases.push_back({"oneof member", std::move(m), FailOn("tree.Node", "t"), "invalid field NodeChangeEvent.Target: t"});
  }
  {
    auto m = std::make_unique<Query>();
    m->mutable_geoquery()->mutable_bottomright();
    cases.push_back({"geo", std::move(m), FailOn("tree.GeoPoint", "far"), "invalid field GeoQuery.BottomRight: far"});
  }
  {
    auto m = std::make_unique<Node>();
    // A failure of the top record itself comes back unchanged, without the "invalid field" prefix,
    // since no field leads to it.
    cases.push_back({"own rule", std::move(m), FailOn("tree.Node", "self"), "self"});
  }
  {
    auto m = std::make_unique<ReadNodeRequest>();
    // The rule would reject any node, so success proves that the default instance behind an unset
    // field is not checked.
    cases.push_back({"absent field not visited", std::move(m), FailOn("tree.Node", "x"), ""});
  }
  {
    auto m = std::make_unique<NodeChangeEvent>();
    (*m->mutable_metadata())["k"] = "v";
    // Map entries with string values hold no record to visit, so the rule on tree.Node has nothing
    // to match.
    cases.push_back({"string map", std::move(m), FailOn("tree.Node", "x"), ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Error err = ValidateWith(*c.msg, c.rules);
    // A success gives an empty message, which is why an empty want can stand for it.
    EXPECT_EQ(err.Message(), c.want);
    // The same record passes under the standard rules, so the failure above comes from the rules
    // of the case alone.
    EXPECT_OK(Validate(*c.msg));
  }
}

// Covers how field errors combine: adding an outer name extends the path of an existing field
// error and keeps the original reason reachable.
TEST(TreeValidate, FieldErrorType) {
  const rt::Error reason = rt::Error::New("too long");
  rt::Error inner = NewFieldError("B", reason);
  ASSERT_NE(AsFieldError(inner), nullptr);
  EXPECT_EQ(inner.Message(), "invalid field B: too long");
  EXPECT_TRUE(inner.Is(reason));

  // Wrapping a field error again must prepend to its path: B becomes A, B. The reason stays the
  // first error, not the text of the inner field error.
  rt::Error outer = NewFieldError("A", inner);
  const FieldError* fe = AsFieldError(outer);
  ASSERT_NE(fe, nullptr);
  EXPECT_THAT(fe->Path, ::testing::ElementsAre("A", "B"));
  EXPECT_EQ(fe->Reason, reason);
  EXPECT_EQ(outer.Message(), "invalid field A.B: too long");
  EXPECT_EQ(fe->Text(), outer.Message());

  // A field error wrapped in another error is not itself a field error: the
  // outer name starts a new path.
  rt::Error wrapped = rt::Wrapf(inner, "while checking");
  EXPECT_EQ(AsFieldError(wrapped), nullptr);
  EXPECT_EQ(NewFieldError("A", wrapped).Message(), "invalid field A: while checking: invalid field B: too long");
  // No error in means no error out, so a caller may wrap a result without testing it first.
  EXPECT_OK(NewFieldError("A", rt::Error{}));
}

// ---- VersioningPolicy ----

TEST(VersioningPolicyLog, Object) {
  VersioningPolicy p;
  p.set_uuid("p1");
  p.set_versionsdatasourcebucket("bucket");
  p.set_maxtotalsize(100);
  // A limit of zero counts as unset and must be missing from the log below, as are the empty name
  // and description.
  p.set_maxsizeperfile(0);
  p.set_ignorefilesgreaterthan(50);
  // Members follow the order of the writing code, not that of the schema, so
  // IgnoreFilesGreaterThan comes before MaxTotalSize.
  EXPECT_EQ(Record({Zap(p)}).dump(),
            R"({"VersioningPolicy":{"Uuid":"p1","VersionsDataSourceBucket":"bucket","IgnoreFilesGreaterThan":50,)"
            R"("MaxTotalSize":100}})");
  p.set_name("n");
  p.set_description("d");
  p.set_versionsdatasourcename("ds");
  p.set_maxsizeperfile(10);
  auto* k = p.add_keepperiods();
  k->set_intervalstart("1d");
  k->set_maxnumber(3);
  // An empty period is still logged, as {}, so the number of entries in Periods matches the
  // policy.
  p.add_keepperiods();
  EXPECT_EQ(Record({Zap(p)}).dump(),
            R"({"VersioningPolicy":{"Uuid":"p1","Name":"n","Description":"d","VersionsDataSourceName":"ds",)"
            R"("VersionsDataSourceBucket":"bucket","IgnoreFilesGreaterThan":50,"MaxSizePerFile":10,)"
            R"("MaxTotalSize":100,"Periods":[{"IntervalStart":"1d","MaxNumber":3},{}]}})");
  // A null policy still yields the named object but with no members, because the writer returns at
  // once when its copy is null.
  EXPECT_EQ(Record({Zap(static_cast<const VersioningPolicy*>(nullptr))}).dump(), R"({"VersioningPolicy":{}})");
}

// ---- Query.ParseDurationDate ----

TEST(QueryDurationDate, Table) {
  const rt::Time ref = rt::FromUnix(1'700'000'000);
  constexpr int64_t T = 1'700'000'000;
  // Both bounds start at this value, so a bound that was not meant to change can be told from one
  // that was set.
  constexpr int64_t kKeep = 12345;
  struct Case {
    std::string text;
    int64_t min;  // expected MinDate
    int64_t max;  // expected MaxDate
    std::string err;  // expected error text, "" for success
  };
  // Each row gives the bounds expected after the call. "<7d" takes 7 * 86400 = 604800 from the
  // reference and touches only MinDate; a negative duration moves the bound into the future.
  // Spaces around the duration are trimmed, but one between number and unit is an error.
  const Case cases[] = {
      {"", kKeep, kKeep, ""},
      {"<7d", T - 604800, kKeep, ""},
      {">90m", kKeep, T - 5400, ""},
      {">2h", kKeep, T - 7200, ""},
      {"< 3d", T - 3 * 86400, kKeep, ""},
      {"<\t3d ", T - 3 * 86400, kKeep, ""},
      {"<-1d", T + 86400, kKeep, ""},
      {"<+2d", T - 2 * 86400, kKeep, ""},
      {"<dd1dd", T - 86400, kKeep, ""},
      {"<1h30m", T - 5400, kKeep, ""},
      {">1.5s", kKeep, T - 2, ""},  // 1.5 s before a whole second: floor
      {">-90s", kKeep, T + 90, ""},
      {"<0", T, kKeep, ""},
      {"7d", kKeep, kKeep, "DurationDate must start with < or > character"},
      {"=7d", kKeep, kKeep, "DurationDate must start with < or > character"},
      {"<", kKeep, kKeep, "time: invalid duration \"\""},
      {"<d", kKeep, kKeep, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"<7 d", kKeep, kKeep, "strconv.ParseInt: parsing \"7 \": invalid syntax"},
      {"<1.5d", kKeep, kKeep, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"<99999999999999999999d", kKeep, kKeep,
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"<9000000000000000000d", kKeep, kKeep, "DurationDate \"<9000000000000000000d\" is out of range"},
      {"<5x", kKeep, kKeep, "time: unknown unit \"x\" in duration \"5x\""},
      {">12", kKeep, kKeep, "time: missing unit in duration \"12\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Query q;
    q.set_durationdate(c.text);
    q.set_mindate(kKeep);
    q.set_maxdate(kKeep);
    // The bounds are compared after failures as well, which checks that an error leaves both
    // untouched.
    rt::Error err = ParseDurationDate(q, ref);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(q.mindate(), c.min);
    EXPECT_EQ(q.maxdate(), c.max);
  }
}

TEST(QueryDurationDate, DefaultsToNow) {
  Query q;
  q.set_durationdate("<1h");
  // The clock is read on both sides of the call, so the result is bracketed without assuming how
  // long the call takes. An exact hour leaves the fraction of a second alone, so flooring cannot
  // push it outside.
  const int64_t before = rt::Unix(rt::Now());
  ASSERT_OK(ParseDurationDate(q));
  const int64_t after = rt::Unix(rt::Now());
  EXPECT_GE(q.mindate(), before - 3600);
  EXPECT_LE(q.mindate(), after - 3600);
  EXPECT_EQ(q.maxdate(), 0);
}

}  // namespace
}  // namespace tulvo::tree

/*
 * Pins down the query envelope's schema, its own JSON form and the reduction of sub-query results
 * to one boolean. The schema test walks protobuf descriptors and compares them with literal
 * signatures. The JSON tests pack messages into a query's Any sub-queries, write them with
 * MarshalJSONPB or feed text to UnmarshalJSONPB, and compare exact text or whole messages. One
 * test sends a query through plainjson instead, to show that the canonical mapping is a separate
 * form. The tables trace the running case, so a failure names its row, and the tests share no
 * state, just the helper Source.
 */
#include "common/service/proto/query.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/status.h"
#include "tree/tree.pb.h"

namespace tulvo::service {
namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

// Field names and numbers are compared as one line per message, in file order, so a renamed,
// renumbered, moved or added field fails here. Both matter outside the process: numbers in the
// binary form, names in JSON.
TEST(ServiceSchema, MessagesEnumsAndServices) {
  const std::vector<std::string> want = {
      "Query: SubQueries=1 Operation=2 ResourcePolicyQuery=3 Offset=4 Limit=5 groupBy=6",
      "ResourcePolicyQuery: Subjects=1 Empty=2 Any=3",
      "ResourcePolicy: id=1 Resource=2 Action=3 Subject=4 Effect=5 JsonConditions=6",
      "ActionOutputQuery: Success=1 Failed=2 StringBodyCompare=3 JsonBodyCompare=4 ErrorStringCompare=5 Not=6",
      "SourceSingleQuery: IPMask=2 UserAgent=3 WorkspaceId=4 Not=5",
      "StopEvent: ServiceName=1",
      "StatusResponse: OK=1 Address=2",
      "ChangesArchiveQuery: RemainingRows=1",
  };
  const pb::FileDescriptor* f = ::service::Query::descriptor()->file();
  EXPECT_EQ(f->package(), "service");
  // The count must match before the loop, which uses the same index for the file's messages and
  // for want; ASSERT stops the test before an extra message could index past the end.
  ASSERT_EQ(f->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < f->message_type_count(); ++i) EXPECT_EQ(testutil::FieldSignature(f->message_type(i)), want[static_cast<size_t>(i)]);
  EXPECT_EQ(::service::Query::descriptor()->field(0)->message_type()->full_name(), "google.protobuf.Any");
  // The signatures above carry names and numbers but no field types, so types that matter are
  // checked on their own.
  EXPECT_EQ(::service::ChangesArchiveQuery::descriptor()->field(0)->type(), pb::FieldDescriptor::TYPE_UINT64);

  // PolicyEffect is nested in ResourcePolicy, so it is not among the file's two top-level enums
  // and is reached through its own descriptor below.
  ASSERT_EQ(f->enum_type_count(), 2);
  EXPECT_EQ(testutil::EnumSignature(f->enum_type(0)), "service.OperationType: OR=0 AND=1");
  EXPECT_EQ(testutil::EnumSignature(f->enum_type(1)), "service.ResourcePolicyAction: ANY=0 OWNER=1 READ=2 WRITE=3 EDIT_RULES=4");
  EXPECT_EQ(testutil::EnumSignature(::service::ResourcePolicy::PolicyEffect_descriptor()), "service.ResourcePolicy.PolicyEffect: deny=0 allow=1");
  // The registered name joins the nested enum to its message with an underscore, where the
  // descriptor's full name has a dot.
  EXPECT_EQ(runtime::RegisteredName(::service::ResourcePolicy::PolicyEffect_descriptor()), "service.ResourcePolicy_PolicyEffect");

  // Flattening the services into one string checks their order, their methods and both message
  // types of each method in a single comparison.
  std::string services;
  for (int i = 0; i < f->service_count(); ++i) {
    const pb::ServiceDescriptor* s = f->service(i);
    services += s->name() + ":";
    for (int k = 0; k < s->method_count(); ++k) {
      services += " " + s->method(k)->name() + "(" + s->method(k)->input_type()->full_name() + ")->" + s->method(k)->output_type()->full_name();
    }
    services += ";";
  }
  EXPECT_EQ(services, "Starter: Start(google.protobuf.Empty)->google.protobuf.Empty;Service: Status(google.protobuf.Empty)->"
                      "service.StatusResponse;Archiver: Archive(service.Query)->service.StatusResponse;");
  // Never validated, registered as "common.proto".
  EXPECT_EQ(runtime::RegisteredName(f), "common.proto");
}

::service::SourceSingleQuery Source(const std::string& mask, bool no) {
  ::service::SourceSingleQuery s;
  s.set_ipmask(mask);
  // The setter ends in an underscore because "not" is a reserved word in C++; the field is still
  // "Not" in JSON.
  s.set_not_(no);
  return s;
}

TEST(QueryJSON, Writing) {
  struct Case {
    std::string name;
    // A function rather than a ready message, since a query with sub-queries takes several
    // statements to build; it runs inside the case's trace.
    std::function<::service::Query()> make;
    std::string want;
  };
  // The expected texts are compared byte for byte, so they also fix the member order and the
  // absence of spaces. In the third case the setters run in another order than the output, and the
  // limit 9007199254740993 is 2^53 + 1, which a detour through a double would turn into ...992.
  const Case cases[] = {
      {"empty", [] { return ::service::Query{}; }, "{}"},
      {"operation and limit",
       [] {
         ::service::Query q;
         q.set_operation(::service::AND);
         q.set_limit(10);
         return q;
       },
       R"({"Operation":1,"Limit":10})"},
      {"every number, no policy query",
       [] {
         ::service::Query q;
         q.set_groupby(3);
         q.set_offset(-1);
         q.set_limit(9007199254740993);
         q.mutable_resourcepolicyquery()->add_subjects("s");
         return q;
       },
       R"({"Offset":-1,"Limit":9007199254740993,"groupBy":3})"},
      {"typed sub-queries in the plain form, text escaped as Go does",
       [] {
         ::service::Query q;
         runtime::PackTo(Source("10.0.0.0/8", true), q.add_subqueries());
         ::service::ActionOutputQuery a;
         a.set_stringbodycompare("<b>&");
         runtime::PackTo(a, q.add_subqueries());
         runtime::PackTo(::service::ActionOutputQuery{}, q.add_subqueries());
         return q;
       },
       R"({"SubQueries":[{"Name":"SourceSingleQuery","Data":{"IPMask":"10.0.0.0/8","Not":true}},)"
       R"({"Name":"ActionOutputQuery","Data":{"StringBodyCompare":"\u003cb\u003e\u0026"}},)"
       R"({"Name":"ActionOutputQuery","Data":{}}]})"},
      {"other sub-queries as the plain Any",
       [] {
         ::service::Query q;
         ::tree::Query t;
         t.set_filename("f");
         runtime::PackTo(t, q.add_subqueries());
         // An Any with neither type nor value is still written, as {}, so the array keeps one
         // element per sub-query.
         q.add_subqueries();
         return q;
       },
       R"({"SubQueries":[{"type_url":"type.googleapis.com/tree.Query","value":"OgFm"},{}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = MarshalJSONPB(c.make());
    // Stops here on an error, because the next line dereferences the result.
    ASSERT_OK(text);
    EXPECT_EQ(*text, c.want);
  }
}

// Mixes two typed sub-queries with one of another type between them, so both written forms and
// their order must survive the trip.
TEST(QueryJSON, RoundTrips) {
  ::service::Query q;
  runtime::PackTo(Source("192.168.1.0/24", true), q.add_subqueries());
  ::tree::Query other;
  other.add_pathprefix("/a");
  runtime::PackTo(other, q.add_subqueries());
  ::service::ActionOutputQuery a;
  a.set_failed(true);
  a.set_errorstringcompare("e");
  runtime::PackTo(a, q.add_subqueries());
  q.set_operation(::service::AND);
  q.set_offset(5);
  q.set_limit(7);
  q.set_groupby(1);
  auto text = MarshalJSONPB(q);
  ASSERT_OK(text);
  ::service::Query back;
  // Set on the target before reading, to show that the reader leaves it in place while it replaces
  // the rest.
  back.mutable_resourcepolicyquery()->set_empty(true);
  ASSERT_OK(UnmarshalJSONPB(*text, &back));
  // A sub-query of another type comes back too, so no AND is widened; the
  // policy query is neither written nor replaced.
  ::service::Query want = q;
  want.mutable_resourcepolicyquery()->set_empty(true);
  EXPECT_TRUE(MessageDifferencer::Equals(back, want)) << back.DebugString();
  ::service::SourceSingleQuery first;
  // Unpacking checks that the rebuilt Any carries a usable type and payload, beyond being equal to
  // the original.
  ASSERT_OK(runtime::UnpackTo(back.subqueries(0), &first));
  EXPECT_EQ(first.ipmask(), "192.168.1.0/24");

  ::service::Query withPolicy = q;
  // The opposite direction: a policy query in the source leaves no trace in the text, so a fresh
  // target ends without one.
  withPolicy.mutable_resourcepolicyquery()->add_subjects("user:me");
  ::service::Query fresh;
  ASSERT_OK(UnmarshalJSONPB(MarshalJSONPB(withPolicy).value(), &fresh));
  EXPECT_FALSE(fresh.has_resourcepolicyquery());
}

// Elements are judged one by one: a bad element drops out while its neighbours are kept, and the
// call still succeeds. Malformed top-level members, by contrast, fail the whole read.
TEST(QueryJSON, ReadingElementsAndKeys) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> subs;  // the compact text of each sub-query read
    // Cases that leave this out expect 0, which is OR, the value of an absent "Operation".
    int operation = 0;
  };
  const std::string packedTree = R"({"type_url":"type.googleapis.com/tree.Query","value":"OgFm"})";
  // A Name that is text selects the typed form, so "UserSingleQuery" is skipped. A Name of 5 is no
  // text, so the element is tried as an Any: it reads back with a good type_url and value, and is
  // skipped when the value "!!" is not base64.
  const Case cases[] = {
      {"keys without regard to case", R"({"operation":1,"LIMIT":3,"subqueries":[]})", {}, 1},
      {"typed sub-query, its members without regard to case",
       R"({"SubQueries":[{"name":"SourceSingleQuery","DATA":{"ipmask":"x","not":true,"Other":1}}]})",
       {R"([type.googleapis.com/service.SourceSingleQuery] { IPMask: "x" Not: true })"}},
      {"absent Data gives an empty message", R"({"SubQueries":[{"Name":"ActionOutputQuery"}]})",
       {"[type.googleapis.com/service.ActionOutputQuery] { }"}},
      {"a Data that does not fit is skipped, the next read",
       R"({"SubQueries":[{"Name":"ActionOutputQuery","Data":{"Success":"yes"}},{"Name":"SourceSingleQuery","Data":{"Not":true}}]})",
       {"[type.googleapis.com/service.SourceSingleQuery] { Not: true }"}},
      {"other names and null elements are skipped",
       R"({"SubQueries":[{"Name":"UserSingleQuery","Data":{}},null,{"Name":"SourceSingleQuery"}]})",
       {"[type.googleapis.com/service.SourceSingleQuery] { }"}},
      {"the plain Any form reads back", R"({"SubQueries":[)" + packedTree + "]}",
       {R"([type.googleapis.com/tree.Query] { FileName: "f" })"}},
      {"a Name that is no text reads as an Any", R"({"SubQueries":[{"Name":5,"TYPE_URL":"type.googleapis.com/tree.Query","value":"OgFm"}]})",
       {R"([type.googleapis.com/tree.Query] { FileName: "f" })"}},
      {"an element that is neither is skipped", R"({"SubQueries":[5,"x",{"Name":5,"value":"!!"}]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::service::Query q;
    // None of the texts has an "Offset", so the stale 99 must be gone afterwards; this shows that
    // reading starts from cleared numbers.
    q.set_offset(99);
    ASSERT_OK(UnmarshalJSONPB(c.text, &q));
    std::vector<std::string> subs;
    for (const pb::Any& a : q.subqueries()) subs.push_back(runtime::String(a));
    // Comparing the whole list checks count and order too, so a skipped element may not leave an
    // empty Any behind.
    EXPECT_EQ(subs, c.subs);
    EXPECT_EQ(q.operation(), c.operation);
    EXPECT_EQ(q.offset(), 0);  // an absent key reads as 0
  }
}

TEST(QueryJSON, MalformedQueriesAreRefused) {
  // Covers broken text, top-level values that are not objects, and members of the wrong type.
  // Integers are strict: 1.0 is refused for its fraction, 2147483648 is one above the int32
  // maximum, and 18446744073709551615 does not fit a signed 64-bit limit.
  const char* bad[] = {
      "",  "not json", "{\"Limit\":", "[]", "null", "\"x\"",
      R"({"Operation":"AND"})", R"({"Operation":1.0})", R"({"Operation":2147483648})", R"({"Limit":"10"})",
      R"({"Offset":true})", R"({"groupBy":{}})", R"({"SubQueries":{}})", R"({"SubQueries":"x"})",
      R"({"Limit":18446744073709551615})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ::service::Query q;
    // The query starts with content, so that the size check below can tell a cleared query from
    // one left untouched.
    q.set_limit(3);
    runtime::PackTo(Source("m", false), q.add_subqueries());
    EXPECT_FALSE(UnmarshalJSONPB(text, &q).ok());
    // A serialized size of 0 means that no field is left set, neither the old limit nor the old
    // sub-query.
    EXPECT_EQ(q.ByteSizeLong(), 0u);
  }
  ::service::Query q;
  // The message names the JSON type found, the member and the type wanted.
  EXPECT_EQ(UnmarshalJSONPB(R"({"Operation":"AND"})", &q).Message(),
            R"(json: cannot unmarshal string into query member "Operation" of type int32)");
  // null keeps a number at 0, as an absent key does.
  ASSERT_OK(UnmarshalJSONPB(R"({"Operation":null,"SubQueries":null,"Limit":4})", &q));
  EXPECT_EQ(q.limit(), 4);
  // A null target gives an error, even for text that would read well.
  EXPECT_FALSE(UnmarshalJSONPB("{}", nullptr).ok());
}

// Sets all six fields of the query, so the text shows each difference from the query's own form:
// the operation by name, the 64-bit Offset and Limit as strings, the policy query included, and
// the packed message's members beside "@type" instead of under "Data".
TEST(QueryJSON, TheCanonicalMappingIgnoresTheQuerysOwnForm) {
  ::service::Query q;
  runtime::PackTo(Source("10.0.0.0/8", true), q.add_subqueries());
  q.set_operation(::service::AND);
  q.mutable_resourcepolicyquery()->add_subjects("a");
  q.set_offset(1);
  q.set_limit(10);
  q.set_groupby(2);
  auto j = plainjson::ToProtoJSON(q);
  ASSERT_OK(j);
  EXPECT_EQ(*j, R"({"SubQueries":[{"@type":"type.googleapis.com/service.SourceSingleQuery","IPMask":"10.0.0.0/8","Not":true}],)"
                R"("Operation":"AND","ResourcePolicyQuery":{"Subjects":["a"]},"Offset":"1","Limit":"10","groupBy":2})");
  ::service::Query back;
  ASSERT_OK(plainjson::FromProtoJSON(*j, &back));
  // Unlike the query's own form, this one carries the policy query, so the message comes back
  // equal without any adjustment.
  EXPECT_TRUE(MessageDifferencer::Equals(back, q));
}

// The empty lists fix the starting values: AND over nothing is true, OR over nothing is false.
TEST(ReduceQueryBooleans, Table) {
  struct Case {
    std::vector<bool> results;
    ::service::OperationType op;
    bool want;
  };
  // 7 is neither OR (0) nor AND (1) and must reduce as OR does; a single result cannot tell the
  // two apart, but it shows that an unknown number passes the result through.
  const Case cases[] = {
      {{}, ::service::AND, true},
      {{}, ::service::OR, false},
      {{false, true, false}, ::service::OR, true},
      {{true, false}, ::service::AND, false},
      {{true, true}, ::service::AND, true},
      {{false, false}, ::service::OR, false},
      {{true}, static_cast<::service::OperationType>(7), true},
      {{false}, static_cast<::service::OperationType>(7), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReduceQueryBooleans(c.results, c.op), c.want) << ::testing::PrintToString(c.results) << " op " << c.op;
  }
}

}  // namespace
}  // namespace tulvo::service

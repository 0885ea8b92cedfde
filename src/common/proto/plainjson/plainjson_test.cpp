/*
 * Checks both JSON forms through the public functions alone. A schema held as text is built into a
 * descriptor pool at run time, and the fixture makes dynamic messages of it from protobuf text;
 * other tests use generated tree records. Written JSON is mostly compared as exact text, because
 * key order is part of the form, while read results are compared as messages. The direct text
 * writers have no expected texts of their own in their main test: they are held against Dump of
 * the built JSON value, so the two ways of writing must change together.
 */
#include "common/proto/plainjson/plainjson.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tree/tree.pb.h"
#include "tests/testutil/status.h"

namespace tulvo::plainjson {
namespace {

namespace pb = google::protobuf;
using google::protobuf::util::MessageDifferencer;
using nlohmann::ordered_json;

// A schema with what tree.proto lacks: 32-bit floats, unsigned and zig-zag
// integers, integer map keys, message map values, a scalar oneof, proto3
// optional and a nested enum.
constexpr const char* kSchema = R"pb(
  name: "plainjson_test/sample.proto"
  package: "plaintest"
  syntax: "proto3"
  message_type {
    name: "Inner"
    field { name: "s" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
  }
  message_type {
    name: "Sample"
    field { name: "f32" number: 1 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    field { name: "f64" number: 2 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    field { name: "u32" number: 3 label: LABEL_OPTIONAL type: TYPE_UINT32 }
    field { name: "u64" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    field { name: "s32" number: 5 label: LABEL_OPTIONAL type: TYPE_SINT32 }
    field { name: "b" number: 6 label: LABEL_OPTIONAL type: TYPE_BOOL }
    field { name: "raw" number: 7 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "by_num" number: 8 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".plaintest.Sample.ByNumEntry" }
    field { name: "inners" number: 9 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".plaintest.Sample.InnersEntry" }
    field { name: "num" number: 10 label: LABEL_OPTIONAL type: TYPE_INT32 oneof_index: 0 }
    field { name: "list_name" number: 11 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field { name: "opt" number: 12 label: LABEL_OPTIONAL type: TYPE_INT32 oneof_index: 1 proto3_optional: true }
    field { name: "nums" number: 13 label: LABEL_REPEATED type: TYPE_INT32 }
    field { name: "items" number: 14 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".plaintest.Inner" }
    field { name: "one" number: 15 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".plaintest.Inner" }
    field { name: "color" number: 16 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".plaintest.Sample.Color" }
    nested_type {
      name: "ByNumEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
      options { map_entry: true }
    }
    nested_type {
      name: "InnersEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".plaintest.Inner" }
      options { map_entry: true }
    }
    enum_type {
      name: "Color"
      value { name: "RED" number: 0 }
      value { name: "BLUE" number: 1 }
    }
    oneof_decl { name: "pick" }
    oneof_decl { name: "_opt" }
  }
)pb";

// Gives each test its own pool and factory, with the schema already built. The messages are
// dynamic, so the converters can reach their fields only through reflection, as there is no
// generated class behind them.
class Sample : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs with a schema that failed
  // to parse or build. BuildFile reports a broken schema by returning null.
  void SetUp() override {
    pb::FileDescriptorProto fp;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(kSchema, &fp));
    file_ = pool_.BuildFile(fp);
    ASSERT_NE(file_, nullptr);
  }
  // The caller owns the new message, while its prototype stays with factory_. The name must be one
  // that the schema declares, as the result of the lookup is used unchecked.
  std::unique_ptr<pb::Message> New(const char* name = "plaintest.Sample") {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(pool_.FindMessageTypeByName(name))->New());
  }
  // Uses EXPECT and not ASSERT because gtest's fatal checks need a function that returns void.
  // After a text that does not parse the test goes on with whatever was read, and the failure
  // shows the text.
  std::unique_ptr<pb::Message> FromText(const std::string& text) {
    auto m = New();
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
    return m;
  }

  // Must stay declared before factory_: members are destroyed in reverse order, and the factory's
  // message types refer to descriptors that the pool owns. file_ points into the pool too and is
  // not freed.
  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_;
  const pb::FileDescriptor* file_ = nullptr;
};

TEST_F(Sample, WritesValuesAsTheOrdinaryEncoderDoes) {
  struct Case {
    std::string text;  // the record, in protobuf text form
    std::string want;  // its plain JSON
  };
  // "Pick" shows up even when unset, as null, and stands where its first member is declared: after
  // the maps, before opt. Map keys are sorted as text, so -1, 10, 9 is right, since '-' < '1' <
  // '9'. The float 0.1 must come out as 0.1, which fails if it is widened first, for as a double
  // it is 0.10000000149011612.
  const Case cases[] = {
      {"", R"({"Pick":null})"},
      {"f32: 0.1 f64: -2.5", R"({"f32":0.1,"f64":-2.5,"Pick":null})"},
      {"f64: -0.0", R"({"Pick":null})"},  // negative zero is a zero value
      {"f64: nan", R"({"f64":null,"Pick":null})"},
      {"f32: inf", R"({"f32":null,"Pick":null})"},
      {"u32: 4294967295 u64: 18446744073709551615 s32: -5 b: true",
       R"({"u32":4294967295,"u64":18446744073709551615,"s32":-5,"b":true,"Pick":null})"},
      {R"(raw: "\001\002\003\004")", R"({"raw":"AQIDBA==","Pick":null})"},
      {"by_num { key: 9 value: \"n\" } by_num { key: 10 value: \"t\" } by_num { key: -1 value: \"\" }",
       R"({"by_num":{"-1":"","10":"t","9":"n"},"Pick":null})"},
      {"inners { key: \"b\" value { } } inners { key: \"a\" value { s: \"x\" } }",
       R"({"inners":{"a":{"s":"x"},"b":{}},"Pick":null})"},
      {"num: 0", R"({"Pick":{"Num":0}})"},
      {"list_name: \"l\"", R"({"Pick":{"ListName":"l"}})"},
      {"opt: 0", R"({"Pick":null,"opt":0})"},  // explicit presence: written even at zero
      {"nums: 0 nums: 3 items { } items { s: \"i\" } one { }",
       R"({"Pick":null,"nums":[0,3],"items":[{},{"s":"i"}],"one":{}})"},
      {"color: BLUE", R"({"Pick":null,"color":1})"},
      {"color: 7", R"({"Pick":null,"color":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = FromText(c.text);
    // The strict dump() of the library serves here because the expected strings are all valid
    // UTF-8; it would throw on broken text.
    EXPECT_EQ(ToPlainJSON(*m).dump(), c.want);
    std::string text;
    AppendPlainJSON(text, *m);
    EXPECT_EQ(text, c.want);

    // And back.
    auto back = New();
    ASSERT_OK(FromPlainJSONString(c.want, back.get()));
    // Non-finite values and negative zero do not survive, by design.
    if (c.text.find("nan") == std::string::npos && c.text.find("inf") == std::string::npos &&
        c.text.find("-0.0") == std::string::npos) {
      // The cases left out read back as plain zero: null leaves the scalar of the fresh record
      // alone, and a key that was not written does the same.
      EXPECT_TRUE(MessageDifferencer::Equals(*back, *m)) << back->ShortDebugString();
    }
  }
}

// Lengths 1 to 7 pass through each remainder modulo 3 at least twice, so two, one and no padding
// characters all occur, both in the first group and after full groups.
TEST_F(Sample, BytesRoundTripAtEveryPadding) {
  const pb::FieldDescriptor* raw = pool_.FindFieldByName("plaintest.Sample.raw");
  std::string data;
  // Starts at 1 because an empty value is a zero value and would have no "raw" key to look at
  // below.
  for (int len = 1; len <= 7; ++len) {
    // The data grows by one byte with the high bit set in each round: F1 gives "8Q==", F1 F2 gives
    // "8fI=", F1 F2 F3 gives "8fLz".
    data += static_cast<char>(0xF0 + len);
    auto m = New();
    m->GetReflection()->SetString(m.get(), raw, data);
    ordered_json j = ToPlainJSON(*m);
    auto back = New();
    ASSERT_OK(FromPlainJSON(j, back.get())) << j.dump();
    EXPECT_EQ(back->GetReflection()->GetString(*back, raw), data) << j.dump();
    // Unpadded text reads the same.
    std::string unpadded = j["raw"];
    while (unpadded.back() == '=') unpadded.pop_back();
    auto back2 = New();
    // The doubled braces matter: nlohmann takes a list whose elements are all pairs starting with
    // a string as an object, so this is {"raw": ...} and not an array.
    ASSERT_OK(FromPlainJSON(ordered_json{{"raw", unpadded}}, back2.get()));
    EXPECT_EQ(back2->GetReflection()->GetString(*back2, raw), data);
  }
}

TEST_F(Sample, ReadingRejectsWrongTypesAndOutOfRangeValues) {
  struct Case {
    std::string json;
    std::string wantText;  // record after reading, text form; ignored on error
    std::string err;       // substring of the error, "" for success
  };
  // Limits worth knowing: 4294967296 is 2^32, one past the largest uint32. 2.0 is taken for an
  // integer because it has no fraction, 1.5 is not. A lone base64 character carries 6 bits, too
  // few for a byte, and "AQ=a" has data after its padding. A null inside a list still takes its
  // place, so [1,null,2] gives three elements with 0 in the middle.
  const Case cases[] = {
      {R"({"u32":-1})", "", "cannot unmarshal number -1 into field Sample.u32 of type uint32"},
      {R"({"u32":4294967296})", "", "cannot unmarshal number 4294967296"},
      {R"({"u64":-1})", "", "cannot unmarshal number -1"},
      {R"({"s32":1.5})", "", "cannot unmarshal number 1.5"},
      {R"({"s32":"1"})", "", "cannot unmarshal string into field Sample.s32"},
      {R"({"s32":2.0})", "s32: 2", ""},
      {R"({"u64":18446744073709551615})", "u64: 18446744073709551615", ""},
      {R"({"f64":"1"})", "", "cannot unmarshal string"},
      {R"({"b":1})", "", "cannot unmarshal number 1 into field Sample.b of type bool"},
      {R"({"raw":"!!"})", "", "illegal base64 data at input byte 0"},
      {R"({"raw":"AQ=a"})", "", "illegal base64 data"},
      {R"({"raw":"A"})", "", "illegal base64 data"},
      {R"({"color":"BLUE"})", "color: BLUE", ""},
      {R"({"color":"GREEN"})", "", "cannot unmarshal string into field Sample.color of type enum"},
      {R"({"by_num":{"x":"a"}})", "", "map key"},
      {R"({"by_num":{"7":"a"},"inners":{"k":{"s":"v"}}})", R"(by_num { key: 7 value: "a" } inners { key: "k" value { s: "v" } })", ""},
      {R"({"nums":{}})", "", "cannot unmarshal object into field Sample.nums"},
      {R"({"one":[]})", "", "cannot unmarshal array into field Sample.one"},
      {R"({"Pick":{"ListName":"n"}})", R"(list_name: "n")", ""},
      {R"({"Pick":{"Num":3}})", "num: 3", ""},
      {R"({"Pick":5})", "", "cannot unmarshal number into field Sample.Pick"},
      {R"({"F32":1,"U32":2,"unknown":true})", "f32: 1 u32: 2", ""},  // fallback ignoring case; unknown ignored
      {R"({"nums":[1,null,2]})", "nums: 1 nums: 0 nums: 2", ""},
      {R"(null)", "", ""},
      {R"([1])", "", "cannot unmarshal array into plaintest.Sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = New();
    rt::Error err = FromPlainJSONString(c.json, m.get());
    // An empty err marks a case that must succeed. For the others the record is not looked at,
    // because a failed read may leave it partly filled.
    if (c.err.empty()) {
      ASSERT_OK(err) << err.String();
      auto want = FromText(c.wantText);
      EXPECT_TRUE(MessageDifferencer::Equals(*m, *want)) << m->ShortDebugString();
    } else {
      EXPECT_THAT(err.Message(), ::testing::HasSubstr(c.err));
    }
  }
}

TEST_F(Sample, ReadingMergesLikeTheOrdinaryDecoder) {
  // Holds something of each kind before reading, so that replacing, merging and leaving alone can
  // be told apart.
  auto m = FromText(R"(nums: 1 nums: 2 one { s: "keep" } by_num { key: 1 value: "a" } list_name: "x" u32: 4)");
  // The list [3] takes the place of 1 and 2, the empty object keeps "keep" in the nested record,
  // and the map gains key 2 while key 1 goes from "a" to "c". The null leaves u32 at 4, and
  // list_name stays because "Pick" is not mentioned.
  ASSERT_OK(FromPlainJSONString(R"({"nums":[3],"one":{},"by_num":{"2":"b","1":"c"},"u32":null})", m.get()));
  EXPECT_TRUE(MessageDifferencer::Equals(
      *m, *FromText(R"(nums: 3 one { s: "keep" } by_num { key: 1 value: "c" } by_num { key: 2 value: "b" } list_name: "x" u32: 4)")))
      << m->ShortDebugString();

  // Now null clears: the list, the record and the map become empty, and "Pick" drops list_name
  // although that member is not named. u32, not mentioned, is what remains.
  ASSERT_OK(FromPlainJSONString(R"({"nums":null,"one":null,"by_num":null,"Pick":null})", m.get()));
  EXPECT_TRUE(MessageDifferencer::Equals(*m, *FromText("u32: 4"))) << m->ShortDebugString();
}

TEST(PlainJSON, TreeNodeInDeclarationOrder) {
  tree::Node n;
  n.set_uuid("u1");
  n.set_path("a/b");
  n.set_type(tree::COLLECTION);
  EXPECT_EQ(ToPlainJSONString(n), R"({"Uuid":"u1","Path":"a/b","Type":2})");

  // This is 2^53 + 1; a pass through a double would turn it into 9007199254740992.
  n.set_size(9007199254740993);  // beyond a double's exact range
  n.set_mtime(-1);
  auto* c = n.add_commits();
  c->set_data("hi");
  // Called for its effect: asking for the mutable record marks it as set, which is why an empty
  // "Source" object is expected below.
  c->mutable_event()->mutable_source();
  (*c->mutable_event()->mutable_metadata())["z"] = "1";
  (*n.mutable_metastore())["b"] = "2";
  (*n.mutable_metastore())["B"] = "3";
  (*n.mutable_metastore())["\xc3\xa9"] = "4";
  n.add_appearsin()->set_wsslug("s");
  // The map keys must be ordered by unsigned bytes: B is 0x42, b is 0x62 and the last key starts
  // with 0xC3. A comparison of signed chars would put that one first.
  EXPECT_EQ(ToPlainJSONString(n),
            R"({"Uuid":"u1","Path":"a/b","Type":2,"Size":9007199254740993,"MTime":-1,)"
            R"("Commits":[{"Data":"aGk=","Event":{"Source":{},"Metadata":{"z":"1"}}}],)"
            "\"MetaStore\":{\"B\":\"3\",\"b\":\"2\",\"\xc3\xa9\":\"4\"},"
            R"("AppearsIn":[{"WsSlug":"s"}]})");

  tree::Node back;
  ASSERT_OK(FromPlainJSON(ToPlainJSON(n), &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, n));
  // The sorted-key json type reads too.
  tree::Node back2;
  // nlohmann::json sorts object keys, so the members arrive in another order than they were
  // written, and reading must not depend on it.
  ASSERT_OK(FromPlainJSON(nlohmann::json::parse(ToPlainJSONString(n)), &back2));
  EXPECT_TRUE(MessageDifferencer::Equals(back2, n));
}

// The text writers give the dump's bytes for everything a record or a
// string may hold, broken text included.
TEST_F(Sample, TextWritersMatchTheDump) {
  // The string with controls needs its explicit length of 24, or it would end at the NUL near its
  // end. The later entries break UTF-8 in different ways: a stray byte, a cut sequence, an
  // overlong form, a surrogate, a code point above U+10FFFF and a bad continuation byte.
  const std::string strings[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01\x1f\x7f end\0z", 24),
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "bad \xff byte",
      "cut \xe2\x82",
      "\xc0\xaf overlong",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 too high",
      "\xe2\x28\xa1 broken middle",
  };
  for (const std::string& s : strings) {
    SCOPED_TRACE(s);
    std::string got;
    AppendString(got, s);
    // Dump settles how many U+FFFD a broken sequence turns into, and the writer has to agree on
    // that count as well as on the escapes.
    EXPECT_EQ(got, Dump(ordered_json(s)));
  }
  // Includes the smallest subnormal and the largest finite double, besides the values that must
  // become null.
  for (double d : {0.0, -0.0, 1.0, -2.5, 0.1, 1e-7, 1e21, 123456789012345678.0, 0.99796790, 5e-324, 1.7976931348623157e308,
                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    std::string got;
    AppendNumber(got, d);
    EXPECT_EQ(got, Dump(ordered_json(d))) << d;
  }

  const std::string records[] = {
      R"(f32: 0.3 f64: 1e300 u64: 1 s32: -2147483648 b: true raw: "\377\000" nums: -1 color: BLUE opt: 5)",
      R"(f32: -1e-40 f64: -inf num: -7)",
      R"(list_name: "\001\"\\\n\377" items { s: "\303" } items { } one { s: "\t" })",
      R"(by_num { key: 3 value: "\xff" } by_num { key: -3 value: "x" } inners { key: "z" value { s: "1" } } inners { key: "" value { } })",
      // Keys that the UTF-8 repair makes equal: the object keeps the last value.
      R"(inners { key: "\xff" value { s: "1" } } inners { key: "\xfe" value { s: "2" } } inners { key: "\xef\xbf\xbd" value { s: "3" } })",
  };
  for (const std::string& text : records) {
    SCOPED_TRACE(text);
    auto m = FromText(text);
    // Starts non-empty to show that the writer appends and leaves earlier content in place.
    std::string got = "x";
    AppendPlainJSON(got, *m);
    EXPECT_EQ(got, "x" + Dump(ToPlainJSON(*m)));
  }

  tree::Node n;
  n.set_uuid("u\xff");
  n.set_path("a/\"b\"");
  n.set_type(tree::LEAF);
  n.set_size(-5);
  n.set_mtime(1798389069);
  n.set_mode(0644);
  n.set_etag("e");
  auto* c = n.add_commits();
  // The length is given because the data starts with a NUL; as a plain C string it would be empty.
  c->set_data(std::string("\0\1", 2));
  c->set_description("d\n");
  c->mutable_event()->mutable_source()->set_path("src");
  (*c->mutable_event()->mutable_metadata())["k"] = "\x01";
  (*n.mutable_metastore())["name"] = "\"f.txt\"";
  (*n.mutable_metastore())["\xfe"] = "bad key";
  n.add_appearsin()->set_wslabel("w");
  std::string got;
  AppendPlainJSON(got, n);
  EXPECT_EQ(got, ToPlainJSONString(n));
}

TEST(PlainJSON, InvalidUTF8IsReplacedNeverThrown) {
  tree::Node n;
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  n.set_uuid("a\xff" "b");
  (*n.mutable_metastore())["k\xfe"] = "v\xc3";
  ordered_json j = ToPlainJSON(n);
  // Holds because the repair happens while the value is built, so no broken byte is left for
  // dump() to meet.
  EXPECT_NO_THROW(j.dump());  // safe even for the strict dump
  EXPECT_EQ(j["Uuid"], "a\xEF\xBF\xBD" "b");

  // This value is built by hand and keeps its bad byte, so the replacement seen below is the work
  // of Dump itself.
  ordered_json raw = {{"s", "x\xff"}};
  EXPECT_EQ(Dump(raw), "{\"s\":\"x\xEF\xBF\xBD\"}");
  nlohmann::json raw2 = {{"s", "\xc0"}, {"n", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(Dump(raw2), "{\"n\":null,\"s\":\"\xEF\xBF\xBD\"}");

  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::HasSubstr("parse error"));
  tree::Node m;
  EXPECT_FALSE(FromPlainJSONString("{", &m).ok());
  // A missing target must come back as an error, not as a crash.
  EXPECT_FALSE(FromPlainJSON(ordered_json{}, nullptr).ok());
}

TEST(ProtoJSON, DeclarationOrderJsonNamesAndStrictParsing) {
  tree::Query q;
  q.set_not_(true);
  q.set_durationdate("<1d");
  q.add_paths("p");
  q.mutable_geoquery()->mutable_center()->set_lat(1.5);
  q.mutable_geoquery()->set_distance("1km");
  auto j = ToProtoJSON(q);
  ASSERT_TRUE(j) << j.error().String();
  // The setters above ran in another order, with "Not" first; the output follows the declaration
  // and not the calls.
  EXPECT_EQ(*j, R"({"Paths":["p"],"DurationDate":"<1d","GeoQuery":{"Center":{"Lat":1.5},"Distance":"1km"},"Not":true})");

  ProtoJSONOptions numberOrder;
  numberOrder.declaration_order = false;
  auto raw = ToProtoJSON(q, numberOrder);
  ASSERT_TRUE(raw);
  EXPECT_NE(*raw, *j);  // the library's own order differs
  // Compares just the number of top-level keys, the order being what differs between the two
  // texts.
  EXPECT_EQ(ordered_json::parse(*raw).size(), ordered_json::parse(*j).size());

  ProtoJSONOptions names;
  names.proto_names = true;
  names.enums_as_ints = true;
  tree::SyncChange c;
  c.set_nodeid("n");
  c.set_type(tree::SyncChange::create);
  EXPECT_EQ(ToProtoJSON(c, names).value(), R"({"nodeId":"n","type":1})");

  tree::Query back;
  ASSERT_OK(FromProtoJSON(*j, &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, q));
  // Both key spellings are read; unknown keys are an error unless ignored.
  tree::SyncChange sc;
  ASSERT_OK(FromProtoJSON(R"({"nodeId":"a"})", &sc));
  EXPECT_EQ(sc.nodeid(), "a");
  // Reads into the same record again: the earlier content is cleared first, so "b" does not meet
  // what was left of "a".
  ASSERT_OK(FromProtoJSON(R"({"node_id":"b"})", &sc));
  EXPECT_EQ(sc.nodeid(), "b");
  EXPECT_FALSE(FromProtoJSON(R"({"nope":1})", &sc).ok());
  EXPECT_OK(FromProtoJSON(R"({"nope":1,"seq":"3"})", &sc, true));
  // The value came in quotes, which is how the canonical form carries 64-bit integers.
  EXPECT_EQ(sc.seq(), 3u);
  EXPECT_FALSE(FromProtoJSON("{", &sc).ok());
}

TEST(PlainJSON, GoCamelCase) {
  // Naming std::pair on the first entry gives the list its element type, which the bare braces
  // after it then take. The odd cases: a leading underscore becomes X, an underscore before a
  // digit stays, a dot before a lower-case letter vanishes, and a dot before a capital turns into
  // an underscore.
  for (auto [in, want] : {std::pair{"Data", "Data"}, {"list_nodes", "ListNodes"}, {"pick", "Pick"},
                          {"_opt", "XOpt"}, {"a_b_c", "ABC"}, {"foo_1", "Foo_1"}, {"a.b", "AB"}, {"a.B", "A_B"},
                          {"nodeId", "NodeId"}}) {
    EXPECT_EQ(GoCamelCase(in), want) << in;
  }
}

}  // namespace
}  // namespace tulvo::plainjson

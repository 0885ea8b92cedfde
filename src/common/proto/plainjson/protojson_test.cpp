// The canonical JSON writer against the library's own, our order, and the
// types' own codecs.
#include <cmath>
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/testdata/sample.h"
#include "runtimetest/probe.pb.h"
#include "tests/testutil/status.h"
#include "tree/tree.pb.h"

namespace tulvo::plainjson {
namespace {

namespace pb = google::protobuf;
using nlohmann::json;
using pb::util::MessageDifferencer;

// Equal records, NaN equal to itself.
bool Same(const pb::Message& a, const pb::Message& b) {
  // The default comparator treats NaN as unequal to everything, so without this option the NaN
  // from Sample() would make a message differ from its own copy. cmp is declared before d because
  // d keeps a pointer to it.
  pb::util::DefaultFieldComparator cmp;
  cmp.set_treat_nan_as_equal(true);
  MessageDifferencer d;
  d.set_field_comparator(&cmp);
  return d.Compare(a, b);
}

using testutil::PackInto;

// The sample with the numbers that are not finite.
runtimetest::Holder Sample() {
  runtimetest::Holder h = testutil::SampleHolder();
  h.add_many()->set_f(NAN);
  h.add_many()->set_d(INFINITY);
  return h;
}

TEST(ProtoJSON, SameValuesAsTheLibrarysWriter) {
  ::tree::Node n;
  n.set_uuid("u");
  n.set_size(1 << 30);
  (*n.mutable_metastore())["a"] = "\"x\"";
  n.add_commits()->mutable_event()->mutable_target()->set_mode(7);
  ProtoJSONOptions unpopulated;
  unpopulated.emit_unpopulated = true;
  ProtoJSONOptions names;
  names.proto_names = true;
  names.enums_as_ints = true;
  // The null pointer stands for the Holder sample built inside the loop, so one body checks both
  // record types under all three option sets.
  for (const pb::Message* m : {static_cast<const pb::Message*>(&n), static_cast<const pb::Message*>(nullptr)}) {
    const runtimetest::Holder sample = Sample();
    const pb::Message& msg = m ? *m : sample;
    for (const ProtoJSONOptions& o : {ProtoJSONOptions{}, unpopulated, names}) {
      SCOPED_TRACE(msg.GetTypeName() + (o.emit_unpopulated ? " unpopulated" : "") + (o.proto_names ? " names" : ""));
      auto ours = ToProtoJSON(msg, o);
      ASSERT_OK(ours);
      pb::util::JsonPrintOptions po;
      po.always_print_primitive_fields = o.emit_unpopulated;
      po.preserve_proto_field_names = o.proto_names;
      po.always_print_enums_as_ints = o.enums_as_ints;
      std::string stock;
      ASSERT_TRUE(pb::util::MessageToJsonString(msg, &stock, po).ok());
      // Both texts are parsed first, which takes whitespace and key order out of the comparison,
      // as nlohmann's json keeps object keys sorted. The order our writer uses is pinned by
      // DeclarationOrderAtEveryDepth.
      EXPECT_EQ(json::parse(*ours), json::parse(stock)) << *ours << "\n" << stock;
      // New() gives an empty message of msg's own type. The text is read back under each option
      // set, so the reader has to accept default values, original field names and enums as numbers
      // too.
      std::unique_ptr<pb::Message> back(msg.New());
      ASSERT_OK(FromProtoJSON(*ours, back.get()));
      EXPECT_TRUE(Same(*back, msg)) << back->DebugString();
    }
  }
}

TEST(ProtoJSON, DeclarationOrderAtEveryDepth) {
  runtimetest::Holder h;
  h.mutable_one()->set_i32(1);
  h.mutable_one()->set_label("x");
  h.add_many()->set_b(true);
  runtimetest::Scalars packed;
  packed.set_color(runtimetest::GREEN);
  packed.set_label("p");
  PackInto(packed, h.mutable_packed());
  (*h.mutable_bynumber())[10] = "t";
  (*h.mutable_bynumber())[9] = "n";
  // As text, 10 sorts before 9 because '1' is below '9'; a numeric sort would swap them. Label was
  // set last in One and in the packed record yet is expected first, so the order of the set calls
  // has no influence.
  auto j = ToProtoJSON(h);
  ASSERT_OK(j);
  // One (3) before Many (1); inside the Any too; map keys as text, in order.
  EXPECT_EQ(*j, R"({"One":{"Label":"x","I32":1},"Many":[{"B":true}],"ByNumber":{"10":"t","9":"n"},)"
                R"("Packed":{"@type":"type.googleapis.com/runtimetest.Scalars","Label":"p","Color":"GREEN"}})");
  ProtoJSONOptions pretty;
  pretty.pretty = true;
  runtimetest::Scalars s;
  s.set_i32(2);
  s.set_label("y");
  EXPECT_EQ(ToProtoJSON(s, pretty).value(), "{\n  \"Label\": \"y\",\n  \"I32\": 2\n}");
}

TEST(ProtoJSON, FailuresAndClearing) {
  runtimetest::Holder h;
  h.mutable_packed()->set_type_url("type.googleapis.com/no.Such");
  EXPECT_EQ(ToProtoJSON(h).error().Message(), R"(protojson: the type of Any "type.googleapis.com/no.Such" is not linked in)");
  h.mutable_packed()->set_type_url("type.googleapis.com/runtimetest.Scalars");
  // The type is known this time, but 0xff alone is a varint cut short, so it is the packed bytes
  // that fail to parse.
  h.mutable_packed()->set_value("\xff");
  EXPECT_FALSE(ToProtoJSON(h).has_value());

  // m starts full so that a size of zero afterwards shows the failed read emptied it. The inputs
  // are a cut-off text, a wrong value type one level down, an unknown name and a root that is not
  // an object.
  runtimetest::Holder m = Sample();
  for (const char* bad : {"{", R"({"One":{"I32":"x"}})", R"({"Nope":1})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FromProtoJSON(bad, &m).ok());
    EXPECT_EQ(m.ByteSizeLong(), 0u);
    m = Sample();
  }
  EXPECT_OK(FromProtoJSON(R"({"Nope":1,"One":{"I32":3}})", &m, /*ignore_unknown_fields=*/true));
  EXPECT_EQ(m.one().i32(), 3);
}

// A codec of the tests' own for Leaf: {"L": label}.
void RegisterLeafCodec() {
  // The initializer of a local static runs once per process, so any test may call this again
  // without a second registration. Nothing here undoes it: Leaf keeps this codec in tests that run
  // later.
  static const bool once = [] {
    RegisterJSONCodec(runtimetest::Leaf::descriptor(),
                      {[](const pb::Message& m) -> rt::Result<std::string> {
                         // The cast holds only for the generated Leaf class, not for a dynamic
                         // message built from the same descriptor.
                         const auto& leaf = static_cast<const runtimetest::Leaf&>(m);
                         if (leaf.label() == "fail") return rt::Unexpected(rt::Error::New("leaf refused"));
                         return Dump(nlohmann::ordered_json{{"L", leaf.label()}});
                       },
                       [](std::string_view text, pb::Message* m) -> rt::Error {
                         auto j = Parse(text);
                         if (!j) return j.error();
                         if (!j->is_object() || !j->contains("L")) return rt::Error::New("no L");
                         static_cast<runtimetest::Leaf*>(m)->set_label((*j)["L"].get<std::string>());
                         return {};
                       }});
    return true;
  }();
  (void)once;  // registration is the point
}

TEST(ProtoJSON, TypesWithTheirOwnCodecAtAnyDepth) {
  RegisterLeafCodec();
  runtimetest::Holder h;
  h.mutable_wrapper()->mutable_leaf()->set_label("w");
  (*h.mutable_leaves())["k"].set_label("m");
  runtimetest::Leaf packed;
  packed.set_label("a");
  PackInto(packed, h.add_packedlist());
  h.set_description("d");
  auto j = ToProtoJSON(h);
  ASSERT_OK(j);
  EXPECT_EQ(*j, R"({"PackedList":[{"@type":"type.googleapis.com/runtimetest.Leaf","L":"a"}],"Description":"d",)"
                R"("Wrapper":{"Leaf":{"L":"w"}},"Leaves":{"k":{"L":"m"}}})");
  runtimetest::Holder back;
  ASSERT_OK(FromProtoJSON(*j, &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, h)) << back.DebugString();
  EXPECT_EQ(ToProtoJSON(packed).value(), R"({"L":"a"})");

  // The codec's failures are the writer's and the reader's.
  h.mutable_wrapper()->mutable_leaf()->set_label("fail");
  EXPECT_EQ(ToProtoJSON(h).error().Message(), "leaf refused");
  back = h;
  // back is full and Description comes ahead of the bad map entry, so neither the old contents nor
  // the new Description may survive the error. The codec wants "L" where the library's reader
  // would take "Label".
  EXPECT_EQ(FromProtoJSON(R"({"Description":"d","Leaves":{"k":{"Label":"x"}}})", &back).Message(), "no L");
  EXPECT_EQ(back.ByteSizeLong(), 0u);
  // Records without the type in them are read by the library as before.
  ASSERT_OK(FromProtoJSON(R"({"One":{"Label":"z"}})", &back));
  EXPECT_EQ(back.one().label(), "z");
}

}  // namespace
}  // namespace tulvo::plainjson

/*
 * Pins down what String, EnumString, Unmarshal, the descriptor functions and OrDefault return for
 * generated records. Many checks are tables whose rows run in a loop, under a trace that names the
 * row. The filled record from SampleHolder serves both the text round trip and the binary reader.
 * Descriptors are checked full circle: the bytes are gunzipped, parsed as a FileDescriptorProto
 * and walked along the index path to a name.
 */
#include "common/proto/runtime/message.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "common/proto/runtime/registry.h"
#include "common/proto/runtime/testdata/sample.h"
#include "runtimetest/probe.pb.h"
#include "service/service.pb.h"
#include "tests/testutil/status.h"
#include "tree/tree.pb.h"

namespace tulvo::runtime {
namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

using testutil::SampleHolder;

TEST(MessageText, DeclarationOrderAndCompactForms) {
  struct Case {
    std::string name;
    std::function<std::string()> text;
    std::string want;
  };
  const Case cases[] = {
      {"empty", [] { return String(runtimetest::Scalars{}); }, ""},
      {"declaration order, not field numbers",
       [] {
         // I32 is field 1 (the binary cases below refuse it under that number), yet Label prints
         // first; the order of the setter calls has no effect either.
         runtimetest::Scalars s;
         s.set_i32(1);
         s.set_label("x");
         s.set_b(true);
         s.set_s32(-2);
         return String(s);
       },
       R"(Label: "x" I32: 1 S32: -2 B: true)"},
      {"zero scalars left out, presence kept",
       [] {
         // Both fields get 0, but only Maybe tracks presence: setting it is enough to print it,
         // while I32 at 0 looks the same as never set.
         runtimetest::Scalars s;
         s.set_i32(0);
         s.set_maybe(0);
         return String(s);
       },
       "Maybe: 0"},
      {"lists repeat the name, enums by name or number",
       [] {
         runtimetest::Scalars s;
         s.add_colors(runtimetest::BLUE);
         s.add_colors(static_cast<runtimetest::Color>(-1));
         s.set_color(static_cast<runtimetest::Color>(7));
         return String(s);
       },
       "Color: 7 Colors: BLUE Colors: -1"},
      {"maps in key order, empty records kept",
       [] {
         // Keys go in as 10, then 9, and must come out by number: compared as text, "10" would
         // stand before "9".
         runtimetest::Holder h;
         (*h.mutable_bynumber())[10] = "t";
         (*h.mutable_bynumber())[9] = "n";
         (*h.mutable_byname())["z"];
         h.mutable_one();
         return String(h);
       },
       R"(One { } ByName { key: "z" value { } } ByNumber { key: 9 value: "n" } ByNumber { key: 10 value: "t" })"},
      {"escapes: UTF-8 kept in text, octal in bytes and broken text",
       [] {
         // The same two bytes c3 a9 stay as text in Label and become octal 303 251 in Raw. The
         // lone ff in Words is not UTF-8, so it turns into octal 377 even in a string field.
         runtimetest::Scalars s;
         s.set_label("\xc3\xa9\x01'\"\\\n");
         s.set_raw("\xc3\xa9");
         s.add_words("a\xff");
         return String(s);
       },
       "Label: \"\xc3\xa9\\001\\'\\\"\\\\\\n\" Raw: \"\\303\\251\" Words: \"a\\377\""},
      {"numbers as protoc writes them",
       [] {
         // F must print as 0.1, the short form that reads back as the same float, not as the
         // 0.100000001490116 that widening it to double would show.
         runtimetest::Scalars s;
         s.set_d(1e21);
         s.set_f(0.1f);
         s.add_numbers(std::numeric_limits<int32_t>::min());
         s.set_u64(18446744073709551615ull);
         return String(s);
       },
       "U64: 18446744073709551615 D: 1e+21 F: 0.1 Numbers: -2147483648"},
      {"non-finite numbers",
       [] {
         runtimetest::Scalars s;
         s.set_d(-INFINITY);
         s.set_f(NAN);
         return String(s);
       },
       "D: -inf F: nan"},
      {"registered Any expanded, unknown one as its fields",
       [] {
         // StopEvent can be looked up by the name in its type URL, so its fields appear; no.Such
         // cannot, so its value bytes 08 01 print as octal 010 001.
         runtimetest::Holder h;
         ::service::StopEvent e;
         e.set_servicename("s");
         PackTo(e, h.mutable_packed());
         pb::Any* other = h.add_packedlist();
         other->set_type_url("type.googleapis.com/no.Such");
         other->set_value("\x08\x01");
         return String(h);
       },
       R"(Packed { [type.googleapis.com/service.StopEvent] { ServiceName: "s" } } PackedList { type_url: "type.googleapis.com/no.Such" value: "\010\001" })"},
      {"oneof member at zero",
       [] {
         // Which member of a oneof is set is information in itself, so a zero is not left out
         // here.
         runtimetest::Holder h;
         h.set_counted(0);
         return String(h);
       },
       "Counted: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text(), c.want);
  }
}

TEST(MessageText, TheStockParserReadsItBack) {
  ::tree::Node n;
  n.set_uuid("u");
  n.set_path("a/\xe2\x82\xac.txt");
  n.set_type(::tree::COLLECTION);
  n.add_commits()->mutable_event()->mutable_target()->set_etag("e\"");
  (*n.mutable_metastore())["k"] = "{\"v\":1}";
  // The null entry stands for the sample record, which is built inside the loop.
  for (const pb::Message* m : std::initializer_list<const pb::Message*>{&n, nullptr}) {
    const runtimetest::Holder full = SampleHolder();
    const pb::Message& want = m ? *m : full;
    std::unique_ptr<pb::Message> back(want.New());
    ASSERT_TRUE(pb::TextFormat::ParseFromString(String(want), back.get())) << String(want);
    EXPECT_TRUE(MessageDifferencer::Equals(*back, want)) << String(want) << "\n" << String(*back);
  }
  // Where declaration order is field-number order, the text is protoc's own
  // single-line form.
  pb::TextFormat::Printer stock;
  stock.SetSingleLineMode(true);
  stock.SetUseUtf8StringEscaping(true);
  stock.SetExpandAny(true);
  ::tree::ReadNodeRequest r;
  *r.mutable_node() = n;
  r.mutable_node()->clear_commits();
  r.set_withcommits(true);
  std::string text;
  ASSERT_TRUE(stock.PrintToString(r, &text));
  // The stock single-line printer leaves a space after the last field; String does not.
  EXPECT_EQ(String(r) + " ", text);
}

TEST(MessageText, Enums) {
  EXPECT_EQ(String(::service::AND), "AND");
  EXPECT_EQ(String(static_cast<::service::OperationType>(-1)), "-1");
  EXPECT_EQ(String(::service::ResourcePolicy::allow), "allow");
  EXPECT_EQ(String(static_cast<::service::ResourcePolicy_PolicyEffect>(9)), "9");
  EXPECT_EQ(EnumString(::service::ResourcePolicyAction_descriptor(), 4), "EDIT_RULES");
}

TEST(MessageBinary, UnknownFieldsDroppedAndWrongWireTypesRefused) {
  const std::string good = SampleHolder().SerializeAsString();
  runtimetest::Holder h;
  ASSERT_OK(Unmarshal(good, &h));
  EXPECT_TRUE(MessageDifferencer::Equals(h, SampleHolder()));

  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // "" when it parses
    std::string left;  // what the record serializes to afterwards
  };
  // One byte holds the tag only up to field 15: tag(3, 2) is 3 * 8 + 2 = 26. Field 30 gives 240,
  // which takes two bytes as a varint, f0 01, and so is written out by hand.
  auto tag = [](int field, int wire) { return std::string(1, static_cast<char>(field << 3 | wire)); };
  const std::string unknown("\xf0\x01\x01", 3);  // field 30, varint 1
  const std::string empty(1, '\0');
  // In the map case the entry shrinks from 10 bytes to 5: the three unknown bytes are dropped, and
  // the empty Label, two bytes, is not written again because it is a zero value.
  const Case cases[] = {
      {"unknown field at the top", unknown, "", ""},
      {"unknown field in a list element", tag(1, 2) + "\x03" + unknown, "", tag(1, 2) + empty},
      // Leaves { key: "k" value { Label: "" <unknown> } }
      {"unknown field in a map value", std::string("\xb2\x01\x0a\x0a\x01k\x12\x05\x0a", 9) + empty + unknown, "",
       std::string("\xb2\x01\x05\x0a\x01k\x12", 7) + empty},
      {"wrong wire type", tag(3, 0) + "\x01",
       "proto: cannot parse invalid wire-format data: field runtimetest.Holder.One has the wrong wire type", ""},
      {"wrong wire type in a record", tag(3, 2) + "\x02" + tag(1, 2) + empty,
       "proto: cannot parse invalid wire-format data: field runtimetest.Scalars.I32 has the wrong wire type", ""},
      {"wrong wire type in a list element", tag(1, 2) + "\x02" + tag(8, 2) + empty,
       "proto: cannot parse invalid wire-format data: field runtimetest.Scalars.B has the wrong wire type", ""},
      {"oneof member with the wrong wire type", tag(6, 0) + "\x01", "proto: internal error: bad wiretype for oneof", ""},
      {"truncated", good.substr(0, good.size() / 2), "proto: cannot parse invalid wire-format data for runtimetest.Holder", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a filled record shows that old content goes on success as well as on error:
    // the first case parses and still leaves nothing.
    runtimetest::Holder m = SampleHolder();
    EXPECT_EQ(Unmarshal(c.bytes, &m).Message(), c.err);
    EXPECT_EQ(m.SerializeAsString(), c.left);
  }
  // A null target must give an error, not a crash.
  EXPECT_FALSE(Unmarshal("", nullptr).ok());
}

// Unpacks one gzip stream of at most 1 MiB of output: with Z_FINISH a longer one would not reach
// Z_STREAM_END, and the check below would fail.
std::string Gunzip(std::string_view gz) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header instead of its own.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(MessageDescriptor, GzippedFileAndIndexPath) {
  struct Case {
    DescriptorPath got;
    std::string file;
    std::vector<int> path;
    std::string name;  // what the path leads to
  };
  const Case cases[] = {
      {Descriptor(::service::Query::descriptor()), "service/service.proto", {0}, "Query"},
      {Descriptor(::service::ChangesArchiveQuery{}), "service/service.proto", {7}, "ChangesArchiveQuery"},
      {EnumDescriptor(::service::OperationType_descriptor()), "service/service.proto", {0}, "OperationType"},
      {EnumDescriptor(::service::ResourcePolicyAction_descriptor()), "service/service.proto", {1}, "ResourcePolicyAction"},
      {EnumDescriptor(::service::ResourcePolicy_PolicyEffect_descriptor()), "service/service.proto", {2, 0}, "PolicyEffect"},
      {Descriptor(runtimetest::Holder::Nested::Inner::descriptor()), "runtimetest/probe.proto", {1, 0, 0}, "Inner"},
      {EnumDescriptor(runtimetest::Holder::Nested::Kind_descriptor()), "runtimetest/probe.proto", {1, 0, 0}, "Kind"},
      {Descriptor(::tree::Node::descriptor()), "tree/tree.proto", {35}, "Node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(Gunzip(c.got.gzipped)));
    EXPECT_EQ(file.name(), c.file);
    EXPECT_EQ(c.got.path, c.path);
    // Inner and Kind share the path {1, 0, 0}: the last index counts messages for one and enums
    // for the other, so the walk has to be told which list to read.
    const bool isEnum = c.name == "OperationType" || c.name == "ResourcePolicyAction" || c.name == "PolicyEffect" || c.name == "Kind";
    std::string found;
    if (c.path.size() == 1) {
      found = isEnum ? file.enum_type(c.path[0]).name() : file.message_type(c.path[0]).name();
    } else {
      const pb::DescriptorProto* d = &file.message_type(c.path[0]);
      // Stops one short of the end, since the last index may point into the enums. For {1, 0, 0}
      // it takes one step, for {2, 0} none.
      for (size_t i = 1; i + 1 < c.path.size(); ++i) d = &d->nested_type(c.path[i]);
      found = isEnum ? d->enum_type(c.path.back()).name() : d->nested_type(c.path.back()).name();
    }
    EXPECT_EQ(found, c.name);
  }
  // Made once per file, JSON names included.
  const DescriptorPath a = Descriptor(::service::Query::descriptor());
  const DescriptorPath b = Descriptor(::service::StopEvent::descriptor());
  // Comparing addresses, not contents, shows that both types share one buffer.
  EXPECT_EQ(a.gzipped.data(), b.gzipped.data());
  pb::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Gunzip(a.gzipped)));
  // field(5) is the sixth field in declaration order, not field number 5. A plain CopyTo of the
  // descriptor would leave json_name unset.
  EXPECT_EQ(file.message_type(0).field(5).json_name(), "groupBy");
}

TEST(MessageGetters, AbsentRecordsReadAsZero) {
  const ::service::Query* none = nullptr;
  EXPECT_EQ(OrDefault(none).offset(), 0);
  EXPECT_EQ(OrDefault(none).subqueries_size(), 0);
  EXPECT_FALSE(OrDefault(none).resourcepolicyquery().any());
  ::service::Query q;
  q.set_offset(4);
  // A record that exists comes back itself, not as a copy.
  EXPECT_EQ(&OrDefault(&q), &q);
}

}  // namespace
}  // namespace tulvo::runtime

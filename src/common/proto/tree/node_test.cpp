/*
 * Tests the node operations by comparing exact stored texts, log output and index fields, with
 * tables of cases where edge values matter. Log fields are replayed through a recording encoder,
 * whose JSON dump shows both which keys were written and their order. Metadata tests often put raw
 * text straight into the store, since SetMeta cannot produce empty-but-valid or malformed entries
 * on request. The last test hands serialized bytes to the external protoc program and reads its
 * answer back, so it depends on a shell, a temporary directory and the project's proto files.
 */
#include "common/proto/tree/node.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/tree/recording_encoder_test.h"
#include "tests/testutil/files.h"
#include "tests/testutil/status.h"

namespace tulvo::tree {
namespace {

using google::protobuf::util::MessageDifferencer;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::Record;
using testing::RecordingEncoder;

// A user type whose to_json accepts only nlohmann::json. An ordered_json cannot be built from it
// directly, so SetMeta has to take its fallback through nlohmann::json.
struct Point {
  std::string label;
  int x = 0;
};
void to_json(json& j, const Point& p) { j = json{{"label", p.label}, {"x", p.x}}; }
void from_json(const json& j, Point& p) {
  j.at("label").get_to(p.label);
  j.at("x").get_to(p.x);
}

// Sets only these three fields; the rest keep their protobuf defaults, which is why the expected
// JSON texts below are so short.
Node MakeNode(std::string uuid, std::string path, NodeType type) {
  Node n;
  n.set_uuid(std::move(uuid));
  n.set_path(std::move(path));
  n.set_type(type);
  return n;
}

// ---- metadata store ----

TEST(NodeMeta, StringValueIsStoredAsJSONLiteral) {
  Node n;
  ASSERT_OK(SetMeta(n, "name", "a.txt"));
  EXPECT_EQ(n.metastore().at("name"), "\"a.txt\"");
  // Five characters plus the two quotes: the store holds JSON text, not the bare string.
  EXPECT_EQ(n.metastore().at("name").size(), 7u);
  EXPECT_EQ(GetStringMeta(n, "name"), "a.txt");
  EXPECT_TRUE(HasMetaKey(n, "name"));

  ASSERT_OK(SetMeta(n, "name", std::string("b.txt")));  // replaces
  EXPECT_EQ(GetStringMeta(n, "name"), "b.txt");
}

TEST(NodeMeta, RecordsNumbersAndJSONRoundTrip) {
  Node n;
  ASSERT_OK(SetMeta(n, "point", Point{"p", 3}));
  ASSERT_OK(SetMeta(n, "count", 42));
  ASSERT_OK(SetMeta(n, "tags", std::vector<std::string>{"x", "y"}));
  // The keys are deliberately not in alphabetical order. A detour through nlohmann::json would
  // sort them and store "a" before "b".
  ASSERT_OK(SetMeta(n, "raw", ordered_json{{"b", 1}, {"a", true}}));
  EXPECT_EQ(n.metastore().at("point"), R"({"label":"p","x":3})");
  EXPECT_EQ(n.metastore().at("count"), "42");
  EXPECT_EQ(n.metastore().at("raw"), R"({"b":1,"a":true})");

  Point p;
  ASSERT_OK(GetMeta(n, "point", p));
  EXPECT_EQ(p.label, "p");
  EXPECT_EQ(p.x, 3);
  int count = 0;
  ASSERT_OK(GetMeta(n, "count", count));
  EXPECT_EQ(count, 42);
  std::vector<std::string> tags;
  ASSERT_OK(GetMeta(n, "tags", tags));
  EXPECT_THAT(tags, ::testing::ElementsAre("x", "y"));
  ordered_json raw;
  ASSERT_OK(GetMeta(n, "raw", raw));
  EXPECT_EQ(raw.dump(), R"({"b":1,"a":true})");

  // A stored node record uses its plain form.
  ASSERT_OK(SetMeta(n, "node", MakeNode("u1", "a/b", COLLECTION)));
  // The enum is written as its number, 2 for COLLECTION, and fields left at their defaults do not
  // appear.
  EXPECT_EQ(n.metastore().at("node"), R"({"Uuid":"u1","Path":"a/b","Type":2})");
}

TEST(NodeMeta, MissingEmptyAndInvalidValues) {
  Node n;
  (*n.mutable_metastore())["empty"] = "";
  (*n.mutable_metastore())["bad"] = "{not json";
  (*n.mutable_metastore())["num"] = "5";

  // has is the expected HasMetaKey result and getMetaFails tells whether decoding must report an
  // error; the two are independent, since "empty" is present yet decodes without error.
  struct Case {
    const char* key;
    bool has;
    bool getMetaFails;
    const char* asString;
  };
  for (const Case& c : {Case{"missing", false, false, ""}, Case{"empty", true, false, ""},
                        Case{"bad", true, true, ""}, Case{"num", true, false, ""}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(HasMetaKey(n, c.key), c.has);
    // A sentinel that shows whether GetMeta wrote to its target. A fresh null could not be told
    // apart from a decoded null.
    json target = "untouched";
    rt::Error err = GetMeta(n, c.key, target);
    EXPECT_EQ(!err.ok(), c.getMetaFails) << err.String();
    if (std::string(c.key) == "missing" || std::string(c.key) == "empty") {
      EXPECT_EQ(target, "untouched");
    }
    // "num" decodes without error, but to the number 5, so the string reader still returns an
    // empty text.
    EXPECT_EQ(GetStringMeta(n, c.key), c.asString);
  }
  // The decoder's error, in its own words.
  json v;
  EXPECT_THAT(GetMeta(n, "bad", v).Message(), ::testing::HasSubstr("parse error"));
  // A value of the wrong type is a decoding error too.
  std::string s;
  // The text "5" parses, then the conversion to std::string throws; GetMeta catches that exception
  // as well and returns it as an error.
  EXPECT_FALSE(GetMeta(n, "num", s).ok());
}

TEST(NodeMeta, UnencodableValueStoresEmptyTextAndReportsError) {
  Node n;
  (*n.mutable_metastore())["score"] = "1";
  // Building the JSON value from NaN succeeds. The failure comes from the search for non-finite
  // numbers in SetMetaJSON, which also wipes the earlier "1".
  rt::Error err = SetMeta(n, "score", std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "json: unsupported value: NaN");
  EXPECT_EQ(n.metastore().at("score"), "");
  EXPECT_TRUE(HasMetaKey(n, "score"));

  // Invalid UTF-8 is replaced, never thrown.
  ASSERT_OK(SetMeta(n, "name", std::string("a\xff.txt")));
  // The byte 0xFF can never occur in UTF-8; it comes back as U+FFFD, which takes the three bytes
  // EF BF BD.
  EXPECT_EQ(GetStringMeta(n, "name"), "a\xEF\xBF\xBD.txt");
}

TEST(NodeMeta, ReservedKeys) {
  Node n = MakeNode("u", "p", LEAF);
  auto& ms = *n.mutable_metastore();
  ms["dovra:meta-data-source-name"] = "\"ds\"";
  // The prefix alone already counts as reserved, while the next three keys show that the colon and
  // the lower-case first letter are both required.
  ms["dovra:"] = "1";
  ms["dovra"] = "2";
  ms["Dovra:x"] = "3";
  ms["dovrax"] = "4";
  ms["name"] = "\"p\"";

  for (auto [key, reserved] : {std::pair{"dovra:meta-data-source-name", true}, {"dovra:", true}, {"dovra", false},
                               {"Dovra:x", false}, {"dovrax", false}, {"name", false}}) {
    EXPECT_EQ(IsReservedMetaKey(key), reserved) << key;
  }

  Node clean = WithoutReservedMetas(n);
  // Six entries less the two reserved ones.
  EXPECT_THAT(clean.metastore().size(), 4u);
  EXPECT_FALSE(clean.metastore().contains("dovra:meta-data-source-name"));
  EXPECT_FALSE(clean.metastore().contains("dovra:"));
  EXPECT_EQ(clean.uuid(), "u");
  EXPECT_EQ(n.metastore().size(), 6u);  // the node itself is unchanged

  MetaMap all = AllMetaDeserialized(n);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(all.at("dovra"), 2);
  EXPECT_EQ(all.at("Dovra:x"), 3);
  EXPECT_EQ(all.at("name"), "p");

  EXPECT_TRUE(HasSource(n));
  // The source name is itself stored under a reserved key, so filtering those keys also removes
  // the node's source.
  EXPECT_FALSE(HasSource(clean));
}

TEST(NodeMeta, AllMetaDeserialized) {
  EXPECT_TRUE(AllMetaDeserialized(Node{}).empty());

  Node n;
  auto& ms = *n.mutable_metastore();
  ms["obj"] = R"({"a":[1,2.5,"x",null,true]})";
  ms["empty"] = "";
  ms["bad"] = "[";
  // Valid JSON on purpose: its absence from the result can then come only from the exclusion set.
  ms["skip"] = "1";
  MetaMap all = AllMetaDeserialized(n, {"skip"});
  // Four entries less the excluded one. Entries that fail to decode keep their key and hold null
  // instead of being dropped.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at("obj"), json::parse(R"({"a":[1,2.5,"x",null,true]})"));
  EXPECT_TRUE(all.at("empty").is_null());
  EXPECT_TRUE(all.at("bad").is_null());
}

TEST(NodeMeta, LegacyMeta) {
  struct Case {
    const char* path;
    const char* name;  // null: no "name" metadata
    bool hasText;
    const char* text;
  };
  // The base name is what follows the last slash. "docs/" has an empty base that equals the empty
  // name, so no text is written, while a missing name against "a.txt" writes an empty one.
  for (const Case& c : {Case{"docs/a.txt", "a.txt", false, ""}, Case{"docs/a.txt", nullptr, true, ""},
                        Case{"docs/a.txt", "b.txt", true, "b.txt"}, Case{"a.txt", "a.txt", false, ""},
                        Case{"docs/", "", false, ""}}) {
    SCOPED_TRACE(c.path);
    Node n = MakeNode("u1", c.path, LEAF);
    n.set_size(12);
    n.set_mtime(1600000000);
    n.set_etag("e1");
    if (c.name) {
      ASSERT_OK(SetMeta(n, "name", c.name));
    }
    // The preset "text" reveals whether LegacyMeta wrote that key, and "other" shows that
    // unrelated entries survive.
    MetaMap meta{{"text", "previous"}, {"other", 1}};
    LegacyMeta(n, meta);
    EXPECT_EQ(meta.at("uuid"), "u1");
    EXPECT_EQ(meta.at("bytesize"), 12);
    EXPECT_EQ(meta.at("wexlo_modiftime"), 1600000000);
    EXPECT_EQ(meta.at("etag"), "e1");
    EXPECT_EQ(meta.at("other"), 1);
    EXPECT_EQ(meta.at("text"), c.hasText ? c.text : "previous");
  }
}

// ---- copies, types, times ----

TEST(Node, CloneSharesNothing) {
  Node n = MakeNode("u", "a/b", LEAF);
  ASSERT_OK(SetMeta(n, "name", "b"));
  // Reaches three levels down, so a copy that shared any nested record would show the later change
  // of path in the original.
  n.add_commits()->mutable_event()->mutable_source()->set_path("old");
  n.add_appearsin()->set_wsuuid("ws");

  Node c = Clone(n);
  EXPECT_TRUE(MessageDifferencer::Equals(c, n));
  ASSERT_OK(SetMeta(c, "name", "changed"));
  ASSERT_OK(SetMeta(c, "new", 1));
  c.mutable_commits(0)->mutable_event()->mutable_source()->set_path("new");
  c.mutable_appearsin(0)->set_wsuuid("other");
  // The clone now has two commits; the original must still count one.
  c.add_commits();

  EXPECT_EQ(GetStringMeta(n, "name"), "b");
  EXPECT_FALSE(HasMetaKey(n, "new"));
  EXPECT_EQ(n.commits_size(), 1);
  EXPECT_EQ(n.commits(0).event().source().path(), "old");
  EXPECT_EQ(n.appearsin(0).wsuuid(), "ws");

  // The filter works on its own copy too, so writing to its result must not reach n.
  Node w = WithoutReservedMetas(n);
  ASSERT_OK(SetMeta(w, "name", "w"));
  EXPECT_EQ(GetStringMeta(n, "name"), "b");
}

TEST(Node, TypeTests) {
  // UNKNOWN is not a leaf, so code that branches on IsLeaf handles it like a collection.
  for (auto [type, leaf] : {std::pair{UNKNOWN, false}, {LEAF, true}, {COLLECTION, false}}) {
    Node n;
    n.set_type(type);
    EXPECT_EQ(IsLeaf(n), leaf);
    EXPECT_EQ(IsLeafInt(n), leaf ? 1 : 0);
  }
}

TEST(Node, GetModTimeExactInRangeAndWrapsBeyond) {
  struct Case {
    int64_t mtime;
    int64_t nanos;
  };
  // 9223372036 is the last whole second whose nanoseconds fit in 64 bits. The cases go up to that
  // limit on both sides, then one second past it and to the extreme.
  for (const Case& c : {
           Case{0, 0},
           Case{1, 1'000'000'000},
           Case{-1, -1'000'000'000},
           Case{1600000000, 1600000000'000'000'000},
           Case{9223372036, 9223372036'000'000'000},
           Case{-9223372036, -9223372036'000'000'000},
           // 9223372037e9 - 2^64
           Case{9223372037, -9223372036'709'551'616},
           // INT64_MAX * 1e9 mod 2^64, as a signed count
           Case{INT64_MAX, -1'000'000'000},
       }) {
    Node n;
    n.set_mtime(c.mtime);
    EXPECT_EQ(rt::UnixNano(GetModTime(n)), c.nanos) << c.mtime;
  }
}

// ---- log encoders ----

TEST(NodeLog, MarshalLogObject) {
  {
    RecordingEncoder enc;
    // The cast picks the Node overload; a bare nullptr would be ambiguous with the ChangeLog one.
    MarshalLogObject(static_cast<const Node*>(nullptr), enc);
    EXPECT_TRUE(enc.out.empty());
  }
  {
    // Zero time and size are left out; the store is written even when empty.
    Node n = MakeNode("u1", "a/b", LEAF);
    // Mode and commits are set only to show that the log object leaves them out.
    n.set_mode(0644);
    n.add_commits()->set_uuid("c");
    RecordingEncoder enc;
    MarshalLogObject(&n, enc);
    EXPECT_EQ(enc.out.dump(), R"({"Uuid":"u1","Path":"a/b","MetaStore":{}})");
  }
  {
    Node n;
    n.set_etag("e");
    n.set_mtime(1600000000);
    n.set_size(-5);  // not greater than 0
    (*n.mutable_metastore())["b"] = "1";
    (*n.mutable_metastore())["a"] = "\"x\"";
    RecordingEncoder enc;
    MarshalLogObject(&n, enc);
    // The keys were inserted as b, a and come out sorted. Values are logged as their stored text,
    // so the JSON string "x" appears with escaped quotes, and the time is counted in nanoseconds.
    EXPECT_EQ(enc.out.dump(), R"({"Etag":"e","MTime":{"time":1600000000000000000},"MetaStore":{"a":"\"x\"","b":"1"}})");
    n.set_size(7);
    // A fresh recorder keeps the output of the earlier call out of this check.
    RecordingEncoder enc2;
    MarshalLogObject(&n, enc2);
    EXPECT_EQ(enc2.out["Size"], 7);
  }
}

TEST(NodeLog, Fields) {
  Node n = MakeNode("u1", "a/b", COLLECTION);
  EXPECT_EQ(Record({Zap(n)}).dump(), R"({"Node":{"Uuid":"u1","Path":"a/b","MetaStore":{}}})");
  EXPECT_EQ(Record({Zap(n, "Source")}).dump(), R"({"Source":{"Uuid":"u1","Path":"a/b","MetaStore":{}}})");
  EXPECT_EQ(Record(Zaps(n, "Target")).dump(),
            R"({"NodeUuid":"u1","NodePath":"a/b","Target":{"Uuid":"u1","Path":"a/b","MetaStore":{}}})");
  EXPECT_EQ(Record({ZapPath(n), ZapUuid(n)}).dump(), R"({"NodePath":"a/b","NodeUuid":"u1"})");

  // A typed null pointer selects the Node overloads. The fields are still produced, with empty
  // strings and an empty object, so the set of keys in a log entry does not depend on the node
  // being there.
  const Node* absent = nullptr;
  EXPECT_EQ(Record(Zaps(absent)).dump(), R"({"NodeUuid":"","NodePath":"","Node":{}})");
  EXPECT_EQ(Record({ZapPath(absent), ZapUuid(absent)}).dump(), R"({"NodePath":"","NodeUuid":""})");
}

TEST(NodeLog, ObjectFieldOutlivesTheNode) {
  log::Field f;
  {
    auto n = std::make_unique<Node>(MakeNode("u1", "gone", LEAF));
    f = Zap(n.get());
    // Changes the node after the field was made and then lets it be destroyed at the end of the
    // block. The recorded path must still be "gone", the value at the time of the Zap call.
    n->set_path("changed later");
  }
  EXPECT_EQ(Record({f}).dump(), R"({"Node":{"Uuid":"u1","Path":"gone","MetaStore":{}}})");
}

TEST(NodeLog, ChangeLogAndEvent) {
  ChangeLog c;
  c.set_uuid("v1");
  c.set_owneruuid("me");
  c.set_mtime(10);
  // The data bytes must not show up in the log output; no expected text below contains them.
  c.set_data("\x01\x02");
  // Ten seconds become 10000000000 ns. Size and Event are missing because the size is 0 and no
  // event has been set.
  EXPECT_EQ(Record({Zap(c)}).dump(), R"({"ChangeLog":{"Uuid":"v1","OwnerUuid":"me","MTime":{"time":10000000000}}})");

  c.set_description("d");
  c.set_size(3);
  // The event goes through the plain JSON form, where its type appears as the number 3; the text
  // form checked further down prints enum names instead.
  c.mutable_event()->set_type(NodeChangeEvent::UPDATE_CONTENT);
  *c.mutable_event()->mutable_target() = MakeNode("u1", "a", LEAF);
  EXPECT_EQ(Record({Zap(c)}).dump(),
            R"({"ChangeLog":{"Uuid":"v1","Description":"d","OwnerUuid":"me","MTime":{"time":10000000000},"Size":3,)"
            R"("Event":{"Type":3,"Target":{"Uuid":"u1","Path":"a","Type":1}}}})");
  EXPECT_EQ(Record({Zap(static_cast<const ChangeLog*>(nullptr))}).dump(), R"({"ChangeLog":{}})");

  NodeChangeEvent e;
  e.set_type(NodeChangeEvent::DELETE);
  e.mutable_source()->set_uuid("u1");
  e.set_silent(true);
  (*e.mutable_metadata())["k"] = "v";
  ordered_json rec = Record({Zap(e)});
  // The compact text in declaration order: Metadata (6) before Silent (4).
  EXPECT_EQ(rec["NodeChangeEvent"], R"(Type: DELETE Source { Uuid: "u1" } Metadata { key: "k" value: "v" } Silent: true)");
}

// ---- search index document ----

TEST(IndexableNode, MemLoad) {
  struct Case {
    NodeType type;
    const char* name;
    const char* nodeType;
    const char* ext;
  };
  // Only the part after the last dot counts, and leading dots are stripped: "..hidden" gives
  // ".hidden" and then "hidden". Both slash and backslash end the search, so "v1.2\\notes" has no
  // extension. The accented case needs Unicode lowering, as its letters lie outside ASCII.
  for (const Case& c : {
           Case{LEAF, "Report.PDF", "file", "pdf"},
           Case{LEAF, ".bashrc", "file", "bashrc"},
           Case{LEAF, "README", "file", ""},
           Case{LEAF, "a.tar.GZ", "file", "gz"},
           Case{LEAF, "..hidden", "file", "hidden"},
           Case{LEAF, "v1.2\\notes", "file", ""},
           Case{LEAF, "dir.d/notes", "file", ""},
           Case{LEAF, "\xC3\x89t\xC3\xA9.\xC3\x89T\xC3\x89", "file", "\xC3\xA9t\xC3\xA9"},
           Case{COLLECTION, "Folder.X", "folder", "keep"},
           Case{UNKNOWN, "u.txt", "folder", "keep"},
       }) {
    SCOPED_TRACE(c.name);
    IndexableNode doc;
    doc.Node = MakeNode("u1", "x", c.type);
    doc.Node.set_mtime(1600000000);
    // A marker left from before the load. A leaf always overwrites it, even with an empty
    // extension, while the other node types leave it untouched.
    doc.Extension = "keep";
    ASSERT_OK(SetMeta(doc.Node, "name", c.name));
    // This key is reserved, so it must be missing from Meta, which leaves "name" as the single
    // entry.
    ASSERT_OK(SetMeta(doc.Node, "dovra:meta-data-source-name", "ds"));
    doc.MemLoad();
    EXPECT_EQ(doc.NodeType, c.nodeType);
    EXPECT_EQ(doc.Extension, c.ext);
    EXPECT_EQ(doc.Basename, c.name);
    EXPECT_EQ(rt::Unix(doc.ModifTime), 1600000000);
    // The store is emptied by the load; the decoded values live on in Meta.
    EXPECT_TRUE(doc.Node.metastore().empty());
    EXPECT_EQ(doc.Meta.size(), 1u);
    EXPECT_EQ(doc.Meta.at("name"), c.name);
  }
  EXPECT_EQ(IndexableNode::DocumentType(), "node");
}

TEST(IndexableNode, GeoPointAndDefaults) {
  IndexableNode doc;
  ASSERT_OK(SetMeta(doc.Node, "GeoLocation", json{{"lat", 48.5}, {"lon", 2.25}}));
  doc.MemLoad();
  EXPECT_EQ(doc.Basename, "");
  // A default node is not a leaf, and whatever is not a leaf is labelled a folder.
  EXPECT_EQ(doc.NodeType, "folder");
  EXPECT_EQ(doc.GeoPoint.at("lat"), 48.5);
  EXPECT_EQ(doc.GeoPoint.at("lon"), 2.25);
  EXPECT_EQ(doc.Meta.count("GeoLocation"), 1u);
  EXPECT_FALSE(doc.ReloadCore);
  EXPECT_FALSE(doc.ReloadNs);
  EXPECT_TRUE(doc.TextContent.empty());

  // Missing or undecodable: the map stays as it was.
  IndexableNode bad;
  // Set before the load, so the check can tell a map left alone from one that was cleared.
  bad.GeoPoint["lat"] = 1;
  (*bad.Node.mutable_metastore())["GeoLocation"] = "{oops";
  bad.MemLoad();
  EXPECT_EQ(bad.GeoPoint.at("lat"), 1);

  // An mtime beyond the time type's range is clamped, not wrapped.
  IndexableNode far;
  far.Node.set_mtime(INT64_MAX);
  far.MemLoad();
  // Clamping gives INT64_MAX nanoseconds, about 9223372036 seconds. Wrapping would have given -1
  // second, as in the GetModTime cases, and failed this bound.
  EXPECT_GT(rt::Unix(far.ModifTime), int64_t{9'000'000'000});
}

// ---- encodings ----

TEST(NodeEncoding, PlainJSONOfAFolder) {
  Node n = MakeNode("u1", "a/b", COLLECTION);
  EXPECT_EQ(plainjson::ToPlainJSONString(n), R"({"Uuid":"u1","Path":"a/b","Type":2})");
  ordered_json j = n;  // the nlohmann conversion gives the same form
  EXPECT_EQ(j.dump(), R"({"Uuid":"u1","Path":"a/b","Type":2})");
  Node back = j.get<Node>();
  EXPECT_TRUE(MessageDifferencer::Equals(back, n));
  // Parses into nlohmann::json rather than ordered_json and so uses the other FromJSONValue
  // overload; the decoder's error for the non-numeric size arrives as an exception.
  EXPECT_THROW(json::parse(R"({"Size":"big"})").get<Node>(), std::invalid_argument);
}


// Our encoding against protoc reading the project's own tree.proto: field
// numbers, types and the map encoding must agree both ways.
TEST(NodeEncoding, ProtocDecodesAndEncodesOurBytes) {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not on PATH";
  std::string tmpl = (std::filesystem::temp_directory_path() / "tulvo-tree-XXXXXX").string();
  // mkdtemp replaces the X characters inside the buffer it is given, so tmpl holds the real
  // directory name only after this call.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;

  Node n = MakeNode("u1", "a/b.txt", LEAF);
  // This is 2^53 + 1, which a double cannot hold; any detour through floating point would change
  // the last digit.
  n.set_size(9007199254740993);
  n.set_mtime(-5);
  // Octal 0755 is 493 in decimal, the form expected in protoc's text output below.
  n.set_mode(0755);
  n.set_etag("e");
  auto* commit = n.add_commits();
  commit->set_uuid("v1");
  // The explicit length of 2 keeps the leading zero byte; without it the string would end there
  // and be empty.
  commit->set_data(std::string("\0\xff", 2));
  commit->mutable_event()->set_type(NodeChangeEvent::UPDATE_USER_META);
  commit->mutable_event()->mutable_source()->set_path("old");
  (*commit->mutable_event()->mutable_metadata())["k"] = "v";
  (*n.mutable_metastore())["name"] = "\"b.txt\"";
  n.add_appearsin()->set_wsslug("slug");
  {
    std::ofstream out(dir / "node.bin", std::ios::binary);
    out << n.SerializeAsString();
  }

  // The command is run by a shell, so paths are quoted to survive spaces and special characters.
  const std::string protoc = std::string("protoc --proto_path=") + testutil::ShellQuote(TULVO_PROTO_DIR) + " ";
  const std::string decode = protoc + "--decode=tree.Node tree/tree.proto < " + testutil::ShellQuote((dir / "node.bin").string()) +
                             " > " + testutil::ShellQuote((dir / "node.txt").string());
  ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
  const std::string text = testutil::ReadText(dir / "node.txt");
  for (const char* want : {"Uuid: \"u1\"", "Type: LEAF", "Size: 9007199254740993", "MTime: -5", "Mode: 493",
                           "Commits {", "Type: UPDATE_USER_META", "Metadata {", "MetaStore {", "key: \"name\"",
                           "AppearsIn {", "WsSlug: \"slug\""}) {
    EXPECT_THAT(text, ::testing::HasSubstr(want));
  }

  // The return trip starts from protoc's text output, so a field lost in either direction shows up
  // in the final comparison.
  const std::string encode = protoc + "--encode=tree.Node tree/tree.proto < " + testutil::ShellQuote((dir / "node.txt").string()) +
                             " > " + testutil::ShellQuote((dir / "back.bin").string());
  ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
  Node back;
  ASSERT_TRUE(back.ParseFromString(testutil::ReadText(dir / "back.bin")));
  // Compares parsed messages rather than raw bytes, because protobuf does not promise one fixed
  // serialization, for maps in particular.
  EXPECT_TRUE(MessageDifferencer::Equals(back, n)) << back.DebugString();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tulvo::tree

/*
 * Checks the JSON reader and its trees, mostly by comparing a tree's whole compact text after a
 * change, so key order and number text are checked along with content. Tests of trees start at
 * Tree, which feeds literal JSON through NewJSONReader, and go on with Get, Set and Del. Two
 * tables drive the change and accessor tests, with a fresh tree per row, so no row sees another's
 * changes. The last two tests cover the protobuf form of a change set: its registered schema and
 * its conversion with FromMessage.
 */
#include "os-config/values.h"

#include <gtest/gtest.h>

#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "osconfig/source.pb.h"
#include "tests/testutil/protoschema.h"

namespace tulvo::osconfig {
namespace {

// Uses EXPECT_TRUE since gtest's ASSERT macros need a function returning void; a failed read is
// recorded and gives a null tree. The set dies on return, so callers rely on the tree not reaching
// back into it.
std::unique_ptr<Values> Tree(const std::string& data) {
  ChangeSet c{.data = data};
  auto v = NewJSONReader()->Values(&c);
  EXPECT_TRUE(v.has_value()) << data;
  return v.has_value() ? std::move(*v) : nullptr;
}

TEST(Values, ReaderFailures) {
  auto reader = NewJSONReader();
  EXPECT_EQ(reader->String(), "json");
  auto none = reader->Values(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "changeset is nil");
  for (const char* bad : {"", "{", R"({"a":})", "[1,]"}) {
    ChangeSet c{.data = bad};
    EXPECT_FALSE(reader->Values(&c).has_value()) << bad;
  }
  ChangeSet c{.data = R"({"a":1})", .source = "file"};
  auto v = reader->Values(&c);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)->Source().source, "file");
}

// One change to one document. want is the exact compact text, so its keys must stand in byte
// order. Deletions ignore value.
struct ChangeCase {
  const char* name;
  const char* doc;
  enum { kSet, kDel } op;
  Path path;
  nlohmann::json value;  // for kSet
  const char* want;
};

TEST(Values, SetAndDel) {
  // A path is walked key by key: for {"a":"text"} and a/b the text under a gives way to an object,
  // then b gets 5. Setting null stores a null and does not delete the key. The root row also shows
  // that '<' is written as an escape.
  const ChangeCase cases[] = {
      {"set through a text", R"({"a":"text"})", ChangeCase::kSet, {"a", "b"}, 5, R"({"a":{"b":5}})"},
      {"set makes objects", "{}", ChangeCase::kSet, {"x", "y"}, "v", R"({"x":{"y":"v"}})"},
      {"set on a root that is no object", "[1]", ChangeCase::kSet, {"k"}, true, R"({"k":true})"},
      {"set the root", R"({"a":1})", ChangeCase::kSet, {}, nlohmann::json::array({1, "<"}), R"([1,"\u003c"])"},
      {"set a float", "{}", ChangeCase::kSet, {"f"}, 0.1, R"({"f":0.1})"},
      {"set replaces", R"({"a":{"b":1,"c":2}})", ChangeCase::kSet, {"a", "b"}, nullptr, R"({"a":{"b":null,"c":2}})"},
      {"del a key", R"({"a":1,"b":2})", ChangeCase::kDel, {"a"}, {}, R"({"b":2})"},
      {"del a nested key", R"({"a":{"b":1,"c":2}})", ChangeCase::kDel, {"a", "b"}, {}, R"({"a":{"c":2}})"},
      {"del the root", R"({"a":1})", ChangeCase::kDel, {}, {}, "{}"},
      // A path that leads nowhere leaves nothing behind to be saved.
      {"del a missing path", "{}", ChangeCase::kDel, {"x", "y", "z"}, {}, "{}"},
      {"del below a text", R"({"a":"t"})", ChangeCase::kDel, {"a", "b"}, {}, R"({"a":"t"})"},
      {"del a missing key", R"({"a":{}})", ChangeCase::kDel, {"a", "b"}, {}, R"({"a":{}})"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Tree(c.doc);
    ASSERT_TRUE(t);
    if (c.op == ChangeCase::kSet) {
      t->Set(c.value, c.path);
    } else {
      t->Del(c.path);
    }
    EXPECT_EQ(t->Bytes(), c.want);
  }
}

TEST(Values, ValuesShareTheirNodes) {
  auto t = Tree(R"({"a":{"b":1}})");
  Value a = t->Get({"a"});
  t->Set(2, {"a", "c"});
  // a was taken before c was set, yet shows it, because a and the tree reach the same node.
  EXPECT_EQ(a.Bytes(), R"({"b":1,"c":2})");
  Value copy = a.Clone();
  t->Del({"a", "b"});
  EXPECT_EQ(a.Bytes(), R"({"c":2})");
  EXPECT_EQ(copy.Bytes(), R"({"b":1,"c":2})");
  // A value stored elsewhere is a copy: changing one place leaves the other.
  t->Set(a, {"d"});
  t->Set(3, {"d", "c"});
  EXPECT_EQ(t->Bytes(), R"({"a":{"c":2},"d":{"c":3}})");
}

TEST(Values, NumbersKeepTheirText) {
  // 9007199254740993 is 2^53 + 1, which a double would round down by one, and 18446744073709551615
  // is 2^64 - 1, too big for int64. 1.50 and 1E2 would lose their spelling if they were formatted
  // anew.
  auto t = Tree(R"({"big":9007199254740993,"u":18446744073709551615,"f":1.50,"e":1E2,"neg":-7})");
  EXPECT_EQ(t->Bytes(), R"({"big":9007199254740993,"e":1E2,"f":1.50,"neg":-7,"u":18446744073709551615})");
  EXPECT_EQ(t->Get({"big"}).Int(), 9007199254740993);
  EXPECT_EQ(t->Get({"u"}).Int(-1), -1);  // beyond int64
  // Both sides round to 2^64, the nearest double, so the exact comparison holds.
  EXPECT_EQ(t->Get({"u"}).Float64(), 18446744073709551615.0);
}

struct AccessCase {
  const char* name;
  const char* json;  // the node
  std::function<void(const Value&)> check;
};

TEST(Values, TypedAccessors) {
  using namespace std::chrono_literals;
  const AccessCase cases[] = {
      {"missing", nullptr,
       [](const Value& v) {
         EXPECT_FALSE(v.Exists());
         EXPECT_EQ(v.String("d"), "d");
         EXPECT_EQ(v.Bytes(), "null");
         EXPECT_EQ(v.Int(4), 4);
         EXPECT_TRUE(v.Bool(true));
       }},
      {"text", R"("abc")",
       [](const Value& v) {
         EXPECT_EQ(v.String(), "abc");
         EXPECT_EQ(v.Bytes(), "abc");
         EXPECT_EQ(v.Int(3), 3);
         EXPECT_EQ(v.Duration(5s), 5s);
         EXPECT_FALSE(v.Bool());
       }},
      {"duration", R"("90s")", [](const Value& v) { EXPECT_EQ(v.Duration(), 90s); }},
      {"compound duration", R"("1h30m")", [](const Value& v) { EXPECT_EQ(v.Duration(), 90min); }},
      {"number is no duration", "90", [](const Value& v) { EXPECT_EQ(v.Duration(1s), 1s); }},
      {"integer", "7",
       [](const Value& v) {
         EXPECT_EQ(v.Int(), 7);
         EXPECT_EQ(v.Float64(), 7.0);
         EXPECT_EQ(v.String("d"), "d");
       }},
      {"fraction", "7.5",
       [](const Value& v) {
         // The text has a fraction, so Int gives the default 1 rather than 7; a number held as a
         // double is truncated instead, as FloatsHeldAsFloatingPoint shows.
         EXPECT_EQ(v.Int(1), 1);
         EXPECT_EQ(v.Float64(), 7.5);
       }},
      {"exponent", "7e0", [](const Value& v) { EXPECT_EQ(v.Int(1), 1); }},
      {"boolean", "true",
       [](const Value& v) {
         EXPECT_TRUE(v.Bool());
         EXPECT_EQ(v.Bytes(), "true");
       }},
      {"object", R"({"k":1})", [](const Value& v) { EXPECT_EQ(v.Bytes(), R"({"k":1})"); }},
      {"texts and nulls", R"(["a",null,"b"])",
       [](const Value& v) { EXPECT_EQ(v.StringSlice(), (std::vector<std::string>{"a", "", "b"})); }},
      {"mixed list", R"(["a",1])",
       [](const Value& v) { EXPECT_EQ(v.StringSlice({"d"}), std::vector<std::string>{"d"}); }},
      {"string map", R"({"s":"t","n":1.5,"b":false,"o":{"x":[1]},"z":null})",
       [](const Value& v) {
         // The extra parentheses keep the preprocessor from splitting the map at its commas. A
         // null becomes "null" here, while StringSlice gives an empty text.
         EXPECT_EQ(v.StringMap(), (std::map<std::string, std::string>{
                                      {"s", "t"}, {"n", "1.5"}, {"b", "false"}, {"o", R"({"x":[1]})"}, {"z", "null"}}));
       }},
      {"no map", "[]", [](const Value& v) { EXPECT_EQ(v.StringMap({{"d", "d"}}).size(), 1u); }},
      {"scan", R"({"a":[1,"x"]})",
       [](const Value& v) {
         nlohmann::json j;
         // A failed assertion leaves only this lambda; the loop goes on with the next row.
         ASSERT_TRUE(v.Scan(&j).ok());
         EXPECT_EQ(j, nlohmann::json::parse(R"({"a":[1,"x"]})"));
       }},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.json == nullptr) {
      // The path goes through a text, which has no children, so Get gives a value holding nothing.
      c.check(Tree(R"({"a":"text"})")->Get({"a", "b"}));
      continue;
    }
    // Wrapping the row under v lets bare texts, numbers and lists go through the same object
    // lookup.
    auto t = Tree(std::string(R"({"v":)") + c.json + "}");
    ASSERT_TRUE(t);
    c.check(t->Get({"v"}));
  }
}

TEST(Values, FloatsHeldAsFloatingPoint) {
  auto t = Tree("{}");
  t->Set(-7.9, {"f"});
  t->Set(1e300, {"huge"});
  EXPECT_EQ(t->Get({"f"}).Int(), -7);
  EXPECT_EQ(t->Get({"huge"}).Int(5), 5);
  EXPECT_EQ(t->Bytes(), R"({"f":-7.9,"huge":1e+300})");
}

TEST(Values, WireSchema) {
  const auto* d = ::dovra::config::source::ChangeSet::descriptor();
  EXPECT_EQ(runtime::FindFile("source.proto"), d->file());
  EXPECT_EQ(runtime::FindMessage("dovra.config.source.ChangeSet"), d);
  // Protobuf's binary form identifies fields by number, so a changed number breaks the reading of
  // messages already encoded, even when the names stay.
  EXPECT_EQ(testutil::FieldSignature(d), "ChangeSet: timestamp=1 data=2 checksum=3 source=4");
  runtime::DescriptorPath p = runtime::Descriptor(d);
  EXPECT_EQ(p.path, std::vector<int>{0});
  EXPECT_FALSE(p.gzipped.empty());
}

TEST(Values, SplitPathAndWireSets) {
  EXPECT_EQ(SplitPath("services/dovra.web.oauth/connectors"), (Path{"services", "dovra.web.oauth", "connectors"}));
  ::dovra::config::source::ChangeSet m;
  m.set_timestamp(1700000000);
  m.set_data(R"({"a":1})");
  m.set_checksum("c");
  m.set_source("remote");
  // The three texts differ, so a mix-up of data, checksum and source would show.
  ChangeSet c = FromMessage(m);
  EXPECT_EQ(rt::Unix(c.timestamp), 1700000000);
  EXPECT_EQ(c.data, R"({"a":1})");
  EXPECT_EQ(c.checksum, "c");
  EXPECT_EQ(c.source, "remote");
}

}  // namespace
}  // namespace tulvo::osconfig

/*
 * Pins the exact text GoMarshal produces, for single values, for nested records with and without
 * indentation, and for numbers it must refuse. Expected strings are compared byte for byte, so a
 * change in escaping, number form or key order shows up here.
 */
#include "common/proto/plainjson/gojson.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/testutil/status.h"

namespace tulvo::plainjson {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(GoJSON, ValuesAsGoWritesThem) {
  struct Case {
    json value;
    std::string want;
  };
  // The float rows sit on both sides of each switch to exponent form: 1e20 against 1e21, and
  // 0.000001 against 0.0000001. The integer 9007199254740993 is 2^53 + 1, which a detour through
  // double would change. The last row adds "b" before "a" and expects sorted keys.
  const Case cases[] = {
      {json::object(), "{}"},
      {json::array(), "[]"},
      {nullptr, "null"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"tab\t nl\n cr\r bs\b ff\f \x01 \x7f \\", R"("tab\t nl\n cr\r bs\u0008 ff\u000c \u0001 )" "\x7f" R"( \\")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9 \xc3\xa9 \xf0\x9f\x98\x80", "\"\\u2028 \\u2029 \xc3\xa9 \xf0\x9f\x98\x80\""},
      {std::string("a\xff" "b\xc3"), R"("a\ufffdb\ufffd")"},
      {1.0, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {100.5, "100.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {9007199254740993LL, "9007199254740993"},
      {18446744073709551615ULL, "18446744073709551615"},
      {json{{"b", 1}, {"a", json{{"d", true}, {"c", false}}}}, R"({"a":{"c":false,"d":true},"b":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = GoMarshal(c.value);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GoJSON, RecordsKeepTheirOrderAndIndentation) {
  ordered_json rec = ordered_json::object();
  rec["z"] = 1;
  rec["a"] = ordered_json::array({1, ordered_json::object(), ordered_json::array()});
  rec["m"] = ordered_json{{"y", "<"}, {"x", nullptr}};
  EXPECT_EQ(GoMarshal(rec).value(), R"({"z":1,"a":[1,{},[]],"m":{"y":"\u003c","x":null}})");
  // The empty object and array must stay on one line even with an indent set.
  EXPECT_EQ(GoMarshal(rec, {.indent = "  "}).value(),
            "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"m\": {\n    \"y\": \"\\u003c\",\n    \"x\": null\n  }\n}");
}

TEST(GoJSON, NonFiniteNumbersFail) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The number sits inside an object, so the error also has to travel up from a nested Write.
    auto got = GoMarshal(json{{"a", d}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message().rfind("json: unsupported value: ", 0), 0u) << got.error().Message();
  }
}

}  // namespace
}  // namespace tulvo::plainjson

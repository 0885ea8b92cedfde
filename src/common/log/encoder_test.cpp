/*
 * Pins down the exact bytes of both line forms, then the behaviour of the core and the logger on
 * top of them. The form tests encode entries with a fixed time and compare whole lines; the core
 * tests log into in-memory outputs and look at what arrives. The local zone affects each
 * timestamp, so most tests compute the expected time with the same function, and a single test
 * fixes the zone in a child process to check the text itself.
 */
#include "common/log/encoder.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "common/log/memory.h"

namespace tulvo::log {
namespace {

// The fraction is not zero, so the zone test can tell the form with milliseconds from the one with
// whole seconds.
const rt::Time kT = rt::FromUnix(1599746587, 123'456'789);  // 2020-09-10T14:03:07.123Z

// The last member, the stack, is left empty; the test that needs one sets it afterwards.
Entry E(Level l, std::string name, std::string msg) { return Entry{l, kT, std::move(name), std::move(msg), {}}; }

TEST(Encoder, ConsoleLineForms) {
  const std::string t = rt::FormatConsoleTime(kT);
  // Two levels of nesting show that a nested object starts without a comma and that the outer one
  // goes on correctly after it.
  auto obj = Object("Node", [](ObjectEncoder& e) {
    e.AddString("Path", "a/b");
    e.AddInt64("Size", 12);
    e.AddObject("Meta", [](ObjectEncoder& m) { m.AddBool("x", true); });
  });
  struct Case {
    const char* what;
    Entry e;
    std::vector<Field> logger, call;
    std::string want;
  };
  // An Err made from an empty error writes no field, just like Skip, so the second line must have
  // no braces at all. The reflected list stays compact although the fields around it have blanks.
  const Case cases[] = {
      {"no name, no fields", E(Level::Info, "", "hello"), {}, {}, t + "\t\x1b[34mINFO\x1b[0m\thello\n"},
      {"skipped fields only", E(Level::Info, "", "hello"), {Skip()}, {Err(rt::Error())}, t + "\t\x1b[34mINFO\x1b[0m\thello\n"},
      {"name and fields", E(Level::Warn, "\x1b[35msync-task\x1b[0m", "msg"), {String("OperationUuid", "op")},
       {Int("n", -3), Duration("d", std::chrono::milliseconds(1500)), Bool("b", false), Float64("f", 0.25)},
       t + "\t\x1b[33mWARN\x1b[0m\t\x1b[35msync-task\x1b[0m\tmsg\t{\"OperationUuid\": \"op\", \"n\": -3, \"d\": \"1.5s\", \"b\": false, \"f\": 0.25}\n"},
      {"nested objects and reflected json", E(Level::Debug, "x", "m"), {}, {obj, Any("list", nlohmann::ordered_json::array({1, "a"}))},
       t + "\t\x1b[35mDEBUG\x1b[0m\tx\tm\t{\"Node\": {\"Path\": \"a/b\", \"Size\": 12, \"Meta\": {\"x\": true}}, \"list\": [1,\"a\"]}\n"},
      {"error level colour", E(Level::Error, "", "bad"), {}, {Err(rt::Error::New("boom"))},
       t + "\t\x1b[31mERROR\x1b[0m\tbad\t{\"error\": \"boom\"}\n"},
      {"fatal level colour", E(Level::Fatal, "", "end"), {}, {}, t + "\t\x1b[31mFATAL\x1b[0m\tend\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeEntry(Encoding::Console, c.e, c.logger, c.call), c.want) << c.what;
  }
  Entry withStack = E(Level::Error, "", "bad");
  // The stack follows the first line after a line feed and keeps its own line breaks; one more
  // line feed ends the entry.
  withStack.stack = "frame1\nframe2";
  EXPECT_EQ(EncodeEntry(Encoding::Console, withStack, {}, {}), t + "\t\x1b[31mERROR\x1b[0m\tbad\nframe1\nframe2\n");
}

TEST(Encoder, JSONLineForm) {
  const std::string ts = RFC3369TimeEncoder(kT);
  EXPECT_EQ(EncodeEntry(Encoding::JSON, E(Level::Info, "svc", "m"), {String("a", "1")},
                        {Duration("d", std::chrono::milliseconds(1500)), Int("n", 2),
                         Object("o", [](ObjectEncoder& e) { e.AddUint64("u", 7); })}),
            "{\"level\":\"info\",\"ts\":\"" + ts + "\",\"logger\":\"svc\",\"msg\":\"m\",\"a\":\"1\",\"d\":1.5,\"n\":2,\"o\":{\"u\":7}}\n");
  // An empty logger name leaves out the "logger" key instead of writing an empty string.
  EXPECT_EQ(EncodeEntry(Encoding::JSON, E(Level::DPanic, "", "m"), {}, {}),
            "{\"level\":\"dpanic\",\"ts\":\"" + ts + "\",\"msg\":\"m\"}\n");
  // Every line is a JSON object a reader can parse back.
  auto line = EncodeEntry(Encoding::JSON, E(Level::Warn, "", "q\"\\\n\x01\xff"), {}, {Float64("nan", std::nan(""))});
  auto j = nlohmann::json::parse(line);
  // The control byte 0x01 survives the round trip through its escape, while the invalid byte 0xff
  // comes back as U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(j["msg"], "q\"\\\n\x01\xef\xbf\xbd");
  EXPECT_EQ(j["nan"], "NaN");
}

TEST(Encoder, ScalarForms) {
  struct Case {
    double f;
    const char* want;
  };
  // 1e20 is written out in full without an exponent, and 1.0 loses its decimal point.
  for (const Case& c : {Case{1e20, "100000000000000000000"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"},
                        Case{1.0, "1"}, Case{INFINITY, "\"+Inf\""}, Case{-INFINITY, "\"-Inf\""}}) {
    std::string out;
    AppendJSONFloat(out, c.f);
    EXPECT_EQ(out, c.want) << c.f;
  }
  struct SCase {
    std::string_view in;
    const char* want;
  };
  // The lone 0xc3 starts a two-byte sequence that never ends, so it is replaced; after 0xc3 0xa9
  // the same lead byte is valid and copied. The slash and angle brackets need no escape.
  for (const SCase& c : {SCase{"plain", "\"plain\""}, SCase{"tab\there", "\"tab\\there\""},
                         SCase{"\x1b[0m", "\"\\u001b[0m\""}, SCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
                         SCase{"bad\xc3", "\"bad\\ufffd\""}, SCase{"</a>", "\"</a>\""}}) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Encoder, TimeFormsUseTheLocalZone) {
  // The threadsafe style runs the child as a fresh start of the test binary instead of going on
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // TZ and tzset change the whole process, so they are set in a child that exits at once. 14:03:07
  // UTC becomes 16:03:07 in both forms; only the console form keeps .123, and it writes the offset
  // without a colon.
  EXPECT_EXIT(
      {
        ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
        ::tzset();
        std::string a = RFC3369TimeEncoder(kT);
        std::string b = ConsoleTimeEncoder(kT);
        std::fprintf(stderr, "[%s] [%s]\n", a.c_str(), b.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[2020-09-10T16:03:07\\+02:00\\] \\[2020-09-10T16:03:07.123\\+0200\\]");
}

TEST(Encoder, CoreLevelsStacksAndOutputs) {
  auto a = std::make_shared<MemoryWriteSyncer>();
  auto b = std::make_shared<MemoryWriteSyncer>();
  ZapLogger debug(NewCore({Encoding::Console, Level::Debug, true, {a, b}}));
  debug.Debug("d");
  debug.Error("e", String("k", "v"));
  auto lines = a->Lines();
  // The error entry spans several text lines because of its stack but counts as one here, since it
  // reaches the output in a single write.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(b->Lines(), lines);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
  // The error entry carries a stack trace after its first line.
  auto firstEnd = lines[1].find('\n');
  EXPECT_TRUE(lines[1].substr(0, firstEnd).ends_with("\te\t{\"k\": \"v\"}"));
  // Frame names depend on the build, so the check asks only that something follows the first line.
  EXPECT_GT(lines[1].size(), firstEnd + 1);

  auto c = std::make_shared<MemoryWriteSyncer>();
  ZapLogger info(NewCore({Encoding::Console, Level::Info, false, {c}}));
  info.Debug("dropped");
  info.Debugf("dropped {}", 1);
  info.Error("no stack");
  info.Infof("n={} s={}", 3, "x");
  lines = c->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // With stackOnError off, even an Error entry ends right after its message.
  EXPECT_TRUE(lines[0].ends_with("\tno stack\n"));
  EXPECT_TRUE(lines[1].ends_with("\tn=3 s=x\n"));

  // Named replaces, With appends after the logger's fields.
  auto d = std::make_shared<MemoryWriteSyncer>();
  // The name "a" and the field x belong to base; the logger derived on the next line takes over x
  // but not the name.
  ZapLogger base = ZapLogger(NewCore({Encoding::JSON, Level::Info, false, {d}})).Named("a").With(String("x", "1"));
  base.Named("b").With(String("y", "2")).Info("m", String("z", "3"));
  auto j = nlohmann::ordered_json::parse(d->Lines().at(0));
  EXPECT_EQ(j["logger"], "b");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "logger", "msg", "x", "y", "z"}));

  ZapLogger none;
  none.Error("nothing");  // a default logger discards without failing
  EXPECT_FALSE(none.Enabled(Level::Fatal));
}

}  // namespace
}  // namespace tulvo::log

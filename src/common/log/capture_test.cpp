/*
 * Checks how text written to standard output becomes log entries, first piece by piece and then
 * through a real pipe. Matching, logging and splitting run on fixed strings, with an in-memory
 * output holding the encoded lines to parse back. The last test joins the pieces: it points fd 1
 * at a file, lets Init set up the capture, writes raw lines and compares the log with the file. It
 * needs a process of its own because it changes fd 1 and the global settings.
 */
#include "common/log/capture.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log/encoder.h"
#include "common/log/memory.h"
#include "common/log/test_util.h"

namespace tulvo::log {
namespace {

using namespace std::chrono_literals;

// The referrer between its quotes is empty, which the matcher must accept, while an empty request,
// time or user agent is refused.
const char* kAccess = R"x(127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /a/b?x=1 HTTP/1.1" 200 2326 "" "curl/7.88 (x86)")x";

TEST(Capture, MatchCombined) {
  auto m = MatchCombined(kAccess);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->remote_addr, "127.0.0.1");
  EXPECT_EQ(m->user, "-");
  EXPECT_EQ(m->other, "frank");
  EXPECT_EQ(m->time_local, "10/Oct/2000:13:55:36 -0700");
  EXPECT_EQ(m->request, "GET /a/b?x=1 HTTP/1.1");
  EXPECT_EQ(m->code, "200");
  EXPECT_EQ(m->size, "2326");
  EXPECT_EQ(m->referrer, "");
  EXPECT_EQ(m->user_agent, "curl/7.88 (x86)");

  // A quote inside the referrer is kept as part of it, whereas the last rejected line below fails
  // for such a quote in the user agent.
  auto q = MatchCombined(R"x(h u o [t] "r" 1 2 "a"b" "ua")x");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->referrer, "a\"b");

  const char* rejected[] = {
      "plain text",
      "",
      R"x(h u o [t] "r" 1 2 "ref" "ua" trailing)x",
      R"x(h u o [t] "" 1 2 "ref" "ua")x",              // empty request
      R"x(h u o [] "r" 1 2 "ref" "ua")x",              // empty time
      R"x(h  o [t] "r" 1 2 "ref" "ua")x",              // empty user
      R"x(h u o [t] "r" 1 2 "re f" "ua")x",            // blank in referrer
      R"x(h u o [t] "r" 1 2 "ref" "")x",               // empty user agent
      R"x(h u o [t] "r" 1 2 "ref" "u"a")x",            // quote in user agent
  };
  for (const char* line : rejected) EXPECT_FALSE(MatchCombined(line)) << line;
}

TEST(Capture, LogCapturedLine) {
  auto mem = std::make_shared<MemoryWriteSyncer>();
  ZapLogger debug(NewCore({Encoding::JSON, Level::Debug, false, {mem}}));
  LogCapturedLine(debug, kAccess);
  LogCapturedLine(debug, "  some output  ");
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // ordered_json keeps the keys as written; plain json would sort them, and the order check below
  // would prove nothing.
  auto j = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(j["level"], "debug");
  EXPECT_EQ(j["logger"], "dovra.gateway.rest");
  EXPECT_EQ(j["msg"], "Rest Api Call");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Of the nine matched parts six become fields; user, other and time_local are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "logger", "msg", "remote_addr", "request", "code", "size",
                                            "referrer", "user_agent"}));
  auto plain = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(plain["level"], "info");
  EXPECT_EQ(plain["msg"], "  some output  ");
  EXPECT_FALSE(plain.contains("logger"));

  // At Info, access lines are dropped.
  auto info = std::make_shared<MemoryWriteSyncer>();
  LogCapturedLine(ZapLogger(NewCore({Encoding::JSON, Level::Info, false, {info}})), kAccess);
  EXPECT_TRUE(info->Lines().empty());
}

TEST(Capture, LineSplitterCutsLongLinesAndKeepsReading) {
  std::vector<std::string> got;
  // The cases below reuse this splitter, which works because Finish and a closing line feed leave
  // nothing pending.
  LineSplitter s([&](std::string_view l) { got.emplace_back(l); }, 8);
  s.Feed("ab");
  // "c" completes the "ab" of the call before, the empty line still counts as a line, and "f"
  // waits for Finish.
  s.Feed("c\r\nde\n\nf");
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "de", ""}));
  s.Finish();
  EXPECT_EQ(got.back(), "f");

  got.clear();
  // Twenty bytes at a limit of 8 give pieces of 8, 8 and 4.
  s.Feed("0123456789abcdefghij\nnext\n");
  EXPECT_EQ(got, (std::vector<std::string>{"01234567", "89abcdef", "ghij", "next"}));

  // A cut never splits a UTF-8 sequence.
  got.clear();
  // The two-byte character takes bytes 8 and 9, so a cut at 8 would halve it; the first piece
  // stops at 7 bytes.
  s.Feed("abcdefg\xc3\xa9xyz\n");
  EXPECT_EQ(got, (std::vector<std::string>{"abcdefg", "\xc3\xa9xyz"}));

  got.clear();
  LineSplitter big([&](std::string_view l) { got.emplace_back(l); });
  std::string huge(200 * 1024, 'x');
  // 200 KiB at 64 KiB a piece make three full pieces and one of 8 KiB; with "after" that is five.
  big.Feed(huge + "\nafter\n");
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_LE(got[i].size(), LineSplitter::kMaxLine);
  EXPECT_EQ(got[0] + got[1] + got[2] + got[3], huge);
  EXPECT_EQ(got[4], "after");
}

// Real fd 1 through a real pipe, in a process of its own.
TEST(Capture, CapturesStandardOutputIntoTheLog) {
  EXPECT_IN_FRESH_PROCESS([] {
    std::string dir = testing::MakeTempDir();
    // This comes before Init so that the standard output the capture sets aside is this file,
    // which is read back at the end.
    std::string out = testing::RedirectStdOut(dir);
    auto mem = std::make_shared<MemoryWriteSyncer>();
    GetSettings().LogCaptureStdOut = true;
    GetSettings().LogLevel = Level::Debug;
    RegisterWriteSyncer(mem);
    Init();
    Logger(rt::Context()).Info("built");
    std::string problems;
    auto put = [&](const std::string& s) {
      if (::write(1, s.data(), s.size()) != static_cast<ssize_t>(s.size())) problems += "short write; ";
    };
    put("hello from stdout\n");
    put(std::string(150 * 1024, 'y') + "\n");  // longer than a captured line may be
    put(std::string(kAccess) + "\n");
    // stdio buffers fully when fd 1 is a pipe, so without the flush this line could stay in the
    // process and the wait below would time out.
    std::printf("after the long line\n");
    std::fflush(stdout);
    // A pipe keeps its order, so once this last line is logged the earlier ones have been logged
    // too.
    bool ok = mem->WaitFor(
        [](const std::vector<std::string>& l) { return !l.empty() && l.back().find("after the long line") != std::string::npos; },
        30s);
    if (!ok) return problems + "capture stopped: " + mem->Text().substr(0, 500);
    auto lines = mem->Lines();
    auto count = [&](const std::string& needle) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    if (count("\tbuilt\n") != 1) problems += "no built line; ";
    if (count("\x1b[34mINFO\x1b[0m\thello from stdout\n") != 1) problems += "no hello line; ";
    // 150 KiB come out as 64, 64 and 22 KiB, each logged as an entry of its own.
    if (count("yyyy") != 3) problems += "long line not in 3 pieces; ";
    if (count("\x1b[35mDEBUG\x1b[0m\tdovra.gateway.rest\tRest Api Call\t{\"remote_addr\": \"127.0.0.1\"") != 1)
      problems += "no access line; ";
    // The logger's own lines still reach the original standard output, and
    // the raw text does not.
    std::string std = testing::ReadFile(out);
    if (std != mem->Text()) problems += "stdout differs from the log; ";
    // The local variable std does not get in the way here, as name lookup before :: ignores
    // variables.
    std::filesystem::remove_all(dir);
    return problems;
  });
}

}  // namespace
}  // namespace tulvo::log

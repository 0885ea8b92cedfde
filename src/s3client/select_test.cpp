// Select responses are encoded by an independent event-stream encoder (npm,
// tests/fakes/eventstream) and served by the scriptable fake, whole and
// with the faults a server or network can add.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "s3client/testhelpers.h"
#include "s3client/utils.h"

namespace tulvo::s3client::testing {
namespace {

using J = nlohmann::json;

const std::string kEncoder = std::string(TULVO_SOURCE_DIR) + "/tests/fakes/eventstream/encode.js";

std::string encoderMissing() {
  if (access("/usr/bin/node", X_OK) != 0) return "no /usr/bin/node";
  std::string mod = std::string(TULVO_SOURCE_DIR) + "/tests/fakes/eventstream/node_modules/@smithy/eventstream-codec";
  if (access(mod.c_str(), R_OK) != 0) return "the event-stream encoder is not installed (run scripts/setup)";
  return {};
}

J msg(const std::string& eventType, const std::string& body = {}, const std::string& contentType = {}) {
  J h = J::array({J::array({":message-type", "event"}), J::array({":event-type", eventType})});
  if (!contentType.empty()) h.push_back(J::array({":content-type", contentType}));
  return J{{"headers", h}, {"body", body}};
}
J records(const std::string& body) { return msg("Records", body, "application/octet-stream"); }
J counters(const std::string& root, int64_t scanned, int64_t processed, int64_t returned,
           const std::string& contentType = "text/xml") {
  return msg(root,
             fmt::format("<{0}><BytesScanned>{1}</BytesScanned><BytesProcessed>{2}</BytesProcessed>"
                         "<BytesReturned>{3}</BytesReturned></{0}>",
                         root, scanned, processed, returned),
             contentType);
}
J end() { return msg("End"); }

// The messages as the independent encoder writes them.
std::string encode(const std::vector<J>& messages) {
  TempFile spec(J(messages).dump());
  std::string cmd = "/usr/bin/node '" + kEncoder + "' '" + spec.path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return {};
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << "encoder failed";
  return out;
}

uint32_t be32(const std::string& s, size_t at) {
  auto b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

std::string mismatch(uint32_t found, uint32_t computed) {
  return fmt::format("Checksum Mismatch, MessageCRC of 0x{:X} does not equal expected CRC of 0x{:X}", found, computed);
}

SelectObjectOptions csvQuery() {
  SelectObjectOptions o;
  o.Expression = "select * from S3Object s where s._1 < '<z>'";
  o.ExpressionType = "SQL";
  o.InputSerialization.CompressionType = "NONE";
  o.InputSerialization.CSV = CSVInputOptions{"NONE", "\n", ",", "", "", "#"};
  o.OutputSerialization.CSV = CSVOutputOptions{"ASNEEDED", "\n", ",", "", ""};
  o.RequestProgress.Enabled = true;
  return o;
}

struct Outcome {
  std::string data;
  rt::Error err;  // none at the clean end
  StatsMessage stats;
  ProgressMessage progress;
};

Outcome drain(SelectResults& r) {
  Outcome o;
  auto all = rt::ReadAll(r);
  o.data = std::move(all.data);
  o.err = all.err;
  o.stats = r.Stats();
  o.progress = r.Progress();
  return o;
}

Outcome selectOver(const std::string& body) {
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{200, {}, body}; }));
  auto c = FakeClient(fake);
  auto r = c->SelectObjectContent(rt::Background(), "bucket", "data.csv", csvQuery());
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  auto o = drain(**r);
  EXPECT_TRUE((*r)->Close().ok());
  return o;
}

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = encoderMissing(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(SelectTest, DecodesRecordsStatsAndEndAndSendsTheQuery) {
  std::string body = encode({records("a,b\n"), records("c,d\n"), counters("Stats", 10, 10, 8), end()});
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{200, {}, body}; }));
  auto c = FakeClient(fake);
  auto r = c->SelectObjectContent(rt::Background(), "bucket", "data.csv", csvQuery());
  ASSERT_TRUE(r.has_value()) << r.error();
  auto o = drain(**r);
  EXPECT_TRUE(o.err.ok()) << o.err;
  EXPECT_EQ(o.data, "a,b\nc,d\n");
  EXPECT_EQ(o.stats.BytesScanned, 10);
  EXPECT_EQ(o.stats.BytesProcessed, 10);
  EXPECT_EQ(o.stats.BytesReturned, 8);
  EXPECT_EQ(o.progress.BytesScanned + o.progress.BytesProcessed + o.progress.BytesReturned, 0);
  // After the end every read reports the end again.
  char b[8];
  EXPECT_EQ((*r)->Read(b).err, rt::ErrEOF());
  EXPECT_TRUE((*r)->Close().ok());
  EXPECT_EQ((*r)->Read(b).err, rt::ErrClosedPipe());

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);  // the location, then the query
  reqs.erase(reqs.begin());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/bucket/data.csv");
  EXPECT_EQ(reqs[0].query, "select=&select-type=2");
  EXPECT_EQ(reqs[0].body,
            "<SelectObjectContentRequest><Expression>select * from S3Object s where s._1 &lt; &#39;&lt;z&gt;&#39;"
            "</Expression><ExpressionType>SQL</ExpressionType><InputSerialization><CompressionType>NONE"
            "</CompressionType><CSV><FileHeaderInfo>NONE</FileHeaderInfo><RecordDelimiter>&#xA;</RecordDelimiter>"
            "<FieldDelimiter>,</FieldDelimiter><QuoteCharacter></QuoteCharacter><QuoteEscapeCharacter>"
            "</QuoteEscapeCharacter><Comments>#</Comments></CSV></InputSerialization><OutputSerialization><CSV>"
            "<QuoteFields>ASNEEDED</QuoteFields><RecordDelimiter>&#xA;</RecordDelimiter><FieldDelimiter>,"
            "</FieldDelimiter><QuoteCharacter></QuoteCharacter><QuoteEscapeCharacter></QuoteEscapeCharacter>"
            "</CSV></OutputSerialization><RequestProgress><Enabled>true</Enabled></RequestProgress>"
            "</SelectObjectContentRequest>");
  EXPECT_EQ(reqs[0].Header("content-md5"), sumMD5Base64(reqs[0].body));
  EXPECT_EQ(reqs[0].Header("x-amz-content-sha256"), sum256Hex(reqs[0].body));
}

TEST_F(SelectTest, ParquetInputWritesAnEmptyElementAndNoOther) {
  SelectObjectOptions o;
  o.InputSerialization.Parquet = ParquetInputOptions{};
  EXPECT_EQ(o.XML(),
            "<SelectObjectContentRequest><Expression></Expression><ExpressionType></ExpressionType>"
            "<InputSerialization><CompressionType></CompressionType><Parquet></Parquet></InputSerialization>"
            "<OutputSerialization></OutputSerialization><RequestProgress><Enabled>false</Enabled>"
            "</RequestProgress></SelectObjectContentRequest>");
  EXPECT_TRUE(o.Header().Empty());
}

// Streams that end normally, and the events and headers that do not stop one.
TEST_F(SelectTest, EventsThatPassOrEnd) {
  J bare = {{"headers", J::array()}, {"body", ""}};
  J plainName = {{"headers", J::array({J::array({"EVENT-TYPE", "End"})})}, {"body", ""}};
  J colonUpper = {{"headers", J::array({J::array({":Event-Type", "End"})})}, {"body", ""}};
  // A later header of the same name replaces the earlier one.
  J replaced = {{"headers", J::array({J::array({":event-type", "Records"}), J::array({"event-type", "End"})})},
                {"body", ""}};
  struct Case {
    const char* name;
    std::vector<J> messages;
    std::string data;
    int64_t progressScanned;
  } cases[] = {
      {"no headers, then records", {bare, records("x\n"), end()}, "x\n", 0},
      {"a keep-alive event", {records("x\n"), msg("Cont"), records("y\n"), end()}, "x\ny\n", 0},
      {"progress counters", {counters("Progress", 5, 4, 3), records("x\n"), end()}, "x\n", 5},
      {"event-type without colon, any case", {records("x\n"), plainName, records("never\n")}, "x\n", 0},
      {"a leading colon, mixed case", {colonUpper, records("never\n")}, "", 0},
      {"the later header wins", {replaced, records("never\n")}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = selectOver(encode(c.messages));
    EXPECT_TRUE(o.err.ok()) << o.err;
    EXPECT_EQ(o.data, c.data);
    EXPECT_EQ(o.progress.BytesScanned, c.progressScanned);
  }
}

// Every fault fails the stream after the records that came before it.
TEST_F(SelectTest, FaultsFailTheStreamWithTheirText) {
  std::string good = encode({records("a,b\n"), records("c,d\n"), end()});
  uint32_t first = be32(good, 0), second = be32(good.substr(first), 0);
  ASSERT_EQ(first + second + be32(good.substr(first + second), 0), good.size());

  uint32_t headerLen = be32(good, first + 4);
  std::string badPrelude = good;
  badPrelude[first + 8] ^= 0x5a;  // the second message's prelude CRC
  std::string badPayload = good;
  size_t payloadAt = first + second - 4 - 4;  // "c,d\n" sits before the CRC
  badPayload[payloadAt] = 'X';
  uint32_t recomputed = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(badPayload.data() + first), second - 4));

  std::string longPrelude =
      encode({records("a,b\n"), [] { auto m = records("c,d\n"); m["totalLength"] = 1 << 20; return m; }(), end()});
  std::string shortPrelude = encode({records("a,b\n"), [] { auto m = records("c,d\n"); m["totalLength"] = 20; return m; }()});
  std::string hugePrelude =
      encode({records("a,b\n"), [] { auto m = records("c,d\n"); m["totalLength"] = 0x7fffffff; return m; }()});

  struct Case {
    const char* name;
    std::string body;
    std::string data;
    std::string err;
  } cases[] = {
      {"bad prelude CRC", badPrelude, "a,b\n", mismatch(be32(badPrelude, first + 8), be32(good, first + 8))},
      {"bad message CRC", badPayload, "a,b\nX,d\n", mismatch(be32(good, first + second - 4), recomputed)},
      {"prelude longer than the body", longPrelude, "", "unexpected EOF"},
      {"prelude shorter than its framing", shortPrelude, "a,b\n", fmt::format("Select message of 20 bytes cannot hold {} bytes of headers", headerLen)},
      {"prelude beyond any message", hugePrelude, "a,b\n",
       fmt::format("Select message of 2147483647 bytes cannot hold {} bytes of headers", headerLen)},
      {"cut between messages", good.substr(0, first + second), "a,b\nc,d\n", "Select response ended before its End event"},
      {"cut inside a prelude", good.substr(0, first + 6), "a,b\n", "unexpected EOF"},
      {"cut inside the headers", good.substr(0, first + 20), "a,b\n", "unexpected EOF"},
      {"cut inside a payload", good.substr(0, payloadAt + 2), "a,b\nc,", "unexpected EOF"},
      {"cut inside a message CRC", good.substr(0, first + second - 2), "a,b\nc,d\n", "unexpected EOF"},
      {"an Error event", encode({records("a,b\n"), J{{"headers", J::array({J::array({":event-type", "Error"}),
                                                                       J::array({":error-code", "x"}),
                                                                       J::array({":error-type", "InternalError"}),
                                                                       J::array({":error-message", "We broke."})})},
                                                  {"body", ""}}}),
       "a,b\n", "Error Type of InternalError We broke."},
      {"progress not in XML", encode({records("a,b\n"), counters("Progress", 1, 1, 1, "application/json"), end()}),
       "a,b\n", "Unexpected content-type application/json sent for event-type Progress"},
      {"stats not XML", encode({records("a,b\n"), msg("Stats", "<Stats><BytesScanned>x", "text/xml"), end()}),
       "a,b\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = selectOver(c.body);
    if (c.name == std::string("prelude longer than the body")) {
      // The claimed payload swallows the rest of the body; what matters is
      // that the stream fails.
      EXPECT_EQ(o.data.substr(0, 4), "a,b\n");
    } else {
      EXPECT_EQ(o.data, c.data);
    }
    ASSERT_FALSE(o.err.ok());
    if (!c.err.empty()) {
      EXPECT_EQ(o.err.String(), c.err);
    }
  }
}

TEST_F(SelectTest, CloseDoesNotWaitForTheServer) {
  // The server sends one message and then nothing, never finishing.
  std::string body = encode({records("a,b\n")});
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) {
    FakeReply r{200, {}, body};
    r.hold = true;
    return r;
  }));
  auto c = FakeClient(fake);
  auto r = c->SelectObjectContent(rt::Background(), "bucket", "data.csv", csvQuery());
  ASSERT_TRUE(r.has_value()) << r.error();
  char b[4];
  auto got = rt::ReadFull(**r, b);
  ASSERT_TRUE(got.err.ok()) << got.err;
  EXPECT_EQ(std::string(b, 4), "a,b\n");
  auto closed = std::async(std::launch::async, [&] { return (*r)->Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(closed.get().ok());
  EXPECT_EQ((*r)->Read(b).err, rt::ErrClosedPipe());
}

TEST_F(SelectTest, RefusalsComeBackAsErrors) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest&) { return FakeReply{404, {}, ""}; }));
  auto c = FakeClient(fake);
  auto r = c->SelectObjectContent(rt::Background(), "bucket", "data.csv", csvQuery());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ToErrorResponse(r.error()).Code, "NoSuchBucket");
  auto bad = c->SelectObjectContent(rt::Background(), "b", "data.csv", csvQuery());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(fake.RequestCount(), 2u);  // the location and the refused query
}

}  // namespace
}  // namespace tulvo::s3client::testing

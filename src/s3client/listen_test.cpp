#include "s3client/listen.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/utils/context/metadata.h"
#include "rt/select.h"
#include "rt/text.h"
#include "rt/url.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::WithLocation;

constexpr auto kWait = std::chrono::seconds(30);

// The next item, or a failure of the test when none comes in time.
std::optional<NotificationInfo> Next(const rt::Chan<NotificationInfo>& ch) {
  std::optional<NotificationInfo> got;
  rt::Select s;
  s.Recv(ch, got);
  s.After(kWait);
  if (s.Wait() != 0) {
    ADD_FAILURE() << "no listen record within " << kWait.count() << " s";
    return std::nullopt;
  }
  return got;
}

std::string Record(const std::string& key, const std::string& agent = "someone") {
  return R"({"Records":[{"eventName":"s3:ObjectCreated:Put","s3":{"bucket":{"name":"bkt"},"object":{"key":")" + key +
         R"(","size":3,"eTag":"abc"}},"source":{"host":"h","port":"1","userAgent":")" + agent + R"("}}]})";
}

TEST(NotificationLines, Decoding) {
  struct Case {
    std::string line;
    std::string result;  // "records:<n>:<key of the first>" or "error"
  } cases[] = {
      {"{}", "records:0:"},
      {"null", "records:0:"},
      {"", "error"},
      {" ", "error"},
      {"not json", "error"},
      {R"({"Records":"x"})", "error"},
      {R"({"Records":[{"s3":{"object":{"size":1.5}}}]})", "error"},
      {R"({"records":[{"S3":{"OBJECT":{"Key":"a%20b"}}}],"Other":1})", "records:1:a%20b"},
      {R"({"Records":[{"s3":{"object":{"key":"one"}}}],"records":[{"s3":{"object":{"key":"two"}}}]})", "records:1:two"},
      {Record("k"), "records:1:k"},
  };
  for (const auto& c : cases) {
    auto r = decodeNotificationLine(c.line);
    std::string got = !r ? "error"
                         : "records:" + std::to_string(r->Records.size()) + ":" +
                               (r->Records.empty() ? "" : r->Records[0].S3.Object.Key);
    EXPECT_EQ(got, c.result) << c.line;
  }
  auto r = decodeNotificationLine(Record("k", "tulvo-sync/1"));
  ASSERT_TRUE(r);
  const auto& e = r->Records.at(0);
  EXPECT_EQ(e.Source.UserAgent, "tulvo-sync/1");
  EXPECT_EQ(e.S3.Object.Size, 3);
  EXPECT_TRUE(rt::Contains(e.JSON(), R"("object":{"key":"k","size":3,"eTag":"abc","sequencer":""})")) << e.JSON();
  NotificationEvent bare;
  EXPECT_TRUE(rt::Contains(bare.JSON(), R"("object":{"key":"","sequencer":""})")) << bare.JSON();
}

TEST(Listen, QueryRepliesAndReconnects) {
  // First reply: blank keep-alives, an empty document, a record, then the
  // reply ends; the second reply is a record and a 404 follows.
  std::atomic<int> listens{0};
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) {
    int n = ++listens;
    if (n == 1) return FakeReply{200, {}, "\n \r\n{}\r\n" + Record("a+b") + "\n"};
    if (n == 2) return FakeReply{200, {}, Record("c")};  // no line end at the end
    return FakeReply{404, {}, tulvo::testing::ErrorXML("NoSuchBucket", "The specified bucket does not exist.")};
  }));
  auto c = FakeClient(fake);
  auto ctx = metadata::WithMetadata(rt::Background(), {{"x-tulvo-trace", "t1"}});
  auto ch = c->ListenBucketNotificationWithContext(ctx, "bkt", "", "", {"s3:ObjectCreated:*", "s3:ObjectRemoved:*"});
  std::vector<std::string> got;
  while (auto n = Next(ch)) {
    if (!n->Err.ok()) {
      got.push_back("ERR:" + ToErrorResponse(n->Err).Code);
    } else {
      got.push_back(std::to_string(n->Records.size()) + (n->Records.empty() ? "" : ":" + n->Records[0].S3.Object.Key));
    }
    if (got.size() > 10) break;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1:a+b", "1:c", "ERR:NoSuchBucket"}));
  int attempts = 0;
  for (const auto& r : fake.Requests()) {
    if (r.query == "location=") continue;
    ++attempts;
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/bkt/");
    EXPECT_EQ(r.query, "events=s3%3AObjectCreated%3A%2A&events=s3%3AObjectRemoved%3A%2A&prefix=&suffix=");
    EXPECT_EQ(r.Header("x-tulvo-trace"), "t1");  // forwarded on every attempt
  }
  EXPECT_EQ(attempts, 3);
}

TEST(Listen, RefusedWithoutARequest) {
  struct Case {
    std::string endpoint;
    std::string bucket;
    std::string code;
    std::string message;
  } cases[] = {
      {"s3.amazonaws.com", "bkt", "APINotSupported",
       "Listening for bucket notification is specific only to `s3client` server endpoints"},
      {"storage.googleapis.com", "bkt", "APINotSupported",
       "Listening for bucket notification is specific only to `s3client` server endpoints"},
      {"", "ab", "", "Bucket name cannot be smaller than 3 characters"},
  };
  S3Fake fake([](const FakeRequest&) { return FakeReply{500}; });
  for (const auto& k : cases) {
    auto c = k.endpoint.empty() ? FakeClient(fake) : *Client::New(k.endpoint, "ak", "sk", true);
    auto ch = c->ListenBucketNotification(k.bucket, "p/", ".txt", {});
    auto first = Next(ch);
    ASSERT_TRUE(first) << k.endpoint;
    ASSERT_FALSE(first->Err.ok());
    EXPECT_EQ(first->Err.Message(), k.message);
    auto er = ToErrorResponse(first->Err);
    EXPECT_EQ(er.Code, k.code);
    if (!k.code.empty()) {
      EXPECT_EQ(er.StatusCode, 501);
      EXPECT_EQ(er.RequestID, "s3client");
    }
    EXPECT_FALSE(Next(ch).has_value());  // closed after the one record
  }
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(Listen, LongLinesAreAnErrorNotDropped) {
  struct Case {
    size_t length;  // of the line's text, without its line end
    std::string result;
  } cases[] = {
      {kMaxNotificationLine - 1, "record"},
      {kMaxNotificationLine, "ERR:A bucket notification is longer than 65536 bytes"},
      {70000, "ERR:A bucket notification is longer than 65536 bytes"},
  };
  for (const auto& k : cases) {
    // A document of exactly the length: the record padded with blanks.
    std::string line = Record("big");
    line.insert(1, k.length - line.size(), ' ');
    S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{200, {}, line + "\n"}; }));
    auto c = FakeClient(fake);
    rt::Chan<rt::Unit> done(0);
    auto ch = c->ListenBucketNotification("bkt", "", "", {}, done);
    auto n = Next(ch);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Err.ok() ? "record" : "ERR:" + n->Err.Message(), k.result) << k.length;
    done.Close();
    // The listener ends before its fake and client go: left running, it
    // could outlive the process's statics.
    while (ch.Recv()) {
    }
  }
}

TEST(Listen, AHealthyReplyResetsTheBackOff) {
  // Every reply brings one record and ends. With a back-off of an hour only
  // the reset after each healthy reply lets the next attempt start at once.
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{200, {}, Record("x") + "\n"}; }));
  auto c = FakeClient(fake);
  c->SetRetrySettings({1, std::chrono::hours(1), std::chrono::hours(1)});
  rt::Chan<rt::Unit> done(0);
  auto ch = c->ListenBucketNotification("bkt", "", "", {}, done);
  for (int i = 0; i < 4; ++i) {
    auto n = Next(ch);
    ASSERT_TRUE(n && n->Err.ok()) << i;
  }
  done.Close();
  while (ch.Recv()) {
  }
  EXPECT_GE(fake.RequestCount(), 4u);
}

TEST(Listen, ContextEndStopsAWaitingHandOver) {
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{200, {}, Record("x") + "\n"}; }));
  auto c = FakeClient(fake);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto ch = c->ListenBucketNotificationWithContext(ctx, "bkt", "", "", {});
  ASSERT_TRUE(Next(ch));
  // The task now waits to hand over the next record; the context's end
  // stops it and the queue closes.
  cancel();
  std::vector<std::string> rest;
  while (auto n = Next(ch)) rest.push_back(n->Err.ok() ? "record" : n->Err.Message());
  ASSERT_LE(rest.size(), 2u);
  if (!rest.empty()) {
    EXPECT_TRUE(rest.back() == "context canceled" || rest.back() == "record") << rest.back();
  }
}

}  // namespace
}  // namespace tulvo::s3client

/*
 * Runs the client's request path against local fake servers. Each server answers through a
 * callback and records what it received, so a test can compare the number and content of the
 * requests with the result the caller gets. Obj presets the bucket location to keep the location
 * lookup out of the counts; tests about lookups and regions fill the metadata by hand. Where
 * retries matter, SetRetrySettings picks short waits to keep a test quick, or long ones to show
 * that a call ends without sitting them out.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/utils/context/metadata.h"
#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"
#include "tests/testutil/files.h"
#include "tests/testutil/ports.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::s3client {
namespace {

using testing::BodyOf;
using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::StreamOnly;
using testing::WithLocation;
using tulvo::testing::ErrorXML;

// With bucketLocation set, newRequest skips the location lookup, so RequestCount equals the number
// of attempts.
RequestMetadata Obj(std::string bucket = "bucket", std::string object = "obj") {
  RequestMetadata md;
  md.bucketName = std::move(bucket);
  md.objectName = std::move(object);
  md.bucketLocation = "us-east-1";
  return md;
}

TEST(Execute, RetryPlanByStatusAndCode) {
  // Each row pairs an answer with the attempts it should cause; 10 is the number the client from
  // FakeClient makes when all fail. A body that can be rewound does not limit the retries, while
  // StreamOnly cuts them to one. The 400 row is repeated because of its code, not its status.
  struct Case {
    const char* name;
    FakeReply reply;
    std::shared_ptr<rt::Reader> body;
    size_t attempts;
    int status;
  } cases[] = {
      {"503 every time", {503, {}, ErrorXML("SlowDown")}, nullptr, 10, 503},
      {"500 with a seekable body", {500, {}, ""}, std::make_shared<rt::StringReader>("data"), 10, 500},
      {"503 with a plain stream", {503, {}, ""}, std::make_shared<StreamOnly>("data"), 1, 503},
      {"retryable code on 400", {400, {}, ErrorXML("RequestTimeout")}, nullptr, 10, 400},
      {"NoSuchKey", {404, {}, ErrorXML("NoSuchKey")}, nullptr, 1, 404},
      {"AccessDenied without a region", {403, {}, ErrorXML("AccessDenied")}, nullptr, 1, 403},
      {"404 without body", {404, {}, ""}, nullptr, 1, 404},
  };
  for (const auto& c : cases) {
    S3Fake fake([&](const FakeRequest&) { return c.reply; });
    auto cl = FakeClient(fake);
    auto md = Obj();
    md.contentBody = c.body;
    // 4 is the length of "data". Without a body the length stays 0.
    md.contentLength = c.body ? 4 : 0;
    auto res = cl->executeMethod(rt::Background(), c.body ? "PUT" : "GET", md);
    // Even ten failed answers are not an error of the call: the last response is returned and its
    // status tells the outcome.
    ASSERT_TRUE(res.err.ok()) << c.name << ": " << res.err;
    ASSERT_TRUE(res.resp) << c.name;
    EXPECT_EQ(fake.RequestCount(), c.attempts) << c.name;
    EXPECT_EQ(res.resp->StatusCode, c.status) << c.name;
    EXPECT_EQ(BodyOf(*res.resp), c.reply.body) << c.name;  // the last body, from its start
  }
}

TEST(Execute, SucceedsAfterTransientFailuresAndWaitsAtMostTheBackOff) {
  std::atomic<int> n{0};
  S3Fake fake([&](const FakeRequest&) {
    // The first request loses its connection, the second gets a 503 and the third succeeds, so
    // both kinds of retry are passed in one call.
    int i = n++;
    if (i == 0) return FakeReply{.drop = true};
    if (i == 1) return FakeReply{503, {}, ""};
    return FakeReply{200, {}, "hello"};
  });
  auto cl = FakeClient(fake);
  cl->SetRetrySettings({10, std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
  auto start = rt::SteadyClock::now();
  auto res = cl->executeMethod(rt::Background(), "GET", Obj());
  auto took = rt::SteadyClock::now() - start;
  ASSERT_TRUE(res.err.ok()) << res.err;
  EXPECT_EQ(BodyOf(*res.resp), "hello");
  EXPECT_EQ(fake.RequestCount(), 3u);
  // The two waits together are at most 100 ms; the wide limit leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(Execute, DroppedConnectionsAreRetriedAndReported) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{.drop = true}; });
  auto cl = FakeClient(fake);
  cl->SetRetrySettings({3, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  auto res = cl->executeMethod(rt::Background(), "GET", Obj());
  // When the last attempt ends in a transport error there is no response, just the error. Its text
  // comes from Do and names the full URL.
  EXPECT_FALSE(res.resp);
  EXPECT_EQ(fake.RequestCount(), 3u);
  EXPECT_TRUE(rt::Contains(res.err.Message(), "Connection closed by foreign host http://" + fake.Endpoint() +
                                                  "/bucket/obj. Retry again."))
      << res.err;
  EXPECT_TRUE(isHTTPReqErrorRetryable(res.err));
}

TEST(Execute, ABodyEndingShortIsNotRetried) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{200, {}, ""}; });
  auto cl = FakeClient(fake);
  // A retry could wait up to 5 s here, so the time limit below helps to show that the call gave up
  // at once.
  cl->SetRetrySettings({10, std::chrono::seconds(5), std::chrono::seconds(5)});
  auto md = Obj();
  md.contentBody = std::make_shared<rt::StringReader>("abc");
  md.contentLength = 10;  // more than the reader holds
  auto start = rt::SteadyClock::now();
  auto res = cl->executeMethod(rt::Background(), "PUT", md);
  EXPECT_LT(rt::SteadyClock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(res.resp);
  // The reader ends after 3 of the 10 promised bytes. That is also an EOF, but one of the request
  // body, so Do must leave it as it is and not reword it as a closed connection.
  EXPECT_TRUE(res.err.Is(rt::ErrUnexpectedEOF())) << res.err;
  EXPECT_FALSE(rt::Contains(res.err.Message(), "Connection closed by foreign host")) << res.err;
}

TEST(Execute, ConnectionRefusedIsANetworkErrorAndCancelIsNot) {
  const testutil::RefusingPort refusing;
  const uint16_t port = refusing.Port();
  auto cl = *Client::New("127.0.0.1:" + std::to_string(port), "ak", "sk", false);
  cl->SetRetrySettings({2, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  auto res = cl->executeMethod(rt::Background(), "GET", Obj());
  EXPECT_FALSE(res.err.ok());
  // A refused connection counts as retryable, so the error seen here is the one left after both
  // attempts.
  EXPECT_TRUE(isHTTPReqErrorRetryable(res.err)) << res.err;

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Cancelled before the call starts: the error must be the cancellation itself, and no request
  // may reach the server.
  cancel();
  S3Fake fake([](const FakeRequest&) { return FakeReply{}; });
  auto c2 = FakeClient(fake);
  auto r2 = c2->executeMethod(ctx, "GET", Obj());
  EXPECT_TRUE(r2.err.Is(rt::ErrCanceled())) << r2.err;
  EXPECT_FALSE(isHTTPReqErrorRetryable(r2.err));
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(Execute, ContextEndsAWaitingCall) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{503, {}, ""}; });
  auto cl = FakeClient(fake);
  // The back-off can be as long as 20 s while the context ends after 200 ms, so the deadline
  // normally strikes during a wait.
  cl->SetRetrySettings({10, std::chrono::seconds(20), std::chrono::seconds(20)});
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), std::chrono::milliseconds(200));
  auto start = rt::SteadyClock::now();
  auto res = cl->executeMethod(ctx, "GET", Obj());
  EXPECT_LT(rt::SteadyClock::now() - start, std::chrono::seconds(10));
  // waitNext ignores the interrupted sleep and the next attempt fails on the ended context. The
  // caller thus gets the deadline error and not the last 503.
  EXPECT_TRUE(res.err.Is(rt::ErrDeadlineExceeded())) << res.err;
  cancel();
}

TEST(Execute, ARetryableFailureToBuildTheRequestIsRetried) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{503, {}, ErrorXML("SlowDown")}; });
  auto cl = FakeClient(fake);
  cl->SetRetrySettings({4, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  // Obj is not used, because without a location each attempt must start with a lookup, which this
  // server refuses with SlowDown.
  RequestMetadata md;
  md.bucketName = "bucket";
  md.objectName = "obj";
  auto res = cl->executeMethod(rt::Background(), "GET", md);  // the location lookup fails each time
  EXPECT_FALSE(res.resp);
  EXPECT_EQ(ToErrorResponse(res.err).Code, "SlowDown");
  // Four attempts make four lookups. The queries confirm that the object itself was never
  // requested.
  EXPECT_EQ(fake.RequestCount(), 4u);
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.query, "location=");
}

TEST(Execute, RegionErrorUpdatesTheCacheAndResigns) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest& r) {
    // The signing region is part of the credential scope in the Authorization header, so the
    // server can tell which region the client used.
    if (rt::Contains(r.Header("authorization"), "/eu-west-1/")) return FakeReply{200, {}, "ok"};
    return FakeReply{400, {}, ErrorXML("AuthorizationHeaderMalformed", "", "eu-west-1")};
  }));
  auto cl = FakeClient(fake);
  // The location must stay unset: newRequest prefers it to the cache, and a preset one would hide
  // the region the cache has just learned.
  RequestMetadata md;
  md.bucketName = "bucket";
  md.objectName = "obj";
  auto res = cl->executeMethod(rt::Background(), "GET", md);
  ASSERT_TRUE(res.err.ok()) << res.err;
  EXPECT_EQ(res.resp->StatusCode, 200);
  EXPECT_EQ(cl->BucketLocCache().Get("bucket").region, "eu-west-1");
  // The lookup gives us-east-1, the first GET is signed for it and answered with 400 and
  // eu-west-1, the cache is updated, and the second GET succeeds.
  EXPECT_EQ(fake.RequestCount(), 3u);  // location, old region, new region
}

TEST(Execute, ForwardedMetadataNeverReplacesSignedOrFramingHeaders) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{200, {}, ""}; });
  auto cl = FakeClient(fake);
  // Of the forwarded entries the first four are signed or frame the request and must be dropped,
  // whatever their letter case; X-Custom-Trace and the user pass through.
  auto ctx = metadata::WithUser(
      metadata::WithMetadata(rt::Background(), {{"x-amz-date", "19700101T000000Z"},
                                                {"Authorization", "forged"},
                                                {"Content-Length", "1"},
                                                {"host", "evil"},
                                                {"X-Custom-Trace", "t-1"}}),
      "alice");
  auto res = cl->executeMethod(ctx, "GET", Obj());
  ASSERT_TRUE(res.err.ok()) << res.err;
  auto r = fake.Requests().back();
  EXPECT_EQ(r.Header("x-custom-trace"), "t-1");
  EXPECT_EQ(r.Header("x-dovra-user"), "alice");
  EXPECT_NE(r.Header("x-amz-date"), "19700101T000000Z");
  EXPECT_TRUE(r.Header("authorization").starts_with("AWS4-HMAC-SHA256 "));
  EXPECT_EQ(r.Header("host"), fake.Endpoint());
}

TEST(NewRequest, HeadersBodiesAndSigning) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{200, {}, ""}; });
  auto cl = FakeClient(fake);

  auto md = Obj();
  // newRequest takes the first value of a custom header, so "second" must not appear.
  md.customHeader.Add("X-Two", "first");
  md.customHeader.Add("X-Two", "second");
  md.customHeader.Set("User-Agent", "mine/1");
  md.customHeader.Set("Content-Md5", "custom");
  // Set in both places on purpose: the dedicated field has to win over the custom header.
  md.contentMD5Base64 = "md5value";
  md.contentBody = std::make_shared<rt::StringReader>("ignored");
  // An empty method becomes POST.
  auto r = cl->newRequest("", md);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Method, "POST");
  EXPECT_EQ((*r)->Header.Get("X-Two"), "first");
  EXPECT_EQ((*r)->Header.Values("X-Two")->size(), 1u);
  EXPECT_EQ((*r)->Header.Get("User-Agent"), "mine/1");
  EXPECT_EQ((*r)->Header.Get("Content-Md5"), "md5value");
  EXPECT_FALSE((*r)->Body);  // length 0: no body
  // No hash was given and a POST is not streamed, so the payload is declared unsigned.
  EXPECT_EQ((*r)->Header.Get("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");

  auto chunked = Obj();
  chunked.contentBody = std::make_shared<rt::StringReader>("abc");
  // A negative length stands for an unknown size and selects chunked transfer.
  chunked.contentLength = -1;
  auto c = cl->newRequest("POST", chunked);
  EXPECT_EQ((*c)->TransferEncoding, std::vector<std::string>{"chunked"});

  // Over plain HTTP an object PUT is streamed, a copy is not, nor a bucket PUT.
  auto put = Obj();
  put.contentBody = std::make_shared<rt::StringReader>("abc");
  put.contentLength = 3;
  // The client uses plain HTTP and an object is named, so the payload is signed in chunks. The two
  // cases below each break one condition: the copy falls back to the hash it was given, and the
  // bucket PUT, which has none, to the unsigned marker.
  EXPECT_EQ((*cl->newRequest("PUT", put))->Header.Get("X-Amz-Content-Sha256"), "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  auto copy = Obj();
  copy.customHeader.Set("X-Amz-Copy-Source", "/src/o");
  copy.contentSHA256Hex = "abc123";
  EXPECT_EQ((*cl->newRequest("PUT", copy))->Header.Get("X-Amz-Content-Sha256"), "abc123");
  EXPECT_EQ((*cl->newRequest("PUT", Obj("bucket", "")))->Header.Get("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");

  // Empty keys make the client anonymous. The signing headers are then missing, but custom headers
  // and the MD5 sum are still sent.
  auto anon = FakeClient(fake, "", "");
  auto a = anon->newRequest("GET", md);
  EXPECT_FALSE((*a)->Header.Has("Authorization"));
  EXPECT_FALSE((*a)->Header.Has("X-Amz-Date"));
  EXPECT_FALSE((*a)->Header.Has("X-Amz-Content-Sha256"));
  EXPECT_EQ((*a)->Header.Get("Content-Md5"), "md5value");
  EXPECT_EQ((*a)->Header.Get("X-Two"), "first");

  EXPECT_FALSE(cl->newRequest("BAD METHOD", Obj()));
}

TEST(NewRequest, ZeroByteStreamingPutCarriesAContentLength) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{200, {}, ""}; });
  auto cl = FakeClient(fake);
  auto md = Obj();
  md.contentBody = std::make_shared<rt::StringReader>("");
  md.contentLength = 0;
  auto res = cl->executeMethod(rt::Background(), "PUT", md);
  ASSERT_TRUE(res.err.ok()) << res.err;
  auto r = fake.Requests().back();
  // An empty payload still has a final chunk: 18 characters for "0;chunk-signature=", 64 hex
  // digits and two line ends of 2 bytes make 86.
  EXPECT_EQ(r.Header("content-length"), "86");
  EXPECT_EQ(r.Header("transfer-encoding"), "");
  EXPECT_EQ(r.body.size(), 86u);
  EXPECT_TRUE(r.body.starts_with("0;chunk-signature="));

  auto big = Obj();
  // More than 64 KiB, so the payload does not fit into one chunk of that size. The decoded length
  // names the 70000 payload bytes, while Content-Length counts the body with its chunk framing.
  std::string data(70000, 'q');
  big.contentBody = std::make_shared<rt::StringReader>(data);
  big.contentLength = static_cast<int64_t>(data.size());
  ASSERT_TRUE(cl->executeMethod(rt::Background(), "PUT", big).err.ok());
  auto b = fake.Requests().back();
  EXPECT_EQ(b.Header("x-amz-decoded-content-length"), "70000");
  EXPECT_EQ(b.Header("content-length"), std::to_string(b.body.size()));
  EXPECT_EQ(b.Header("expect"), "");
  EXPECT_EQ(b.Header("accept"), "");
  EXPECT_EQ(b.Header("content-type"), "");
}

TEST(Redirects, FollowedForTheRequestOnlyAndResigned) {
  S3Fake target([](const FakeRequest& r) { return FakeReply{200, {}, "moved:" + r.target}; });
  std::string to = "http://" + target.Endpoint();
  std::atomic<int> hops{0};
  S3Fake origin([&](const FakeRequest& r) {
    if (r.path.starts_with("/hop")) {
      // Each hop answers with a relative Location that leads to the next, so this part of the
      // chain stays on the origin server.
      int n = ++hops;
      if (n < 5) return FakeReply{307, {{"Location", "/hop" + std::to_string(n)}}, ""};
    }
    if (r.path == "/bucket/many") return FakeReply{302, {{"Location", "/hop0"}}, ""};
    // Other paths move to the second server under the same path and query.
    return FakeReply{301, {{"Location", to + r.target}}, ""};
  });
  auto cl = FakeClient(origin);
  auto res = cl->executeMethod(rt::Background(), "GET", Obj());
  ASSERT_TRUE(res.err.ok()) << res.err;
  EXPECT_EQ(BodyOf(*res.resp), "moved:/bucket/obj");
  auto moved = target.Requests().back();
  // The signature was made anew for the target, with the same key; the Host header has to name the
  // target as well.
  EXPECT_TRUE(moved.Header("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKEXAMPLE/"));
  EXPECT_EQ(moved.Header("host"), target.Endpoint());
  EXPECT_EQ(cl->EndpointURL().Host, origin.Endpoint());  // later requests still go to the origin

  // Four redirects are followed, the fifth is refused.
  auto five = cl->executeMethod(rt::Background(), "GET", Obj("bucket", "many"));
  EXPECT_TRUE(rt::Contains(five.err.Message(), "stopped after 5 redirects")) << five.err;

  auto v2 = FakeClient(origin);
  v2->SetOverrideSignerType(credentials::SignatureV2);
  auto r2 = v2->executeMethod(rt::Background(), "GET", Obj());
  // The origin answers with a redirect, but redirectHeaders does not sign again with V2 and
  // returns an error.
  EXPECT_TRUE(rt::Contains(r2.err.Message(), "signature V2 cannot support redirection")) << r2.err;

  auto anon = FakeClient(origin, "", "");
  auto r3 = anon->executeMethod(rt::Background(), "GET", Obj());
  ASSERT_TRUE(r3.err.ok()) << r3.err;
  // The request had no signature before the redirect, so none may be added at the target.
  EXPECT_EQ(target.Requests().back().Header("authorization"), "");
}

TEST(Redirects, NeverDowngradeHTTPS) {
  auto cl = *Client::New("127.0.0.1:1", "ak", "sk", true);
  http::Request first;
  first.URL = *rt::url::Parse("https://127.0.0.1:1/b/o");
  // Any value will do: the mere presence of the header makes redirectHeaders sign again. It is
  // called directly, so no server has to listen on these ports.
  first.Header.Set("Authorization", "x");
  http::Request next;
  next.URL = *rt::url::Parse("http://127.0.0.1:2/b/o");
  auto err = cl->redirectHeaders(next, {&first}, "us-east-1");
  EXPECT_FALSE(err.ok());
  http::Request secure;
  secure.URL = *rt::url::Parse("https://other:2/b/o");
  // Another host is fine as long as the scheme stays https. The region passed in shows up in the
  // scope of the new signature.
  ASSERT_TRUE(cl->redirectHeaders(secure, {&first}, "eu-west-1").ok());
  EXPECT_TRUE(rt::Contains(secure.Header.Get("Authorization"), "/eu-west-1/s3/aws4_request"));
}

TEST(Trace, RedactsEverySecret) {
  S3Fake fake([](const FakeRequest& r) {
    if (r.path == "/bucket/missing") return FakeReply{404, {}, ErrorXML("NoSuchKey")};
    return FakeReply{200, {}, "body-not-traced"};
  });
  // A key with lower-case letters makes sure that masking does not depend on the usual upper-case
  // form. The session token travels in a header of its own and needs separate masking.
  auto creds = credentials::NewStaticV4("lowerCaseKey9", "secret", "session-token-value");
  auto cl = *Client::privateNew(fake.Endpoint(), creds, false, "", BucketLookupAuto);
  auto out = std::make_shared<rt::BufferWriter>();
  cl->TraceOn(out);
  ASSERT_TRUE(cl->executeMethod(rt::Background(), "GET", Obj()).err.ok());
  // A failure status, so its body is printed in the trace, unlike that of the 200 before it.
  auto miss = cl->executeMethod(rt::Background(), "GET", Obj("bucket", "missing"));
  ASSERT_TRUE(miss.err.ok());
  EXPECT_EQ(BodyOf(*miss.resp), ErrorXML("NoSuchKey"));  // still readable after the dump
  std::string t = out->String();
  EXPECT_TRUE(t.starts_with("---------START-HTTP---------\n")) << t;
  EXPECT_TRUE(rt::Contains(t, "GET /bucket/obj HTTP/1.1")) << t;
  EXPECT_TRUE(rt::Contains(t, "Credential=**REDACTED**/")) << t;
  EXPECT_TRUE(rt::Contains(t, "Signature=**REDACTED**")) << t;
  EXPECT_FALSE(rt::Contains(t, "lowerCaseKey9")) << t;
  EXPECT_FALSE(rt::Contains(t, "session-token-value")) << t;
  EXPECT_TRUE(rt::Contains(t, "HTTP/1.1 200 OK")) << t;
  EXPECT_FALSE(rt::Contains(t, "body-not-traced")) << t;
  EXPECT_TRUE(rt::Contains(t, "<Code>NoSuchKey</Code>")) << t;
  EXPECT_TRUE(rt::Contains(t, "---------END-HTTP---------\n")) << t;

  cl->TraceOff();
  size_t before = out->Len();
  ASSERT_TRUE(cl->executeMethod(rt::Background(), "GET", Obj()).err.ok());
  EXPECT_EQ(out->Len(), before);

  // A header that is not V4 is replaced completely. In the V4 form the scope and the signed header
  // names stay readable.
  EXPECT_EQ(redactSignature("AWS ak:sig"), "AWS **REDACTED**:**REDACTED**");
  EXPECT_EQ(redactSignature("AWS4-HMAC-SHA256 Credential=ak-1/20130524/us-east-1/s3/aws4_request, "
                            "SignedHeaders=host, Signature=0af9"),
            "AWS4-HMAC-SHA256 Credential=**REDACTED**/20130524/us-east-1/s3/aws4_request, SignedHeaders=host, "
            "Signature=**REDACTED**");
}

TEST(Trace, WithoutAWriterGoesToStandardOutput) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{200, {}, ""}; });
  auto cl = FakeClient(fake);
  tulvo::testutil::TempDir dir;
  std::string path = dir.Join("stdout");
  // Output still buffered must leave before descriptor 1 is switched, or it would end up in the
  // file and be read as trace.
  std::fflush(stdout);
  // Keeps the real standard output under another descriptor while 1 points to the file.
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  close(fd);
  cl->TraceOn();
  auto res = cl->executeMethod(rt::Background(), "GET", Obj());
  // Restored before the result is checked, so that a failure is reported on the real output.
  dup2(saved, 1);
  close(saved);
  ASSERT_TRUE(res.err.ok()) << res.err;
  auto traced = tulvo::testutil::ReadText(path);
  EXPECT_TRUE(rt::Contains(traced, "---------START-HTTP---------")) << traced;
  EXPECT_TRUE(rt::Contains(traced, "GET /bucket/obj HTTP/1.1")) << traced;
}

TEST(Retry, BackOffLimits) {
  LockedRandSource rnd(1);
  // The wait doubles from 1 s; the sixth would be 32 s and is held at the cap of 30 s, as are all
  // later ones.
  std::vector<int> limitsMs = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000};
  for (int n = 0; n < 10; ++n) {
    // With full jitter the wait is random, so many draws are checked against the bounds: above
    // zero and not over the limit.
    for (int k = 0; k < 50; ++k) {
      auto d = retryBackoff(n, std::chrono::seconds(1), std::chrono::seconds(30), 1.0, rnd);
      EXPECT_GT(d.count(), 0);
      EXPECT_LE(d, std::chrono::milliseconds(limitsMs[n]));
    }
    EXPECT_EQ(retryBackoff(n, std::chrono::seconds(1), std::chrono::seconds(30), 0.0, rnd),
              std::chrono::milliseconds(limitsMs[n]));
  }
  // From 64 on the result is zero. 63 is still below that and gives the cap, and its jitter of
  // -2.0 is raised to 0, which makes the value exact.
  EXPECT_EQ(retryBackoff(64, std::chrono::seconds(1), std::chrono::seconds(30), 0.0, rnd), rt::Duration(0));
  EXPECT_EQ(retryBackoff(63, std::chrono::seconds(1), std::chrono::seconds(30), -2.0, rnd), std::chrono::seconds(30));
  EXPECT_TRUE(isS3CodeRetryable("SlowDown"));
  EXPECT_FALSE(isS3CodeRetryable("NoSuchKey"));
  EXPECT_TRUE(isHTTPStatusRetryable(429));
  EXPECT_FALSE(isHTTPStatusRetryable(501));
  EXPECT_FALSE(isHTTPReqErrorRetryable(rt::ErrCanceled()));
}

}  // namespace
}  // namespace tulvo::s3client

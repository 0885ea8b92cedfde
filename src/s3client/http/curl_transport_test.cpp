// The libcurl transport against the scriptable peer: protocols it refuses
// and servers that go quiet.
#include "s3client/http/curl_transport.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fakes/s3fake/s3fake.h"
#include "tests/testutil/files.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::s3client::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;

// A text that does not parse is recorded as a failure, and the test goes on with an empty URL
// instead of reading a missing value.
rt::url::URL URLOf(const std::string& text) {
  auto u = rt::url::Parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(rt::url::URL{});
}

TEST(CurlTransport, SpeaksOnlyHttpAndHttps) {
  testutil::TempDir dir;
  // The file really exists, so a transport that did serve file URLs would get its text and fail
  // the checks below.
  testutil::WriteText(dir.path() + "/secret", "TOP-SECRET");
  auto t = NewCurlTransport();
  for (const std::string& target : {"file://" + dir.path() + "/secret", std::string("gopher://127.0.0.1:9/_x"),
                                    std::string("dict://127.0.0.1:9/info"), std::string("ftp://127.0.0.1:9/x")}) {
    SCOPED_TRACE(target);
    Request req;
    req.URL = URLOf(target);
    req.Ctx = rt::Background();
    auto r = t->RoundTrip(req);
    EXPECT_FALSE(r.resp);
    ASSERT_FALSE(r.err.ok());
    // Failing to connect to port 9 would be an error as well; only this wording shows that the
    // scheme itself was turned down.
    EXPECT_NE(r.err.Message().find("not supported or disabled"), std::string::npos) << r.err.Message();
    EXPECT_EQ(r.err.Message().find("TOP-SECRET"), std::string::npos);
  }
}

TEST(CurlTransport, AServerThatGoesQuietFailsWithinTheIdleTimeOut) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool headArrives;  // the failure comes from the body's read
  };
  const std::vector<Case> cases = {
      {"no answer at all", {.silent = true}, false},
      {"a body that stalls after two bytes", {.body = "ab", .hold = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler answers from c by reference, which holds because the server ends with this pass
    // of the loop.
    S3Fake server([&](const FakeRequest&) { return c.reply; });
    CurlOptions o;
    o.idleTimeout = 300ms;
    auto t = NewCurlTransport(o);
    Request req;
    req.URL = URLOf("http://" + server.Endpoint() + "/bucket/key");
    req.Ctx = rt::Background();
    auto start = std::chrono::steady_clock::now();
    auto r = t->RoundTrip(req);
    // With no head the error comes from RoundTrip; in the stalled case RoundTrip succeeds and the
    // error is replaced by that of the body's read.
    rt::Error err = r.err;
    if (c.headArrives) {
      ASSERT_OK(r.err);
      auto all = rt::ReadAll(*r.resp->Body);
      // Bytes that came before the stall are still delivered, ahead of the error.
      EXPECT_EQ(all.data, "ab");
      err = all.err;
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Message().find("idle time-out: nothing received or sent for 300ms"), std::string::npos) << err.Message();
    // The lower bound shows that the wait was not cut short, the upper one that the 300ms setting
    // was used and not the default of 5 minutes.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(CurlTransport, TheContextEndsAStalledBodyAtOnce) {
  S3Fake server([](const FakeRequest&) { return FakeReply{.body = "ab", .hold = true}; });
  auto t = NewCurlTransport();  // the idle time-out of 5 minutes
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  Request req;
  req.URL = URLOf("http://" + server.Endpoint() + "/bucket/key");
  req.Ctx = ctx;
  auto r = t->RoundTrip(req);
  ASSERT_OK(r.err);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto all = rt::ReadAll(*r.resp->Body);
  // Joined before the assertions, since ASSERT_FALSE returns from the test on failure, and
  // destroying a thread that is still joinable ends the process.
  stopper.join();
  // Far below the idle time-out of 5 minutes, so a read that ends in time was ended by the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(all.err.ok());
  EXPECT_NE(all.err.Message().find("context canceled"), std::string::npos) << all.err.Message();
}

}  // namespace
}  // namespace tulvo::s3client::http

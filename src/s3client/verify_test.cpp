// Every request the client signs, checked by an independent signer
// (botocore in the verifying proxy) in front of moto_server.
#include <gtest/gtest.h>

#include <random>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/http/curl_transport.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/testhelpers.h"
#include "tests/fakes/s3fake/moto.h"
#include "tests/fakes/s3verify/proxy.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::s3client {
namespace {

using testing::BodyOf;
using testing::Exchange;
using testing::ObjectRequest;
using tulvo::testing::MotoServer;
using tulvo::testing::VerifyProxy;

constexpr const char* kAK = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSK = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::string RandomText(std::mt19937& rng, size_t len) {
  static const std::vector<std::string> pieces = {"a", "Z", "0", " ", "+", "=", "&", "?", "%", "~", "-", "_", ".",
                                                  "!", "$", "'", "(", ")", "*", ",", ";", ":", "@", "\xC3\xA9",
                                                  "\xE2\x82\xAC", "  ", "/"};
  std::string s;
  while (s.size() < len) s += pieces[rng() % pieces.size()];
  return s;
}

TEST(Verified, EverySignedRequestPassesAnIndependentCheck) {
  MotoServer moto;
  if (!moto.Available()) GTEST_SKIP() << moto.Reason();
  tulvo::testutil::TempDir dir;
  VerifyProxy proxy(std::string(TULVO_SOURCE_DIR) + "/tests/fakes/s3verify/verify_proxy.py", moto.Endpoint(), kAK,
                    kSK, dir.Join("proxy.log"));
  if (!proxy.Available()) GTEST_SKIP() << proxy.Reason();

  auto creds = credentials::NewStaticV4(kAK, kSK, "a-session-token");
  auto cl = *Client::privateNew(proxy.Endpoint(), creds, false, "", BucketLookupAuto);
  cl->SetRetrySettings({1, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  auto mk = ObjectRequest("verified", "");
  mk.bucketLocation = "us-east-1";
  ASSERT_EQ(Exchange(*cl, "PUT", mk).status, 200) << proxy.Log();

  std::mt19937 rng(20261227);
  for (int i = 0; i < 12; ++i) {
    std::string key = "k" + std::to_string(i) + "/" + RandomText(rng, 1 + rng() % 24);
    std::string data(static_cast<size_t>(i == 0 ? 0 : (rng() % 3) * 40000 + rng() % 100), 'x');
    for (auto& c : data) c = static_cast<char>('a' + rng() % 26);

    auto put = ObjectRequest("verified", key, data, true);
    put.customHeader.Set("X-Amz-Meta-Note", "  spaced   out  " + std::to_string(i));
    put.customHeader.Set("Content-Type", "text/plain");
    auto p = Exchange(*cl, "PUT", put);  // streamed chunk by chunk over plain HTTP
    ASSERT_EQ(p.status, 200) << key << "\n" << p.body;

    auto get = ObjectRequest("verified", key);
    get.queryValues.Add("response-content-type", RandomText(rng, 8));
    get.queryValues.Add("x-extra", RandomText(rng, 6));
    get.queryValues.Add("x-extra", RandomText(rng, 6));
    get.customHeader.Set("X-Amz-Meta-Probe", RandomText(rng, 10));
    auto g = Exchange(*cl, "GET", get);
    ASSERT_EQ(g.status, 200) << key << "\n" << g.body;
    EXPECT_TRUE(g.body == data) << key;

    rt::url::Values params;
    params.Set("response-cache-control", RandomText(rng, 5));
    auto url = cl->PresignedGetObject("verified", key, std::chrono::seconds(300), params);
    ASSERT_TRUE(url.err.ok()) << url.err;
    http::Request plain;
    plain.URL = url.url;
    auto pr = http::DefaultTransport()->RoundTrip(plain);
    ASSERT_TRUE(pr.err.ok()) << pr.err;
    std::string body = BodyOf(*pr.resp);
    EXPECT_EQ(pr.resp->StatusCode, 200) << key << "\n" << body;
    EXPECT_TRUE(body == data) << key;
    EXPECT_OK(pr.resp->Body->Close());
  }

  // The proxy does refuse a bad signature: the check is not vacuous.
  http::Request forged;
  forged.URL = *rt::url::Parse("http://" + proxy.Endpoint() + "/verified/k0");
  forged.Header.Set("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD");
  s3signer::SignV4(forged, kAK, "not-the-secret", "", "us-east-1");
  auto fr = http::DefaultTransport()->RoundTrip(forged);
  ASSERT_TRUE(fr.err.ok());
  EXPECT_EQ(fr.resp->StatusCode, 403);
  EXPECT_OK(fr.resp->Body->Close());
  // Only the forged request was refused.
  auto log = proxy.Log();
  size_t rejected = 0;
  for (size_t pos = 0; (pos = log.find("\"rejected\"", pos)) != std::string::npos; ++pos) ++rejected;
  EXPECT_EQ(rejected, 1u) << log;
}

}  // namespace
}  // namespace tulvo::s3client

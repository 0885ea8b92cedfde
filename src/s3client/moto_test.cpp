// Against a real S3 server: moto_server, started by the test itself.
#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/http/curl_transport.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/testhelpers.h"
#include "tests/fakes/s3fake/moto.h"
#include "tests/testutil/status.h"

namespace tulvo::s3client {
namespace {

using testing::BodyOf;
using testing::Exchange;
using testing::ObjectRequest;
using tulvo::testing::MotoServer;

TEST(Moto, RawSignedListBuckets) {
  MotoServer moto;
  if (!moto.Available()) GTEST_SKIP() << moto.Reason();
  http::Request req;
  req.Method = "GET";
  req.URL = *rt::url::Parse("http://" + moto.Endpoint() + "/");
  req.Header.Set("X-Amz-Content-Sha256", std::string(s3signer::kEmptySHA256Hex));
  s3signer::SignV4(req, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", "us-east-1");
  auto res = http::DefaultTransport()->RoundTrip(req);
  ASSERT_TRUE(res.err.ok()) << res.err;
  EXPECT_EQ(res.resp->StatusCode, 200);
  EXPECT_TRUE(rt::Contains(BodyOf(*res.resp), "ListAllMyBucketsResult"));
  EXPECT_OK(res.resp->Body->Close());
}

TEST(Moto, BucketObjectRoundTripThroughTheClient) {
  MotoServer moto;
  if (!moto.Available()) GTEST_SKIP() << moto.Reason();
  auto cl = *Client::New(moto.Endpoint(), "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", false);
  auto ctx = rt::Background();

  auto mk = ObjectRequest("tulvo-bucket", "");
  mk.bucketLocation = "us-east-1";
  auto made = Exchange(*cl, "PUT", mk);
  ASSERT_EQ(made.status, 200) << made.body;

  // Streamed over plain HTTP: two full chunks and a short one.
  std::string data;
  for (int i = 0; i < 140000; ++i) data += static_cast<char>('a' + i % 26);
  for (const std::string key : {"dir/a b+c.txt", "empty"}) {
    std::string content = key == "empty" ? "" : data;
    auto p = Exchange(*cl, "PUT", ObjectRequest("tulvo-bucket", key, content, true));
    ASSERT_EQ(p.status, 200) << p.body;
    auto g = Exchange(*cl, "GET", ObjectRequest("tulvo-bucket", key));
    EXPECT_EQ(g.status, 200);
    EXPECT_TRUE(g.body == content) << key;
  }
  EXPECT_EQ(*cl->GetBucketLocation("tulvo-bucket"), "us-east-1");

  RequestMetadata miss;
  miss.bucketName = "tulvo-bucket";
  miss.objectName = "missing";
  auto m = cl->executeMethod(ctx, "GET", miss);
  ASSERT_TRUE(m.err.ok()) << m.err;
  auto er = ToErrorResponse(httpRespToErrorResponse(m.resp.get(), "tulvo-bucket", "missing"));
  EXPECT_EQ(er.Code, "NoSuchKey");
  EXPECT_EQ(fmt::format("{}", NewErrorResponse(er)), "The specified key does not exist.");

  // A presigned GET works with no keys at all.
  auto url = cl->PresignedGetObject("tulvo-bucket", "dir/a b+c.txt", std::chrono::seconds(60));
  ASSERT_TRUE(url.err.ok());
  http::Request plain;
  plain.URL = url.url;
  auto pr = http::DefaultTransport()->RoundTrip(plain);
  ASSERT_TRUE(pr.err.ok()) << pr.err;
  EXPECT_EQ(pr.resp->StatusCode, 200);
  EXPECT_TRUE(BodyOf(*pr.resp) == data);
  EXPECT_OK(pr.resp->Body->Close());
}

}  // namespace
}  // namespace tulvo::s3client

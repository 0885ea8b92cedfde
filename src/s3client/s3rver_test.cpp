// Against the npm s3rver peer, over HTTP and HTTPS.
#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/http/curl_transport.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/testhelpers.h"
#include "tests/fakes/s3fake/s3rver.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::s3client {
namespace {

using testing::BodyOf;
using testing::Exchange;
using testing::ObjectRequest;
using tulvo::testing::S3rverServer;

constexpr const char* kAK = "S3RVER";  // the peer's built-in key pair
constexpr const char* kSK = "S3RVER";

// Builds and signs the request by hand and sends it through the bare transport, so signing and
// curl are tested without Client. A new directory and peer serve each scheme.
TEST(S3rver, RawSignedListBucketsOverHTTPAndHTTPS) {
  for (bool tls : {false, true}) {
    tulvo::testutil::TempDir dir;
    S3rverServer peer(TULVO_SOURCE_DIR, dir.path(), tls);
    if (!peer.Available()) GTEST_SKIP() << peer.Reason();
    auto transport = http::NewCurlTransport({.caFile = peer.CertFile()});
    http::Request req;
    req.URL = *rt::url::Parse(std::string(tls ? "https://" : "http://") + peer.Endpoint() + "/");
    // The hash of the empty body is set before SignV4 because the signature is computed over the
    // headers as they stand.
    req.Header.Set("X-Amz-Content-Sha256", std::string(s3signer::kEmptySHA256Hex));
    s3signer::SignV4(req, kAK, kSK, "", "us-east-1");
    auto res = transport->RoundTrip(req);
    ASSERT_TRUE(res.err.ok()) << res.err;
    EXPECT_EQ(res.resp->StatusCode, 200) << tls;
    EXPECT_TRUE(rt::Contains(BodyOf(*res.resp), "ListAllMyBucketsResult")) << tls;
    EXPECT_OK(res.resp->Body->Close());
  }
}

// One client stores an object, uploads a stream and reads both back; the later steps reuse the
// object "a/b c.bin", so they depend on the earlier ones.
TEST(S3rver, ObjectRoundTripOverHTTPS) {
  tulvo::testutil::TempDir dir;
  S3rverServer peer(TULVO_SOURCE_DIR, dir.path(), true);
  if (!peer.Available()) GTEST_SKIP() << peer.Reason();
  auto cl = *Client::New(peer.Endpoint(), kAK, kSK, true);
  cl->SetCustomTransport(http::NewCurlTransport({.caFile = peer.CertFile()}));
  // An empty object name makes the PUT create the bucket, and the location is given because a
  // bucket that does not exist yet cannot be asked for it.
  auto mk = ObjectRequest("secure-bucket", "");
  mk.bucketLocation = "us-east-1";
  auto made = Exchange(*cl, "PUT", mk);
  ASSERT_EQ(made.status, 200) << made.body;

  std::string data(300000, 'z');
  auto p = Exchange(*cl, "PUT", ObjectRequest("secure-bucket", "a/b c.bin", data, true));  // over TLS: not streamed
  ASSERT_EQ(p.status, 200) << p.body;
  auto g = Exchange(*cl, "GET", ObjectRequest("secure-bucket", "a/b c.bin"));
  EXPECT_EQ(g.status, 200);
  // Comparing inside EXPECT_TRUE keeps 300000 bytes out of a failure message.
  EXPECT_TRUE(g.body == data);

  // A stream of unknown size goes up as a multipart upload of one part.
  std::string streamed = testing::Pattern(200000);
  auto up = cl->PutObject("secure-bucket", "streamed", std::make_shared<testing::StreamOnly>(streamed), -1);
  ASSERT_TRUE(up.err.ok()) << up.err;
  EXPECT_EQ(up.n, 200000);
  auto sg = Exchange(*cl, "GET", ObjectRequest("secure-bucket", "streamed"));
  EXPECT_EQ(sg.status, 200);
  EXPECT_TRUE(sg.body == streamed);

  // The peer checks Version 2 presigned URLs: ours passes, a tampered one
  // does not.
  auto v2 = *Client::New(peer.Endpoint(), kAK, kSK, true);
  v2->SetOverrideSignerType(credentials::SignatureV2);
  v2->SetCustomTransport(http::NewCurlTransport({.caFile = peer.CertFile()}));
  // The peer mis-checks V2 header signatures (its Date line is empty), so the
  // location is not asked of it.
  v2->BucketLocCache().Set("secure-bucket", "us-east-1");
  auto url = v2->PresignedGetObject("secure-bucket", "a/b c.bin", std::chrono::seconds(60));
  ASSERT_TRUE(url.err.ok()) << url.err;
  EXPECT_TRUE(rt::Contains(url.url.RawQuery, "AWSAccessKeyId=S3RVER&Expires=")) << url.url.RawQuery;
  // The presigned URL carries its own signature, so a bare transport can send it without knowing
  // the keys.
  auto transport = http::NewCurlTransport({.caFile = peer.CertFile()});
  for (bool tamper : {false, true}) {
    http::Request req;
    req.URL = url.url;
    // "&Signature=" is 11 characters long, so the extra "A" lands in front of the signature's
    // first character and leaves the rest of the query intact.
    if (tamper) req.URL.RawQuery.insert(req.URL.RawQuery.find("&Signature=") + 11, "A");
    auto r = transport->RoundTrip(req);
    ASSERT_TRUE(r.err.ok()) << r.err;
    auto body = BodyOf(*r.resp);
    EXPECT_EQ(r.resp->StatusCode, tamper ? 403 : 200) << body;
    if (!tamper) {
      EXPECT_TRUE(body == data);
    }
    EXPECT_OK(r.resp->Body->Close());
  }

  // An untrusted certificate is refused, not silently accepted.
  auto strict = *Client::New(peer.Endpoint(), kAK, kSK, true);
  // The low retry settings keep the expected failure quick.
  strict->SetRetrySettings({1, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  auto refused = strict->executeMethod(rt::Background(), "GET", ObjectRequest("secure-bucket", "a/b c.bin"));
  EXPECT_FALSE(refused.err.ok());
}

}  // namespace
}  // namespace tulvo::s3client

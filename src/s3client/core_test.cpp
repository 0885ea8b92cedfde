/*
 * Tests Core against a fake server whose handler picks a canned reply for each request. The tests
 * check two sides: the values that Core returns and the last request the fake recorded. That
 * request has to be read right after the call under test, before another call adds its own.
 */
#include "s3client/core.h"

#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/testhelpers.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::WithLocation;
using tulvo::testing::ErrorXML;

TEST(Core, MadeAroundAClient) {
  // The endpoint fails because it contains a path, so this case needs no fake server.
  auto bad = NewCore("host/path", "ak", "sk", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Endpoint: host/path does not follow ip address or domain name standards.");
  auto ok = NewCore("127.0.0.1:9000", "ak", "sk", false);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Client->OverrideSignerType(), credentials::SignatureV4);
  Core copy = **ok;
  EXPECT_EQ(copy.Client, (*ok)->Client);  // copies share the client
}

TEST(Core, PutObjectMetadataAndSingleRequests) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest& r) {
    // The order of these checks matters: uploads are caught by method first, then the policy
    // query, then the completing POST, and whatever remains gets the listing page.
    if (r.method == "PUT") return FakeReply{200, {{"ETag", "\"put\""}}, ""};
    if (r.query == "policy=") return FakeReply{404, {}, ErrorXML("NoSuchBucketPolicy")};
    if (r.method == "POST") {
      return FakeReply{200, {}, "<CompleteMultipartUploadResult><Bucket>bkt</Bucket><Key>k</Key><ETag>\"all-2\"</ETag>"
                                "</CompleteMultipartUploadResult>"};
    }
    return FakeReply{200, {}, "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents>"
                              "<NextMarker>a</NextMarker></ListBucketResult>"};
  }));
  // Core declares no constructor, so the braces set its Client member directly.
  Core core{FakeClient(fake)};
  // The keys mix upper and lower case on purpose, to show that matching ignores case.
  auto put = core.PutObject("bkt", "k", std::make_shared<rt::StringReader>("abc"), 3, "", "",
                            {{"Content-Type", "text/plain"},
                             {"Colour", "blue"},
                             {"CACHE-CONTROL", "no-cache"},
                             {"X-AMZ-Website-Redirect-Location", "/else"}},
                            nullptr);
  ASSERT_TRUE(put) << put.error();
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Header("content-type"), "text/plain");
  EXPECT_EQ(req.Header("cache-control"), "no-cache");
  EXPECT_EQ(req.Header("x-amz-website-redirect-location"), "/else");
  EXPECT_EQ(req.Header("x-amz-meta-colour"), "blue");
  // Guards against a recognised header also being sent as user metadata: "Colour" must be the only
  // key that gains the x-amz-meta- prefix.
  for (const auto& [name, value] : req.headers) {
    if (rt::HasPrefix(name, "x-amz-meta-")) {
      EXPECT_EQ(name, "x-amz-meta-colour");
    }
  }

  // The parts are given in descending order so that any sorting inside Core would show up in the
  // body.
  auto etag = core.CompleteMultipartUpload("bkt", "k", "u1", {{2, "b"}, {1, "a"}});
  ASSERT_TRUE(etag) << etag.error();
  EXPECT_EQ(*etag, "\"all-2\"");
  auto body = fake.Requests().back().body;
  EXPECT_LT(body.find("<PartNumber>2</PartNumber>"), body.find("<PartNumber>1</PartNumber>"));  // as given

  // One page, not a stream.
  auto [page, err] = core.ListObjects("bkt", "", "", "", 0);
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_TRUE(page.IsTruncated);
  EXPECT_EQ(page.Contents.size(), 1u);

  auto policy = core.GetBucketPolicy("bkt");
  ASSERT_FALSE(policy);
  EXPECT_EQ(ToErrorResponse(policy.error()).Code, "NoSuchBucketPolicy");
  // The same 404 reply is used for both calls, so the difference comes from the client method
  // reached and not from the server.
  EXPECT_EQ(*core->GetBucketPolicy("bkt"), "");  // the client's own reads it as empty
}

TEST(Core, CopyObjectPartSendsTheRangeAndAnErrorBodyFails) {
  // The handler captures this flag by reference, so flipping it later changes the replies of the
  // same fake.
  bool failNext = false;
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) {
    // The status stays 200 while the body holds an error, as S3 can do for copies, so success must
    // be judged from the body too.
    if (failNext) return FakeReply{200, {}, ErrorXML("InternalError")};
    return FakeReply{200, {}, "<CopyPartResult><ETag>\"p1\"</ETag></CopyPartResult>"};
  }));
  Core core{FakeClient(fake)};
  // Offset 100 with length 50 ends at 100 + 50 - 1 = 149, and the space in the source name must be
  // escaped as %20.
  auto part = core.CopyObjectPart("src", "a b.bin", "dst", "k", "u1", 3, 100, 50, {{"x-amz-copy-source-if-match", "\"e\""}});
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->PartNumber, 3);
  EXPECT_EQ(part->ETag, "\"p1\"");
  auto req = fake.Requests().back();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.query, "partNumber=3&uploadId=u1");
  EXPECT_EQ(req.Header("x-amz-copy-source"), "src/a%20b.bin");
  EXPECT_EQ(req.Header("x-amz-copy-source-range"), "bytes=100-149");
  EXPECT_EQ(req.Header("x-amz-copy-source-if-match"), "\"e\"");

  failNext = true;
  auto failed = core.CopyObjectPartWithContext(rt::Background(), "src", "a", "dst", "k", "u1", 1, 0, -1, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(ToErrorResponse(failed.error()).Code, "InternalError");
  EXPECT_EQ(fake.Requests().back().Header("x-amz-copy-source-range"), "");  // the whole source
}

}  // namespace
}  // namespace tulvo::s3client

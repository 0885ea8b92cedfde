/*
 * Tests presigned URLs and POST policies with fixed credentials, mostly without a server. The URL
 * tests cover argument checks, the query produced for V4 and V2 signing, and reuse of a looked-up
 * bucket location. The policy tests go from the bare JSON document, through the setters' refusals,
 * to complete signed forms. Failures are compared by message text, so rewording an error in the
 * client breaks them.
 */
#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/pkg/s3signer/digest.h"
#include "s3client/postpolicy.h"
#include "s3client/testhelpers.h"
#include "tests/testutil/status.h"

namespace tulvo::s3client {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;

// Turns success into "ok", so one string column in a table can describe both outcomes.
std::string Msg(const rt::Error& e) { return e.ok() ? "ok" : e.Message(); }

// Passes a region up front. The client result is dereferenced unchecked, so the arguments must be
// ones that privateNew accepts; empty keys give an anonymous client.
std::shared_ptr<Client> Fixed(const std::string& endpoint, const std::string& ak = "AKEXAMPLE",
                              const std::string& sk = "secret", const std::string& token = "") {
  return *Client::privateNew(endpoint, credentials::NewStaticV4(ak, sk, token), false, "us-east-1",
                             BucketLookupAuto);
}

// The early rows break more than one rule or sit on a boundary, so they pin which check answers
// first as well as the limits themselves. The first row has both an empty method and a bucket name
// that is too short, and the method error must win.
TEST(Presign, ChecksInOrder) {
  auto cl = Fixed("127.0.0.1:9000");
  using std::chrono::milliseconds;
  struct Case {
    std::string method, bucket;
    rt::Duration expiry;
    std::string result;
  } cases[] = {
      {"", "x", milliseconds(1500), "method cannot be empty."},
      {"GET", "x", milliseconds(1500), "Bucket name cannot be smaller than 3 characters"},
      {"GET", "bucket", milliseconds(999), "Expires cannot be lesser than 1 second."},
      {"GET", "bucket", std::chrono::seconds(604801), "Expires cannot be greater than 7 days."},
      {"GET", "bucket", std::chrono::seconds(604800), "ok"},
      {"GET", "bucket", milliseconds(1500), "ok"},
  };
  for (const auto& c : cases) {
    auto r = cl->Presign(c.method, c.bucket, "obj", c.expiry);
    EXPECT_EQ(Msg(r.err), c.result) << c.method << " " << c.bucket;
  }
  // 1500 ms is truncated to one second; the trailing "&" keeps a value such as 15 from matching.
  EXPECT_TRUE(rt::Contains(cl->Presign("GET", "bucket", "o", milliseconds(1500)).url.RawQuery, "X-Amz-Expires=1&"));
  EXPECT_EQ(Msg(cl->PresignedGetObject("bucket", "   ", std::chrono::seconds(5)).err), "Object name cannot be empty");
  // Presign lets an empty object name through, whereas PresignedGetObject above refuses a blank
  // one.
  EXPECT_TRUE(cl->Presign("GET", "bucket", "", std::chrono::seconds(5)).err.ok());
  // Empty keys pass the argument checks, and the refusal then comes from building the request.
  auto anon = Fixed("127.0.0.1:9000", "", "");
  EXPECT_EQ(Msg(anon->PresignedPutObject("bucket", "o", std::chrono::seconds(5)).err),
            "Presigned URLs cannot be generated with anonymous credentials.");
}

TEST(Presign, URLsSignTheHostAloneAndKeepParameters) {
  auto cl = Fixed("127.0.0.1:9000", "AKEXAMPLE", "secret", "tok");
  // An extra response parameter has to survive into the signed query.
  rt::url::Values params;
  params.Set("response-content-type", "text/plain");
  auto r = cl->PresignedGetObject("bucket", "a b", std::chrono::seconds(60), params);
  ASSERT_TRUE(r.err.ok()) << r.err;
  // Path holds the decoded name, with a plain space.
  EXPECT_EQ(r.url.Path, "/bucket/a b");
  auto q = r.url.RawQuery;
  EXPECT_TRUE(q.starts_with("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKEXAMPLE%2F")) << q;
  // The extra parameter stands ahead of the signature, which comes last, and "host" is the sole
  // signed header.
  EXPECT_TRUE(rt::Contains(q, "&X-Amz-Security-Token=tok&X-Amz-SignedHeaders=host&response-content-type=text%2Fplain"
                              "&X-Amz-Signature="))
      << q;

  auto v2 = Fixed("127.0.0.1:9000");
  // The override switches a client with V4 credentials to V2 query signing, which uses different
  // parameter names.
  v2->SetOverrideSignerType(credentials::SignatureV2);
  auto p2 = v2->PresignedHeadObject("bucket", "o", std::chrono::seconds(60), params);
  ASSERT_TRUE(p2.err.ok());
  EXPECT_TRUE(p2.url.RawQuery.starts_with("AWSAccessKeyId=AKEXAMPLE&Expires=")) << p2.url.RawQuery;
  EXPECT_TRUE(rt::Contains(p2.url.RawQuery, "&response-content-type=text%2Fplain&Signature=")) << p2.url.RawQuery;
}

// The fake server gives the same location reply to whatever it is asked. The region must show up
// in the credential scope of the URL, and presigning a second object in the same bucket must not
// cause another request.
TEST(Presign, AsksForTheLocationOnce) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{200, {}, "<LocationConstraint>eu-west-2</LocationConstraint>"}; });
  auto cl = testing::FakeClient(fake);
  auto a = cl->PresignedGetObject("bucket", "o", std::chrono::seconds(60));
  auto b = cl->PresignedGetObject("bucket", "p", std::chrono::seconds(60));
  ASSERT_TRUE(a.err.ok() && b.err.ok());
  EXPECT_TRUE(rt::Contains(a.url.RawQuery, "%2Feu-west-2%2Fs3%2Faws4_request"));
  // The count covers both presign calls: the first fetches the location and the second reuses it.
  EXPECT_EQ(fake.RequestCount(), 1u);
}

// Compares exact text, because the encoded document is what gets signed: field order, blanks and
// the fraction of the expiry all count.
TEST(PostPolicy, DocumentShape) {
  auto at = [](int64_t ns) { return rt::FromUnix(1798624800, ns); };  // 2026-12-30T10:00:00Z
  PostPolicy p;
  ASSERT_TRUE(p.SetExpires(at(0)).ok());
  // Without conditions or a range the "conditions" member is missing altogether, not an empty
  // array.
  EXPECT_EQ(p.String(), R"({"expiration":"2026-12-30T10:00:00Z"})");
  ASSERT_TRUE(p.SetBucket("photos").ok());
  ASSERT_TRUE(p.SetKey("a.jpg").ok());
  EXPECT_EQ(p.String(),
            R"({"expiration":"2026-12-30T10:00:00Z","conditions":[["eq","$bucket","photos"],["eq","$key","a.jpg"]]})");
  ASSERT_TRUE(p.SetContentLengthRange(1, 1048576).ok());
  // The range follows the conditions and is the one entry with blanks after its commas.
  EXPECT_TRUE(p.String().ends_with(R"(["eq","$key","a.jpg"],["content-length-range", 1, 1048576]]})")) << p.String();

  PostPolicy f;
  ASSERT_OK(f.SetExpires(at(500000000)));
  // Trailing zeros go, so half a second is ".5" and not ".500".
  EXPECT_EQ(f.String(), R"({"expiration":"2026-12-30T10:00:00.5Z"})");
  ASSERT_OK(f.SetExpires(at(123456789)));
  // Digits beyond milliseconds are cut: 123456789 ns prints as ".123".
  EXPECT_EQ(f.String(), R"({"expiration":"2026-12-30T10:00:00.123Z"})");
  ASSERT_OK(f.SetContentLengthRange(0, 0));
  // A range of 0 to 0 leaves the document as it was.
  EXPECT_EQ(f.String(), R"({"expiration":"2026-12-30T10:00:00.123Z"})");
  ASSERT_OK(f.SetUserMetadata("quote", "a\"b\\c"));
  // Quotes and backslashes in a value must come out escaped.
  EXPECT_TRUE(rt::Contains(f.String(), R"(["eq","$x-amz-meta-quote","a\"b\\c"])")) << f.String();
}

// The table's initialisers run in order against one shared policy, so the checks after the loop
// can prove that no refused call left a condition or form field behind.
TEST(PostPolicy, SetterChecks) {
  PostPolicy p;
  struct Case {
    rt::Error err;
    const char* text;
  } cases[] = {
      {p.SetExpires(rt::ZeroTime()), "No expiry time set."},
      {p.SetKey("   "), "Object name is empty."},
      {p.SetKeyStartsWith(""), "Object prefix is empty."},
      {p.SetBucket(" "), "Bucket name is empty."},
      {p.SetContentType(""), "No content type specified."},
      {p.SetContentLengthRange(5, 3), "Minimum limit is larger than maximum limit."},
      {p.SetContentLengthRange(-1, 3), "Minimum limit cannot be negative."},
      {p.SetContentLengthRange(-5, -3), "Minimum limit cannot be negative."},
      {p.SetSuccessStatusAction(""), "Status is empty"},
      {p.SetUserMetadata("", "v"), "Key is empty"},
      {p.SetUserMetadata("k", " "), "Value is empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Msg(c.err), c.text);
    EXPECT_EQ(ToErrorResponse(c.err).Code, "InvalidArgument");
  }
  EXPECT_TRUE(p.conditions.empty());
  EXPECT_TRUE(p.formData->empty());
  ASSERT_TRUE(p.SetKey(" a ").ok());
  ASSERT_TRUE(p.SetUserMetadata("color", "red").ok());
  // Blanks around a name are kept; a name is refused just when nothing but blanks is in it.
  EXPECT_EQ(p.formData->at("key"), " a ");
  EXPECT_EQ(p.conditions[0].value, " a ");
  EXPECT_EQ(p.formData->at("x-amz-meta-color"), "red");
  EXPECT_EQ(p.conditions[1].condition, "$x-amz-meta-color");
  EXPECT_EQ(Msg(p.addNewPolicy({"eq", "", "v"})), "Policy fields are empty.");
}

// Adds the required fields one at a time to reach each refusal in turn, then signs with V4 and
// with V2.
TEST(PostPolicy, Presigned) {
  auto cl = Fixed("127.0.0.1:9000");
  PostPolicy p;
  EXPECT_EQ(Msg(cl->PresignedPostPolicy(p).err), "Expiration time must be specified");
  ASSERT_OK(p.SetExpires(rt::Now() + std::chrono::hours(1)));
  EXPECT_EQ(Msg(cl->PresignedPostPolicy(p).err), "object key must be specified");
  ASSERT_OK(p.SetKey("k"));
  EXPECT_EQ(Msg(cl->PresignedPostPolicy(p).err), "bucket name must be specified");
  // The refused attempts added nothing; the single condition is the one from SetKey.
  EXPECT_EQ(p.conditions.size(), 1u);
  ASSERT_OK(p.SetBucket("bucket"));
  auto r = cl->PresignedPostPolicy(p);
  ASSERT_TRUE(r.err.ok()) << r.err;
  EXPECT_EQ(r.url.String(), "http://127.0.0.1:9000/bucket/");
  // Compares pointers: the form handed back is the policy's own map.
  EXPECT_EQ(r.formData, p.formData);
  auto& f = *r.formData;
  EXPECT_EQ(f.at("x-amz-algorithm"), "AWS4-HMAC-SHA256");
  EXPECT_FALSE(f.contains("x-amz-security-token"));
  EXPECT_EQ(f.at("policy"), p.base64());
  EXPECT_EQ(f.at("x-amz-signature").size(), 64u);
  // Key and bucket, plus date, algorithm and credential added by signing, make five; an empty
  // session token adds none.
  EXPECT_EQ(p.conditions.size(), 5u);
  EXPECT_EQ(p.conditions[4].condition, "$x-amz-credential");

  auto v2creds = credentials::NewStatic("AKV2", "secret", "", credentials::SignatureV2);
  auto v2 = *Client::privateNew("127.0.0.1:9000", v2creds, false, "us-east-1", BucketLookupAuto);
  PostPolicy q;
  ASSERT_OK(q.SetExpires(rt::Now() + std::chrono::hours(1)));
  ASSERT_OK(q.SetKey("k"));
  ASSERT_OK(q.SetBucket("bucket"));
  auto r2 = v2->PresignedPostPolicy(q);
  ASSERT_TRUE(r2.err.ok());
  EXPECT_EQ(r2.formData->at("AWSAccessKeyId"), "AKV2");
  // The V2 signature is an HMAC-SHA1 over the Base64 policy text, itself written in Base64.
  EXPECT_EQ(r2.formData->at("signature"),
            s3signer::Base64Encode(s3signer::SumHMACSHA1("secret", r2.formData->at("policy"))));

  // The policy already has its expiry, key and bucket, so the call gets as far as the credential
  // check.
  auto anon = Fixed("127.0.0.1:9000", "", "");
  EXPECT_EQ(Msg(anon->PresignedPostPolicy(q).err),
            "Presigned operations are not supported for anonymous credentials");
}

}  // namespace
}  // namespace tulvo::s3client

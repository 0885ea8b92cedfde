#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/pkg/s3signer/digest.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/pkg/s3signer/testreq.h"

namespace tulvo::s3client::s3signer {
namespace {

using testing::ExampleTime;
using testing::kAccess;
using testing::kSecret;
using testing::Req;

// The published example requests for header-signed Version 4.
TEST(SignV4, PublishedExamples) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    std::vector<std::pair<const char*, const char*>> headers;
    const char* payload;
    const char* signedHeaders;
    const char* signature;
  } cases[] = {
      {"GET object with a range", "GET", "https://examplebucket.s3.amazonaws.com/test.txt",
       {{"Range", "bytes=0-9"}}, nullptr, "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object", "PUT", "https://examplebucket.s3.amazonaws.com/test$file.text",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"X-Amz-Storage-Class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.", "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle", "GET", "https://examplebucket.s3.amazonaws.com/?lifecycle", {}, nullptr,
       "host;x-amz-content-sha256;x-amz-date", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket list", "GET", "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J", {}, nullptr,
       "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    auto r = Req(c.method, c.url);
    for (auto [k, v] : c.headers) r.Header.Set(k, v);
    r.Header.Set("X-Amz-Content-Sha256", c.payload ? HexEncode(Sum256(c.payload)) : std::string(kEmptySHA256Hex));
    r.Header.Set("User-Agent", "ignored/1.0");
    r.Header.Set("Content-Type", "ignored");
    SignV4(r, kAccess, kSecret, "", "us-east-1", ExampleTime());
    EXPECT_EQ(r.Header.Get("X-Amz-Date"), "20130524T000000Z") << c.name;
    EXPECT_EQ(r.Header.Get("Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                          "SignedHeaders=") + c.signedHeaders + ", Signature=" + c.signature)
        << c.name;
  }
}

TEST(SignV4, EmptyKeysLeaveTheRequestAlone) {
  for (auto [ak, sk] : {std::pair{"", "s"}, std::pair{"a", ""}}) {
    auto r = Req("GET", "http://h/b/o?z=1&a=x+y");
    auto before = r.URL.RawQuery;
    SignV4(r, ak, sk, "tok", "us-east-1", ExampleTime());
    PreSignV4(r, ak, sk, "tok", "us-east-1", 60, ExampleTime());
    EXPECT_TRUE(r.Header.Empty());
    EXPECT_EQ(r.URL.RawQuery, before);
  }
}

TEST(SignV4, CanonicalQueryAndHeaders) {
  struct Case {
    const char* raw;
    const char* canonical;
  } queries[] = {
      {"uploads", "uploads="},
      {"prefix=a+b", "prefix=a%20b"},
      {"prefix=a%2Bb", "prefix=a%2Bb"},
      {"b=2&B=1&a=", "B=1&a=&b=2"},
      {"k=z&k=a", "k=a&k=z"},  // repeated values sorted, as a compliant server computes them
      {"k=%zz&j=1", "j=1"},
      {"a=1;b=2", "a=1&b=2"},
      {"x=%E2%82%AC/", "x=%E2%82%AC%2F"},
      {"k=%E2%82%AC&k=.", "k=%E2%82%AC&k=."},  // by encoded value: "%" sorts before "."
      {"%C3%A9=1&z=2", "%C3%A9=1&z=2"},
  };
  for (const auto& q : queries) EXPECT_EQ(CanonicalQuery(q.raw), q.canonical) << q.raw;

  auto r = Req("GET", "http://127.0.0.1:9000/b/o?k=z&k=a");
  r.Header.Add("X-Amz-Meta-Two", "one");
  r.Header.Add("X-Amz-Meta-Two", "  two   words ");
  r.Header.Set("Authorization", "old");
  r.Header.Set("Content-Length", "5");
  EXPECT_EQ(GetCanonicalHeaders(r, V4IgnoredHeaders()), "host:127.0.0.1:9000\nx-amz-meta-two:one,two words\n");
  EXPECT_EQ(GetSignedHeaders(r, V4IgnoredHeaders()), "host;x-amz-meta-two");
  EXPECT_EQ(GetSignedHeaders(r, IgnoredStreamingHeaders()), "content-length;host;x-amz-meta-two");
  r.Host = "other:1";
  EXPECT_EQ(GetHostAddr(r), "other:1");

  // The query that is sent is the one that was signed.
  SignV4(r, kAccess, kSecret, "session", "eu-west-1", ExampleTime());
  EXPECT_EQ(r.URL.RawQuery, "k=a&k=z");
  EXPECT_EQ(r.Header.Get("X-Amz-Security-Token"), "session");
  EXPECT_TRUE(rt::Contains(r.Header.Get("Authorization"),
                           "SignedHeaders=host;x-amz-date;x-amz-meta-two;x-amz-security-token,"));
  EXPECT_TRUE(rt::Contains(r.Header.Get("Authorization"), "/20130524/eu-west-1/s3/aws4_request"));
}

TEST(SignV4, UnsignedPayloadAndDayBoundary) {
  auto r = Req("GET", "https://examplebucket.s3.amazonaws.com/test.txt");
  EXPECT_EQ(GetHashedPayload(r), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(GetScope("us-east-1", rt::FromUnix(1369353600 - 1)), "20130523/us-east-1/s3/aws4_request");
  EXPECT_EQ(GetScope("us-east-1", rt::FromUnix(1369353600)), "20130524/us-east-1/s3/aws4_request");
  EXPECT_EQ(FormatHTTPDate(rt::FromUnix(1797742069)), "Sun, 20 Dec 2026 04:47:49 GMT");
}

TEST(PreSignV4, PublishedExample) {
  auto r = Req("GET", "https://examplebucket.s3.amazonaws.com/test.txt");
  PreSignV4(r, kAccess, kSecret, "", "us-east-1", 86400, ExampleTime());
  EXPECT_EQ(r.URL.RawQuery,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_TRUE(r.Header.Empty());
}

TEST(PreSignV4, KeepsCallerParametersAndSignsTheToken) {
  auto r = Req("GET", "http://127.0.0.1:9000/b/o?response-content-type=text%2Fplain&a=x+y");
  PreSignV4(r, kAccess, kSecret, "tok", "us-east-1", 60, ExampleTime());
  std::string q = r.URL.RawQuery;
  EXPECT_TRUE(rt::HasPrefix(q, "X-Amz-Algorithm=")) << q;
  EXPECT_TRUE(rt::Contains(q, "&X-Amz-Security-Token=tok&X-Amz-SignedHeaders=host&a=x%20y&response-content-type=text%2Fplain&X-Amz-Signature="))
      << q;
  // Re-deriving the signature over the sent query gives the same value.
  std::string sig = q.substr(q.rfind('=') + 1);
  auto check = r;
  check.URL.RawQuery = q.substr(0, q.rfind("&X-Amz-Signature"));
  std::string canonical = GetCanonicalRequest(check, V4IgnoredHeaders(), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(GetSignature(GetSigningKey(kSecret, "us-east-1", ExampleTime()),
                         GetStringToSignV4(ExampleTime(), "us-east-1", canonical)),
            sig);
}

TEST(PostPresignSignatureV4, IsTheSignatureOfThePolicyText) {
  std::string policy = Base64Encode(R"({"expiration":"2013-08-07T12:00:00.000Z"})");
  auto sig = PostPresignSignatureV4(policy, ExampleTime(), kSecret, "us-east-1");
  EXPECT_EQ(sig, GetSignature(GetSigningKey(kSecret, "us-east-1", ExampleTime()), policy));
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_NE(sig, PostPresignSignatureV4(policy, ExampleTime(), kSecret, "eu-west-1"));
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(HexEncode(Sum256("")), kEmptySHA256Hex);
  EXPECT_EQ(Base64Encode(SumMD5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode(""), "");
}

}  // namespace
}  // namespace tulvo::s3client::s3signer

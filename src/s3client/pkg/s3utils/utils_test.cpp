#include "s3client/pkg/s3utils/utils.h"

#include <gtest/gtest.h>

namespace tulvo::s3client::s3utils {
namespace {

rt::url::URL U(const std::string& raw) {
  auto u = rt::url::Parse(raw);
  EXPECT_TRUE(u.has_value()) << raw;
  return u ? *u : rt::url::URL{};
}

std::string Msg(const rt::Error& e) { return e.ok() ? std::string("ok") : e.Message(); }

TEST(S3Utils, EndpointClassesAndRegions) {
  struct Case {
    const char* url;
    bool amazon, gov, fips, google;
    const char* region;
  } cases[] = {
      {"https://s3.amazonaws.com", true, false, false, false, ""},
      {"https://s3-external-1.amazonaws.com", true, false, false, false, ""},
      {"https://s3.eu-west-1.amazonaws.com", true, false, false, false, "eu-west-1"},
      {"https://s3-eu-west-1.amazonaws.com", true, false, false, false, "eu-west-1"},
      {"https://s3.dualstack.us-east-2.amazonaws.com", true, false, false, false, "us-east-2"},
      {"https://s3.cn-north-1.amazonaws.com.cn", true, false, false, false, "cn-north-1"},
      {"https://s3.xx-north-1.amazonaws.com.cn", false, false, false, false, ""},
      {"https://s3-us-gov-west-1.amazonaws.com", true, true, false, false, "us-gov-west-1"},
      {"https://s3-fips-us-gov-west-1.amazonaws.com", true, true, true, false, "us-gov-west-1"},
      {"https://s3-fips.dualstack.us-east-1.amazonaws.com", true, false, true, false, "fips.dualstack.us-east-1"},
      {"https://storage.googleapis.com", false, false, false, true, ""},
      {"https://bucket.storage.googleapis.com", false, false, false, false, ""},
      {"http://localhost:9000", false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto u = U(c.url);
    EXPECT_EQ(IsAmazonEndpoint(u), c.amazon) << c.url;
    EXPECT_EQ(IsAmazonGovCloudEndpoint(u), c.gov) << c.url;
    EXPECT_EQ(IsAmazonFIPSEndpoint(u), c.fips) << c.url;
    EXPECT_EQ(IsGoogleEndpoint(u), c.google) << c.url;
    EXPECT_EQ(GetRegionFromURL(u), c.region) << c.url;
  }
  EXPECT_FALSE(IsAmazonEndpoint(rt::url::URL{}));
  EXPECT_EQ(GetRegionFromURL(rt::url::URL{}), "");
}

TEST(S3Utils, VirtualHostSupport) {
  EXPECT_TRUE(IsVirtualHostSupported(U("https://s3.amazonaws.com"), "bucket"));
  EXPECT_FALSE(IsVirtualHostSupported(U("https://s3.amazonaws.com"), "my.bucket"));
  EXPECT_TRUE(IsVirtualHostSupported(U("http://s3.amazonaws.com"), "my.bucket"));
  EXPECT_TRUE(IsVirtualHostSupported(U("https://storage.googleapis.com"), "bucket"));
  EXPECT_FALSE(IsVirtualHostSupported(U("http://127.0.0.1:9000"), "bucket"));
  EXPECT_FALSE(IsVirtualHostSupported(rt::url::URL{}, "bucket"));
}

TEST(S3Utils, ValidDomain) {
  struct Case {
    std::string host;
    bool valid;
  } cases[] = {
      {"s3.amazonaws.com", true}, {"localhost", true}, {" play.example.com ", true},
      {"", false},  {"   ", false}, {"-a.com", false}, {"a.com.", false}, {"_a", false}, {"a_", false},
      {"a:b", false}, {"a/b", false}, {"a b", true}, {std::string(256, 'a'), false}, {std::string(255, 'a'), true},
  };
  for (char c : std::string("`~!@#$%^&*()+={}[]|\\\"';:><?/")) EXPECT_FALSE(IsValidDomain(std::string("a") + c + "b")) << c;
  for (const auto& c : cases) EXPECT_EQ(IsValidDomain(c.host), c.valid) << "[" << c.host << "]";
  EXPECT_TRUE(IsValidIP("127.0.0.1"));
  EXPECT_TRUE(IsValidIP("::1"));
  EXPECT_FALSE(IsValidIP("[::1]"));
  EXPECT_FALSE(IsValidIP("1.2.3"));
}

TEST(S3Utils, Encodings) {
  struct Case {
    std::string in, out;
  } paths[] = {
      {"a b/c", "a%20b/c"},
      {"plain/Key-._~", "plain/Key-._~"},
      {"\xC3\xA9", "%C3%A9"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"bad\xFFz", "bad%EF%BF%BDz"},
      {"", ""},
      {"/../x", "/../x"},
  };
  for (const auto& c : paths) EXPECT_EQ(EncodePath(c.in), c.out) << c.in;

  rt::url::Values v;
  v.Add("prefix", "a/b");
  v.Add("delimiter", "/");
  EXPECT_EQ(QueryEncode(v), "delimiter=%2F&prefix=a%2Fb");
  rt::url::Values w;
  w.Add("uploads", "");
  w.Add("b c", "x y");
  w.Add("b c", "2");
  EXPECT_EQ(QueryEncode(w), "b%20c=x%20y&b%20c=2&uploads=");
  EXPECT_EQ(QueryEncode(rt::url::Values{}), "");
}

TEST(S3Utils, BucketNames) {
  struct Case {
    std::string name;
    const char* relaxed;
    const char* strict;
  } cases[] = {
      {"", "Bucket name cannot be empty", "Bucket name cannot be empty"},
      {"   ", "Bucket name cannot be empty", "Bucket name cannot be empty"},
      {"ab", "Bucket name cannot be smaller than 3 characters", "Bucket name cannot be smaller than 3 characters"},
      {std::string(64, 'a'), "Bucket name cannot be greater than 63 characters",
       "Bucket name cannot be greater than 63 characters"},
      {std::string(63, 'a'), "ok", "ok"},
      {"192.168.1.1", "Bucket name cannot be an ip address", "Bucket name cannot be an ip address"},
      {"my..bucket", "Bucket name contains invalid characters", "Bucket name contains invalid characters"},
      {"MyBucket", "ok", "Bucket name contains invalid characters"},
      {"my_bucket:x", "ok", "Bucket name contains invalid characters"},
      {"-bucket", "Bucket name contains invalid characters", "Bucket name contains invalid characters"},
      {"bucket-", "Bucket name contains invalid characters", "Bucket name contains invalid characters"},
      {"my.bucket-1", "ok", "ok"},
      {"b\xC3\xA9t", "Bucket name contains invalid characters", "Bucket name contains invalid characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Msg(CheckValidBucketName(c.name)), c.relaxed) << c.name;
    EXPECT_EQ(Msg(CheckValidBucketNameStrict(c.name)), c.strict) << c.name;
  }
}

TEST(S3Utils, ObjectNames) {
  EXPECT_EQ(Msg(CheckValidObjectName(std::string(1024, 'k'))), "ok");
  EXPECT_EQ(Msg(CheckValidObjectName(std::string(1025, 'k'))), "Object name cannot be greater than 1024 characters");
  EXPECT_EQ(Msg(CheckValidObjectName("   ")), "Object name cannot be empty");
  EXPECT_EQ(Msg(CheckValidObjectName("a\xFF")), "Object name with non UTF-8 strings are not supported");
  EXPECT_EQ(Msg(CheckValidObjectNamePrefix("")), "ok");
  EXPECT_EQ(Msg(CheckValidObjectNamePrefix("   ")), "ok");
}

}  // namespace
}  // namespace tulvo::s3client::s3utils

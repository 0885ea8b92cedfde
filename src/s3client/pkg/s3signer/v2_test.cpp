#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/pkg/s3signer/testreq.h"

namespace tulvo::s3client::s3signer {
namespace {

using testing::kAccess;
using testing::kSecret;
using testing::Req;

// The published Version 2 example requests (bucket "johnsmith" in the host).
TEST(SignV2, PublishedExamples) {
  struct Case {
    const char* method;
    const char* url;
    std::vector<std::pair<const char*, const char*>> headers;
    const char* signature;
  } cases[] = {
      {"GET", "http://johnsmith.s3.amazonaws.com/photos/puppy.jpg", {{"Date", "Tue, 27 Mar 2007 19:36:42 +0000"}},
       "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"PUT", "http://johnsmith.s3.amazonaws.com/photos/puppy.jpg",
       {{"Date", "Tue, 27 Mar 2007 21:15:45 +0000"}, {"Content-Type", "image/jpeg"}}, "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"GET", "http://johnsmith.s3.amazonaws.com/?prefix=photos&max-keys=50&marker=puppy",
       {{"Date", "Tue, 27 Mar 2007 19:42:41 +0000"}, {"User-Agent", "Mozilla/5.0"}}, "htDYFYduRNen8P9ZfE/s9SuKy0U="},
      {"GET", "http://johnsmith.s3.amazonaws.com/?acl", {{"Date", "Tue, 27 Mar 2007 19:44:46 +0000"}},
       "c2WLPFtWHVgbEmeEG93a4cG37dM="},
  };
  for (const auto& c : cases) {
    auto r = Req(c.method, c.url);
    for (auto [k, v] : c.headers) r.Header.Set(k, v);
    SignV2(r, kAccess, kSecret, true);
    EXPECT_EQ(r.Header.Get("Authorization"), std::string("AWS AKIAIOSFODNN7EXAMPLE:") + c.signature) << c.url;
  }
}

TEST(PreSignV2, PublishedExample) {
  auto r = Req("GET", "http://johnsmith.s3.amazonaws.com/photos/puppy.jpg");
  PreSignV2(r, kAccess, kSecret, 1175139620 - 1175000000, true, rt::FromUnix(1175000000));
  EXPECT_EQ(r.URL.RawQuery,
            "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=1175139620&Signature=NpgCjnDzrM%2BWFzoENXmpNDUsSn8%3D");

  auto g = Req("GET", "https://bucket.storage.googleapis.com/o?versionId=3");
  PreSignV2(g, kAccess, kSecret, 60, true, rt::FromUnix(1000));
  EXPECT_TRUE(rt::HasPrefix(g.URL.RawQuery, "Expires=1060&GoogleAccessId=AKIAIOSFODNN7EXAMPLE&versionId=3&Signature="))
      << g.URL.RawQuery;
}

TEST(SignV2, StringToSign) {
  struct Case {
    const char* url;
    bool virtualHost;
    const char* resource;
  } cases[] = {
      {"http://h/bucket/object?uploadId=abc&partNumber=3", false, "/bucket/object?partNumber=3&uploadId=abc"},
      {"http://h/bucket?uploads", false, "/bucket?uploads"},
      {"http://h/bucket?prefix=a&max-keys=2", false, "/bucket"},
      {"http://mybucket.h.example/photo.jpg", true, "/mybucket/photo.jpg"},
      {"http://mybucket.h.example/photo.jpg", false, "/photo.jpg"},
      {"http://h/b/o?tagging&cors=&select&select-type=2&restore", false, "/b/o?cors&restore&select&select-type=2&tagging"},
      {"http://h/b/a%20b?response-content-type=text%2Fplain", false, "/b/a%20b?response-content-type=text/plain"},
  };
  for (const auto& c : cases) {
    auto r = Req("GET", c.url);
    r.Header.Set("Date", "D");
    r.Header.Add("X-Amz-Meta-Color", "red");
    r.Header.Add("X-Amz-Meta-Color", "blue");
    r.Header.Set("X-Amzfoo", " raw ");
    r.Header.Set("Content-Md5", "md5");
    EXPECT_EQ(StringToSignV2(r, c.virtualHost),
              std::string("GET\nmd5\n\nD\nx-amz-meta-color:red,blue\nx-amzfoo: raw \n") + c.resource)
        << c.url;
  }
  auto p = Req("PUT", "http://h/b/o");
  p.Header.Set("Expires", "99");
  EXPECT_EQ(PreStringToSignV2(p, false), "PUT\n\n\n99\n/b/o");
}

TEST(SignV2, DateAndEmptyKeys) {
  auto r = Req("GET", "http://h/b/o");
  SignV2(r, kAccess, "", false);
  EXPECT_TRUE(r.Header.Empty());
  SignV2(r, kAccess, kSecret, false, rt::FromUnix(1797742069));
  EXPECT_EQ(r.Header.Get("Date"), "Sun, 20 Dec 2026 04:47:49 GMT");
  auto p = Req("GET", "http://h/b/o?x=1");
  PreSignV2(p, "", kSecret, 10, false);
  EXPECT_EQ(p.URL.RawQuery, "x=1");
  EXPECT_EQ(PostPresignSignatureV2("cG9saWN5", kSecret).size(), 28u);
}

}  // namespace
}  // namespace tulvo::s3client::s3signer

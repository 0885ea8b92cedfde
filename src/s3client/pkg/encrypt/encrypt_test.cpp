#include "s3client/pkg/encrypt/encrypt.h"

#include <gtest/gtest.h>

#include "s3client/pkg/s3signer/digest.h"

namespace tulvo::s3client::encrypt {
namespace {

const std::string kKey(32, 'k');
const std::string kPlain = "X-Amz-Server-Side-Encryption-Customer-";
const std::string kCopy = "X-Amz-Copy-Source-Server-Side-Encryption-Customer-";

TEST(SSEC, KeyLength) {
  for (size_t n : {0, 16, 31, 33}) EXPECT_FALSE(NewSSEC(std::string(n, 'k'))) << n;
  EXPECT_TRUE(NewSSEC(kKey));
}

TEST(SSEC, MarshalReplacesAndEncodes) {
  auto s = *NewSSEC(kKey);
  http::Header h;
  h.Add(kPlain + "Key", "stale");
  s->Marshal(h);
  s->Marshal(h);
  EXPECT_EQ(h.Items().size(), 3u);
  EXPECT_EQ(h.Values(kPlain + "Key")->size(), 1u);
  EXPECT_EQ(h.Get(kPlain + "Algorithm"), "AES256");
  EXPECT_EQ(h.Get(kPlain + "Key"), s3signer::Base64Encode(kKey));
  EXPECT_EQ(h.Get(kPlain + "Key").size(), 44u);
  EXPECT_EQ(h.Get(kPlain + "Key-Md5"), s3signer::Base64Encode(s3signer::SumMD5(kKey)));
  EXPECT_EQ(h.Get(kPlain + "Key-MD5").size(), 24u);
  EXPECT_EQ(s->Type(), "SSE-C");
}

TEST(SSEC, Conversions) {
  auto plain = *NewSSEC(kKey);
  EXPECT_EQ(SSE(plain), plain);
  auto copy = SSECopy(plain);
  EXPECT_TRUE(IsCopyForm(copy.get()));
  EXPECT_EQ(SSECopy(copy), copy);
  http::Header a, b;
  copy->Marshal(a);
  plain->Marshal(b);
  EXPECT_EQ(a.Get(kCopy + "Key"), b.Get(kPlain + "Key"));
  EXPECT_EQ(a.Get(kCopy + "Key-Md5"), b.Get(kPlain + "Key-Md5"));
  EXPECT_FALSE(a.Has(kPlain + "Key"));
  auto back = SSE(copy);
  EXPECT_FALSE(IsCopyForm(back.get()));
  http::Header c;
  back->Marshal(c);
  EXPECT_EQ(c, b);
  EXPECT_EQ(SSE(nullptr), nullptr);
  EXPECT_EQ(SSECopy(nullptr), nullptr);
}

}  // namespace
}  // namespace tulvo::s3client::encrypt

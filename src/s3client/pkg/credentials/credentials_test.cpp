#include "s3client/pkg/credentials/credentials.h"

#include <gtest/gtest.h>

namespace tulvo::s3client::credentials {
namespace {

// A provider whose answers and expiry the test scripts.
class Scripted final : public Provider {
 public:
  int retrieves = 0;
  bool expired = false;
  rt::Error failWith;
  std::string key = "k1";
  bool IsExpired() override { return expired; }
  RetrieveResult Retrieve() override {
    ++retrieves;
    if (!failWith.ok()) return {{}, failWith};
    return {{key, "secret", "", SignatureV4}, {}};
  }
};

TEST(Credentials, StaticWithoutSecretIsAnonymous) {
  for (auto [ak, sk] : {std::pair{"ak", ""}, std::pair{"", "sk"}}) {
    auto c = NewStatic(ak, sk, "token", SignatureV4);
    auto r = c->Get();
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.value, (Value{"", "", "", SignatureAnonymous}));
  }
  auto r = NewStaticV4("ak", "sk", "tok")->Get();
  EXPECT_EQ(r.value, (Value{"ak", "sk", "tok", SignatureV4}));
}

TEST(Credentials, CachesUntilExpiredAndKeepsCacheOnFailure) {
  auto owned = std::make_unique<Scripted>();
  Scripted* p = owned.get();
  Credentials c(std::move(owned));
  EXPECT_TRUE(c.IsExpired());
  EXPECT_EQ(c.Get().value.AccessKeyID, "k1");
  EXPECT_EQ(c.Get().value.AccessKeyID, "k1");
  EXPECT_EQ(p->retrieves, 1);
  EXPECT_FALSE(c.IsExpired());

  c.Expire();
  EXPECT_TRUE(c.IsExpired());
  p->key = "k2";
  EXPECT_EQ(c.Get().value.AccessKeyID, "k2");
  EXPECT_EQ(p->retrieves, 2);

  // Provider-reported expiry with a failing retrieval: error, empty value,
  // and the next Get tries again.
  p->expired = true;
  p->failWith = rt::Error::New("sts down");
  auto r = c.Get();
  EXPECT_EQ(r.err, p->failWith);
  EXPECT_EQ(r.value, Value{});
  p->failWith = {};
  p->expired = false;
  p->key = "k3";
  // The refresh flag stayed clear, the provider no longer says expired: the
  // cached k2 is handed out.
  EXPECT_EQ(c.Get().value.AccessKeyID, "k2");

  c.Expire();
  p->failWith = rt::Error::New("again");
  EXPECT_FALSE(c.Get().err.ok());
  p->failWith = {};
  EXPECT_EQ(c.Get().value.AccessKeyID, "k3");  // the flag survived the failure
}

TEST(SignatureType, PredicatesAndTexts) {
  struct Case {
    int v;
    const char* text;
    bool v2, v4, streaming, anon;
  } cases[] = {
      {0, "S3v4", false, true, false, false},  {1, "S3v4", false, true, false, false},
      {2, "S3v2", true, false, false, false},  {3, "S3v4Streaming", false, false, true, false},
      {4, "Anonymous", false, false, false, true}, {7, "Anonymous", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto t = static_cast<SignatureType>(c.v);
    EXPECT_EQ(String(t), c.text) << c.v;
    EXPECT_EQ(IsV2(t), c.v2) << c.v;
    EXPECT_EQ(IsV4(t), c.v4) << c.v;
    EXPECT_EQ(IsStreamingV4(t), c.streaming) << c.v;
    EXPECT_EQ(IsAnonymous(t), c.anon) << c.v;
  }
}

}  // namespace
}  // namespace tulvo::s3client::credentials

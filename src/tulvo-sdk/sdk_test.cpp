/*
 * Exercises the SDK's token retrieval, custom headers, S3 gateway client and certificate pinning
 * against local fakes. DocServer plays the whole server and records its requests, while HttpFake
 * gives one canned answer, so a test can check both what the SDK returns and what it sent. Tests
 * that call RetrieveToken pass their own TokenStore, because the default one is shared by the
 * process and could carry tokens from one test to the next.
 */
#include "tulvo-sdk/sdk.h"

#include <gtest/gtest.h>

#include "rt/url.h"
#include "tests/fakes/docserver/docserver.h"
#include "tests/fakes/httpfake/httpfake.h"

namespace tulvo::sdk {
namespace {

using fakes::DocServer;

// The match is exact, so a request to the same path with a query string is not counted.
int countTarget(const DocServer& s, const std::string& target) {
  int n = 0;
  for (const auto& r : s.HttpRequests()) n += r.target == target;
  return n;
}

// SkipVerify refuses HTTPS without a pool, so the config carries one. Copies of the config share
// it through the shared_ptr, and with it the certificates of the first contact.
SdkConfig pinned(const DocServer& s) {
  SdkConfig c;
  c.Url = s.URL();
  c.SkipVerify = true;
  c.Pins = std::make_shared<ServerCerts>(c.Url, true);
  return c;
}

// UseTokenCache stays off, so the store is not consulted and IdToken decides; its expiry does not
// lead to a grant.
TEST(RetrieveToken, IdTokenIsUsedUnchangedEvenWhenExpired) {
  DocServer s;
  ASSERT_EQ(s.StartError(), "");
  TokenStore store;
  SdkConfig c = pinned(s);
  c.IdToken = "given";
  c.TokenExpiresAt = 1000;  // long past
  auto t = RetrieveToken(c, store);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, "given");
  EXPECT_EQ(countTarget(s, "/auth/dex/token"), 0);
}

TEST(RetrieveToken, PasswordGrantIsCachedAndSendsAFreshNonce) {
  DocServer s;
  ASSERT_EQ(s.StartError(), "");
  TokenStore store;
  SdkConfig c = pinned(s);
  c.ClientKey = "cli";
  c.ClientSecret = "sec";
  c.User = "alice";
  c.Password = "pw";
  c.UseTokenCache = true;
  auto t1 = RetrieveToken(c, store);
  ASSERT_TRUE(t1) << t1.error().Message();
  auto t2 = RetrieveToken(c, store);
  ASSERT_TRUE(t2);
  EXPECT_EQ(*t1, *t2);
  // The second call was answered from the store, so the server saw one grant.
  EXPECT_EQ(countTarget(s, "/auth/dex/token"), 1);
  c.User = "bob";  // another key: a second grant
  ASSERT_TRUE(RetrieveToken(c, store));
  std::vector<std::string> nonces;
  for (const auto& r : s.HttpRequests()) {
    if (r.target != "/auth/dex/token") continue;
    // ClientKey and ClientSecret travel as HTTP Basic credentials, joined by a colon.
    EXPECT_EQ(r.headers.at("authorization"), "Basic Y2xpOnNlYw==");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.headers.at("cache-control"), "no-cache");
    auto q = rt::url::ParseQuery(r.body).values;
    EXPECT_EQ(q.Get("grant_type"), "password");
    EXPECT_EQ(q.Get("scope"), "email profile dovra");
    EXPECT_EQ(q.Get("nonce").size(), 17u);
    EXPECT_TRUE(r.body.starts_with("grant_type=password&nonce=")) << r.body;  // fields in name order
    nonces.push_back(q.Get("nonce"));
  }
  // Three calls make two grants, since alice's second call was served from the store.
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST(RetrieveToken, ErrorAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {401, R"({"error":"invalid_grant","error_description":"bad password"})", "could not retrieve token, invalid_grant: bad password"},
      {502, "<html>gateway</html>", "could not unmarshall response with status 502: 502 Bad Gateway\nerror cause: invalid JSON"},
      {200, R"({"expires_in":10})", "could not retrieve token: the answer has no id_token"},
      {200, R"({"id_token":"x","expires_in":"soon"})", "could not retrieve token: the answer has no numeric expires_in"},
  };
  for (const auto& tc : cases) {
    testing::HttpFake fake([&](const testing::FakeRequest&) { return testing::FakeAnswer{tc.status, tc.body}; });
    TokenStore store;
    // Plain HTTP needs no pinned certificates, and with neither IdToken nor UseTokenCache each
    // case reaches the grant.
    SdkConfig c;
    c.Url = "http://127.0.0.1:" + std::to_string(fake.port());
    c.User = "u";
    auto t = RetrieveToken(c, store);
    ASSERT_FALSE(t) << tc.body;
    EXPECT_EQ(t.error().Message(), tc.want);
  }
}

TEST(TokenStore, LifetimeAndKeys) {
  TokenStore store;
  SdkConfig a;
  a.Url = "https://h";
  a.User = "u";
  // 3540 s is what a grant with an expires_in of 3600 is stored for, after the 60 s margin.
  store.Store(a, "tok", std::chrono::seconds(3540));
  EXPECT_EQ(store.TokenFor(a), "tok");
  SdkConfig b = a;
  b.Password = "other";
  EXPECT_EQ(store.TokenFor(b), "");
  // A negative lifetime puts the expiry in the past. The entry replaces "tok" under the same key,
  // so the lookup finds nothing usable.
  store.Store(a, "old", std::chrono::seconds(-1));
  EXPECT_EQ(store.TokenFor(a), "");
  // With an IdToken the key is Url and User only.
  SdkConfig withToken = a;
  withToken.IdToken = "t";
  withToken.Password = "ignored";
  // The tokens differ ("t" against "x") and only one side has a password, yet the keys are equal:
  // that an IdToken is set matters to the key, its value does not.
  EXPECT_EQ(computeKey(withToken), computeKey(SdkConfig{.Url = "https://h", .User = "u", .IdToken = "x"}));
}

TEST(CustomHeaders, ReplaceTheRequestsValuesUnderTheCanonicalName) {
  testing::HttpFake fake([](const testing::FakeRequest&) { return testing::FakeAnswer{200, R"({"id_token":"t","expires_in":3600})"}; });
  SdkConfig c;
  c.Url = "http://127.0.0.1:" + std::to_string(fake.port());
  // The password grant sends cache-control "no-cache" itself, so this entry shows replacement,
  // while x-custom shows addition.
  c.CustomHeaders = {{"x-custom", "v"}, {"cache-control", "max-age=1"}};
  TokenStore store;
  ASSERT_TRUE(RetrieveToken(c, store));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.at("x-custom"), "v");
  EXPECT_EQ(reqs[0].headers.at("cache-control"), "max-age=1");
}

TEST(S3Client, PutAndGetThroughTheSignedGateway) {
  DocServer s;
  ASSERT_EQ(s.StartError(), "");
  SdkConfig c = pinned(s);
  c.IdToken = "token-0";
  c.TokenExpiresAt = 4102444800;
  S3Config s3{.Bucket = "data", .Endpoint = s.URL(), .Region = "us-east-1", .ApiKey = "gateway", .ApiSecret = "hollowpinebox"};
  S3Client client(c, s3);
  ::tree::Node n;
  // The space has to survive both URL escaping and the request signature.
  n.set_path("personal/docs/a b.txt");
  PutRequestData rd{.Size = 5, .Metadata = {{"X-Dovra-Client-Uuid", "me"}}};
  auto put = client.PutObject(rt::Background(), n, std::make_shared<rt::StringReader>("hello"), rd);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(*put, 5);
  EXPECT_EQ(s.Object("personal/docs/a b.txt").value_or(""), "hello");
  auto node = s.Node("personal/docs/a b.txt");
  ASSERT_TRUE(node);
  // The etag is the MD5 of the content "hello".
  EXPECT_EQ(node->etag(), "5d41402abc4b2a76b9719d911017c592");
  ASSERT_FALSE(s.Broadcasts().empty());
  EXPECT_EQ(s.Broadcasts().back().metadata().at("X-Dovra-Client-Uuid"), "me");

  auto r = client.GetObject(rt::Background(), n, {.Length = -1});
  ASSERT_TRUE(r) << r.error().Message();
  auto all = rt::ReadAll(**r);
  EXPECT_TRUE(all.err.ok());
  EXPECT_EQ(all.data, "hello");

  // A wrong gateway secret is refused by the signature check.
  S3Client bad(c, S3Config{.Bucket = "data", .Endpoint = s.URL(), .ApiSecret = "wrong"});
  auto refused = bad.PutObject(rt::Background(), n, std::make_shared<rt::StringReader>("x"), {.Size = 1});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("signature does not match"), std::string::npos) << refused.error().Message();
}

TEST(ServerCerts, DialsOnceUntilForgotten) {
  DocServer s;
  ASSERT_EQ(s.StartError(), "");
  ServerCerts pins(s.URL(), true);
  auto a = pins.PEM();
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, s.CertPEM());
  ASSERT_TRUE(pins.PEM());
  EXPECT_EQ(pins.Dials(), 1);
  pins.Forget();
  ASSERT_TRUE(pins.PEM());
  // Forget drops the kept chain, so the next PEM dials again and the count goes from 1 to 2.
  EXPECT_EQ(pins.Dials(), 2);
  // A self-signed certificate fails the system roots when verification is on.
  ServerCerts verified(s.URL(), false);
  auto v = verified.PEM();
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("tls:"), std::string::npos);
  // Nothing listening: a dial error, quickly.
  ServerCerts none("https://127.0.0.1:1", true);
  EXPECT_FALSE(none.PEM());
}

}  // namespace
}  // namespace tulvo::sdk

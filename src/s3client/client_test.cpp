/*
 * Checks how a client turns its arguments into an endpoint, signer and region, how it builds
 * request URLs and the User-Agent header, and how it finds and caches a bucket's region. The
 * Client tests work on values the client computes, mostly from tables of inputs and expected
 * strings. The BucketLocation tests point clients at an S3Fake that answers with canned replies,
 * then read back the requests it recorded to see what was sent and how often. Each fake is
 * declared before its clients, so it outlives them.
 */
#include "s3client/client.h"

#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/testhelpers.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::WithLocation;

// Maps a success to "ok", so a failed comparison shows readable text either way.
std::string Msg(const rt::Error& e) { return e.ok() ? "ok" : e.Message(); }

TEST(Client, EndpointValidation) {
  struct Case {
    std::string endpoint;
    bool secure;
    std::string result;  // "ok:<url>" or the error text
  } cases[] = {
      {"", false, "Endpoint:  does not follow ip address or domain name standards."},
      {"play.example.com:9000", true, "ok:https://play.example.com:9000"},
      {"192.168.1.60:9000", false, "ok:http://192.168.1.60:9000"},
      {"[::1]:9000", false, "ok:http://[::1]:9000"},
      {"127.0.0.1", false, "ok:http://127.0.0.1"},
      {"host/path", false, "Endpoint: host/path does not follow ip address or domain name standards."},
      {"host:9000/path", false, "Endpoint url cannot have fully qualified paths."},
      {"bucket.s3.amazonaws.com", true, "Amazon S3 endpoint should be 's3.amazonaws.com'."},
      {"x.googleapis.com", true, "Google Cloud Storage endpoint should be 'storage.googleapis.com'."},
      {"a:b:c", false, "address a:b:c: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto cl = Client::New(c.endpoint, "ak", "sk", c.secure);
    // Folds both outcomes into one string, so a row that should fail but succeeds shows the URL it
    // produced.
    std::string got = cl ? "ok:" + (*cl)->EndpointURL().String() : cl.error().Message();
    EXPECT_EQ(got, c.result) << c.endpoint;
    // The request ID is checked just for failures whose endpoint has no colon. That skips
    // "host:9000/path" and "a:b:c"; the latter fails with a host and port splitting message.
    if (!cl && !rt::Contains(c.endpoint, ":")) {
      EXPECT_EQ(ToErrorResponse(cl.error()).RequestID, "s3client") << c.endpoint;
    }
  }
}

TEST(Client, SignerOverrideAndRegion) {
  // The host name alone decides signer and region here. The region is filled in just when the name
  // carries one, so plain "s3.amazonaws.com" leaves it empty.
  struct Case {
    const char* endpoint;
    credentials::SignatureType type;
    const char* region;
  } cases[] = {
      {"storage.googleapis.com", credentials::SignatureV2, ""},
      {"s3.amazonaws.com", credentials::SignatureV4, ""},
      {"s3.eu-west-1.amazonaws.com", credentials::SignatureV4, "eu-west-1"},
      {"127.0.0.1:9000", credentials::SignatureDefault, ""},
  };
  for (const auto& c : cases) {
    auto cl = Client::New(c.endpoint, "ak", "sk", true);
    ASSERT_TRUE(cl) << c.endpoint;
    EXPECT_EQ((*cl)->OverrideSignerType(), c.type) << c.endpoint;
    EXPECT_EQ((*cl)->Region(), c.region) << c.endpoint;
  }
  // An explicit V4 constructor beats the choice by host: the same Google endpoint gave V2 through
  // New above.
  auto v4 = Client::NewV4("storage.googleapis.com", "ak", "sk", true);
  EXPECT_EQ((*v4)->OverrideSignerType(), credentials::SignatureV4);
}

TEST(Client, SettingsAndUserAgent) {
  auto c = *Client::New("127.0.0.1:9000", "ak", "sk", false);
  http::Request r;
  c->setUserAgent(r);
  EXPECT_EQ(r.Header.Get("User-Agent"), "S3Client (linux; amd64) tulvo-s3client/v6.0.11");
  // An empty version makes the application info incomplete, so the header must stay as it was.
  c->SetAppInfo("tulvo-sync", "");
  c->setUserAgent(r);
  EXPECT_EQ(r.Header.Get("User-Agent"), "S3Client (linux; amd64) tulvo-s3client/v6.0.11");
  c->SetAppInfo("tulvo-sync", "0.9.2");
  c->setUserAgent(r);
  EXPECT_EQ(r.Header.Get("User-Agent"), "S3Client (linux; amd64) tulvo-s3client/v6.0.11 tulvo-sync/0.9.2");
  // The same request went through setUserAgent three times, so a single value shows that the
  // header is replaced and not appended to.
  EXPECT_EQ(r.Header.Values("User-Agent")->size(), 1u);

  // The accelerate endpoint is kept just for an Amazon endpoint; on the local address the call
  // leaves it empty.
  c->SetS3TransferAccelerate("s3-accelerate.amazonaws.com");
  EXPECT_EQ(c->S3AccelerateEndpoint(), "");
  auto aws = *Client::New("s3.amazonaws.com", "ak", "sk", true);
  aws->SetS3TransferAccelerate("s3-accelerate.amazonaws.com");
  EXPECT_EQ(aws->S3AccelerateEndpoint(), "s3-accelerate.amazonaws.com");
}

TEST(Client, TargetURLs) {
  auto local = *Client::New("127.0.0.1:9000", "ak", "sk", false);
  auto aws = *Client::New("s3.amazonaws.com", "ak", "sk", true);
  auto fips = *Client::New("s3-fips.us-east-1.amazonaws.com", "ak", "sk", true);
  auto port80 = *Client::New("example.com:80", "ak", "sk", false);
  auto port443 = *Client::New("example.com:443", "ak", "sk", true);
  // The slash in this value must be escaped as %2F in the query, while slashes in an object name
  // stay literal in the path.
  rt::url::Values q;
  q.Add("prefix", "a/b");
  // A known region rewrites the Amazon host, as "eu-west-1" gives "s3-eu-west-1.amazonaws.com",
  // while the unknown "xx-none-1" falls back to the plain host. The FIPS host stays put even when
  // another region is passed. Ports 80 for http and 443 for https are dropped from the URL, but
  // 9000 is kept.
  struct Case {
    std::shared_ptr<Client> c;
    std::string bucket, object, region;
    bool vhost;
    bool query;
    std::string url;
  } cases[] = {
      {local, "bucket", "a b/c", "", false, false, "http://127.0.0.1:9000/bucket/a%20b/c"},
      {local, "bucket", "", "", false, true, "http://127.0.0.1:9000/bucket/?prefix=a%2Fb"},
      {local, "", "", "", false, false, "http://127.0.0.1:9000/"},
      {aws, "bucket", "o", "eu-west-1", true, false, "https://bucket.s3-eu-west-1.amazonaws.com/o"},
      {aws, "bucket", "o", "xx-none-1", true, false, "https://bucket.s3.amazonaws.com/o"},
      {aws, "bucket", "o", "", false, false, "https://s3.amazonaws.com/bucket/o"},
      {fips, "bucket", "o", "eu-west-1", false, false, "https://s3-fips.us-east-1.amazonaws.com/bucket/o"},
      {port80, "b", "o", "", false, false, "http://example.com/b/o"},
      {port443, "b", "o", "", false, false, "https://example.com/b/o"},
  };
  for (const auto& c : cases) {
    auto u = c.c->makeTargetURL(c.bucket, c.object, c.region, c.vhost, c.query ? q : rt::url::Values{});
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->String(), c.url);
  }
  // This changes the client that the table rows share, so it has to come after the loop, whose
  // rows expect hosts without acceleration.
  aws->SetS3TransferAccelerate("s3-accelerate.amazonaws.com");
  // With acceleration on, a bucket name containing a dot is refused; a call without a bucket keeps
  // the normal host.
  EXPECT_EQ(ToErrorResponse(aws->makeTargetURL("a.b", "o", "", false, {}).error()).Code, "InvalidArgument");
  EXPECT_EQ(aws->makeTargetURL("", "", "", false, {})->Host, "s3.amazonaws.com");
  EXPECT_EQ(aws->makeTargetURL("ab", "", "", true, {})->Host, "ab.s3-accelerate.amazonaws.com");

  EXPECT_FALSE(aws->isVirtualHostStyleRequest(aws->EndpointURL(), "my.bucket"));
  EXPECT_TRUE(aws->isVirtualHostStyleRequest(aws->EndpointURL(), "mybucket"));
  EXPECT_FALSE(local->isVirtualHostStyleRequest(local->EndpointURL(), "mybucket"));
  // Forcing DNS lookup overrides the automatic choice that gave false just above, yet an empty
  // bucket still cannot use virtual host style.
  local->SetBucketLookup(BucketLookupDNS);
  EXPECT_TRUE(local->isVirtualHostStyleRequest(local->EndpointURL(), "mybucket"));
  EXPECT_FALSE(local->isVirtualHostStyleRequest(local->EndpointURL(), ""));
  // An explicit region wins, then one found in the host name, then "us-east-1".
  EXPECT_EQ(getDefaultLocation(local->EndpointURL(), ""), "us-east-1");
  EXPECT_EQ(getDefaultLocation(local->EndpointURL(), "x"), "x");
  EXPECT_EQ(getDefaultLocation(*rt::url::Parse("https://s3.ap-south-1.amazonaws.com"), ""), "ap-south-1");
}

TEST(BucketLocation, LookupAndCache) {
  struct Case {
    FakeReply reply;
    std::string result;  // region or error code
  } cases[] = {
      {{200, {}, "<LocationConstraint>EU</LocationConstraint>"}, "eu-west-1"},
      {{200, {}, "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></LocationConstraint>"},
       "us-east-1"},
      {{200, {}, "<LocationConstraint>ap-south-1</LocationConstraint>"}, "ap-south-1"},
      {{403, {{"x-amz-bucket-region", "eu-central-1"}}, ""}, "eu-central-1"},
      {{403, {}, ""}, "us-east-1"},
      {{404, {}, ""}, "NoSuchBucket"},
      {{200, {}, ""}, "EOF"},
  };
  // A 403 counts as a successful lookup: the region comes from the reply header if present, else
  // "us-east-1", and it is cached like any other.
  for (const auto& c : cases) {
    S3Fake fake([&](const FakeRequest&) { return c.reply; });
    auto cl = FakeClient(fake);
    auto r = cl->GetBucketLocation("bucket");
    // Some failures carry no error code, so the message stands in for it.
    std::string got = r ? *r : (ToErrorResponse(r.error()).Code.empty() ? r.error().Message() : ToErrorResponse(r.error()).Code);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(cl->BucketLocCache().Get("bucket").found, r.has_value());
    auto again = cl->GetBucketLocation("bucket");
    EXPECT_EQ(fake.RequestCount(), r ? 1u : 2u);  // a failed lookup stores nothing
    auto reqs = fake.Requests();
    EXPECT_EQ(reqs[0].target, "/bucket/?location=");
    // The lookup is signed for "us-east-1" whatever region the reply then names, since the
    // bucket's region is not yet known.
    EXPECT_TRUE(rt::Contains(reqs[0].Header("authorization"), "/us-east-1/s3/aws4_request"));
    EXPECT_EQ(reqs[0].Header("x-amz-content-sha256"), std::string(emptySHA256Hex));
  }
}

TEST(BucketLocation, FixedRegionVirtualHostAndRemoval) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{200, {}, "<LocationConstraint>r1</LocationConstraint>"}; });
  // A region given at construction answers the lookup directly, so the fake must see no request.
  auto fixed = *Client::privateNew(fake.Endpoint(), credentials::NewStaticV4("ak", "sk", ""), false, "fixed-1",
                                   BucketLookupAuto);
  EXPECT_EQ(*fixed->GetBucketLocation("bucket"), "fixed-1");
  EXPECT_EQ(fake.RequestCount(), 0u);

  auto vh = FakeClient(fake);
  vh->SetBucketLookup(BucketLookupDNS);
  EXPECT_EQ(*vh->GetBucketLocation("bucket"), "r1");
  EXPECT_EQ(fake.Requests().back().target, "/bucket/?location=");
  // Even with DNS lookup forced, the location request keeps the bucket in the path and the bare
  // endpoint as host.
  EXPECT_EQ(fake.Requests().back().Header("host"), fake.Endpoint());
  // Dropping the cached entry forces a second request; without it the count below would stay at 1.
  vh->BucketLocCache().Delete("bucket");
  EXPECT_EQ(*vh->GetBucketLocation("bucket"), "r1");
  EXPECT_EQ(fake.RequestCount(), 2u);
  EXPECT_EQ(Msg(vh->GetBucketLocation("a").error()), "Bucket name cannot be smaller than 3 characters");

  // V2 and anonymous clients sign the lookup their own way.
  auto v2 = FakeClient(fake);
  // A new client starts with no cached region, so its lookup reaches the fake and back() is its
  // own request.
  v2->SetOverrideSignerType(credentials::SignatureV2);
  ASSERT_TRUE(v2->GetBucketLocation("bucket"));
  EXPECT_TRUE(fake.Requests().back().Header("authorization").starts_with("AWS AKEXAMPLE:"));
  // Empty keys make the client anonymous, so the request goes out with no signature.
  auto anon = FakeClient(fake, "", "");
  ASSERT_TRUE(anon->GetBucketLocation("bucket"));
  EXPECT_EQ(fake.Requests().back().Header("authorization"), "");
}

}  // namespace
}  // namespace tulvo::s3client

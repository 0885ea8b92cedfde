/*
 * Drives the client's bucket calls and GetObjectACL against a fake S3 server and checks both what
 * goes over the wire and what comes back. Each test gives S3Fake a handler that plays the server,
 * points a client at it, makes the calls, then reads the recorded requests, the client's location
 * cache or the returned values. Handlers tell requests apart by method and query string. Those
 * that capture test variables by reference see later changes to them, so the order of steps within
 * a test matters.
 */
#include "s3client/bucket.h"

#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::WithLocation;
using tulvo::testing::ErrorXML;

// The location argument wins, then the client's region, then "us-east-1". The third row has client
// region "eu-west-1" and no argument, so the request is signed for eu-west-1 and names it in the
// body.
TEST(Buckets, MakeBucketLocations) {
  struct Case {
    std::string clientRegion, location;
    std::string cached;
    bool body;
  } cases[] = {{"", "", "us-east-1", false}, {"", "us-east-1", "us-east-1", false}, {"eu-west-1", "", "eu-west-1", true},
               {"", "ap-south-1", "ap-south-1", true}};
  for (const auto& k : cases) {
    S3Fake fake([](const FakeRequest&) { return FakeReply{200}; });
    auto cl = *Client::privateNew(fake.Endpoint(), credentials::NewStaticV4("ak", "sk", ""), false, k.clientRegion,
                                  BucketLookupAuto);
    ASSERT_TRUE(cl->MakeBucket("new-bucket", k.location).ok());
    // The first recorded request is already the PUT: creating a bucket must not ask for its
    // location beforehand.
    auto req = fake.Requests().at(0);
    EXPECT_EQ(req.method, "PUT");
    // S3 takes a missing body to mean us-east-1 and does not accept that name as a
    // LocationConstraint, so the rows ending in us-east-1 expect no body.
    EXPECT_EQ(req.body.empty(), !k.body) << k.location;
    if (k.body) {
      EXPECT_EQ(req.body, "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                          "<LocationConstraint>" + k.cached + "</LocationConstraint></CreateBucketConfiguration>");
      EXPECT_EQ(req.Header("content-md5"), sumMD5Base64(req.body));
    } else {
      EXPECT_EQ(req.Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
    }
    // A V4 credential scope reads date/region/s3/aws4_request, so finding "/eu-west-1/s3/" shows
    // which region the signature was made for.
    EXPECT_TRUE(rt::Contains(req.Header("authorization"), "/" + k.cached + "/s3/")) << req.Header("authorization");
    // The new bucket's region is stored at once, which spares later requests the look-up.
    auto e = cl->BucketLocCache().Get("new-bucket");
    EXPECT_TRUE(e.found);
    EXPECT_EQ(e.region, k.cached);
  }
  // The strict name check comes first; a refusal leaves the cache alone.
  S3Fake fake([](const FakeRequest&) { return FakeReply{409, {}, ErrorXML("BucketAlreadyExists")}; });
  auto c = FakeClient(fake);
  EXPECT_FALSE(c->MakeBucket("Under_Score").ok());
  // No request at all means the name was refused locally, not by the 409 this handler gives to
  // everything.
  EXPECT_EQ(fake.RequestCount(), 0u);
  EXPECT_EQ(ToErrorResponse(c->MakeBucket("taken")).Code, "BucketAlreadyExists");
  EXPECT_FALSE(c->BucketLocCache().Get("taken").found);
}

// The handler acts as a small store: PUT saves the text, DELETE clears it, GET returns it.
// Changing removeStatus between calls switches the same server from refusing removals to accepting
// them.
TEST(Buckets, PolicyAndLifecycle) {
  int removeStatus = 204;
  std::string policy, lifecycle;
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest& r) {
    std::string& store = r.query == "policy=" ? policy : lifecycle;
    std::string missing = r.query == "policy=" ? "NoSuchBucketPolicy" : "NoSuchLifecycleConfiguration";
    if (r.method == "PUT") {
      store = r.body;
      // The two PUT answers differ because the client accepts a policy only on 204, which
      // PolicyPutNeeds204 checks on its own.
      return FakeReply{r.query == "policy=" ? 204 : 200};
    }
    if (r.method == "DELETE") {
      // A refused DELETE keeps the stored text, so the later successful removal still has
      // something to clear.
      if (removeStatus < 300) store.clear();
      return FakeReply{removeStatus, {}, removeStatus < 300 ? "" : ErrorXML("AccessDenied", "Access Denied.")};
    }
    // An empty string stands for "not configured", which the server reports as a 404 with a code
    // of its own for each kind.
    if (store.empty()) return FakeReply{404, {}, ErrorXML(missing)};
    return FakeReply{200, {}, store};
  }));
  auto c = FakeClient(fake);
  // A name the relaxed check takes is fine for policies.
  EXPECT_TRUE(c->SetBucketPolicy("Under_Score", R"({"Version":"2012-10-17"})").ok());
  EXPECT_EQ(*c->GetBucketPolicy("Under_Score"), R"({"Version":"2012-10-17"})");
  EXPECT_TRUE(c->SetBucketLifecycle("bkt", "<LifecycleConfiguration/>").ok());
  auto put = fake.Requests().back();
  EXPECT_EQ(put.Header("content-md5"), sumMD5Base64("<LifecycleConfiguration/>"));
  EXPECT_EQ(*c->GetBucketLifecycle("bkt"), "<LifecycleConfiguration/>");

  // A removal the server refuses is reported, and nothing is lost.
  removeStatus = 403;
  // Setting an empty text is sent as a DELETE, so the refusal must come back from the removal
  // rather than be swallowed.
  EXPECT_EQ(ToErrorResponse(c->SetBucketPolicy("Under_Score", "")).Code, "AccessDenied");
  EXPECT_EQ(ToErrorResponse(c->SetBucketLifecycle("bkt", "")).Code, "AccessDenied");
  EXPECT_EQ(fake.Requests().back().method, "DELETE");
  removeStatus = 204;
  EXPECT_TRUE(c->SetBucketPolicy("Under_Score", "").ok());
  EXPECT_TRUE(c->SetBucketLifecycle("bkt", "").ok());

  // Missing reads as empty; the bare request keeps the server's error.
  EXPECT_EQ(*c->GetBucketPolicy("Under_Score"), "");
  EXPECT_EQ(*c->GetBucketLifecycle("bkt"), "");
  EXPECT_EQ(ToErrorResponse(c->getBucketPolicy("Under_Score").error()).Code, "NoSuchBucketPolicy");
}

// 200 is a success status in general, yet putBucketPolicy must treat anything but 204 as a
// failure; this guards against loosening that check.
TEST(Buckets, PolicyPutNeeds204) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest&) { return FakeReply{200}; }));
  EXPECT_FALSE(FakeClient(fake)->putBucketPolicy("bkt", "{}").ok());
}

// Each outcome is flattened to one string: two tags become "a=1,b=,", with the empty value kept,
// and a failure becomes "ERR:" plus its code. Only NoSuchTagSetError reads as an empty list; a
// missing bucket stays an error.
TEST(Buckets, Tagging) {
  struct Case {
    int status;
    std::string body;
    std::string result;
  } cases[] = {
      {200, "<Tagging><TagSet><Tag><Key>a</Key><Value>1</Value></Tag><Tag><Key>b</Key><Value></Value></Tag></TagSet>"
            "</Tagging>",
       "a=1,b=,"},
      {200, "<Tagging></Tagging>", ""},
      {404, ErrorXML("NoSuchTagSetError"), ""},
      {404, ErrorXML("NoSuchBucket", "The specified bucket does not exist."), "ERR:NoSuchBucket"},
      {200, "not xml", "ERR:XML"},
  };
  for (const auto& k : cases) {
    S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{k.status, {}, k.body}; }));
    auto tags = FakeClient(fake)->GetBucketTagging("bkt");
    std::string got;
    if (tags) {
      for (const auto& t : *tags) got += t.Key + "=" + t.Value + ",";
    } else {
      auto code = ToErrorResponse(tags.error()).Code;
      // A reply that cannot be decoded gives an error without a server code, which is shown here
      // as "XML".
      got = "ERR:" + (code.empty() ? std::string("XML") : code);
    }
    EXPECT_EQ(got, k.result) << k.body;
  }
}

// Builds an ACL document owned by "owner" from (id, uri, permission) triples. An empty id or uri
// leaves its element out, so {"", all, "READ"} is a grant to a group and {"x", "", "READ"} one to
// a single user.
std::string ACL(const std::vector<std::tuple<std::string, std::string, std::string>>& grants) {
  std::string s = "<AccessControlPolicy><Owner><ID>owner</ID></Owner><AccessControlList>";
  for (const auto& [id, uri, perm] : grants) {
    s += "<Grant><Grantee>" + (id.empty() ? "" : "<ID>" + id + "</ID>") + (uri.empty() ? "" : "<URI>" + uri + "</URI>") +
         "</Grantee><Permission>" + perm + "</Permission></Grant>";
  }
  return s + "</AccessControlList></AccessControlPolicy>";
}

// An ACL is reported either as a canned name or as grant headers, never both in these rows. With
// READ for the owner and for everyone, "bucket-owner-read" must win over "public-read"; three
// grants that do not form public-read-write fall through to the grant headers.
TEST(ObjectACL, CannedNamesAndGrantHeaders) {
  const std::string all = "http://acs.amazonaws.com/groups/global/AllUsers";
  const std::string auth = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";
  struct Case {
    std::string name;
    std::string acl;
    std::string canned;
    std::string grantRead;  // values of X-Amz-Grant-Read, joined
  } cases[] = {
      {"private", ACL({{"owner", "", "FULL_CONTROL"}}), "private", ""},
      {"public-read", ACL({{"owner", "", "FULL_CONTROL"}, {"", all, "READ"}}), "public-read", ""},
      {"authenticated-read", ACL({{"owner", "", "FULL_CONTROL"}, {"", auth, "READ"}}), "authenticated-read", ""},
      {"bucket-owner-read first", ACL({{"owner", "", "READ"}, {"", all, "READ"}}), "bucket-owner-read", ""},
      {"public-read-write", ACL({{"owner", "", "FULL_CONTROL"}, {"", all, "READ"}, {"", all, "WRITE"}}),
       "public-read-write", ""},
      {"three without it", ACL({{"owner", "", "FULL_CONTROL"}, {"x", "", "READ"}, {"y", "", "WRITE"}}), "", "id=x"},
      {"two reads", ACL({{"x", "", "READ"}, {"y", "", "READ"}}), "", "id=x,id=y"},
  };
  for (const auto& k : cases) {
    S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest& r) {
      // One GetObjectACL call makes two kinds of request: the ACL query answered here, and the
      // object's stat answered by the headers below.
      if (r.query == "acl=") return FakeReply{200, {}, k.acl};
      return FakeReply{200, {{"ETag", "\"e\""}, {"Content-Length", "0"}, {"Last-Modified", testing::kDate}}, ""};
    }));
    auto info = FakeClient(fake)->GetObjectACL("bkt", "obj");
    ASSERT_TRUE(info) << k.name << ": " << info.error();
    EXPECT_EQ((*info)->Metadata.Get("X-Amz-Acl"), k.canned) << k.name;
    std::string reads;
    // Values gives null when the header is absent, which leaves reads empty. The two-reads row
    // joins to "id=x,id=y", so both the entries and their order are checked.
    if (auto* v = (*info)->Metadata.Values("X-Amz-Grant-Read")) {
      for (const auto& x : *v) reads += (reads.empty() ? "" : ",") + x;
    }
    EXPECT_EQ(reads, k.grantRead) << k.name;
    // The server sent the ETag in quotes; the record holds it without them.
    EXPECT_EQ((*info)->ETag, "e");
  }
}

// The ACL request succeeds while the stat gets a bare 404, so the call must fail as a whole
// instead of returning a half-filled record. With no error document to read, the code NoSuchKey
// has to be derived from the status.
TEST(ObjectACL, FailuresReturnNoRecord) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest& r) {
    if (r.query == "acl=") return FakeReply{200, {}, ACL({{"owner", "", "FULL_CONTROL"}})};
    return FakeReply{404};
  }));
  auto c = FakeClient(fake);
  auto info = c->GetObjectACL("bkt", "missing");
  ASSERT_FALSE(info);
  EXPECT_EQ(ToErrorResponse(info.error()).Code, "NoSuchKey");
  size_t before = fake.RequestCount();
  // An empty object name and a one-letter bucket name (S3 needs at least three characters) both
  // fail; the unchanged count shows that neither reached the server.
  EXPECT_FALSE(c->GetObjectACL("bkt", "").has_value());
  EXPECT_FALSE(c->GetObjectACL("b", "obj").has_value());
  EXPECT_EQ(fake.RequestCount(), before);  // names are checked first
}

}  // namespace
}  // namespace tulvo::s3client

/*
 * Drives the client's multipart upload calls against a fake server and checks both the requests
 * sent and the values returned. A test builds an S3Fake from a handler, wraps it with FakeClient
 * and then looks at what the fake recorded. The main test follows the order of the protocol: the
 * ID from newUploadID goes into uploadPart, and completeMultipartUpload then lists the parts. The
 * other two cover arguments refused locally and an initiation reply without an ID.
 */
#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::WithLocation;

std::shared_ptr<rt::Reader> Bytes(std::string s) { return std::make_shared<rt::StringReader>(std::move(s)); }

TEST(UploadPart, RefusedBeforeAnyRequest) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{200}; });
  auto c = FakeClient(fake);
  auto ctx = rt::Background();
  struct Case {
    int part;
    std::string id;
    int64_t size;
    std::string want;  // code, or the message for invalid arguments
  } cases[] = {
      {1, "u", maxPartSize + 1, "EntityTooLarge"},
      {1, "u", -1, "EntityTooSmall"},
      {0, "", 1, "Part number cannot be negative or equal to zero."},
      {1, "", 1, "UploadID cannot be empty."},
  };
  // The third case breaks two rules at once, part 0 and an empty ID, and expects the part number
  // message. The part number therefore has to be checked before the ID.
  for (const auto& k : cases) {
    auto r = c->uploadPart(ctx, "bkt", "obj", k.id, Bytes("x"), k.part, "", "", k.size, nullptr);
    ASSERT_FALSE(r);
    auto er = ToErrorResponse(r.error());
    EXPECT_EQ(er.Code == "InvalidArgument" ? er.Message : er.Code, k.want);
  }
  // The handler would have answered 200, so a count of zero shows that the refusals came from the
  // client itself.
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(Multipart, InitiatePartsAndComplete) {
  // The handler captures this by reference, so the loop below can change the reply to the
  // completion without building a new fake.
  std::string completeReply;
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest& r) {
    if (r.query == "uploads=") {
      return FakeReply{200, {}, "<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>obj</Key><UploadId>u-1"
                                "</UploadId></InitiateMultipartUploadResult>"};
    }
    // "partNumber=" takes 11 characters, so index 11 holds the digit: part 2 gets the quoted ETag
    // "p2". This fits one-digit part numbers only.
    if (r.method == "PUT") return FakeReply{200, {{"ETag", "\"p" + r.query.substr(11, 1) + "\""}}, ""};
    return FakeReply{200, {}, completeReply};
  }));
  auto c = FakeClient(fake);
  auto ctx = rt::Background();
  PutObjectOptions o;
  o.ContentType = "text/plain";
  o.ServerSideEncryption = *encrypt::NewSSEC(std::string(32, 'k'));
  auto id = c->newUploadID(ctx, "bkt", "obj", o);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "u-1");
  EXPECT_EQ(fake.Requests().back().Header("content-type"), "text/plain");

  // An empty part of declared size 0 is accepted, unlike the size -1 refused above. The customer
  // key is passed again because S3 wants it with each part.
  auto p = c->uploadPart(ctx, "bkt", "obj", *id, Bytes(""), 2, "", "", 0, o.ServerSideEncryption);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->ETag, "p2");
  EXPECT_EQ(p->Size, 0);
  auto sent = fake.Requests().back();
  EXPECT_EQ(sent.query, "partNumber=2&uploadId=u-1");
  EXPECT_EQ(sent.Header("x-amz-server-side-encryption-customer-algorithm"), "AES256");
  EXPECT_EQ(sent.Header("content-type"), "");  // content headers go with the initiation only

  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // "etag:<etag>" or the error's code or text
  } cases[] = {
      {"done", "<CompleteMultipartUploadResult><Bucket>bkt</Bucket><Key>obj</Key><ETag>\"x-2\"</ETag>"
               "</CompleteMultipartUploadResult>", "etag:\"x-2\""},
      {"error document", tulvo::testing::ErrorXML("InternalError", "We encountered an internal error."), "InternalError"},
      {"empty", "", "EOF"},
  };
  for (const auto& k : cases) {
    completeReply = k.reply;
    CompleteMultipartUpload doc{{{2, "p2"}, {1, "p&1"}}};
    auto [res, err] = c->completeMultipartUpload(ctx, "bkt", "obj", "u-1", doc);
    // A reply without a body yields an error that has no code, so its text "EOF" is compared
    // instead.
    std::string got = err.ok() ? "etag:" + res.ETag
                               : (ToErrorResponse(err).Code.empty() ? err.Message() : ToErrorResponse(err).Code);
    EXPECT_EQ(got, k.want) << k.name;
  }
  auto body = fake.Requests().back().body;
  EXPECT_EQ(body,
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><PartNumber>2</PartNumber><ETag>p2</ETag></Part>"
            "<Part xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><PartNumber>1</PartNumber><ETag>p&amp;1</ETag>"
            "</Part></CompleteMultipartUpload>");
  // Completion sent 2 before 1 as given; ordering the parts is a separate step, tested here.
  std::vector<CompletePart> parts = {{3, "c"}, {1, "a"}, {2, "b"}};
  sortCompletedParts(parts);
  EXPECT_EQ(parts[0].ETag + parts[1].ETag + parts[2].ETag, "abc");
}

// A reply lacking the UploadId element still counts as success, and the empty ID is caught only
// when a part is uploaded with it.
TEST(Multipart, InitiationWithoutUploadIdGivesEmptyId) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest&) {
    return FakeReply{200, {}, "<InitiateMultipartUploadResult></InitiateMultipartUploadResult>"};
  }));
  auto c = FakeClient(fake);
  auto id = c->newUploadID(rt::Background(), "bkt", "obj", {});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "");
  auto p = c->uploadPart(rt::Background(), "bkt", "obj", *id, Bytes("x"), 1, "", "", 1, nullptr);
  EXPECT_EQ(ToErrorResponse(p.error()).Message, "UploadID cannot be empty.");
}

}  // namespace
}  // namespace tulvo::s3client

/*
 * Checks how HTTP answers and client-side failures turn into ErrorResponse records. Answers are
 * built in memory by Resp, passed through httpRespToErrorResponse and read back with
 * ToErrorResponse, so no server is needed. The tables fix which fields come from the status, which
 * from the XML document and which from the headers, and they pin the exact message texts.
 */
#include "s3client/errors.h"

#include <gtest/gtest.h>

namespace tulvo::s3client {
namespace {

http::Response Resp(int status, std::string body, http::Header h = {}) {
  http::Response r;
  r.StatusCode = status;
  r.Status = http::StatusText(status);
  r.Header = std::move(h);
  r.Body = std::make_shared<http::BytesBody>(std::move(body));
  return r;
}

TEST(ErrorResponse, FromHTTPResponses) {
  // Without a usable Error document the record comes from the status and the caller's names: a 404
  // is NoSuchKey if an object was named, else NoSuchBucket. A parsed document takes precedence
  // over those names: the NoSuchUpload row expects bucket b2, not bkt, and an empty key although
  // "o" was passed. The last row shows that a namespace prefix does not matter and that a message
  // of one blank is kept.
  struct Case {
    int status;
    std::string body;
    std::string object;
    std::string code, message, bucket, key;
  } cases[] = {
      {404, "", "obj", "NoSuchKey", "The specified key does not exist.", "bkt", "obj"},
      {404, "", "", "NoSuchBucket", "The specified bucket does not exist.", "bkt", ""},
      {403, "not xml", "obj", "AccessDenied", "Access Denied.", "bkt", "obj"},
      {409, "<Other/>", "", "Conflict", "Bucket not empty.", "bkt", ""},
      {412, "", "obj", "PreconditionFailed", "At least one of the pre-conditions you specified did not hold", "bkt",
       "obj"},
      {500, "", "obj", "500 Internal Server Error", "500 Internal Server Error", "bkt", ""},
      {400, "<Error><Code>NoSuchUpload</Code><BucketName>b2</BucketName></Error>", "o", "NoSuchUpload", "", "b2", ""},
      {400, "<x:Error xmlns:x=\"ns\"><x:Code>Odd</x:Code><x:Message> </x:Message></x:Error>", "", "Odd", " ", "", ""},
  };
  for (const auto& c : cases) {
    auto r = Resp(c.status, c.body);
    auto er = ToErrorResponse(httpRespToErrorResponse(&r, "bkt", c.object));
    EXPECT_EQ(er.StatusCode, c.status) << c.body;
    EXPECT_EQ(er.Code, c.code) << c.body;
    EXPECT_EQ(er.Message, c.message) << c.body;
    EXPECT_EQ(er.BucketName, c.bucket) << c.body;
    EXPECT_EQ(er.Key, c.key) << c.body;
  }
}

TEST(ErrorResponse, TextsHeadersAndRegion) {
  http::Header h;
  h.Set("x-amz-request-id", "rid");
  h.Set("x-amz-id-2", "hid");
  h.Set("x-amz-bucket-region", "eu-west-1");
  // The document holds just a code, so the region and both ids can come only from the headers. For
  // InvalidRegion the message is then built around that region.
  auto r = Resp(400, "<Error><Code>InvalidRegion</Code></Error>", h);
  auto err = httpRespToErrorResponse(&r, "b", "");
  auto er = ToErrorResponse(err);
  EXPECT_EQ(er.Region, "eu-west-1");
  EXPECT_EQ(er.RequestID, "rid");
  EXPECT_EQ(er.HostID, "hid");
  EXPECT_EQ(er.Message, "Region does not match, expecting region \u2018eu-west-1\u2019.");
  EXPECT_EQ(err.Message(), er.Message);
  EXPECT_EQ(er.Headers.Get("X-Amz-Request-Id"), "rid");

  EXPECT_EQ((ErrorResponse{.Code = "SlowDown"}).Error(), "Error response code SlowDown.");
  EXPECT_EQ((ErrorResponse{.Code = "NoSuchKey"}).Error(), "The specified key does not exist.");
  // The same headers carry the id "rid", but an id inside the document wins over the header.
  auto doc = Resp(403, "<Error><Code>AccessDenied</Code><RequestId>own</RequestId></Error>", h);
  auto d = ToErrorResponse(httpRespToErrorResponse(&doc, "b", "o"));
  EXPECT_EQ(d.RequestID, "own");
  EXPECT_EQ(d.Error(), "Access Denied.");

  auto none = ToErrorResponse(httpRespToErrorResponse(nullptr, "b", "o"));
  EXPECT_EQ(none.Code, "InvalidArgument");
  EXPECT_TRUE(none.Message.starts_with("Response is empty. "));
}

TEST(ErrorResponse, ClientErrorsAndConversion) {
  // An error that holds no record converts to an empty one, while a record under a wrapping error
  // is still found.
  EXPECT_EQ(ToErrorResponse(rt::Error::New("dial tcp: refused")).Code, "");
  EXPECT_EQ(ToErrorResponse({}).StatusCode, 0);
  auto wrapped = rt::Wrapf(ErrInvalidArgument("bad"), "while listing");
  EXPECT_EQ(ToErrorResponse(wrapped).Code, "InvalidArgument");

  // The request id tells the two kinds of constructor apart: the general ones that take a message
  // set "s3client", the ones with a fixed text leave it empty.
  struct Case {
    rt::Error err;
    int status;
    const char* code;
    const char* message;
    const char* requestID;
  } cases[] = {
      {ErrInvalidArgument("m"), 400, "InvalidArgument", "m", "s3client"},
      {ErrAPINotSupported("n"), 501, "APINotSupported", "n", "s3client"},
      {ErrEntityTooLarge(10, 5, "b", "o"), 400, "EntityTooLarge",
       "Your proposed upload size \u201810\u2019 exceeds the maximum allowed object size \u20185\u2019 for single PUT "
       "operation.",
       ""},
      {ErrEntityTooSmall(-1, "b", "o"), 400, "EntityTooSmall",
       "Your proposed upload size \u2018-1\u2019 is below the minimum allowed object size \u20180B\u2019 for single PUT "
       "operation.",
       ""},
      {ErrUnexpectedEOF(3, 4, "b", "o"), 400, "UnexpectedEOF",
       "Data read \u20183\u2019 is not equal to the size \u20184\u2019 of the input Reader.", ""},
      {ErrTransferAccelerationBucket("a.b"), 400, "InvalidArgument",
       "The name of the bucket used for Transfer Acceleration must be DNS-compliant and must not contain periods "
       "\u2018.\u2019.",
       ""},
  };
  for (const auto& c : cases) {
    auto er = ToErrorResponse(c.err);
    EXPECT_EQ(er.StatusCode, c.status);
    EXPECT_EQ(er.Code, c.code);
    EXPECT_EQ(er.Message, c.message);
    EXPECT_EQ(er.RequestID, c.requestID);
    EXPECT_EQ(c.err.Message(), c.message);
  }
}

}  // namespace
}  // namespace tulvo::s3client

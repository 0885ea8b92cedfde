/*
 * Turns failures into one ErrorResponse record carried inside an rt::Error, whether they come from
 * a server reply or are raised in the client. httpRespToErrorResponse reads a reply, preferring
 * its XML body and falling back to the status code and headers, while the Err functions build
 * local errors of the same shape. Both routes end in NewErrorResponse, which fixes the text and
 * attaches the record. ToErrorResponse takes the record out again, so callers can compare Code
 * without caring where the error arose.
 */
#include "s3client/errors.h"

#include <map>

#include <fmt/format.h>

#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

// The map is built on first use, which C++ makes thread-safe for a local static, and it lives
// until the program ends, so the reference stays valid. Lookups are exact and case-sensitive.
const std::map<std::string, std::string>& s3ErrorResponseMap() {
  static const std::map<std::string, std::string> m = {
      {"AccessDenied", "Access Denied."},
      {"BadDigest", "The Content-Md5 you specified did not match what we received."},
      {"EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size."},
      {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."},
      {"IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header."},
      {"InternalError", "We encountered an internal error, please try again."},
      {"InvalidAccessKeyId", "The access key ID you provided does not exist in our records."},
      {"InvalidBucketName", "The specified bucket is not valid."},
      {"InvalidDigest", "The Content-Md5 you specified is not valid."},
      {"InvalidRange", "The requested range is not satisfiable"},
      {"MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema."},
      {"MissingContentLength", "You must provide the Content-Length HTTP header."},
      {"MissingContentMD5", "Missing required header for this request: Content-Md5."},
      {"MissingRequestBodyError", "Request body is empty."},
      {"NoSuchBucket", "The specified bucket does not exist."},
      {"NoSuchBucketPolicy", "The bucket policy does not exist"},
      {"NoSuchKey", "The specified key does not exist."},
      {"NoSuchUpload",
       "The specified multipart upload does not exist. The upload ID may be invalid, or the upload may have been "
       "aborted or completed."},
      {"NotImplemented", "A header you provided implies functionality that is not implemented"},
      {"PreconditionFailed", "At least one of the pre-conditions you specified did not hold"},
      {"RequestTimeTooSkewed", "The difference between the request time and the server's time is too large."},
      {"SignatureDoesNotMatch",
       "The request signature we calculated does not match the signature you provided. Check your key and signing "
       "method."},
      {"MethodNotAllowed", "The specified method is not allowed against this resource."},
      {"InvalidPart", "One or more of the specified parts could not be found."},
      {"InvalidPartOrder",
       "The list of parts was not in ascending order. The parts list must be specified in order by part number."},
      {"InvalidObjectState", "The operation is not valid for the current state of the object."},
      {"AuthorizationHeaderMalformed", "The authorization header is malformed; the region is wrong."},
      {"MalformedPOSTRequest", "The body of your POST request is not well-formed multipart/form-data."},
      {"BucketNotEmpty", "The bucket you tried to delete is not empty"},
      {"AllAccessDisabled", "All access to this bucket has been disabled."},
      {"MalformedPolicy", "Policy has invalid resource."},
      {"MissingFields", "Missing fields in request."},
      {"AuthorizationQueryParametersError",
       "Error parsing the X-Amz-Credential parameter; the Credential is mal-formed; expecting "
       "\"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\"."},
      {"MalformedDate", "Invalid date format header, expected to be in ISO8601, RFC1123 or RFC1123Z time format."},
      {"BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded and you already own it."},
      {"InvalidDuration", "Duration provided in the request is invalid."},
      {"XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed."},
  };
  return m;
}

// Fills only the status, code and message. Callers add the bucket, key or request ID afterwards,
// as far as they apply.
ErrorResponse ClientError(int status, std::string code, std::string message) {
  ErrorResponse r;
  r.StatusCode = status;
  r.Code = std::move(code);
  r.Message = std::move(message);
  return r;
}

}  // namespace

// An empty result means that the code is unknown; Error() relies on this to move on to its last
// fallback.
std::string StandardMessage(const std::string& code) {
  auto it = s3ErrorResponseMap().find(code);
  return it == s3ErrorResponseMap().end() ? std::string() : it->second;
}

// Picks the first text available: the record's own Message, then the standard text for Code, then
// a generic line. With no Message, "NoSuchKey" gives "The specified key does not exist.", while an
// unlisted code "Foo" gives "Error response code Foo."
std::string ErrorResponse::Error() const {
  if (!Message.empty()) return Message;
  if (auto m = StandardMessage(Code); !m.empty()) return m;
  return fmt::format("Error response code {}.", Code);
}

rt::Error NewErrorResponse(ErrorResponse r) {
  // The text must be made before r is moved into the payload, because afterwards its Code and
  // Message can no longer be relied on.
  std::string text = r.Error();
  return rt::Error::WithPayload(std::move(text), std::move(r));
}

// Both a success and an error without this payload give a default record, so an empty Code does
// not prove that the call succeeded. Check the error itself for that.
ErrorResponse ToErrorResponse(const rt::Error& err) {
  if (err.ok()) return {};
  if (auto* r = err.As<ErrorResponse>()) return *r;
  return {};
}

// Only fields found in the XML are written; StatusCode and Headers stay untouched for the caller
// to fill. The callback never fails, so an error returned here comes from xmlDecoder. On failure
// the record should be treated as unusable.
rt::Error decodeErrorXML(rt::Reader& body, ErrorResponse* out) {
  return xmlDecoder(body, "Error", [&](pugi::xml_node n) {
    // Element names match by exact spelling: the wire uses RequestId and HostId where the fields
    // say RequestID and HostID.
    out->XMLName = std::string(xmlLocalName(n));
    out->Code = xmlChildText(n, "Code");
    out->Message = xmlChildText(n, "Message");
    out->BucketName = xmlChildText(n, "BucketName");
    out->Key = xmlChildText(n, "Key");
    out->RequestID = xmlChildText(n, "RequestId");
    out->HostID = xmlChildText(n, "HostId");
    out->Region = xmlChildText(n, "Region");
    return rt::Error{};
  });
}

rt::Error httpRespToErrorResponse(http::Response* resp, const std::string& bucketName,
                                  const std::string& objectName) {
  // Without a response there is no status to report, so this becomes a local InvalidArgument
  // error.
  if (!resp) return ErrInvalidArgument(std::string("Response is empty. ") + kReportIssue);
  ErrorResponse r;
  bool decoded = false;
  if (resp->Body) {
    // A reply without a usable error document, such as the answer to a HEAD request, leaves
    // decoded false and goes to the status table below.
    decoded = decodeErrorXML(*resp->Body, &r).ok();
  }
  if (!decoded) {
    // Drops anything a failed decode may have left behind, so body fields do not mix with the ones
    // chosen from the status.
    r = ErrorResponse{};
    switch (resp->StatusCode) {
      case 403:
        r = ClientError(403, "AccessDenied", "Access Denied.");
        r.BucketName = bucketName;
        r.Key = objectName;
        break;
      case 404:
        // The status alone cannot say what is missing, so the arguments decide: with an object
        // name it is the key, without one the bucket.
        if (!objectName.empty()) {
          r = ClientError(404, "NoSuchKey", "The specified key does not exist.");
          r.BucketName = bucketName;
          r.Key = objectName;
        } else {
          r = ClientError(404, "NoSuchBucket", "The specified bucket does not exist.");
          r.BucketName = bucketName;
        }
        break;
      case 409:
        r = ClientError(409, "Conflict", "Bucket not empty.");
        r.BucketName = bucketName;
        break;
      case 412:
        r = ClientError(412, "PreconditionFailed", StandardMessage("PreconditionFailed"));
        r.BucketName = bucketName;
        r.Key = objectName;
        break;
      default: {
        // The status text serves as both code and message here, taken from the reply itself when
        // present and otherwise looked up from the number.
        std::string status = resp->Status.empty() ? http::StatusText(resp->StatusCode) : resp->Status;
        r = ClientError(resp->StatusCode, status, status);
        r.BucketName = bucketName;
      }
    }
  }
  // Set for both paths, since the XML decode does not supply the HTTP status.
  r.StatusCode = resp->StatusCode;
  // Values from the body win and headers only fill the gaps. This is how replies without a body
  // still get their request ID, host ID and region.
  if (r.RequestID.empty()) r.RequestID = resp->Header.Get("x-amz-request-id");
  if (r.HostID.empty()) r.HostID = resp->Header.Get("x-amz-id-2");
  if (r.Region.empty()) r.Region = resp->Header.Get("x-amz-bucket-region");
  // Must follow the region fallback above, because the region may have come from the header alone.
  // For us-west-2 the server's message is replaced by one that names us-west-2 as the expected
  // region.
  if (r.Code == "InvalidRegion" && !r.Region.empty()) {
    r.Message = fmt::format("Region does not match, expecting region \u2018{}\u2019.", r.Region);
  }
  r.Headers = resp->Header;
  return NewErrorResponse(std::move(r));
}

rt::Error ErrInvalidArgument(std::string message) {
  auto r = ClientError(400, "InvalidArgument", std::move(message));
  // No server issued this error, so a fixed word takes the place of a request ID.
  r.RequestID = "s3client";
  return NewErrorResponse(std::move(r));
}

// Only builds the error; comparing the size with the limit is up to the caller. Its message names
// both numbers, and since Error() prefers Message, the shorter standard text for this code is not
// used.
rt::Error ErrEntityTooLarge(int64_t totalSize, int64_t maxObjectSize, std::string bucket, std::string object) {
  auto r = ClientError(400, "EntityTooLarge",
                       fmt::format("Your proposed upload size \u2018{}\u2019 exceeds the maximum allowed object size "
                                   "\u2018{}\u2019 for single PUT operation.",
                                   totalSize, maxObjectSize));
  r.BucketName = std::move(bucket);
  r.Key = std::move(object);
  return NewErrorResponse(std::move(r));
}

// The minimum in the text is fixed at 0B, so the message fits negative sizes: a totalSize of -1 is
// reported as below 0B.
rt::Error ErrEntityTooSmall(int64_t totalSize, std::string bucket, std::string object) {
  auto r = ClientError(400, "EntityTooSmall",
                       fmt::format("Your proposed upload size \u2018{}\u2019 is below the minimum allowed object size "
                                   "\u20180B\u2019 for single PUT operation.",
                                   totalSize));
  r.BucketName = std::move(bucket);
  r.Key = std::move(object);
  return NewErrorResponse(std::move(r));
}

// Reports a reader that delivered a different amount than declared, for example 3 bytes read for a
// size of 5.
rt::Error ErrUnexpectedEOF(int64_t totalRead, int64_t totalSize, std::string bucket, std::string object) {
  auto r = ClientError(400, "UnexpectedEOF",
                       fmt::format("Data read \u2018{}\u2019 is not equal to the size \u2018{}\u2019 of the input Reader.",
                                   totalRead, totalSize));
  r.BucketName = std::move(bucket);
  r.Key = std::move(object);
  return NewErrorResponse(std::move(r));
}

// Shares its code with ErrInvalidArgument but records the bucket and sets no request ID, so Code
// alone does not tell the two apart.
rt::Error ErrTransferAccelerationBucket(std::string bucket) {
  auto r = ClientError(400, "InvalidArgument",
                       "The name of the bucket used for Transfer Acceleration must be DNS-compliant and must not "
                       "contain periods \u2018.\u2019.");
  r.BucketName = std::move(bucket);
  return NewErrorResponse(std::move(r));
}

// Uses 501 instead of the 400 of the other local errors, so callers can tell an unsupported
// operation from a bad argument by status as well as by code.
rt::Error ErrAPINotSupported(std::string message) {
  auto r = ClientError(501, "APINotSupported", std::move(message));
  r.RequestID = "s3client";
  return NewErrorResponse(std::move(r));
}

}  // namespace tulvo::s3client

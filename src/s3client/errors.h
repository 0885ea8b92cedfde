// The one error record of the S3 client: what the server answered, or what
// the client found before sending. Callers branch on Code.
#pragma once

#include <cstdint>
#include <string>

#include "rt/error.h"
#include "s3client/http/message.h"

namespace tulvo::s3client {

struct ErrorResponse {
  std::string XMLName;
  std::string Code;
  std::string Message;
  std::string BucketName;
  std::string Key;
  std::string RequestID;
  std::string HostID;
  std::string Region;
  int StatusCode = 0;
  http::Header Headers;

  // Message, else the standard message of Code, else "Error response code X.".
  std::string Error() const;
};

// An error holding the record (its text is the record's Error()).
rt::Error NewErrorResponse(ErrorResponse r);
// The record an error holds, or an empty one.
ErrorResponse ToErrorResponse(const rt::Error& err);
// The standard message of a code, "" when it has none.
std::string StandardMessage(const std::string& code);

// Reads an Error document (root "Error") into out.
rt::Error decodeErrorXML(rt::Reader& body, ErrorResponse* out);

// Consumes the response body. A null response gives an invalid-argument error.
rt::Error httpRespToErrorResponse(http::Response* resp, const std::string& bucketName, const std::string& objectName);

rt::Error ErrInvalidArgument(std::string message);
rt::Error ErrEntityTooLarge(int64_t totalSize, int64_t maxObjectSize, std::string bucket, std::string object);
rt::Error ErrEntityTooSmall(int64_t totalSize, std::string bucket, std::string object);
rt::Error ErrUnexpectedEOF(int64_t totalRead, int64_t totalSize, std::string bucket, std::string object);
rt::Error ErrTransferAccelerationBucket(std::string bucket);
rt::Error ErrAPINotSupported(std::string message);

inline constexpr const char* kReportIssue =
    "Please report this issue at https://github.com/dovra/tulvo-sync/issues.";

}  // namespace tulvo::s3client

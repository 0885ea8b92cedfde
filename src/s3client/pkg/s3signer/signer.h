// AWS request signing: Signature Version 4 (header and presigned forms, the
// POST policy signature), Version 2, and the streaming (aws-chunked) form of
// Version 4. Signers change the request they are given in place: headers and
// the query they rewrite are what goes on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "rt/io.h"
#include "rt/time.h"
#include "s3client/http/message.h"

namespace tulvo::s3client::s3signer {

inline constexpr std::string_view kSignV4Algorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view kEmptySHA256Hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Canonical header names that a signature leaves out.
using HeaderSet = std::set<std::string, std::less<>>;
const HeaderSet& V4IgnoredHeaders();         // Authorization, Content-Type, Content-Length, User-Agent
const HeaderSet& IgnoredStreamingHeaders();  // Authorization, User-Agent, Content-Type

// ---- Version 4 ------------------------------------------------------------

// Adds X-Amz-Date, X-Amz-Security-Token (with a token) and Authorization;
// rewrites the query into its canonical form. Empty keys leave the request
// as it was.
http::Request& SignV4(http::Request& req, std::string_view accessKey, std::string_view secretKey,
                      std::string_view sessionToken, std::string_view location, rt::Time now = rt::Now());
// The signature travels in the query, X-Amz-Signature last.
http::Request& PreSignV4(http::Request& req, std::string_view accessKey, std::string_view secretKey,
                         std::string_view sessionToken, std::string_view location, int64_t expires,
                         rt::Time now = rt::Now());
std::string PostPresignSignatureV4(std::string_view policyBase64, rt::Time t, std::string_view secretKey,
                                   std::string_view location);

std::string GetCredential(std::string_view accessKey, std::string_view location, rt::Time t);
std::string GetScope(std::string_view location, rt::Time t);
std::string GetSigningKey(std::string_view secret, std::string_view location, rt::Time t);
std::string GetSignature(std::string_view signingKey, std::string_view stringToSign);
std::string GetCanonicalRequest(http::Request& req, const HeaderSet& ignored, std::string_view hashedPayload);
std::string GetCanonicalHeaders(const http::Request& req, const HeaderSet& ignored);
std::string GetSignedHeaders(const http::Request& req, const HeaderSet& ignored);
std::string GetHashedPayload(const http::Request& req);
std::string GetStringToSignV4(rt::Time t, std::string_view location, std::string_view canonicalRequest);
std::string GetHostAddr(const http::Request& req);
// The query in canonical form: keys in byte order, the values of a key
// sorted, "%20" for spaces.
std::string CanonicalQuery(std::string_view rawQuery);

std::string FormatAmzDate(rt::Time t);  // 20130524T000000Z
std::string FormatYYYYMMDD(rt::Time t);
std::string FormatHTTPDate(rt::Time t);  // Sun, 20 Dec 2026 04:47:49 GMT

// ---- Version 2 ------------------------------------------------------------

http::Request& SignV2(http::Request& req, std::string_view accessKey, std::string_view secretKey, bool virtualHost,
                      rt::Time now = rt::Now());
http::Request& PreSignV2(http::Request& req, std::string_view accessKey, std::string_view secretKey,
                         int64_t expires, bool virtualHost, rt::Time now = rt::Now());
std::string PostPresignSignatureV2(std::string_view policyBase64, std::string_view secretKey);
std::string StringToSignV2(const http::Request& req, bool virtualHost);
std::string PreStringToSignV2(const http::Request& req, bool virtualHost);

// ---- Streaming Version 4 --------------------------------------------------

inline constexpr int64_t kPayloadChunkSize = 65536;

// The framed length of a payload of dataLen bytes in chunks of chunkSize.
int64_t GetStreamLength(int64_t dataLen, int64_t chunkSize);

// Frames and signs the wrapped body chunk by chunk; owns it and closes it
// (when it can be closed) in Close.
class StreamingReader final : public rt::ReadCloser {
 public:
  StreamingReader(std::shared_ptr<rt::Reader> body, std::string accessKey, std::string secretKey,
                  std::string sessionToken, std::string region, int64_t contentLen, rt::Time reqTime,
                  std::string seedSignature);
  rt::IOResult Read(std::span<char> p) override;
  rt::Error Close() override;

 private:
  void SignChunk(size_t n);

  std::string accessKeyID_, secretAccessKey_, sessionToken_, region_;
  std::string prevSignature_;
  int64_t contentLen_;
  std::shared_ptr<rt::Reader> base_;
  int64_t bytesRead_ = 0;
  std::string buf_;
  size_t bufPos_ = 0;
  std::string chunkBuf_;
  size_t chunkBufLen_ = 0;
  bool done_ = false;
  rt::Time reqTime_;
  int64_t chunkNum_ = 1;
  int64_t totalChunks_;
  int64_t lastChunkSize_;
};

// Sets the streaming headers, the seed signature in Authorization, the
// framed content length, and replaces the body with a StreamingReader.
http::Request& StreamingSignV4(http::Request& req, std::string_view accessKey, std::string_view secretKey,
                               std::string_view sessionToken, std::string_view region, int64_t dataLen,
                               rt::Time reqTime);

}  // namespace tulvo::s3client::s3signer

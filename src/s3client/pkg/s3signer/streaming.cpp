#include <fmt/format.h>

#include "s3client/pkg/s3signer/digest.h"
#include "s3client/pkg/s3signer/signer.h"

namespace tulvo::s3client::s3signer {
namespace {

constexpr int64_t kChunkSigConstLen = 17;  // ";chunk-signature="
constexpr int64_t kSignatureStrLen = 64;
constexpr int64_t kCrlfLen = 2;

int64_t HexDigits(int64_t n) { return static_cast<int64_t>(fmt::format("{:x}", n).size()); }

int64_t GetSignedChunkLength(int64_t chunkDataSize) {
  return HexDigits(chunkDataSize) + kChunkSigConstLen + kSignatureStrLen + kCrlfLen + chunkDataSize + kCrlfLen;
}

std::string BuildChunkSignature(std::string_view chunkData, rt::Time reqTime, std::string_view region,
                                std::string_view previousSignature, std::string_view secretKey) {
  std::string sts = "AWS4-HMAC-SHA256-PAYLOAD\n" + FormatAmzDate(reqTime) + "\n" + GetScope(region, reqTime) + "\n" +
                    std::string(previousSignature) + "\n" + std::string(kEmptySHA256Hex) + "\n" +
                    HexEncode(Sum256(chunkData));
  return GetSignature(GetSigningKey(secretKey, region, reqTime), sts);
}

}  // namespace

int64_t GetStreamLength(int64_t dataLen, int64_t chunkSize) {
  if (dataLen <= 0) return 0;
  int64_t chunks = dataLen / chunkSize;
  int64_t remaining = dataLen % chunkSize;
  int64_t length = chunks * GetSignedChunkLength(chunkSize);
  if (remaining > 0) length += GetSignedChunkLength(remaining);
  return length + GetSignedChunkLength(0);
}

StreamingReader::StreamingReader(std::shared_ptr<rt::Reader> body, std::string accessKey, std::string secretKey,
                                 std::string sessionToken, std::string region, int64_t contentLen, rt::Time reqTime,
                                 std::string seedSignature)
    : accessKeyID_(std::move(accessKey)),
      secretAccessKey_(std::move(secretKey)),
      sessionToken_(std::move(sessionToken)),
      region_(std::move(region)),
      prevSignature_(std::move(seedSignature)),
      contentLen_(contentLen),
      base_(std::move(body)),
      chunkBuf_(kPayloadChunkSize, '\0'),
      reqTime_(reqTime),
      totalChunks_((contentLen + kPayloadChunkSize - 1) / kPayloadChunkSize + 1),
      lastChunkSize_(contentLen % kPayloadChunkSize) {}

void StreamingReader::SignChunk(size_t n) {
  std::string_view data(chunkBuf_.data(), n);
  std::string sig = BuildChunkSignature(data, reqTime_, region_, prevSignature_, secretAccessKey_);
  prevSignature_ = sig;
  if (bufPos_ > 0) {
    buf_.erase(0, bufPos_);
    bufPos_ = 0;
  }
  buf_ += fmt::format("{:x};chunk-signature={}\r\n", n, sig);
  buf_.append(data);
  buf_ += "\r\n";
  chunkBufLen_ = 0;
  ++chunkNum_;
}

rt::IOResult StreamingReader::Read(std::span<char> p) {
  if (!done_ && buf_.size() - bufPos_ < p.size()) {
    chunkBufLen_ = 0;
    while (true) {
      auto r = base_ ? base_->Read(std::span<char>(chunkBuf_.data() + chunkBufLen_, chunkBuf_.size() - chunkBufLen_))
                     : rt::IOResult{0, rt::ErrEOF()};
      if (r.n > 0) {
        chunkBufLen_ += r.n;
        bytesRead_ += static_cast<int64_t>(r.n);
        if (chunkBufLen_ == chunkBuf_.size() ||
            (chunkNum_ == totalChunks_ - 1 && static_cast<int64_t>(chunkBufLen_) == lastChunkSize_)) {
          SignChunk(chunkBufLen_);
          break;
        }
      }
      if (r.err == rt::ErrEOF()) {
        done_ = true;
        if (bytesRead_ != contentLen_) return {0, rt::ErrUnexpectedEOF()};
        // A short last chunk still waits in the buffer when the body ended
        // before reaching the expected size of the chunk.
        if (chunkBufLen_ > 0) SignChunk(chunkBufLen_);
        SignChunk(0);
        break;
      }
      if (!r.err.ok()) return {0, r.err};
    }
  }
  size_t avail = buf_.size() - bufPos_;
  if (avail == 0) {
    if (p.empty()) return {0, {}};
    return {0, rt::ErrEOF()};
  }
  size_t n = std::min(avail, p.size());
  std::copy_n(buf_.data() + bufPos_, n, p.data());
  bufPos_ += n;
  if (bufPos_ == buf_.size()) {
    buf_.clear();
    bufPos_ = 0;
  }
  return {n, {}};
}

rt::Error StreamingReader::Close() {
  if (auto* c = dynamic_cast<rt::Closer*>(base_.get())) return c->Close();
  return {};
}

http::Request& StreamingSignV4(http::Request& req, std::string_view accessKey, std::string_view secretKey,
                               std::string_view sessionToken, std::string_view region, int64_t dataLen,
                               rt::Time reqTime) {
  req.Header.Set("X-Amz-Content-Sha256", std::string(kStreamingPayload));
  if (!sessionToken.empty()) req.Header.Set("X-Amz-Security-Token", std::string(sessionToken));
  req.Header.Set("X-Amz-Date", FormatAmzDate(reqTime));
  // An empty payload still sends its final chunk; give it a length so that
  // it is not sent with chunked transfer encoding on top of the framing.
  req.ContentLength = dataLen == 0 ? GetSignedChunkLength(0) : GetStreamLength(dataLen, kPayloadChunkSize);
  req.Header.Set("x-amz-decoded-content-length", std::to_string(dataLen));

  std::string canonical = GetCanonicalRequest(req, IgnoredStreamingHeaders(), kStreamingPayload);
  std::string sts = GetStringToSignV4(reqTime, region, canonical);
  std::string seed = GetSignature(GetSigningKey(secretKey, region, reqTime), sts);
  req.Header.Set("Authorization",
                 fmt::format("{} Credential={}/{},SignedHeaders={},Signature={}", kSignV4Algorithm, accessKey,
                             GetScope(region, reqTime), GetSignedHeaders(req, IgnoredStreamingHeaders()), seed));
  req.Body = std::make_shared<StreamingReader>(req.Body, std::string(accessKey), std::string(secretKey),
                                               std::string(sessionToken), std::string(region), dataLen, reqTime, seed);
  return req;
}

}  // namespace tulvo::s3client::s3signer

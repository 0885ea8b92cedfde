// Descriptors of server-side copies: the object made and the object read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"
#include "s3client/http/message.h"
#include "s3client/pkg/encrypt/encrypt.h"

namespace tulvo::s3client {

class Client;

struct DestinationInfo {
  std::string bucket;
  std::string object;
  std::shared_ptr<encrypt::ServerSide> encryption;
  // Without the "x-amz-meta-" prefix; empty keeps the source's metadata.
  std::map<std::string, std::string> userMetadata;

  // Null when there is no metadata to set.
  std::unique_ptr<std::map<std::string, std::string>> getUserMetaHeadersMap(bool withCopyDirectiveHeader) const;
};

rt::Result<DestinationInfo> NewDestinationInfo(const std::string& bucket, const std::string& object,
                                               std::shared_ptr<encrypt::ServerSide> sse,
                                               const std::map<std::string, std::string>& userMeta);

struct SourceProps {
  int64_t size = 0;
  std::string etag;
  std::map<std::string, std::string> userMeta;
};

struct SourceInfo {
  std::string bucket;
  std::string object;
  int64_t start = -1;  // -1: the whole object
  int64_t end = 0;     // inclusive
  std::shared_ptr<encrypt::ServerSide> encryption;
  // Sent with every copy request from this source; copies of the record
  // share it.
  std::shared_ptr<http::Header> Headers = std::make_shared<http::Header>();

  rt::Error SetRange(int64_t start, int64_t end);
  rt::Error SetMatchETagCond(const std::string& etag);
  rt::Error SetMatchETagExceptCond(const std::string& etag);
  rt::Error SetModifiedSinceCond(std::optional<rt::Time> t);
  rt::Error SetUnmodifiedSinceCond(std::optional<rt::Time> t);
  rt::Result<SourceProps> getProps(Client& c) const;
};

// The error of a 200 answer whose body is an Error document (none for
// another body, which lands in *body).
rt::Error errorInSuccess(http::Response& resp, const std::string& bucket, const std::string& object,
                         std::string* body);
// Reads n bytes from a progress receiver and drops them; its errors are
// ignored.
void discardProgress(rt::Reader& progress, int64_t n);

// Object composition: every source but the last at least absMinPartSize;
// sources are cut into even parts of at most copyPartSizeLimit.
inline constexpr int64_t absMinPartSize = int64_t{5} << 20;
inline constexpr int64_t copyPartSizeLimit = (int64_t{5} << 40) / (10000 - 1);
int64_t partsRequired(int64_t size);
// First and last byte (inclusive) of each part of a source's size bytes.
struct EvenSplits {
  std::vector<int64_t> startIndex, endIndex;
};
EvenSplits calculateEvenSplits(int64_t size, const struct SourceInfo& src);

SourceInfo NewSourceInfo(const std::string& bucket, const std::string& object,
                         std::shared_ptr<encrypt::ServerSide> sse);

}  // namespace tulvo::s3client

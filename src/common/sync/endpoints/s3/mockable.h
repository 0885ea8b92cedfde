// The S3 operations the bucket endpoint needs, as an interface: the S3
// client behind it in the agent, an in-memory store in tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"
#include "s3client/copy.h"
#include "s3client/object.h"
#include "s3client/put.h"

namespace tulvo::s3 {

struct BucketInfo {
  std::string Name;
  rt::Time CreationDate{};
};

// One bucket notification record, with the fields the watcher reads.
struct NotificationEvent {
  std::string EventName;
  std::string EventTime;
  std::map<std::string, std::string> RequestParameters;
  std::string Key;  // URL-encoded in query form, as the service sends it
  int64_t Size = 0;
  std::string ETag;
  std::string SourceHost;
  std::string SourcePort;
  std::string SourceUserAgent;
};

struct NotificationInfo {
  std::vector<NotificationEvent> Records;
  rt::Error Err;
};

// The multipart requests a server-side copy in parts needs.
class MultipartCore {
 public:
  virtual ~MultipartCore() = default;
  virtual rt::Result<std::string> NewMultipartUpload(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                                     const s3client::PutObjectOptions& opts) = 0;
  // Copies [offset, offset+length) of the source into part partID (from 1).
  virtual rt::Result<s3client::CompletePart> CopyObjectPart(const rt::Context& ctx, const std::string& srcBucket,
                                                            const std::string& srcKey, const std::string& dstBucket,
                                                            const std::string& dstKey, const std::string& uploadID, int partID,
                                                            int64_t offset, int64_t length,
                                                            const std::map<std::string, std::string>& metadata) = 0;
  virtual rt::Error CompleteMultipartUpload(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                            const std::string& uploadID, const std::vector<s3client::CompletePart>& parts) = 0;
  virtual rt::Error AbortMultipartUpload(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                         const std::string& uploadID) = 0;
};

// Ending the context given to a request ends it, a retry's wait included.
class MockableS3 {
 public:
  virtual ~MockableS3() = default;
  // One server-side copy request.
  virtual rt::Error CopyObject(const rt::Context& ctx, const s3client::DestinationInfo& dst, const s3client::SourceInfo& src) = 0;
  // Errors of a missing object may come at the first read; the reads of the
  // body run under ctx too.
  virtual rt::Result<std::shared_ptr<rt::ReadCloser>> GetObject(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                                                const s3client::GetObjectOptions& opts) = 0;
  virtual rt::Result<std::vector<BucketInfo>> ListBuckets(const rt::Context& ctx) = 0;
  // Every object whose key begins with prefix, in key order (one level with
  // "/" as delimiter unless recursive); an error comes as an item with Err
  // set, then the channel closes. Closing done stops the listing; ending
  // ctx also ends a page request or a retry's wait under way.
  virtual rt::Chan<s3client::ObjectInfo> ListObjectsV2(const std::string& bucket, const std::string& prefix, bool recursive,
                                                       rt::Chan<rt::Unit> done, const rt::Context& ctx) = 0;
  // Bucket notifications until done closes or the listening fails (a last
  // record carries the error).
  virtual rt::Chan<NotificationInfo> ListenBucketNotification(const std::string& bucket, const std::string& prefix,
                                                              const std::string& suffix, const std::vector<std::string>& events,
                                                              rt::Chan<rt::Unit> done) = 0;
  // Size -1 when unknown. Ending ctx fails the upload.
  virtual s3client::UploadResult PutObject(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                           std::shared_ptr<rt::Reader> reader, int64_t size,
                                           const s3client::PutObjectOptions& opts) = 0;
  virtual rt::Error RemoveObject(const rt::Context& ctx, const std::string& bucket, const std::string& key) = 0;
  virtual rt::Result<s3client::ObjectInfo> StatObject(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                                      const s3client::StatObjectOptions& opts) = 0;
  // The multipart requests of the concrete S3 client; null when there are
  // none behind this interface.
  virtual std::shared_ptr<MultipartCore> Core() = 0;
};

// Large objects are copied in parts of ranges of the source, up to 15 parts
// at a time; no content passes through the program. A failed part or a
// failed completion aborts the upload. progress (may be null) is read by
// the size of each copied part.
rt::Error CopyObjectMultipart(const rt::Context& ctx, MultipartCore& core, const s3client::ObjectInfo& src,
                              const std::string& srcBucket, const std::string& srcKey, const std::string& dstBucket,
                              const std::string& dstKey, const std::map<std::string, std::string>* metadata,
                              const std::shared_ptr<rt::Reader>& progress);

// Parts of a copy of size bytes: the smallest multiple of 64 MiB that keeps
// the count within 10000.
struct CopyPartPlan {
  int64_t partSize = 0;
  int64_t partCount = 0;
  int64_t lastPartSize = 0;
};
CopyPartPlan PlanCopyParts(int64_t size);

}  // namespace tulvo::s3

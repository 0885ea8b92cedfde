// The S3 client: one object per endpoint and key pair, shared by every
// operation. Settings are changed right after construction, before the
// client is shared; the endpoint, credentials, HTTP transport, bucket
// location cache and jitter source are shared and guarded on their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rt/chan.h"

#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"
#include "rt/url.h"
#include "s3client/errors.h"
#include "s3client/http/message.h"
#include "s3client/bucket.h"
#include "s3client/copy.h"
#include "s3client/listen.h"
#include "s3client/listing.h"
#include "s3client/notification.h"
#include "s3client/object.h"
#include "s3client/put.h"
#include "s3client/select.h"
#include "s3client/pkg/credentials/credentials.h"

namespace tulvo::s3client {

enum class BucketLookupType : int { BucketLookupAuto = 0, BucketLookupDNS = 1, BucketLookupPath = 2 };
using enum BucketLookupType;

inline constexpr const char* kLibraryName = "tulvo-s3client";
inline constexpr const char* kLibraryVersion = "v6.0.11";
// "S3Client (linux; amd64) tulvo-s3client/v6.0.11"
std::string LibraryUserAgent();

// Bucket name to region; no expiry, removed only when a bucket is removed.
class BucketLocationCache {
 public:
  struct Entry {
    std::string region;
    bool found = false;
  };
  Entry Get(const std::string& bucket) const;
  void Set(const std::string& bucket, std::string region);
  void Delete(const std::string& bucket);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> items_;
};

// A 63-bit generator shared by concurrent retry timers.
class LockedRandSource {
 public:
  explicit LockedRandSource(int64_t seed) : src_(static_cast<uint64_t>(seed)) {}
  int64_t Int63();
  void Seed(int64_t seed);
  double Float64();  // uniform in [0, 1)

 private:
  std::mutex lk_;
  std::mt19937_64 src_;
};

// The whole description of one request.
struct RequestMetadata {
  bool presignURL = false;
  std::string bucketName;
  std::string objectName;
  rt::url::Values queryValues;
  http::Header customHeader;
  int64_t expires = 0;
  std::string bucketLocation;
  std::shared_ptr<rt::Reader> contentBody;
  // 0: no body; negative: unknown length, sent chunked.
  int64_t contentLength = 0;
  std::string contentMD5Base64;
  std::string contentSHA256Hex;
};

// Attempts, back-off unit and cap of executeMethod (injectable so tests need
// not wait minutes).
struct RetrySettings {
  int maxRetry = 10;
  rt::Duration unit = std::chrono::seconds(1);
  rt::Duration cap = std::chrono::seconds(30);
};

struct ExecuteResult {
  std::shared_ptr<http::Response> resp;
  rt::Error err;
};

struct PresignResult {
  rt::url::URL url;
  rt::Error err;
};

// One failure of a multi-object delete; no name when a whole batch failed.
struct RemoveObjectError {
  std::string ObjectName;
  rt::Error Err;
};

struct GetObjectResult {
  std::shared_ptr<rt::ReadCloser> body;
  ObjectInfo info;
};

class PostPolicy;
struct PostPolicyResult {
  rt::url::URL url;
  std::shared_ptr<std::map<std::string, std::string>> formData;
  rt::Error err;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Static V4 keys; Google Cloud Storage is signed V2, Amazon S3 V4, others
  // by the keys' own type.
  static rt::Result<std::shared_ptr<Client>> New(const std::string& endpoint, const std::string& accessKeyID,
                                                 const std::string& secretAccessKey, bool secure);
  // Always signed V4.
  static rt::Result<std::shared_ptr<Client>> NewV4(const std::string& endpoint, const std::string& accessKeyID,
                                                   const std::string& secretAccessKey, bool secure);
  static rt::Result<std::shared_ptr<Client>> privateNew(const std::string& endpoint,
                                                        std::shared_ptr<credentials::Credentials> creds, bool secure,
                                                        const std::string& region, BucketLookupType lookup);

  // ---- settings (before the client is shared) ----
  void SetAppInfo(const std::string& appName, const std::string& appVersion);
  void SetCustomTransport(std::shared_ptr<http::Transport> transport);
  // Every exchange is dumped to out (standard output when null); secrets are
  // redacted.
  void TraceOn(std::shared_ptr<rt::Writer> out = nullptr);
  void TraceOff();
  void SetS3TransferAccelerate(const std::string& accelerateEndpoint);
  void SetRetrySettings(RetrySettings s) { retry_ = s; }
  const RetrySettings& GetRetrySettings() const { return retry_; }
  void SetOverrideSignerType(credentials::SignatureType t) { overrideSignerType_ = t; }
  void SetBucketLookup(BucketLookupType t) { lookup_ = t; }

  // ---- read-only views ----
  rt::url::URL EndpointURL() const;
  credentials::SignatureType OverrideSignerType() const { return overrideSignerType_; }
  const std::string& Region() const { return region_; }
  bool Secure() const { return secure_; }
  const std::string& S3AccelerateEndpoint() const { return s3AccelerateEndpoint_; }
  BucketLocationCache& BucketLocCache() const { return *bucketLocCache_; }
  const std::shared_ptr<credentials::Credentials>& CredsProvider() const { return credsProvider_; }

  // ---- bucket location ----
  rt::Result<std::string> GetBucketLocation(const std::string& bucketName);
  // The look-up a request makes first runs under that request's context.
  rt::Result<std::string> getBucketLocation(const std::string& bucketName, const rt::Context& ctx = rt::Background());
  rt::Result<std::shared_ptr<http::Request>> getBucketLocationRequest(const std::string& bucketName);

  // ---- presigned requests and POST policies ----
  PresignResult PresignedGetObject(const std::string& bucketName, const std::string& objectName,
                                   rt::Duration expires, const rt::url::Values& reqParams = {});
  PresignResult PresignedHeadObject(const std::string& bucketName, const std::string& objectName,
                                    rt::Duration expires, const rt::url::Values& reqParams = {});
  PresignResult PresignedPutObject(const std::string& bucketName, const std::string& objectName,
                                   rt::Duration expires);
  PresignResult Presign(const std::string& method, const std::string& bucketName, const std::string& objectName,
                        rt::Duration expires, const rt::url::Values& reqParams = {});
  // Adds the signing conditions to the policy and answers its own form data.
  PostPolicyResult PresignedPostPolicy(PostPolicy& p);

  // ---- objects: reads and stats ----
  rt::Result<std::shared_ptr<Object>> GetObject(const std::string& bucketName, const std::string& objectName,
                                                GetObjectOptions opts = {});
  rt::Result<std::shared_ptr<Object>> GetObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                                           const std::string& objectName, GetObjectOptions opts = {});
  rt::Result<std::shared_ptr<Object>> getObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                                           const std::string& objectName, GetObjectOptions opts);
  // One GET; the caller owns and closes the body.
  rt::Result<GetObjectResult> getObject(const rt::Context& ctx, const std::string& bucketName,
                                        const std::string& objectName, const GetObjectOptions& opts);
  rt::Result<ObjectInfo> StatObject(const std::string& bucketName, const std::string& objectName,
                                    const StatObjectOptions& opts = {});
  rt::Result<ObjectInfo> statObject(const rt::Context& ctx, const std::string& bucketName,
                                    const std::string& objectName, const StatObjectOptions& opts);
  // Downloads into filePath through "<filePath><ETag>.part.s3client" (the
  // ETag with only letters, digits, '-' and '_' kept), which a later call
  // for the same version resumes; filePath is replaced only once every
  // byte is in. Folders on the way are made owner-only.
  rt::Error FGetObject(const std::string& bucketName, const std::string& objectName, const std::string& filePath,
                       GetObjectOptions opts = {});
  rt::Error FGetObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                  const std::string& objectName, const std::string& filePath,
                                  GetObjectOptions opts = {});
  rt::Error fGetObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                  const std::string& objectName, const std::string& filePath, GetObjectOptions opts);
  // A missing bucket is false without an error; other refusals are errors.
  rt::Result<bool> BucketExists(const std::string& bucketName);

  // ---- uploads ----
  // Below 64 MiB in one request; larger or unknown sizes in parts.
  UploadResult PutObject(const std::string& bucketName, const std::string& objectName,
                         std::shared_ptr<rt::Reader> reader, int64_t objectSize, PutObjectOptions opts = {});
  UploadResult PutObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                    const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                    int64_t objectSize, PutObjectOptions opts = {});
  // A local file (its size when opened); the content type by its
  // extension unless the options give one.
  UploadResult FPutObject(const std::string& bucketName, const std::string& objectName, const std::string& filePath,
                          PutObjectOptions opts = {});
  UploadResult FPutObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                     const std::string& objectName, const std::string& filePath,
                                     PutObjectOptions opts = {});
  UploadResult putObjectCommon(const rt::Context& ctx, const std::string& bucketName, const std::string& objectName,
                               std::shared_ptr<rt::Reader> reader, int64_t size, const PutObjectOptions& opts);
  // One request, streamed, no digests of the body.
  UploadResult putObjectNoChecksum(const rt::Context& ctx, const std::string& bucketName,
                                   const std::string& objectName, std::shared_ptr<rt::Reader> reader, int64_t size,
                                   const PutObjectOptions& opts);
  rt::Result<ObjectInfo> putObjectDo(const rt::Context& ctx, const std::string& bucketName,
                                     const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                     const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                                     const PutObjectOptions& opts);

  // ---- the multipart strategies ----
  // Each starts an upload and aborts it on any error after the start
  // (in-flight parts stopped and their workers joined first); the count is
  // the bytes of the parts uploaded. Signature V2 entry: buffered parts,
  // falling back to one request when the service refuses to start a
  // multipart upload.
  UploadResult putObjectMultipart(const rt::Context& ctx, const std::string& bucketName,
                                  const std::string& objectName, std::shared_ptr<rt::Reader> reader, int64_t size,
                                  const PutObjectOptions& opts);
  // Parts read into one buffer that grows up to the part size (576 MiB).
  UploadResult putObjectMultipartNoStream(const rt::Context& ctx, const std::string& bucketName,
                                          const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                          const PutObjectOptions& opts);
  // The same for an unknown size; an empty input is one empty part.
  UploadResult putObjectMultipartStreamNoLength(const rt::Context& ctx, const std::string& bucketName,
                                                const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                                const PutObjectOptions& opts);
  // Known size: positioned reads by a fixed pool of NumThreads workers for
  // an open file, else parts streamed one after the other; with the same
  // fall-back as putObjectMultipart.
  UploadResult putObjectMultipartStream(const rt::Context& ctx, const std::string& bucketName,
                                        const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                        int64_t size, const PutObjectOptions& opts);
  UploadResult putObjectMultipartStreamFromReadAt(const rt::Context& ctx, const std::string& bucketName,
                                                  const std::string& objectName, std::shared_ptr<rt::ReaderAt> reader,
                                                  int64_t size, const PutObjectOptions& opts);
  // Each part is sent once: a stream cannot be read again for a retry.
  UploadResult putObjectMultipartStreamNoChecksum(const rt::Context& ctx, const std::string& bucketName,
                                                  const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                                  int64_t size, const PutObjectOptions& opts);

  // How the strategies cut an upload; more input than maxSize is an error.
  struct MultipartPlan {
    int64_t totalPartsCount = 0;
    int64_t partSize = 0;
    int64_t lastPartSize = 0;
    int64_t maxSize = 0;
  };
  struct MultipartOutcome {
    int64_t n = 0;
    rt::Error err;
    bool started = false;  // an upload was started (and so aborted on err)
  };
  // The strategies with their cut given, so that tests can use small parts.
  MultipartOutcome uploadBuffered(const rt::Context& ctx, const std::string& bucketName,
                                  const std::string& objectName, const std::shared_ptr<rt::Reader>& reader,
                                  const PutObjectOptions& opts, const MultipartPlan& plan, bool emptyFirstPart);
  MultipartOutcome uploadFromReadAt(const rt::Context& ctx, const std::string& bucketName,
                                    const std::string& objectName, const std::shared_ptr<rt::ReaderAt>& reader,
                                    const PutObjectOptions& opts, const MultipartPlan& plan);
  MultipartOutcome uploadStreamed(const rt::Context& ctx, const std::string& bucketName,
                                  const std::string& objectName, const std::shared_ptr<rt::Reader>& reader,
                                  const PutObjectOptions& opts, const MultipartPlan& plan);

  // ---- the multipart protocol (no request here aborts an upload) ----
  rt::Result<std::string> newUploadID(const rt::Context& ctx, const std::string& bucketName,
                                      const std::string& objectName, const PutObjectOptions& opts);
  // A decoding error comes back with what was decoded.
  std::pair<InitiateMultipartUploadResult, rt::Error> initiateMultipartUpload(const rt::Context& ctx,
                                                                             const std::string& bucketName,
                                                                             const std::string& objectName,
                                                                             const PutObjectOptions& opts);
  rt::Result<ObjectPart> uploadPart(const rt::Context& ctx, const std::string& bucketName,
                                    const std::string& objectName, const std::string& uploadID,
                                    std::shared_ptr<rt::Reader> reader, int partNumber, const std::string& md5Base64,
                                    const std::string& sha256Hex, int64_t size,
                                    std::shared_ptr<encrypt::ServerSide> sse);
  // A 200 answer holding an Error document is that error.
  std::pair<CompleteMultipartUploadResult, rt::Error> completeMultipartUpload(
      const rt::Context& ctx, const std::string& bucketName, const std::string& objectName,
      const std::string& uploadID, const struct CompleteMultipartUpload& complete);

  // ---- server-side copy ----
  // The whole source in one request; a 200 answer carrying an Error
  // document is that error. With progress, the copied size is read from it
  // after success.
  rt::Error CopyObject(const DestinationInfo& dst, const SourceInfo& src);
  // Ending ctx ends the request and a retry's wait.
  rt::Error CopyObjectWithContext(const rt::Context& ctx, const DestinationInfo& dst, const SourceInfo& src);
  rt::Error CopyObjectWithProgress(const DestinationInfo& dst, const SourceInfo& src,
                                   std::shared_ptr<rt::Reader> progress);
  rt::Result<ObjectInfo> copyObjectDo(const rt::Context& ctx, const std::string& srcBucket,
                                      const std::string& srcObject, const std::string& destBucket,
                                      const std::string& destObject, const std::map<std::string, std::string>& metadata);

  // ---- composition ----
  // One object from the sources (each whole or a range), copied on the
  // server in parts; a single small whole source is one plain copy. The
  // sources' header sets keep the ETag condition, encryption and range
  // headers set here. A failure after the upload started aborts it.
  rt::Error ComposeObject(const DestinationInfo& dst, const std::vector<SourceInfo>& srcs);
  rt::Error ComposeObjectWithProgress(const DestinationInfo& dst, const std::vector<SourceInfo>& srcs,
                                      std::shared_ptr<rt::Reader> progress);
  // One part copied from a ready header set; the ETag as the server wrote
  // it. A 200 answer holding an Error document is that error.
  rt::Result<CompletePart> uploadPartCopy(const rt::Context& ctx, const std::string& bucket, const std::string& object,
                                          const std::string& uploadID, int partNumber, const http::Header& headers);
  // length bytes from startOffset (a negative length: the whole source).
  rt::Result<CompletePart> copyObjectPartDo(const rt::Context& ctx, const std::string& srcBucket,
                                            const std::string& srcObject, const std::string& destBucket,
                                            const std::string& destObject, const std::string& uploadID, int partID,
                                            int64_t startOffset, int64_t length,
                                            const std::map<std::string, std::string>& metadata);

  // ---- removal ----
  // Success only on 204.
  rt::Error RemoveObject(const std::string& bucketName, const std::string& objectName);
  rt::Error RemoveObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                    const std::string& objectName);
  rt::Error RemoveBucket(const std::string& bucketName);
  // Names are deleted in batches of 1000 by one background task; its
  // failures arrive on the returned queue (capacity 1), which closes after
  // the input was closed and drained. The caller reads it to the end.
  rt::Chan<RemoveObjectError> RemoveObjects(const std::string& bucketName, rt::Chan<std::string> objectsCh);
  rt::Chan<RemoveObjectError> RemoveObjectsWithContext(const rt::Context& ctx, const std::string& bucketName,
                                                       rt::Chan<std::string> objectsCh);
  // Aborts every unfinished upload of exactly this object, one after the
  // other; the first failure ends it.
  rt::Error RemoveIncompleteUpload(const std::string& bucketName, const std::string& objectName);
  rt::Error abortMultipartUpload(const rt::Context& ctx, const std::string& bucketName, const std::string& objectName,
                                 const std::string& uploadID);

  // ---- listings (listing.h) ----
  // Streams: one background task per call hands items over through a queue
  // of capacity 1 that it closes at the end; an item whose Err is set is the
  // last. Closing (or sending on) doneCh ends the task at its next hand-over.
  // A truncated page that would not move the listing on ends it with an
  // error item instead of asking for the same page again.
  rt::Result<std::vector<BucketInfo>> ListBuckets();
  rt::Result<std::vector<BucketInfo>> ListBucketsWithContext(const rt::Context& ctx);
  // Ending ctx ends a page request and a retry's wait at once; the stream
  // then closes after an error item.
  rt::Chan<ObjectInfo> ListObjects(const std::string& bucketName, const std::string& objectPrefix, bool recursive,
                                   rt::Chan<rt::Unit> doneCh = {}, const rt::Context& ctx = rt::Background());
  rt::Chan<ObjectInfo> ListObjectsV2(const std::string& bucketName, const std::string& objectPrefix, bool recursive,
                                     rt::Chan<rt::Unit> doneCh = {}, const rt::Context& ctx = rt::Background());
  // One page each; a decoding error comes back with what was decoded.
  std::pair<ListBucketResult, rt::Error> listObjectsQuery(const rt::Context& ctx, const std::string& bucketName,
                                                          const std::string& objectPrefix,
                                                          const std::string& objectMarker,
                                                          const std::string& delimiter, int64_t maxkeys);
  std::pair<ListBucketV2Result, rt::Error> listObjectsV2Query(const rt::Context& ctx, const std::string& bucketName,
                                                              const std::string& objectPrefix,
                                                              const std::string& continuationToken, bool fetchOwner,
                                                              const std::string& delimiter, int64_t maxkeys,
                                                              const std::string& startAfter);
  // Incomplete uploads with the sizes of their parts.
  rt::Chan<ObjectMultipartInfo> ListIncompleteUploads(const std::string& bucketName, const std::string& objectPrefix,
                                                      bool recursive, rt::Chan<rt::Unit> doneCh = {});
  rt::Chan<ObjectMultipartInfo> listIncompleteUploads(const std::string& bucketName, const std::string& objectPrefix,
                                                      bool recursive, bool aggregateSize, rt::Chan<rt::Unit> doneCh);
  std::pair<ListMultipartUploadsResult, rt::Error> listMultipartUploadsQuery(
      const rt::Context& ctx, const std::string& bucketName, const std::string& keyMarker,
      const std::string& uploadIDMarker, const std::string& prefix, const std::string& delimiter, int64_t maxUploads);
  std::pair<ListObjectPartsResult, rt::Error> listObjectPartsQuery(const rt::Context& ctx,
                                                                   const std::string& bucketName,
                                                                   const std::string& objectName,
                                                                   const std::string& uploadID,
                                                                   int64_t partNumberMarker, int64_t maxParts);
  // Every part by number, ETags without their quotes.
  rt::Result<std::map<int, ObjectPart>> listObjectParts(const std::string& bucketName, const std::string& objectName,
                                                        const std::string& uploadID);
  rt::Result<int64_t> getTotalMultipartSize(const std::string& bucketName, const std::string& objectName,
                                            const std::string& uploadID);
  // The incomplete uploads of exactly this object, in listing order.
  rt::Result<std::vector<std::string>> findUploadIDs(const std::string& bucketName, const std::string& objectName);

  // ---- bucket notifications (listen.h) ----
  // One background task keeps a listen request open on the bucket, opening
  // a new one (after a back-off of RetrySettings' unit and cap) whenever a
  // reply ends, and hands the records over through a queue of capacity 1.
  // Amazon and Google endpoints get one "APINotSupported" record. A failure
  // is one record with Err set, after which the queue closes. The done
  // signal and the end of ctx stop the task even while the bucket is quiet;
  // the context's end is reported as a last record when the queue has room.
  rt::Chan<NotificationInfo> ListenBucketNotification(const std::string& bucketName, const std::string& prefix,
                                                      const std::string& suffix,
                                                      const std::vector<std::string>& events,
                                                      rt::Chan<rt::Unit> doneCh = {});
  rt::Chan<NotificationInfo> ListenBucketNotificationWithContext(const rt::Context& ctx, const std::string& bucketName,
                                                                 const std::string& prefix, const std::string& suffix,
                                                                 const std::vector<std::string>& events,
                                                                 rt::Chan<rt::Unit> doneCh = {});

  // ---- bucket configuration (bucket.h, notification.h) and object ACLs ----
  // Without a location: the client's region, else "us-east-1"; the
  // location is cached once the bucket exists.
  rt::Error MakeBucket(const std::string& bucketName, const std::string& location = {});
  // An empty policy (lifecycle) removes it; a refused removal is an error.
  rt::Error SetBucketPolicy(const std::string& bucketName, const std::string& policy);
  rt::Error putBucketPolicy(const std::string& bucketName, const std::string& policy);
  rt::Error removeBucketPolicy(const std::string& bucketName);
  // A bucket without a policy (lifecycle, tags) reads as empty.
  rt::Result<std::string> GetBucketPolicy(const std::string& bucketName);
  // The bare request: a missing policy stays the server's error.
  rt::Result<std::string> getBucketPolicy(const std::string& bucketName);
  rt::Error SetBucketLifecycle(const std::string& bucketName, const std::string& lifecycle);
  rt::Result<std::string> GetBucketLifecycle(const std::string& bucketName);
  rt::Result<std::vector<Tag>> GetBucketTagging(const std::string& bucketName);
  rt::Result<BucketNotification> GetBucketNotification(const std::string& bucketName);
  rt::Error SetBucketNotification(const std::string& bucketName, const BucketNotification& bucketNotification);
  rt::Error RemoveAllBucketNotification(const std::string& bucketName);
  // The object's stat with its ACL as request headers: "X-Amz-Acl" for a
  // canned one, else the "X-Amz-Grant-*" entries.
  rt::Result<std::shared_ptr<ObjectInfo>> GetObjectACL(const std::string& bucketName, const std::string& objectName);

  // ---- select queries (select.h) ----
  // A POST with the query; on 200 the results come back at once and one
  // decoding task feeds them as the server's messages arrive. The request
  // lives under ctx until the stream ends or the results are closed.
  rt::Result<std::shared_ptr<SelectResults>> SelectObjectContent(const rt::Context& ctx, const std::string& bucketName,
                                                                 const std::string& objectName,
                                                                 const SelectObjectOptions& opts);

  // ---- the request path every operation takes ----
  // Builds, signs, sends and retries one request. A response that is not a
  // success comes back with its body in memory, readable from the start.
  ExecuteResult executeMethod(const rt::Context& ctx, const std::string& method, RequestMetadata metadata);
  rt::Result<std::shared_ptr<http::Request>> newRequest(const std::string& method, const RequestMetadata& metadata,
                                                        const rt::Context& ctx = rt::Background());
  // One exchange, with redirects re-signed for `location` (the request's
  // region; empty for the default).
  http::RoundTripResult Do(http::Request& req, const std::string& location = {});
  rt::Result<rt::url::URL> makeTargetURL(const std::string& bucketName, const std::string& objectName,
                                         const std::string& bucketLocation, bool isVirtualHostStyle,
                                         const rt::url::Values& queryValues) const;
  bool isVirtualHostStyleRequest(const rt::url::URL& url, const std::string& bucketName) const;
  void setUserAgent(http::Request& req) const;
  // The redirect check: refuses, or prepares `next` (copied headers, a new
  // signature).
  rt::Error redirectHeaders(http::Request& next, const std::vector<const http::Request*>& via,
                            const std::string& location);

 protected:
  // Made through the constructors above (or by a type that embeds a client).
  Client() = default;

 private:
  rt::Error copyObject(const rt::Context& ctx, const DestinationInfo& dst, const SourceInfo& src,
                       std::shared_ptr<rt::Reader> progress);
  UploadResult multipartOrSingle(const rt::Context& ctx, const std::string& bucketName,
                                 const std::string& objectName, const std::shared_ptr<rt::Reader>& reader,
                                 int64_t size, const PutObjectOptions& opts, const MultipartOutcome& r);
  MultipartOutcome bufferedUnknownSize(const rt::Context& ctx, const std::string& bucketName,
                                       const std::string& objectName, const std::shared_ptr<rt::Reader>& reader,
                                       const PutObjectOptions& opts, bool emptyFirstPart);
  MultipartOutcome finishMultipart(const rt::Context& ctx, const std::string& bucketName,
                                   const std::string& objectName, const std::string& uploadID,
                                   const std::map<int, ObjectPart>& parts, int64_t n);
  void abortUpload(const rt::Context& ctx, const std::string& bucketName, const std::string& objectName,
                   const std::string& uploadID);
  credentials::SignatureType EffectiveSignerType(const credentials::Value& v) const;
  rt::Error dumpHTTP(const http::Request& req, http::Response& resp);
  PresignResult presignURL(const std::string& method, const std::string& bucketName, const std::string& objectName,
                           rt::Duration expires, const rt::url::Values& reqParams);

  // Replaced as a whole; readers take a copy under the lock.
  struct EndpointHolder {
    mutable std::mutex mu;
    std::shared_ptr<const rt::url::URL> url;
  };
  std::shared_ptr<EndpointHolder> endpointURL_;
  std::shared_ptr<credentials::Credentials> credsProvider_;
  credentials::SignatureType overrideSignerType_ = credentials::SignatureDefault;
  std::string appName_, appVersion_;
  bool secure_ = false;
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<BucketLocationCache> bucketLocCache_;
  bool isTraceEnabled_ = false;
  std::shared_ptr<rt::Writer> traceOutput_;
  std::string s3AccelerateEndpoint_;
  std::string region_;
  std::shared_ptr<LockedRandSource> random_;
  BucketLookupType lookup_ = BucketLookupAuto;
  RetrySettings retry_;
};

// The ETag as it appears in a part file's name.
std::string partFileTag(const std::string& etag);

// Reads what is left of the body and closes it, so that the connection can
// serve later requests. A null response does nothing.
void closeResponse(http::Response* resp);

// Releases a response on every way out of a scope.
struct ResponseReleaser {
  std::shared_ptr<http::Response> resp;
  ~ResponseReleaser() { closeResponse(resp.get()); }
};

// The back-off before attempt n+1 (n from 0): unit*2^n capped, reduced by a
// random fraction r*jitter of itself.
rt::Duration retryBackoff(int n, rt::Duration unit, rt::Duration cap, double jitter, LockedRandSource& rnd);
bool isHTTPReqErrorRetryable(const rt::Error& err);
bool isS3CodeRetryable(const std::string& code);
bool isHTTPStatusRetryable(int status);
// "AWS **REDACTED**:**REDACTED**" for V2; the credential's key and the
// signature masked for V4.
std::string redactSignature(const std::string& authorization);
std::string getS3Endpoint(const std::string& region);
std::string getDefaultLocation(const rt::url::URL& u, const std::string& regionOverride);

}  // namespace tulvo::s3client

// The low-level face of the S3 client: single requests (one listing page,
// one upload or part upload, one completion) without streams or upload
// strategies, plus variants that run under the caller's context. A Core
// holds a client (made by NewCore, or an existing one set in Client) and
// nothing else; every other client operation is reached through it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "s3client/client.h"

namespace tulvo::s3client {

class Core {
 public:
  std::shared_ptr<s3client::Client> Client;

  s3client::Client* operator->() const { return Client.get(); }

  // One version-1 or version-2 page.
  std::pair<ListBucketResult, rt::Error> ListObjects(const std::string& bucket, const std::string& prefix,
                                                     const std::string& marker, const std::string& delimiter,
                                                     int64_t maxKeys) const;
  std::pair<ListBucketResult, rt::Error> ListObjectsWithContext(const rt::Context& ctx, const std::string& bucket,
                                                                const std::string& prefix, const std::string& marker,
                                                                const std::string& delimiter, int64_t maxKeys) const;
  std::pair<ListBucketV2Result, rt::Error> ListObjectsV2(const std::string& bucketName, const std::string& objectPrefix,
                                                         const std::string& continuationToken, bool fetchOwner,
                                                         const std::string& delimiter, int64_t maxkeys,
                                                         const std::string& startAfter) const;
  // The server-side copy request with these headers.
  rt::Result<ObjectInfo> CopyObject(const std::string& sourceBucket, const std::string& sourceObject,
                                    const std::string& destBucket, const std::string& destObject,
                                    const std::map<std::string, std::string>& metadata) const;
  // One part of an upload copied from length bytes of the source at
  // startOffset (a negative length: the whole source), with these headers.
  rt::Result<CompletePart> CopyObjectPart(const std::string& srcBucket, const std::string& srcObject,
                                          const std::string& destBucket, const std::string& destObject,
                                          const std::string& uploadID, int partID, int64_t startOffset, int64_t length,
                                          const std::map<std::string, std::string>& metadata) const;
  rt::Result<CompletePart> CopyObjectPartWithContext(const rt::Context& ctx, const std::string& srcBucket,
                                                     const std::string& srcObject, const std::string& destBucket,
                                                     const std::string& destObject, const std::string& uploadID,
                                                     int partID, int64_t startOffset, int64_t length,
                                                     const std::map<std::string, std::string>& metadata) const;
  // One upload request with the caller's digests; content headers of the
  // metadata become their options, the rest user metadata as spelled.
  rt::Result<ObjectInfo> PutObject(const std::string& bucket, const std::string& object,
                                   std::shared_ptr<rt::Reader> data, int64_t size, const std::string& md5Base64,
                                   const std::string& sha256Hex, const std::map<std::string, std::string>& metadata,
                                   std::shared_ptr<encrypt::ServerSide> sse) const;
  rt::Result<std::string> NewMultipartUpload(const std::string& bucket, const std::string& object,
                                             const PutObjectOptions& opts) const;
  rt::Result<std::string> NewMultipartUploadWithContext(const rt::Context& ctx, const std::string& bucket,
                                                        const std::string& object, const PutObjectOptions& opts) const;
  std::pair<ListMultipartUploadsResult, rt::Error> ListMultipartUploads(const std::string& bucket,
                                                                        const std::string& prefix,
                                                                        const std::string& keyMarker,
                                                                        const std::string& uploadIDMarker,
                                                                        const std::string& delimiter,
                                                                        int64_t maxUploads) const;
  std::pair<ListMultipartUploadsResult, rt::Error> ListMultipartUploadsWithContext(
      const rt::Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& keyMarker,
      const std::string& uploadIDMarker, const std::string& delimiter, int64_t maxUploads) const;
  rt::Result<ObjectPart> PutObjectPart(const std::string& bucket, const std::string& object,
                                       const std::string& uploadID, int partID, std::shared_ptr<rt::Reader> data,
                                       int64_t size, const std::string& md5Base64, const std::string& sha256Hex,
                                       std::shared_ptr<encrypt::ServerSide> sse) const;
  rt::Result<ObjectPart> PutObjectPartWithContext(const rt::Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID, int partID,
                                                  std::shared_ptr<rt::Reader> data, int64_t size,
                                                  const std::string& md5Base64, const std::string& sha256Hex,
                                                  std::shared_ptr<encrypt::ServerSide> sse) const;
  std::pair<ListObjectPartsResult, rt::Error> ListObjectParts(const std::string& bucket, const std::string& object,
                                                              const std::string& uploadID, int64_t partNumberMarker,
                                                              int64_t maxParts) const;
  std::pair<ListObjectPartsResult, rt::Error> ListObjectPartsWithContext(const rt::Context& ctx,
                                                                         const std::string& bucket,
                                                                         const std::string& object,
                                                                         const std::string& uploadID,
                                                                         int64_t partNumberMarker,
                                                                         int64_t maxParts) const;
  // The completed object's ETag; the parts go in the order given.
  rt::Result<std::string> CompleteMultipartUpload(const std::string& bucket, const std::string& object,
                                                  const std::string& uploadID,
                                                  const std::vector<CompletePart>& parts) const;
  rt::Result<std::string> CompleteMultipartUploadWithContext(const rt::Context& ctx, const std::string& bucket,
                                                             const std::string& object, const std::string& uploadID,
                                                             const std::vector<CompletePart>& parts) const;
  rt::Error AbortMultipartUpload(const std::string& bucket, const std::string& object,
                                 const std::string& uploadID) const;
  rt::Error AbortMultipartUploadWithContext(const rt::Context& ctx, const std::string& bucket,
                                            const std::string& object, const std::string& uploadID) const;
  // The bare requests: no name check, a missing policy is the server's
  // error, an empty policy is written as such.
  rt::Result<std::string> GetBucketPolicy(const std::string& bucket) const;
  rt::Error PutBucketPolicy(const std::string& bucket, const std::string& bucketPolicy) const;
  // One GET: the caller reads and closes the body.
  rt::Result<GetObjectResult> GetObject(const std::string& bucketName, const std::string& objectName,
                                        const GetObjectOptions& opts) const;
  rt::Result<ObjectInfo> StatObject(const std::string& bucketName, const std::string& objectName,
                                    const StatObjectOptions& opts) const;
};

// A Core around a new version-4 client.
rt::Result<std::shared_ptr<Core>> NewCore(const std::string& endpoint, const std::string& accessKeyID,
                                          const std::string& secretAccessKey, bool secure);

}  // namespace tulvo::s3client

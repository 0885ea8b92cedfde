/*
 * Forwards calls to the shared Client, one client call per method, adding little beyond argument
 * order, a default context and, for uploads, the sorting of metadata. Where a method has a
 * WithContext twin, the plain form passes rt::Background() to that twin, so both share one path to
 * the client; several methods without a twin pass the background context themselves. Listings
 * return a pair of page and error, while the other methods return an rt::Result or a bare
 * rt::Error. The methods dereference Client directly, so it must be set before any of them is
 * called. A multipart upload runs in order: get an upload ID, send or copy parts under it, then
 * complete or abort it.
 */
#include "s3client/core.h"

#include "rt/text.h"

namespace tulvo::s3client {

// Makes the client first, so a rejected endpoint returns the client's own error unchanged and no
// Core is ever allocated.
rt::Result<std::shared_ptr<Core>> NewCore(const std::string& endpoint, const std::string& accessKeyID,
                                          const std::string& secretAccessKey, bool secure) {
  // In this free function the name Client means the class; inside Core's methods the same name
  // means the shared pointer member.
  auto c = Client::NewV4(endpoint, accessKeyID, secretAccessKey, secure);
  if (!c) return rt::Unexpected(c.error());
  auto core = std::make_shared<Core>();
  core->Client = std::move(*c);
  return core;
}

// The caller has no context to cancel here; use the WithContext form when a deadline or
// cancellation is needed.
std::pair<ListBucketResult, rt::Error> Core::ListObjects(const std::string& bucket, const std::string& prefix,
                                                         const std::string& marker, const std::string& delimiter,
                                                         int64_t maxKeys) const {
  return ListObjectsWithContext(rt::Background(), bucket, prefix, marker, delimiter, maxKeys);
}

std::pair<ListBucketResult, rt::Error> Core::ListObjectsWithContext(const rt::Context& ctx, const std::string& bucket,
                                                                    const std::string& prefix,
                                                                    const std::string& marker,
                                                                    const std::string& delimiter,
                                                                    int64_t maxKeys) const {
  // maxKeys goes through unchanged, zero included. The error travels beside the page, so check it
  // before trusting the contents. To get the next page the caller calls again with a later marker;
  // nothing here loops.
  return Client->listObjectsQuery(ctx, bucket, prefix, marker, delimiter, maxKeys);
}

std::pair<ListBucketV2Result, rt::Error> Core::ListObjectsV2(const std::string& bucketName,
                                                             const std::string& objectPrefix,
                                                             const std::string& continuationToken, bool fetchOwner,
                                                             const std::string& delimiter, int64_t maxkeys,
                                                             const std::string& startAfter) const {
  // There is no context variant of this listing. Paging is left to the caller, who passes an empty
  // continuationToken first and then the token that the previous page returned.
  return Client->listObjectsV2Query(rt::Background(), bucketName, objectPrefix, continuationToken, fetchOwner,
                                    delimiter, maxkeys, startAfter);
}

rt::Result<ObjectInfo> Core::CopyObject(const std::string& sourceBucket, const std::string& sourceObject,
                                        const std::string& destBucket, const std::string& destObject,
                                        const std::map<std::string, std::string>& metadata) const {
  // The metadata map is handed over as it stands; unlike PutObject, nothing here sorts its keys
  // into content headers and user metadata.
  return Client->copyObjectDo(rt::Background(), sourceBucket, sourceObject, destBucket, destObject, metadata);
}

rt::Result<CompletePart> Core::CopyObjectPart(const std::string& srcBucket, const std::string& srcObject,
                                              const std::string& destBucket, const std::string& destObject,
                                              const std::string& uploadID, int partID, int64_t startOffset,
                                              int64_t length, const std::map<std::string, std::string>& metadata) const {
  // Keep the two integers in this order: startOffset and length share a type, so swapping them
  // would still compile and copy the wrong bytes.
  return CopyObjectPartWithContext(rt::Background(), srcBucket, srcObject, destBucket, destObject, uploadID, partID,
                                   startOffset, length, metadata);
}

rt::Result<CompletePart> Core::CopyObjectPartWithContext(const rt::Context& ctx, const std::string& srcBucket,
                                                         const std::string& srcObject, const std::string& destBucket,
                                                         const std::string& destObject, const std::string& uploadID,
                                                         int partID, int64_t startOffset, int64_t length,
                                                         const std::map<std::string, std::string>& metadata) const {
  // The range is given as offset and length, but goes out with an inclusive end: offset 100 and
  // length 50 become bytes=100-149. A length of -1 sends no range header at all. The returned
  // CompletePart carries the part number and ETag that the completing call needs.
  return Client->copyObjectPartDo(ctx, srcBucket, srcObject, destBucket, destObject, uploadID, partID, startOffset,
                                  length, metadata);
}

rt::Result<ObjectInfo> Core::PutObject(const std::string& bucket, const std::string& object,
                                       std::shared_ptr<rt::Reader> data, int64_t size, const std::string& md5Base64,
                                       const std::string& sha256Hex,
                                       const std::map<std::string, std::string>& metadata,
                                       std::shared_ptr<encrypt::ServerSide> sse) const {
  PutObjectOptions opts;
  // Keys that differ only in case are separate map entries but can set the same option, and the
  // later one wins. The map iterates in byte order, with capitals first, so with both
  // "Content-Type" and "content-type" present the value of the lower-case key is kept.
  for (const auto& [k, v] : metadata) {
    // The lower-case copy serves only for matching, so "CACHE-CONTROL" still reaches CacheControl.
    std::string lk = rt::ToLower(k);
    if (lk == "content-encoding") {
      opts.ContentEncoding = v;
    } else if (lk == "content-disposition") {
      opts.ContentDisposition = v;
    } else if (lk == "content-language") {
      opts.ContentLanguage = v;
    } else if (lk == "content-type") {
      opts.ContentType = v;
    } else if (lk == "cache-control") {
      opts.CacheControl = v;
    } else if (lk == "x-amz-website-redirect-location") {
      opts.WebsiteRedirectLocation = v;
    } else {
      // Stores under k rather than lk to keep the caller's spelling. Every key not matched above
      // ends here, even one that begins with x-amz-.
      opts.UserMetadata[k] = v;
    }
  }
  // A null sse is accepted and means that no server-side encryption was asked for.
  opts.ServerSideEncryption = std::move(sse);
  // The client takes the size after both digests, not before them as this method does. The digests
  // are both strings, so exchanging them would compile without complaint.
  return Client->putObjectDo(rt::Background(), bucket, object, std::move(data), md5Base64, sha256Hex, size, opts);
}

rt::Result<std::string> Core::NewMultipartUpload(const std::string& bucket, const std::string& object,
                                                 const PutObjectOptions& opts) const {
  return NewMultipartUploadWithContext(rt::Background(), bucket, object, opts);
}

rt::Result<std::string> Core::NewMultipartUploadWithContext(const rt::Context& ctx, const std::string& bucket,
                                                            const std::string& object,
                                                            const PutObjectOptions& opts) const {
  // The string returned is the upload ID that the part, listing, completing and aborting calls
  // take. The options go in as given, without the key matching that PutObject does, so content
  // headers must already be in their own fields.
  return Client->newUploadID(ctx, bucket, object, opts);
}

std::pair<ListMultipartUploadsResult, rt::Error> Core::ListMultipartUploads(const std::string& bucket,
                                                                            const std::string& prefix,
                                                                            const std::string& keyMarker,
                                                                            const std::string& uploadIDMarker,
                                                                            const std::string& delimiter,
                                                                            int64_t maxUploads) const {
  return ListMultipartUploadsWithContext(rt::Background(), bucket, prefix, keyMarker, uploadIDMarker, delimiter,
                                         maxUploads);
}

std::pair<ListMultipartUploadsResult, rt::Error> Core::ListMultipartUploadsWithContext(
    const rt::Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& keyMarker,
    const std::string& uploadIDMarker, const std::string& delimiter, int64_t maxUploads) const {
  // The client wants both markers before the prefix, while this method takes the prefix first. All
  // of these are strings, so the compiler would not catch a slip in the order.
  return Client->listMultipartUploadsQuery(ctx, bucket, keyMarker, uploadIDMarker, prefix, delimiter, maxUploads);
}

rt::Result<ObjectPart> Core::PutObjectPart(const std::string& bucket, const std::string& object,
                                           const std::string& uploadID, int partID, std::shared_ptr<rt::Reader> data,
                                           int64_t size, const std::string& md5Base64, const std::string& sha256Hex,
                                           std::shared_ptr<encrypt::ServerSide> sse) const {
  // The reader and sse are moved because this frame has no further use for them; a caller that
  // keeps its own shared pointer still owns the reader too.
  return PutObjectPartWithContext(rt::Background(), bucket, object, uploadID, partID, std::move(data), size,
                                  md5Base64, sha256Hex, std::move(sse));
}

rt::Result<ObjectPart> Core::PutObjectPartWithContext(const rt::Context& ctx, const std::string& bucket,
                                                      const std::string& object, const std::string& uploadID,
                                                      int partID, std::shared_ptr<rt::Reader> data, int64_t size,
                                                      const std::string& md5Base64, const std::string& sha256Hex,
                                                      std::shared_ptr<encrypt::ServerSide> sse) const {
  // The order changes here as well: data comes before partID, and size follows the digests. Keep
  // the part number and ETag of each ObjectPart returned, since completion needs them as
  // CompletePart entries.
  return Client->uploadPart(ctx, bucket, object, uploadID, std::move(data), partID, md5Base64, sha256Hex, size,
                            std::move(sse));
}

std::pair<ListObjectPartsResult, rt::Error> Core::ListObjectParts(const std::string& bucket,
                                                                  const std::string& object,
                                                                  const std::string& uploadID,
                                                                  int64_t partNumberMarker, int64_t maxParts) const {
  return ListObjectPartsWithContext(rt::Background(), bucket, object, uploadID, partNumberMarker, maxParts);
}

std::pair<ListObjectPartsResult, rt::Error> Core::ListObjectPartsWithContext(const rt::Context& ctx,
                                                                             const std::string& bucket,
                                                                             const std::string& object,
                                                                             const std::string& uploadID,
                                                                             int64_t partNumberMarker,
                                                                             int64_t maxParts) const {
  // partNumberMarker is where the page starts: the listing holds parts numbered above it, so 0
  // begins with part 1.
  return Client->listObjectPartsQuery(ctx, bucket, object, uploadID, partNumberMarker, maxParts);
}

rt::Result<std::string> Core::CompleteMultipartUpload(const std::string& bucket, const std::string& object,
                                                      const std::string& uploadID,
                                                      const std::vector<CompletePart>& parts) const {
  return CompleteMultipartUploadWithContext(rt::Background(), bucket, object, uploadID, parts);
}

rt::Result<std::string> Core::CompleteMultipartUploadWithContext(const rt::Context& ctx, const std::string& bucket,
                                                                 const std::string& object,
                                                                 const std::string& uploadID,
                                                                 const std::vector<CompletePart>& parts) const {
  // The type needs its s3client:: prefix, because inside this class the bare name finds the member
  // function. The parts are wrapped without sorting, so a list of 2 then 1 is sent that way. S3
  // answers InvalidPartOrder unless the numbers ascend, so the caller must sort them first.
  auto [res, err] = Client->completeMultipartUpload(ctx, bucket, object, uploadID, s3client::CompleteMultipartUpload{parts});
  // This must come before res is read, because the result means something only when the error is
  // ok. It also covers an error that arrives in place of a result.
  if (!err.ok()) return rt::Unexpected(err);
  return res.ETag;
}

rt::Error Core::AbortMultipartUpload(const std::string& bucket, const std::string& object,
                                     const std::string& uploadID) const {
  return AbortMultipartUploadWithContext(rt::Background(), bucket, object, uploadID);
}

rt::Error Core::AbortMultipartUploadWithContext(const rt::Context& ctx, const std::string& bucket,
                                                const std::string& object, const std::string& uploadID) const {
  // Once the abort succeeds the upload ID is dead, and S3 answers NoSuchUpload to later calls that
  // use it.
  return Client->abortMultipartUpload(ctx, bucket, object, uploadID);
}

rt::Result<std::string> Core::GetBucketPolicy(const std::string& bucket) const {
  // This calls the client's lower-case method, so a bucket without a policy fails with
  // NoSuchBucketPolicy. Going through the arrow, as in core->GetBucketPolicy, reaches the client's
  // public method instead, which reports that case as an empty string.
  return Client->getBucketPolicy(bucket);
}

rt::Error Core::PutBucketPolicy(const std::string& bucket, const std::string& bucketPolicy) const {
  return Client->putBucketPolicy(bucket, bucketPolicy);
}

rt::Result<GetObjectResult> Core::GetObject(const std::string& bucketName, const std::string& objectName,
                                            const GetObjectOptions& opts) const {
  // The background context applies to the whole call, so the caller cannot cancel it through a
  // context.
  return Client->getObject(rt::Background(), bucketName, objectName, opts);
}

rt::Result<ObjectInfo> Core::StatObject(const std::string& bucketName, const std::string& objectName,
                                        const StatObjectOptions& opts) const {
  // Unlike the other methods, this one calls a public method of the client and passes no context.
  return Client->StatObject(bucketName, objectName, opts);
}

}  // namespace tulvo::s3client

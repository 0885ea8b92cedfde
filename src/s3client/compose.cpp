// One object made on the server from ranges of others, by part copies.
#include <fmt/format.h>

#include "rt/header.h"
#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace tulvo::s3client {

// Rounds up by looking at the remainder, so size 0 needs no part, copyPartSizeLimit bytes need one
// and a single byte more needs two.
int64_t partsRequired(int64_t size) {
  return size / copyPartSizeLimit + (size % copyPartSizeLimit != 0 ? 1 : 0);
}

// Cuts size bytes into k nearly equal ranges, the first r of them one byte longer, so none exceeds
// copyPartSizeLimit. For 549810795 bytes k is 2, q is 274905397 and r is 1, which gives
// 0-274905397 and 274905398-549810794. For a source with a range, size must already be the length
// of that range, because only its start is read here.
EvenSplits calculateEvenSplits(int64_t size, const SourceInfo& src) {
  EvenSplits out;
  // With no bytes k would be 0, and the division below would have a zero divisor.
  if (size == 0) return out;
  int64_t k = partsRequired(size);
  int64_t q = size / k, r = size % k;
  int64_t at = src.start == -1 ? 0 : src.start;
  for (int64_t i = 0; i < k; ++i) {
    int64_t n = i < r ? q + 1 : q;
    out.startIndex.push_back(at);
    out.endIndex.push_back(at + n - 1);
    at += n;
  }
  return out;
}

rt::Result<CompletePart> Client::uploadPartCopy(const rt::Context& ctx, const std::string& bucket,
                                                const std::string& object, const std::string& uploadID,
                                                int partNumber, const http::Header& headers) {
  RequestMetadata md;
  md.bucketName = bucket;
  md.objectName = object;
  md.customHeader = headers;
  md.queryValues.Set("partNumber", std::to_string(partNumber));
  md.queryValues.Set("uploadId", uploadID);
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = executeMethod(ctx, "PUT", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) return rt::Unexpected(r.err);
  if (!r.resp) return rt::Unexpected(ErrInvalidArgument("Response is empty."));
  if (r.resp->StatusCode != 200) return rt::Unexpected(httpRespToErrorResponse(r.resp.get(), bucket, object));
  // A 200 answer can still report that the copy failed.
  std::string body;
  // This also fills body, which the decoder below needs because the response stream has been read
  // by then.
  if (auto e = errorInSuccess(*r.resp, bucket, object, &body); !e.ok()) return rt::Unexpected(e);
  CompletePart part{partNumber, ""};
  rt::StringReader br(body);
  auto derr = xmlDecoder(br, "", [&](pugi::xml_node n) {
    // The quotes around the ETag stay on, since the completing request hands it back as the server
    // gave it.
    part.ETag = xmlChildText(n, "ETag");
    return rt::Error();
  });
  if (!derr.ok()) return rt::Unexpected(derr);
  return part;
}

// Makes one part of an upload the caller has already started; on failure the upload stays open and
// the caller decides what becomes of it. A negative length leaves the range header out, so the
// whole source is copied.
rt::Result<CompletePart> Client::copyObjectPartDo(const rt::Context& ctx, const std::string& srcBucket,
                                                  const std::string& srcObject, const std::string& destBucket,
                                                  const std::string& destObject, const std::string& uploadID,
                                                  int partID, int64_t startOffset, int64_t length,
                                                  const std::map<std::string, std::string>& metadata) {
  http::Header h;
  h.Set("X-Amz-Copy-Source", s3utils::EncodePath(srcBucket + "/" + srcObject));
  if (startOffset < 0) return rt::Unexpected(ErrInvalidArgument("startOffset must be non-negative"));
  if (length >= 0) h.Set("x-amz-copy-source-range", fmt::format("bytes={}-{}", startOffset, startOffset + length - 1));
  // These are set last, so a metadata key equal to one of the headers above replaces it.
  for (const auto& [k, v] : metadata) h.Set(rt::CanonicalHeaderKey(k), v);
  return uploadPartCopy(ctx, destBucket, destObject, uploadID, partID, h);
}

rt::Error Client::ComposeObject(const DestinationInfo& dst, const std::vector<SourceInfo>& srcs) {
  return ComposeObjectWithProgress(dst, srcs, nullptr);
}

// Stats and checks all sources before the first write, then either hands over to a plain copy or
// starts an upload, copies the parts in source order and completes it.
rt::Error Client::ComposeObjectWithProgress(const DestinationInfo& dst, const std::vector<SourceInfo>& srcs,
                                            std::shared_ptr<rt::Reader> progress) {
  if (srcs.empty() || static_cast<int64_t>(srcs.size()) > maxPartsCount) {
    return ErrInvalidArgument("There must be as least one and up to 10000 source objects.");
  }
  std::vector<int64_t> sizes(srcs.size());
  std::map<std::string, std::string> srcUserMeta;
  std::vector<std::string> etags(srcs.size());
  int64_t total = 0, partCount = 0;
  for (size_t i = 0; i < srcs.size(); ++i) {
    const auto& src = srcs[i];
    auto props = src.getProps(*this);
    if (!props) return props.error();
    if (srcs.size() > 1 && !src.Headers->Get("X-Amz-Meta-X-Amz-Key").empty()) {
      return ErrInvalidArgument(fmt::format("Client side encryption is used in source object {}/{}", src.bucket, src.object));
    }
    int64_t size = props->size;
    if (src.start != -1) {
      // The end is inclusive, so for a 100-byte object 99 is the last one accepted.
      if (src.end >= size) {
        return ErrInvalidArgument(fmt::format("SourceInfo {} has invalid segment-to-copy [{}, {}] (size is {})", i,
                                              src.start, src.end, size));
      }
      size = src.end - src.start + 1;
    }
    // The last source is exempt from the 5 MiB minimum; the subtraction cannot wrap because an
    // empty list was refused above.
    if (size < absMinPartSize && i < srcs.size() - 1) {
      return ErrInvalidArgument(fmt::format("SourceInfo {} is too small ({}) and it is not the last part", i, size));
    }
    total += size;
    if (total > maxMultipartPutObjectSize) {
      return ErrInvalidArgument(fmt::format("Cannot compose an object of size {} (> 5TiB)", total));
    }
    sizes[i] = size;
    partCount += partsRequired(size);
    if (partCount > maxPartsCount) {
      return ErrInvalidArgument(fmt::format("Your proposed compose object requires more than {} parts", maxPartsCount));
    }
    etags[i] = props->etag;
    if (i == 0) srcUserMeta = props->userMeta;
  }

  // A total of 0 must take this path, as it would yield no parts to complete. An empty last source
  // adds no part, so two sources can also get here with a partCount of 1, and copying the first is
  // then enough.
  if ((partCount == 1 && srcs[0].start == -1 && total <= maxPartSize) || total == 0) {
    return CopyObjectWithProgress(dst, srcs[0], progress);
  }

  for (size_t i = 0; i < srcs.size(); ++i) {
    // Ties the parts to the object that was measured: if it is replaced meanwhile, the copy fails
    // instead of mixing two contents. A condition the caller set is kept.
    if (srcs[i].Headers->Get("X-Amz-Copy-Source-If-Match").empty() && !etags[i].empty()) {
      srcs[i].Headers->Set("x-amz-copy-source-if-match", etags[i]);
    }
  }

  PutObjectOptions uploadOpts;
  // No copy directive is wanted here, because these headers go with the start of an upload. An
  // upload does not inherit metadata as a plain copy does, so that of a single source is passed on
  // by hand.
  auto meta = dst.getUserMetaHeadersMap(false);
  if (meta && !meta->empty()) {
    uploadOpts.UserMetadata = *meta;
  } else if (srcs.size() == 1) {
    uploadOpts.UserMetadata = srcUserMeta;
  }
  uploadOpts.ServerSideEncryption = dst.encryption;
  auto ctx = rt::Background();
  auto uploadID = newUploadID(ctx, dst.bucket, dst.object, uploadOpts);
  if (!uploadID) return uploadID.error();

  // Unlike a bare part copy, a composition that fails takes its upload with
  // it, so no half-made object's parts are left behind on the server.
  auto fail = [&](rt::Error err) {
    abortUpload(ctx, dst.bucket, dst.object, *uploadID);
    return err;
  };
  struct CompleteMultipartUpload complete;
  // Runs on across the sources, since part numbers set the order of the bytes in the finished
  // object.
  int partIndex = 1;
  for (size_t i = 0; i < srcs.size(); ++i) {
    // A reference to the shared headers, not a copy: the caller's SourceInfo keeps the encryption
    // headers and the last range set below.
    auto& h = *srcs[i].Headers;
    if (srcs[i].encryption) encrypt::SSECopy(srcs[i].encryption)->Marshal(h);
    if (dst.encryption) dst.encryption->Marshal(h);
    auto splits = calculateEvenSplits(sizes[i], srcs[i]);
    for (size_t j = 0; j < splits.startIndex.size(); ++j) {
      h.Set("x-amz-copy-source-range", fmt::format("bytes={}-{}", splits.startIndex[j], splits.endIndex[j]));
      auto part = uploadPartCopy(ctx, dst.bucket, dst.object, *uploadID, partIndex, h);
      if (!part) return fail(part.error());
      if (progress) discardProgress(*progress, splits.endIndex[j] - splits.startIndex[j] + 1);
      complete.Parts.push_back(*part);
      partIndex += 1;
    }
  }
  auto [res, err] = completeMultipartUpload(ctx, dst.bucket, dst.object, *uploadID, complete);
  if (!err.ok()) return fail(err);
  return {};
}

}  // namespace tulvo::s3client

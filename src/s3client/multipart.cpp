#include <algorithm>

#include <fmt/format.h>

#include "s3client/client.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

}  // namespace

void sortCompletedParts(std::vector<CompletePart>& parts) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const CompletePart& a, const CompletePart& b) { return a.PartNumber < b.PartNumber; });
}

std::pair<initiateMultipartUploadResult, rt::Error> Client::initiateMultipartUpload(const rt::Context& ctx,
                                                                                   const std::string& bucketName,
                                                                                   const std::string& objectName,
                                                                                   const PutObjectOptions& opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {{}, e};
  requestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.queryValues.Set("uploads", "");
  md.customHeader = opts.Header();
  auto r = executeMethod(ctx, "POST", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) return {{}, r.err};
  if (!r.resp) return {{}, ErrInvalidArgument("Response is empty.")};
  if (r.resp->StatusCode != 200) return {{}, httpRespToErrorResponse(r.resp.get(), bucketName, objectName)};
  initiateMultipartUploadResult out;
  if (!r.resp->Body) return {out, rt::ErrEOF()};
  auto err = xmlDecoder(*r.resp->Body, "", [&](pugi::xml_node n) {
    out.Bucket = xmlChildText(n, "Bucket");
    out.Key = xmlChildText(n, "Key");
    out.UploadID = xmlChildText(n, "UploadId");
    return rt::Error();
  });
  return {out, err};
}

rt::Result<std::string> Client::newUploadID(const rt::Context& ctx, const std::string& bucketName,
                                            const std::string& objectName, const PutObjectOptions& opts) {
  auto [res, err] = initiateMultipartUpload(ctx, bucketName, objectName, opts);
  if (!err.ok()) return rt::Unexpected(err);
  return res.UploadID;
}

rt::Result<ObjectPart> Client::uploadPart(const rt::Context& ctx, const std::string& bucketName,
                                          const std::string& objectName, const std::string& uploadID,
                                          std::shared_ptr<rt::Reader> reader, int partNumber,
                                          const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                                          std::shared_ptr<encrypt::ServerSide> sse) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return rt::Unexpected(e);
  if (size > maxPartSize) return rt::Unexpected(ErrEntityTooLarge(size, maxPartSize, bucketName, objectName));
  if (size < 0) return rt::Unexpected(ErrEntityTooSmall(size, bucketName, objectName));
  if (partNumber <= 0) return rt::Unexpected(ErrInvalidArgument("Part number cannot be negative or equal to zero."));
  if (uploadID.empty()) return rt::Unexpected(ErrInvalidArgument("UploadID cannot be empty."));
  requestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.queryValues.Set("partNumber", std::to_string(partNumber));
  md.queryValues.Set("uploadId", uploadID);
  if (sse && sse->Type() == encrypt::kSSEC) sse->Marshal(md.customHeader);
  md.contentBody = std::move(reader);
  md.contentLength = size;
  md.contentMD5Base64 = md5Base64;
  md.contentSHA256Hex = sha256Hex;
  auto r = executeMethod(ctx, "PUT", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) return rt::Unexpected(r.err);
  if (!r.resp) return rt::Unexpected(ErrInvalidArgument("Response is empty."));
  if (r.resp->StatusCode != 200) return rt::Unexpected(httpRespToErrorResponse(r.resp.get(), bucketName, objectName));
  ObjectPart p;
  p.PartNumber = partNumber;
  p.Size = size;
  p.ETag = trimEtag(r.resp->Header.Get("ETag"));
  return p;
}

std::pair<completeMultipartUploadResult, rt::Error> Client::completeMultipartUpload(
    const rt::Context& ctx, const std::string& bucketName, const std::string& objectName,
    const std::string& uploadID, const struct completeMultipartUpload& complete) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {{}, e};
  std::string doc = fmt::format("<CompleteMultipartUpload xmlns=\"{}\">", kS3Namespace);
  for (const auto& p : complete.Parts) {
    doc += fmt::format("<Part xmlns=\"{}\"><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", kS3Namespace,
                       p.PartNumber, xmlEscape(p.ETag));
  }
  doc += "</CompleteMultipartUpload>";
  requestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.queryValues.Set("uploadId", uploadID);
  md.contentLength = static_cast<int64_t>(doc.size());
  md.contentSHA256Hex = sum256Hex(doc);
  md.contentBody = std::make_shared<rt::StringReader>(std::move(doc));
  auto r = executeMethod(ctx, "POST", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) return {{}, r.err};
  if (!r.resp) return {{}, ErrInvalidArgument("Response is empty.")};
  if (r.resp->StatusCode != 200) return {{}, httpRespToErrorResponse(r.resp.get(), bucketName, objectName)};
  auto all = r.resp->Body ? rt::ReadAll(*r.resp->Body) : rt::ReadAllResult{};
  if (!all.err.ok()) return {{}, all.err};
  completeMultipartUploadResult out;
  rt::StringReader first(all.data);
  auto err = xmlDecoder(first, "", [&](pugi::xml_node n) {
    out.Location = xmlChildText(n, "Location");
    out.Bucket = xmlChildText(n, "Bucket");
    out.Key = xmlChildText(n, "Key");
    out.ETag = xmlChildText(n, "ETag");
    return rt::Error();
  });
  if (!err.ok()) return {out, err};
  if (!out.Bucket.empty()) return {out, {}};
  ErrorResponse er;
  rt::StringReader second(all.data);
  auto eerr = decodeErrorXML(second, &er);
  if (!eerr.ok()) return {out, eerr};
  return {out, NewErrorResponse(std::move(er))};
}

}  // namespace tulvo::s3client

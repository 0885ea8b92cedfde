/*
 * Deletes objects, buckets and unfinished multipart uploads. Single objects and buckets share one
 * DELETE helper that turns an unexpected status into an error. Bulk removal instead runs in a
 * background task: it gathers names from the caller's channel into batches, posts each batch as
 * one XML document and sends only the failures to the channel it returned. The caller must close
 * the name channel and keep receiving until the error channel closes, or the task stays blocked.
 */
#include <fmt/format.h>

#include "rt/sync.h"
#include "s3client/client.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

// S3 takes at most 1000 keys in one multi-object delete. A batch smaller than this also tells the
// removal loop that the name channel has closed.
constexpr size_t kMaxDeleteBatch = 1000;

// A DELETE without body that succeeds on 204 (and on 200 where ok200).
rt::Error DeleteRequest(Client& c, const rt::Context& ctx, RequestMetadata md, bool ok200) {
  // Copied because md is moved into the request below, while an error response still needs both
  // names.
  std::string bucket = md.bucketName, object = md.objectName;
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = c.executeMethod(ctx, "DELETE", std::move(md));
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return r.err;
  if (r.resp && r.resp->StatusCode != 204 && !(ok200 && r.resp->StatusCode == 200)) return httpRespToErrorResponse(r.resp.get(), bucket, object);
  return {};
}

// Keys may contain characters such as & or <, so each is escaped to keep the document well formed.
// Quiet makes the service list only the keys it could not delete.
std::string RemoveMultiObjectsBody(const std::vector<std::string>& names) {
  std::string body = "<Delete><Quiet>true</Quiet>";
  for (const auto& n : names) body += "<Object><Key>" + xmlEscape(n) + "</Key></Object>";
  return body + "</Delete>";
}

// The failures the answer lists; Deleted entries say nothing in quiet mode.
std::vector<RemoveObjectError> ProcessRemoveMultiObjectsResponse(rt::Reader& body) {
  std::vector<RemoveObjectError> out;
  auto err = xmlDecoder(body, "DeleteResult", [&](pugi::xml_node root) {
    for (auto n : root.children()) {
      if (xmlLocalName(n) != "Error") continue;
      ErrorResponse r;
      r.Code = xmlChildText(n, "Code");
      r.Message = xmlChildText(n, "Message");
      out.push_back({xmlChildText(n, "Key"), NewErrorResponse(std::move(r))});
    }
    return rt::Error();
  });
  // If the answer cannot be decoded, entries already collected are dropped and a single one with
  // an empty object name carries the decoding error.
  if (!err.ok()) return {{"", err}};
  return out;
}

}  // namespace

rt::Error Client::RemoveObject(const std::string& bucketName, const std::string& objectName) {
  return RemoveObjectWithContext(rt::Background(), bucketName, objectName);
}

rt::Error Client::RemoveObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                          const std::string& objectName) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return e;
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  // Servers that answer a deleted object with 200 have deleted it too.
  return DeleteRequest(*this, ctx, std::move(md), true);
}

rt::Error Client::RemoveBucket(const std::string& bucketName) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return e;
  RequestMetadata md;
  md.bucketName = bucketName;
  auto err = DeleteRequest(*this, rt::Background(), std::move(md), false);
  // The cached region is dropped only once the bucket is gone, because a bucket created later
  // under the same name may live in another region.
  if (err.ok()) BucketLocCache().Delete(bucketName);
  return err;
}

rt::Chan<RemoveObjectError> Client::RemoveObjects(const std::string& bucketName, rt::Chan<std::string> objectsCh) {
  return RemoveObjectsWithContext(rt::Background(), bucketName, std::move(objectsCh));
}

rt::Chan<RemoveObjectError> Client::RemoveObjectsWithContext(const rt::Context& ctx, const std::string& bucketName,
                                                             rt::Chan<std::string> objectsCh) {
  // Room for one entry lets the early error below be sent before the caller has the channel to
  // receive from.
  rt::Chan<RemoveObjectError> errorCh(1);
  rt::Error early = s3utils::CheckValidBucketName(bucketName);
  if (early.ok() && objectsCh.IsNil()) early = ErrInvalidArgument("Objects channel cannot be nil");
  if (!early.ok()) {
    errorCh.Send({"", early});  // buffered: never waits
    errorCh.Close();
    return errorCh;
  }
  // The task outlives this call, so it holds a shared pointer to the client and its own copies of
  // the context, the name and both channels.
  rt::Go([self = shared_from_this(), ctx, bucketName, objectsCh, errorCh] {
    // With 1500 names the loop sends 1000, then 500, and stops because the second batch is short.
    // With 2000 it sends two full batches, and the third pass finds nothing and breaks without a
    // request.
    for (bool last = false; !last;) {
      std::vector<std::string> batch;
      while (batch.size() < kMaxDeleteBatch) {
        auto name = objectsCh.Recv();
        if (!name) break;
        batch.push_back(std::move(*name));
      }
      if (batch.empty()) break;
      last = batch.size() < kMaxDeleteBatch;
      std::string body = RemoveMultiObjectsBody(batch);
      RequestMetadata md;
      md.bucketName = bucketName;
      md.queryValues.Set("delete", "");
      // The length and both digests must be taken before the body is moved into the reader.
      md.contentLength = static_cast<int64_t>(body.size());
      md.contentMD5Base64 = sumMD5Base64(body);
      md.contentSHA256Hex = sum256Hex(body);
      md.contentBody = std::make_shared<rt::StringReader>(std::move(body));
      auto r = self->executeMethod(ctx, "POST", std::move(md));
      ResponseReleaser rel{r.resp};
      if (!r.err.ok() || !r.resp) {
        // A failed request gives no result per object, so every name in the batch is reported with
        // the same error. Later batches are still tried, and a short batch still ends the loop
        // because last is already set.
        for (auto& n : batch) errorCh.Send({std::move(n), r.err});
        continue;
      }
      if (r.resp->StatusCode != 200) {
        // The status concerns the whole batch, so one entry with an empty object name stands for
        // it.
        errorCh.Send({"", httpRespToErrorResponse(r.resp.get(), bucketName, "")});
        continue;
      }
      auto errs = r.resp->Body ? ProcessRemoveMultiObjectsResponse(*r.resp->Body)
                               : std::vector<RemoveObjectError>{{"", rt::ErrEOF()}};
      for (auto& e : errs) errorCh.Send(std::move(e));
    }
    // Every way out of the loop leads here, and closing is what tells the receiver that no more
    // failures will come.
    errorCh.Close();
  });
  return errorCh;
}

// One key can have several unfinished uploads, and each is aborted in turn. The first failure ends
// the loop and leaves the remaining ones in place; finding none counts as success.
rt::Error Client::RemoveIncompleteUpload(const std::string& bucketName, const std::string& objectName) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return e;
  auto ids = findUploadIDs(bucketName, objectName);
  if (!ids) return ids.error();
  for (const auto& id : *ids) {
    if (auto e = abortMultipartUpload(rt::Background(), bucketName, objectName, id); !e.ok()) return e;
  }
  return {};
}

rt::Error Client::abortMultipartUpload(const rt::Context& ctx, const std::string& bucketName,
                                       const std::string& objectName, const std::string& uploadID) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return e;
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  // This parameter makes the DELETE discard the upload. Without it the same request would delete
  // the object stored under that key.
  md.queryValues.Set("uploadId", uploadID);
  md.contentSHA256Hex = std::string(emptySHA256Hex);
  auto r = executeMethod(ctx, "DELETE", std::move(md));
  ResponseReleaser rel{r.resp};
  if (!r.err.ok()) return r.err;
  if (!r.resp || r.resp->StatusCode == 204) return {};
  // A 404 is always reported as NoSuchUpload, whatever the body says, with the request details
  // taken from the headers.
  if (r.resp->StatusCode == 404) {
    ErrorResponse e;
    e.Code = "NoSuchUpload";
    e.Message = "The specified multipart upload does not exist.";
    e.BucketName = bucketName;
    e.Key = objectName;
    e.RequestID = r.resp->Header.Get("x-amz-request-id");
    e.HostID = r.resp->Header.Get("x-amz-id-2");
    e.Region = r.resp->Header.Get("x-amz-bucket-region");
    return NewErrorResponse(std::move(e));
  }
  return httpRespToErrorResponse(r.resp.get(), bucketName, objectName);
}

}  // namespace tulvo::s3client

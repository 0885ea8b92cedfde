// The S3 operations of the endpoint over the S3 client.
#include "common/sync/endpoints/s3/client.h"
#include "s3client/client.h"
#include "s3client/listen.h"
#include "s3client/listing.h"
#include "rt/select.h"
#include "rt/sync.h"

namespace tulvo::s3 {

namespace {

// Gives the endpoint the client's low-level multipart calls behind the MultipartCore interface. It
// holds no upload state of its own: the caller carries the upload ID from the first call to the
// closing one, and the part list as well.
class ClientCore final : public MultipartCore {
 public:
  explicit ClientCore(std::shared_ptr<s3client::Client> c) : c_(std::move(c)) {}

  rt::Result<std::string> NewMultipartUpload(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                             const s3client::PutObjectOptions& opts) override {
    return c_->newUploadID(ctx, bucket, key, opts);
  }
  rt::Result<s3client::CompletePart> CopyObjectPart(const rt::Context& ctx, const std::string& srcBucket, const std::string& srcKey,
                                                    const std::string& dstBucket, const std::string& dstKey, const std::string& uploadID,
                                                    int partID, int64_t offset, int64_t length,
                                                    const std::map<std::string, std::string>& metadata) override {
    return c_->copyObjectPartDo(ctx, srcBucket, srcKey, dstBucket, dstKey, uploadID, partID, offset, length, metadata);
  }
  rt::Error CompleteMultipartUpload(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                    const std::string& uploadID, const std::vector<s3client::CompletePart>& parts) override {
    // The client wants the parts wrapped in a request body. They go in the order received, so the
    // caller has to supply them sorted by part number, as S3 demands.
    s3client::CompleteMultipartUpload body;
    body.Parts = parts;
    // Only the error, the second half of the result, is of use to callers.
    return c_->completeMultipartUpload(ctx, bucket, key, uploadID, body).second;
  }
  rt::Error AbortMultipartUpload(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                 const std::string& uploadID) override {
    return c_->abortMultipartUpload(ctx, bucket, key, uploadID);
  }

 private:
  std::shared_ptr<s3client::Client> c_;
};

// Presents the real client as the MockableS3 interface the endpoint is written against, which lets
// tests put an in-memory store in its place. Most methods forward directly; listing buckets and
// listening for notifications also convert the client's types to the endpoint's.
class ClientS3 final : public MockableS3 {
 public:
  // The core is built from the member c_ and not from the parameter, which is already moved from.
  // That works because c_ is declared before core_, and members are initialised in declaration
  // order.
  explicit ClientS3(std::shared_ptr<s3client::Client> c) : c_(std::move(c)), core_(std::make_shared<ClientCore>(c_)) {}

  rt::Error CopyObject(const rt::Context& ctx, const s3client::DestinationInfo& dst, const s3client::SourceInfo& src) override {
    return c_->CopyObjectWithContext(ctx, dst, src);
  }
  rt::Result<std::shared_ptr<rt::ReadCloser>> GetObject(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                                        const s3client::GetObjectOptions& opts) override {
    auto o = c_->GetObjectWithContext(ctx, bucket, key, opts);
    // The error has to be handed on before the result is dereferenced for the conversion to the
    // general reader type.
    if (!o) return rt::Unexpected(o.error());
    return std::shared_ptr<rt::ReadCloser>(*o);
  }
  rt::Result<std::vector<BucketInfo>> ListBuckets(const rt::Context& ctx) override {
    auto list = c_->ListBucketsWithContext(ctx);
    if (!list) return rt::Unexpected(list.error());
    std::vector<BucketInfo> out;
    out.reserve(list->size());
    for (const auto& b : *list) out.push_back({b.Name, b.CreationDate});
    return out;
  }
  rt::Chan<s3client::ObjectInfo> ListObjectsV2(const std::string& bucket, const std::string& prefix, bool recursive,
                                               rt::Chan<rt::Unit> done, const rt::Context& ctx) override {
    return c_->ListObjectsV2(bucket, prefix, recursive, std::move(done), ctx);
  }
  // One task per watch hands the client's records on in the endpoint's
  // form; it ends when the client's listening does (done closes both).
  rt::Chan<NotificationInfo> ListenBucketNotification(const std::string& bucket, const std::string& prefix, const std::string& suffix,
                                                      const std::vector<std::string>& events, rt::Chan<rt::Unit> done) override {
    // The done channel is passed on as a copy because the forwarding task below waits on it too.
    auto in = c_->ListenBucketNotification(bucket, prefix, suffix, events, done);
    // Room for one batch lets the task fetch the next one while the receiver still works on the
    // last.
    rt::Chan<NotificationInfo> out(1);
    rt::Go([in, out, done] {
      // Recv comes back empty once the client closes its channel, which ends the task.
      while (auto n = in.Recv()) {
        NotificationInfo info;
        // An error travels in the same message as any records and does not end the loop. Whether
        // to go on listening is left to the receiver.
        info.Err = n->Err;
        info.Records.reserve(n->Records.size());
        for (const auto& r : n->Records) {
          info.Records.push_back(NotificationEvent{r.EventName, r.EventTime, r.RequestParameters, r.S3.Object.Key, r.S3.Object.Size,
                                                   r.S3.Object.ETag, r.Source.Host, r.Source.Port, r.Source.UserAgent});
        }
        // Index 0 is the Send, the first case added. Any other result means done fired, so the
        // task stops. Without that second case a receiver that had left would block the task
        // forever on a full channel.
        if (rt::Select().Send(out, std::move(info)).Recv(done).Wait() != 0) break;
      }
      // Both ways out of the loop come here, so the receiver sees the end of the channel whether
      // the listening stopped or done was closed.
      out.Close();
    });
    return out;
  }
  s3client::UploadResult PutObject(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                   std::shared_ptr<rt::Reader> reader, int64_t size, const s3client::PutObjectOptions& opts) override {
    return c_->PutObjectWithContext(ctx, bucket, key, std::move(reader), size, opts);
  }
  rt::Error RemoveObject(const rt::Context& ctx, const std::string& bucket, const std::string& key) override {
    return c_->RemoveObjectWithContext(ctx, bucket, key);
  }
  rt::Result<s3client::ObjectInfo> StatObject(const rt::Context& ctx, const std::string& bucket, const std::string& key,
                                              const s3client::StatObjectOptions& opts) override {
    return c_->statObject(ctx, bucket, key, opts);
  }
  // The same core is shared by all callers.
  std::shared_ptr<MultipartCore> Core() override { return core_; }

 private:
  std::shared_ptr<s3client::Client> c_;
  std::shared_ptr<MultipartCore> core_;
};

}  // namespace

// Connects with the given credentials and leaves the rest to NewClientOver. The host is passed
// along as well because the endpoint uses it in its URI.
rt::Result<std::shared_ptr<Client>> NewClient(const rt::Context& ctx, const std::string& host, const std::string& accessKey,
                                              const std::string& secretKey, const std::string& bucket, const std::string& rootPath,
                                              bool secure, const model::EndpointOptions& options) {
  auto c = s3client::Client::New(host, accessKey, secretKey, secure);
  if (!c) return rt::Unexpected(c.error());
  return NewClientOver(ctx, *c, host, bucket, rootPath, options);
}

std::shared_ptr<Client> NewClientOver(const rt::Context& ctx, std::shared_ptr<s3client::Client> client, const std::string& host,
                                      const std::string& bucket, const std::string& rootPath, const model::EndpointOptions& options) {
  // The application name is announced only if both parts are set, so emptying either global leaves
  // the client's own user agent.
  if (!UserAgentAppName.empty() && !UserAgentVersion.empty()) client->SetAppInfo(UserAgentAppName, UserAgentVersion);
  // Read before the client is moved into the adapter below; afterwards the pointer is empty.
  const bool secure = client->Secure();
  auto ep = NewClientWith(ctx, std::make_shared<ClientS3>(std::move(client)), host, bucket, rootPath, options);
  ep->Secure = secure;
  return ep;
}

}  // namespace tulvo::s3

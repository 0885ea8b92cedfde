// The S3 bucket endpoint: one bucket of an S3 service, or one folder inside
// it, as a side of a sync task. An object store has neither folders nor node
// identifiers, so the endpoint keeps both in the store itself:
//   - a folder exists as its identity object, "<folder key>/.dovra" (".dovra"
//     for the whole bucket), whose content is the folder's UUID;
//   - a file's UUID is the user metadata "X-Amz-Meta-Dovra-Node-Uuid".
// Endpoint paths are relative to the root and carry no leading "/", like the
// other endpoints' paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/endpoints/s3/mockable.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "common/sync/proc/upload_workers.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "s3client/object.h"

namespace tulvo::s3client {
class Client;
}

namespace tulvo::s3 {

// The application name and version the endpoint adds to its S3 client's
// user agent; the change watcher drops the notifications of writes that
// carry this name (the endpoint's own).
extern std::string UserAgentAppName;     // "dovra.sync.client.s3"
extern std::string UserAgentVersion;     // "1.0"

inline constexpr std::string_view FolderIdObject = ".dovra";
inline constexpr std::string_view MetaNodeUuid = "X-Amz-Meta-Dovra-Node-Uuid";
inline constexpr std::string_view MetaClearSize = "X-Amz-Meta-Dovra-Clear-Size";
inline constexpr std::string_view MetaContentMd5 = "X-Amz-Meta-Content-Md5";
// The largest object one server-side copy request may copy (5 GiB).
inline constexpr int64_t MaxSingleCopySize = int64_t{5} << 30;

// True when the last element of a key is exactly the identity object's name.
bool IsFolderIdObject(std::string_view key);
// A key as a log line can show it: its NUL characters written out.
std::string ShownKey(std::string_view key);
// An ETag without its surrounding double quotes.
std::string TrimQuotes(std::string_view etag);

// The file information of one object (or of a folder standing for its
// identity object or the bucket).
struct S3FileInfo {
  s3client::ObjectInfo Object;
  bool isDir = false;

  std::string Name() const;
  int64_t Size() const { return Object.Size; }
  uint32_t Mode() const { return isDir ? 0 : 0777; }
  rt::Time ModTime() const { return Object.LastModified; }
  bool IsDir() const { return isDir; }
  const s3client::ObjectInfo& Sys() const { return Object; }
};

// A cache from ETag to content checksum, for stores whose ETags are not
// content MD5s. Safe for concurrent use.
class ChecksumMapper {
 public:
  virtual ~ChecksumMapper() = default;
  virtual std::optional<std::string> Get(const std::string& eTag) = 0;
  // Drops entries; returns how many went.
  virtual int Purge(const std::vector<std::string>& knownETags) = 0;
  virtual void Set(const std::string& eTag, const std::string& checksum) = 0;
};

// Every request of the endpoint ends when its context does (given at
// construction: the task's, which its stop cancels), and a request made for a
// caller also when the caller's context ends.
class Client final : public model::DataSyncSource,
                     public model::DataSyncTarget,
                     public model::ChecksumProvider,
                     public model::UuidReceiver,
                     public model::SnapshotUpdater,
                     public std::enable_shared_from_this<Client> {
 public:
  // Fixed by NewClient and the setters (called before the endpoint is used).
  std::shared_ptr<MockableS3> Mc;
  std::string Bucket;
  std::string RootPath;  // key prefix without trailing "/"; "" for the whole bucket
  std::string Host;
  bool Secure = false;  // requests go over TLS

  void SetPlainSizeComputer(std::function<rt::Result<int64_t>(const std::string& nodeUuid)> fn);
  // Keys are sent in normal form (the server stores them so).
  void SetServerRequiresNormalization() { serverRequiresNormalization = true; }
  void SkipRecomputeEtagByCopy() { skipRecomputeEtagByCopy = true; }
  void SetChecksumMapper(std::shared_ptr<ChecksumMapper> mapper, bool purgeAfterWalk);
  // Walks load nodes this many at a time (50 by default).
  void SetWalkBatchSize(size_t n) { walkBatchSize = n == 0 ? 1 : n; }

  model::EndpointInfo GetEndpointInfo() override;
  rt::Result<S3FileInfo> Stat(const rt::Context& ctx, const std::string& path);
  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats = false) override;

  rt::Error Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) override;
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& recursivePath) override;

  // Folders only: a file's content arrives through GetWriterOn.
  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) override;
  // The object at path and everything below it. The root is never deleted.
  rt::Error DeleteNode(const rt::Context& ctx, const std::string& path) override;
  // Object by object: copy, check the copy, delete the original. The first
  // failure of any step ends the move and is returned; objects moved before
  // stay moved. A folder cannot move into itself, nor can the root move.
  rt::Error MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) override;

  // The upload runs on one of the endpoint's upload workers while the caller
  // writes; its outcome comes on the channels (an error alone, or both
  // closed). A writer closed after its context ended, or dropped unclosed,
  // stores nothing.
  rt::Result<model::WriterOn> GetWriterOn(const rt::Context& cancel, const std::string& path, int64_t targetSize) override;
  // Most uploads that ran at once so far.
  size_t PeakUploads() const { return uploads_.PeakRunning(); }
  rt::Result<std::shared_ptr<rt::ReadCloser>> GetReaderOn(const std::string& path) override;

  rt::Result<model::NodePtr> UpdateNodeUuid(const rt::Context& ctx, const model::NodePtr& node) override;
  rt::Error ComputeChecksum(const model::NodePtr& node) override;

  // The side's snapshot follows what this endpoint writes (folders, deletes,
  // moves, finished uploads) and the patches of its own change events, so
  // that the next sync from the snapshots does not see the sync's own writes
  // as changes made in the bucket.
  void SetUpdateSnapshot(const std::shared_ptr<model::PathSyncTarget>& target) override;
  void PatchUpdateSnapshot(const rt::Context& ctx, const std::shared_ptr<merger::Patch>& patch) override;

  // Key of an endpoint path, and endpoint path of a key.
  std::string getFullPath(const std::string& path) const;
  std::string getLocalPath(const std::string& key) const;
  // The identity object's key of a folder key (leading and trailing "/"
  // removed first).
  static std::string folderIdKey(std::string_view folderKey);

  struct FolderId {
    std::string uuid;
    // Set when the identity object was written now.
    std::optional<s3client::ObjectInfo> created;
  };
  rt::Result<FolderId> readOrCreateFolderId(const rt::Context& ctx, const std::string& folderKey);
  // hintIsFile: the walk knows the kind and no stat is made for folders.
  rt::Result<model::NodePtr> loadNode(const rt::Context& ctx, const std::string& path, std::optional<bool> hintIsFile = std::nullopt);

  // The self-copy that makes the store compute a single-part ETag (or, above
  // 5 GiB, keeps the content's MD5 in the metadata).
  rt::Result<s3client::ObjectInfo> s3forceComputeEtag(const rt::Context& ctx, const s3client::ObjectInfo& in);

  Client(rt::Context ctx, model::EndpointOptions options) : globalContext(std::move(ctx)), options(std::move(options)) {}

 private:
  using ListingFn = std::function<rt::Error(const std::string& key, const S3FileInfo& info)>;
  // A listing that stops when the object goes.
  struct Listing {
    rt::Chan<s3client::ObjectInfo> items;
    rt::Chan<rt::Unit> done{0};
    ~Listing() { done.Close(); }
  };
  std::unique_ptr<Listing> startListing(const rt::Context& ctx, const std::string& prefix, bool recursive);
  rt::Error getAllObjects(const std::string& prefix, bool recursive, const ListingFn& fn);
  // Every object at key or below key + "/", in listing order; fn stops the
  // listing with an error.
  rt::Error listBranch(const rt::Context& ctx, const std::string& key, const std::function<rt::Error(const s3client::ObjectInfo&)>& fn);
  rt::Error copyObject(const rt::Context& ctx, const s3client::ObjectInfo& src, const std::string& dstKey);
  rt::Result<std::string> contentMD5(const rt::Context& ctx, const std::string& key);

  std::shared_ptr<model::PathSyncTarget> snapshot() const;
  void toSnapshot(const std::string& path, const rt::Error& err) const;

  mutable std::mutex snapMu_;
  std::shared_ptr<model::PathSyncTarget> updateSnapshot_;
  bool serverRequiresNormalization = false;
  bool skipRecomputeEtagByCopy = false;
  rt::Context globalContext;
  model::EndpointOptions options;
  std::function<rt::Result<int64_t>(const std::string&)> plainSizeComputer;
  std::shared_ptr<ChecksumMapper> checksumMapper;
  bool purgeMapperAfterWalk = false;
  size_t walkBatchSize = 50;
  proc::UploadWorkers uploads_{proc::kUploadWorkers};
};

// A new endpoint on bucket (and the folder rootPath inside it) of the S3
// service at host ("host:port"), through the S3 client.
rt::Result<std::shared_ptr<Client>> NewClient(const rt::Context& ctx, const std::string& host, const std::string& accessKey,
                                              const std::string& secretKey, const std::string& bucket, const std::string& rootPath,
                                              bool secure, const model::EndpointOptions& options);
// The same over an S3 client already made (tests give theirs a transport of
// their own); the user agent is set as NewClient sets it.
std::shared_ptr<Client> NewClientOver(const rt::Context& ctx, std::shared_ptr<s3client::Client> client, const std::string& host,
                                      const std::string& bucket, const std::string& rootPath, const model::EndpointOptions& options);
// The same over given S3 operations (tests).
std::shared_ptr<Client> NewClientWith(const rt::Context& ctx, std::shared_ptr<MockableS3> mc, const std::string& host,
                                      const std::string& bucket, const std::string& rootPath, const model::EndpointOptions& options);

// The errors every request of the endpoint may meet, tested by kind: a
// missing object (or bucket) counts as not existing.
bool IsMissing(const rt::Error& err);

}  // namespace tulvo::s3

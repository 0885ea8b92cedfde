// The walk: folders are derived from the keys and the identity objects, and
// nodes are loaded in batches by a fixed set of loaders.
#include <set>

#include "common/log/log.h"
#include "common/sync/endpoints/s3/client.h"
#include "rt/group.h"
#include "rt/path.h"
#include "rt/scope.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "s3client/pkg/s3utils/utils.h"

namespace tulvo::s3 {

namespace {

struct input {
  std::string path;
  S3FileInfo info;
};

}  // namespace

rt::Error Client::getAllObjects(const std::string& prefix, bool recursive, const ListingFn& fn) {
  auto logger = log::Logger(globalContext);
  logger.Info("Listing all S3 objects for path", log::String("bucket", Bucket), log::String("path", prefix));
  auto listing = startListing(globalContext, prefix, recursive);
  const auto& ch = listing->items;
  const bool atRoot = prefix.empty() || prefix.ends_with("/");
  // Folders below the root only: with a nested root path the ancestors of
  // the root are no folders of this endpoint.
  const std::string rootKey = RootPath;
  std::set<std::string> reported;

  auto report = [&](const std::string& key, const S3FileInfo& info) -> rt::Error {
    return fn(key, info);  // the walk turns it into a local path, NFC included
  };
  auto reportChain = [&](const std::string& folderKey, rt::Time mtime, bool withLast) -> rt::Error {
    auto parts = rt::Split(folderKey, "/");
    const size_t n = withLast ? parts.size() : (parts.empty() ? 0 : parts.size() - 1);
    std::string chain;
    for (size_t i = 0; i < n; ++i) {
      chain = i == 0 ? parts[0] : chain + "/" + parts[i];
      if (!rootKey.empty() && chain != rootKey && !rt::HasPrefix(chain, rootKey + "/")) continue;
      if (reported.contains(chain)) continue;
      auto id = readOrCreateFolderId(globalContext, chain);
      if (!id) return id.error();
      S3FileInfo dir;
      dir.isDir = true;
      dir.Object.ETag = id->uuid;
      dir.Object.Key = chain;
      dir.Object.LastModified = mtime;
      if (rt::Error e = report(chain, dir); !e.ok()) return e;
      if (id->created) {
        if (rt::Error e = report(id->created->Key, S3FileInfo{*id->created, false}); !e.ok()) return e;
      }
      reported.insert(chain);
    }
    return {};
  };

  while (auto item = ch.Recv()) {
    const s3client::ObjectInfo& obj = *item;
    if (!obj.Err.ok()) {
      logger.Error("Error while listing", log::Err(obj.Err));
      return obj.Err;
    }
    if (!atRoot && obj.Key != prefix && !rt::HasPrefix(obj.Key, prefix + "/")) continue;
    // A NUL ends a name on the local side: the object would land on the
    // file named by what comes before it.
    if (obj.Key.find('\0') != std::string::npos) {
      logger.Error("Skipping an object whose key holds a NUL character", log::String("key", ShownKey(obj.Key)));
      continue;
    }
    std::string folderKey = rt::path::Dir(obj.Key);
    // A folder whose identity object S3 refuses (its key too long) cannot
    // be synchronised; only what lies in it is left out.
    if (!folderKey.empty() && folderKey != "." && (rootKey.empty() || folderKey == rootKey || rt::HasPrefix(folderKey, rootKey + "/"))) {
      if (rt::Error refused = s3client::s3utils::CheckValidObjectName(folderIdKey(folderKey)); !refused.ok()) {
        logger.Error("Skipping an object whose folder cannot be synchronised", log::String("key", obj.Key), log::Err(refused));
        continue;
      }
    }
    if (IsFolderIdObject(obj.Key)) {
      if (folderKey == "." || folderKey.empty()) continue;  // the whole bucket's identity object
      if (reported.contains(folderKey)) {
        if (rt::Error e = report(obj.Key, S3FileInfo{obj, false}); !e.ok()) return e;
        continue;
      }
      if (rt::Error e = reportChain(folderKey, obj.LastModified, false); !e.ok()) return e;
      auto id = readOrCreateFolderId(globalContext, folderKey);
      if (!id) return id.error();
      S3FileInfo dir{obj, true};
      dir.Object.ETag = id->uuid;
      dir.Object.Key = folderKey;
      if (rootKey.empty() || folderKey == rootKey || rt::HasPrefix(folderKey, rootKey + "/")) {
        if (rt::Error e = report(folderKey, dir); !e.ok()) return e;
      }
      reported.insert(folderKey);
    }
    if (!folderKey.empty() && folderKey != ".") {
      if (rt::Error e = reportChain(folderKey, obj.LastModified, true); !e.ok()) return e;
    }
    if (rt::Error e = report(obj.Key, S3FileInfo{obj, false}); !e.ok()) return e;
  }
  return {};
}

rt::Error Client::Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) {
  auto logger = log::Logger(globalContext);
  const rt::Time start = rt::Now();
  rt::ScopeExit took([&] { logger.Info("S3 Walk Operation + Stats took", log::Duration("d", rt::Since(start))); });

  const bool collectETags = (root.empty() || root == "/") && recursive && checksumMapper && purgeMapperAfterWalk;
  std::vector<std::string> eTags;

  auto builder = [&](const std::string& path, const S3FileInfo& info, const model::NodePtr& node) {
    node->set_mtime(rt::Unix(info.ModTime()));
    node->set_size(info.Size());
    node->set_mode(static_cast<int32_t>(info.Mode()));
    if (info.IsDir()) {
      node->set_uuid(TrimQuotes(info.Object.ETag));
    } else {
      node->set_etag(TrimQuotes(info.Object.ETag));
    }
    if (collectETags && node->type() == ::tree::LEAF) eTags.push_back(node->etag());
    walknFc(path, node, {});
  };

  std::vector<input> pending;
  // Made at the first batch, then kept for the walk's length.
  std::unique_ptr<rt::Group> loaders;
  auto flush = [&] {
    if (pending.empty()) return;
    std::vector<input> batch;
    batch.swap(pending);
    logger.Debug("Sending Loadnodes in parallel", log::Int("n", static_cast<int64_t>(batch.size())));
    const rt::Time t0 = rt::Now();
    if (!loaders) loaders = std::make_unique<rt::Group>(rt::Group::Options{.workers = walkBatchSize});
    std::vector<model::NodePtr> results(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      // A node that does not load is left out of the tree.
      (void)loaders->Submit([&, i] {  // a node that does not load is left out
        auto n = loadNode(globalContext, batch[i].path, !batch[i].info.IsDir());
        if (n) results[i] = *n;
      });  // never refused: the group is never stopped during the walk
    }
    (void)loaders->Wait();  // the loads report no failure to the group
    logger.Debug("Finished sending Loadnodes in parallel", log::Duration("d", rt::Since(t0)));
    for (size_t i = 0; i < batch.size(); ++i) {
      if (results[i]) builder(batch[i].path, batch[i].info, results[i]);
    }
  };

  rt::Error err = getAllObjects(getFullPath(root), recursive, [&](const std::string& key, const S3FileInfo& info) -> rt::Error {
    std::string local = getLocalPath(key);
    // The root itself is no entry of the tree (an empty path is no key of
    // the snapshot either).
    if (local.empty()) return {};
    pending.push_back(input{std::move(local), info});
    if (pending.size() >= walkBatchSize) flush();
    return {};
  });
  if (!err.ok()) return err;
  flush();
  loaders.reset();

  if (collectETags) {
    rt::Go([mapper = checksumMapper, tags = std::move(eTags), ctx = globalContext] {
      int n = mapper->Purge(tags);
      if (n > 0) log::Logger(ctx).Info(fmt::format("Purged {} eTag(s) from ChecksumMapper", n));
    });
  }
  return {};
}

}  // namespace tulvo::s3

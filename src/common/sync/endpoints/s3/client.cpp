/*
 * Implements the S3 side of a sync: it maps node paths to object keys under a bucket and root
 * path, and loads, writes, moves, deletes and checksums nodes through the MockableS3 interface. S3
 * has no folders, so a folder is represented by a small identity object that holds its UUID; a
 * file's UUID lives in the object's metadata. Requests made for a caller run under a context that
 * also ends with the endpoint's own. When a snapshot is attached, successful creations, uploads,
 * moves and deletions are repeated on it, and failures there are only logged.
 */
#include "common/sync/endpoints/s3/client.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <utf8proc.h>

#include <cstdlib>

#include "common/log/log.h"
#include "common/proto/tree/node.h"
#include "common/sync/merger/patch.h"
#include "common/sync/proc/snapshot_replay.h"
#include "rt/uuid.h"
#include "rt/path.h"
#include "rt/rpcerror.h"
#include "rt/scope.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "s3client/errors.h"

namespace tulvo::s3 {

// These are plain globals, read when a client is set up over a connection. A change affects only
// endpoints made afterwards.
std::string UserAgentAppName = "dovra.sync.client.s3";
std::string UserAgentVersion = "1.0";

namespace {

// Composes to NFC or decomposes to NFD. An é stored as the bytes C3 A9 becomes 65 CC 81 when
// decomposed, and the reverse when composed.
std::string utf8Normalize(std::string_view s, bool compose) {
  if (s.empty()) return {};
  // utf8proc reads up to a terminating zero, which a string_view does not promise, hence the copy.
  const std::string in(s);
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.c_str());
  utf8proc_uint8_t* out = compose ? utf8proc_NFC(p) : utf8proc_NFD(p);
  if (!out) return in;  // not UTF-8: kept as it is
  std::string r(reinterpret_cast<char*>(out));
  // utf8proc allocates its result with malloc and leaves freeing it to the caller.
  std::free(out);
  return r;
}

std::string trimLeft(std::string_view s, char c) {
  size_t i = 0;
  while (i < s.size() && s[i] == c) ++i;
  return std::string(s.substr(i));
}

std::string trimBoth(std::string_view s, char c) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return std::string(s.substr(b, e - b));
}


// Gives 40 lowercase digits for the 20-byte digest, high half of each byte first: 0xAF becomes
// "af".
std::string sha1Hex(std::string_view s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The empty path, "/" and "//" all name the root.
bool isRootPath(std::string_view p) { return trimBoth(p, '/').empty(); }

log::ZapLogger Log(const rt::Context& ctx) { return log::Logger(ctx); }

// Hashes the stream in blocks of 256 KiB, so memory use does not grow with the object. An error
// other than the end of the stream discards the partial digest.
rt::Result<std::string> streamMD5(rt::Reader& r) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = r.Read(buf);
    // The bytes are taken in before the error is looked at, because a read may return its last
    // data together with the end of the stream.
    if (n.n > 0) EVP_DigestUpdate(md.get(), buf.data(), n.n);
    if (!n.err.ok()) {
      if (n.err == rt::ErrEOF()) break;
      return rt::Unexpected(n.err);
    }
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), d, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// A request made for a caller ends when the caller's context or the
// endpoint's own ends, whichever comes first.
class Bounded {
 public:
  Bounded(const rt::Context& caller, const rt::Context& own) {
    // With no caller context, or the endpoint's own, there is nothing to combine. The hook and
    // cancel function then stay empty, which the destructor allows for.
    if (!caller || caller.node() == own.node()) {
      ctx_ = own;
      return;
    }
    auto c = rt::WithCancel(caller);
    ctx_ = c.ctx;
    cancel_ = c.cancel;
    // The derived context already follows the caller; this hook makes it follow the endpoint's
    // context too.
    hook_ = own.OnCancel(cancel_);
  }
  ~Bounded() {
    // The hook is released first so that the endpoint's context no longer refers to this
    // operation. The cancel then frees the derived context, which is why a Bounded has to live as
    // long as the request it covers.
    hook_.Release();
    if (cancel_) cancel_();
  }
  // A copy would cancel the shared context when it was destroyed, while the other was still in
  // use.
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  const rt::Context& ctx() const { return ctx_; }

 private:
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  rt::CancelHook hook_;
};

// The user metadata of a stat, each key's values joined, with the content
// type: what a copy that replaces the metadata must send to keep it.
std::map<std::string, std::string> keptMetadata(const s3client::ObjectInfo& info) {
  std::map<std::string, std::string> m;
  for (const auto& [k, vs] : info.Metadata) {
    // The comparison ignores case, but the key is kept as it was spelled. Headers such as
    // Content-Length are dropped here.
    if (!rt::HasPrefix(rt::ToLower(k), "x-amz-meta-")) continue;
    std::string joined;
    // Several values run together without a separator: "a" and "b" give "ab".
    for (const auto& v : vs) joined += v;
    m[k] = joined;
  }
  if (!info.ContentType.empty()) {
    m["Content-Type"] = info.ContentType;
  } else if (auto ct = info.Metadata.Get("Content-Type"); !ct.empty()) {
    m["Content-Type"] = ct;
  }
  return m;
}

}  // namespace

// S3 sends ETags wrapped in double quotes; without trimming they would not equal a bare MD5.
std::string TrimQuotes(std::string_view etag) { return trimBoth(etag, '"'); }

// Makes zero bytes visible as the two characters \0, so a key holding one can be printed whole.
std::string ShownKey(std::string_view key) {
  std::string out;
  for (char c : key) c == '\0' ? out += "\\0" : out += c;
  return out;
}

// A key ending in a slash is excluded even if its last element has the right name.
bool IsFolderIdObject(std::string_view key) { return rt::path::Base(key) == FolderIdObject && !key.ends_with("/"); }

// Tells an absent object from a request that failed for another reason. It accepts the general
// not-exist error, status 404 and the S3 codes, so a missing bucket counts as missing too. Callers
// use it to decide whether something may be created, so widening it has consequences there.
bool IsMissing(const rt::Error& err) {
  if (err.ok()) return false;
  if (rt::IsNotExist(err)) return true;
  auto r = s3client::ToErrorResponse(err);
  return r.StatusCode == 404 || r.Code == "NoSuchKey" || r.Code == "NotFound" || r.Code == "NoSuchBucket";
}

std::string S3FileInfo::Name() const { return isDir ? rt::path::Base(Object.Key) : Object.Key; }

// ---- construction --------------------------------------------------------

std::shared_ptr<Client> NewClientWith(const rt::Context& ctx, std::shared_ptr<MockableS3> mc, const std::string& host,
                                      const std::string& bucket, const std::string& rootPath, const model::EndpointOptions& options) {
  // An absent context is replaced here, so the later uses of globalContext have a valid one.
  auto c = std::make_shared<Client>(ctx ? ctx : rt::Background(), options);
  c->Mc = std::move(mc);
  c->Host = host;
  c->Bucket = bucket;
  // Without trailing slashes, joining with RootPath + "/" cannot double the separator.
  std::string root = rootPath;
  while (!root.empty() && root.back() == '/') root.pop_back();
  c->RootPath = root;
  return c;
}

void Client::SetPlainSizeComputer(std::function<rt::Result<int64_t>(const std::string&)> fn) { plainSizeComputer = std::move(fn); }

void Client::SetChecksumMapper(std::shared_ptr<ChecksumMapper> mapper, bool purgeAfterWalk) {
  checksumMapper = std::move(mapper);
  purgeMapperAfterWalk = purgeAfterWalk;
}

model::EndpointInfo Client::GetEndpointInfo() {
  model::EndpointInfo i;
  i.URI = "s3://" + Host + "/" + rt::path::Join(Bucket, RootPath);
  i.RequiresNormalization = serverRequiresNormalization;
  return i;
}

// ---- the side's snapshot -------------------------------------------------

void Client::SetUpdateSnapshot(const std::shared_ptr<model::PathSyncTarget>& target) {
  std::lock_guard<std::mutex> l(snapMu_);
  updateSnapshot_ = target;
}

// Hands out a shared pointer taken under the lock. The caller goes on using its copy unlocked,
// even if SetUpdateSnapshot replaces the target meanwhile.
std::shared_ptr<model::PathSyncTarget> Client::snapshot() const {
  std::lock_guard<std::mutex> l(snapMu_);
  return updateSnapshot_;
}

// Updates of the snapshot are best effort: the next capture catches up.
void Client::toSnapshot(const std::string& path, const rt::Error& err) const {
  if (!err.ok()) Log(globalContext).Debug("[S3] Cannot update the snapshot", log::String("path", path), log::Err(err));
}

void Client::PatchUpdateSnapshot(const rt::Context& ctx, const std::shared_ptr<merger::Patch>& patch) {
  (void)proc::ReplayIntoSnapshot(ctx, shared_from_this(), snapshot(), patch);  // the snapshot is refreshed at the next walk
}

// ---- paths and keys ------------------------------------------------------

std::string Client::getFullPath(const std::string& path) const {
  // Keys are decomposed when the server needs it, the reverse of getLocalPath. With the root path
  // r, both "/a/b" and "a/b" become "r/a/b"; leading slashes go because they would be part of the
  // key.
  std::string p = trimLeft(serverRequiresNormalization ? utf8Normalize(path, false) : path, '/');
  if (!RootPath.empty()) p = trimLeft(RootPath + "/" + p, '/');
  return p;
}

// Undoes getFullPath: with the root r, "r/a/b" gives "a/b" and "r" itself gives the empty path.
// Key and root are both composed first, so that they compare equal whatever form the server
// returned.
std::string Client::getLocalPath(const std::string& key) const {
  std::string k = serverRequiresNormalization ? utf8Normalize(key, true) : key;
  const std::string root = serverRequiresNormalization ? utf8Normalize(RootPath, true) : RootPath;
  if (root.empty()) return k;
  if (k == root) return "";
  // The slash is part of the comparison, so under the root r a key like "rx/a" is not cut. It
  // falls through and is returned whole.
  if (rt::HasPrefix(k, root + "/")) return trimLeft(std::string_view(k).substr(root.size()), '/');
  return k;
}

// "a/b/" and "a/b" both lead to the identity object directly inside a/b. An empty key leads to the
// one at the top of the bucket.
std::string Client::folderIdKey(std::string_view folderKey) {
  std::string f = trimBoth(folderKey, '/');
  return f.empty() ? std::string(FolderIdObject) : f + "/" + std::string(FolderIdObject);
}

// ---- folder identity objects --------------------------------------------

rt::Result<Client::FolderId> Client::readOrCreateFolderId(const rt::Context& ctx, const std::string& folderKeyIn) {
  const std::string folderKey = trimBoth(folderKeyIn, '/');
  const std::string idKey = folderIdKey(folderKey);
  auto logger = Log(globalContext);
  auto obj = Mc->GetObject(ctx, Bucket, idKey, {});
  rt::Error readErr;
  std::string content;
  if (obj) {
    auto all = rt::ReadAll(**obj);
    (void)(*obj)->Close();  // the body is read already
    readErr = all.err;
    content = std::move(all.data);
  } else {
    readErr = obj.error();
  }
  // Only a missing object may be replaced: a failed read of an existing one
  // must not give the folder a new identity.
  if (!readErr.ok() && !IsMissing(readErr)) return rt::Unexpected(rt::Wrapf(readErr, "cannot read {}", idKey));
  // A blank object counts as having no identity and goes on to get one below.
  if (readErr.ok() && !rt::TrimSpace(content).empty()) {
    logger.Debug("Read Uuid for folderPath", log::String("path", folderKey), log::String("uuid", content));
    return FolderId{content, std::nullopt};
  }
  // A browse-only endpoint must not write, so the identifier is derived from the key. Hashing the
  // same key gives the same identifier at each load, and a configured prefix tells apart equal
  // folder keys of different sources.
  if (options.BrowseOnly) {
    auto it = options.Properties.find("stableUuidPrefix");
    return FolderId{sha1Hex(it != options.Properties.end() ? rt::path::Join(it->second, folderKey) : folderKey), std::nullopt};
  }
  FolderId id{rt::NewUUID(), std::nullopt};
  logger.Info("Create Hidden File for folder", log::String("path", idKey));
  s3client::PutObjectOptions po;
  po.ContentType = "text/plain";
  auto put = Mc->PutObject(ctx, Bucket, idKey, std::make_shared<rt::StringReader>(id.uuid),
                           static_cast<int64_t>(id.uuid.size()), po);
  if (!put.err.ok()) {
    // The folder goes on with its new identifier; the next load tries again.
    logger.Error("Cannot write the folder identity object", log::String("path", idKey), log::Err(put.err));
    return id;
  }
  // Describes the object just written, so the caller can treat it like a listed one without
  // another request. The ETag is computed here as the MD5 of the UUID text.
  s3client::ObjectInfo info;
  info.ETag = model::StringContentToETag(id.uuid);
  info.Key = idKey;
  info.LastModified = rt::Now();
  info.Size = put.n;
  id.created = info;
  return id;
}

// ---- stat and load -------------------------------------------------------

rt::Result<S3FileInfo> Client::Stat(const rt::Context& ctx, const std::string& path) {
  // No object stands for the root, so the bucket list is searched instead, and the bucket's
  // creation date serves as modification time.
  if (isRootPath(path)) {
    auto buckets = Mc->ListBuckets(ctx);
    if (!buckets) return rt::Unexpected(buckets.error());
    for (const auto& b : *buckets) {
      if (b.Name != Bucket) continue;
      S3FileInfo fi;
      fi.isDir = true;
      fi.Object.Key = "/";
      fi.Object.LastModified = b.CreationDate;
      return fi;
    }
    // The error carries both a 404 and ErrNotExist, so that callers can recognise it either way.
    return rt::Unexpected(rt::NewRPCError({"bucket.not.found", 404, "cannot find bucket " + Bucket, "Not Found"}, rt::ErrNotExist()));
  }
  const std::string key = getFullPath(path);
  // The plain object is tried first, so a path that has both an object and an identity object
  // below it is taken for a file. A prefix with content but no identity object is not found as a
  // folder.
  auto st = Mc->StatObject(ctx, Bucket, key, {});
  if (st) return S3FileInfo{*st, false};
  auto folder = Mc->StatObject(ctx, Bucket, folderIdKey(key), {});
  if (folder) return S3FileInfo{*folder, true};
  if (IsMissing(st.error()) && IsMissing(folder.error())) {
    return rt::Unexpected(rt::NewRPCError({"not.found", 404, "node not found: " + path, "Not Found"}, rt::ErrNotExist()));
  }
  return rt::Unexpected(st.error());
}

// The last argument is ignored. The operation context lives until loadNode has returned, which
// covers all its requests.
rt::Result<model::NodePtr> Client::LoadNode(const rt::Context& ctx, const std::string& path, bool) {
  Bounded op(ctx, globalContext);
  return loadNode(op.ctx(), path, std::nullopt);
}

// With a hint the caller already knows whether the path is a file, and Stat is skipped. A hinted
// file still needs one request for its metadata, while a hinted folder needs none and comes back
// without a UUID.
rt::Result<model::NodePtr> Client::loadNode(const rt::Context& ctx, const std::string& path, std::optional<bool> hintIsFile) {
  std::optional<S3FileInfo> info;
  bool isFile;
  if (hintIsFile) {
    isFile = *hintIsFile;
  } else {
    auto st = Stat(ctx, path);
    if (!st) return rt::Unexpected(st.error());
    info = *st;
    isFile = !st->isDir;
  }
  auto node = std::make_shared<::tree::Node>();
  node->set_path(path);
  std::optional<int64_t> plainSize;
  if (isFile) {
    s3client::ObjectInfo obj;
    if (info) {
      obj = info->Object;  // the stat Stat just made
    } else {
      auto st = Mc->StatObject(ctx, Bucket, getFullPath(path), {});
      if (!st) return rt::Unexpected(st.error());
      obj = *st;
    }
    node->set_type(::tree::LEAF);
    node->set_uuid(obj.Metadata.Get(std::string(MetaNodeUuid)));
    node->set_etag(TrimQuotes(obj.ETag));
    // The metadata can record the size of the clear content, which then replaces the stored
    // object's size at the end.
    if (obj.Metadata.Has(std::string(MetaClearSize))) {
      const std::string clear = obj.Metadata.Get(std::string(MetaClearSize));
      if (clear == "unknown") {
        // For "unknown" the size is asked for by UUID, which is why the UUID is set on the node
        // before this point. A failure is only logged and leaves the stored size in place.
        if (plainSizeComputer) {
          auto sz = plainSizeComputer(node->uuid());
          if (sz) {
            plainSize = *sz;
          } else {
            Log(globalContext).Info("Cannot compute plain size", log::Err(sz.error()));
          }
        }
      } else {
        char* end = nullptr;
        long long v = std::strtoll(clear.c_str(), &end, 10);
        // The whole text has to be a number: "12" gives 12, while "12x" gives 0.
        plainSize = (end && *end == '\0' && !clear.empty()) ? static_cast<int64_t>(v) : 0;
      }
    }
  } else {
    node->set_type(::tree::COLLECTION);
    // A walk hands the folder's identifier read during the listing to its
    // node builder; a load on its own reads it here.
    if (!hintIsFile) {
      auto id = readOrCreateFolderId(ctx, isRootPath(path) ? RootPath : getFullPath(path));
      if (!id) return rt::Unexpected(id.error());
      node->set_uuid(id->uuid);
    }
  }
  if (info) {
    node->set_mtime(rt::Unix(info->ModTime()));
    node->set_size(info->Size());
    node->set_mode(static_cast<int32_t>(info->Mode()));
  } else {
    node->set_mtime(rt::Unix(rt::Now()));
  }
  // Comes after the block above, which has set the stored size, so that the clear size wins. A
  // negative value is ignored.
  if (plainSize && *plainSize >= 0) node->set_size(*plainSize);
  return node;
}

// ---- writes --------------------------------------------------------------

rt::Error Client::CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) {
  if (!node) return rt::Error::New("cannot create a folder without node");
  // A leaf needs content, which this call does not carry; files are written through GetWriterOn.
  if (node->type() == ::tree::LEAF) return rt::Error::New("This is a DataSyncTarget, use PutNode for leafs instead of CreateNode");
  const std::string key = folderIdKey(isRootPath(node->path()) ? RootPath : getFullPath(node->path()));
  s3client::PutObjectOptions po;
  po.ContentType = "text/plain";
  // The lambda limits the operation context to the upload. The snapshot update that follows runs
  // under the caller's context.
  auto put = [&] {
    Bounded op(ctx, globalContext);
    return Mc->PutObject(op.ctx(), Bucket, key, std::make_shared<rt::StringReader>(node->uuid()),
                         static_cast<int64_t>(node->uuid().size()), po);
  }();
  if (auto snap = snapshot(); snap && put.err.ok()) {
    rt::Error se = snap->CreateNode(ctx, node, updateIfExists);
    // The identity object is a real object in the bucket, so the snapshot gets it as a leaf next
    // to the folder, with the ETag and size of the UUID text. This is left out for the root.
    if (se.ok() && !isRootPath(node->path())) {
      auto id = std::make_shared<::tree::Node>();
      id->set_path(rt::path::Join(node->path(), std::string(FolderIdObject)));
      id->set_type(::tree::LEAF);
      id->set_etag(model::StringContentToETag(node->uuid()));
      id->set_size(static_cast<int64_t>(node->uuid().size()));
      id->set_mtime(rt::Unix(rt::Now()));
      id->set_mode(0777);
      se = snap->CreateNode(ctx, id, true);
    }
    toSnapshot(node->path(), se);
  }
  return put.err;
}

std::unique_ptr<Client::Listing> Client::startListing(const rt::Context& ctx, const std::string& prefix, bool recursive) {
  auto l = std::make_unique<Listing>();
  // A stop must not wait for a page or a back-off.
  l->items = Mc->ListObjectsV2(Bucket, prefix, recursive, l->done, ctx);
  return l;
}

rt::Error Client::listBranch(const rt::Context& ctx, const std::string& key,
                             const std::function<rt::Error(const s3client::ObjectInfo&)>& fn) {
  // The listing matches by plain prefix: for the key "a" it returns "a", "a/b" and also "ab". The
  // filter in the loop drops "ab", without which deleting or moving a would take unrelated objects
  // along.
  auto listing = startListing(ctx, key, true);
  const auto& ch = listing->items;
  // An empty key or one ending in a slash already bounds the branch, so no filtering is needed.
  const bool whole = key.empty() || key.ends_with("/");
  while (auto item = ch.Recv()) {
    if (!item->Err.ok()) return item->Err;
    if (!whole && item->Key != key && !rt::HasPrefix(item->Key, key + "/")) continue;
    // The first error from the callback ends the listing. Objects handled before it stay handled.
    if (rt::Error e = fn(*item); !e.ok()) return e;
  }
  return {};
}

rt::Error Client::DeleteNode(const rt::Context& ctx, const std::string& path) {
  // Deleting the root would list and remove the whole bucket (or the whole
  // synced folder): never done on behalf of a sync.
  if (isRootPath(path)) return rt::Errorf("refusing to delete the root of {}", GetEndpointInfo().URI);
  const std::string key = getFullPath(path);
  auto logger = Log(globalContext);
  Bounded op(ctx, globalContext);
  // Objects are removed one by one as the listing delivers them. A failure stops there with the
  // rest of the branch still stored, and the snapshot is then left alone.
  rt::Error err = listBranch(op.ctx(), key, [&](const s3client::ObjectInfo& o) -> rt::Error {
    if (rt::Error e = Mc->RemoveObject(op.ctx(), Bucket, o.Key); !e.ok()) {
      logger.Error("Error while deleting object", log::String("key", o.Key), log::Err(e));
      return e;
    }
    return {};
  });
  if (auto snap = snapshot(); snap && err.ok()) toSnapshot(path, snap->DeleteNode(ctx, path));
  return err;
}

rt::Error Client::copyObject(const rt::Context& ctx, const s3client::ObjectInfo& src, const std::string& dstKey) {
  // A single copy request has a size limit, and the limit itself is still allowed. No metadata is
  // given here, so S3 carries over the source's own.
  if (src.Size <= MaxSingleCopySize) {
    auto dst = s3client::NewDestinationInfo(Bucket, dstKey, nullptr, {});
    if (!dst) return dst.error();
    return Mc->CopyObject(ctx, *dst, s3client::NewSourceInfo(Bucket, src.Key, nullptr));
  }
  auto core = Mc->Core();
  if (!core) return rt::Error::New("cannot convert MockableS3 to s3client.Client");
  // A copy in parts makes a new object: its metadata (the node UUID among
  // it) is given again so that it is kept.
  auto st = Mc->StatObject(ctx, Bucket, src.Key, {});
  if (!st) return st.error();
  auto meta = keptMetadata(*st);
  // The fresh stat's size replaces the listed one, so the parts are cut for the object as it is
  // now.
  s3client::ObjectInfo sized = src;
  sized.Size = st->Size;
  return CopyObjectMultipart(ctx, *core, sized, Bucket, src.Key, Bucket, dstKey, &meta, nullptr);
}

// S3 has no rename, so each object of the branch is copied, checked and then removed. A failure
// leaves the objects handled so far at the new place and the others at the old one; nothing is
// rolled back, and the snapshot is not changed.
rt::Error Client::MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) {
  if (isRootPath(oldPath) || isRootPath(newPath)) return rt::Errorf("refusing to move the root of {}", GetEndpointInfo().URI);
  const std::string oldKey = getFullPath(oldPath);
  const std::string newKey = getFullPath(newPath);
  if (oldKey == newKey) return {};
  // Copies made below the source would themselves belong to the branch being listed. The added
  // slash still allows moving a to ab.
  if (rt::HasPrefix(newKey, oldKey + "/")) return rt::Errorf("cannot move {} into itself ({})", oldPath, newPath);
  Bounded op(ctx, globalContext);
  rt::Error err = listBranch(op.ctx(), oldKey, [&](const s3client::ObjectInfo& o) -> rt::Error {
    // With a moved to x, the key "a/b" keeps its tail "/b" and becomes "x/b". For the file "a"
    // itself the tail is empty and the target is "x".
    const std::string target = newKey + o.Key.substr(oldKey.size());
    if (rt::Error e = copyObject(op.ctx(), o, target); !e.ok()) return rt::Wrapf(e, "cannot copy {} to {}", o.Key, target);
    // The original goes only once its copy is there whole.
    auto st = Mc->StatObject(op.ctx(), Bucket, target, {});
    if (!st) return rt::Wrapf(st.error(), "cannot check the copy {} of {}", target, o.Key);
    // A copy of the wrong size keeps the original in place and ends the move.
    if (st->Size != o.Size) return rt::Errorf("the copy {} of {} holds {} bytes instead of {}", target, o.Key, st->Size, o.Size);
    if (rt::Error e = Mc->RemoveObject(op.ctx(), Bucket, o.Key); !e.ok()) {
      return rt::Wrapf(e, "copied {} to {} but cannot remove the original", o.Key, target);
    }
    return {};
  });
  if (auto snap = snapshot(); snap && err.ok()) toSnapshot(newPath, snap->MoveNode(ctx, oldPath, newPath));
  return err;
}

namespace {

// The writing end handed to the engine: closing it after its context ended
// fails the upload, so nothing half-written is stored.
class UploadWriter final : public rt::WriteCloser {
 public:
  UploadWriter(std::shared_ptr<rt::PipeWriter> w, rt::Context ctx) : w_(std::move(w)), ctx_(std::move(ctx)) {}
  ~UploadWriter() override {
    // Dropping the writer without closing it counts as a failure. The reading side gets an error
    // instead of waiting for more data.
    if (!closed_) (void)w_->CloseWithError(rt::Error::New("the writer was dropped before it was closed"));  // a destructor cannot report; this tells the reader
  }
  rt::IOResult Write(std::span<const char> p) override { return w_->Write(p); }
  rt::Error Close() override {
    // A second Close does nothing and reports success, so the pipe is ended once.
    if (closed_) return {};
    closed_ = true;
    if (rt::Error e = ctx_.Err(); !e.ok()) return w_->CloseWithError(e);
    return w_->Close();
  }

 private:
  std::shared_ptr<rt::PipeWriter> w_;
  rt::Context ctx_;
  bool closed_ = false;
};

}  // namespace

// Returns at once with a writer whose data flows through a pipe into a PutObject running as a
// separate task. The caller writes, closes the writer, then waits on the two channels: writeDone
// is closed on success, and writeErr delivers the error on failure. Closing the writer alone does
// not mean that the object is stored.
rt::Result<model::WriterOn> Client::GetWriterOn(const rt::Context& cancel, const std::string& path, int64_t targetSize) {
  auto pipe = rt::Pipe();
  model::WriterOn w;
  w.writeDone = rt::Chan<bool>(1);
  // The buffer of one lets the task leave its error and finish even if nobody is waiting yet.
  w.writeErr = rt::Chan<rt::Error>(1);
  w.out = std::make_shared<UploadWriter>(pipe.writer, cancel);
  // Shared and not local, because the task that captures it outlives this call. The upload thus
  // still ends when either context does.
  auto op = std::make_shared<Bounded>(cancel, globalContext);
  // The captured self keeps the endpoint alive while the upload runs, and the key is worked out
  // now.
  auto upload = [self = shared_from_this(), mc = Mc, bucket = Bucket, key = getFullPath(path), path, reader = pipe.reader, targetSize, op,
                 done = w.writeDone, errs = w.writeErr] {
    s3client::PutObjectOptions po;
    po.ContentType = "application/octet-stream";
    auto r = mc->PutObject(op->ctx(), bucket, key, reader, targetSize, po);
    (void)reader->CloseWithError(r.err.ok() ? rt::Error{} : r.err);  // hands the upload's result on to the writer
    if (!r.err.ok()) {
      // Only the error channel is ready: a waiter choosing between the two
      // can never take the failure for a success.
      errs.Send(r.err);
      errs.Close();
      return;
    }
    if (auto snap = self->snapshot()) {
      // Under the endpoint's context: the writer's may end once it is closed.
      auto node = self->LoadNode(self->globalContext, path);
      self->toSnapshot(path, node ? snap->CreateNode(rt::Background(), *node, true) : node.error());
    }
    // Closed only after the snapshot update has been tried, so a waiter does not go on ahead of
    // it.
    done.Close();
    errs.Close();
  };
  // The second function runs if the task is not accepted. It fails the pipe and reports the reason
  // on writeErr, so that neither the writer nor a waiter hangs on an upload that will not happen.
  uploads_.Submit(std::move(upload), [reader = pipe.reader, errs = w.writeErr](const rt::Error& why) {
    (void)reader->CloseWithError(why);  // hands the refusal on to the writer
    errs.Send(why);
    errs.Close();
  });
  return w;
}

rt::Result<std::shared_ptr<rt::ReadCloser>> Client::GetReaderOn(const std::string& path) {
  // There is no caller context here, so the stream is tied to the endpoint's. The caller has to
  // close the reader it gets.
  return Mc->GetObject(globalContext, Bucket, getFullPath(path), {});
}

rt::Result<model::NodePtr> Client::UpdateNodeUuid(const rt::Context& caller, const model::NodePtr& node) {
  if (!node) return rt::Unexpected(rt::Error::New("cannot update the uuid of no node"));
  Bounded op(caller, globalContext);
  const rt::Context& ctx = op.ctx();
  // The new identifier goes into the caller's node before any request, so it remains there even if
  // storing it fails.
  if (node->uuid().empty()) node->set_uuid(rt::NewUUID());
  if (node->type() == ::tree::LEAF) {
    const std::string key = getFullPath(node->path());
    // The copy replaces the metadata: what the object carried besides its
    // node UUID is sent again.
    auto st = Mc->StatObject(ctx, Bucket, key, {});
    if (!st) return rt::Unexpected(st.error());
    auto meta = keptMetadata(*st);
    // Set after the kept metadata, so it overrides the UUID the object had.
    meta[std::string(MetaNodeUuid)] = node->uuid();
    if (st->Size > MaxSingleCopySize) {
      auto core = Mc->Core();
      if (!core) return rt::Unexpected(rt::Error::New("cannot convert MockableS3 to s3client.Client"));
      if (rt::Error e = CopyObjectMultipart(ctx, *core, *st, Bucket, key, Bucket, key, &meta, nullptr); !e.ok()) {
        return rt::Unexpected(e);
      }
      return node;
    }
    auto dst = s3client::NewDestinationInfo(Bucket, key, nullptr, meta);
    if (!dst) return rt::Unexpected(dst.error());
    auto src = s3client::NewSourceInfo(Bucket, key, nullptr);
    // Without this directive S3 would take the source's metadata and ignore the new UUID. It also
    // refuses to copy an object onto itself when nothing is changed.
    src.Headers->Set("X-Amz-Metadata-Directive", "REPLACE");
    if (rt::Error e = Mc->CopyObject(ctx, *dst, src); !e.ok()) return rt::Unexpected(e);
    return node;
  }
  // A folder has no object of its own to copy; its identifier is the content of the identity
  // object, which is simply overwritten.
  const std::string key = folderIdKey(isRootPath(node->path()) ? RootPath : getFullPath(node->path()));
  s3client::PutObjectOptions po;
  po.ContentType = "text/plain";
  auto put = Mc->PutObject(ctx, Bucket, key, std::make_shared<rt::StringReader>(node->uuid()),
                           static_cast<int64_t>(node->uuid().size()), po);
  if (!put.err.ok()) return rt::Unexpected(put.err);
  return node;
}

// ---- checksums -----------------------------------------------------------

rt::Result<std::string> Client::contentMD5(const rt::Context& ctx, const std::string& key) {
  auto r = Mc->GetObject(ctx, Bucket, key, {});
  if (!r) return rt::Unexpected(r.error());
  // Closes the body on the error path as well. The captured shared pointer keeps it alive until
  // then.
  rt::ScopeExit closer([c = *r] { (void)c->Close(); });  // the read's own result is what is reported
  return streamMD5(**r);
}

// Replaces the node's ETag with the content's MD5 where the storage permits it. The two cases that
// skip the work return success with the old value, so success does not prove that the ETag is an
// MD5.
rt::Error Client::ComputeChecksum(const model::NodePtr& node) {
  auto logger = Log(globalContext);
  if (skipRecomputeEtagByCopy) {
    logger.Debug("skipping recompute ETag by copy, storage does not support it, keep original value", tree::Zap(*node, "Node"));
    return {};
  }
  if (options.BrowseOnly) {
    logger.Debug("skipping recompute ETag by copy, storage is readonly, keep original value", tree::Zap(*node, "Node"));
    return {};
  }
  s3client::ObjectInfo in;
  in.Key = getFullPath(node->path());
  // The node's size, not the stored object's, decides below between a single copy and a copy in
  // parts.
  in.Size = node->size();
  auto out = s3forceComputeEtag(globalContext, in);
  if (!out) return out.error();
  // Reached only on success, so a failure leaves the node's ETag untouched.
  node->set_etag(TrimQuotes(out->ETag));
  return {};
}

// Takes one of three routes. With a mapper the MD5 is looked up or computed by reading, and the
// object is not rewritten. Up to the single-copy limit the object is copied onto itself, which
// makes the server compute a new ETag. Above it the MD5 is kept in the object's metadata, because
// a copy in parts yields no plain MD5 as ETag.
rt::Result<s3client::ObjectInfo> Client::s3forceComputeEtag(const rt::Context& ctx, const s3client::ObjectInfo& in) {
  auto logger = Log(globalContext);
  auto st = Mc->StatObject(ctx, Bucket, in.Key, {});
  if (!st) return rt::Unexpected(st.error());
  if (checksumMapper) {
    // The mapper is keyed by the ETag the store reports now. Changed content normally has another
    // ETag and so misses the old entry.
    const std::string eTag = TrimQuotes(st->ETag);
    s3client::ObjectInfo out = in;
    if (auto known = checksumMapper->Get(eTag)) {
      logger.Debug("Read eTag from ChecksumMapper " + *known);
      out.ETag = *known;
      return out;
    }
    logger.Debug("Storing eTag inside ChecksumMapper for " + eTag);
    auto sum = contentMD5(ctx, in.Key);
    if (!sum) return rt::Unexpected(sum.error());
    logger.Debug("Stored inside ChecksumMapper " + *sum);
    // Stored only after the whole object has been read, so a broken read leaves no entry behind.
    checksumMapper->Set(eTag, *sum);
    out.ETag = *sum;
    return out;
  }
  // Only the object's own user metadata and content type go with the copy:
  // the stat's other headers are not metadata to store.
  auto meta = keptMetadata(*st);
  if (in.Size <= MaxSingleCopySize) {
    auto dst = s3client::NewDestinationInfo(Bucket, in.Key, nullptr, meta);
    if (!dst) return rt::Unexpected(dst.error());
    auto src = s3client::NewSourceInfo(Bucket, in.Key, nullptr);
    // A copy of an object onto itself is accepted only if it replaces something, here the
    // metadata, which is why the kept values have to be sent along.
    src.Headers->Set("X-Amz-Metadata-Directive", "REPLACE");
    if (rt::Error e = Mc->CopyObject(ctx, *dst, src); !e.ok()) {
      logger.Error("Compute Etag Copy", log::Err(e));
      return rt::Unexpected(e);
    }
    // The ETag is new after the copy, so it is read back from the store.
    auto again = Mc->StatObject(ctx, Bucket, in.Key, {});
    if (!again) return rt::Unexpected(again.error());
    return *again;
  }
  // An earlier run has left the MD5 in the metadata, which saves both reading and copying a large
  // object again.
  if (auto kept = st->Metadata.Get(std::string(MetaContentMd5)); !kept.empty()) {
    s3client::ObjectInfo out = in;
    out.ETag = kept;
    return out;
  }
  auto sum = contentMD5(ctx, in.Key);
  if (!sum) return rt::Unexpected(sum.error());
  // Added before the copy, as the copy is what writes it. If the copy fails, the error is returned
  // and the next call has to read the content again.
  meta[std::string(MetaContentMd5)] = *sum;
  auto core = Mc->Core();
  if (!core) return rt::Unexpected(rt::Error::New("cannot convert MockableS3 to s3client.Client"));
  s3client::ObjectInfo out = in;
  // Returns the MD5 itself; the object's own ETag after a multipart copy has the multipart form.
  out.ETag = *sum;
  if (rt::Error e = CopyObjectMultipart(ctx, *core, in, Bucket, in.Key, Bucket, in.Key, &meta, nullptr); !e.ok()) {
    return rt::Unexpected(e);
  }
  return out;
}

}  // namespace tulvo::s3

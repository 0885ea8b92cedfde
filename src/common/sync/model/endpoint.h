// The contract between the sync engine and the endpoints it synchronises.
// Every endpoint is an Endpoint; everything else is an optional capability,
// discovered at run time with a type test (As<ChecksumProvider>(ep)).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/field.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"
#include "tree/tree.pb.h"

namespace tulvo::merger {
class Patch;
}

namespace tulvo::model {

using NodePtr = std::shared_ptr<::tree::Node>;

struct WatchObject;

struct EndpointInfo {
  std::string URI;
  bool RequiresNormalization = false;
  bool RequiresFoldersRescan = false;
  bool IsAsynchronous = false;
  rt::Duration EchoTime{0};
  std::vector<std::string> Ignores;
};
void to_json(nlohmann::ordered_json& j, const EndpointInfo& i);
void from_json(const nlohmann::ordered_json& j, EndpointInfo& i);

struct EndpointRootStat {
  bool HasChildrenInfo = false;
  bool HasSizeInfo = false;
  int64_t Size = 0;
  int64_t Folders = 0;
  int64_t Files = 0;
  // Progress of an indexation; never written to JSON.
  int64_t PgSize = 0;
  int64_t PgChildren = 0;
  int64_t PgFolders = 0;
  int64_t PgFiles = 0;
  double LastPg = 0;

  int64_t Children() const { return Folders + Files; }
  bool IsKnown() const { return HasSizeInfo || HasChildrenInfo; }
  // A root holding at most its own folder marker (36 bytes) counts as empty.
  bool IsEmpty() const { return (HasChildrenInfo && Folders + Files == 0) || (HasSizeInfo && Size < 37); }
};
void to_json(nlohmann::ordered_json& j, const EndpointRootStat& s);
void from_json(const nlohmann::ordered_json& j, EndpointRootStat& s);

enum DirectionType : int { DirectionLeft = 1, DirectionRight = 2, DirectionBi = 3 };

struct EndpointOptions {
  bool BrowseOnly = false;
  std::map<std::string, std::string> Properties;
};

// Marks an error as a configuration error; its text is the wrapped one's.
struct ConfigError {
  rt::Error wrapped;
};
rt::Error NewConfigError(const rt::Error& err);
bool HasConfigError(const rt::Error& err);

// Called once per node of a walk; node is null when err is set.
using WalkNodesFunc = std::function<void(const std::string& path, const NodePtr& node, const rt::Error& err)>;

inline constexpr char GlobSeparator = '/';

// ---- capabilities ----------------------------------------------------------

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual EndpointInfo GetEndpointInfo() = 0;
  // The node at path (relative to the root, which is "/"). With extendedStats
  // the node's metadata carries the recursive size and counts.
  virtual rt::Result<NodePtr> LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats = false) = 0;
};

class PathSyncSource : public virtual Endpoint {
 public:
  virtual rt::Error Walk(const WalkNodesFunc& walknFc, const std::string& root, bool recursive) = 0;
  virtual rt::Result<std::shared_ptr<WatchObject>> Watch(const std::string& recursivePath) = 0;
};

class PathSyncTarget : public virtual Endpoint {
 public:
  virtual rt::Error CreateNode(const rt::Context& ctx, const NodePtr& node, bool updateIfExists) = 0;
  virtual rt::Error DeleteNode(const rt::Context& ctx, const std::string& path) = 0;
  virtual rt::Error MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) = 0;
};

class DataSyncSource : public virtual PathSyncSource {
 public:
  virtual rt::Result<std::shared_ptr<rt::ReadCloser>> GetReaderOn(const std::string& path) = 0;
};

// What GetWriterOn hands back: the stream to write, and, when the endpoint
// finishes asynchronously, the channels telling how the write ended.
struct WriterOn {
  std::shared_ptr<rt::WriteCloser> out;
  rt::Chan<bool> writeDone;
  rt::Chan<rt::Error> writeErr;
};

class DataSyncTarget : public virtual PathSyncTarget {
 public:
  // Cancelling `cancel` before Close discards what was written.
  virtual rt::Result<WriterOn> GetWriterOn(const rt::Context& cancel, const std::string& path, int64_t targetSize) = 0;
};

class Snapshoter : public virtual PathSyncSource {
 public:
  virtual rt::Error Capture(const rt::Context& ctx, const std::shared_ptr<PathSyncSource>& source,
                            const std::vector<std::string>& paths) = 0;
  virtual bool IsEmpty() = 0;
};

class SnapshotFactory {
 public:
  virtual ~SnapshotFactory() = default;
  virtual rt::Error Close(const rt::Context& ctx) = 0;
  virtual rt::Result<std::shared_ptr<Snapshoter>> Load(const std::shared_ptr<PathSyncSource>& source) = 0;
  virtual rt::Error Reset(const rt::Context& ctx) = 0;
};

class SnapshotUpdater {
 public:
  virtual ~SnapshotUpdater() = default;
  virtual void PatchUpdateSnapshot(const rt::Context& ctx, const std::shared_ptr<merger::Patch>& patch) = 0;
  virtual void SetUpdateSnapshot(const std::shared_ptr<PathSyncTarget>& target) = 0;
};

class HashStoreReader {
 public:
  virtual ~HashStoreReader() = default;
  virtual void SetRefHashStore(const std::shared_ptr<PathSyncSource>& source) = 0;
};

class ChecksumProvider : public virtual Endpoint {
 public:
  // Writes the content hash into node->Etag.
  virtual rt::Error ComputeChecksum(const NodePtr& node) = 0;
};

// Loads many paths at once, each as LoadNode would (node or error), where
// one read per path costs more than reading them together: fn gets each
// path's index and result once, in no particular order, possibly from
// several threads at a time.
// Loads many paths at once; each node answered is the caller's own record.
class BatchLoader : public virtual Endpoint {
 public:
  using LoadedFunc = std::function<void(size_t index, const rt::Result<NodePtr>& node)>;
  virtual void LoadNodes(const rt::Context& ctx, const std::vector<std::string>& paths, const LoadedFunc& fn) = 0;
};

class CachedBranchProvider : public virtual Endpoint {
 public:
  virtual std::shared_ptr<PathSyncSource> GetCachedBranches(const rt::Context& ctx, const std::vector<std::string>& roots) = 0;
};

class UuidProvider {
 public:
  virtual ~UuidProvider() = default;
  virtual rt::Result<NodePtr> LoadNodeByUuid(const rt::Context& ctx, const std::string& uuid) = 0;
};

class UuidReceiver {
 public:
  virtual ~UuidReceiver() = default;
  virtual rt::Result<NodePtr> UpdateNodeUuid(const rt::Context& ctx, const NodePtr& node) = 0;
};

struct ExistingFoldersResult {
  std::map<std::string, std::vector<NodePtr>> folders;
  rt::Error err;
};

struct NodeResult {
  NodePtr node;
  rt::Error err;
};

class UuidFoldersRefresher {
 public:
  virtual ~UuidFoldersRefresher() = default;
  virtual ExistingFoldersResult ExistingFolders(const rt::Context& ctx) = 0;
  virtual NodeResult UpdateFolderUuid(const rt::Context& ctx, const NodePtr& node) = 0;
};

class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;
  // The glob patterns of the metadata names to synchronise, and whether any.
  virtual std::pair<std::vector<std::string>, bool> ProvidesMetadataNamespaces() = 0;
};

class MetadataReceiver {
 public:
  virtual ~MetadataReceiver() = default;
  virtual rt::Error CreateMetadata(const rt::Context& ctx, const NodePtr& node, const std::string& name, const std::string& jsonValue) = 0;
  virtual rt::Error DeleteMetadata(const rt::Context& ctx, const NodePtr& node, const std::string& name) = 0;
  virtual rt::Error UpdateMetadata(const rt::Context& ctx, const NodePtr& node, const std::string& name, const std::string& jsonValue) = 0;
};

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  virtual rt::Error FinishSession(const rt::Context& ctx, const std::string& sessionUuid) = 0;
  virtual rt::Error FlushSession(const rt::Context& ctx, const std::string& sessionUuid) = 0;
  virtual rt::Result<std::shared_ptr<::tree::IndexationSession>> StartSession(const rt::Context& ctx, const NodePtr& rootNode,
                                                                             bool silent) = 0;
};

class LockBranchProvider {
 public:
  virtual ~LockBranchProvider() = default;
  virtual rt::Error LockBranch(const rt::Context& ctx, const NodePtr& node, const std::string& sessionUuid, rt::Duration expireAfter) = 0;
  virtual rt::Error UnlockBranch(const rt::Context& ctx, const std::string& sessionUuid) = 0;
};

class Stater {
 public:
  virtual ~Stater() = default;
  virtual nlohmann::ordered_json Stats() = 0;
  virtual std::string String() = 0;
};

// The capability test: the endpoint as T, or null.
template <class T, class E>
std::shared_ptr<T> As(const std::shared_ptr<E>& ep) {
  return std::dynamic_pointer_cast<T>(ep);
}
template <class E>
std::shared_ptr<PathSyncSource> AsPathSyncSource(const std::shared_ptr<E>& ep) { return As<PathSyncSource>(ep); }
template <class E>
std::shared_ptr<PathSyncTarget> AsPathSyncTarget(const std::shared_ptr<E>& ep) { return As<PathSyncTarget>(ep); }
template <class E>
std::shared_ptr<DataSyncSource> AsDataSyncSource(const std::shared_ptr<E>& ep) { return As<DataSyncSource>(ep); }
template <class E>
std::shared_ptr<DataSyncTarget> AsDataSyncTarget(const std::shared_ptr<E>& ep) { return As<DataSyncTarget>(ep); }

// ---- functions ---------------------------------------------------------------

// True when the last element of name is one of the endpoint's ignored names.
bool Ignores(Endpoint& endpoint, const std::string& name);
// The default ignore globs, then the given ones.
const std::vector<std::string>& DefaultIgnores();
bool IsIgnoredFile(const std::string& path, const std::vector<std::string>& ignores = {});
// "**" matches any run of characters, "*" any run without "/", "?" one
// character but "/", "[abc]", "[a-z]" and "[!...]" one character of (or not
// of) a class, "{a,b}" any of the alternatives, "\" escapes the next
// character; the whole path must match.
bool GlobMatch(std::string_view pattern, std::string_view path);
// Why pattern is not a glob that GlobMatch reads as meant (unclosed or empty
// class, unclosed group, trailing escape, empty pattern); a "]" or "}" that
// closes nothing is a literal.
rt::Error ValidateGlob(std::string_view pattern);
bool NodeRequiresChecksum(const ::tree::Node& node);
bool IsFolderHiddenFile(const std::string& name);
log::Field ZapEndpoint(std::string key, Endpoint& endpoint);
// MD5 of the bytes, 32 lower-case hex digits.
std::string StringContentToETag(std::string_view content);

}  // namespace tulvo::model

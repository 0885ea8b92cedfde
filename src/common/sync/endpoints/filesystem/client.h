// The local-folder endpoint: a folder of the local disk as a side of a sync
// task. Folders carry a stable identifier in a hidden ".dovra" file, files
// the MD5 of their content as ETag; writes go to a temporary file renamed
// onto the target when the writer is closed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/sync/endpoints/filesystem/fs.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "common/sync/model/expect.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "rt/rpcerror.h"
#include "rt/uuid.h"

namespace tulvo::filesystem {

// Name of the identity file inside every synced folder.
inline constexpr std::string_view FolderIdFile = ".dovra";
// Temporary files of writes in progress are named SyncTmpPrefix followed by
// SyncTmpRandomLength lower-case hexadecimal digits: short whatever the
// written name, and unlike any name a user would give.
inline constexpr std::string_view SyncTmpPrefix = ".tulvo-part-";
inline constexpr size_t SyncTmpRandomLength = 16;
std::string NewSyncTmpName();
// True for exactly the names NewSyncTmpName makes.
bool IsSyncTmpName(std::string_view base);

// The RPC error record (rt::RPCError) answered for a missing path:
// "not.found", 404, "Not Found"; the detail names the path. The error also
// counts as rt::IsNotExist.
rt::Error NotFoundError(std::string_view path);

// Engine form ("a/b", "/" or "" for the root) to the operating-system form
// relative to the root, and back. Paths are POSIX on both sides: going down
// keeps the path, coming back removes the leading separators.
std::string denormalize(std::string_view p);
std::string normalize(std::string_view p);

// Quiet time of the change watcher (a file is reported once its size and
// modification time stayed unchanged this long) and the longest a changing
// file is held back.
struct WatchTimings {
  rt::Duration Quiet = std::chrono::milliseconds(500);
  rt::Duration Max = std::chrono::seconds(120);
};

class FSClient final : public model::DataSyncSource,
                       public model::DataSyncTarget,
                       public model::SnapshotUpdater,
                       public model::HashStoreReader,
                       public model::UuidFoldersRefresher,
                       public model::SessionProvider,
                       public model::BatchLoader,
                       public std::enable_shared_from_this<FSClient> {
 public:
  // The canonical path of the root folder and the layer rooted at it.
  const std::string RootPath;
  const std::shared_ptr<FileSystem> FS;

  model::EndpointInfo GetEndpointInfo() override;
  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats = false) override;
  // As LoadNode for each path; the paths of one folder are read through
  // that folder opened once (its path checked then), a few folders at once.
  void LoadNodes(const rt::Context& ctx, const std::vector<std::string>& paths, const LoadedFunc& fn) override;
  rt::Error Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) override;
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& recursivePath) override;

  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) override;
  rt::Error DeleteNode(const rt::Context& ctx, const std::string& path) override;
  rt::Error MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) override;

  rt::Result<model::WriterOn> GetWriterOn(const rt::Context& cancel, const std::string& path, int64_t targetSize) override;
  rt::Result<std::shared_ptr<rt::ReadCloser>> GetReaderOn(const std::string& path) override;

  rt::Result<std::shared_ptr<::tree::IndexationSession>> StartSession(const rt::Context& ctx, const model::NodePtr& rootNode,
                                                                     bool silent) override;
  rt::Error FlushSession(const rt::Context& ctx, const std::string& sessionUuid) override;
  rt::Error FinishSession(const rt::Context& ctx, const std::string& sessionUuid) override;

  void SetUpdateSnapshot(const std::shared_ptr<model::PathSyncTarget>& target) override;
  // Replays a patch built from this folder's changes onto the snapshot: a
  // clone from this endpoint to the snapshot runs through a silent processor
  // without target checks, then the identity files of the created folders
  // are added.
  void PatchUpdateSnapshot(const rt::Context& ctx, const std::shared_ptr<merger::Patch>& patch) override;
  void SetRefHashStore(const std::shared_ptr<model::PathSyncSource>& source) override;

  model::ExistingFoldersResult ExistingFolders(const rt::Context& ctx) override;
  model::NodeResult UpdateFolderUuid(const rt::Context& ctx, const model::NodePtr& node) override;

  // Removes the temporary files of writes that never ended (an agent that
  // was killed or lost power), in the whole folder: a file named exactly as
  // NewSyncTmpName names them is no user's. Run before anything writes here,
  // as a live write's file looks the same. Each removal is logged; a file
  // that cannot be removed is logged and left. The count removed.
  rt::Result<size_t> RemoveLeftoverWrites(const rt::Context& ctx);

  // Joins RootPath and the relative path (see filesystem::SetHidden).
  rt::Error SetHidden(const std::string& relativePath, bool hidden);

  // Timings of the watches started afterwards.
  void SetWatchTimings(WatchTimings t);
  WatchTimings GetWatchTimings() const;

  // The node of a path whose status is known (Walk's entries). With
  // reuseKnownChecksum, a file whose size and modification second match the
  // checksum store's entry takes that entry's ETag instead of being read.
  // A walk hands the folder it holds: for a folder the folder itself, for a
  // file the folder holding it; the entry is read through it.
  rt::Result<model::NodePtr> loadNode(const rt::Context& ctx, const std::string& path, const FileInfo& info, bool reuseKnownChecksum = true,
                                      const Folder* in = nullptr);

  FSClient(std::string rootPath, model::EndpointOptions options, std::string uriPath, std::shared_ptr<FileSystem> fs);

 private:
  friend class WrapperWriter;
  struct Hooks {
    std::shared_ptr<model::PathSyncTarget> updateSnapshot;
    std::shared_ptr<model::PathSyncSource> refHashStore;
  };
  Hooks hooks() const;
  std::shared_ptr<model::PathSyncTarget> snapshot() const { return hooks().updateSnapshot; }
  // The folder's identity, read through self when given.
  rt::Result<std::string> readOrCreateFolderId(const std::string& folder, const Folder* self = nullptr);
  // For a walk, the checksum store's node of a file that exists but could
  // not be read (err): left out, it would read as deleted. Null when none.
  model::NodePtr lastKnownFile(const rt::Context& ctx, const std::string& path, const FileInfo& info, const rt::Error& err);
  // Writes a folder's identity file; one that cannot be written whole is removed.
  rt::Error writeIdentity(const std::string& idFile, const std::string& id, mode_t perm);
  rt::Error extendedStats(::tree::Node& node);
  // The node of the identity file of a folder, as the snapshot stores it.
  static model::NodePtr identityNode(const ::tree::Node& folder);
  static void logSnapshotError(const rt::Context& ctx, const std::string& path, const rt::Error& err);
  static void logHiddenError(const rt::Context& ctx, const std::string& path, const rt::Error& err);
  // Walks, loading only folders when foldersOnly is set.
  rt::Error walk(const model::WalkNodesFunc& fn, const std::string& root, bool recursive, bool foldersOnly);
  // The files this endpoint wrote since the last FinishSession, by identity
  // (device and inode), with their status right after the rename and the
  // MD5 of what was written: a load whose status still matches in inode,
  // size, modification and change time takes that MD5 instead of reading
  // the file back. Anyone's later write or replacement changes one of them.
  // Bounded: past kWrittenKept files, later ones are read back as before.
  struct WrittenKey {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const WrittenKey&) const = default;
  };
  struct WrittenKeyHash {
    size_t operator()(const WrittenKey& k) const noexcept { return std::hash<uint64_t>()(k.ino * 0x9e3779b97f4a7c15ull ^ k.dev); }
  };
  struct WrittenFile {
    int64_t size = 0;
    rt::Time modTime{};
    rt::Time changeTime{};
    std::array<unsigned char, 16> md5{};
  };
  static constexpr size_t kWrittenKept = 1 << 18;
  void rememberWritten(const FileInfo& landed, std::string_view md5Hex);
  // The written MD5 of the file of that status; empty when unknown.
  std::string writtenMD5(const FileInfo& info) const;

  model::EndpointOptions options;
  const std::string uriPath;
  mutable std::mutex mu_;  // guards the hooks and the timings
  std::shared_ptr<model::PathSyncTarget> updateSnapshot;
  std::shared_ptr<model::PathSyncSource> refHashStore;
  WatchTimings timings_;
  // In stripes by inode: the loaders of a validation look up at once.
  struct WrittenStripe {
    mutable std::mutex mu;
    std::unordered_map<WrittenKey, WrittenFile, WrittenKeyHash> files;
  };
  static constexpr size_t kWrittenStripes = 16;
  std::array<WrittenStripe, kWrittenStripes> written_;
  std::atomic<size_t> writtenCount_{0};
  WrittenStripe& stripeOf(const WrittenKey& k) const { return const_cast<WrittenStripe&>(written_[k.ino % kWrittenStripes]); }
};

// A new endpoint on the folder at rootPath (kept as given for the URI),
// working through the layer makeFS makes (the real BaseFS when unset).
rt::Result<std::shared_ptr<FSClient>> NewFSClient(const std::string& rootPath, const model::EndpointOptions& options,
                                                  const FileSystemFactory& makeFS = {});

// The writer of GetWriterOn: writes go to the temporary file, Close renames
// it onto the target (or drops it when the write's context was cancelled).
// When the write's context carries a model::ExpectedTarget, the rename
// happens only while the target holds what was expected (its content is
// compared by MD5); otherwise the file found is left, the written content
// dropped, and Close fails with model::TargetChangedError. The snapshot
// records the content written (its MD5 taken as it is written); when the
// file in place no longer holds it, Close fails with
// model::ChangedAfterWriteError: the write is done, the later change is not.
class WrapperWriter final : public rt::WriteCloser {
 public:
  WrapperWriter(std::shared_ptr<File> file, std::string tmpPath, std::string targetPath, std::shared_ptr<FSClient> client,
                std::string snapshotPath, rt::Context cancellable, std::optional<model::ExpectedTarget> expected = std::nullopt);
  ~WrapperWriter() override;
  rt::IOResult Write(std::span<const char> p) override;
  rt::Error Close() override;
  // A write past size bytes fails, and so do the later ones and Close,
  // which drops the file: a source that sends more than it listed is not
  // trusted to end. None when size is 0, which stands for a size not known.
  void SetSizeLimit(int64_t size);

 private:
  void discard();
  // The temporary file, once closed, after a failed rename.
  void removeTmp();
  struct Digest;
  std::unique_ptr<Digest> digest_;
  std::shared_ptr<File> file_;
  std::string tmpPath;
  std::string targetPath;
  std::shared_ptr<FSClient> client;
  std::string snapshotPath;
  rt::Context cancellable;
  std::optional<model::ExpectedTarget> expected_;
  std::optional<FileInfo> afterWrite_;  // the file's status after the last write
  bool closed_ = false;
  int64_t sizeLimit_ = 0;
  rt::Error overLimit_;  // set by the write that went past the limit
};

// Keeps what is written in memory and throws it away: the identity files of
// sub-folders are the endpoint's own and are never overwritten by a sync.
class Discarder final : public rt::WriteCloser {
 public:
  rt::IOResult Write(std::span<const char> p) override { return buf_.Write(p); }
  rt::Error Close() override { return {}; }
  const std::string& String() const { return buf_.String(); }
  size_t Len() const { return buf_.Len(); }

 private:
  rt::BufferWriter buf_;
};

// True where the file system of device dev, which anyPath is on, stamps a
// change made after a status query with a time of its own (the kernel's
// fine-grained stamps after a query): only there does an unchanged
// modification time tell that nobody wrote a file since that query.
// Elsewhere a write within the same clock tick keeps the time, and a
// written file is read back to know what it holds.
bool StampsChangesAfterQuery(uint64_t dev, const std::string& anyPath);

// Lower-case hexadecimal MD5 of everything the reader gives.
rt::Result<std::string> ContentMD5(rt::Reader& r);

}  // namespace tulvo::filesystem

// The stored tree of one side of a sync task: a key-value file
// "snapshot-<name>" in the task's folder, read like an endpoint (LoadNode,
// Walk), rebuilt as a whole by Capture and kept in step by the side's
// endpoint through the target operations and write sessions.
//
// File layout (shared with every other reader of snapshot files):
//   bucket "snapshot": node path (relative, "/"-separated, no leading "/")
//                      -> the node's protobuf binary form, MetaStore empty;
//                      exists once a Capture has succeeded on the file.
//   bucket "capture":  the same, only while a Capture is running or after one
//                      stopped half-way.
//   bucket "discarded": a tree a Capture replaced, while it is being deleted.
//
// A Capture writes the new tree into "capture" in transactions of bounded
// size, then renames the tree in "snapshot" to "discarded" and "capture" to
// "snapshot" in one small transaction, and deletes "discarded" in bounded
// steps. A kill at any moment leaves "snapshot" whole (old or new);
// opening the file (and the next Capture) removes "capture" and
// "discarded" left behind.
//
// Creations (and, in session mode, deletions and moves) are not written one
// by one. Before the first StartSession they
// go to an auto-batcher that writes up to 500 distinct paths in one
// transaction, 300 ms after the last creation (or at once at 500); from the
// first StartSession on they wait in a session table until FlushSession or
// FinishSession. Until then they are not visible to LoadNode and Walk.
// Nothing pending is lost: a failed write keeps its nodes for the next one,
// and Close writes whatever is still pending.
//
// Threads: every operation may be called from any thread at once. Capture
// walks its source outside of any transaction of this file but holds the
// snapshot's writer lock for the whole walk, so other writes (deletes, moves,
// flushes, and batch-mode creations through the auto-batcher) wait for it
// and then apply on the new content. Walk reads the matching entries in one
// read transaction and calls the walk function after it, so the function may
// use this snapshot freely. After Close (or while it runs) every operation
// fails with ErrClosed(); Close waits for operations already running.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/boltdb/boltdb.h"
#include "common/sync/model/endpoint.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/rpcerror.h"
#include "rt/time.h"

namespace tulvo::snapshot {

inline constexpr char kSnapshotBucket[] = "snapshot";
inline constexpr char kCaptureBucket[] = "capture";
inline constexpr char kDiscardedBucket[] = "discarded";
inline constexpr char kFilePrefix[] = "snapshot-";

// "cannot find root bucket": a write that needs the captured tree before the
// first Capture.
const rt::Error& ErrNoRootBucket();
// "snapshot is closed".
const rt::Error& ErrClosed();

// "not.found", 404, the detail, "Not Found" (rt::RPCError); also counts as
// rt::IsNotExist.
using rt::NotFoundError;

struct Options {
  // How long opening waits for another holder of the file.
  rt::Duration lockTimeout = std::chrono::seconds(5);
  // Skips the flush to disk at each commit (scratch files only).
  bool noSync = false;
  // How long the auto-batcher waits after the last creation before writing.
  rt::Duration batchDelay = std::chrono::milliseconds(300);
  // Bounds of the file's memory map (0: the key-value layer's defaults).
  size_t initialMapSize = 0;
  size_t maxMapSize = 0;
};

// "snapshot-" + name.
std::string FileName(const std::string& name);

class BoltSnapshot final : public model::Snapshoter,
                           public model::PathSyncTarget,
                           public model::SessionProvider,
                           public model::BatchLoader {
 public:
  ~BoltSnapshot() override;
  BoltSnapshot(const BoltSnapshot&) = delete;
  BoltSnapshot& operator=(const BoltSnapshot&) = delete;

  // URI "snapshot://" + name, every flag false, no echo time, no ignores.
  model::EndpointInfo GetEndpointInfo() override;

  // "/" answers a bare node with Path "/" without reading the file. Any other
  // path is read from the captured tree; a missing one answers
  // NotFoundError("node not found in snapshot " + path). With extendedStats
  // the node's metadata carries "RecursiveChildrenSize", "RecursiveChildrenFiles"
  // and "RecursiveChildrenFolders" of everything below it.
  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats = false) override;
  // As LoadNode for each path, all read in one transaction; fn is called
  // after it, in the order of the paths.
  void LoadNodes(const rt::Context& ctx, const std::vector<std::string>& paths, const LoadedFunc& fn) override;
  // The stored entries below root ("/" or "": all) in byte order of their
  // keys, one level down unless recursive; the root's own entry is not
  // visited. Undecodable entries are skipped. Before the first Capture it
  // visits nothing.
  rt::Error Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) override;
  // Snapshots are not watched: always the error "not.implemented".
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& recursivePath) override;
  // True when the file did not exist at opening and no Capture succeeded yet.
  bool IsEmpty() override;

  // Replaces the whole stored tree with a recursive walk of the source from
  // each path (from "/" when none). Entries reported with an error are
  // logged and left out. On a failed walk (or a cancelled context) the
  // previous tree stays as it was.
  rt::Error Capture(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& source,
                    const std::vector<std::string>& paths) override;

  // Stores the node (without its metadata) under its Path, replacing any
  // previous one, together with made-up folder nodes (Etag "-1") for the
  // parents the snapshot lacks. The update flag is ignored. Before the first
  // StartSession the creation goes through the auto-batcher (success even
  // before the first Capture, when nothing is stored); from then on it waits
  // in the session table (ErrNoRootBucket() before the first Capture).
  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) override;
  // Removes the entry and everything below it; nothing when the path has no
  // entry. ErrNoRootBucket() before the first Capture. Before the first
  // StartSession it is written at once; from then on deletions and moves
  // are held in their order and written a few thousand records per
  // transaction before anything that depends on them: a read (LoadNode,
  // Walk), a creation, a Capture, FlushSession, FinishSession and Close, or
  // once 2,000 are held (a failure of that write is returned, and the
  // changes stay held). A kill loses what is held, as with creations.
  rt::Error DeleteNode(const rt::Context& ctx, const std::string& path) override;
  // Re-keys the entry and everything below it under newPath, rewriting each
  // node's Path; nothing when oldPath has no entry. Missing parents of
  // newPath are not made up. ErrNoRootBucket() before the first Capture.
  // Held from the first StartSession on, like DeleteNode.
  rt::Error MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) override;

  // Switches creations to session mode for the rest of the snapshot's life
  // and returns a session with a new random Uuid. Creations already held for
  // an earlier session stay held.
  rt::Result<std::shared_ptr<::tree::IndexationSession>> StartSession(const rt::Context& ctx, const model::NodePtr& rootNode,
                                                                     bool silent) override;
  // Writes the held deletions and moves, then the held creations, a few
  // thousand per transaction. On failure what is not written stays held and
  // the error is returned.
  rt::Error FlushSession(const rt::Context& ctx, const std::string& sessionUuid) override;
  // FlushSession, its error only logged; later creations are held again.
  rt::Error FinishSession(const rt::Context& ctx, const std::string& sessionUuid) override;

  // Waits for running operations, writes every pending creation (batch and
  // session), stops the auto-batcher and closes the file. Returns the first
  // failure of those writes; closing again does nothing. Must not be called
  // from inside a walk function of this snapshot.
  rt::Error Close();

  // Writes of held creations that failed so far (their nodes stayed held).
  uint64_t FlushFailures() const { return flushFailures_.load(); }

  const std::string& Name() const { return name_; }
  // The folder joined with "snapshot-" + name.
  const std::string& FilePath() const { return filePath_; }

 private:
  friend rt::Result<std::shared_ptr<BoltSnapshot>> NewBoltSnapshot(const std::string&, const std::string&, const Options&);

  // What CreateNode hands to the auto-batcher.
  struct Pending {
    model::NodePtr node;
    bool madeUp = false;  // a folder made up for a missing parent
  };
  using Table = std::map<std::string, Pending>;  // std::string orders bytewise

  BoltSnapshot(std::unique_ptr<boltdb::DB> db, std::string name, bool empty, std::string folderPath, std::string filePath);

  // Counts a running operation; ErrClosed() once Close began.
  rt::Error Enter();
  void Leave();
  struct Guard;

  void AutoBatcher();
  // Writes the table; keeps it when the write fails.
  rt::Error FlushBatch(Table& table);
  // Needs sessionMu_ held.
  rt::Error FlushSessionLocked(const rt::Context& ctx);
  // Deletes the buckets "capture" and "discarded" in bounded steps.
  rt::Error DropLeftovers();
  // Stores the table's entries in the bucket "snapshot" over bounded
  // transactions, removing those written; on failure the rest stay.
  rt::Error WriteTable(Table& table);

  // A deletion (no newPath) or a move, held in session mode.
  struct Change {
    std::string path;
    std::optional<std::string> newPath;
  };
  static rt::Result<size_t> ApplyIn(boltdb::Bucket& b, const Change& c);
  // Holds the change in session mode, writes it at once otherwise.
  rt::Error HoldOrApply(Change c);
  // Writes the held changes in order; those written leave the list. Needs
  // sessionMu_ held and no capture running.
  rt::Error ApplyChangesLocked();
  // ApplyChangesLocked for a read, unless a capture is running.
  rt::Error SettleChanges();
  // Nodes to add for a creation: made-up parents missing from the stored
  // tree (and from `held` when given), then the node.
  rt::Error Collect(const model::NodePtr& node, const Table* held, std::vector<Pending>& out);

  std::unique_ptr<boltdb::DB> db_;
  const std::string name_;
  std::atomic<bool> empty_;
  const std::string folderPath_;
  const std::string filePath_;

  // Session mode: held creations, present from the first StartSession.
  std::mutex sessionMu_;
  std::optional<Table> createsSession_;
  std::vector<Change> changes_;
  // Captures under way; changed under sessionMu_, read without it by reads
  // that a capture's walk may make.
  std::atomic<int> captures_{0};

  // Batch mode.
  rt::Chan<Pending> autoBatchChan_{0};
  rt::Chan<rt::Unit> autoBatchClose_{1};
  rt::Error batcherErr_;  // the final flush's failure, set by the batcher as it ends
  std::thread batcher_;
  std::atomic<uint64_t> flushFailures_{0};
  rt::Duration batchDelay_{0};

  // Serialises this snapshot's writes with the transactions of a Capture.
  std::mutex writeMu_;

  std::mutex closeMu_;  // one Close at a time
  std::mutex lifeMu_;
  std::condition_variable lifeCv_;
  int running_ = 0;
  bool closed_ = false;
};

// Opens (creating when absent) folderPath/"snapshot-"+name with mode 0644,
// waiting up to options.lockTimeout for another holder, and starts the
// auto-batcher.
rt::Result<std::shared_ptr<BoltSnapshot>> NewBoltSnapshot(const std::string& folderPath, const std::string& name,
                                                         const Options& options = {});

}  // namespace tulvo::snapshot

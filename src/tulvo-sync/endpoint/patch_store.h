// The patch journal of one sync task: the patches the task applied, in the
// key-value file "patches" of the task's folder, so that the web interface
// can list what was done and a restarted syncer knows its last patch.
//
// Layout: bucket "patches" > one bucket per patch, named by its UUID, with
// "stamp" (JSON string, RFC 3339 with up to nine fractional digits),
// "patchError" (text of the first error, only when there are errors),
// "source" (URI of the patch's source endpoint) and the bucket "operations"
// (8-byte big-endian sequence from 1 -> the operation's JSON record, in the
// patch's walk order). Writing a patch replaces its whole bucket.
//
// A patch is written into the top-level bucket "incoming" (the same content)
// over transactions of at most a few thousand operations, then moved under
// "patches" by its UUID in one small transaction; a patch it replaces, and a
// pruned one, is moved to the top-level bucket "discarded" and deleted in
// bounded steps. Readers see a patch whole or not at all, also after a kill;
// opening the file removes "incoming" and "discarded" left behind. Files
// written before this layout hold only "patches" and read the same.
//
// Writes go through one writer thread: Store and PublishPatch return once
// the writer has taken the patch, i.e. after the previous write is done. A
// large patch's records are encoded by a few threads beside it, in order.
// Load sorts every stored patch newest first and rebuilds one page of them
// with its operations; beyond the 100 newest, patches are pruned in the
// background.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/boltdb/boltdb.h"
#include "common/sync/merger/patch.h"
#include "common/sync/model/endpoint.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace tulvo::agent::endpoint {

// The journal's file name inside the task folder.
inline constexpr std::string_view PatchStoreFile = "patches";
// How many patches Load keeps.
inline constexpr size_t PatchStoreKeep = 100;

// "patch journal is closed": Store after Stop, Load after Stop.
const rt::Error& ErrPatchStoreClosed();

class PatchStore final : public merger::PatchListener {
 public:
  ~PatchStore() override;
  PatchStore(const PatchStore&) = delete;
  PatchStore& operator=(const PatchStore&) = delete;

  // The engine's patch listener: the same as Store, its error dropped.
  void PublishPatch(const merger::PatchPtr& patch) override;
  // Hands the patch to the writer and returns once it is taken. A patch
  // without operations and without errors is not written. A patch without
  // UUID is given a new one first, so that it gets a bucket of its own.
  // After Stop the patch is refused with ErrPatchStoreClosed.
  rt::Error Store(const merger::PatchPtr& patch);
  // The stored patches, newest first (equal stamps in UUID order), from
  // `offset` on, at most `limit` of them; a limit of 0 or less gives the one
  // patch at the offset. Patches beyond the 100 newest are deleted in the
  // background after the read.
  rt::Result<std::vector<merger::PatchPtr>> Load(int offset, int limit);
  // The newest stored patch, or null when there is none. Its operations are
  // read only when it ended on error (they are what a re-apply needs);
  // otherwise it holds its UUID, stamp and sides alone.
  rt::Result<merger::PatchPtr> Newest();
  // Returns once every patch taken before the call is written (Store only
  // waits for the writer to take the patch). ErrPatchStoreClosed after Stop,
  // when everything taken is written anyway.
  rt::Error Flush();
  // Ends the writer once the patch it holds is written, waits for running
  // prunes and closes the file. Idempotent.
  void Stop();

  const std::string& FolderPath() const { return folderPath_; }

  struct Shared;
  class Encoders;

 private:
  friend rt::Result<std::shared_ptr<PatchStore>> NewPatchStore(const std::string&, std::shared_ptr<model::Endpoint>,
                                                               std::shared_ptr<model::Endpoint>);
  PatchStore(std::string folderPath, std::shared_ptr<model::Endpoint> source, std::shared_ptr<model::Endpoint> target,
             std::unique_ptr<boltdb::DB> db);
  void writer();
  rt::Result<std::vector<merger::PatchPtr>> load(int offset, int limit, bool operationsOnError);
  void prune(std::vector<std::string> uuids);

  std::string folderPath_;
  std::shared_ptr<model::Endpoint> source_;
  std::shared_ptr<model::Endpoint> target_;
  rt::Chan<merger::PatchPtr> patches_;
  std::shared_ptr<Shared> shared_;
  std::once_flag stopOnce_;
  // A few threads beside the writer encode a large patch's records.
  std::unique_ptr<Encoders> encoders_;
  std::thread writer_;
};

// Opens (creating when absent) <folderPath>/patches with mode 0644, waiting
// at most 5 s for its lock, and starts the writer. `source` and `target` are
// the task's left and right endpoints.
rt::Result<std::shared_ptr<PatchStore>> NewPatchStore(const std::string& folderPath, std::shared_ptr<model::Endpoint> source,
                                                      std::shared_ptr<model::Endpoint> target);

// The key of the n-th operation record: n as 8 big-endian bytes.
std::string OperationKey(uint64_t n);

// Rebuilds a conflict from its stored record; `node` is the node of the
// decoded operation. Errors "unmarshalling conflict: missing key X".
rt::Result<merger::OperationPtr> ConflictFromJSON(const nlohmann::ordered_json& record, const model::NodePtr& node);

}  // namespace tulvo::agent::endpoint

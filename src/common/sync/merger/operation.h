// Operations: one change that a patch carries from its source endpoint to its
// target endpoint (create, update, move, delete, metadata, uuid refresh) or a
// conflict between two changes the engine cannot reconcile.
//
// Design notes:
// - `Operation` is the ordinary operation every package uses; operations
//   live in std::shared_ptr (`OperationPtr`). `ConflictOperation` is a
//   conflict (it adds ConflictInfo; reach it with AsConflict()) and overrides
//   the only virtual members: Clone and the stored form.
// - An operation's patch is a non-owning link (weak_ptr): the patch owns the
//   tree that owns the operations. An unattached operation has no endpoints
//   and its statuses are only recorded, not relayed.
// - Every member is guarded by a mutex of a pool shared by all operations
//   (never two held at once): processor workers set statuses while other
//   tasks read statistics. The node record itself is shared with trees and
//   endpoints and is not guarded here.
// - An operation is small (a patch holds one or more per file): the event's
//   fields other than its path, size and scan node live in one immutable
//   block shared by clones and by consecutive events that differ only in
//   those; status and error take room only once reported, and a status
//   whose text is a shared one around the reference path (the processor's
//   step texts) takes none beyond its progress.
// - A diff's operations (NewCompactOperation) keep their node as its fields,
//   not as a record (a record costs a few hundred bytes, and a large patch
//   holds one per file). GetNode() rebuilds the record from them when asked,
//   the same one for every caller while anybody holds it, and what was
//   changed in it is kept once the last holder lets go. Clones share it.
// - The stored (journal) form is the JSON object of MarshalJSON; the reading
//   side is OperationFromJSON (or NewOpForUnmarshall + UnmarshalJSON).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "common/sync/model/status.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::merger {

class Patch;

enum OperationType : int {
  OpCreateFile = 0,
  OpUpdateFile = 1,
  OpCreateFolder = 2,
  OpMoveFolder = 3,
  OpMoveFile = 4,
  OpDelete = 5,
  OpRefreshUuid = 6,
  OpConflict = 7,
  OpUnknown = 8,
  OpDeleteMeta = 9,
  OpCreateMeta = 10,
  OpUpdateMeta = 11,
  // Keys of the two-way merge matrix only; never the type of a filed operation.
  OpNone = 100,
  OpMoveTarget = 101,
};

// "CreateFile", "UpdateFile", ... ; "" for conflicts, unknown and merge keys.
std::string String(OperationType t);

enum OperationDirection : int {
  OperationDirDefault = 0,
  OperationDirLeft = 1,   // from the patch's target to its source, " <= "
  OperationDirRight = 2,  // from the patch's source to its target, " => "
};

enum ConflictType : int {
  ConflictFolderUUID = 0,
  ConflictFileContent = 1,
  ConflictNodeType = 2,
  ConflictPathOperation = 3,
  ConflictMoveSameSource = 4,
  ConflictMoveSameTarget = 5,
  ConflictMetaChanged = 6,
};

class Operation;
using OperationPtr = std::shared_ptr<Operation>;

// Result of NodeInTarget: found tells whether the read succeeded.
struct NodeFound {
  model::NodePtr node;
  bool found = false;
};

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  Operation();
  Operation(OperationType t, model::EventInfo e, model::NodePtr node = nullptr, OperationDirection dir = OperationDirDefault);
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Links the operation to the patch that files it (non-owning).
  void AttachToPatch(const std::shared_ptr<Patch>& p);
  // The attached patch, or null (never attached, or already gone).
  std::shared_ptr<Patch> GetPatch() const;
  // Clears the processing error and its text; the status stays.
  void CleanError();
  // A new, unattached, unprocessed copy sharing the node record; replaceType
  // sets the copy's type (ignored by conflicts).
  virtual OperationPtr Clone(std::optional<OperationType> replaceType = std::nullopt) const;
  // The event's request context derived from ctx.
  rt::Context CreateContext(const rt::Context& ctx) const;
  // The last processing error; rebuilt from ErrorString after a journal read.
  rt::Error Error();
  std::string ErrorString() const;
  // The path of the node (a move's origin); "" without node.
  std::string GetMoveOriginPath() const;
  model::NodePtr GetNode() const;
  // The event's path: the reference path (a move's destination).
  std::string GetRefPath() const;
  // A copy of the event the operation stands for.
  model::EventInfo GetEventInfo() const;
  OperationDirection GetDirection() const;
  // The last processing status, when one was reported.
  std::optional<model::Status> GetStatus() const;
  bool IsProcessed() const;
  bool IsScanEvent() const;
  bool IsTypeData() const;  // 0, 1
  bool IsTypeMove() const;  // 3, 4
  bool IsTypePath() const;  // 2, 3, 4, 5
  // The node in the source: the scan event's node, else LoadNode on Source();
  // stores it as the operation's node on success.
  rt::Result<model::NodePtr> NodeFromSource(const rt::Context& ctx);
  // The operation's node when set; otherwise a read of the reference path on
  // cache (when given and present) or on the target.
  NodeFound NodeInTarget(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& cache = nullptr);
  // Returns this operation.
  OperationPtr SetDirection(OperationDirection direction);
  void SetNode(model::NodePtr n);
  void SetProcessed();
  // The endpoint the operation reads from, by direction; null when detached
  // or when the endpoint lacks the capability.
  std::shared_ptr<model::PathSyncSource> Source() const;
  // Records the status (errors included) and relays it to the patch.
  void Status(const model::Status& status);
  std::string String() const;
  std::shared_ptr<model::PathSyncTarget> Target() const;
  OperationType Type() const;
  // Sets the node's path.
  void UpdateMoveOriginPath(const std::string& p);
  // Sets the reference path, and the node's path unless this is a move.
  void UpdateRefPath(const std::string& p);
  void UpdateType(OperationType t);

  // The stored JSON form (keys in field order, every key present).
  virtual nlohmann::ordered_json MarshalJSON() const;
  // Appends the text of MarshalJSON's dump without building the JSON tree
  // (the journal writes one per operation).
  virtual void AppendJSON(std::string& out) const;
  // Reads the stored form into this operation. Not an object, or a field of
  // the wrong kind, is an error.
  virtual rt::Error UnmarshalJSON(const nlohmann::ordered_json& j);

 protected:
  // The seven common keys, written under mu().
  void marshalCommon(nlohmann::ordered_json& j) const;
  // Their text, without the closing brace, under mu().
  void appendCommon(std::string& out) const;
  // One of a pool shared by all operations: a patch holds up to one per file.
  std::mutex& mu() const;
  // The event as it came (reference path and scan node included).
  model::EventInfo eventLocked() const;
  void setEventLocked(model::EventInfo e);
  // The node record (rebuilt when kept compact), or null.
  model::NodePtr nodeLocked() const;
  // The event's scan node, which is most often the node itself.
  model::NodePtr scanNodeLocked() const;
  // Replaces the node, keeping the scan node when it was the node.
  void setNodeLocked(model::NodePtr n);

  OperationType OpType = OpCreateFile;
  OperationDirection Dir = OperationDirDefault;

 private:
  friend OperationPtr NewCompactOperation(OperationType t, model::EventInfo e, const model::NodePtr& node);
  class NodeCell;
  // The event but its reference path and size; scanIsNode tells that its
  // scan node is the operation's node.
  void setEventLocked(model::EventInfo e, bool scanIsNode);
  // Whether n is the operation's node record.
  bool isNodeLocked(const model::NodePtr& n) const;
  void setNodePathLocked(const std::string& p);

  // The node: a record held as given, or its fields kept compact (at most
  // one of the two is set).
  model::NodePtr node_;
  std::shared_ptr<NodeCell> cell_;

  // What only processed operations need; the error part only once one failed.
  struct Failure {
    rt::Error error;
    std::string errorText;
  };
  struct Outcome {
    std::optional<model::ProcessingStatus> status;
    std::unique_ptr<Failure> failure;
  };
  const std::string& errorTextLocked() const;
  void setStatusLocked(const model::ProcessingStatus& status);
  // The last status, when one was reported, whichever way it is kept.
  std::optional<model::ProcessingStatus> statusLocked() const;
  // Keeps the status whole before the reference path its text is made of
  // changes.
  void keepStatusTextLocked();

  bool Processed = false;
  // The scan node is the node (a diff's operations hold one record for
  // both); otherwise it is in eventRest_.
  bool scanIsNode_ = false;
  // Most statuses are a plain text around the reference path (a patch's
  // texts differ by path only): kept as the number of the text's shared
  // rest and the progress, without an outcome; 0 when none or in outcome_.
  uint16_t statusText_ = 0;
  float statusProgress_ = 0;
  // The event: its reference path and size are the operation's own, the
  // rest is shared with clones and with like events (never null), but for a
  // scan node other than the node, which makes the block the operation's own.
  std::string refPath_;
  int64_t size_ = 0;
  std::shared_ptr<const model::EventInfo> eventRest_;
  std::unique_ptr<Outcome> outcome_;
  std::weak_ptr<Patch> patch;
};

struct ConflictInfoResult {
  ConflictType t = ConflictFolderUUID;
  OperationPtr left;
  OperationPtr right;
};

class ConflictOperation final : public Operation {
 public:
  ConflictOperation(model::NodePtr node, ConflictType t, OperationPtr left, OperationPtr right);

  ConflictInfoResult ConflictInfo() const;
  OperationPtr Clone(std::optional<OperationType> replaceType = std::nullopt) const override;
  nlohmann::ordered_json MarshalJSON() const override;
  void AppendJSON(std::string& out) const override;
  rt::Error UnmarshalJSON(const nlohmann::ordered_json& j) override;

 private:
  ConflictType conflictType = ConflictFolderUUID;
  OperationPtr LeftOp;
  OperationPtr RightOp;
};

// The conflict behind op, or null when op is not a conflict.
std::shared_ptr<ConflictOperation> AsConflict(const OperationPtr& op);

// An operation of type t for event e, direction 0, node = the first
// loadedNode when given.
OperationPtr NewOperation(OperationType t, const model::EventInfo& e, model::NodePtr loadedNode = nullptr);
// The same with node's fields kept compact (see the notes above): later
// changes to node itself do not reach the operation. An event whose scan node
// is node scans the operation's own node.
OperationPtr NewCompactOperation(OperationType t, model::EventInfo e, const model::NodePtr& node);
OperationPtr NewConflictOperation(model::NodePtr node, ConflictType t, OperationPtr left, OperationPtr right);
// An empty operation to decode a stored operation into.
OperationPtr NewOpForUnmarshall();

// Reads a stored operation: an Operation, or, when its type is
// OpConflict, the ConflictOperation rebuilt from "ConflictType", "LeftOp",
// "RightOp" and the decoded node.
rt::Result<OperationPtr> OperationFromJSON(const nlohmann::ordered_json& j);
rt::Result<OperationPtr> OperationFromJSON(std::string_view text);
rt::Result<OperationPtr> OperationFromJSON(const std::string& text);
rt::Result<OperationPtr> OperationFromJSON(const char* text);
// The stored text of an operation (null for no operation).
std::string OperationToJSON(const OperationPtr& op);

}  // namespace tulvo::merger

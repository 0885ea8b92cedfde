// Operations: one change that a patch carries from its source endpoint to its
// target endpoint (create, update, move, delete, metadata, uuid refresh) or a
// conflict between two changes the engine cannot reconcile.
//
// Design notes:
// - `Operation` is the abstract interface every package uses; operations live
//   in std::shared_ptr (`OperationPtr`). `patchOperation` is the ordinary one,
//   `conflictOperation` a conflict (it adds ConflictInfo; reach it with
//   AsConflict()).
// - An operation's patch is a non-owning link (weak_ptr): the patch owns the
//   tree that owns the operations. An unattached operation has no endpoints
//   and its statuses are only recorded, not relayed.
// - Every member is guarded by the operation's own mutex: processor workers
//   set statuses while other tasks read statistics. The node record itself is
//   shared with trees and endpoints and is not guarded here.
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
  virtual ~Operation() = default;

  // Links the operation to the patch that files it (non-owning).
  virtual void AttachToPatch(const std::shared_ptr<Patch>& p) = 0;
  // The attached patch, or null (never attached, or already gone).
  virtual std::shared_ptr<Patch> GetPatch() const = 0;
  // Clears the processing error and its text; the status stays.
  virtual void CleanError() = 0;
  // A new, unattached, unprocessed copy sharing the node record; replaceType
  // sets the copy's type (ignored by conflicts).
  virtual OperationPtr Clone(std::optional<OperationType> replaceType = std::nullopt) const = 0;
  // The event's request context derived from ctx.
  virtual rt::Context CreateContext(const rt::Context& ctx) const = 0;
  // The last processing error; rebuilt from ErrorString after a journal read.
  virtual rt::Error Error() = 0;
  virtual std::string ErrorString() const = 0;
  // The path of the node (a move's origin); "" without node.
  virtual std::string GetMoveOriginPath() const = 0;
  virtual model::NodePtr GetNode() const = 0;
  // The event's path: the reference path (a move's destination).
  virtual std::string GetRefPath() const = 0;
  // A copy of the event the operation stands for.
  virtual model::EventInfo GetEventInfo() const = 0;
  virtual OperationDirection GetDirection() const = 0;
  // The last processing status, when one was reported.
  virtual std::optional<model::Status> GetStatus() const = 0;
  virtual bool IsProcessed() const = 0;
  virtual bool IsScanEvent() const = 0;
  virtual bool IsTypeData() const = 0;  // 0, 1
  virtual bool IsTypeMove() const = 0;  // 3, 4
  virtual bool IsTypePath() const = 0;  // 2, 3, 4, 5
  // The node in the source: the scan event's node, else LoadNode on Source();
  // stores it as the operation's node on success.
  virtual rt::Result<model::NodePtr> NodeFromSource(const rt::Context& ctx) = 0;
  // The operation's node when set; otherwise a read of the reference path on
  // cache (when given and present) or on the target.
  virtual NodeFound NodeInTarget(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& cache = nullptr) = 0;
  // Returns this operation.
  virtual OperationPtr SetDirection(OperationDirection direction) = 0;
  virtual void SetNode(model::NodePtr n) = 0;
  virtual void SetProcessed() = 0;
  // The endpoint the operation reads from, by direction; null when detached
  // or when the endpoint lacks the capability.
  virtual std::shared_ptr<model::PathSyncSource> Source() const = 0;
  // Records the status (errors included) and relays it to the patch.
  virtual void Status(const model::Status& status) = 0;
  virtual std::string String() const = 0;
  virtual std::shared_ptr<model::PathSyncTarget> Target() const = 0;
  virtual OperationType Type() const = 0;
  // Sets the node's path.
  virtual void UpdateMoveOriginPath(const std::string& p) = 0;
  // Sets the reference path, and the node's path unless this is a move.
  virtual void UpdateRefPath(const std::string& p) = 0;
  virtual void UpdateType(OperationType t) = 0;

  // The stored JSON form (keys in field order, every key present).
  virtual nlohmann::ordered_json MarshalJSON() const = 0;
  // Reads the stored form into this operation. Not an object, or a field of
  // the wrong kind, is an error.
  virtual rt::Error UnmarshalJSON(const nlohmann::ordered_json& j) = 0;
};

class patchOperation : public Operation {
 public:
  patchOperation() = default;
  patchOperation(OperationType t, model::EventInfo e, model::NodePtr node = nullptr, OperationDirection dir = OperationDirDefault);

  void AttachToPatch(const std::shared_ptr<Patch>& p) override;
  std::shared_ptr<Patch> GetPatch() const override;
  void CleanError() override;
  OperationPtr Clone(std::optional<OperationType> replaceType = std::nullopt) const override;
  rt::Context CreateContext(const rt::Context& ctx) const override;
  rt::Error Error() override;
  std::string ErrorString() const override;
  std::string GetMoveOriginPath() const override;
  model::NodePtr GetNode() const override;
  std::string GetRefPath() const override;
  model::EventInfo GetEventInfo() const override;
  OperationDirection GetDirection() const override;
  std::optional<model::Status> GetStatus() const override;
  bool IsProcessed() const override;
  bool IsScanEvent() const override;
  bool IsTypeData() const override;
  bool IsTypeMove() const override;
  bool IsTypePath() const override;
  rt::Result<model::NodePtr> NodeFromSource(const rt::Context& ctx) override;
  NodeFound NodeInTarget(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& cache = nullptr) override;
  OperationPtr SetDirection(OperationDirection direction) override;
  void SetNode(model::NodePtr n) override;
  void SetProcessed() override;
  std::shared_ptr<model::PathSyncSource> Source() const override;
  void Status(const model::Status& status) override;
  std::string String() const override;
  std::shared_ptr<model::PathSyncTarget> Target() const override;
  OperationType Type() const override;
  void UpdateMoveOriginPath(const std::string& p) override;
  void UpdateRefPath(const std::string& p) override;
  void UpdateType(OperationType t) override;
  nlohmann::ordered_json MarshalJSON() const override;
  rt::Error UnmarshalJSON(const nlohmann::ordered_json& j) override;

 protected:
  mutable std::mutex mu_;
  OperationType OpType = OpCreateFile;
  OperationDirection Dir = OperationDirDefault;
  model::NodePtr Node;
  model::EventInfo EventInfo;
  std::optional<model::ProcessingStatus> InternalStatus;
  bool Processed = false;
  rt::Error processingError;
  std::string ProcessingErrorString;
  std::weak_ptr<Patch> patch;

  // The seven common keys, written under mu_.
  void marshalCommon(nlohmann::ordered_json& j) const;
};

struct ConflictInfoResult {
  ConflictType t = ConflictFolderUUID;
  OperationPtr left;
  OperationPtr right;
};

class conflictOperation : public patchOperation {
 public:
  conflictOperation(model::NodePtr node, ConflictType t, OperationPtr left, OperationPtr right);

  ConflictInfoResult ConflictInfo() const;
  OperationPtr Clone(std::optional<OperationType> replaceType = std::nullopt) const override;
  nlohmann::ordered_json MarshalJSON() const override;
  rt::Error UnmarshalJSON(const nlohmann::ordered_json& j) override;

 private:
  ConflictType conflictType = ConflictFolderUUID;
  OperationPtr LeftOp;
  OperationPtr RightOp;
};

// The conflict behind op, or null when op is not a conflict.
std::shared_ptr<conflictOperation> AsConflict(const OperationPtr& op);

// A patchOperation of type t for event e, direction 0, node = the first
// loadedNode when given.
OperationPtr NewOperation(OperationType t, const model::EventInfo& e, model::NodePtr loadedNode = nullptr);
OperationPtr NewConflictOperation(model::NodePtr node, ConflictType t, OperationPtr left, OperationPtr right);
// An empty patchOperation to decode a stored operation into.
OperationPtr NewOpForUnmarshall();

// Reads a stored operation: a patchOperation, or, when its type is
// OpConflict, the conflictOperation rebuilt from "ConflictType", "LeftOp",
// "RightOp" and the decoded node.
rt::Result<OperationPtr> OperationFromJSON(const nlohmann::ordered_json& j);
rt::Result<OperationPtr> OperationFromJSON(std::string_view text);
rt::Result<OperationPtr> OperationFromJSON(const std::string& text);
rt::Result<OperationPtr> OperationFromJSON(const char* text);
// The stored text of an operation (null for no operation).
std::string OperationToJSON(const OperationPtr& op);

}  // namespace tulvo::merger

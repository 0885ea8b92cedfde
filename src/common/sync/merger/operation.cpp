#include "common/sync/merger/operation.h"

#include "common/proto/plainjson/plainjson.h"
#include "common/sync/merger/patch.h"

namespace tulvo::merger {

std::string String(OperationType t) {
  switch (t) {
    case OpCreateFile: return "CreateFile";
    case OpUpdateFile: return "UpdateFile";
    case OpCreateFolder: return "CreateFolder";
    case OpMoveFolder: return "MoveFolder";
    case OpMoveFile: return "MoveFile";
    case OpDelete: return "Delete";
    case OpRefreshUuid: return "RefreshUuid";
    case OpDeleteMeta: return "DeleteMetadata";
    case OpCreateMeta: return "CreateMetadata";
    case OpUpdateMeta: return "UpdateMetadata";
    default: return "";
  }
}

namespace {

bool isData(OperationType t) { return t == OpCreateFile || t == OpUpdateFile; }
bool isMove(OperationType t) { return t == OpMoveFolder || t == OpMoveFile; }
bool isPath(OperationType t) { return t == OpCreateFolder || t == OpMoveFolder || t == OpMoveFile || t == OpDelete; }

}  // namespace

Operation::Operation(OperationType t, model::EventInfo e, model::NodePtr node, OperationDirection dir)
    : OpType(t), Dir(dir), Node(std::move(node)), EventInfo(std::move(e)) {}

void Operation::AttachToPatch(const std::shared_ptr<Patch>& p) {
  std::lock_guard l(mu_);
  patch = p;
}

std::shared_ptr<Patch> Operation::GetPatch() const {
  std::lock_guard l(mu_);
  return patch.lock();
}

void Operation::CleanError() {
  std::lock_guard l(mu_);
  processingError = {};
  ProcessingErrorString.clear();
}

OperationPtr Operation::Clone(std::optional<OperationType> replaceType) const {
  std::lock_guard l(mu_);
  auto c = std::make_shared<Operation>(replaceType ? *replaceType : OpType, EventInfo, Node, Dir);
  return c;
}

rt::Context Operation::CreateContext(const rt::Context& ctx) const {
  std::lock_guard l(mu_);
  return EventInfo.CreateContext(ctx);
}

rt::Error Operation::Error() {
  std::lock_guard l(mu_);
  if (!processingError && !ProcessingErrorString.empty()) processingError = rt::Error::New(ProcessingErrorString);
  return processingError;
}

std::string Operation::ErrorString() const {
  std::lock_guard l(mu_);
  return ProcessingErrorString;
}

std::string Operation::GetMoveOriginPath() const {
  std::lock_guard l(mu_);
  return Node ? Node->path() : std::string();
}

model::NodePtr Operation::GetNode() const {
  std::lock_guard l(mu_);
  return Node;
}

std::string Operation::GetRefPath() const {
  std::lock_guard l(mu_);
  return EventInfo.Path;
}

model::EventInfo Operation::GetEventInfo() const {
  std::lock_guard l(mu_);
  return EventInfo;
}

OperationDirection Operation::GetDirection() const {
  std::lock_guard l(mu_);
  return Dir;
}

std::optional<model::Status> Operation::GetStatus() const {
  std::lock_guard l(mu_);
  return InternalStatus;
}

bool Operation::IsProcessed() const {
  std::lock_guard l(mu_);
  return Processed;
}

bool Operation::IsScanEvent() const {
  std::lock_guard l(mu_);
  return EventInfo.ScanEvent;
}

bool Operation::IsTypeData() const { return isData(Type()); }
bool Operation::IsTypeMove() const { return isMove(Type()); }
bool Operation::IsTypePath() const { return isPath(Type()); }

rt::Result<model::NodePtr> Operation::NodeFromSource(const rt::Context& ctx) {
  std::string ref;
  rt::Context opCtx;
  {
    std::lock_guard l(mu_);
    if (EventInfo.ScanEvent && EventInfo.ScanSourceNode) {
      Node = EventInfo.ScanSourceNode;
      return Node;
    }
    ref = EventInfo.Path;
    opCtx = EventInfo.CreateContext(ctx);
  }
  auto src = Source();
  if (!src) return rt::Unexpected(rt::Error::New("operation has no source endpoint"));
  auto r = src->LoadNode(opCtx, ref);
  if (!r) return r;
  if (!*r) return rt::Unexpected(rt::Error::New("cannot find node " + ref));
  std::lock_guard l(mu_);
  Node = *r;
  return Node;
}

NodeFound Operation::NodeInTarget(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& cache) {
  std::string ref;
  rt::Context opCtx;
  {
    std::lock_guard l(mu_);
    if (Node) return {Node, true};
    ref = EventInfo.Path;
    opCtx = EventInfo.CreateContext(ctx);
  }
  std::shared_ptr<model::Endpoint> ep;
  if (cache) {
    ep = cache;
  } else {
    ep = model::As<model::PathSyncSource>(Target());
  }
  if (!ep) return {};
  auto r = ep->LoadNode(opCtx, ref);
  if (!r || !*r) return {};
  return {*r, true};
}

OperationPtr Operation::SetDirection(OperationDirection direction) {
  {
    std::lock_guard l(mu_);
    Dir = direction;
  }
  return shared_from_this();
}

void Operation::SetNode(model::NodePtr n) {
  std::lock_guard l(mu_);
  Node = std::move(n);
}

void Operation::SetProcessed() {
  std::lock_guard l(mu_);
  Processed = true;
}

std::shared_ptr<model::PathSyncSource> Operation::Source() const {
  auto p = GetPatch();
  if (!p) return nullptr;
  OperationDirection d = GetDirection();
  if (d == OperationDirDefault || d == OperationDirRight) return p->Source();
  return model::As<model::PathSyncSource>(p->Target());
}

std::shared_ptr<model::PathSyncTarget> Operation::Target() const {
  auto p = GetPatch();
  if (!p) return nullptr;
  OperationDirection d = GetDirection();
  if (d == OperationDirDefault || d == OperationDirRight) return p->Target();
  return model::As<model::PathSyncTarget>(p->Source());
}

void Operation::Status(const model::Status& status) {
  std::shared_ptr<Patch> p;
  {
    std::lock_guard l(mu_);
    InternalStatus = status;
    if (status.IsError()) {
      processingError = status.Error();
      ProcessingErrorString = processingError.Message();
    }
    p = patch.lock();
  }
  if (p) p->Status(status);
}

std::string Operation::String() const {
  std::lock_guard l(mu_);
  std::string dir;
  if (Dir == OperationDirRight) dir = " => ";
  if (Dir == OperationDirLeft) dir = " <= ";
  switch (OpType) {
    case OpCreateFile:
    case OpUpdateFile:
    case OpCreateFolder:
    case OpDelete:
    case OpRefreshUuid:
    case OpDeleteMeta:
    case OpCreateMeta:
    case OpUpdateMeta: return merger::String(OpType) + dir;
    case OpMoveFolder: return "MoveFolder to " + EventInfo.Path + dir;
    case OpMoveFile: return "MoveFile to " + EventInfo.Path + dir;
    default: return "UnknownType" + dir;
  }
}

OperationType Operation::Type() const {
  std::lock_guard l(mu_);
  return OpType;
}

void Operation::UpdateMoveOriginPath(const std::string& p) {
  std::lock_guard l(mu_);
  if (Node) Node->set_path(p);
}

void Operation::UpdateRefPath(const std::string& p) {
  std::lock_guard l(mu_);
  EventInfo.Path = p;
  if (Node && !isMove(OpType)) Node->set_path(p);
}

void Operation::UpdateType(OperationType t) {
  std::lock_guard l(mu_);
  OpType = t;
}

void Operation::marshalCommon(nlohmann::ordered_json& j) const {
  j["OpType"] = static_cast<int>(OpType);
  j["Dir"] = static_cast<int>(Dir);
  j["Node"] = Node ? plainjson::ToPlainJSON(*Node) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json ev;
  to_json(ev, EventInfo);
  j["EventInfo"] = std::move(ev);
  j["InternalStatus"] = InternalStatus ? InternalStatus->MarshalJSON() : nlohmann::ordered_json(nullptr);
  j["Processed"] = Processed;
  j["ProcessingErrorString"] = ProcessingErrorString;
}

nlohmann::ordered_json Operation::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::lock_guard l(mu_);
  marshalCommon(j);
  return j;
}

namespace {

rt::Error badField(const char* key) { return rt::Error::New(std::string("json: cannot read operation field ") + key); }

}  // namespace

rt::Error Operation::UnmarshalJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return rt::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into operation");
  try {
    OperationType t = OpCreateFile;
    OperationDirection d = OperationDirDefault;
    model::NodePtr node;
    model::EventInfo ev;
    std::optional<model::ProcessingStatus> st;
    bool processed = false;
    std::string errText;
    if (auto it = j.find("OpType"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return badField("OpType");
      t = static_cast<OperationType>(it->get<int>());
    }
    if (auto it = j.find("Dir"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return badField("Dir");
      d = static_cast<OperationDirection>(it->get<int>());
    }
    if (auto it = j.find("Node"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return badField("Node");
      node = std::make_shared<::tree::Node>();
      if (auto err = plainjson::FromPlainJSON(*it, node.get())) return err;
    }
    if (auto it = j.find("EventInfo"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return badField("EventInfo");
      from_json(*it, ev);
    }
    if (auto it = j.find("InternalStatus"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return badField("InternalStatus");
      model::ProcessingStatus s;
      if (auto err = s.UnmarshalJSON(nlohmann::json(*it))) return err;
      st = std::move(s);
    }
    if (auto it = j.find("Processed"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) return badField("Processed");
      processed = it->get<bool>();
    }
    if (auto it = j.find("ProcessingErrorString"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return badField("ProcessingErrorString");
      errText = it->get<std::string>();
    }
    std::lock_guard l(mu_);
    OpType = t;
    Dir = d;
    Node = std::move(node);
    EventInfo = std::move(ev);
    InternalStatus = std::move(st);
    Processed = processed;
    ProcessingErrorString = std::move(errText);
    processingError = {};
    return {};
  } catch (const std::exception& e) {
    return rt::Error::New(e.what());
  }
}

// ---- conflicts ----------------------------------------------------------------

conflictOperation::conflictOperation(model::NodePtr node, ConflictType t, OperationPtr left, OperationPtr right)
    : Operation(OpConflict, model::EventInfo{}, std::move(node)), conflictType(t), LeftOp(std::move(left)), RightOp(std::move(right)) {}

ConflictInfoResult conflictOperation::ConflictInfo() const {
  std::lock_guard l(mu_);
  return {conflictType, LeftOp, RightOp};
}

OperationPtr conflictOperation::Clone(std::optional<OperationType>) const {
  std::lock_guard l(mu_);
  return std::make_shared<conflictOperation>(Node, conflictType, LeftOp, RightOp);
}

nlohmann::ordered_json conflictOperation::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  OperationPtr left, right;
  {
    std::lock_guard l(mu_);
    marshalCommon(j);
    j["ConflictType"] = static_cast<int>(conflictType);
    left = LeftOp;
    right = RightOp;
  }
  j["LeftOp"] = left ? left->MarshalJSON() : nlohmann::ordered_json(nullptr);
  j["RightOp"] = right ? right->MarshalJSON() : nlohmann::ordered_json(nullptr);
  return j;
}

rt::Error conflictOperation::UnmarshalJSON(const nlohmann::ordered_json& j) {
  if (auto err = Operation::UnmarshalJSON(j)) return err;
  ConflictType t = ConflictFolderUUID;
  OperationPtr left, right;
  if (auto it = j.find("ConflictType"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return badField("ConflictType");
    t = static_cast<ConflictType>(it->get<int>());
  }
  for (auto [key, out] : {std::pair{"LeftOp", &left}, std::pair{"RightOp", &right}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    auto r = OperationFromJSON(*it);
    if (!r) return r.error();
    *out = *r;
  }
  std::lock_guard l(mu_);
  OpType = OpConflict;
  conflictType = t;
  LeftOp = std::move(left);
  RightOp = std::move(right);
  return {};
}

std::shared_ptr<conflictOperation> AsConflict(const OperationPtr& op) { return std::dynamic_pointer_cast<conflictOperation>(op); }

// ---- constructors ---------------------------------------------------------------

OperationPtr NewOperation(OperationType t, const model::EventInfo& e, model::NodePtr loadedNode) {
  return std::make_shared<Operation>(t, e, std::move(loadedNode));
}

OperationPtr NewConflictOperation(model::NodePtr node, ConflictType t, OperationPtr left, OperationPtr right) {
  return std::make_shared<conflictOperation>(std::move(node), t, std::move(left), std::move(right));
}

OperationPtr NewOpForUnmarshall() { return std::make_shared<Operation>(); }

rt::Result<OperationPtr> OperationFromJSON(const nlohmann::ordered_json& j) {
  auto op = NewOpForUnmarshall();
  if (auto err = op->UnmarshalJSON(j)) return rt::Unexpected(err);
  if (op->Type() != OpConflict) return op;
  auto c = std::make_shared<conflictOperation>(nullptr, ConflictFolderUUID, nullptr, nullptr);
  if (auto err = c->UnmarshalJSON(j)) return rt::Unexpected(err);
  return OperationPtr(c);
}

rt::Result<OperationPtr> OperationFromJSON(std::string_view text) {
  auto j = plainjson::Parse(text);
  if (!j) return rt::Unexpected(j.error());
  return OperationFromJSON(*j);
}

rt::Result<OperationPtr> OperationFromJSON(const std::string& text) { return OperationFromJSON(std::string_view(text)); }
rt::Result<OperationPtr> OperationFromJSON(const char* text) { return OperationFromJSON(std::string_view(text)); }

std::string OperationToJSON(const OperationPtr& op) {
  if (!op) return "null";
  return plainjson::Dump(op->MarshalJSON());
}

}  // namespace tulvo::merger

#include "common/sync/merger/operation.h"

#include <array>
#include <atomic>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/proto/plainjson/plainjson.h"
#include "common/sync/merger/hex16.h"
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

constexpr size_t kLockPool = 64;
std::mutex gLocks[kLockPool];

// The fields an operation shares (everything but Path, Size and ScanSourceNode).
bool sameRest(const model::EventInfo& a, const model::EventInfo& b) {
  return a.Time == b.Time && a.Etag == b.Etag && a.Folder == b.Folder && a.Type == b.Type && a.Host == b.Host &&
         a.Port == b.Port && a.UserAgent == b.UserAgent && a.OperationId == b.OperationId && a.ScanEvent == b.ScanEvent &&
         a.Metadata == b.Metadata && a.Source == b.Source && a.MoveSource == b.MoveSource && a.MoveTarget == b.MoveTarget;
}

const std::shared_ptr<const model::EventInfo>& emptyRest() {
  static const auto empty = std::make_shared<const model::EventInfo>();
  return empty;
}

// The shared block for e's rest (e's own fields already taken). Events of
// one diff or batch mostly differ only in those: each thread reuses its last
// block while the next event matches it. The thread holds that block (one
// per thread), not a weak reference: a weak one let go at thread exit, while
// another thread let go of the last operation holding the block, is read by
// the thread sanitizer as a race in the standard library's reference count.
std::shared_ptr<const model::EventInfo> restOf(model::EventInfo&& e) {
  if (sameRest(e, *emptyRest())) return emptyRest();
  thread_local std::shared_ptr<const model::EventInfo> last;
  if (last && sameRest(e, *last)) return last;
  last = std::make_shared<const model::EventInfo>(std::move(e));
  return last;
}

// The texts of statuses without the reference path: the part before it,
// the part after it and the atomic flag. Few differ (the steps' texts for
// each target); each is kept for good, so the table is bounded: past its
// size, statuses are kept whole. Entries are read without the lock.
struct StatusText {
  std::string before;
  std::string after;
  bool atomic = false;
};

class StatusTexts {
 public:
  static constexpr size_t kMax = 4096;

  // The number of the text, 0 when the table is full.
  uint16_t Number(std::string_view before, std::string_view after, bool atomic) {
    // A step sets a progress text and then its final one: a few recent
    // numbers spare most calls the lock.
    thread_local std::array<uint16_t, 4> recent{};
    thread_local size_t next = 0;
    for (uint16_t n : recent) {
      if (n == 0) continue;
      const StatusText* t = At(n);
      if (t->atomic == atomic && t->before == before && t->after == after) return n;
    }
    std::string key = std::to_string(before.size());
    key += ':';
    key += before;
    key += after;
    key += atomic ? '1' : '0';
    uint16_t n = 0;
    {
      std::lock_guard l(mu_);
      if (auto it = numbers_.find(key); it != numbers_.end()) {
        n = it->second;
      } else {
        if (numbers_.size() + 1 >= kMax) return 0;
        n = static_cast<uint16_t>(numbers_.size() + 1);
        texts_[n].store(new StatusText{std::string(before), std::string(after), atomic}, std::memory_order_release);
        numbers_.emplace(std::move(key), n);
      }
    }
    recent[next++ % recent.size()] = n;
    return n;
  }
  // Valid for n given by Number.
  const StatusText* At(uint16_t n) const { return texts_[n].load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, uint16_t> numbers_;
  std::array<std::atomic<const StatusText*>, kMax> texts_{};
};

StatusTexts& statusTexts() {
  static auto* texts = new StatusTexts;  // never destroyed: statuses are read until exit
  return *texts;
}

}  // namespace

// ---- the node kept compact ------------------------------------------------------

// The fields of a node record, and the record rebuilt from them while
// anybody holds one. Its lock (from a pool of its own) is taken last: under
// an operation's lock, never the other way round. A rebuilt record's last
// holder lets go in ~Holder, which takes the lock: nothing lets go of a
// record while holding it.
class Operation::NodeCell {
 public:
  explicit NodeCell(const ::tree::Node& n) { absorb(::tree::Node(n)); }

  // The record, rebuilt when none is held.
  static model::NodePtr Get(const std::shared_ptr<NodeCell>& c) {
    std::unique_lock l(c->mu());
    for (;;) {
      if (model::NodePtr r = c->live_.lock()) return r;
      if (!c->inFlight_) break;
      waitTakeBack(l);
    }
    auto h = std::make_shared<Holder>();
    c->fill(h->node);
    h->cell = c;
    model::NodePtr r(h, &h->node);
    c->live_ = r;
    c->inFlight_ = true;
    return r;
  }

  static bool IsRecordOf(const std::shared_ptr<NodeCell>& c, const model::NodePtr& n) {
    if (!n) return false;
    model::NodePtr r;
    std::unique_lock l(c->mu());
    r = c->live_.lock();
    const bool same = r == n;
    l.unlock();  // r may be the last hold
    return same;
  }

  static std::string Path(const std::shared_ptr<NodeCell>& c) {
    std::string out;
    visit(c, [&](::tree::Node& r) { out = r.path(); }, [&](NodeCell& f) { out = f.path_; });
    return out;
  }

  static void SetPath(const std::shared_ptr<NodeCell>& c, const std::string& p) {
    visit(c, [&](::tree::Node& r) { r.set_path(p); }, [&](NodeCell& f) { f.path_ = p; });
  }

 private:
  // A rebuilt record; its end gives the fields what was changed in it.
  struct Holder {
    ::tree::Node node;
    std::shared_ptr<NodeCell> cell;
    ~Holder() {
      if (!cell) return;  // never handed out
      std::lock_guard l(cell->mu());
      cell->absorb(std::move(node));
      cell->inFlight_ = false;
      cell->live_.reset();
    }
  };

  std::mutex& mu() const {
    static std::mutex pool[64];
    return pool[(reinterpret_cast<uintptr_t>(this) >> 6) % 64];
  }

  // A record's last holder is between letting go and giving the fields back:
  // a matter of moments.
  static void waitTakeBack(std::unique_lock<std::mutex>& l) {
    l.unlock();
    std::this_thread::yield();
    l.lock();
  }

  // onRecord runs on the held record (outside the lock, as any holder
  // changes it), onFields on the fields under the lock.
  template <class OnRecord, class OnFields>
  static void visit(const std::shared_ptr<NodeCell>& c, OnRecord onRecord, OnFields onFields) {
    std::unique_lock l(c->mu());
    for (;;) {
      if (model::NodePtr r = c->live_.lock()) {
        l.unlock();
        onRecord(*r);
        return;
      }
      if (!c->inFlight_) break;
      waitTakeBack(l);
    }
    onFields(*c);
  }

  ::tree::Node& restBlock() {
    if (!rest_) rest_ = std::make_unique<::tree::Node>();
    return *rest_;
  }

  // Takes n's fields; what has no compact form goes to the rest block.
  void absorb(::tree::Node&& n) {
    path_ = std::move(*n.mutable_path());
    type_ = n.type();
    size_ = n.size();
    mtime_ = n.mtime();
    mode_ = n.mode();
    const bool plain = !n.commits_size() && !n.metastore_size() && !n.appearsin_size();
    if (plain) {
      rest_.reset();
    } else {
      auto& r = restBlock();
      r.mutable_commits()->Swap(n.mutable_commits());
      r.mutable_metastore()->swap(*n.mutable_metastore());
      r.mutable_appearsin()->Swap(n.mutable_appearsin());
    }
    uuidForm_ = hex16::PackUuid(n.uuid(), uuid_);
    if (uuidForm_ == hex16::FormText) restBlock().set_uuid(n.uuid());
    etagForm_ = hex16::PackEtag(n.etag(), etag_);
    if (etagForm_ == hex16::FormText) restBlock().set_etag(n.etag());
  }

  void fill(::tree::Node& n) const {
    if (rest_) {
      n.mutable_commits()->CopyFrom(rest_->commits());
      *n.mutable_metastore() = rest_->metastore();
      n.mutable_appearsin()->CopyFrom(rest_->appearsin());
    }
    n.set_path(path_);
    n.set_type(type_);
    n.set_size(size_);
    n.set_mtime(mtime_);
    n.set_mode(mode_);
    n.set_uuid(uuidForm_ == hex16::FormText ? rest_->uuid() : hex16::Unpacked(uuidForm_, uuid_, hex16::kUuidDashes));
    n.set_etag(etagForm_ == hex16::FormText ? rest_->etag() : hex16::Unpacked(etagForm_, etag_, hex16::kNoDashes));
  }

  std::string path_;
  int64_t size_ = 0;
  int64_t mtime_ = 0;
  int32_t mode_ = 0;
  ::tree::NodeType type_ = ::tree::UNKNOWN;
  hex16::Form uuidForm_ = hex16::FormEmpty;
  hex16::Form etagForm_ = hex16::FormEmpty;
  // A rebuilt record is held, or its last holder is giving it back.
  bool inFlight_ = false;
  uint8_t uuid_[16] = {};
  uint8_t etag_[16] = {};
  // Uuid and ETag without a compact form, commits, metadata, workspaces.
  std::unique_ptr<::tree::Node> rest_;
  std::weak_ptr<::tree::Node> live_;
};

Operation::Operation() : eventRest_(emptyRest()) {}

Operation::Operation(OperationType t, model::EventInfo e, model::NodePtr node, OperationDirection dir)
    : OpType(t), Dir(dir), node_(std::move(node)) {
  setEventLocked(std::move(e));
}

model::NodePtr Operation::nodeLocked() const {
  if (cell_) return NodeCell::Get(cell_);
  return node_;
}

bool Operation::isNodeLocked(const model::NodePtr& n) const {
  if (cell_) return NodeCell::IsRecordOf(cell_, n);
  return n && n == node_;
}

model::NodePtr Operation::scanNodeLocked() const {
  if (scanIsNode_) return nodeLocked();
  return eventRest_ ? eventRest_->ScanSourceNode : nullptr;
}

void Operation::setNodeLocked(model::NodePtr n) {
  if (cell_ ? isNodeLocked(n) : n == node_) return;
  if (scanIsNode_) {
    // The node goes, the scan node stays: in a block of this operation's own.
    auto rest = std::make_shared<model::EventInfo>(*eventRest_);
    rest->ScanSourceNode = nodeLocked();
    eventRest_ = std::move(rest);
    scanIsNode_ = false;
  }
  cell_.reset();
  node_ = std::move(n);
}

std::mutex& Operation::mu() const { return gLocks[(reinterpret_cast<uintptr_t>(this) >> 6) % kLockPool]; }

model::EventInfo Operation::eventLocked() const {
  model::EventInfo e = eventRest_ ? *eventRest_ : model::EventInfo{};
  e.Path = refPath_;
  e.Size = size_;
  e.ScanSourceNode = scanNodeLocked();
  return e;
}

void Operation::setEventLocked(model::EventInfo e) {
  const bool scanIsNode = e.ScanSourceNode && isNodeLocked(e.ScanSourceNode);
  setEventLocked(std::move(e), scanIsNode);
}

void Operation::setEventLocked(model::EventInfo e, bool scanIsNode) {
  keepStatusTextLocked();
  refPath_ = std::move(e.Path);
  size_ = e.Size;
  scanIsNode_ = scanIsNode;
  e.Path.clear();
  e.Size = 0;
  if (scanIsNode_ || !e.ScanSourceNode) {
    e.ScanSourceNode.reset();
    eventRest_ = restOf(std::move(e));
  } else {
    // Another node than the operation's: rare, and not for sharing.
    eventRest_ = std::make_shared<const model::EventInfo>(std::move(e));
  }
}

void Operation::AttachToPatch(const std::shared_ptr<Patch>& p) {
  std::lock_guard l(mu());
  patch = p;
}

std::shared_ptr<Patch> Operation::GetPatch() const {
  std::lock_guard l(mu());
  return patch.lock();
}

void Operation::CleanError() {
  std::lock_guard l(mu());
  if (outcome_) outcome_->failure.reset();
}

OperationPtr Operation::Clone(std::optional<OperationType> replaceType) const {
  auto c = std::make_shared<Operation>();
  std::lock_guard l(mu());
  c->OpType = replaceType ? *replaceType : OpType;
  c->Dir = Dir;
  c->node_ = node_;
  c->cell_ = cell_;
  c->refPath_ = refPath_;
  c->size_ = size_;
  c->scanIsNode_ = scanIsNode_;
  c->eventRest_ = eventRest_;
  return c;
}

rt::Context Operation::CreateContext(const rt::Context& ctx) const {
  std::lock_guard l(mu());
  return eventRest_->CreateContext(ctx);
}

rt::Error Operation::Error() {
  std::lock_guard l(mu());
  if (!outcome_ || !outcome_->failure) return {};
  Failure& f = *outcome_->failure;
  if (f.error.ok() && !f.errorText.empty()) f.error = rt::Error::New(f.errorText);
  return f.error;
}

std::string Operation::ErrorString() const {
  std::lock_guard l(mu());
  return errorTextLocked();
}

const std::string& Operation::errorTextLocked() const {
  static const std::string none;
  return outcome_ && outcome_->failure ? outcome_->failure->errorText : none;
}

std::string Operation::GetMoveOriginPath() const {
  std::lock_guard l(mu());
  if (cell_) return NodeCell::Path(cell_);
  return node_ ? node_->path() : std::string();
}

model::NodePtr Operation::GetNode() const {
  std::lock_guard l(mu());
  return nodeLocked();
}

std::string Operation::GetRefPath() const {
  std::lock_guard l(mu());
  return refPath_;
}

model::EventInfo Operation::GetEventInfo() const {
  std::lock_guard l(mu());
  return eventLocked();
}

OperationDirection Operation::GetDirection() const {
  std::lock_guard l(mu());
  return Dir;
}

std::optional<model::Status> Operation::GetStatus() const {
  std::lock_guard l(mu());
  return statusLocked();
}

std::optional<model::ProcessingStatus> Operation::statusLocked() const {
  if (statusText_ != 0) {
    const StatusText* t = statusTexts().At(statusText_);
    std::string text;
    text.reserve(t->before.size() + refPath_.size() + t->after.size());
    text += t->before;
    text += refPath_;
    text += t->after;
    model::ProcessingStatus s(std::move(text));
    s.SetProgress(statusProgress_, t->atomic);
    return s;
  }
  return outcome_ ? outcome_->status : std::nullopt;
}

void Operation::setStatusLocked(const model::ProcessingStatus& status) {
  // Only a plain text holding the path: errors, endpoints, nodes and codes
  // are kept whole.
  uint16_t n = 0;
  if (!refPath_.empty() && !status.IsError() && status.EndpointURI().empty() && !status.Node() &&
      status.Status() == model::ProcessingStatus().Status()) {
    const std::string& text = status.String();
    // The steps' texts put the path after " - " (any place rebuilds the
    // text, but that one keeps a word like the path in the shared part).
    size_t at = text.find(refPath_);
    for (size_t p = at; p != std::string::npos; p = text.find(refPath_, p + 1)) {
      if (p >= 3 && text.compare(p - 3, 3, " - ") == 0) {
        at = p;
        break;
      }
    }
    if (at != std::string::npos) {
      const std::string_view v(text);
      n = statusTexts().Number(v.substr(0, at), v.substr(at + refPath_.size()), status.AtomicProgress());
    }
  }
  statusText_ = n;
  if (n != 0) {
    statusProgress_ = status.Progress();
    if (outcome_) outcome_->status.reset();
    return;
  }
  if (!outcome_) outcome_ = std::make_unique<Outcome>();
  outcome_->status = status;
}

void Operation::keepStatusTextLocked() {
  if (statusText_ == 0) return;
  auto s = statusLocked();
  statusText_ = 0;
  if (!outcome_) outcome_ = std::make_unique<Outcome>();
  outcome_->status = std::move(s);
}

bool Operation::IsProcessed() const {
  std::lock_guard l(mu());
  return Processed;
}

bool Operation::IsScanEvent() const {
  std::lock_guard l(mu());
  return eventRest_->ScanEvent;
}

bool Operation::IsTypeData() const { return isData(Type()); }
bool Operation::IsTypeMove() const { return isMove(Type()); }
bool Operation::IsTypePath() const { return isPath(Type()); }

rt::Result<model::NodePtr> Operation::NodeFromSource(const rt::Context& ctx) {
  std::string ref;
  rt::Context opCtx;
  {
    std::lock_guard l(mu());
    if (model::NodePtr scan = eventRest_->ScanEvent ? scanNodeLocked() : nullptr) {
      setNodeLocked(scan);
      return scan;
    }
    ref = refPath_;
    opCtx = eventRest_->CreateContext(ctx);
  }
  auto src = Source();
  if (!src) return rt::Unexpected(rt::Error::New("operation has no source endpoint"));
  auto r = src->LoadNode(opCtx, ref);
  if (!r) return r;
  if (!*r) return rt::Unexpected(rt::Error::New("cannot find node " + ref));
  std::lock_guard l(mu());
  setNodeLocked(*r);
  return nodeLocked();
}

NodeFound Operation::NodeInTarget(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& cache) {
  std::string ref;
  rt::Context opCtx;
  {
    std::lock_guard l(mu());
    if (model::NodePtr n = nodeLocked()) return {n, true};
    ref = refPath_;
    opCtx = eventRest_->CreateContext(ctx);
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
    std::lock_guard l(mu());
    Dir = direction;
  }
  return shared_from_this();
}

void Operation::SetNode(model::NodePtr n) {
  std::lock_guard l(mu());
  setNodeLocked(std::move(n));
}

void Operation::SetProcessed() {
  std::lock_guard l(mu());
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
    std::lock_guard l(mu());
    setStatusLocked(status);
    if (status.IsError()) {
      if (!outcome_) outcome_ = std::make_unique<Outcome>();
      if (!outcome_->failure) outcome_->failure = std::make_unique<Failure>();
      outcome_->failure->error = status.Error();
      outcome_->failure->errorText = outcome_->failure->error.Message();
    }
    p = patch.lock();
  }
  if (p) p->Status(status);
}

std::string Operation::String() const {
  std::lock_guard l(mu());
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
    case OpMoveFolder: return "MoveFolder to " + refPath_ + dir;
    case OpMoveFile: return "MoveFile to " + refPath_ + dir;
    default: return "UnknownType" + dir;
  }
}

OperationType Operation::Type() const {
  std::lock_guard l(mu());
  return OpType;
}

void Operation::UpdateMoveOriginPath(const std::string& p) {
  std::lock_guard l(mu());
  setNodePathLocked(p);
}

void Operation::UpdateRefPath(const std::string& p) {
  std::lock_guard l(mu());
  // Every walk sets the path again, mostly to what it was.
  if (p != refPath_) {
    keepStatusTextLocked();
    refPath_ = p;
  }
  if (!isMove(OpType)) setNodePathLocked(p);
}

void Operation::setNodePathLocked(const std::string& p) {
  if (cell_) {
    NodeCell::SetPath(cell_, p);
  } else if (node_) {
    node_->set_path(p);
  }
}

void Operation::UpdateType(OperationType t) {
  std::lock_guard l(mu());
  OpType = t;
}

void Operation::marshalCommon(nlohmann::ordered_json& j) const {
  j["OpType"] = static_cast<int>(OpType);
  j["Dir"] = static_cast<int>(Dir);
  const model::NodePtr node = nodeLocked();
  j["Node"] = node ? plainjson::ToPlainJSON(*node) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json ev;
  to_json(ev, eventLocked());
  j["EventInfo"] = std::move(ev);
  auto st = statusLocked();
  j["InternalStatus"] = st ? st->MarshalJSON() : nlohmann::ordered_json(nullptr);
  j["Processed"] = Processed;
  j["ProcessingErrorString"] = errorTextLocked();
}

namespace {

void appendNode(std::string& out, const model::NodePtr& n) {
  if (n) {
    plainjson::AppendPlainJSON(out, *n);
  } else {
    out += "null";
  }
}

void appendKey(std::string& out, std::string_view key, const std::string& value) {
  out += key;
  plainjson::AppendString(out, value);
}

}  // namespace

void Operation::appendCommon(std::string& out) const {
  out += "{\"OpType\":";
  out += std::to_string(static_cast<int>(OpType));
  out += ",\"Dir\":";
  out += std::to_string(static_cast<int>(Dir));
  out += ",\"Node\":";
  const model::NodePtr node = nodeLocked();
  appendNode(out, node);
  // The event as eventLocked() rebuilds it, in the order of its to_json.
  static const model::EventInfo none;
  const model::EventInfo& e = eventRest_ ? *eventRest_ : none;
  appendKey(out, ",\"EventInfo\":{\"Time\":", e.Time);
  out += ",\"Size\":";
  out += std::to_string(size_);
  appendKey(out, ",\"Etag\":", e.Etag);
  out += e.Folder ? ",\"Folder\":true" : ",\"Folder\":false";
  appendKey(out, ",\"Path\":", refPath_);
  appendKey(out, ",\"Type\":", e.Type);
  appendKey(out, ",\"Host\":", e.Host);
  appendKey(out, ",\"Port\":", e.Port);
  appendKey(out, ",\"UserAgent\":", e.UserAgent);
  appendKey(out, ",\"OperationId\":", e.OperationId);
  out += e.ScanEvent ? ",\"ScanEvent\":true" : ",\"ScanEvent\":false";
  out += ",\"ScanSourceNode\":";
  appendNode(out, scanIsNode_ ? node : e.ScanSourceNode);
  out += ",\"Metadata\":";
  if (e.Metadata) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : *e.Metadata) {
      if (!first) out += ',';
      first = false;
      plainjson::AppendString(out, k);
      out += ':';
      plainjson::AppendString(out, v);
    }
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"MoveSource\":";
  appendNode(out, e.MoveSource);
  out += ",\"MoveTarget\":";
  appendNode(out, e.MoveTarget);
  out += "},\"InternalStatus\":";
  if (auto st = statusLocked()) {
    st->AppendJSON(out);
  } else {
    out += "null";
  }
  out += Processed ? ",\"Processed\":true" : ",\"Processed\":false";
  appendKey(out, ",\"ProcessingErrorString\":", errorTextLocked());
}

void Operation::AppendJSON(std::string& out) const {
  {
    std::lock_guard l(mu());
    appendCommon(out);
  }
  out += '}';
}

nlohmann::ordered_json Operation::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::lock_guard l(mu());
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
      TULVO_RETURN_IF_ERROR(plainjson::FromPlainJSON(*it, node.get()));
    }
    if (auto it = j.find("EventInfo"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return badField("EventInfo");
      from_json(*it, ev);
      // Stored from one record (a diff's operation), read back as one.
      if (ev.ScanSourceNode && node) {
        if (auto sn = it->find("ScanSourceNode"); sn != it->end() && *sn == j.at("Node")) ev.ScanSourceNode = node;
      }
    }
    if (auto it = j.find("InternalStatus"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return badField("InternalStatus");
      model::ProcessingStatus s;
      TULVO_RETURN_IF_ERROR(s.UnmarshalJSON(nlohmann::json(*it)));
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
    std::lock_guard l(mu());
    OpType = t;
    Dir = d;
    setNodeLocked(std::move(node));
    setEventLocked(std::move(ev));
    outcome_.reset();
    statusText_ = 0;
    if (st) setStatusLocked(*st);
    if (!errText.empty()) {
      if (!outcome_) outcome_ = std::make_unique<Outcome>();
      outcome_->failure = std::make_unique<Failure>(Failure{{}, std::move(errText)});
    }
    Processed = processed;
    return {};
  } catch (const std::exception& e) {
    return rt::Error::New(e.what());
  }
}

// ---- conflicts ----------------------------------------------------------------

ConflictOperation::ConflictOperation(model::NodePtr node, ConflictType t, OperationPtr left, OperationPtr right)
    : Operation(OpConflict, model::EventInfo{}, std::move(node)), conflictType(t), LeftOp(std::move(left)), RightOp(std::move(right)) {}

ConflictInfoResult ConflictOperation::ConflictInfo() const {
  std::lock_guard l(mu());
  return {conflictType, LeftOp, RightOp};
}

OperationPtr ConflictOperation::Clone(std::optional<OperationType>) const {
  std::lock_guard l(mu());
  return std::make_shared<ConflictOperation>(nodeLocked(), conflictType, LeftOp, RightOp);
}

nlohmann::ordered_json ConflictOperation::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  OperationPtr left, right;
  {
    std::lock_guard l(mu());
    marshalCommon(j);
    j["ConflictType"] = static_cast<int>(conflictType);
    left = LeftOp;
    right = RightOp;
  }
  j["LeftOp"] = left ? left->MarshalJSON() : nlohmann::ordered_json(nullptr);
  j["RightOp"] = right ? right->MarshalJSON() : nlohmann::ordered_json(nullptr);
  return j;
}

void ConflictOperation::AppendJSON(std::string& out) const {
  OperationPtr left, right;
  {
    std::lock_guard l(mu());
    appendCommon(out);
    out += ",\"ConflictType\":";
    out += std::to_string(static_cast<int>(conflictType));
    left = LeftOp;
    right = RightOp;
  }
  for (auto [key, side] : {std::pair{",\"LeftOp\":", &left}, std::pair{",\"RightOp\":", &right}}) {
    out += key;
    if (*side) {
      (*side)->AppendJSON(out);
    } else {
      out += "null";
    }
  }
  out += '}';
}

rt::Error ConflictOperation::UnmarshalJSON(const nlohmann::ordered_json& j) {
  TULVO_RETURN_IF_ERROR(Operation::UnmarshalJSON(j));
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
  std::lock_guard l(mu());
  OpType = OpConflict;
  conflictType = t;
  LeftOp = std::move(left);
  RightOp = std::move(right);
  return {};
}

std::shared_ptr<ConflictOperation> AsConflict(const OperationPtr& op) { return std::dynamic_pointer_cast<ConflictOperation>(op); }

// ---- constructors ---------------------------------------------------------------

OperationPtr NewOperation(OperationType t, const model::EventInfo& e, model::NodePtr loadedNode) {
  return std::make_shared<Operation>(t, e, std::move(loadedNode));
}

OperationPtr NewCompactOperation(OperationType t, model::EventInfo e, const model::NodePtr& node) {
  auto op = std::make_shared<Operation>();
  std::lock_guard l(op->mu());
  op->OpType = t;
  if (node) op->cell_ = std::make_shared<Operation::NodeCell>(*node);
  const bool scanIsNode = node && e.ScanSourceNode == node;
  if (scanIsNode) e.ScanSourceNode.reset();
  op->setEventLocked(std::move(e), scanIsNode);
  return op;
}

OperationPtr NewConflictOperation(model::NodePtr node, ConflictType t, OperationPtr left, OperationPtr right) {
  return std::make_shared<ConflictOperation>(std::move(node), t, std::move(left), std::move(right));
}

OperationPtr NewOpForUnmarshall() { return std::make_shared<Operation>(); }

rt::Result<OperationPtr> OperationFromJSON(const nlohmann::ordered_json& j) {
  auto op = NewOpForUnmarshall();
  TULVO_RETURN_IF_ERROR(op->UnmarshalJSON(j));
  if (op->Type() != OpConflict) return op;
  auto c = std::make_shared<ConflictOperation>(nullptr, ConflictFolderUUID, nullptr, nullptr);
  TULVO_RETURN_IF_ERROR(c->UnmarshalJSON(j));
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
  std::string out;
  op->AppendJSON(out);
  return out;
}

}  // namespace tulvo::merger

#include "common/sync/merger/tree_node.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/tree/node.h"
#include "rt/path.h"
#include "rt/sync.h"
#include "rt/text.h"

namespace tulvo::merger {

namespace {

std::string trimSlashes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return std::string(s.substr(b, e - b));
}

std::string trimLeadingSlashes(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && s[b] == '/') ++b;
  return std::string(s.substr(b));
}

}  // namespace

TreeNodePtr ChildrenCursor::Next() {
  ++crt_;
  if (crt_ < 0 || static_cast<size_t>(crt_) >= children_.size()) return nullptr;
  return children_[crt_];
}

TreeNode::TreeNode(model::NodePtr n) : node_(n ? std::move(n) : std::make_shared<::tree::Node>()) {}

TreeNodePtr NewTreeNode(const model::NodePtr& n) {
  return std::make_shared<TreeNode>(n ? std::make_shared<::tree::Node>(tree::Clone(*n)) : nullptr);
}

TreeNodePtr NewTreeNode(const ::tree::Node& n) { return std::make_shared<TreeNode>(std::make_shared<::tree::Node>(tree::Clone(n))); }

TreeNodePtr NewTree() {
  auto n = std::make_shared<::tree::Node>();
  n->set_etag("-1");
  return std::make_shared<TreeNode>(std::move(n));
}

bool filterByTypes(const std::vector<OperationType>& opTypes, const OperationPtr& o) {
  if (!o) return false;
  if (opTypes.empty()) return true;
  return std::find(opTypes.begin(), opTypes.end(), o->Type()) != opTypes.end();
}

// ---- structure -------------------------------------------------------------------

namespace {

constexpr size_t kLockPool = 64;
std::mutex gLocks[kLockPool];

bool pathLess(const TreeNodePtr& a, const TreeNodePtr& b) { return a->GetPath() < b->GetPath(); }

}  // namespace

std::mutex& TreeNode::mu() const { return gLocks[(reinterpret_cast<uintptr_t>(this) >> 6) % kLockPool]; }

TreeNodePtr TreeNode::findLocked(const std::string& key) const {
  auto end = children_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  auto it = std::lower_bound(children_.begin(), end, key, [](const TreeNodePtr& c, const std::string& k) { return c->GetPath() < k; });
  if (it != end && (*it)->GetPath() == key) return *it;
  for (auto t = end; t != children_.end(); ++t) {
    if ((*t)->GetPath() == key) return *t;
  }
  return nullptr;
}

void TreeNode::sortLocked() {
  if (sorted_ == children_.size()) return;
  auto mid = children_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  std::sort(mid, children_.end(), pathLess);
  std::inplace_merge(children_.begin(), mid, children_.end(), pathLess);
  sorted_ = children_.size();
}

void TreeNode::addLocked(const TreeNodePtr& n) {
  const std::string& key = n->GetPath();
  if (sorted_ == children_.size() && (children_.empty() || children_.back()->GetPath() < key)) {
    children_.push_back(n);  // the usual case: entries in walk order
    sorted_ = children_.size();
    return;
  }
  auto end = children_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  auto it = std::lower_bound(children_.begin(), end, key, [](const TreeNodePtr& c, const std::string& k) { return c->GetPath() < k; });
  if (it != end && (*it)->GetPath() == key) {
    *it = n;  // a path delivered twice replaces the first node
    return;
  }
  for (auto t = end; t != children_.end(); ++t) {
    if ((*t)->GetPath() == key) {
      *t = n;
      return;
    }
  }
  children_.push_back(n);
  // A tail of about the square root of the folder keeps both the merges and
  // the scans of the tail small, whatever order the entries come in.
  const size_t tail = children_.size() - sorted_;
  if (tail > 16 && tail * tail > sorted_) sortLocked();
}

void TreeNode::AddChild(const TreeNodePtr& n) {
  if (!n) return;
  {
    std::lock_guard l(mu());
    addLocked(n);
  }
  n->parent_ = weak_from_this();
}

void TreeNode::ClearChildren() {
  std::lock_guard l(mu());
  std::vector<TreeNodePtr>().swap(children_);
  sorted_ = 0;
}

std::vector<TreeNodePtr> TreeNode::SortedChildren() {
  std::lock_guard l(mu());
  sortLocked();
  return children_;
}

ChildrenCursor TreeNode::GetCursor() { return ChildrenCursor(SortedChildren()); }

TreeNodePtr TreeNode::ChildByPath(const std::string& p0) {
  const std::string p = p0.empty() ? "/" : p0;
  if (GetPath() == p) return shared_from_this();
  for (const auto& c : SortedChildren()) {
    if (!c) continue;
    const std::string& cp = c->GetPath();
    if (cp == p || (p.size() > cp.size() && p.compare(0, cp.size(), cp) == 0 && p[cp.size()] == '/')) {
      return c->ChildByPath(p);
    }
  }
  return nullptr;
}

void TreeNode::Walk(const std::function<bool(const TreeNodePtr&)>& cb) {
  auto self = shared_from_this();
  if (cb(self)) {
    ClearChildren();
    return;
  }
  for (const auto& c : SortedChildren()) {
    if (c) c->Walk(cb);
  }
}

std::vector<model::NodePtr>& TreeNode::Enqueue(std::vector<model::NodePtr>& nodes) {
  nodes.push_back(node_);
  if (IsLeaf()) return nodes;
  for (const auto& c : SortedChildren()) {
    if (c) c->Enqueue(nodes);
  }
  return nodes;
}

TreeNodePtr TreeNode::getRoot() {
  TreeNodePtr n = shared_from_this();
  for (auto p = n->Parent(); p; p = n->Parent()) n = p;
  return n;
}

TreeNodePtr TreeNode::createNodeDeep(const std::string& p) {
  auto segs = rt::Split(p, "/");
  TreeNodePtr crt = shared_from_this();
  for (size_t i = 1; i <= segs.size(); ++i) {
    std::string key = rt::Join(std::vector<std::string>(segs.begin(), segs.begin() + i), "/");
    TreeNodePtr child;
    {
      std::lock_guard l(crt->mu());
      child = crt->findLocked(key);
    }
    if (!child) {
      auto n = std::make_shared<::tree::Node>();
      n->set_path(key);
      child = std::make_shared<TreeNode>(std::move(n));
      crt->AddChild(child);
    }
    crt = child;
  }
  return crt;
}

// ---- paths -----------------------------------------------------------------------

int TreeNode::GetLevel() const { return static_cast<int>(rt::Split(trimSlashes(GetPath()), "/").size()); }

std::string TreeNode::ParentPath() const { return rt::path::Dir(trimSlashes(GetPath())); }

std::string_view TreeNode::LabelView() const {
  std::string_view p = GetPath();
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (const size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return p;
}

std::string TreeNode::OriginalPath() const {
  auto p = Parent();
  if (!p) return GetPath();
  return rt::path::Join(p->OriginalPath(), Label());
}

std::string TreeNode::ProcessedPath(bool asProcessed, bool isNext) const {
  auto p = Parent();
  if (!p) return GetPath();
  if (isNext && PathOperation && PathOperation->IsTypeMove() && (asProcessed || PathOperation->IsProcessed())) {
    if (auto t = OpMoveTarget()) return t->ProcessedPath(asProcessed, true);
  }
  return rt::path::Join(p->ProcessedPath(asProcessed, true), Label());
}

bool TreeNode::PruneIdentityPathOperation() {
  auto t = OpMoveTarget();
  if (!t) return false;
  if (ProcessedPath(true) == t->ProcessedPath(true)) {
    PathOperation = nullptr;
    opMoveTarget_.reset();
    return true;
  }
  return false;
}

// ---- hashing and forms -----------------------------------------------------------

std::string TreeNode::GetHash() {
  const auto type = GetType();
  if (type == NodeType_METADATA) return GetEtag();
  auto children = SortedChildren();
  if (type == ::tree::LEAF) {
    if (children.empty()) return GetEtag();
    std::string buf = GetEtag();
    for (const auto& c : children) {
      if (!c) continue;
      buf += c->LabelView();
      buf += c->GetHash();
    }
    return model::StringContentToETag(buf);
  }
  const std::string& etag = GetEtag();
  if (!etag.empty() && etag != "-1") return etag;
  std::string buf;
  for (const auto& c : children) {
    if (!c) continue;
    buf += c->LabelView();
    buf += c->GetHash();
  }
  std::string h = model::StringContentToETag(buf);
  node_->set_etag(h);
  return h;
}

std::string TreeNode::PrintTree() {
  std::string out;
  for (int i = 0; i < GetLevel(); ++i) out += "  ";
  out += "- " + Label() + "\t\t" + GetHash();
  if (PathOperation || DataOperation) {
    std::vector<std::string> ops;
    if (PathOperation) ops.push_back(PathOperation->String());
    if (DataOperation) ops.push_back(DataOperation->String());
    out += "\t\t ** " + rt::Join(ops, "|");
  }
  out += "\n";
  for (const auto& c : SortedChildren()) {
    if (c) out += c->PrintTree();
  }
  return out;
}

nlohmann::ordered_json TreeNode::MarshalJSON() {
  // Keys in byte order, as the map-built form has them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Base"] = rt::path::Base(GetPath());
  auto children = SortedChildren();
  if (!children.empty()) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& c : children) {
      if (c) arr.push_back(c->MarshalJSON());
    }
    j["Children"] = std::move(arr);
  }
  if (Conflict) j["Conflict"] = Conflict->MarshalJSON();
  if (DataOperation) j["DataOperation"] = DataOperation->MarshalJSON();
  if (!MoveSourcePath.empty()) j["MoveSourcePath"] = MoveSourcePath;
  if (PathOperation && OpMoveTarget()) j["MoveTargetPath"] = PathOperation->GetRefPath();
  j["Node"] = plainjson::ToPlainJSON(*node_);
  if (PathOperation) j["PathOperation"] = PathOperation->MarshalJSON();
  return j;
}

// ---- operations --------------------------------------------------------------------

void TreeNode::QueueOperation(const OperationPtr& op) {
  if (!op) return;
  model::NodePtr n = op->GetNode();
  if (!n) {
    // Filed by its reference path when it carries no node.
    n = std::make_shared<::tree::Node>();
    n->set_path(op->GetRefPath());
  }
  auto segs = rt::Split(n->path(), "/");
  TreeNodePtr crtParent = shared_from_this();
  TreeNodePtr last;
  for (size_t i = 1; i <= segs.size(); ++i) {
    std::string childPath = rt::Join(std::vector<std::string>(segs.begin(), segs.begin() + i), "/");
    TreeNodePtr child;
    {
      std::lock_guard l(crtParent->mu());
      child = crtParent->findLocked(childPath);
    }
    if (i < segs.size()) {
      if (!child) {
        auto pn = std::make_shared<::tree::Node>();
        pn->set_path(childPath);
        child = std::make_shared<TreeNode>(std::move(pn));
        crtParent->AddChild(child);
      }
      crtParent = child;
    } else {
      if (!child) {
        child = NewTreeNode(n);
        crtParent->AddChild(child);
      }
      last = child;
    }
  }
  if (!last) return;
  switch (op->Type()) {
    case OpCreateFile:
    case OpUpdateFile:
    case OpRefreshUuid:
    case OpDeleteMeta:
    case OpCreateMeta:
    case OpUpdateMeta: last->DataOperation = op; break;
    case OpCreateFolder:
    case OpDelete: last->PathOperation = op; break;
    case OpMoveFolder:
    case OpMoveFile: {
      last->PathOperation = op;
      auto moveTarget = getRoot()->createNodeDeep(op->GetRefPath());
      moveTarget->MoveSourcePath = op->GetMoveOriginPath();
      last->SetOpMoveTarget(moveTarget);
      break;
    }
    case OpConflict: last->Conflict = op; break;
    default: break;
  }
}

void TreeNode::refreshPaths(const OperationPtr& o) const {
  if (auto t = OpMoveTarget()) {
    o->UpdateRefPath(t->ProcessedPath(false));
    std::string src = ProcessedPath(false);
    if (t->MoveSourcePath != src) t->MoveSourcePath = src;  // walks of a settled tree only read
    o->UpdateMoveOriginPath(src);
  } else {
    o->UpdateRefPath(ProcessedPath(false));
  }
}

void TreeNode::WalkOperations(const std::vector<OperationType>& opTypes, const OpWalker& callback) {
  if (filterByTypes(opTypes, PathOperation)) {
    auto o = PathOperation;
    refreshPaths(o);
    callback(o);
  }
  if (filterByTypes(opTypes, DataOperation)) {
    auto o = DataOperation;
    refreshPaths(o);
    callback(o);
  }
  if (filterByTypes(opTypes, Conflict)) callback(Conflict);
  for (const auto& c : SortedChildren()) {
    if (c) c->WalkOperations(opTypes, callback);
  }
}

void TreeNode::WalkToFirstOperations(OperationType opType, const OpWalker& callback, const std::shared_ptr<model::Endpoint>& target) {
  auto matches = [&](const OperationPtr& o) {
    if (!o) return false;
    if (opType == OpUnknown) return true;
    if (o->Type() != opType) return false;
    if (!target) return true;
    std::shared_ptr<model::Endpoint> t = o->Target();
    return SameEndpoint(t.get(), target.get());
  };
  bool found = false;
  if (matches(PathOperation)) {
    auto o = PathOperation;
    refreshPaths(o);
    callback(o);
    found = true;
  }
  if (matches(DataOperation)) {
    auto o = DataOperation;
    refreshPaths(o);
    callback(o);
    found = true;
  }
  if (matches(Conflict)) {
    callback(Conflict);
    found = true;
  }
  if (found) return;
  for (const auto& c : SortedChildren()) {
    if (c) c->WalkToFirstOperations(opType, callback, target);
  }
}

// ---- metadata pseudo nodes ---------------------------------------------------------

TreeNodePtr newMetaNode(const TreeNodePtr& parentNode, const std::string& name, const std::string& value) {
  auto n = std::make_shared<::tree::Node>();
  n->set_uuid(parentNode->GetUuid() + "-" + name);
  n->set_path(rt::path::Join(parentNode->GetPath(), name));
  n->set_type(NodeType_METADATA);
  n->set_etag(value);
  // Strings always encode.
  (void)tree::SetMeta(*n, "ParentUUID", parentNode->GetUuid());
  (void)tree::SetMeta(*n, "ParentPath", parentNode->GetPath());
  return std::make_shared<TreeNode>(std::move(n));
}

void addMetadataAsChildNodes(const TreeNodePtr& n, const std::vector<std::string>& metaGlobs) {
  if (!n || metaGlobs.empty() || n->GetNode()->metastore().empty()) return;
  // Copy first: AddChild never touches the record, but keep the walk stable.
  std::map<std::string, std::string> metas(n->GetNode()->metastore().begin(), n->GetNode()->metastore().end());
  for (const auto& [name, value] : metas) {
    for (const auto& g : metaGlobs) {
      if (model::GlobMatch(g, name)) {
        n->AddChild(newMetaNode(n, name, value));
        break;
      }
    }
  }
}

// ---- loading -----------------------------------------------------------------------

TreeLoad TreeNodeFromSource(const std::shared_ptr<model::PathSyncSource>& source, const std::string& root,
                            const std::vector<std::string>& ignores, const std::vector<std::string>& includeMetas,
                            rt::Chan<model::Status> statusChan) {
  auto logger = log::Logger(rt::Context());
  auto rootNode = NewTree();
  rootNode->GetNode()->set_path("/");
  std::map<std::string, TreeNodePtr> dirs;  // touched by the walk callback only
  dirs["."] = rootNode;

  const std::string trimmedRoot = trimSlashes(root);
  if (!trimmedRoot.empty()) {
    TreeNodePtr crtRoot = rootNode;
    for (const auto& seg : rt::Split(trimmedRoot, "/")) {
      auto n = std::make_shared<::tree::Node>();
      n->set_path(rt::path::Join(trimLeadingSlashes(crtRoot->GetPath()), seg));
      n->set_type(::tree::COLLECTION);
      n->set_etag("-1");
      auto t = std::make_shared<TreeNode>(std::move(n));
      crtRoot->AddChild(t);
      dirs[t->GetPath()] = t;
      crtRoot = t;
    }
  }

  rt::WaitGroup wg;
  rt::Semaphore throttle(15);
  auto csProvider = model::As<model::ChecksumProvider>(source);
  const std::string uri = source->GetEndpointInfo().URI;

  auto sendStatus = [&](model::ProcessingStatus s) {
    if (statusChan) statusChan.Send(std::move(s));
  };

  auto worker = [&, csProvider](std::string p, TreeNodePtr childNode, TreeNodePtr parent) {
    const model::NodePtr& node = childNode->GetNode();
    sendStatus(model::ProcessingStatus(fmt::format("Computing hash for {}", p)).SetEndpoint(uri).SetNode(node));
    if (auto err = csProvider->ComputeChecksum(node)) {
      logger.Error("Cannot compute checksum for " + node->path(), log::Err(err));
      sendStatus(model::ProcessingStatus(fmt::format("Could not compute hash for {}", p)).SetEndpoint(uri).SetNode(node).SetError(err));
    }
    parent->AddChild(childNode);
    addMetadataAsChildNodes(childNode, includeMetas);
  };

  rt::Error walkErr = source->Walk(
      [&](const std::string& p, const model::NodePtr& node, const rt::Error& err) {
        // Every entry reports one status, whichever way it ends.
        struct StatusOnExit {
          std::function<void()> fn;
          ~StatusOnExit() { fn(); }
        } onExit{[&] {
          if (!statusChan) return;
          auto s = model::ProcessingStatus(fmt::format("Indexing node {}", p)).SetEndpoint(uri).SetProgress(1, true).SetNode(node);
          if (err) s.SetError(err);
          sendStatus(std::move(s));
        }};
        if (!node) return;  // an entry without node (an error entry) is skipped
        if (model::IsIgnoredFile(p, ignores) || p.empty() || p == "/") return;
        // Copied: the tree writes folder hashes into its records, and a source
        // may still hold the one it reported.
        auto t = NewTreeNode(node);
        auto parentIt = dirs.find(t->ParentPath());
        if (parentIt == dirs.end()) {
          logger.Error("Cannot find parent path for node, this is not normal - skipping node!", log::String("NodePath", node->path()));
          return;
        }
        TreeNodePtr parent = parentIt->second;
        if (model::NodeRequiresChecksum(*node) && csProvider) {
          // The worker computes on the tree's copy, never on the source's record.
          wg.Add(1);
          throttle.Acquire();
          rt::Go([&, t, parent, p] {
            struct Release {
              rt::Semaphore& s;
              rt::WaitGroup& w;
              ~Release() {
                s.Release();
                w.Done();
              }
            } release{throttle, wg};
            worker(p, t, parent);
          });
          return;
        }
        parent->AddChild(t);
        if (t->GetType() != ::tree::LEAF) dirs[trimSlashes(t->GetPath())] = t;
        addMetadataAsChildNodes(t, includeMetas);
      },
      root, true);
  wg.Wait();
  return {rootNode, walkErr};
}

}  // namespace tulvo::merger

#include "common/sync/task/first_capture.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "common/sync/model/endpoint.h"
#include "rt/path.h"
#include "rt/rpcerror.h"
#include "rt/sync.h"

namespace tulvo::task {

namespace {

std::string clean(std::string p) {
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Reads of identity files at once: a folder each, small files.
constexpr size_t kIdentityReaders = 8;

bool isIdentityFile(const std::string& path) { return rt::path::Base(path) == ".dovra"; }

// Files rec under key, replacing what was there.
void put(WrittenNodes& nodes, std::string key, ::tree::Node&& rec) {
  rec.clear_path();
  if (auto it = nodes.find(key); it != nodes.end()) nodes.erase(it);
  nodes.try_emplace(std::move(key), std::move(rec));
}

model::NodePtr recordOf(const std::string& key, const merger::TreeNode& n) {
  auto record = n.GetNode();
  record->set_path(key);
  return record;
}

}  // namespace

// ---- FirstWrites --------------------------------------------------------------------

rt::Result<model::NodePtr> FirstWrites::LoadNode(const rt::Context&, const std::string& path, bool) {
  std::lock_guard l(mu_);
  const std::string key = clean(path);
  if (auto it = nodes_.find(key); it != nodes_.end()) return recordOf(key, it->second);
  return rt::Unexpected(rt::NotFoundError("node not found in the first writes " + path));
}

rt::Error FirstWrites::CreateNode(const rt::Context&, const model::NodePtr& node, bool) {
  if (!node) return rt::Error::New("cannot record an empty node");
  ::tree::Node copy(*node);
  copy.clear_metastore();
  std::string key = clean(copy.path());
  // Identity files may come without a type; a walk finds them as files.
  if (isIdentityFile(key) && copy.type() == ::tree::UNKNOWN) copy.set_type(::tree::LEAF);
  copy.clear_path();
  // The record is made outside the lock; only its place in the map is
  // found under it.
  WrittenNodes one;
  one.try_emplace(std::move(key), std::move(copy));
  auto record = one.extract(one.begin());
  std::lock_guard l(mu_);
  auto placed = nodes_.insert(std::move(record));
  if (!placed.inserted) {
    // A later write of the path replaces the earlier record.
    nodes_.erase(placed.position);
    nodes_.insert(std::move(placed.node));
  }
  return {};
}

rt::Error FirstWrites::DeleteNode(const rt::Context&, const std::string&) {
  std::lock_guard l(mu_);
  incomplete_ = true;
  return {};
}

rt::Error FirstWrites::MoveNode(const rt::Context&, const std::string&, const std::string&) {
  std::lock_guard l(mu_);
  incomplete_ = true;
  return {};
}

WrittenNodes FirstWrites::Take(bool& incomplete) {
  std::lock_guard l(mu_);
  incomplete = incomplete_;
  return std::exchange(nodes_, {});
}

// ---- FirstView ----------------------------------------------------------------------

std::shared_ptr<FirstView> FirstView::Of(const rt::Context& ctx, const merger::TreeNodePtr& tree, const std::shared_ptr<FirstWrites>& writes,
                                         const merger::PatchPtr& merged, const std::shared_ptr<model::Endpoint>& side,
                                         const std::vector<std::string>& roots) {
  if (!tree || !writes || !merged || !side) return nullptr;
  if (roots.size() != 1 || !clean(roots.front()).empty()) return nullptr;
  bool incomplete = false;
  auto written = writes->Take(incomplete);
  if (incomplete) return nullptr;
  for (const auto& op : merged->OperationsByType({})) {
    auto target = op->Target();
    if (!target || static_cast<model::Endpoint*>(target.get()) != side.get()) continue;
    if (!op->IsProcessed() || !op->Error().ok()) return nullptr;
    const std::string path = clean(op->GetRefPath());
    switch (op->Type()) {
      case merger::OpCreateFile:
      case merger::OpUpdateFile:
      case merger::OpCreateFolder:
        if (written.contains(path)) break;
        // A folder's identity file is recorded with its folder.
        if (isIdentityFile(path) && written.contains(clean(rt::path::Dir(path)))) break;
        return nullptr;
      default: return nullptr;
    }
  }
  // Identity files made while the diff walked a folder are not in its tree:
  // read them as a walk would find them, by a few workers (one read each).
  std::vector<std::string> missing;
  std::function<void(const merger::TreeNodePtr&)> identities = [&](const merger::TreeNodePtr& n) {
    bool has = false;
    auto children = n->SortedChildren();
    for (const auto& c : children) has = has || (c && c->LabelView() == ".dovra");
    const std::string folder = clean(n->GetPath());
    std::string id = folder.empty() ? std::string(".dovra") : folder + "/.dovra";
    if (!has && !written.contains(id)) missing.push_back(std::move(id));
    for (const auto& c : children) {
      if (c && c->GetType() == ::tree::COLLECTION) identities(c);
    }
  };
  identities(tree);
  std::vector<model::NodePtr> found(missing.size());
  {
    std::atomic<size_t> next{0};
    const size_t workers = std::min<size_t>(kIdentityReaders, missing.size());
    rt::WaitGroup wg;
    for (size_t w = 0; w < workers; ++w) {
      wg.Go([&] {
        for (size_t i = next++; i < missing.size(); i = next++) {
          if (auto n = side->LoadNode(ctx, missing[i]); n && *n && (*n)->type() == ::tree::LEAF) found[i] = *n;
        }
      });
    }
    wg.Wait();
  }
  for (size_t i = 0; i < missing.size(); ++i) {
    if (found[i]) put(written, std::move(missing[i]), ::tree::Node(*found[i]));
  }
  return std::make_shared<FirstView>(tree, std::move(written));
}

rt::Result<model::NodePtr> FirstView::LoadNode(const rt::Context&, const std::string& path, bool) {
  const std::string key = clean(path);
  if (auto it = written_.find(key); it != written_.end()) return recordOf(key, it->second);
  if (auto n = tree_->ChildByPath(key.empty() ? "/" : key); n && n->GetType() != merger::NodeType_METADATA) {
    auto record = n->GetNode();
    record->set_path(key);
    return record;
  }
  return rt::Unexpected(rt::NotFoundError("node not found in the first view " + path));
}

rt::Error FirstView::Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) {
  if (!clean(root).empty() || !recursive) return rt::Error::New("the first view walks its whole side only");
  std::function<void(const merger::TreeNodePtr&)> visit = [&](const merger::TreeNodePtr& n) {
    for (const auto& c : n->SortedChildren()) {
      if (!c || c->GetType() == merger::NodeType_METADATA) continue;
      const std::string key = clean(c->GetPath());
      if (!key.empty() && !written_.contains(key)) {
        auto record = c->GetNode();
        record->set_path(key);
        walknFc(key, record, {});
      }
      visit(c);
    }
  };
  visit(tree_);
  for (const auto& [key, node] : written_) walknFc(key, recordOf(key, node), {});
  return {};
}

rt::Result<std::shared_ptr<model::WatchObject>> FirstView::Watch(const std::string&) {
  return rt::Unexpected(rt::Error::New("not.implemented"));
}

}  // namespace tulvo::task

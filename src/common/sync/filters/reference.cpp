#include "common/sync/filters/reference.h"

#include <map>
#include <set>

#include "common/log/log.h"
#include "common/sync/merger/operation.h"
#include "common/sync/merger/tree_node.h"
#include "rt/path.h"

namespace tulvo::filters {

namespace {

enum class Read { Absent, Present, Unknown };

struct Seen {
  Read r = Read::Unknown;
  model::NodePtr n;
};

std::string clean(std::string p) {
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

Seen read(const rt::Context& ctx, model::PathSyncSource* ep, const std::string& path) {
  if (!ep) return {};
  auto r = ep->LoadNode(ctx, path);
  if (!r) return {rt::IsNotExist(r.error()) ? Read::Absent : Read::Unknown, nullptr};
  if (!*r) return {Read::Absent, nullptr};
  return {Read::Present, *r};
}

bool sameNode(const ::tree::Node& a, const ::tree::Node& b) {
  const bool leafA = a.type() == ::tree::LEAF, leafB = b.type() == ::tree::LEAF;
  if (leafA != leafB) return false;
  if (!leafA) return true;  // what changes below a folder is checked where it matters
  if (a.size() != b.size()) return false;
  if (!a.etag().empty() && !b.etag().empty()) return a.etag() == b.etag();
  return a.mtime() == b.mtime();
}

// False only when both reads answered and they differ.
bool unchanged(const Seen& live, const Seen& ref) {
  if (live.r == Read::Unknown || ref.r == Read::Unknown) return true;
  if (live.r != ref.r) return false;
  return live.r == Read::Absent || sameNode(*live.n, *ref.n);
}

// What a transfer may replace when it lands: the snapshot's file (or
// nothing), or the content it brings. None when a read could not tell or a
// file has no ETag to compare.
std::optional<model::ExpectedTarget> expectation(const Seen& live, const Seen& ref, const model::NodePtr& sent) {
  if (live.r == Read::Unknown || ref.r == Read::Unknown) return std::nullopt;
  model::ExpectedTarget e;
  auto add = [&](const model::NodePtr& n) {
    if (n->type() != ::tree::LEAF) return true;  // a folder is never replaced by a file
    if (n->etag().empty()) return false;
    e.contents.push_back({n->size(), n->etag()});
    return true;
  };
  if (ref.r == Read::Absent) {
    e.absent = true;
  } else if (!add(ref.n)) {
    return std::nullopt;
  }
  if (sent && sent->type() == ::tree::LEAF && !sent->etag().empty()) add(sent);
  return e;
}

bool isIdentityFile(const std::string& path) { return rt::path::Base(path) == ".dovra"; }

// Nodes at and below path, by clean path; none when the walk failed.
std::optional<std::map<std::string, model::NodePtr>> branch(model::PathSyncSource& ep, const std::string& path) {
  std::map<std::string, model::NodePtr> out;
  const std::string root = clean(path);
  bool failed = false;
  rt::Error err = ep.Walk(
      [&](const std::string&, const model::NodePtr& node, const rt::Error& e) {
        if (!e.ok()) failed = true;
        if (!node) return;
        const std::string p = clean(node->path());
        if (p != root && !p.starts_with(root + "/")) return;
        if (!isIdentityFile(p)) out[p] = node;
      },
      path, true);
  if ((!err.ok() && !rt::IsNotExist(err)) || failed) return std::nullopt;
  return out;
}

// Whether something below a folder of the target is new or changed since the
// reference; a branch that cannot be read tells nothing.
bool branchChanged(model::PathSyncSource& live, model::PathSyncSource& ref, const std::string& path) {
  auto l = branch(live, path);
  auto r = branch(ref, path);
  if (!l || !r) return false;
  for (const auto& [p, node] : *l) {
    auto it = r->find(p);
    if (it == r->end() || !sameNode(*node, *it->second)) return true;
  }
  return false;
}

}  // namespace

Verdict CheckOperation(const rt::Context& ctx, const merger::OperationPtr& op, const std::shared_ptr<model::PathSyncSource>& reference,
                       std::optional<model::ExpectedTarget>* expected) {
  if (expected) expected->reset();
  if (!op || !reference || op->IsProcessed()) return Verdict::Apply;
  auto logger = log::Logger(ctx);
  auto target = model::As<model::PathSyncSource>(op->Target());
  auto source = op->Source();
  if (!target) return Verdict::Apply;
  const std::string path = op->GetRefPath();
  auto changed = [&](const std::string& p) { return !unchanged(read(ctx, target.get(), p), read(ctx, reference.get(), p)); };
  auto conflict = [&](const std::string& p) {
    logger.Info("[reference] Target changed since it was last synced, leaving the path to a sync loop", log::String("path", p),
                log::String("type", merger::String(op->Type())));
    return Verdict::ChangedOnTarget;
  };
  auto stale = [&](const std::string& p) {
    logger.Info("[reference] Source no longer shows the change, dropping it", log::String("path", p),
                log::String("type", merger::String(op->Type())));
    return Verdict::Stale;
  };
  switch (op->Type()) {
    case merger::OpCreateFile:
    case merger::OpUpdateFile: {
      const Seen live = read(ctx, target.get(), path);
      const Seen ref = read(ctx, reference.get(), path);
      const auto n = op->GetNode();
      // The same content is already there: nothing is overwritten, and the
      // target check drops the transfer.
      const bool same = n && live.r == Read::Present && sameNode(*live.n, *n);
      if (!same && !unchanged(live, ref)) return conflict(path);
      if (expected) *expected = expectation(live, ref, n);
      return Verdict::Apply;
    }
    case merger::OpDelete: {
      if (read(ctx, source.get(), path).r == Read::Present) return stale(path);
      const Seen live = read(ctx, target.get(), path);
      const Seen ref = read(ctx, reference.get(), path);
      if (!unchanged(live, ref)) return conflict(path);
      if (live.r == Read::Present && live.n->type() != ::tree::LEAF && branchChanged(*target, *reference, path)) return conflict(path);
      if (expected && live.r == Read::Present && live.n->type() == ::tree::LEAF) *expected = expectation(live, ref, nullptr);
      return Verdict::Apply;
    }
    case merger::OpMoveFile:
    case merger::OpMoveFolder: {
      const std::string origin = op->GetMoveOriginPath();
      if (read(ctx, source.get(), origin).r == Read::Present || read(ctx, source.get(), path).r == Read::Absent) return stale(path);
      if (changed(path)) return conflict(path);
      if (op->Type() == merger::OpMoveFile && changed(origin)) return conflict(origin);
      return Verdict::Apply;
    }
    default:
      return Verdict::Apply;
  }
}

ReferenceCheck CheckAgainstReference(const rt::Context& ctx, const merger::PatchPtr& patch,
                                     const std::shared_ptr<model::PathSyncSource>& reference,
                                     const std::shared_ptr<model::PathSyncSource>& ownSnapshot) {
  ReferenceCheck out;
  if (!patch || !reference) return out;
  auto logger = log::Logger(ctx);
  auto root = patch->Root();
  if (!root) return out;
  std::set<std::string> renamedAway;  // contents of refused file deletes

  auto refuse = [&](const merger::OperationPtr& op) {
    const Verdict v = CheckOperation(ctx, op, reference);
    if (v == Verdict::Apply) return false;
    (v == Verdict::Stale ? out.stale : out.changedOnTarget).push_back(op->GetRefPath());
    return true;
  };

  // Path operations first: a refused delete of a file also holds back the
  // creation of the same content elsewhere, its other half when the file was
  // renamed (the move was not recognised because the target's file differs).
  // The loop then sees the rename, and the rename carries the edit.
  root->Walk([&](const merger::TreeNodePtr& t) {
    if (!t->PathOperation()) return false;
    if (!refuse(t->PathOperation())) {
      const auto op = t->PathOperation();
      if (ownSnapshot && op->Type() == merger::OpDelete && !op->IsProcessed()) {
        const std::string p = op->GetRefPath();
        auto target = model::As<model::PathSyncSource>(op->Target());
        if (read(ctx, target.get(), p).r == Read::Absent && read(ctx, reference.get(), p).r == Read::Absent &&
            read(ctx, ownSnapshot.get(), p).r == Read::Absent) {
          logger.Info("[reference] Delete of a path known nowhere, leaving it to a sync loop", log::String("path", p));
          out.movedAway.push_back(p);
        }
      }
      return false;
    }
    if (t->PathOperation()->Type() == merger::OpDelete) {
      if (auto n = read(ctx, reference.get(), t->PathOperation()->GetRefPath()).n; n && n->type() == ::tree::LEAF && !n->etag().empty()) {
        renamedAway.insert(n->etag());
      }
    }
    t->SetPathOperation(nullptr);
    return false;
  });
  root->Walk([&](const merger::TreeNodePtr& t) {
    if (!t->DataOperation()) return false;
    const auto& op = t->DataOperation();
    if (op->Type() == merger::OpCreateFile && !op->IsProcessed() && op->GetNode() && renamedAway.contains(op->GetNode()->etag())) {
      logger.Info("[reference] Renamed file whose old name changed on the target, leaving the path to a sync loop",
                  log::String("path", op->GetRefPath()));
      out.changedOnTarget.push_back(op->GetRefPath());
      t->SetDataOperation(nullptr);
    } else if (refuse(op)) {
      t->SetDataOperation(nullptr);
    }
    return false;
  });
  return out;
}

}  // namespace tulvo::filters

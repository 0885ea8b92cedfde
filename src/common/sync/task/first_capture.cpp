/*
 * Builds a view of a whole side from nodes already at hand. FirstTree::Pack takes the nodes out of
 * a merger tree, and FirstWrites records the nodes created on the side. FirstView::Of then checks
 * that the records account for the merged patch, adds identity files read from the side, and
 * returns null if the records do not suffice. The view answers LoadNode and Walk, a written record
 * going before the tree's. Both sets are WrittenNodes, which keep serialized records in large
 * blocks and find them through a hash table.
 */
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

// "/a/b/" and "a/b" become the same key, and the root becomes the empty one.
std::string clean(std::string p) {
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Reads of identity files at once: a folder each, small files.
constexpr size_t kIdentityReaders = 8;

bool isIdentityFile(const std::string& path) { return rt::path::Base(path) == ".dovra"; }

}  // namespace

// ---- WrittenNodes -------------------------------------------------------------------

void WrittenNodes::Put(std::string_view key, ::tree::Node rec) {
  // The key already holds the path, so the record goes without it and recordOf puts it back.
  rec.clear_path();
  std::string packed;
  rec.SerializeToString(&packed);
  if (const uint32_t at = find(key); at != kNone) {
    // A retry's record: in place when it fits, else key and record anew.
    Entry& e = entries_[at];
    if (packed.size() <= e.recLen) {
      std::copy(packed.begin(), packed.end(), blocks_[e.block].get() + e.at + e.keyLen);
      e.recLen = static_cast<uint32_t>(packed.size());
    } else {
      const std::string k(key);
      // The entry keeps its number, so the slots stay right; the old bytes remain unused in their
      // block.
      place(e, k, packed);
    }
    return;
  }
  // Keeps at least half of the slots empty, so that probing ends. The 33rd entry makes a table of
  // 64 grow to 128; sizes stay powers of two, which the mask needs.
  if ((entries_.size() + 1) * 2 > slots_.size()) rehash(std::max<size_t>(64, slots_.size() * 2));
  Entry e;
  place(e, key, packed);
  entries_.push_back(e);
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>()(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      // A slot holds the entry's index plus one, as 0 marks an empty slot; after the push_back
      // this is the size.
      slots_[i] = static_cast<uint32_t>(entries_.size());
      break;
    }
  }
}

void WrittenNodes::Reserve(size_t n) {
  entries_.reserve(n);
  // The smallest power of two from 64 up that is at least twice n: 100 entries get 256 slots, so
  // putting them in causes no rehash.
  size_t slots = 64;
  while (slots < n * 2) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

void WrittenNodes::place(Entry& e, std::string_view key, std::string_view rec) {
  const size_t n = key.size() + rec.size();
  // Key and record lie back to back in one block. Blocks are never resized, so views of keys stay
  // valid as more are added; what is left of a block too full for the next item is given up.
  if (blocks_.empty() || used_ + n > kBlock) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(n, kBlock)));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::copy(key.begin(), key.end(), at);
  std::copy(rec.begin(), rec.end(), at + key.size());
  e = Entry{.block = static_cast<uint32_t>(blocks_.size() - 1), .at = static_cast<uint32_t>(used_),
            .keyLen = static_cast<uint32_t>(key.size()), .recLen = static_cast<uint32_t>(rec.size())};
  // An outsized one has its block to itself.
  used_ = n > kBlock ? kBlock : used_ + n;
}

// Probes slot by slot from the key's hash. An empty slot proves the key absent, because entries
// are not removed and Put would have used that slot.
uint32_t WrittenNodes::find(std::string_view key) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>()(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) return kNone;
    if (keyOf(entries_[slots_[i] - 1]) == key) return slots_[i] - 1;
  }
}

// Rebuilds the slots alone; entries and blocks stay. Keys are unique, so the first empty slot will
// do without a comparison.
void WrittenNodes::rehash(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t n = 0; n < entries_.size(); ++n) {
    for (size_t i = std::hash<std::string_view>()(keyOf(entries_[n])) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = static_cast<uint32_t>(n + 1);
        break;
      }
    }
  }
}

// Parses a new node on each call, so changing the result does not touch the stored bytes.
model::NodePtr WrittenNodes::recordOf(const Entry& e) const {
  auto record = std::make_shared<::tree::Node>();
  // Written here from a whole record: it reads back.
  (void)record->ParseFromArray(blocks_[e.block].get() + e.at + e.keyLen, static_cast<int>(e.recLen));  // written here from a whole record
  record->set_path(std::string(keyOf(e)));
  return record;
}

model::NodePtr WrittenNodes::Find(std::string_view key) const {
  const uint32_t at = find(key);
  return at == kNone ? nullptr : recordOf(entries_[at]);
}

// Keeps a folder's content right behind it: "a", "a/b", "a-c", where plain bytes would put "a-c"
// first, '-' being 45 and '/' 47. The + 1 keeps a zero byte from sharing the separator's rank.
bool WrittenNodes::WalkOrder(std::string_view a, std::string_view b) {
  // Byte order, but with the separator first: "a/b" comes before "a-c".
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1; };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
  }
  return a.size() < b.size();
}

// The keys are views into the blocks, so they must not outlive this object.
std::vector<std::string_view> WrittenNodes::Keys() const {
  std::vector<std::string_view> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(keyOf(e));
  std::sort(keys.begin(), keys.end(), WalkOrder);
  return keys;
}

// ---- FirstWrites --------------------------------------------------------------------

rt::Result<model::NodePtr> FirstWrites::LoadNode(const rt::Context&, const std::string& path, bool) {
  std::lock_guard l(mu_);
  const std::string key = clean(path);
  if (auto n = nodes_.Find(key)) return n;
  return rt::Unexpected(rt::NotFoundError("node not found in the first writes " + path));
}

rt::Error FirstWrites::CreateNode(const rt::Context&, const model::NodePtr& node, bool) {
  if (!node) return rt::Error::New("cannot record an empty node");
  ::tree::Node copy(*node);
  // Done on the copy, so the caller's node keeps its metastore.
  copy.clear_metastore();
  std::string key = clean(copy.path());
  // Identity files may come without a type; a walk finds them as files.
  if (isIdentityFile(key) && copy.type() == ::tree::UNKNOWN) copy.set_type(::tree::LEAF);
  std::lock_guard l(mu_);
  nodes_.Put(key, std::move(copy));
  return {};
}

rt::Error FirstWrites::DeleteNode(const rt::Context&, const std::string&) {
  std::lock_guard l(mu_);
  // A set of records cannot express a removal, so the call succeeds but the flag makes
  // FirstView::Of give up. MoveNode does the same.
  incomplete_ = true;
  return {};
}

rt::Error FirstWrites::MoveNode(const rt::Context&, const std::string&, const std::string&) {
  std::lock_guard l(mu_);
  incomplete_ = true;
  return {};
}

// Leaves an empty set behind, while the flag stays as it was.
WrittenNodes FirstWrites::Take(bool& incomplete) {
  std::lock_guard l(mu_);
  incomplete = incomplete_;
  return std::exchange(nodes_, {});
}

// ---- FirstTree ----------------------------------------------------------------------

std::shared_ptr<const FirstTree> FirstTree::Pack(const merger::TreeNodePtr& tree) {
  if (!tree) return nullptr;
  auto packed = std::make_shared<FirstTree>();
  // Starts at 1 for the root. Counting first lets one Reserve size the table; the children skipped
  // here must be the same as in visit.
  size_t count = 1;
  std::function<void(const merger::TreeNodePtr&)> countBelow = [&](const merger::TreeNodePtr& n) {
    for (const auto& c : n->SortedChildren()) {
      if (!c || c->GetType() == merger::NodeType_METADATA) continue;
      ++count;
      countBelow(c);
    }
  };
  countBelow(tree);
  packed->nodes_.Reserve(count);
  // Identity files are looked for in the folders reached through folders.
  std::function<void(const merger::TreeNodePtr&, const std::string&, bool)> visit = [&](const merger::TreeNodePtr& n, const std::string& key,
                                                                                        bool folder) {
    // Moves the content out of the tree's node, so the tree is spent after Pack. A child's type
    // and path are read before its own visit empties it.
    packed->nodes_.Put(key, std::move(*n->GetNode()));
    auto children = n->SortedChildren();
    if (folder) {
      // Notes each folder without an identity file among its children, for FirstView::Of to look
      // there again.
      bool has = false;
      for (const auto& c : children) has = has || (c && c->LabelView() == ".dovra");
      if (!has) packed->bare_.push_back(key);
    }
    for (const auto& c : children) {
      if (!c || c->GetType() == merger::NodeType_METADATA) continue;
      visit(c, clean(c->GetPath()), folder && c->GetType() == ::tree::COLLECTION);
    }
  };
  visit(tree, clean(tree->GetPath()), true);
  return packed;
}

// ---- FirstView ----------------------------------------------------------------------

std::shared_ptr<FirstView> FirstView::Of(const rt::Context& ctx, const std::shared_ptr<const FirstTree>& tree,
                                         const std::shared_ptr<FirstWrites>& writes, const merger::PatchPtr& merged,
                                         const std::shared_ptr<model::Endpoint>& side, const std::vector<std::string>& roots) {
  if (!tree || !writes || !merged || !side) return nullptr;
  // The view stands for a whole side, so it takes exactly one root, and that must be the top,
  // given as "" or "/".
  if (roots.size() != 1 || !clean(roots.front()).empty()) return nullptr;
  bool incomplete = false;
  // Empties writes even if a check below returns null, so a second attempt would find no records.
  auto written = writes->Take(incomplete);
  if (incomplete) return nullptr;
  for (const auto& op : merged->OperationsByType({})) {
    auto target = op->Target();
    // Operations on the other side say nothing about this one. Both pointers are compared as
    // Endpoint, the type they share.
    if (!target || static_cast<model::Endpoint*>(target.get()) != side.get()) continue;
    // One operation that failed or was not processed leaves the state of the side unknown, so the
    // whole view is given up.
    if (!op->IsProcessed() || !op->Error().ok()) return nullptr;
    const std::string path = clean(op->GetRefPath());
    switch (op->Type()) {
      case merger::OpCreateFile:
      case merger::OpUpdateFile:
      case merger::OpCreateFolder:
        // A create or update must have left its record, or the view would show the old state of
        // that path.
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
  for (const auto& folder : tree->BareFolders()) {
    std::string id = folder.empty() ? std::string(".dovra") : folder + "/.dovra";
    if (!written.contains(id)) missing.push_back(std::move(id));
  }
  std::vector<model::NodePtr> found(missing.size());
  {
    std::atomic<size_t> next{0};
    // With nothing missing there are no workers, and Wait has nothing to wait for.
    const size_t workers = std::min<size_t>(kIdentityReaders, missing.size());
    rt::WaitGroup wg;
    for (size_t w = 0; w < workers; ++w) {
      wg.Go([&] {
        // The shared counter gives each index to one worker, so the elements of found need no
        // lock. A failed load, or a node that is not a file, leaves its element null.
        for (size_t i = next++; i < missing.size(); i = next++) {
          if (auto n = side->LoadNode(ctx, missing[i]); n && *n && (*n)->type() == ::tree::LEAF) found[i] = *n;
        }
      });
    }
    wg.Wait();
  }
  // Put in by this thread after the workers have ended, since WrittenNodes has no lock of its own.
  for (size_t i = 0; i < missing.size(); ++i) {
    if (found[i]) written.Put(missing[i], *found[i]);
  }
  return std::make_shared<FirstView>(tree, std::move(written));
}

rt::Result<model::NodePtr> FirstView::LoadNode(const rt::Context&, const std::string& path, bool) {
  const std::string key = clean(path);
  if (auto n = written_.Find(key)) return n;
  // The tree's root can be loaded under the empty key, although Walk leaves it out.
  if (auto n = tree_->Nodes().Find(key)) return n;
  return rt::Unexpected(rt::NotFoundError("node not found in the first view " + path));
}

rt::Error FirstView::Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) {
  if (!clean(root).empty() || !recursive) return rt::Error::New("the first view walks its whole side only");
  // The records go out in one order, the tree's and the written ones merged:
  // a snapshot stores them in about that order, and records that came
  // scattered (the identity files read after the diff) would have it
  // rewrite most of its pages in one transaction. The tree's root is no
  // entry of the side.
  const WrittenNodes& packed = tree_->Nodes();
  const auto treeKeys = packed.Keys();
  const auto writtenKeys = written_.Keys();
  auto emit = [&](const WrittenNodes& from, std::string_view key) {
    auto record = from.Find(key);
    // The key comes from the same set, so Find returns a record.
    walknFc(record->path(), record, {});
  };
  size_t t = 0;
  for (size_t w = 0; t < treeKeys.size() || w < writtenKeys.size();) {
    // Not before means the written key is first or equal. With tree keys a, b and written keys b,
    // c, a comes from the tree, b from the written records while the tree's b is skipped, and c
    // follows once the tree is used up.
    if (w < writtenKeys.size() && (t == treeKeys.size() || !WrittenNodes::WalkOrder(treeKeys[t], writtenKeys[w]))) {
      // A written record stands in for the tree's.
      if (t < treeKeys.size() && treeKeys[t] == writtenKeys[w]) ++t;
      emit(written_, writtenKeys[w++]);
      continue;
    }
    if (!treeKeys[t].empty()) emit(packed, treeKeys[t]);
    ++t;
  }
  return {};
}

rt::Result<std::shared_ptr<model::WatchObject>> FirstView::Watch(const std::string&) {
  return rt::Unexpected(rt::Error::New("not.implemented"));
}

}  // namespace tulvo::task

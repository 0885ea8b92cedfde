// The first snapshots of a two-way task, built from what the first run
// already knows instead of a second walk of each side: the tree its live
// diff loaded of the side, overlaid with what the side's endpoint recorded
// of its own writes while the run's patch was applied.
//
//   auto tree = FirstTree::Pack(diff->LeftTree());  // once the patch is built
//   auto writes = std::make_shared<FirstWrites>();
//   updater->SetUpdateSnapshot(writes);          // before the patch is applied
//   ... the patch is applied without errors ...
//   if (auto view = FirstView::Of(ctx, tree, writes, merged, side, roots))
//     snapshot->Capture(ctx, view, roots);       // else: walk the side
//
// Why this is safe while users edit: the tree is the side as the diff read
// it, so anything changed after that read differs from the snapshot and the
// next loop compares it live; a written file is recorded as the endpoint
// found it right after its own write (a user's edit right after a write is
// recorded as the written content, the same rule as in later runs). The view
// is refused, and the side walked as before, whenever the run did anything
// the records might not cover: a move or delete on the side, an operation
// left unprocessed, a write the endpoint did not record, selective roots.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/merger/patch.h"
#include "common/sync/merger/tree_node.h"
#include "common/sync/model/endpoint.h"

namespace tulvo::task {

// Written records by clean path. A first sync writes every file of the
// side, so a record costs its path and its binary form in one shared buffer
// and a few words of index, not a map node and a tree node.
class WrittenNodes {
 public:
  // Files rec under key (rec's own path is not kept); a later record of a
  // key replaces the earlier one.
  void Put(std::string_view key, ::tree::Node rec);
  bool contains(std::string_view key) const { return find(key) != kNone; }
  // A new record of key, its path set to key; null when there is none.
  model::NodePtr Find(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  // Room for n keys, so that a set filled at once grows no index.
  void Reserve(size_t n);
  // Every key in the order of a tree walk: parents before their children,
  // siblings in byte order of their names. Valid while nothing is put.
  std::vector<std::string_view> Keys() const;
  // a before b in that order.
  static bool WalkOrder(std::string_view a, std::string_view b);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // Filled blocks are never moved: growing costs no copy of what is there.
  static constexpr size_t kBlock = 256 << 10;
  // Where the key is, its latest record right after it.
  struct Entry {
    uint32_t block = 0;
    uint32_t at = 0;
    uint32_t keyLen = 0;
    uint32_t recLen = 0;
  };
  std::string_view keyOf(const Entry& e) const { return {blocks_[e.block].get() + e.at, e.keyLen}; }
  model::NodePtr recordOf(const Entry& e) const;
  // The entry of key, or kNone.
  uint32_t find(std::string_view key) const;
  // Copies key and rec into the blocks.
  void place(Entry& e, std::string_view key, std::string_view rec);
  void rehash(size_t slots);

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // of the last block
  std::vector<Entry> entries_;
  // Open addressing over entries_: index + 1, 0 for a free slot; at most
  // half full.
  std::vector<uint32_t> slots_;
};

// An in-memory update snapshot: keeps the nodes an endpoint records of its
// writes, by clean path. Deletes and moves are not kept; they mark the
// records as incomplete.
class FirstWrites final : public model::PathSyncTarget {
 public:
  model::EndpointInfo GetEndpointInfo() override { return {.URI = "snapshot://first-writes"}; }
  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats = false) override;
  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) override;
  rt::Error DeleteNode(const rt::Context& ctx, const std::string& path) override;
  rt::Error MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) override;

  // Hands the records over (once); incomplete is set when a delete or move came.
  WrittenNodes Take(bool& incomplete);

 private:
  std::mutex mu_;
  WrittenNodes nodes_;
  bool incomplete_ = false;
};

// A side's tree as the diff loaded it, packed once the patch is built: the
// loaded tree nodes cost about 160 bytes each and were kept for the whole
// patch, the packed records about a third of that.
class FirstTree {
 public:
  // Every record below tree and the root's own (under ""), metadata nodes
  // and what is below them left out; null for a null tree.
  static std::shared_ptr<const FirstTree> Pack(const merger::TreeNodePtr& tree);

  const WrittenNodes& Nodes() const { return nodes_; }
  // The clean paths of the folders (the root as "") without an identity file.
  const std::vector<std::string>& BareFolders() const { return bare_; }

 private:
  WrittenNodes nodes_;
  std::vector<std::string> bare_;
};

// One side as the first run left it, walked by the snapshot's Capture.
class FirstView final : public model::PathSyncSource {
 public:
  // The view of the side that merged wrote to as `side`, or null when the
  // side must be walked instead (see the file comment).
  static std::shared_ptr<FirstView> Of(const rt::Context& ctx, const std::shared_ptr<const FirstTree>& tree,
                                       const std::shared_ptr<FirstWrites>& writes, const merger::PatchPtr& merged,
                                       const std::shared_ptr<model::Endpoint>& side, const std::vector<std::string>& roots);

  FirstView(std::shared_ptr<const FirstTree> tree, WrittenNodes written) : tree_(std::move(tree)), written_(std::move(written)) {}

  model::EndpointInfo GetEndpointInfo() override { return {.URI = "snapshot://first-view"}; }
  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats = false) override;
  // The whole side only: root "/" (or ""), recursive.
  rt::Error Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) override;
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& recursivePath) override;

 private:
  std::shared_ptr<const FirstTree> tree_;
  WrittenNodes written_;
};

}  // namespace tulvo::task

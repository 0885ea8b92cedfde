// The engine's in-memory tree: a loaded, hashed copy of one endpoint branch
// (TreeNodeFromSource + GetHash, compared by the diff), and the skeleton of
// every patch (QueueOperation files each operation in the node of its path).
//
// Design notes:
// - Nodes live in std::shared_ptr (`TreeNodePtr`); a tree owns its children,
//   the parent link is weak, and so is the link from a moved node to its move
//   destination (it may be an ancestor: a strong link would be a cycle).
// - A node holds no protobuf record: it keeps its name, the fixed fields
//   (type, size, mtime, mode), the uuid and the ETag as 16 raw bytes when
//   they have the canonical uuid / MD5 hex form, and whatever else the record
//   had in a side block allocated only when needed (the one that also holds
//   a patch node's operations). GetNode builds a fresh record on each call;
//   changing it never reaches the tree. Names of up to 15 bytes are kept in
//   the node itself: a node takes 144 bytes of heap with its shared count.
// - A child whose path is its parent's joined with its name keeps the name
//   only, and its path is rebuilt from the parents; any other node keeps its
//   full path. A node dropped by its parent (or outliving it) while held
//   elsewhere is first given its full path, so a path never goes wrong.
// - Children are one vector, kept in byte order of their paths up to a
//   short tail of later additions that is merged in before it grows long (a
//   folder's entries mostly arrive in order); no map, no key copies. A lock
//   from a small shared pool guards a node's children (loaders add from
//   several threads; a mutex per node would cost more than the node's data).
//   Walks, hashing and the text/JSON forms take no lock: they run once
//   loading is over, or on a patch tree used by one task at a time.
// - Null entries (a child slot or a walk entry without node) are skipped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sync/merger/hex16.h"
#include "common/sync/merger/operation.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/status.h"
#include "rt/chan.h"

namespace tulvo::merger {

// Node type of the metadata pseudo children (beside UNKNOWN, LEAF, COLLECTION).
inline constexpr ::tree::NodeType NodeType_METADATA = static_cast<::tree::NodeType>(3);

class TreeNode;
using TreeNodePtr = std::shared_ptr<TreeNode>;
using OpWalker = std::function<void(const OperationPtr&)>;

// Iterates over a node's sorted children.
class ChildrenCursor {
 public:
  explicit ChildrenCursor(std::vector<TreeNodePtr> children) : children_(std::move(children)) {}
  // The next child, or null after the last.
  TreeNodePtr Next();

 private:
  std::vector<TreeNodePtr> children_;
  int crt_ = -1;
};

class TreeNode : public std::enable_shared_from_this<TreeNode> {
 public:
  // Takes n's fields (NewTreeNode is the usual way).
  explicit TreeNode(const ::tree::Node& n);
  explicit TreeNode(::tree::Node&& n);
  ~TreeNode();
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;

  // ---- the node record ----
  // A new record with this node's fields (metadata and lists included).
  model::NodePtr GetNode() const;
  std::string GetPath() const;
  ::tree::NodeType GetType() const { return type_ != kTypeInExtra ? static_cast<::tree::NodeType>(type_) : wideType(); }
  std::string GetEtag() const;
  std::string GetUuid() const;
  int64_t GetSize() const { return size_; }
  int64_t GetMTime() const { return mtime_; }
  int32_t GetMode() const { return mode_; }
  bool IsLeaf() const { return type_ == ::tree::LEAF; }
  bool SameEtag(const TreeNode& o) const;
  bool SameUuid(const TreeNode& o) const;
  bool HasMetadata() const;
  // Sets this node's own path; for a node whose children are not attached yet.
  void SetPath(const std::string& p);

  // ---- structure ----
  // Files n under this node, keyed by n's path. A path already present is
  // replaced in place (its key is not listed twice).
  void AddChild(const TreeNodePtr& n);
  void ClearChildren();
  // Children in byte order of their paths.
  std::vector<TreeNodePtr> SortedChildren();
  ChildrenCursor GetCursor();
  // This node or the descendant at p ("" stands for "/"); null when absent.
  TreeNodePtr ChildByPath(const std::string& p);
  // cb on this node; true clears its children and stops the descent.
  void Walk(const std::function<bool(const TreeNodePtr&)>& cb);
  // Appends this node, then (unless a leaf) the children's, sorted.
  std::vector<TreeNodePtr>& Enqueue(std::vector<TreeNodePtr>& nodes);
  TreeNodePtr Parent() const { return parent_.lock(); }

  // ---- paths and forms ----
  int GetLevel() const;
  std::string ParentPath() const;
  std::string Label() const { return std::string(LabelView()); }
  // The last segment of the path ("." for the root); valid while the node is unchanged.
  std::string_view LabelView() const;
  // Content hash (see tree_node.cpp); folder hashes are stored in the Etag.
  std::string GetHash();
  std::string PrintTree();
  nlohmann::ordered_json MarshalJSON();

  // ---- operations ----
  // Files op in the node of its node's path below this (root) node.
  void QueueOperation(const OperationPtr& op);
  std::string OriginalPath() const;
  // The path once the moves of the ancestors apply: every queued move with
  // asProcessed, only processed ones without. isNext marks an ancestor call.
  std::string ProcessedPath(bool asProcessed, bool isNext = false) const;
  // Drops a move that the ancestors' moves already bring to its destination.
  bool PruneIdentityPathOperation();
  // Every operation, pre-order; paths refreshed to the current layout first.
  void WalkOperations(const std::vector<OperationType>& opTypes, const OpWalker& callback);
  // The matching operations of the topmost nodes of each branch. OpUnknown
  // matches everything; otherwise the type, and the target when given.
  void WalkToFirstOperations(OperationType opType, const OpWalker& callback,
                             const std::shared_ptr<model::Endpoint>& target = nullptr);

  // Moves: the node at the move's destination, in the same tree.
  TreeNodePtr OpMoveTarget() const;
  void SetOpMoveTarget(const TreeNodePtr& t);
  // On a move destination: where the move comes from ("" elsewhere).
  const std::string& MoveSourcePath() const;
  void SetMoveSourcePath(const std::string& p);

  // The operations filed here (null when none): OpCreateFolder, OpDelete,
  // OpMoveFolder, OpMoveFile; OpCreateFile, OpUpdateFile, OpRefreshUuid and
  // the metadata ones; OpConflict.
  const OperationPtr& PathOperation() const;
  const OperationPtr& DataOperation() const;
  const OperationPtr& Conflict() const;
  void SetPathOperation(OperationPtr op);
  void SetDataOperation(OperationPtr op);
  void SetConflict(OperationPtr op);

 private:
  friend class BidirectionalPatch;
  friend struct TreeNodeTestAccess;
  struct Extra;
  // The operations of a patch node, and the Extra of a node that has one.
  struct Side;
  struct Children;
  using Form = hex16::Form;
  // type_ when the record's type does not fit a byte (it is then in Extra).
  static constexpr uint8_t kTypeInExtra = 0xff;

  // A name or a path in 16 bytes: up to 15 bytes in place, longer ones in a
  // block of their own.
  class Name {
   public:
    Name() = default;
    ~Name() { release(); }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    Name& operator=(std::string_view s);
    std::string_view view() const {
      if (!onHeap()) return {raw_, static_cast<size_t>(static_cast<unsigned char>(raw_[kTag]))};
      return {heapPtr(), heapLen()};
    }
    void swap(Name& o) noexcept;

   private:
    static constexpr size_t kTag = 15;  // the inline length, or kHeap
    static constexpr unsigned char kHeap = 0xff;
    bool onHeap() const { return static_cast<unsigned char>(raw_[kTag]) == kHeap; }
    char* heapPtr() const;
    uint32_t heapLen() const;
    void release();
    alignas(8) char raw_[16] = {};
  };

  TreeNodePtr getRoot();
  // The node at path p below this node, creating path-only nodes as needed.
  TreeNodePtr createNodeDeep(const std::string& p);

  void setFields(const ::tree::Node& n);
  ::tree::NodeType wideType() const;
  void setPathFields(const std::string& full);
  Extra& extra();
  const Extra* extraOrNull() const;
  Side& side();
  const std::vector<TreeNodePtr>& children() const;
  std::vector<TreeNodePtr>& mutableChildren();
  // The record of this node at path (its own path, passed by the caller).
  model::NodePtr recordAt(std::string path) const;
  // What a child's path starts with: "" under a root, else this path and "/".
  std::string childPrefix() const;
  // Gives a child that is dropped, or that outlives this node, its full path.
  void freezeChild(const TreeNodePtr& c, const std::string& prefix) const;
  // freezeChild on those of children held elsewhere or holding children.
  void freezeHeld(const std::vector<TreeNodePtr>& children) const;
  TreeNodePtr childByPath(const std::string& p, const std::string& myPath);
  // own: this node's ProcessedPath(false).
  void refreshPaths(const OperationPtr& o, const std::string& own) const;
  // ProcessedPath(false) and ProcessedPath(false, true), built on the
  // parent's ProcessedPath(false, true) when the walk hands it down.
  std::string ownPath(const std::string* parentNext) const;
  std::string nextPath(const std::string* parentNext) const;
  void walkOperations(const std::vector<OperationType>& opTypes, const OpWalker& callback, const std::string* parentNext);
  void walkToFirstOperations(OperationType opType, const OpWalker& callback, const std::shared_ptr<model::Endpoint>& target,
                             const std::string* parentNext);

  std::mutex& mu() const;
  // Under mu(): the child whose path is key, or null.
  TreeNodePtr findLocked(const std::string& key, const std::string& prefix) const;
  // Under mu(): merges the tail into the sorted part.
  void sortLocked();
  // Under mu(): adds n, replacing a child of the same path.
  void addLocked(const TreeNodePtr& n, const std::string& prefix);

  // The name when rebuilt_, else the full path.
  Name name_;
  // Null until the first child (most nodes are leaves).
  std::unique_ptr<Children> children_;
  std::weak_ptr<TreeNode> parent_;
  std::unique_ptr<Side> side_;
  int64_t size_ = 0;
  int64_t mtime_ = 0;
  int32_t mode_ = 0;
  uint8_t type_ = 0;
  Form uuidForm_ = hex16::FormEmpty;
  Form etagForm_ = hex16::FormEmpty;
  bool rebuilt_ = false;
  uint8_t uuid_[16] = {};
  uint8_t etag_[16] = {};
};

// A node holding a copy of n (an empty record when n is null).
TreeNodePtr NewTreeNode(const model::NodePtr& n);
TreeNodePtr NewTreeNode(const ::tree::Node& n);
// The empty root: path "", Etag "-1", type 0.
TreeNodePtr NewTree();

// false for no operation; true for an empty list; else whether o's type is listed.
bool filterByTypes(const std::vector<OperationType>& opTypes, const OperationPtr& o);

struct TreeLoad {
  TreeNodePtr root;  // always set, also with an error
  rt::Error err;     // the error of the source's Walk
  // Paths the walk reported with an error (slashes trimmed): what is at or
  // below them is unknown, neither present nor absent.
  std::vector<std::string> unread;
};

// Loads the branch below root of source. Paths matching ignores are left
// out; metadata names matching includeMetas become pseudo children. Leaves
// that need a checksum get one from the source's ChecksumProvider, at most
// 15 at a time. An entry the walk reports with an error and a path is
// listed in unread. Statuses go to status when it is present; whoever passes
// it must keep reading it during the load.
TreeLoad TreeNodeFromSource(const std::shared_ptr<model::PathSyncSource>& source, const std::string& root,
                            const std::vector<std::string>& ignores = {}, const std::vector<std::string>& includeMetas = {},
                            rt::Chan<model::Status> status = {});

// Pseudo node of metadata name with its stored JSON text as Etag.
TreeNodePtr newMetaNode(const TreeNodePtr& parentNode, const std::string& name, const std::string& value);
void addMetadataAsChildNodes(const TreeNodePtr& n, const std::vector<std::string>& metaGlobs);

// Walks the sorted children of left and right (either may be null) matched by
// label: both(l, r) for a label on both sides, onlyLeft / onlyRight for the
// others, in label order.
template <typename Both, typename OnlyLeft, typename OnlyRight>
void ZipChildren(const TreeNodePtr& left, const TreeNodePtr& right, Both both, OnlyLeft onlyLeft, OnlyRight onlyRight) {
  const auto lc = left ? left->SortedChildren() : std::vector<TreeNodePtr>{};
  const auto rc = right ? right->SortedChildren() : std::vector<TreeNodePtr>{};
  size_t i = 0, j = 0;
  while (i < lc.size() || j < rc.size()) {
    if (i < lc.size() && !lc[i]) {
      ++i;
      continue;
    }
    if (j < rc.size() && !rc[j]) {
      ++j;
      continue;
    }
    if (i < lc.size() && j < rc.size()) {
      const std::string_view ll = lc[i]->LabelView();
      const std::string_view rl = rc[j]->LabelView();
      if (ll == rl) {
        both(lc[i], rc[j]);
        ++i;
        ++j;
      } else if (ll < rl) {
        onlyLeft(lc[i++]);
      } else {
        onlyRight(rc[j++]);
      }
      continue;
    }
    if (i < lc.size()) {
      onlyLeft(lc[i++]);
    } else {
      onlyRight(rc[j++]);
    }
  }
}

// Identity of endpoints seen through different capability interfaces.
inline bool SameEndpoint(const model::Endpoint* a, const model::Endpoint* b) { return a == b; }

}  // namespace tulvo::merger

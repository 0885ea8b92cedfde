/*
 * Implements the nodes of the trees that are compared in a merge and that carry a patch's
 * operations, and builds such a tree from a source. To stay small, a node keeps just its last path
 * segment while its parent can supply the rest, packs uuid and etag into 16 bytes where they fit,
 * and moves rarer data to a side record. Child lists are guarded by mutexes shared between nodes,
 * and walks run over snapshots of them. QueueOperation files an operation on the node of its path;
 * the operation walks later hand it out with paths brought up to date with the moves already
 * processed. A node that outlives its parent must first be given its full path, which the
 * destructor and ClearChildren see to.
 */
#include "common/sync/merger/tree_node.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/log/log.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/tree/node.h"
#include "common/sync/merger/hex16.h"
#include "rt/path.h"
#include "rt/sync.h"
#include "rt/text.h"

namespace tulvo::merger {

namespace {

// "/a/b/" becomes "a/b" and "//" becomes empty; slashes inside the path stay.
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

// Returns null past the last child, and again on further calls.
TreeNodePtr ChildrenCursor::Next() {
  ++crt_;
  if (crt_ < 0 || static_cast<size_t>(crt_) >= children_.size()) return nullptr;
  return children_[crt_];
}

// ---- the compact record --------------------------------------------------------

namespace {
// Accessors return references to these when a node has no side record or child list, so reading a
// plain node allocates nothing.
const std::string kNoPath;
const OperationPtr kNoOperation;
const std::vector<TreeNodePtr> kNoChildren;
}  // namespace

// Holds what the packed fields cannot. Besides metadata, commits and workspaces, rest carries the
// type when its value is too large for the node's own type field.
struct TreeNode::Extra {
  std::string uuid;   // FormText
  std::string etag;   // FormText
  ::tree::Node rest;  // metadata, commits, workspaces; the fixed fields unset
};

// Most patch nodes carry one operation and nothing else: the side then
// holds just that operation and its slot (24 bytes, a 32-byte heap block
// where the three slots took 80); a second operation, a move or an Extra
// brings the full form.
struct TreeNode::Side {
  // The values serve both as indexes into Full::ops and as tags in tag_, where anything below
  // kSlots means that the compact form is in use.
  enum Slot : uintptr_t { SlotPath, SlotData, SlotConflict, kSlots };
  // Only the nodes of moves: most patch nodes carry a creation.
  struct Move {
    std::string sourcePath;
    std::weak_ptr<TreeNode> target;
  };
  struct Full {
    OperationPtr ops[kSlots];
    std::unique_ptr<Move> move;
    std::unique_ptr<Extra> extra;
  };

  Side() = default;
  // tag_ may own a Full, so a copy would delete it twice.
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side() {
    // 16 bytes for the shared pointer and 8 for the tag.
    static_assert(sizeof(Side) == 24);
    delete full();
  }

  // Null until needed.
  Full* full() const { return tag_ < kSlots ? nullptr : reinterpret_cast<Full*>(tag_); }
  // One-way change to the full form. A reference returned earlier by op() may point at one_, which
  // is null after this, so callers that go on to change the node should hold a copy of the
  // pointer.
  Full& makeFull() {
    if (Full* f = full()) return *f;
    auto* f = new Full;
    // Must come before tag_ is overwritten, because tag_ still names the slot that one_ belongs
    // to.
    f->ops[tag_] = std::move(one_);
    tag_ = reinterpret_cast<uintptr_t>(f);  // never below kSlots
    return *f;
  }

  const OperationPtr& op(Slot s) const {
    if (const Full* f = full()) return f->ops[s];
    return tag_ == s ? one_ : kNoOperation;
  }
  // Stays compact while the operation goes to the slot already held or nothing is held. With a
  // creation in SlotPath, setting SlotData moves both into a Full; setting SlotData to null
  // changes nothing, as that slot is already empty.
  void setOp(Slot s, OperationPtr op) {
    if (Full* f = full()) {
      f->ops[s] = std::move(op);
    } else if (!one_ || tag_ == s) {
      one_ = std::move(op);
      tag_ = s;
    } else if (op) {
      makeFull().ops[s] = std::move(op);
    }
  }

  Move* move() const { return full() ? full()->move.get() : nullptr; }
  Move& moveSlots() {
    auto& m = makeFull().move;
    if (!m) m = std::make_unique<Move>();
    return *m;
  }
  Extra* extra() const { return full() ? full()->extra.get() : nullptr; }

 private:
  // Empty once a Full exists.
  OperationPtr one_;      // the slot tag_ names, while there is no Full
  uintptr_t tag_ = SlotPath;  // a Slot, or the Full*
};

struct TreeNode::Children {
  // Sorted by path in [0, sorted), later additions after it; paths unique.
  std::vector<TreeNodePtr> v;
  // Length of the ordered front part, at most v.size(). Lookups search that part by halves and
  // scan the rest.
  uint32_t sorted = 0;
};

// With its shared count a node takes one 144-byte heap block; a few bytes
// more would make it 160 or 176, for every node of every tree.
static_assert(sizeof(TreeNode) <= 120);

// ---- names -------------------------------------------------------------------------

char* TreeNode::Name::heapPtr() const {
  char* p;
  // Copied bytewise because raw_ is a plain char buffer. The result is meaningful only while
  // onHeap() is true.
  std::memcpy(&p, raw_, sizeof p);
  return p;
}

uint32_t TreeNode::Name::heapLen() const {
  uint32_t n;
  std::memcpy(&n, raw_ + sizeof(char*), sizeof n);
  return n;
}

void TreeNode::Name::release() {
  if (onHeap()) delete[] heapPtr();
  // Turns the name into an empty inline one, so that a second release does not free the block
  // again.
  raw_[kTag] = 0;
}

TreeNode::Name& TreeNode::Name::operator=(std::string_view s) {
  // s may point into this name: the new form is built before the old goes.
  char fresh[sizeof raw_] = {};
  // Short names live in raw_ itself, with their length in the byte at kTag. Longer ones are stored
  // as pointer, 32-bit length and the kHeap mark in that same byte.
  if (s.size() <= kTag) {
    std::memcpy(fresh, s.data(), s.size());
    fresh[kTag] = static_cast<char>(s.size());
  } else {
    // The heap form keeps the length in 32 bits. Throwing here, or in the allocation below, leaves
    // the old name untouched.
    if (s.size() > UINT32_MAX) throw std::length_error("tree node name too long");
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    const auto n = static_cast<uint32_t>(s.size());
    std::memcpy(fresh, &p, sizeof p);
    std::memcpy(fresh + sizeof p, &n, sizeof n);
    fresh[kTag] = static_cast<char>(kHeap);
  }
  release();
  std::memcpy(raw_, fresh, sizeof raw_);
  return *this;
}

void TreeNode::Name::swap(Name& o) noexcept {
  char t[sizeof raw_];
  // Swapping the bytes is enough: the heap form holds a plain pointer and nothing points into raw_
  // itself.
  std::memcpy(t, raw_, sizeof raw_);
  std::memcpy(raw_, o.raw_, sizeof raw_);
  std::memcpy(o.raw_, t, sizeof raw_);
}

namespace {

using hex16::FormEmpty;
using hex16::FormMinusOne;
using hex16::FormRaw;
using hex16::FormText;
using hex16::kNoDashes;
using hex16::kUuidDashes;

// Both spellings occur for the root. Paths below it are written without a leading slash.
bool isRootPath(std::string_view p) { return p.empty() || p == "/"; }

// The last segment when p is made of a prefix and one plain name.
std::string_view plainName(std::string_view p) {
  const size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// Compares the concatenation a + b with key, without building it.
int compareJoined(std::string_view a, std::string_view b, std::string_view key) {
  const size_t n = std::min(a.size(), key.size());
  // With a "d/", b "f1" and key "d/f2" the first two bytes are equal, and "f1" against "f2" then
  // decides.
  if (const int c = a.substr(0, n).compare(key.substr(0, n)); c != 0) return c;
  // Here key is a proper prefix of a, as "d" is of "d/", so the joined string is longer and sorts
  // after it.
  if (a.size() > key.size()) return 1;
  return b.compare(key.substr(a.size()));
}

}  // namespace

TreeNode::TreeNode(const ::tree::Node& n) {
  setFields(n);
  // Most nodes have none of these, and testing first spares them the side record.
  if (n.commits_size() || n.metastore_size() || n.appearsin_size()) {
    auto& rest = extra().rest;
    rest.mutable_commits()->CopyFrom(n.commits());
    *rest.mutable_metastore() = n.metastore();
    rest.mutable_appearsin()->CopyFrom(n.appearsin());
  }
}

TreeNode::TreeNode(::tree::Node&& n) {
  setFields(n);
  if (n.commits_size() || n.metastore_size() || n.appearsin_size()) {
    auto& rest = extra().rest;
    // Takes the containers over by swapping with the empty ones in rest, so n loses its metadata,
    // commits and workspaces.
    rest.mutable_commits()->Swap(n.mutable_commits());
    rest.mutable_metastore()->swap(*n.mutable_metastore());
    rest.mutable_appearsin()->Swap(n.mutable_appearsin());
  }
}

TreeNode::~TreeNode() {
  // Children held elsewhere (or holding children of their own) could no
  // longer rebuild their paths once this node is gone.
  if (children_) freezeHeld(children_->v);
}

void TreeNode::freezeHeld(const std::vector<TreeNodePtr>& children) const {
  std::string prefix;
  bool havePrefix = false;
  for (const auto& c : children) {
    // A child held by this list alone and without children dies with the list, so its path is not
    // worth building. One with children is frozen even if nobody else holds it, because its own
    // destructor needs its path to freeze them.
    if (!c || !c->rebuilt_ || (c.use_count() == 1 && c->children().empty())) continue;
    if (!havePrefix) {
      // Built when the first child needs it, since it may climb through several ancestors.
      prefix = childPrefix();
      havePrefix = true;
    }
    freezeChild(c, prefix);
  }
}

TreeNode::Extra& TreeNode::extra() {
  // An Extra lives in the full form, so the first call also ends the compact form of the side
  // record.
  auto& e = side().makeFull().extra;
  if (!e) e = std::make_unique<Extra>();
  return *e;
}

const TreeNode::Extra* TreeNode::extraOrNull() const { return side_ ? side_->extra() : nullptr; }

::tree::NodeType TreeNode::wideType() const { return extraOrNull()->rest.type(); }

void TreeNode::setPathFields(const std::string& full) {
  // The path is kept whole and no longer depends on the parent. AddChild may shorten it again.
  name_ = full;
  rebuilt_ = false;
}

void TreeNode::setFields(const ::tree::Node& n) {
  setPathFields(n.path());
  // kTypeInExtra doubles as the marker for a type that does not fit; wideType() then reads the
  // real value from the Extra.
  if (n.type() >= 0 && n.type() < kTypeInExtra) {
    type_ = static_cast<uint8_t>(n.type());
  } else {
    type_ = kTypeInExtra;
    extra().rest.set_type(n.type());
  }
  size_ = n.size();
  mtime_ = n.mtime();
  mode_ = n.mode();
  // The form tells how to read the 16 bytes back. A text that cannot be packed without loss is
  // kept as it is in the Extra.
  uuidForm_ = hex16::PackUuid(n.uuid(), uuid_);
  if (uuidForm_ == FormText) extra().uuid = n.uuid();
  etagForm_ = hex16::PackEtag(n.etag(), etag_);
  if (etagForm_ == FormText) extra().etag = n.etag();
}

std::string TreeNode::GetUuid() const {
  if (uuidForm_ == FormText) return extraOrNull()->uuid;
  return hex16::Unpacked(uuidForm_, uuid_, kUuidDashes);
}

std::string TreeNode::GetEtag() const {
  if (etagForm_ == FormText) return extraOrNull()->etag;
  return hex16::Unpacked(etagForm_, etag_, kNoDashes);
}

bool TreeNode::SameEtag(const TreeNode& o) const {
  // This early exit works because a given text is packed the same way on both nodes.
  if (etagForm_ != o.etagForm_) return false;  // each text has one form only
  switch (etagForm_) {
    case FormRaw: return std::equal(etag_, etag_ + 16, o.etag_);
    case FormText: return extraOrNull()->etag == o.extraOrNull()->etag;
    // The remaining forms stand for one fixed text each, so equal forms mean equal etags. Two
    // nodes without an etag therefore count as the same.
    default: return true;
  }
}

bool TreeNode::SameUuid(const TreeNode& o) const {
  if (uuidForm_ != o.uuidForm_) return false;
  switch (uuidForm_) {
    case FormRaw: return std::equal(uuid_, uuid_ + 16, o.uuid_);
    case FormText: return extraOrNull()->uuid == o.extraOrNull()->uuid;
    default: return true;
  }
}

bool TreeNode::HasMetadata() const {
  const Extra* e = extraOrNull();
  // An Extra alone proves nothing: it may exist just for a long etag or an unusual type.
  return e && !e->rest.metastore().empty();
}

// Does not reorder the parent's child list, so set the path before adding the node to a parent.
void TreeNode::SetPath(const std::string& p) { setPathFields(p); }

std::string TreeNode::GetPath() const {
  if (!rebuilt_) return std::string(name_.view());
  auto p = parent_.lock();
  if (!p) return std::string(name_.view());  // not reached: a parent gives its children their paths first
  std::string out = p->GetPath();
  // The root adds no prefix: a child "d" of "/" has the path "d", not "/d".
  if (isRootPath(out)) return std::string(name_.view());
  out += '/';
  out += name_.view();
  return out;
}

// What goes before a child's name: empty for the root, "d/" for node "d". It takes no lock, so it
// may be called while mu() is held.
std::string TreeNode::childPrefix() const {
  std::string p = GetPath();
  if (isRootPath(p)) return {};
  p += '/';
  return p;
}

void TreeNode::freezeChild(const TreeNodePtr& c, const std::string& prefix) const {
  // A child that already has its full path must not get the prefix twice.
  if (!c->rebuilt_) return;
  std::string full = prefix;
  full += c->name_.view();
  c->name_ = full;
  c->rebuilt_ = false;
}

model::NodePtr TreeNode::recordAt(std::string path) const {
  auto n = std::make_shared<::tree::Node>();
  // Starts from the rare fields and then sets the fixed ones over them, which also replaces the
  // type kept in rest.
  if (const Extra* e = extraOrNull()) n->CopyFrom(e->rest);
  n->set_path(std::move(path));
  n->set_type(GetType());
  n->set_size(size_);
  n->set_mtime(mtime_);
  n->set_mode(mode_);
  if (uuidForm_ != FormEmpty) n->set_uuid(GetUuid());
  if (etagForm_ != FormEmpty) n->set_etag(GetEtag());
  return n;
}

// Builds a new record on each call. Changes to it do not reach the tree, and calling it in a loop
// is costly.
model::NodePtr TreeNode::GetNode() const { return recordAt(GetPath()); }

TreeNodePtr NewTreeNode(const model::NodePtr& n) { return n ? std::make_shared<TreeNode>(*n) : std::make_shared<TreeNode>(::tree::Node()); }

TreeNodePtr NewTreeNode(const ::tree::Node& n) { return std::make_shared<TreeNode>(n); }

TreeNodePtr NewTree() {
  ::tree::Node n;
  // The "-1" marks a hash not computed yet, which GetHash replaces on its first call.
  n.set_etag("-1");
  return std::make_shared<TreeNode>(std::move(n));
}

TreeNode::Side& TreeNode::side() {
  if (!side_) side_ = std::make_unique<Side>();
  return *side_;
}

// The link is weak, so the target's place in the tree keeps it alive and not the move. The result
// is null once the target is gone.
TreeNodePtr TreeNode::OpMoveTarget() const {
  const auto* m = side_ ? side_->move() : nullptr;
  return m ? m->target.lock() : nullptr;
}

void TreeNode::SetOpMoveTarget(const TreeNodePtr& t) {
  // Clearing a link that was never set must not allocate the side record, so null is passed on
  // only where a Move exists. SetMoveSourcePath does the same with an empty path.
  if (t || (side_ && side_->move())) side().moveSlots().target = t;
}

const std::string& TreeNode::MoveSourcePath() const {
  const auto* m = side_ ? side_->move() : nullptr;
  return m ? m->sourcePath : kNoPath;
}

void TreeNode::SetMoveSourcePath(const std::string& p) {
  if (!p.empty() || (side_ && side_->move())) side().moveSlots().sourcePath = p;
}

const OperationPtr& TreeNode::PathOperation() const { return side_ ? side_->op(Side::SlotPath) : kNoOperation; }
const OperationPtr& TreeNode::DataOperation() const { return side_ ? side_->op(Side::SlotData) : kNoOperation; }
const OperationPtr& TreeNode::Conflict() const { return side_ ? side_->op(Side::SlotConflict) : kNoOperation; }

void TreeNode::SetPathOperation(OperationPtr op) {
  // Null clears the slot, but does not create a side record just to hold nothing.
  if (op || side_) side().setOp(Side::SlotPath, std::move(op));
}
void TreeNode::SetDataOperation(OperationPtr op) {
  if (op || side_) side().setOp(Side::SlotData, std::move(op));
}
void TreeNode::SetConflict(OperationPtr op) {
  if (op || side_) side().setOp(Side::SlotConflict, std::move(op));
}

const std::vector<TreeNodePtr>& TreeNode::children() const { return children_ ? children_->v : kNoChildren; }

// To be called with mu() held, as addLocked's callers do. It creates the list on the first child,
// so leaves pay for one null pointer.
std::vector<TreeNodePtr>& TreeNode::mutableChildren() {
  if (!children_) children_ = std::make_unique<Children>();
  return children_->v;
}

bool filterByTypes(const std::vector<OperationType>& opTypes, const OperationPtr& o) {
  if (!o) return false;
  // An empty list means no restriction.
  if (opTypes.empty()) return true;
  return std::find(opTypes.begin(), opTypes.end(), o->Type()) != opTypes.end();
}

// ---- structure -------------------------------------------------------------------

namespace {

// One mutex per node would enlarge every node, so 64 are shared by address.
constexpr size_t kLockPool = 64;
std::mutex gLocks[kLockPool];

}  // namespace

// Two nodes can map to the same mutex, which is not recursive. Code holding one node's lock must
// therefore not take another's, not even a child's. Address 0x1040 gives 65 and so slot 1.
std::mutex& TreeNode::mu() const { return gLocks[(reinterpret_cast<uintptr_t>(this) >> 6) % kLockPool]; }

namespace {

// A child's full path is prefix + name when it is rebuilt, else its name.
struct ChildKey {
  std::string_view prefix;
  std::string_view name;
  bool rebuilt;
};

int compareKeys(const ChildKey& a, const ChildKey& b) {
  // Children of one parent share the prefix, so their names alone decide the order.
  if (a.rebuilt && b.rebuilt) return a.name.compare(b.name);  // same prefix
  if (!a.rebuilt && !b.rebuilt) return a.name.compare(b.name);
  // One side has a short name and the other a full path. The order is that of the full paths,
  // found without building the missing one; the next line is the mirrored case.
  if (a.rebuilt) return compareJoined(a.prefix, a.name, b.name);
  return -compareJoined(b.prefix, b.name, a.name);
}

}  // namespace

// key is a full path, hence the false in the ChildKey. The lookup does not sort, so it halves the
// ordered part and then scans the tail. The caller holds mu() and passes this node's
// childPrefix().
TreeNodePtr TreeNode::findLocked(const std::string& key, const std::string& prefix) const {
  const ChildKey k{prefix, key, false};
  auto cmp = [&](const TreeNodePtr& c) { return compareKeys({prefix, c->name_.view(), c->rebuilt_}, k); };
  const auto& children = this->children();
  auto end = children.begin() + static_cast<std::ptrdiff_t>(children_ ? children_->sorted : 0);
  // The 0 is a dummy value: the comparison uses the captured key.
  auto it = std::lower_bound(children.begin(), end, 0, [&](const TreeNodePtr& c, int) { return cmp(c) < 0; });
  if (it != end && cmp(*it) == 0) return *it;
  for (auto t = end; t != children.end(); ++t) {
    if (cmp(*t) == 0) return *t;
  }
  return nullptr;
}

void TreeNode::sortLocked() {
  if (!children_ || children_->sorted == children_->v.size()) return;
  auto& children = children_->v;
  uint32_t& sorted = children_->sorted;
  std::string prefix;
  // Without such a child the prefix is not read, and climbing the ancestors for it is spared.
  bool mixed = false;  // a child keeping its full path needs the prefix to compare
  for (const auto& c : children) mixed = mixed || !c->rebuilt_;
  if (mixed) prefix = childPrefix();
  auto less = [&](const TreeNodePtr& a, const TreeNodePtr& b) {
    return compareKeys({prefix, a->name_.view(), a->rebuilt_}, {prefix, b->name_.view(), b->rebuilt_}) < 0;
  };
  auto mid = children.begin() + static_cast<std::ptrdiff_t>(sorted);
  // Sorts the new tail alone and merges it in, which is cheaper than sorting the folder again when
  // few entries were added.
  std::sort(mid, children.end(), less);
  std::inplace_merge(children.begin(), mid, children.end(), less);
  sorted = static_cast<uint32_t>(children.size());
}

void TreeNode::addLocked(const TreeNodePtr& n, const std::string& prefix) {
  const ChildKey key{prefix, n->name_.view(), n->rebuilt_};
  auto cmp = [&](const TreeNodePtr& c) { return compareKeys({prefix, c->name_.view(), c->rebuilt_}, key); };
  auto& children = mutableChildren();
  uint32_t& sorted = children_->sorted;
  // Holds only with no unsorted tail, as the path could otherwise already be in it.
  if (sorted == children.size() && (children.empty() || cmp(children.back()) < 0)) {
    children.push_back(n);  // the usual case: entries in walk order
    sorted = static_cast<uint32_t>(children.size());
    return;
  }
  auto end = children.begin() + static_cast<std::ptrdiff_t>(sorted);
  // The position serves just to find an equal path. New entries go to the end, because inserting
  // in the middle would shift the list each time.
  auto it = std::lower_bound(children.begin(), end, 0, [&](const TreeNodePtr& c, int) { return cmp(c) < 0; });
  auto replace = [&](TreeNodePtr& slot) {
    // A path delivered twice replaces the first node.
    if (slot != n && (slot.use_count() > 1 || !slot->children().empty())) freezeChild(slot, prefix);
    slot = n;
  };
  if (it != end && cmp(*it) == 0) return replace(*it);
  for (auto t = end; t != children.end(); ++t) {
    if (cmp(*t) == 0) return replace(*t);
  }
  children.push_back(n);
  // A tail of about the square root of the folder keeps both the merges and
  // the scans of the tail small, whatever order the entries come in.
  const size_t tail = children.size() - sorted;
  // With 400 sorted entries a tail of 20 stays, as 20 * 20 is not above 400, and the 21st triggers
  // the merge. The floor of 16 avoids constant merging in small folders.
  if (tail > 16 && tail * tail > sorted) sortLocked();
}

void TreeNode::AddChild(const TreeNodePtr& n) {
  if (!n || n.get() == this) return;
  const std::string prefix = childPrefix();
  // Read before parent_ changes, since a shortened name still needs the old parent to give the
  // full path.
  std::string full = n->GetPath();
  const std::string_view name = plainName(full);
  // The name is shortened only if prefix and name give back exactly the full path. Under "d",
  // "d/f" is kept as "f", while "d/e/f" or "x/f" keep their whole path.
  if (!name.empty() && full.size() == prefix.size() + name.size() && full.compare(0, prefix.size(), prefix) == 0) {
    n->name_ = name;
    n->rebuilt_ = true;
  } else {
    n->name_ = full;
    n->rebuilt_ = false;
  }
  // This node must itself be owned by a shared pointer, or the link stays empty.
  n->parent_ = weak_from_this();
  // Name and parent are set before the node appears in the list, so other threads find it
  // complete. The lock is what lets the checksum helpers add to one folder at the same time.
  std::lock_guard l(mu());
  addLocked(n, prefix);
}

void TreeNode::ClearChildren() {
  std::unique_ptr<Children> dropped;
  {
    std::lock_guard l(mu());
    // Detached under the lock, but frozen and freed outside it, so that dropping a large subtree
    // does not block the nodes sharing the mutex.
    dropped = std::move(children_);
  }
  if (dropped) freezeHeld(dropped->v);
}

std::vector<TreeNodePtr> TreeNode::SortedChildren() {
  std::lock_guard l(mu());
  sortLocked();
  // Returns a copy. Callers can loop over it without the lock while nodes are added or cleared,
  // and they see the list as it was at this moment.
  return children();
}

ChildrenCursor TreeNode::GetCursor() { return ChildrenCursor(SortedChildren()); }

TreeNodePtr TreeNode::ChildByPath(const std::string& p0) { return childByPath(p0.empty() ? "/" : p0, GetPath()); }

TreeNodePtr TreeNode::childByPath(const std::string& p, const std::string& myPath) {
  // The path is passed down rather than asked of each node, which would climb to the root again at
  // every level.
  if (myPath == p) return shared_from_this();
  const std::string prefix = isRootPath(myPath) ? std::string() : myPath + "/";
  const bool underPrefix = p.compare(0, prefix.size(), prefix) == 0;
  const std::string_view rest = underPrefix ? std::string_view(p).substr(prefix.size()) : std::string_view();
  auto isAt = [](std::string_view path, std::string_view at) {
    // The slash test keeps "d" from matching "d2/f", while "d/f" and "d" itself do match.
    return path == at || (path.size() > at.size() && path.compare(0, at.size(), at) == 0 && path[at.size()] == '/');
  };
  TreeNodePtr found;
  {
    std::lock_guard l(mu());
    sortLocked();
    for (const auto& c : children()) {
      if (!c) continue;
      if (c->rebuilt_ ? underPrefix && isAt(rest, c->name_.view()) : isAt(p, c->name_.view())) {
        found = c;
        break;
      }
    }
  }
  // From here on the lock is released. The recursion locks the child, which may share this node's
  // mutex.
  if (!found) return nullptr;
  const std::string_view name = found->name_.view();
  return found->childByPath(p, found->rebuilt_ ? prefix + std::string(name) : std::string(name));
}

void TreeNode::Walk(const std::function<bool(const TreeNodePtr&)>& cb) {
  auto self = shared_from_this();
  // Parents come before their children. True from the callback drops the whole subtree from the
  // tree, not just from this walk.
  if (cb(self)) {
    ClearChildren();
    return;
  }
  for (const auto& c : SortedChildren()) {
    if (c) c->Walk(cb);
  }
}

std::vector<TreeNodePtr>& TreeNode::Enqueue(std::vector<TreeNodePtr>& nodes) {
  nodes.push_back(shared_from_this());
  // Metadata nodes below a leaf are thus not listed.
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

// Finds or builds the chain down to p, seen from this node: "a/b" gives nodes "a" and "a/b". New
// nodes carry a path and no type.
TreeNodePtr TreeNode::createNodeDeep(const std::string& p) {
  auto segs = rt::Split(p, "/");
  TreeNodePtr crt = shared_from_this();
  std::string key;  // the first i segments, grown by one per level
  for (size_t i = 1; i <= segs.size(); ++i) {
    if (i > 1) key += '/';
    key += segs[i - 1];
    TreeNodePtr child;
    {
      const std::string prefix = crt->childPrefix();
      std::lock_guard l(crt->mu());
      // The lock ends with this block, because AddChild below takes the same one.
      child = crt->findLocked(key, prefix);
    }
    if (!child) {
      ::tree::Node n;
      n.set_path(key);
      child = std::make_shared<TreeNode>(std::move(n));
      crt->AddChild(child);
    }
    crt = child;
  }
  return crt;
}

// ---- paths -----------------------------------------------------------------------

int TreeNode::GetLevel() const { return static_cast<int>(rt::Split(trimSlashes(GetPath()), "/").size()); }

// For a top-level node this is ".", the key under which the loader keeps the root.
std::string TreeNode::ParentPath() const { return rt::path::Dir(trimSlashes(GetPath())); }

// The view points into the node's name and is valid until that name changes. The root gives ".".
std::string_view TreeNode::LabelView() const {
  if (rebuilt_) return name_.view();
  std::string_view p = name_.view();
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (const size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return p;
}

// Joins the labels from the top down and ignores moves, unlike ProcessedPath.
std::string TreeNode::OriginalPath() const {
  auto p = Parent();
  if (!p) return GetPath();
  return rt::path::Join(p->OriginalPath(), Label());
}

std::string TreeNode::ProcessedPath(bool asProcessed, bool isNext) const {
  auto p = Parent();
  if (!p) return GetPath();
  const OperationPtr& move = PathOperation();
  // A node's own move counts only when it is asked on behalf of its children. With folder a moved
  // to b and the move processed, a itself still gives "a", while a/f gives "b/f". asProcessed
  // treats pending moves as done too.
  if (isNext && move && move->IsTypeMove() && (asProcessed || move->IsProcessed())) {
    if (auto t = OpMoveTarget()) return t->ProcessedPath(asProcessed, true);
  }
  return rt::path::Join(p->ProcessedPath(asProcessed, true), Label());
}

bool TreeNode::PruneIdentityPathOperation() {
  auto t = OpMoveTarget();
  if (!t) return false;
  // With a moved to b, a separate move of a/f to b/f is redundant: the parent's move already takes
  // the file there. Both paths come out as b/f and the inner move is cleared.
  if (ProcessedPath(true) == t->ProcessedPath(true)) {
    SetPathOperation(nullptr);
    SetOpMoveTarget(nullptr);
    return true;
  }
  return false;
}

// ---- hashing and forms -----------------------------------------------------------

std::string TreeNode::GetHash() {
  const auto type = GetType();
  // A metadata node's etag is its value, so a changed value shows up in the hash of the file or
  // folder above it.
  if (type == NodeType_METADATA) return GetEtag();
  auto children = SortedChildren();
  if (type == ::tree::LEAF) {
    if (children.empty()) return GetEtag();
    // A leaf with metadata children mixes them into its hash. The result is not stored, because
    // etag_ has to remain the etag of the content.
    std::string buf = GetEtag();
    for (const auto& c : children) {
      if (!c) continue;
      buf += c->LabelView();
      buf += c->GetHash();
    }
    return model::StringContentToETag(buf);
  }
  // A folder with a real etag returns it, whether it came with the node or from an earlier call.
  // Children added after the first call do not change the hash, so ask for it once the tree is
  // complete.
  if (etagForm_ == FormRaw || etagForm_ == FormText) return GetEtag();
  std::string buf;
  for (const auto& c : children) {
    if (!c) continue;
    buf += c->LabelView();
    buf += c->GetHash();
  }
  std::string h = model::StringContentToETag(buf);
  // Stores the digest as the folder's etag, which spares later calls the descent and also makes it
  // visible through GetEtag and GetNode.
  if (hex16::Pack(h, kNoDashes, etag_)) {
    etagForm_ = FormRaw;
  } else {
    etagForm_ = FormText;
    extra().etag = h;
  }
  return h;
}

std::string TreeNode::PrintTree() {
  std::string out;
  for (int i = 0; i < GetLevel(); ++i) out += "  ";
  // Printing calls GetHash and so fills in the etags of folders that had none.
  out += "- " + Label() + "\t\t" + GetHash();
  if (PathOperation() || DataOperation()) {
    std::vector<std::string> ops;
    if (PathOperation()) ops.push_back(PathOperation()->String());
    if (DataOperation()) ops.push_back(DataOperation()->String());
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
  // The object keeps insertion order, so a new key has to be assigned at its alphabetical place
  // among these statements.
  if (Conflict()) j["Conflict"] = Conflict()->MarshalJSON();
  if (DataOperation()) j["DataOperation"] = DataOperation()->MarshalJSON();
  if (!MoveSourcePath().empty()) j["MoveSourcePath"] = MoveSourcePath();
  if (PathOperation() && OpMoveTarget()) j["MoveTargetPath"] = PathOperation()->GetRefPath();
  j["Node"] = plainjson::ToPlainJSON(*GetNode());
  if (PathOperation()) j["PathOperation"] = PathOperation()->MarshalJSON();
  return j;
}

// ---- operations --------------------------------------------------------------------

void TreeNode::QueueOperation(const OperationPtr& op) {
  if (!op) return;
  const model::NodePtr n = op->GetNode();
  // Filed by its reference path when it carries no node.
  auto segs = rt::Split(n ? n->path() : op->GetRefPath(), "/");
  // Walks down segment by segment and creates missing levels as untyped nodes. The last level
  // takes the operation's own record if there is one; a node already there keeps its fields.
  TreeNodePtr crtParent = shared_from_this();
  TreeNodePtr last;
  std::string childPath;  // the first i segments, grown by one per level
  for (size_t i = 1; i <= segs.size(); ++i) {
    if (i > 1) childPath += '/';
    childPath += segs[i - 1];
    TreeNodePtr child;
    {
      // Computed before the lock to keep the locked part short. The lock is released before
      // AddChild, which takes it again.
      const std::string prefix = crtParent->childPrefix();
      std::lock_guard l(crtParent->mu());
      child = crtParent->findLocked(childPath, prefix);
    }
    if (i < segs.size()) {
      if (!child) {
        ::tree::Node pn;
        pn.set_path(childPath);
        child = std::make_shared<TreeNode>(std::move(pn));
        crtParent->AddChild(child);
      }
      crtParent = child;
    } else {
      if (!child) {
        if (n) {
          child = NewTreeNode(*n);
        } else {
          ::tree::Node pn;
          pn.set_path(childPath);
          child = std::make_shared<TreeNode>(std::move(pn));
        }
        crtParent->AddChild(child);
      }
      last = child;
    }
  }
  if (!last) return;
  // Content, path and conflict operations have separate slots, so one node can hold one of each. A
  // second operation for the same slot replaces the first.
  switch (op->Type()) {
    case OpCreateFile:
    case OpUpdateFile:
    case OpRefreshUuid:
    case OpDeleteMeta:
    case OpCreateMeta:
    case OpUpdateMeta: last->SetDataOperation(op); break;
    case OpCreateFolder:
    case OpDelete: last->SetPathOperation(op); break;
    case OpMoveFolder:
    case OpMoveFile: {
      last->SetPathOperation(op);
      // The destination may lie outside this subtree, so it is built from the root. Both ends are
      // linked: the origin points to the target, and the target remembers the origin's path.
      auto moveTarget = getRoot()->createNodeDeep(op->GetRefPath());
      moveTarget->SetMoveSourcePath(op->GetMoveOriginPath());
      last->SetOpMoveTarget(moveTarget);
      break;
    }
    case OpConflict: last->SetConflict(op); break;
    default: break;
  }
}

void TreeNode::refreshPaths(const OperationPtr& o, const std::string& own) const {
  if (auto t = OpMoveTarget()) {
    // For a move the reference path is the destination as it stands now and the origin is the
    // node's own path. Both can shift when a parent's move has been processed since the operation
    // was queued.
    o->UpdateRefPath(t->ProcessedPath(false));
    if (t->MoveSourcePath() != own) t->SetMoveSourcePath(own);  // walks of a settled tree only read
    o->UpdateMoveOriginPath(own);
  } else {
    o->UpdateRefPath(own);
  }
}

// A walk hands each child its parent's ProcessedPath(false, true), so that a
// path costs one join instead of one per ancestor; computed after the node's
// own callbacks, which may process its move.
std::string TreeNode::ownPath(const std::string* parentNext) const {
  // Where the walk starts there is no parent's result to build on, so the full climb is made once.
  if (!parentNext || !Parent()) return ProcessedPath(false);
  return rt::path::Join(*parentNext, Label());
}

std::string TreeNode::nextPath(const std::string* parentNext) const {
  if (!parentNext || !Parent()) return ProcessedPath(false, true);
  // Must give the same result as ProcessedPath(false, true): children of a processed move continue
  // under its target, others under the parent's path.
  if (const OperationPtr& move = PathOperation(); move && move->IsTypeMove() && move->IsProcessed()) {
    if (auto t = OpMoveTarget()) return t->ProcessedPath(false, true);
  }
  return rt::path::Join(*parentNext, Label());
}

void TreeNode::WalkOperations(const std::vector<OperationType>& opTypes, const OpWalker& callback) {
  walkOperations(opTypes, callback, nullptr);
}

void TreeNode::walkOperations(const std::vector<OperationType>& opTypes, const OpWalker& callback, const std::string* parentNext) {
  if (filterByTypes(opTypes, PathOperation())) {
    // The copy keeps the operation alive even if the callback clears or replaces the slot.
    auto o = PathOperation();
    refreshPaths(o, ownPath(parentNext));
    callback(o);
  }
  if (filterByTypes(opTypes, DataOperation())) {
    auto o = DataOperation();
    refreshPaths(o, ownPath(parentNext));
    callback(o);
  }
  // Conflicts are handed out with the paths they already have.
  if (filterByTypes(opTypes, Conflict())) callback(Conflict());
  const auto children = SortedChildren();
  if (children.empty()) return;
  const std::string next = nextPath(parentNext);
  for (const auto& c : children) {
    if (c) c->walkOperations(opTypes, callback, &next);
  }
}

void TreeNode::WalkToFirstOperations(OperationType opType, const OpWalker& callback, const std::shared_ptr<model::Endpoint>& target) {
  walkToFirstOperations(opType, callback, target, nullptr);
}

void TreeNode::walkToFirstOperations(OperationType opType, const OpWalker& callback, const std::shared_ptr<model::Endpoint>& target,
                                     const std::string* parentNext) {
  auto matches = [&](const OperationPtr& o) {
    if (!o) return false;
    // OpUnknown matches any operation and skips the target check, which applies only to a specific
    // type.
    if (opType == OpUnknown) return true;
    if (o->Type() != opType) return false;
    if (!target) return true;
    std::shared_ptr<model::Endpoint> t = o->Target();
    return SameEndpoint(t.get(), target.get());
  };
  bool found = false;
  if (matches(PathOperation())) {
    auto o = PathOperation();
    refreshPaths(o, ownPath(parentNext));
    callback(o);
    found = true;
  }
  if (matches(DataOperation())) {
    auto o = DataOperation();
    refreshPaths(o, ownPath(parentNext));
    callback(o);
    found = true;
  }
  if (matches(Conflict())) {
    auto o = Conflict();
    callback(o);
    found = true;
  }
  // Nothing below a match is visited, but the walk goes on with siblings. All three slots of the
  // matching node are reported first.
  if (found) return;
  const auto children = SortedChildren();
  if (children.empty()) return;
  const std::string next = nextPath(parentNext);
  for (const auto& c : children) {
    if (c) c->walkToFirstOperations(opType, callback, target, &next);
  }
}

// ---- metadata pseudo nodes ---------------------------------------------------------

TreeNodePtr newMetaNode(const TreeNodePtr& parentNode, const std::string& name, const std::string& value) {
  ::tree::Node n;
  // For name "tags" on a file "f.txt" with uuid "u1", the node gets uuid "u1-tags" and path
  // "f.txt/tags".
  const std::string parentUuid = parentNode->GetUuid();
  const std::string parentPath = parentNode->GetPath();
  n.set_uuid(parentUuid + "-" + name);
  n.set_path(rt::path::Join(parentPath, name));
  n.set_type(NodeType_METADATA);
  n.set_etag(value);
  // Strings always encode.
  (void)tree::SetMeta(n, "ParentUUID", parentUuid);  // strings always encode
  (void)tree::SetMeta(n, "ParentPath", parentPath);  // strings always encode
  return std::make_shared<TreeNode>(std::move(n));
}

void addMetadataAsChildNodes(const TreeNodePtr& n, const std::vector<std::string>& metaGlobs) {
  // Checked first because GetNode below copies the whole record.
  if (!n || metaGlobs.empty() || !n->HasMetadata()) return;
  const auto record = n->GetNode();
  // The map fixes the order, which the protobuf map leaves open, so children are appended already
  // sorted by name.
  const std::map<std::string, std::string> metas(record->metastore().begin(), record->metastore().end());
  for (const auto& [name, value] : metas) {
    for (const auto& g : metaGlobs) {
      if (model::GlobMatch(g, name)) {
        n->AddChild(newMetaNode(n, name, value));
        // A name matching several patterns is added once.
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
  rootNode->SetPath("/");
  std::map<std::string, TreeNodePtr> dirs;  // touched by the walk callback only
  // Dir gives "." for a top-level path, so the parent lookup in the walk finds the root under this
  // key.
  dirs["."] = rootNode;

  const std::string trimmedRoot = trimSlashes(root);
  if (!trimmedRoot.empty()) {
    // For a root of "a/b" the folders "a" and "a/b" are made in advance, so entries below them
    // find a parent even if the walk does not report those folders.
    TreeNodePtr crtRoot = rootNode;
    for (const auto& seg : rt::Split(trimmedRoot, "/")) {
      ::tree::Node n;
      n.set_path(rt::path::Join(trimLeadingSlashes(crtRoot->GetPath()), seg));
      n.set_type(::tree::COLLECTION);
      n.set_etag("-1");
      auto t = std::make_shared<TreeNode>(std::move(n));
      crtRoot->AddChild(t);
      dirs[t->GetPath()] = t;
      crtRoot = t;
    }
  }

  std::vector<std::string> unread;  // touched by the walk callback only
  // Checksums are computed by at most kHelpers helpers, started as the
  // first files needing one come; the walk waits while all are busy.
  constexpr size_t kHelpers = 15;
  struct ChecksumJob {
    std::string p;
    model::NodePtr node;
    TreeNodePtr parent;
  };
  // The bounded queue holds the walk back when checksums are slower than the listing, so waiting
  // records do not pile up.
  rt::Chan<ChecksumJob> jobs(kHelpers);
  size_t helpers = 0;
  rt::WaitGroup wg;
  auto csProvider = model::As<model::ChecksumProvider>(source);
  const std::string uri = source->GetEndpointInfo().URI;

  auto sendStatus = [&](model::ProcessingStatus s) {
    if (statusChan) statusChan.Send(std::move(s));
  };

  // Runs on a helper thread and touches shared tree state through AddChild, which locks. It refers
  // to locals of this function, so the helpers must end before it returns.
  auto worker = [&, csProvider](std::string p, model::NodePtr node, TreeNodePtr parent) {
    sendStatus(model::ProcessingStatus(fmt::format("Computing hash for {}", p)).SetEndpoint(uri).SetNode(node));
    // After a failure the leaf is still placed, with the etag it has; leaving it out would make
    // the file look absent from the source.
    if (auto err = csProvider->ComputeChecksum(node); !err.ok()) {
      logger.Error("Cannot compute checksum for " + node->path(), log::Err(err));
      sendStatus(model::ProcessingStatus(fmt::format("Could not compute hash for {}", p)).SetEndpoint(uri).SetNode(node).SetError(err));
    }
    auto childNode = NewTreeNode(*node);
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
          if (!err.ok()) s.SetError(err);
          sendStatus(std::move(s));
        }};
        if (!node) {
          // An error entry: what it names is left out, and listed as unknown.
          if (!err.ok() && !trimSlashes(p).empty()) unread.push_back(trimSlashes(p));
          return;
        }
        // An ignored entry still reports its status through onExit.
        if (model::IsIgnoredFile(p, ignores) || p.empty() || p == "/") return;
        // Relies on the walk delivering a folder before its content. What lies below an ignored
        // folder finds no parent here and is skipped as well.
        auto parentIt = dirs.find(rt::path::Dir(trimSlashes(node->path())));
        if (parentIt == dirs.end()) {
          logger.Error("Cannot find parent path for node, this is not normal - skipping node!", log::String("NodePath", node->path()));
          return;
        }
        TreeNodePtr parent = parentIt->second;
        if (model::NodeRequiresChecksum(*node) && csProvider) {
          // The worker computes on a copy, never on the source's record.
          auto copy = std::make_shared<::tree::Node>(tree::Clone(*node));
          // Adds one helper per job up to the limit, so a source that needs no checksums starts no
          // thread.
          if (helpers < kHelpers) {
            ++helpers;
            wg.Go([&] {
              while (auto job = jobs.Recv()) worker(job->p, job->node, job->parent);
            });
          }
          jobs.Send(ChecksumJob{p, std::move(copy), parent});
          return;
        }
        auto t = NewTreeNode(*node);
        parent->AddChild(t);
        // Non-leaves are registered as parents for later entries. For a folder of the root chain
        // this replaces the node made in advance.
        if (t->GetType() != ::tree::LEAF) dirs[trimSlashes(t->GetPath())] = t;
        addMetadataAsChildNodes(t, includeMetas);
      },
      root, true);
  // The close lets the helpers finish the queued jobs and stop, and the wait makes the tree
  // complete before it is returned. A walk error comes back beside whatever was loaded.
  jobs.Close();
  wg.Wait();
  return {rootNode, walkErr, std::move(unread)};
}

}  // namespace tulvo::merger

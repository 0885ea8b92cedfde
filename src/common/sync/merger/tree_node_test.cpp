/*
 * Exercises the merger's tree from loading to printing. One group of tests fills a tree from a
 * source's walk, either an in-memory database or a scripted list of entries, and checks what is
 * placed, reported and hashed. Another works on bare nodes: paths, child order, exact round trips
 * of records, and nodes that outlive their parents. The last group queues operations on an empty
 * tree, which creates the nodes they need, and then reads them back through slots, walks, JSON and
 * text. Many expectations depend on earlier steps of the same test, since nodes and operations are
 * shared pointers whose state changes as the test goes on.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/proto/tree/node.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/merger/tree_node.h"
#include "rt/sync.h"
#include "tests/testutil/merger_builders.h"
#include "tests/testutil/status.h"

namespace tulvo::merger {

// Stands outside the unnamed namespace, so that code in other translation units, such as a friend
// declaration, can name it. Moving it inside would make it a different type.
struct TreeNodeTestAccess {
  static TreeNodePtr Root(const TreeNodePtr& n) { return n->getRoot(); }
};

namespace {

using testutil::MakeNode;
using testutil::Op;

// Keeps the order of SortedChildren and covers direct children only, so a comparison with a list
// checks order, completeness and the absence of duplicates at once.
std::vector<std::string> ChildPaths(const TreeNodePtr& t) {
  std::vector<std::string> out;
  for (const auto& c : t->SortedChildren()) out.push_back(c->GetPath());
  return out;
}

// A source that delivers a fixed list of walk entries (paths, nodes and
// errors exactly as given), for the entries a real endpoint never produces.
class ScriptedSource : public model::PathSyncSource {
 public:
  // Node and error are independent: a null node may come with an error, and a valid node may carry
  // one too.
  struct Entry {
    std::string path;
    model::NodePtr node;
    rt::Error err;
  };
  explicit ScriptedSource(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  model::EndpointInfo GetEndpointInfo() override { return {.URI = "scripted://x"}; }
  // Lookup of a single node fails for every path, so Walk is the only way to get nodes out of this
  // source.
  rt::Result<model::NodePtr> LoadNode(const rt::Context&, const std::string&, bool) override { return rt::Unexpected(rt::ErrNotExist()); }
  // Ignores the requested root and the flag and replays the whole script in order. An entry's
  // error does not stop the loop, and walkErr is returned only after the last entry has been
  // delivered.
  rt::Error Walk(const model::WalkNodesFunc& fn, const std::string&, bool) override {
    for (const auto& e : entries_) fn(e.path, e.node, e.err);
    return walkErr;
  }
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string&) override { return rt::Unexpected(rt::Error::New("no watch")); }
  // Public so that a test can set it after construction; left alone, the walk ends with a default
  // error value.
  rt::Error walkErr;

 private:
  std::vector<Entry> entries_;
};

TEST(TreeLoad, RootsAndChains) {
  auto ctx = rt::Context();
  auto db = std::make_shared<memory::MemDB>();
  // ETags and uuids derive from the path, for example "e-a" and "u-a", which makes a node read
  // from the database distinguishable from one the loader made up itself.
  for (auto [p, t] : std::vector<std::pair<std::string, ::tree::NodeType>>{
           {"a", ::tree::COLLECTION}, {"a/b", ::tree::COLLECTION}, {"a/b/x.txt", ::tree::LEAF}, {"c.txt", ::tree::LEAF}}) {
    ASSERT_OK(db->CreateNode(ctx, MakeNode(p, t, "e-" + p, 0, "u-" + p), false));
  }
  // Both spellings name the whole source and must give the same tree, with a root whose path is
  // "/" in either case.
  for (const std::string root : {"/", ""}) {
    auto load = TreeNodeFromSource(db, root);
    ASSERT_OK(load.err) << load.err.Message();
    EXPECT_EQ(load.root->GetPath(), "/");
    EXPECT_EQ(load.root->GetType(), ::tree::UNKNOWN);
    EXPECT_EQ(ChildPaths(load.root), (std::vector<std::string>{"a", "c.txt"})) << root;
    // The lookup descends through all levels from the node it is called on, so one call reaches
    // the third level.
    EXPECT_NE(load.root->ChildByPath("a/b/x.txt"), nullptr);
  }

  // Leading and trailing slashes must not matter. The walk starts at a/b, so "a" exists only to
  // link the root to it, and c.txt, which lies beside "a", must be missing.
  auto load = TreeNodeFromSource(db, "/a/b/");
  ASSERT_OK(load.err);
  auto a = load.root->ChildByPath("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetType(), ::tree::COLLECTION);
  EXPECT_EQ(a->GetEtag(), "-1") << "a is outside the walk: only the chain's node";
  EXPECT_EQ(ChildPaths(a), std::vector<std::string>{"a/b"}) << "the walked root replaces its chain node, once";
  EXPECT_EQ(ChildPaths(a->ChildByPath("a/b")), std::vector<std::string>{"a/b/x.txt"});
  EXPECT_EQ(load.root->ChildByPath("c.txt"), nullptr);
}

TEST(TreeLoad, EntriesThatPlaceNothing) {
  auto folder = MakeNode("d", ::tree::COLLECTION);
  // Nine entries, of which three end up in the tree: "skipped", "d" and "d/ok.txt". The two
  // spellings of the root add no child, and the orphan is dropped because no "orphan" folder
  // precedes it.
  auto source = std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Entry>{
      {"", MakeNode(""), {}},
      {"/", MakeNode("/", ::tree::COLLECTION), {}},
      {"orphan/x.txt", MakeNode("orphan/x.txt", ::tree::LEAF, "e"), {}},  // its folder never came
      {"skipped", MakeNode("skipped", ::tree::COLLECTION), {}},
      {"d", folder, {}},
      {"d/.DS_Store", MakeNode("d/.DS_Store", ::tree::LEAF, "e"), {}},
      {"d/tmp.log", MakeNode("d/tmp.log", ::tree::LEAF, "e"), {}},
      {"d/broken", nullptr, rt::Error::New("permission denied")},
      {"d/ok.txt", MakeNode("d/ok.txt", ::tree::LEAF, "e"), rt::Error::New("slow")},
  });
  source->walkErr = rt::Error::New("walk ended early");
  // Nothing receives until the load has returned, so the buffer has to hold every status. 64
  // leaves ample room for the nine expected; with a buffer that is too small the load could block
  // on a send.
  rt::Chan<model::Status> statuses(64);
  // The pattern accounts for d/tmp.log only. d/.DS_Store matches no pattern given here and is
  // still left out of the tree.
  auto load = TreeNodeFromSource(source, "/", {"**/*.log"}, {}, statuses);
  // Closing lets the receive loop below end once the buffered statuses are drained; without it the
  // last Recv would wait for more.
  statuses.Close();
  EXPECT_EQ(load.err.Message(), "walk ended early") << "the tree comes back with the walk's error";
  ASSERT_NE(load.root, nullptr);
  EXPECT_EQ(ChildPaths(load.root), (std::vector<std::string>{"d", "skipped"}));
  EXPECT_EQ(ChildPaths(load.root->ChildByPath("d")), std::vector<std::string>{"d/ok.txt"})
      << "ignored paths and entries without node are left out; an entry's own error is not";

  std::vector<std::string> texts;
  int errors = 0;
  while (auto s = statuses.Recv()) {
    texts.push_back(s->String());
    if (s->IsError()) ++errors;
    EXPECT_EQ(s->EndpointURI(), "scripted://x");
  }
  ASSERT_EQ(texts.size(), 9u) << "every entry reports, placed or not";
  // The path is appended as delivered, so the entry with the empty path leaves a trailing space.
  EXPECT_EQ(texts[0], "Indexing node ");
  EXPECT_EQ(texts[1], "Indexing node /");
  EXPECT_EQ(texts[7], "Indexing node d/broken");
  // The two are d/broken, which has no node, and d/ok.txt, which is placed in spite of its error.
  // The walk's own error is returned in load.err and adds no status.
  EXPECT_EQ(errors, 2);
}

TEST(TreeHash, FoldersLeavesAndMetadata) {
  // For a folder the ETag "-1" does not count as a hash: GetHash computes one and writes it into
  // the ETag. From then on the stored value is returned, so children have to be added before the
  // first call.
  auto empty = NewTreeNode(MakeNode("e", ::tree::COLLECTION, "-1"));
  EXPECT_EQ(empty->GetHash(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(empty->GetEtag(), "d41d8cd98f00b204e9800998ecf8427e") << "stored";
  empty->AddChild(NewTreeNode(MakeNode("e/x", ::tree::LEAF, "1")));
  EXPECT_EQ(empty->GetHash(), "d41d8cd98f00b204e9800998ecf8427e") << "not invalidated by later children";

  // A folder that arrives with a real ETag keeps it as its hash, and its children are not looked
  // at.
  auto given = NewTreeNode(MakeNode("g", ::tree::COLLECTION, "abc"));
  given->AddChild(NewTreeNode(MakeNode("g/x", ::tree::LEAF, "1")));
  EXPECT_EQ(given->GetHash(), "abc");

  // Adds "b" before "a" on purpose, so that the expected hash also proves that children are taken
  // in sorted order. The uuid differs by name to show that it has no influence.
  auto folder = [](const std::string& name) {
    auto f = NewTreeNode(MakeNode(name, ::tree::COLLECTION, "", 0, "uuid-" + name));
    f->AddChild(NewTreeNode(MakeNode(name + "/b", ::tree::LEAF, "2")));
    f->AddChild(NewTreeNode(MakeNode(name + "/a", ::tree::LEAF, "1")));
    return f;
  };
  auto x = folder("x");
  // The hashed text joins each child's name and hash in order: "a" with "1", then "b" with "2",
  // giving "a1b2".
  EXPECT_EQ(x->GetHash(), model::StringContentToETag("a1b2"));
  EXPECT_EQ(folder("y")->GetHash(), x->GetHash()) << "name and uuid are not part of a folder's hash";

  // A folder's name counts one level up. The folders x and y have equal hashes, but their parents
  // hash "x" or "y" in front of that value and so differ.
  auto parentOf = [&](const std::string& name) {
    auto p = NewTree();
    p->AddChild(folder(name));
    return p->GetHash();
  };
  EXPECT_NE(parentOf("x"), parentOf("y"));

  auto bare = NewTreeNode(MakeNode("f", ::tree::LEAF, ""));
  EXPECT_EQ(bare->GetHash(), "") << "a leaf's hash is its ETag, even empty";

  auto withMeta = MakeNode("f.txt", ::tree::LEAF, "E", 0, "U");
  withMeta->mutable_metastore()->insert({"color", "\"red\""});
  withMeta->mutable_metastore()->insert({"other", "1"});
  auto leaf = NewTreeNode(withMeta);
  // Patterns are matched against metadata names. "color" fits both, "other" fits neither and gets
  // no child.
  addMetadataAsChildNodes(leaf, {"col*", "c*"});
  ASSERT_EQ(leaf->SortedChildren().size(), 1u) << "a name matched by two patterns gives one pseudo child";
  auto meta = leaf->SortedChildren()[0];
  EXPECT_EQ(meta->GetPath(), "f.txt/color");
  // The pseudo child's uuid is the leaf's uuid, a dash and the metadata name. Its ETag is the raw
  // JSON value, quotes included.
  EXPECT_EQ(meta->GetUuid(), "U-color");
  EXPECT_EQ(meta->GetType(), NodeType_METADATA);
  EXPECT_EQ(meta->GetEtag(), "\"red\"");
  // The pseudo child records its owner's uuid and path in its own metadata, so the owner can be
  // identified from the record alone.
  EXPECT_EQ(tree::GetStringMeta(*meta->GetNode(), "ParentUUID"), "U");
  EXPECT_EQ(tree::GetStringMeta(*meta->GetNode(), "ParentPath"), "f.txt");
  // With pseudo children, a leaf's hash covers its own ETag "E" followed by each name and value:
  // "E", "color", "\"red\"". A metadata change therefore alters the hash although the content is
  // the same.
  EXPECT_EQ(leaf->GetHash(), model::StringContentToETag("Ecolor\"red\""));
  EXPECT_EQ(leaf->GetEtag(), "E") << "a leaf's hash is never stored";

  auto noMetaRecord = MakeNode("n.txt", ::tree::LEAF, "E");
  noMetaRecord->mutable_metastore()->insert({"color", "1"});
  auto noMeta = NewTreeNode(noMetaRecord);
  // An empty pattern list selects nothing, rather than everything.
  addMetadataAsChildNodes(noMeta, {});
  EXPECT_TRUE(noMeta->SortedChildren().empty());
}

TEST(TreeNode, PathsAndChildren) {
  // The level is the number of path segments but at least 1, so the root and "a" share level 1.
  // Outer slashes are ignored, and "." stands for both the root's label and the parent of a
  // top-level node.
  struct Case {
    std::string path;
    int level;
    std::string label, parent;
  } cases[] = {
      {"/", 1, ".", "."}, {"", 1, ".", "."}, {"a", 1, "a", "."}, {"a/b", 2, "b", "a"}, {"a/b/c.txt", 3, "c.txt", "a/b"}, {"/a/b/", 2, "b", "a"},
  };
  for (const auto& c : cases) {
    auto t = NewTreeNode(MakeNode(c.path));
    EXPECT_EQ(t->GetLevel(), c.level) << c.path;
    EXPECT_EQ(t->Label(), c.label) << c.path;
    EXPECT_EQ(t->ParentPath(), c.parent) << c.path;
  }

  auto root = NewTree();
  root->SetPath("/");
  for (const char* p : {"a", "B", "ab"}) root->AddChild(NewTreeNode(MakeNode(p, ::tree::COLLECTION)));
  // Order is by byte value, not alphabetical: "B" (0x42) comes before "a" (0x61), and a prefix
  // comes before the longer name.
  EXPECT_EQ(ChildPaths(root), (std::vector<std::string>{"B", "a", "ab"}));
  root->ChildByPath("ab")->AddChild(NewTreeNode(MakeNode("ab/x")));
  // An empty path means the node itself.
  EXPECT_EQ(root->ChildByPath(""), root);
  auto abx = root->ChildByPath("ab/x");
  ASSERT_NE(abx, nullptr);
  EXPECT_EQ(abx->GetPath(), "ab/x");
  EXPECT_EQ(TreeNodeTestAccess::Root(abx), root);
  EXPECT_EQ(root->ChildByPath("a/x"), nullptr);

  auto cursor = root->GetCursor();
  std::vector<std::string> seen;
  while (auto c = cursor.Next()) seen.push_back(c->GetPath());
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "a", "ab"}));
  // An exhausted cursor returns null on further calls too, so a caller may ask again.
  EXPECT_EQ(cursor.Next(), nullptr);

  std::vector<TreeNodePtr> nodes;
  // Appends the node itself first, then what lies below it, with parents ahead of children and
  // siblings in path order.
  root->Enqueue(nodes);
  std::vector<std::string> order;
  for (const auto& n : nodes) order.push_back(n->GetNode()->path());
  EXPECT_EQ(order, (std::vector<std::string>{"/", "B", "a", "ab", "ab/x"}));

  // The callback's result decides whether a node stays. It is false for each child here, so all
  // three are removed, and ab/x goes with its parent.
  root->Walk([&](const TreeNodePtr& n) { return n == root; });
  EXPECT_TRUE(root->SortedChildren().empty());
}

TEST(TreeNode, RecordsComeBackAsGiven) {
  // Canonical uuids and MD5 ETags are held in raw form: every other text
  // (upper case, multipart, misplaced dashes) must come back unchanged too.
  const std::string uuids[] = {"", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                               "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "0a1b2c3d-4e5f4-a6b-8c7d-9e0f1a2b3c4d", "u-a/b", "-1"};
  const std::string etags[] = {"", "-1", "d41d8cd98f00b204e9800998ecf8427e", "D41D8CD98F00B204E9800998ECF8427E",
                               "d41d8cd98f00b204e9800998ecf8427e-3", "00000000000000000000000000000000-1", "\"red\"", "d41d8cd98f00b204e9800998ecf8427"};
  for (const auto& u : uuids) {
    for (const auto& e : etags) {
      ::tree::Node rec;
      rec.set_path("a/b.txt");
      rec.set_type(::tree::LEAF);
      rec.set_uuid(u);
      rec.set_etag(e);
      // Negative on purpose: a size must keep its sign through the node's own storage.
      rec.set_size(-7);
      rec.set_mtime(1700000000);
      rec.set_mode(0640);
      auto n = NewTreeNode(rec);
      EXPECT_EQ(n->GetUuid(), u);
      EXPECT_EQ(n->GetEtag(), e);
      // Compares the whole message, so a field that is lost or filled in by the node fails here
      // even if its getter is right.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*n->GetNode(), rec)) << u << " " << e;
      for (const auto& e2 : etags) {
        auto other = NewTreeNode(MakeNode("x", ::tree::LEAF, e2));
        // Equality must match plain text equality whichever forms the two sides are held in. The
        // same digits in lower and upper case, for instance, are different ETags.
        EXPECT_EQ(n->SameEtag(*other), e == e2) << e << " " << e2;
      }
      for (const auto& u2 : uuids) {
        auto other = NewTreeNode(MakeNode("x", ::tree::LEAF, "", 0, u2));
        EXPECT_EQ(n->SameUuid(*other), u == u2) << u << " " << u2;
      }
    }
  }

  ::tree::Node full;
  full.set_path("d");
  full.set_type(NodeType_METADATA);
  (*full.mutable_metastore())["color"] = "\"red\"";
  full.add_commits()->set_description("first");
  full.add_appearsin()->set_wsuuid("ws");
  auto n = NewTreeNode(full);
  EXPECT_TRUE(n->HasMetadata());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*n->GetNode(), full));
  n->GetNode()->set_etag("changed");
  EXPECT_EQ(n->GetEtag(), "") << "a record is a copy";
}

TEST(TreeNode, NamesOfAnyLengthAndTypesOfAnyValue) {
  // Short names are held in the node, longer ones apart; both must come
  // back as labels, paths and records, in path order, and after the parent
  // is gone (when a held child takes its full path).
  const std::string parentPath = "folder-with-a-long-name";
  // The lengths surround a boundary at 14, 15 and 16 bytes. The name starting with a two-byte
  // UTF-8 character has 15 bytes (2 + 13) but only 14 characters, so counting characters would
  // misplace it; the last has 304 bytes.
  const std::vector<std::string> names = {"a",
                                          std::string(14, 'n'),
                                          std::string(15, 'n'),
                                          std::string(16, 'n'),
                                          "\xc3\xbc" + std::string(13, 'u'),
                                          std::string(300, 'l') + ".txt"};
  auto root = NewTree();
  root->SetPath("/");
  root->AddChild(NewTreeNode(MakeNode(parentPath, ::tree::COLLECTION)));
  auto parent = root->ChildByPath(parentPath);
  std::vector<std::string> paths;
  for (const auto& name : names) {
    paths.push_back(parentPath + "/" + name);
    parent->AddChild(NewTreeNode(MakeNode(paths.back(), ::tree::LEAF, "e")));
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(ChildPaths(parent), paths);
  std::vector<TreeNodePtr> held;
  for (const auto& name : names) {
    const std::string path = parentPath + "/" + name;
    auto c = root->ChildByPath(path);
    ASSERT_NE(c, nullptr) << name.size();
    EXPECT_EQ(c->Label(), name);
    EXPECT_EQ(c->GetNode()->path(), path);
    held.push_back(c);
  }
  // Both pointers have to go: "parent" alone would keep the folder alive and the children could
  // still build their paths from it.
  root.reset();
  parent.reset();
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(held[i]->GetPath(), parentPath + "/" + names[i]) << names[i].size();

  // Includes values outside the enum and around one byte. Kept in eight bits without a fallback,
  // 256 would read back as 0 and -1 as 255.
  for (int type : {0, 1, 2, 3, 254, 255, 256, -1, INT32_MAX}) {
    auto rec = MakeNode("t", ::tree::LEAF, "e");
    rec->set_type(static_cast<::tree::NodeType>(type));
    auto n = NewTreeNode(rec);
    EXPECT_EQ(n->GetType(), type);
    EXPECT_EQ(n->GetNode()->type(), type);
    EXPECT_EQ(n->IsLeaf(), type == ::tree::LEAF) << type;
  }
}

TEST(TreeNode, PathsSurviveTheirParents) {
  // Each part below needs a fresh tree, because dropping, walking and replacing all change it.
  auto build = [] {
    auto root = NewTree();
    root->SetPath("/");
    root->AddChild(NewTreeNode(MakeNode("a", ::tree::COLLECTION)));
    root->ChildByPath("a")->AddChild(NewTreeNode(MakeNode("a/b", ::tree::COLLECTION)));
    root->ChildByPath("a/b")->AddChild(NewTreeNode(MakeNode("a/b/c.txt")));
    root->ChildByPath("a/b")->AddChild(NewTreeNode(MakeNode("a/b/d.txt")));
    return root;
  };

  auto root = build();
  auto c = root->ChildByPath("a/b/c.txt");
  auto b = root->ChildByPath("a/b");
  // "a" goes with the root, while b is still held here and keeps its own children. So b has lost
  // its parent, but c has not.
  root.reset();
  EXPECT_EQ(c->GetPath(), "a/b/c.txt") << "held below a dropped tree";
  EXPECT_EQ(b->GetPath(), "a/b");
  // Lookups below the root still take the full path from the top of the tree, even on a detached
  // node.
  EXPECT_EQ(b->ChildByPath("a/b/d.txt")->GetPath(), "a/b/d.txt") << "a child of a node that lost its parent";

  root = build();
  auto d = root->ChildByPath("a/b/d.txt");
  // Returns true for "a" alone, so a/b is cut from it together with everything below, while d
  // survives through the pointer held here.
  root->Walk([](const TreeNodePtr& n) { return n->GetPath() == "a"; });
  EXPECT_EQ(root->ChildByPath("a/b"), nullptr);
  EXPECT_EQ(d->GetPath(), "a/b/d.txt") << "dropped by a walk";

  root = build();
  auto oldB = root->ChildByPath("a/b");
  // A child with an existing path replaces the old one whole. The new node starts without
  // children; the old one keeps its own and must still know its full path.
  root->ChildByPath("a")->AddChild(NewTreeNode(MakeNode("a/b", ::tree::COLLECTION, "new")));
  EXPECT_EQ(root->ChildByPath("a/b")->GetEtag(), "new");
  EXPECT_EQ(oldB->ChildByPath("a/b/c.txt")->GetPath(), "a/b/c.txt") << "replaced by a node of the same path";
}

TEST(TreeNode, ChildrenOutsideTheirParentsPath) {
  // A child whose path is not its parent's joined with its name keeps its
  // own path, and takes its place in path order.
  auto root = NewTree();
  root->SetPath("/");
  for (const char* p : {"b", "/c", "a", "x/y", "/a"}) root->AddChild(NewTreeNode(MakeNode(p, ::tree::COLLECTION)));
  // "/" (0x2f) sorts before letters, so "/a" and "/c" lead. "/a" and "a" are separate children, as
  // the leading slash is part of an own path.
  EXPECT_EQ(ChildPaths(root), (std::vector<std::string>{"/a", "/c", "a", "b", "x/y"}));
  ASSERT_NE(root->ChildByPath("/c"), nullptr);
  EXPECT_EQ(root->ChildByPath("/c")->GetPath(), "/c");
  EXPECT_EQ(root->ChildByPath("x/y")->Label(), "y");
  root->ChildByPath("x/y")->AddChild(NewTreeNode(MakeNode("x/y/z")));
  EXPECT_EQ(root->ChildByPath("x/y/z")->GetPath(), "x/y/z");
  root->AddChild(NewTreeNode(MakeNode("/c", ::tree::LEAF, "e")));
  EXPECT_EQ(ChildPaths(root).size(), 5u) << "the same own path replaces";
  EXPECT_EQ(root->ChildByPath("/c")->GetEtag(), "e");

  std::vector<TreeNodePtr> nodes;
  root->Enqueue(nodes);
  std::vector<std::string> order;
  for (const auto& n : nodes) order.push_back(n->GetNode()->path());
  EXPECT_EQ(order, (std::vector<std::string>{"/", "/a", "/c", "a", "b", "x/y", "x/y/z"}));
}

TEST(TreeNode, ConcurrentAddChild) {
  auto root = NewTree();
  rt::WaitGroup wg;
  for (int w = 0; w < 8; ++w) {
    // w is captured by value because the loop goes on changing it while the task runs; by
    // reference, workers could produce the same names and replace each other's nodes.
    wg.Go([&, w] {
      for (int i = 0; i < 50; ++i) root->AddChild(NewTreeNode(MakeNode(fmt::format("f{}-{:02}", w, i))));
    });
  }
  wg.Wait();
  auto children = root->SortedChildren();
  // 8 workers times 50 distinct names. A lost insertion or an accidental replacement would lower
  // the count.
  ASSERT_EQ(children.size(), 400u);
  EXPECT_TRUE(std::is_sorted(children.begin(), children.end(), [](auto& a, auto& b) { return a->GetPath() < b->GetPath(); }));
  for (const auto& c : children) EXPECT_EQ(c->Parent(), root);
}

TEST(PatchTree, QueueOperationFilesByType) {
  auto root = NewTree();
  // Queueing creates the missing ancestors as bare placeholders of unknown type without uuid; only
  // the last node takes its data from the operation's record.
  auto create = Op(OpCreateFile, "a/b/c.txt", MakeNode("a/b/c.txt", ::tree::LEAF, "e1", 0, "u1"));
  root->QueueOperation(create);
  auto a = root->ChildByPath("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetType(), ::tree::UNKNOWN);
  EXPECT_EQ(a->GetUuid(), "");
  EXPECT_EQ(root->ChildByPath("a/b")->GetType(), ::tree::UNKNOWN);
  auto c = root->ChildByPath("a/b/c.txt");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetUuid(), "u1");
  EXPECT_NE(c->GetNode(), create->GetNode()) << "the tree holds a copy";
  EXPECT_EQ(c->DataOperation(), create);

  auto update = Op(OpUpdateFile, "a/b/c.txt", MakeNode("a/b/c.txt", ::tree::LEAF, "e2"));
  // Same slot, same path: the newer operation replaces the older one, but the node found earlier
  // remains in place with its first ETag.
  root->QueueOperation(update);
  EXPECT_EQ(c->DataOperation(), update);
  EXPECT_EQ(c->GetEtag(), "e1") << "the existing node stays";

  struct Case {
    OperationType type;
    // A pointer to the getter, so that a single loop can check which slot each type is filed
    // under.
    const OperationPtr& (TreeNode::*slot)() const;
  } cases[] = {
      {OpRefreshUuid, &TreeNode::DataOperation}, {OpCreateMeta, &TreeNode::DataOperation}, {OpCreateFolder, &TreeNode::PathOperation},
      {OpDelete, &TreeNode::PathOperation},      {OpConflict, &TreeNode::Conflict},
  };
  for (const auto& cs : cases) {
    auto r = NewTree();
    auto op = Op(cs.type, "p/q", MakeNode("p/q"));
    r->QueueOperation(op);
    EXPECT_EQ(((*r->ChildByPath("p/q")).*cs.slot)(), op) << cs.type;
  }
  auto r = NewTree();
  // An unknown type still creates the path but is filed in no slot.
  r->QueueOperation(Op(OpUnknown, "p/q", MakeNode("p/q")));
  auto pq = r->ChildByPath("p/q");
  ASSERT_NE(pq, nullptr) << "the nodes stay";
  EXPECT_FALSE(pq->PathOperation() || pq->DataOperation() || pq->Conflict());

  // For a move, the operation's path is the target and its node holds the source. The operation is
  // filed on the source x/a; the target y/a becomes a placeholder that is linked in both
  // directions.
  auto move = Op(OpMoveFolder, "y/a", MakeNode("x/a", ::tree::COLLECTION));
  auto mroot = NewTree();
  mroot->QueueOperation(move);
  auto xa = mroot->ChildByPath("x/a");
  auto ya = mroot->ChildByPath("y/a");
  ASSERT_NE(xa, nullptr);
  ASSERT_NE(ya, nullptr);
  EXPECT_EQ(xa->PathOperation(), move);
  EXPECT_EQ(xa->OpMoveTarget(), ya);
  EXPECT_EQ(ya->MoveSourcePath(), "x/a");
  EXPECT_EQ(ya->GetType(), ::tree::UNKNOWN);
}

// A node keeps one operation in a short form and the others once a second
// slot, a move or a text ETag needs them: every order of sets and clears
// must read back as three independent slots.
TEST(PatchTree, SlotsStayIndependentInEveryOrder) {
  using Getter = const OperationPtr& (TreeNode::*)() const;
  using Setter = void (TreeNode::*)(OperationPtr);
  const Getter get[] = {&TreeNode::PathOperation, &TreeNode::DataOperation, &TreeNode::Conflict};
  const Setter set[] = {&TreeNode::SetPathOperation, &TreeNode::SetDataOperation, &TreeNode::SetConflict};
  const OperationPtr ops[] = {Op(OpDelete, "n"), Op(OpCreateFile, "n"), Op(OpConflict, "n")};
  // Three steps of six choices give 216 sequences, each run with both kinds of ETag. seq is read
  // as a base-6 number, lowest digit first: digit / 2 is the slot and an odd digit clears it. For
  // example, 9 gives the digits 3, 1, 0, which is the trace "1-0-0+".
  constexpr int kSteps = 3, kChoices = 6;  // per step: a slot, set or cleared
  for (const bool textEtag : {false, true}) {
    for (int seq = 0; seq < kChoices * kChoices * kChoices; ++seq) {
      auto n = NewTreeNode(MakeNode("n", ::tree::LEAF, textEtag ? "not-an-md5" : ""));
      OperationPtr want[3];
      std::string trace;
      for (int step = 0, code = seq; step < kSteps; ++step, code /= kChoices) {
        const int slot = code % kChoices / 2;
        const bool clear = code % 2;
        // Rotating by step puts operations into slots that do not fit their type, so a setter must
        // not sort by type. It also makes a second set of the same slot use a different operation,
        // so that a missed overwrite shows.
        OperationPtr op = clear ? nullptr : ops[(slot + step) % 3];
        ((*n).*set[slot])(op);
        want[slot] = op;
        trace += std::to_string(slot) + (clear ? "-" : "+");
        for (int s = 0; s < 3; ++s) EXPECT_EQ(((*n).*get[s])(), want[s]) << "after " << trace << " slot " << s;
      }
      if (textEtag) {
        EXPECT_EQ(n->GetEtag(), "not-an-md5") << trace;
      }
      // Move data is added only after the sequence, to check that making room for it disturbs none
      // of the three slots.
      auto dest = NewTreeNode(MakeNode("m"));
      n->SetOpMoveTarget(dest);
      n->SetMoveSourcePath("o");
      EXPECT_EQ(n->OpMoveTarget(), dest) << trace;
      EXPECT_EQ(n->MoveSourcePath(), "o") << trace;
      for (int s = 0; s < 3; ++s) EXPECT_EQ(((*n).*get[s])(), want[s]) << "a move keeps the slots: " << trace << " slot " << s;
    }
  }
}

TEST(PatchTree, ProcessedPathsFollowAncestorMoves) {
  auto root = NewTree();
  auto moveX = Op(OpMoveFolder, "y", MakeNode("x", ::tree::COLLECTION));
  root->QueueOperation(moveX);
  auto file = Op(OpCreateFile, "x/a/f", MakeNode("x/a/f", ::tree::LEAF, "e"));
  root->QueueOperation(file);
  auto f = root->ChildByPath("x/a/f");
  ASSERT_NE(f, nullptr);
  // With true, ancestor moves count even while they are pending; with false, only those already
  // processed. x moves to y, so x/a/f becomes y/a/f in the first case and stays as it is in the
  // second.
  EXPECT_EQ(f->ProcessedPath(true), "y/a/f");
  EXPECT_EQ(f->ProcessedPath(false), "x/a/f");
  EXPECT_EQ(f->OriginalPath(), "x/a/f");
  EXPECT_EQ(root->ChildByPath("x")->ProcessedPath(true), "x") << "a node's own move does not change its own path";

  std::vector<std::string> refs;
  // An empty type list selects every operation. The parent's comes before the child's, and the
  // file keeps its old path because the move is still pending.
  root->WalkOperations({}, [&](const OperationPtr& o) { refs.push_back(o->GetRefPath()); });
  EXPECT_EQ(refs, (std::vector<std::string>{"y", "x/a/f"}));

  moveX->SetProcessed();
  EXPECT_EQ(f->ProcessedPath(false), "y/a/f");
  EXPECT_EQ(f->OriginalPath(), "x/a/f");
  refs.clear();
  root->WalkOperations({OpCreateFile}, [&](const OperationPtr& o) { refs.push_back(o->GetRefPath()); });
  EXPECT_EQ(refs, std::vector<std::string>{"y/a/f"}) << "the walk refreshes paths to the current layout";
  EXPECT_EQ(file->GetNode()->path(), "y/a/f");

  // A move processed by the walk's own callback moves what the walk meets below it.
  auto tree = NewTree();
  tree->QueueOperation(Op(OpMoveFolder, "y", MakeNode("x", ::tree::COLLECTION)));
  tree->QueueOperation(Op(OpMoveFolder, "z", MakeNode("x/a", ::tree::COLLECTION)));
  tree->QueueOperation(Op(OpCreateFile, "x/a/g", MakeNode("x/a/g", ::tree::LEAF, "e")));
  tree->QueueOperation(Op(OpCreateFile, "x/b/f", MakeNode("x/b/f", ::tree::LEAF, "e")));
  refs.clear();
  // Paths must be worked out on arrival, not before the walk. After x>y is processed, x/a is met
  // as y/a; once that has moved to z, g is at z/g. The folder x/b has no move of its own, so its
  // file is at y/b/f.
  tree->WalkOperations({}, [&](const OperationPtr& o) {
    refs.push_back(o->IsTypeMove() ? o->GetMoveOriginPath() + ">" + o->GetRefPath() : o->GetRefPath());
    // Comes after the push, so the recorded path is the one the callback was given.
    o->SetProcessed();
  });
  EXPECT_EQ(refs, (std::vector<std::string>{"x>y", "y/a>z", "z/g", "y/b/f"}));
}

TEST(PatchTree, PruneIdentityMoves) {
  auto root = NewTree();
  root->QueueOperation(Op(OpMoveFolder, "y", MakeNode("x", ::tree::COLLECTION)));
  root->QueueOperation(Op(OpMoveFolder, "y/a", MakeNode("x/a", ::tree::COLLECTION)));
  root->QueueOperation(Op(OpMoveFolder, "z/b", MakeNode("x/b", ::tree::COLLECTION)));
  auto xa = root->ChildByPath("x/a");
  // x moving to y already carries x/a to y/a, so a's own move to y/a changes nothing and is
  // removed with its target link. x/b would land at y/b, not z/b, and x has no moving ancestor, so
  // both of those stay.
  EXPECT_TRUE(xa->PruneIdentityPathOperation());
  EXPECT_EQ(xa->PathOperation(), nullptr);
  EXPECT_EQ(xa->OpMoveTarget(), nullptr);
  EXPECT_FALSE(root->ChildByPath("x/b")->PruneIdentityPathOperation());
  EXPECT_FALSE(root->ChildByPath("x")->PruneIdentityPathOperation());
  EXPECT_FALSE(root->ChildByPath("y")->PruneIdentityPathOperation()) << "no move target";
}

TEST(PatchTree, WalkToFirstOperations) {
  auto db = std::make_shared<memory::MemDB>();
  auto root = NewTree();
  root->QueueOperation(Op(OpCreateFolder, "a", MakeNode("a", ::tree::COLLECTION)));
  root->QueueOperation(Op(OpCreateFolder, "a/b", MakeNode("a/b", ::tree::COLLECTION)));
  root->QueueOperation(Op(OpCreateFile, "c/d.txt", MakeNode("c/d.txt")));
  root->QueueOperation(Op(OpDelete, "e", MakeNode("e", ::tree::COLLECTION)));
  root->QueueOperation(Op(OpCreateFolder, "e/f", MakeNode("e/f", ::tree::COLLECTION)));

  // The walk goes down each branch only as far as its first match. Without a target, operations
  // are not filtered by endpoint.
  auto refs = [&](OperationType t, std::shared_ptr<model::Endpoint> target = nullptr) {
    std::vector<std::string> out;
    root->WalkToFirstOperations(t, [&](const OperationPtr& o) { out.push_back(o->GetRefPath()); }, target);
    return out;
  };
  // a/b is hidden behind the match at a. The deletion at e does not match, so the walk goes on
  // below it and finds e/f.
  EXPECT_EQ(refs(OpCreateFolder), (std::vector<std::string>{"a", "e/f"}));
  // Here OpUnknown matches any type, so the deletion at e is a match as well and now hides e/f.
  EXPECT_EQ(refs(OpUnknown), (std::vector<std::string>{"a", "c/d.txt", "e"}));
  EXPECT_EQ(refs(OpUnknown, db), (std::vector<std::string>{"a", "c/d.txt", "e"})) << "OpUnknown ignores the target";
  EXPECT_TRUE(refs(OpCreateFolder, db).empty()) << "unattached operations have no target";
}

TEST(PatchTree, TextAndJSONForms) {
  auto leaf = NewTreeNode(MakeNode("d/f.txt", ::tree::LEAF, "e1"));
  auto j = leaf->MarshalJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Empty parts are left out rather than written as null: without children or operations only
  // these two keys remain.
  EXPECT_EQ(keys, (std::vector<std::string>{"Base", "Node"}));
  EXPECT_EQ(j["Base"], "f.txt");
  EXPECT_EQ(j["Node"]["Path"], "d/f.txt");

  auto loaded = NewTree();
  loaded->SetPath("/");
  // A root with path "/" shows it as its base; one whose path was never set shows ".".
  EXPECT_EQ(loaded->MarshalJSON()["Base"], "/");
  EXPECT_EQ(NewTree()->MarshalJSON()["Base"], ".");

  auto root = NewTree();
  // Both operations concern a/x.txt but fill different slots, path and data, so both must appear
  // in the output.
  root->QueueOperation(Op(OpMoveFile, "b/y.txt", MakeNode("a/x.txt", ::tree::LEAF, "e")));
  root->QueueOperation(Op(OpUpdateFile, "a/x.txt", MakeNode("a/x.txt", ::tree::LEAF, "e2")));
  auto rj = root->MarshalJSON();
  keys.clear();
  for (auto it = rj.begin(); it != rj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Base", "Children", "Node"}));
  // Children are in path order, so index 0 is the source folder a and index 1 the target folder b.
  auto x = rj["Children"][0]["Children"][0];
  keys.clear();
  for (auto it = x.begin(); it != x.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Base", "DataOperation", "MoveTargetPath", "Node", "PathOperation"}));
  EXPECT_EQ(x["MoveTargetPath"], "b/y.txt");
  EXPECT_EQ(rj["Children"][1]["Children"][0]["MoveSourcePath"], "a/x.txt");

  auto text = root->PrintTree();
  // The ETag printed is "e" from the first operation, as the later update does not replace the
  // existing node's data. The two operations are joined by a bar, the path operation first.
  EXPECT_NE(text.find("    - x.txt\t\t" + std::string("e") + "\t\t ** MoveFile to b/y.txt|UpdateFile\n"), std::string::npos) << text;
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("  - .\t\t", 0), 0u) << text;
}

}  // namespace
}  // namespace tulvo::merger

/*
 * Exercises the stores behind the first snapshots bottom-up: records written through the endpoint
 * interface, the packed container beneath them, a packed tree, and the view that merges the two.
 * The tests build inputs with one record helper, push them through the public calls and compare
 * what comes back, either by full message equality or by an ETag that marks where a record came
 * from. Nodes go in under varied path forms and come back under their clean path. Taking the
 * records empties the write store, so each test reads through it before that call.
 */
#include "common/sync/task/first_capture.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include "common/proto/tree/node.h"
#include "rt/context.h"

namespace tulvo::task {
namespace {

::tree::Node Record(const std::string& path, ::tree::NodeType type, const std::string& etag, const std::string& uuid) {
  ::tree::Node n;
  n.set_path(path);
  n.set_type(type);
  n.set_etag(etag);
  n.set_uuid(uuid);
  // Size, time and mode are the same nonzero values in every record, so a field lost in packing
  // shows up in the comparisons; the large-set test checks for this 1234 by itself.
  n.set_size(1234);
  n.set_mtime(1700000000);
  n.set_mode(0644);
  return n;
}

// The written records come back as they were handed in, under their clean
// path and without metadata, whatever form their ETag and uuid have.
TEST(FirstWrites, RecordsComeBackWholeUnderTheirCleanPath) {
  // `in` is what the endpoint would hand over, `key` the clean path it must be found under, and
  // `name` only labels a failure.
  struct Case {
    std::string name;
    ::tree::Node in;
    std::string key;
  };
  ::tree::Node withMeta = Record("/m/f.txt", ::tree::LEAF, "0123456789abcdef0123456789abcdef", "");
  (*withMeta.mutable_metastore())["name"] = "\"f.txt\"";
  // Only the metastore is cleared from the expected record, so this commit has to survive the
  // round trip.
  withMeta.add_commits()->set_uuid("c1");
  // The keys are all distinct, which the count after Take relies on. "A/B.bin" and "a/b.bin"
  // differ only in case and must stay two records.
  const std::vector<Case> cases = {
      {"canonical forms", Record("a/b.bin", ::tree::LEAF, "0123456789abcdef0123456789abcdef", "01234567-89ab-cdef-0123-456789abcdef"), "a/b.bin"},
      {"upper-case hex", Record("/A/B.bin/", ::tree::LEAF, "0123456789ABCDEF0123456789ABCDEF", "01234567-89AB-CDEF-0123-456789ABCDEF"), "A/B.bin"},
      {"other texts", Record("c", ::tree::COLLECTION, "-1", "not-a-uuid"), "c"},
      {"empty fields", Record("d/e", ::tree::LEAF, "", ""), "d/e"},
      {"a multipart etag", Record("f", ::tree::LEAF, "0123456789abcdef0123456789abcdef-3", ""), "f"},
      {"metadata dropped, the rest kept", withMeta, "m/f.txt"},
  };
  FirstWrites writes;
  const rt::Context ctx = rt::Background();
  for (const auto& c : cases) {
    ASSERT_TRUE(writes.CreateNode(ctx, std::make_shared<::tree::Node>(c.in), true).ok()) << c.name;
  }
  // Reading starts only after every case is written, so a later record that damaged an earlier one
  // would be caught.
  for (const auto& c : cases) {
    ::tree::Node want = c.in;
    want.set_path(c.key);
    want.clear_metastore();
    auto got = writes.LoadNode(ctx, "/" + c.key);
    ASSERT_TRUE(got && *got) << c.name;
    // The comparison is exact: an upper-case ETag or uuid that came back in lower case would fail
    // here.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**got, want)) << c.name << ": " << (*got)->ShortDebugString();
  }
  // A later write of a path replaces the earlier record.
  ASSERT_TRUE(writes.CreateNode(ctx, std::make_shared<::tree::Node>(Record("a/b.bin", ::tree::LEAF, "ffffffffffffffffffffffffffffffff", "")), true).ok());
  auto again = writes.LoadNode(ctx, "a/b.bin");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->etag(), "ffffffffffffffffffffffffffffffff");
  // The first record of this path had a uuid, so an empty one shows that the record is replaced
  // whole, not merged field by field.
  EXPECT_EQ((*again)->uuid(), "");
  // An identity file written without a type is recorded as a file.
  ASSERT_TRUE(writes.CreateNode(ctx, std::make_shared<::tree::Node>(Record("c/.dovra", ::tree::UNKNOWN, "", "")), true).ok());
  // Starts as true so that the check below passes only if Take itself writes false.
  bool incomplete = true;
  auto taken = writes.Take(incomplete);
  EXPECT_FALSE(incomplete);
  // Six cases plus "c/.dovra" make 7; the second write of "a/b.bin" adds no entry.
  EXPECT_EQ(taken.size(), cases.size() + 1);
  ASSERT_TRUE(taken.contains("c/.dovra"));
  EXPECT_EQ(taken.Find("c/.dovra")->type(), ::tree::LEAF);
  EXPECT_FALSE(writes.LoadNode(ctx, "a/b.bin")) << "the records are handed over once";
}

// The transfer workers record at once, and a path may be written twice (a
// retry): each path keeps its last record, also across a read in between.
TEST(FirstWrites, ConcurrentWritersKeepTheLastRecordOfEachPath) {
  constexpr int kWriters = 4, kPaths = 300;
  FirstWrites writes;
  const rt::Context ctx = rt::Background();
  // Each writer has its own folder, so no two threads share a path and the last record of each is
  // settled by its own thread's order.
  auto path = [](int w, int i) { return "w" + std::to_string(w) + "/f" + std::to_string(i); };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the thread runs; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (const char* etag : {"first", "second"}) {
        for (int i = 0; i < kPaths; ++i) {
          EXPECT_TRUE(writes.CreateNode(ctx, std::make_shared<::tree::Node>(Record(path(w, i), ::tree::LEAF, etag, "")), true).ok());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto read = writes.LoadNode(ctx, path(1, 7));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->etag(), "second");
  ASSERT_TRUE(writes.CreateNode(ctx, std::make_shared<::tree::Node>(Record(path(1, 7), ::tree::LEAF, "third", "")), true).ok());
  bool incomplete = true;
  auto taken = writes.Take(incomplete);
  EXPECT_FALSE(incomplete);
  // 4 × 300 = 1200 paths, though 2401 records were written: two per path and the third one for
  // path(1, 7).
  ASSERT_EQ(taken.size(), static_cast<size_t>(kWriters * kPaths));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPaths; ++i) {
      auto got = taken.Find(path(w, i));
      ASSERT_TRUE(got) << path(w, i);
      EXPECT_EQ(got->etag(), w == 1 && i == 7 ? "third" : "second") << path(w, i);
    }
  }
}

// Many records, past the size of one block, and one larger than a block:
// each is found under its key, and the keys come each once.
TEST(WrittenNodes, ManyRecordsAreFoundUnderTheirKeys) {
  constexpr int kRecords = 20000;
  WrittenNodes nodes;
  // Spreads the files over folders d0 to d96; i is also in the file name, so the keys stay unique.
  auto key = [](int i) { return "d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".bin"; };
  for (int i = 0; i < kRecords; ++i) nodes.Put(key(i), Record("ignored", ::tree::LEAF, "e" + std::to_string(i), ""));
  // 300 << 10 is 307200 bytes, more than the 262144 of one block, so this record cannot fit in a
  // block of the usual size.
  const std::string big(300 << 10, 'x');
  nodes.Put("big", Record("", ::tree::LEAF, big, ""));
  // The new record is longer than the one with ETag "e5" that it replaces, so it cannot simply be
  // written over the old bytes.
  nodes.Put(key(5), Record("", ::tree::LEAF, "replaced-by-a-longer-etag", ""));
  ASSERT_EQ(nodes.size(), static_cast<size_t>(kRecords + 1));
  for (int i = 0; i < kRecords; ++i) {
    auto got = nodes.Find(key(i));
    ASSERT_TRUE(got) << key(i);
    // The records went in with the path "ignored"; the key has to take its place.
    EXPECT_EQ(got->path(), key(i));
    EXPECT_EQ(got->etag(), i == 5 ? "replaced-by-a-longer-etag" : "e" + std::to_string(i)) << key(i);
    EXPECT_EQ(got->size(), 1234);
  }
  ASSERT_TRUE(nodes.Find("big"));
  EXPECT_EQ(nodes.Find("big")->etag(), big);
  EXPECT_FALSE(nodes.Find("d1")) << "a folder of keys is no key";
  // This is key(1), "d1/f1.bin", without its last letter: a prefix of a key must not match.
  EXPECT_FALSE(nodes.contains("d1/f1.bi"));
  auto keys = nodes.Keys();
  ASSERT_EQ(keys.size(), nodes.size());
  // Sorting brings equal keys together, so adjacent_find reaching the end proves there are no
  // duplicates.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

// A packed tree gives back each record the tree held, metadata included,
// under its clean path (the root's under ""), leaves metadata nodes out, and
// names the folders reached through folders that hold no identity file.
TEST(FirstTree, PacksEveryRecordAndNamesTheFoldersWithoutIdentityFile) {
  EXPECT_EQ(FirstTree::Pack(nullptr), nullptr);
  auto tree = merger::NewTree();
  auto add = [](const merger::TreeNodePtr& parent, ::tree::Node rec) {
    auto n = merger::NewTreeNode(rec);
    parent->AddChild(n);
    return n;
  };
  auto a = add(tree, Record("a", ::tree::COLLECTION, "", "01234567-89ab-cdef-0123-456789abcdef"));
  // This identity file keeps "a" out of the bare folders; it does not count for the root above it.
  add(a, Record("a/.dovra", ::tree::LEAF, "0123456789abcdef0123456789abcdef", ""));
  ::tree::Node withMeta = Record("a/x.bin", ::tree::LEAF, "0123456789ABCDEF0123456789ABCDEF-2", "");
  (*withMeta.mutable_metastore())["name"] = "\"x.bin\"";
  add(a, withMeta);
  auto b = add(tree, Record("b", ::tree::COLLECTION, "", "not-a-uuid"));
  add(b, Record("b/c", ::tree::COLLECTION, "", ""));
  ::tree::Node meta = Record("b/meta", ::tree::UNKNOWN, "", "");
  meta.set_type(merger::NodeType_METADATA);
  add(b, meta);
  auto packed = FirstTree::Pack(tree);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->BareFolders(), (std::vector<std::string>{"", "b", "b/c"}));
  // The root, "a", its two files, "b" and "b/c"; the metadata node is not counted.
  EXPECT_EQ(packed->Nodes().size(), 6u);
  EXPECT_FALSE(packed->Nodes().contains("b/meta"));
  for (const std::string key : {"", "a", "a/.dovra", "a/x.bin", "b", "b/c"}) {
    auto node = key.empty() ? tree : tree->ChildByPath(key);
    ASSERT_TRUE(node) << key;
    ::tree::Node want = *node->GetNode();
    // A record comes back with its key as path, so the expected copy gets the same, "" for the
    // root.
    want.set_path(key);
    auto got = packed->Nodes().Find(key);
    ASSERT_TRUE(got) << key;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want)) << key << ": " << got->ShortDebugString();
  }
  // With no written records, whatever the view returns comes from the packed tree.
  FirstView view(packed, WrittenNodes{});
  const rt::Context ctx = rt::Background();
  auto root = view.LoadNode(ctx, "/");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->path(), "");
  auto file = view.LoadNode(ctx, "/a/x.bin");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->metastore().at("name"), "\"x.bin\"");
  EXPECT_FALSE(view.LoadNode(ctx, "b/meta"));
}

// The view hands the capture the tree's records and the written ones in one
// walk order, each path once, a written record in place of the tree's.
TEST(FirstView, WalksTreeAndWrittenRecordsMergedInWalkOrder) {
  auto tree = merger::NewTree();
  auto add = [](const merger::TreeNodePtr& parent, const std::string& path, ::tree::NodeType type) {
    auto n = merger::NewTreeNode(Record(path, type, type == ::tree::LEAF ? "tree" : "", ""));
    parent->AddChild(n);
    return n;
  };
  auto a = add(tree, "a", ::tree::COLLECTION);
  add(a, "a/x.bin", ::tree::LEAF);
  // '-' sorts before '/', so plain order of whole paths would put "a-b" ahead of "a/x.bin". Walk
  // order compares name by name and finishes everything below "a" first.
  auto ab = add(tree, "a-b", ::tree::COLLECTION);
  add(ab, "a-b/y.bin", ::tree::LEAF);
  add(tree, "b", ::tree::COLLECTION);
  WrittenNodes written;
  // Put in out of order on purpose. "a/x.bin" is also in the tree and tests the overlay, while "c"
  // and what is below it exist only as written records.
  for (std::string p : {"b/new.bin", "a-b/.dovra", "a/.dovra", "a/x.bin", "c/d/e.bin", "c", "c/d"}) {
    const bool file = p.ends_with(".bin") || p.ends_with(".dovra");
    written.Put(p, Record(p, file ? ::tree::LEAF : ::tree::COLLECTION, "written", ""));
  }
  FirstView view(FirstTree::Pack(tree), std::move(written));
  std::vector<std::string> walked;
  std::map<std::string, std::string> etags;
  rt::Error err = view.Walk(
      [&](const std::string& path, const model::NodePtr& n, const rt::Error& e) {
        // A failed ASSERT leaves only this callback, and the walk goes on with the next node.
        ASSERT_TRUE(n && e.ok()) << path;
        EXPECT_EQ(n->path(), path);
        walked.push_back(path);
        etags[path] = n->etag();
      },
      "/", true);
  ASSERT_TRUE(err.ok()) << err.Message();
  // The tree has 5 nodes below its root and 7 records were written, one path in common: 5 + 7 - 1
  // = 11. The root itself is not reported.
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "a/.dovra", "a/x.bin", "a-b", "a-b/.dovra", "a-b/y.bin", "b", "b/new.bin", "c", "c/d",
                                              "c/d/e.bin"}));
  EXPECT_EQ(etags["a/x.bin"], "written");
  EXPECT_EQ(etags["a-b/y.bin"], "tree");
}

}  // namespace
}  // namespace tulvo::task

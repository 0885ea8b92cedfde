/*
 * Exercises the in-memory tree database through its public calls: loading, creating, moving and
 * deleting nodes, walking, JSON capture and change events. Helpers build nodes and databases and
 * flatten results into path lists, so a test states its expected content as plain strings. Many
 * expectations depend on list order: the root first, then nodes in the order they were created.
 * The watch tests run readers on their own threads, because a change can wait for a watcher to
 * take its event, and they join those threads before looking at what was collected.
 */
#include "common/sync/endpoints/memory/memdb.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/proto/plainjson/plainjson.h"
#include "tests/testutil/status.h"

namespace tulvo::memory {
namespace {

namespace fs = std::filesystem;

// The defaults give a leaf with empty uuid and etag, so N("f") is enough where only the path
// matters.
model::NodePtr N(std::string path, ::tree::NodeType type = ::tree::LEAF, std::string uuid = {}, std::string etag = {}) {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(std::move(path));
  n->set_type(type);
  n->set_uuid(std::move(uuid));
  n->set_etag(std::move(etag));
  return n;
}

// Folders go in before files, each group in the order given. DB({"a", "ab"}, {"a/b"}) therefore
// lists as /, a, ab, a/b, and the expected lists in the tests count on that.
std::shared_ptr<MemDB> DB(std::initializer_list<std::string> folders, std::initializer_list<std::string> files) {
  auto db = NewMemDB();
  for (const auto& p : folders) EXPECT_OK(db->CreateNode({}, N(p, ::tree::COLLECTION), false));
  for (const auto& p : files) EXPECT_OK(db->CreateNode({}, N(p), false));
  return db;
}

// Keeps the database's own list order. Sorting here would hide the ordering that several tests
// check.
std::vector<std::string> Paths(const std::shared_ptr<MemDB>& db) {
  std::vector<std::string> out;
  for (const auto& n : db->Nodes()) out.push_back(n->path());
  return out;
}

// Collects what Walk delivers, in delivery order. The ASSERT inside the callback returns only from
// the callback, so an absent node skips its entry and the walk goes on; the test still fails.
std::vector<std::string> Walked(MemDB& db, const std::string& root, bool recursive) {
  std::vector<std::string> out;
  EXPECT_OK(db.Walk([&](const std::string& p, const model::NodePtr& n, const rt::Error& err) {
    EXPECT_OK(err);
    ASSERT_TRUE(n);
    EXPECT_EQ(p, n->path());
    out.push_back(p);
  }, root, recursive));
  return out;
}

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable string and not a literal.
    std::string t = (fs::temp_directory_path() / "memdb-test-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(MemDB, NewHoldsTheRootAndDeclaresItself) {
  auto db = NewMemDB();
  auto root = db->LoadNode({}, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->type(), ::tree::COLLECTION);
  EXPECT_EQ((*root)->uuid(), "root");
  // The root counts as a folder, which is why a new database reports one folder and no files.
  EXPECT_EQ(db->Stats(), "Snapshot contains 0 files and 1 folders");
  EXPECT_EQ(db->String(), "Folder\t'/' (root)\n");

  db->SetTestPathURI("left");
  db->AddIgnore(".dovra");
  const auto info = db->GetEndpointInfo();
  EXPECT_EQ(info.URI, "memdb://left");
  EXPECT_TRUE(info.RequiresFoldersRescan);
  EXPECT_FALSE(info.IsAsynchronous);
  EXPECT_FALSE(info.RequiresNormalization);
  EXPECT_EQ(info.Ignores, std::vector<std::string>{".dovra"});
}

TEST(MemDB, LoadNodeNormalisesAndHandsOutCopies) {
  const std::string composed = "caf\xC3\xA9";    // é as one code point
  const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
  // Two files are stored with different spellings of the same accented letter. Each lookup below
  // uses the other spelling, and the result has to carry the path as it was stored.
  auto db = DB({}, {composed + "/x", decomposed});
  auto a = db->LoadNode({}, decomposed + "/x");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->path(), composed + "/x");
  auto b = db->LoadNode({}, composed);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->path(), decomposed);

  auto missing = db->LoadNode({}, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Node not found");
  EXPECT_TRUE(rt::IsNotExist(missing.error()));

  // Neither the node given to CreateNode nor the one handed back is the stored one.
  auto given = N("f", ::tree::LEAF, "u", "e1");
  ASSERT_OK(db->CreateNode({}, given, false));
  given->set_etag("changed-by-caller");
  auto loaded = db->LoadNode({}, "f");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->etag(), "e1");
  (*loaded)->set_etag("changed-again");
  // The lookup by uuid still sees e1, so the set_etag on the loaded node has touched only the
  // caller's copy.
  EXPECT_EQ(db->FindByUuid("u")->etag(), "e1");
  EXPECT_EQ(db->FindByHash("e1")->path(), "f");
  EXPECT_EQ(db->FindByHash("changed-again"), nullptr);
  EXPECT_NE(db->CreateNode({}, nullptr, false), rt::Error{}) << "an absent node is refused, not dereferenced";
}

TEST(MemDB, DeleteAndMoveTakeWholeBranchesOnly) {
  auto db = DB({"a", "ab"}, {"a/b", "ab/c"});
  ASSERT_OK(db->MoveNode({}, "a", "x"));
  // Moving a takes a/b along as x/b but leaves ab and ab/c alone: a shared first letter does not
  // make a branch. The moved nodes keep their places in the list.
  EXPECT_EQ(Paths(db), (std::vector<std::string>{"/", "x", "ab", "x/b", "ab/c"}));
  ASSERT_OK(db->MoveNode({}, "missing", "y")) << "moving nothing succeeds";
  ASSERT_OK(db->DeleteNode({}, "x"));
  EXPECT_EQ(Paths(db), (std::vector<std::string>{"/", "ab", "ab/c"}));
  ASSERT_OK(db->DeleteNode({}, "missing"));
  // An empty path matches no node, so neither this delete nor the move after it touches the root.
  // The count below confirms it: the file ab/c, and the folders / and ab.
  ASSERT_OK(db->DeleteNode({}, ""));
  ASSERT_OK(db->MoveNode({}, "", "y"));
  EXPECT_EQ(db->Stats(), "Snapshot contains 1 files and 2 folders");
  // Duplicates are kept: creating a path twice gives two nodes.
  ASSERT_OK(db->CreateNode({}, N("ab/c"), false));
  // The four nodes are /, ab and ab/c twice.
  EXPECT_EQ(db->Len(), 4u);
}

TEST(MemDB, WalkFiltersByBranchAndDepth) {
  // The list order is /, a, a/b, ab, a1, z, a/b/c, ab/f, top. Each expected result below is a
  // subsequence of it.
  auto db = DB({"a", "a/b", "ab", "a1", "z"}, {"a/b/c", "ab/f", "top"});
  // Without recursion a walk yields the root of the walk and its direct children, so "a" gives a
  // and a/b but not a/b/c. A leading or trailing slash makes no difference, and an unknown root
  // yields nothing without being an error.
  struct Case {
    std::string root;
    bool recursive;
    std::vector<std::string> want;
  } cases[] = {
      {"/", false, {"/", "a", "ab", "a1", "z", "top"}},
      {"", true, {"/", "a", "a/b", "ab", "a1", "z", "a/b/c", "ab/f", "top"}},
      // A branch is the folder and what lies below it, not every path that
      // merely starts with the same letters.
      {"a", true, {"a", "a/b", "a/b/c"}},
      {"a/", false, {"a", "a/b"}},
      {"/a", false, {"a", "a/b"}},
      {"a/b", true, {"a/b", "a/b/c"}},
      {"missing", true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Walked(*db, c.root, c.recursive), c.want) << c.root << " " << c.recursive;
}

TEST(MemDB, WalkDeliversFoldersBeforeTheirContent) {
  // After these moves the list holds m/x/y before m and m/x: a walk in plain
  // list order would hand the engine children whose folder it has not seen.
  auto db = DB({"x", "m"}, {"x/y"});
  // Moving x rewrites its entries where they stand, so m/x ends up ahead of its new parent m. Only
  // the walk puts the parent first.
  ASSERT_OK(db->MoveNode({}, "x", "m/x"));
  EXPECT_EQ(Paths(db), (std::vector<std::string>{"/", "m/x", "m", "m/x/y"}));
  EXPECT_EQ(Walked(*db, "/", true), (std::vector<std::string>{"/", "m", "m/x", "m/x/y"}));
  EXPECT_EQ(Walked(*db, "m", true), (std::vector<std::string>{"m", "m/x", "m/x/y"}));
}

TEST(MemDB, JSONRoundTripsInThePlainForm) {
  TempDir dir;
  const std::string file = dir.path + "/capture.json";
  auto db = NewMemDB();
  auto f = N("a/f.txt", ::tree::LEAF, "u-f", "0cc175b9c0f1b6a831c399e269772661");
  f->set_size(1);
  f->set_mtime(1700000000);
  (*f->mutable_metastore())["name"] = "\"f.txt\"";
  ASSERT_OK(db->CreateNode({}, N("a", ::tree::COLLECTION, "u-a"), false));
  ASSERT_OK(db->CreateNode({}, f, false));
  ASSERT_OK(db->ToJSON(file));

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // Unset fields are left out: the folders show no Size, MTime or Etag. The MetaStore value is
  // itself JSON text, so its quotes appear escaped.
  EXPECT_EQ(text.str(),
            R"([{"Uuid":"root","Path":"/","Type":2},{"Uuid":"u-a","Path":"a","Type":2},)"
            R"({"Uuid":"u-f","Path":"a/f.txt","Type":1,"Size":1,"MTime":1700000000,)"
            R"("Etag":"0cc175b9c0f1b6a831c399e269772661","MetaStore":{"name":"\"f.txt\""}}])");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file is expected to have mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  auto back = NewMemDB();
  // This node is absent from the file. The length of 3 below shows that loading replaces the list
  // instead of adding to it.
  ASSERT_OK(back->CreateNode({}, N("stale"), false));
  ASSERT_OK(back->FromJSON(file));
  EXPECT_EQ(back->String(), db->String());
  ASSERT_EQ(back->Len(), 3u);
  // Index 2 is the file, after the root and the folder a. Comparing the serialised forms covers
  // all the fields that form writes.
  EXPECT_EQ(plainjson::ToPlainJSONString(*back->Nodes()[2]), plainjson::ToPlainJSONString(*f));

  // A fresh MemDB round-trips too, and writing replaces a longer file.
  ASSERT_OK(NewMemDB()->ToJSON(file));
  ASSERT_OK(back->FromJSON(file));
  EXPECT_EQ(Paths(back), std::vector<std::string>{"/"});
}

TEST(MemDB, FromJSONRejectsBadInputAndKeepsTheList) {
  TempDir dir;
  struct Case {
    std::string name, text;
  } cases[] = {
      {"syntax", "[{"},
      {"object", R"({"Path":"a"})"},
      {"null entry", R"([{"Path":"a"},null])"},
      {"wrong field type", R"([{"Path":5}])"},
  };
  auto db = DB({"keep"}, {});
  for (const auto& c : cases) {
    const std::string file = dir.path + "/bad.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before FromJSON opens it.
    std::ofstream(file) << c.text;
    EXPECT_FALSE(db->FromJSON(file).ok()) << c.name;
    EXPECT_EQ(Paths(db), (std::vector<std::string>{"/", "keep"})) << c.name;
  }
  EXPECT_FALSE(db->FromJSON(dir.path + "/missing.json").ok());
  EXPECT_FALSE(db->ToJSON(dir.path + "/no/such/folder.json").ok());
}

// Blocks until n events have come or the watch ends. It can return fewer than n, so callers check
// the size before indexing.
std::vector<model::EventInfo> Take(const std::shared_ptr<model::WatchObject>& w, size_t n) {
  std::vector<model::EventInfo> out;
  while (out.size() < n) {
    auto ev = w->NextEvent();
    if (!ev) break;
    out.push_back(std::move(*ev));
  }
  return out;
}

TEST(MemDBWatch, EveryWatcherGetsEveryChange) {
  auto db = DB({"a"}, {"a/b"});
  auto w1 = db->Watch("");
  auto w2 = db->Watch("");
  ASSERT_TRUE(w1 && w2);
  rt::Chan<DBEvent> raw(0);
  db->RegisterEventChannel(raw);

  std::vector<model::EventInfo> got1, got2;
  std::vector<DBEvent> gotRaw;
  // The readers start before the first change. Making the changes on this thread with nobody
  // reading could block it for good.
  std::thread r1([&] { got1 = Take(*w1, 3); });
  std::thread r2([&] { got2 = Take(*w2, 3); });
  std::thread r3([&] {
    for (int i = 0; i < 3; ++i) gotRaw.push_back(*raw.Recv());
  });
  ASSERT_OK(db->CreateNode({}, N("n", ::tree::COLLECTION), false));
  ASSERT_OK(db->MoveNode({}, "a", "c"));
  ASSERT_OK(db->DeleteNode({}, "c"));
  // The joins make the vectors filled by the reader threads visible here and let the checks below
  // read them without a lock.
  r1.join();
  r2.join();
  r3.join();

  for (const auto* got : {&got1, &got2}) {
    ASSERT_EQ(got->size(), 3u);
    const auto& create = (*got)[0];
    EXPECT_EQ(create.Type, "ObjectCreated");
    EXPECT_EQ(create.Path, "n");
    EXPECT_TRUE(create.Folder);
    EXPECT_EQ(create.Source, std::static_pointer_cast<model::PathSyncSource>(db));
    EXPECT_FALSE(create.Time.empty());
    EXPECT_TRUE(create.Etag.empty());
    const auto& move = (*got)[1];
    EXPECT_EQ(move.Type, "NodeMoved");
    EXPECT_EQ(move.Path, "c");
    ASSERT_TRUE(move.MoveSource && move.MoveTarget) << "the engine reads both nodes of a move";
    EXPECT_EQ(move.MoveSource->path(), "a");
    EXPECT_EQ(move.MoveTarget->path(), "c");
    EXPECT_TRUE(move.Folder);
    const auto& del = (*got)[2];
    EXPECT_EQ(del.Type, "ObjectRemoved");
    // Deleting c also removes c/b, yet there is one event for the whole branch.
    EXPECT_EQ(del.Path, "c") << "the removed branch itself, not its last node";
  }
  ASSERT_EQ(gotRaw.size(), 3u);
  EXPECT_EQ(gotRaw[0].Type, "Create");
  EXPECT_EQ(gotRaw[0].Target, "n");
  EXPECT_EQ(gotRaw[1].Type, "Moved");
  EXPECT_EQ(gotRaw[1].Source, "a");
  EXPECT_EQ(gotRaw[1].Target, "c");
  EXPECT_EQ(gotRaw[2].Type, "Delete");
  EXPECT_EQ(gotRaw[2].Source, "c");
  (*w1)->Close();
  (*w2)->Close();
  raw.Close();
}

TEST(MemDBWatch, AFinishedWatchNeverHoldsUpChanges) {
  auto db = NewMemDB();
  auto stopped = *db->Watch("");
  auto live = *db->Watch("");
  // The first change waits for `stopped`, which nobody reads, until its
  // owner ends it; then the change completes and reaches `live` as well.
  std::thread writer([&] {
    EXPECT_OK(db->CreateNode({}, N("one"), false));
    EXPECT_OK(db->CreateNode({}, N("two"), false));
  });
  std::thread reader([&] {
    auto got = Take(live, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Path, "one");
    EXPECT_EQ(got[1].Path, "two");
  });
  // Ending the unread watch is what lets the writer get past its first change. Without it the join
  // below could wait forever.
  stopped->Close();
  writer.join();
  reader.join();
  EXPECT_FALSE(stopped->NextEvent()) << "the stopped watch's events channel is closed";

  // A closed raw channel is dropped too.
  rt::Chan<DBEvent> raw(0);
  db->RegisterEventChannel(raw);
  raw.Close();
  std::thread r([&] { EXPECT_EQ(Take(live, 1).size(), 1u); });
  // The raw channel is registered but already closed, so this delete has to complete and still
  // reach the live watch.
  EXPECT_OK(db->DeleteNode({}, "one"));
  r.join();
  live->Close();
}

TEST(MemDBWatch, DestroyingTheMemDBEndsItsWatches) {
  auto db = NewMemDB();
  auto w = *db->Watch("");
  // This drops the test's only reference. If the watch kept the database alive, NextEvent below
  // would have nothing to end it and would block.
  db.reset();
  EXPECT_FALSE(w->NextEvent()) << "the watch ended with its endpoint";
}

TEST(MemDBWatch, ConcurrentChangesAllArriveInChangeOrder) {
  auto db = NewMemDB();
  auto w = *db->Watch("");
  // Five writers with 40 creations each make 200 events, the number the reader waits for.
  constexpr int kThreads = 5, kEach = 40;
  std::vector<model::EventInfo> got;
  std::thread reader([&] { got = Take(w, kThreads * kEach); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_OK(db->CreateNode({}, N(fmt::format("t{}/{}", t, i)), false));
        // Loading right after creating mixes reads with other threads' changes and checks that a
        // node is visible as soon as CreateNode returns.
        EXPECT_TRUE(db->LoadNode({}, fmt::format("t{}/{}", t, i)));
      }
    });
  }
  for (auto& th : writers) th.join();
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  // Each writer's own changes arrive in the order it made them, and the
  // events follow the list order.
  const auto nodes = db->Nodes();
  // Node 0 is the root, which was there before the watch, so event i belongs to node i + 1.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Path, nodes[i + 1]->path());
  w->Close();
}

}  // namespace
}  // namespace tulvo::memory

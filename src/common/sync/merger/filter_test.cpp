#include <gtest/gtest.h>

#include "common/sync/merger/move.h"
#include "common/sync/merger/patch.h"
#include "common/sync/merger/test_util.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/testutil/status.h"

namespace tulvo::merger {
namespace {

using testing::Internals;

model::EventInfo Event(const std::string& path, const std::string& type) {
  model::EventInfo e;
  e.Path = path;
  e.Type = type;
  return e;
}

// A watcher's raw change: no node yet, the filters look it up.
OperationPtr Raw(OperationType t, const std::string& path) {
  return NewOperation(t, Event(path, t == OpDelete ? model::EventRemove : model::EventCreate));
}

struct Filed {
  std::string type, ref, origin;
  friend bool operator==(const Filed&, const Filed&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Filed& f) { return os << "{" << f.type << " " << f.ref << " from " << f.origin << "}"; }
};

std::vector<Filed> Ops(const PatchPtr& p) {
  std::vector<Filed> out;
  for (const auto& o : p->OperationsByType({})) out.push_back({String(o->Type()), o->GetRefPath(), o->IsTypeMove() ? o->GetMoveOriginPath() : ""});
  return out;
}

kit::FileOpts Uuid(const std::string& u) { return {.uuid = u}; }

TEST(Filter, RenameContentChangeVanishedAndRescan) {
  auto source = kit::New({.checksums = true, .requiresFoldersRescan = true});
  auto target = kit::New({});
  ASSERT_OK(target->PutFile("a/x.txt", "hello", Uuid("U1")));
  ASSERT_OK(target->PutFile("b/y.txt", "old", Uuid("U2")));
  ASSERT_OK(source->PutFile("a/z.txt", "hello", Uuid("U1")));  // renamed, same uuid
  ASSERT_OK(source->PutFile("b/y.txt", "new", Uuid("U2")));    // rewritten in place
  ASSERT_OK(source->Mkdir("newdir", "F1"));                     // reported without its content
  ASSERT_OK(source->PutFile("newdir/f1.txt", "1", Uuid("N1")));
  ASSERT_OK(source->PutFile("newdir/skip.tmp", "t", Uuid("N2")));
  ASSERT_OK(source->PutFile("newdir/sub/f2.txt", "2", Uuid("N3")));

  auto p = NewPatch(source, target, {.MoveDetection = true});
  for (auto [t, path] : std::vector<std::pair<OperationType, std::string>>{{OpDelete, "a/x.txt"},
                                                                           {OpCreateFile, "a/z.txt"},
                                                                           {OpDelete, "b/y.txt"},
                                                                           {OpCreateFile, "b/y.txt"},
                                                                           {OpCreateFile, "gone.txt"},
                                                                           {OpDelete, "gone.txt"},
                                                                           {OpCreateFolder, "newdir"}}) {
    p->Enqueue(Raw(t, path));
  }
  p->Filter(rt::Background(), {"**/*.tmp"});
  p->FilterToTarget(rt::Background());  // the target shows none of it yet: everything stays

  EXPECT_EQ(Ops(p), (std::vector<Filed>{
                        {"MoveFile", "a/z.txt", "a/x.txt"},
                        {"UpdateFile", "b/y.txt", ""},
                        {"CreateFolder", "newdir", ""},
                        {"CreateFile", "newdir/f1.txt", ""},
                        {"CreateFolder", "newdir/sub", ""},
                        {"CreateFile", "newdir/sub/f2.txt", ""},
                    }));
  auto update = p->OperationsByType({OpUpdateFile}).at(0);
  EXPECT_EQ(update->GetNode()->etag(), kit::ETag("new")) << "the update carries the new content";
  auto move = p->OperationsByType({OpMoveFile}).at(0);
  EXPECT_EQ(move->GetNode()->uuid(), "U1");
  for (const auto& o : p->OperationsByType({OpCreateFile})) {
    EXPECT_TRUE(o->IsScanEvent()) << o->GetRefPath();
    EXPECT_EQ(o->GetPatch(), p);
  }
  EXPECT_EQ(target->Node("a/x.txt")->path(), "a/x.txt") << "the target's own records are untouched";
}

TEST(Filter, FileMovesByUuid) {
  struct Case {
    std::string name;
    std::string targetPath, targetContent;
    std::string sourcePath, sourceContent;
    std::vector<Filed> want;
  } cases[] = {
      {"rename", "a/x.txt", "same", "a/y.txt", "same", {{"MoveFile", "a/y.txt", "a/x.txt"}}},
      // The update is filed at a/x.txt, beside the move; walks point it at the file's new place.
      {"rename and rewrite", "a/x.txt", "v1", "a/y.txt", "v2", {{"MoveFile", "a/y.txt", "a/x.txt"}, {"UpdateFile", "a/y.txt", ""}}},
      {"same path, same content", "a/x.txt", "v1", "a/x.txt", "v1", {}},
      {"same path, new content", "a/x.txt", "v1", "a/x.txt", "v2", {{"UpdateFile", "a/x.txt", ""}}},
  };
  for (const auto& c : cases) {
    auto source = kit::New({});
    auto target = kit::New({});
    ASSERT_OK(target->PutFile(c.targetPath, c.targetContent, Uuid("U")));
    ASSERT_OK(source->PutFile(c.sourcePath, c.sourceContent, Uuid("U")));
    auto p = NewPatch(source, target, {.MoveDetection = true});
    p->Enqueue(Raw(OpDelete, c.targetPath));
    p->Enqueue(Raw(OpCreateFile, c.sourcePath));
    p->Filter(rt::Background());
    EXPECT_EQ(Ops(p), c.want) << c.name;
    for (const auto& o : p->OperationsByType({OpUpdateFile})) {
      EXPECT_EQ(p->Root()->ChildByPath(c.targetPath)->DataOperation(), o) << c.name;
      EXPECT_EQ(o->GetNode()->etag(), kit::ETag(c.sourceContent)) << c.name;
    }
  }
}

TEST(Filter, FileMovesByContent) {
  auto source = kit::New({});
  auto target = kit::New({});
  for (const char* p : {"x/1/a.txt", "y/a.txt"}) ASSERT_OK(target->PutFile(p, "same", Uuid("")));
  for (const char* p : {"x/2/a.txt", "z/a.txt"}) ASSERT_OK(source->PutFile(p, "same", Uuid("")));
  auto p = NewPatch(source, target, {.MoveDetection = true});
  for (const char* d : {"x/1/a.txt", "y/a.txt"}) p->Enqueue(Raw(OpDelete, d));
  for (const char* c : {"z/a.txt", "x/2/a.txt"}) p->Enqueue(Raw(OpCreateFile, c));
  p->Filter(rt::Background());
  EXPECT_EQ(Ops(p), (std::vector<Filed>{{"MoveFile", "x/2/a.txt", "x/1/a.txt"}, {"MoveFile", "z/a.txt", "y/a.txt"}}))
      << "the deeper deletion chooses first, and takes the closer creation";
}

TEST(Filter, EmptyETagsNeverPair) {
  auto source = kit::New({});
  auto target = kit::New({});
  ASSERT_OK(target->PutFile("old/a.bin", "one", {.etag = "", .uuid = ""}));
  ASSERT_OK(source->PutFile("new/b.bin", "two", {.etag = "", .uuid = ""}));
  auto p = NewPatch(source, target, {.MoveDetection = true});
  p->Enqueue(Raw(OpDelete, "old/a.bin"));
  p->Enqueue(Raw(OpCreateFile, "new/b.bin"));
  p->Filter(rt::Background());
  EXPECT_EQ(Ops(p), (std::vector<Filed>{{"CreateFile", "new/b.bin", ""}, {"Delete", "old/a.bin", ""}}));
}

TEST(Filter, CreationClaimedByUuidIsNotPairedAgain) {
  auto source = kit::New({});
  auto target = kit::New({});
  ASSERT_OK(target->PutFile("a/1.txt", "same", Uuid("T1")));
  ASSERT_OK(target->PutFile("b/2.txt", "same", Uuid("U")));
  ASSERT_OK(source->PutFile("c/2.txt", "same", Uuid("U")));
  auto p = NewPatch(source, target, {.MoveDetection = true});
  p->Enqueue(Raw(OpDelete, "a/1.txt"));  // sorts first: becomes a content candidate of c/2.txt
  p->Enqueue(Raw(OpDelete, "b/2.txt"));  // then claims c/2.txt by uuid
  p->Enqueue(Raw(OpCreateFile, "c/2.txt"));
  p->Filter(rt::Background());
  EXPECT_EQ(Ops(p), (std::vector<Filed>{{"Delete", "a/1.txt", ""}, {"MoveFile", "c/2.txt", "b/2.txt"}}));
}

TEST(Filter, FolderMoveByUuid) {
  auto source = kit::New({});
  auto target = kit::New({});
  ASSERT_OK(target->Mkdir("a", "F"));
  ASSERT_OK(target->Mkdir("keep", ""));
  ASSERT_OK(source->Mkdir("b", "F"));
  ASSERT_OK(source->Mkdir("other", ""));
  auto p = NewPatch(source, target, {.MoveDetection = true});
  p->Enqueue(Raw(OpDelete, "a"));
  p->Enqueue(Raw(OpCreateFolder, "b"));
  p->Enqueue(Raw(OpDelete, "keep"));
  p->Enqueue(Raw(OpCreateFolder, "other"));  // empty uuids are not the same folder
  p->Filter(rt::Background());
  EXPECT_EQ(Ops(p), (std::vector<Filed>{{"MoveFolder", "b", "a"}, {"Delete", "keep", ""}, {"CreateFolder", "other", ""}}));
  EXPECT_NE(p->Root()->ChildByPath("a")->PathOperation(), nullptr) << "filed at its origin";
}

TEST(Filter, TargetPreloadAboveTwentyDeletions) {
  for (int n : {20, 21}) {
    auto source = kit::New({});
    auto target = kit::New({.cachedBranches = true});
    auto p = NewPatch(source, target, {.MoveDetection = true});
    for (int i = 0; i < n; ++i) {
      const std::string path = "d/f" + std::to_string(i) + ".txt";
      ASSERT_OK(target->PutFile(path, "content " + std::to_string(i)));
      p->Enqueue(Raw(OpDelete, path));
    }
    target->ResetCounters();
    p->Filter(rt::Background());
    EXPECT_EQ(p->Size(), n) << "every deletion stays";
    if (n == 20) {
      EXPECT_EQ(target->Count("GetCachedBranches"), 0);
      EXPECT_EQ(target->Count("LoadNode"), 2 * n) << "one lookup per deletion in each move detection";
    } else {
      EXPECT_EQ(target->Count("GetCachedBranches"), 1);
      EXPECT_EQ(target->Count("LoadNode"), 0) << "all lookups read the preloaded branch";
    }
  }
}

TEST(Filter, RescanOnlyWhenAskedFor) {
  struct Case {
    bool requiresRescan;
    bool noRescan;
    bool scanEvent;
    size_t want;
  } cases[] = {{true, false, false, 3}, {true, true, false, 1}, {false, false, false, 1}, {true, false, true, 1}};
  for (const auto& c : cases) {
    auto source = kit::New({.requiresFoldersRescan = c.requiresRescan});
    auto target = kit::New({});
    ASSERT_OK(source->PutFile("n/a.txt", "a"));
    ASSERT_OK(source->PutFile("n/b/c.txt", "c"));
    auto p = NewPatch(source, target, {.MoveDetection = false, .NoRescan = c.noRescan});
    auto node = source->Node("n");
    p->Enqueue(c.scanEvent ? NewOperation(OpCreateFolder, model::NodeToEventInfo(rt::Background(), "n", node, model::EventCreate), node)
                           : NewOperation(OpCreateFolder, Event("n", model::EventCreate), node));
    p->Filter(rt::Background(), {"**/b"});
    EXPECT_EQ(p->Size(), static_cast<int>(c.want)) << c.requiresRescan << c.noRescan << c.scanEvent;
  }
}

TEST(Filter, CreationsGetChecksumsUuidRefreshAndFreshFolderUuids) {
  auto source = kit::New({.checksums = true, .uuidFolders = true});
  auto target = kit::New({});
  ASSERT_OK(source->PutFile("f.txt", "content", {.etag = "", .uuid = ""}));
  ASSERT_OK(source->PutFile("d/.dovra", "F", {.uuid = ""}));
  ASSERT_OK(source->Mkdir("one", "DUP"));
  ASSERT_OK(source->Mkdir("two", "DUP"));
  auto p = NewPatch(source, target, {.MoveDetection = true});
  for (const char* f : {"f.txt", "d/.dovra"}) p->Enqueue(Raw(OpCreateFile, f));
  p->Enqueue(Raw(OpCreateFolder, "two"));
  p->Filter(rt::Background());
  ASSERT_EQ(Internals::RefreshUUIDs(*p).size(), 1u);
  EXPECT_EQ(Internals::RefreshUUIDs(*p).begin()->first, "f.txt") << "a .dovra file without uuid is not refreshed";
  auto created = p->OperationsByType({OpCreateFile});
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1]->GetNode()->etag(), kit::ETag("content"));
  auto folder = p->OperationsByType({OpCreateFolder}).at(0);
  EXPECT_NE(folder->GetNode()->uuid(), "DUP");
  EXPECT_FALSE(folder->GetNode()->uuid().empty());
  EXPECT_EQ(source->Node("two")->uuid(), folder->GetNode()->uuid()) << "the source folder got the fresh uuid";
  EXPECT_EQ(source->Node("one")->uuid(), "DUP");
}

TEST(Filter, PruneBelowDeletedFolders) {
  auto source = kit::New({});
  auto target = kit::New({});
  auto folderNode = std::make_shared<::tree::Node>();
  folderNode->set_path("d");
  folderNode->set_type(::tree::COLLECTION);
  auto fileNode = std::make_shared<::tree::Node>();
  fileNode->set_path("d/x.txt");
  fileNode->set_type(::tree::LEAF);
  auto p = NewPatch(source, target);
  p->Enqueue(NewOperation(OpDelete, Event("d", model::EventRemove), folderNode));
  p->Enqueue(NewOperation(OpCreateFile, Event("d/x.txt", model::EventCreate), fileNode));
  auto fileDel = std::make_shared<::tree::Node>(*fileNode);
  fileDel->set_path("e.txt");
  p->Enqueue(NewOperation(OpDelete, Event("e.txt", model::EventRemove), fileDel));
  p->Filter(rt::Background());
  EXPECT_EQ(Ops(p), (std::vector<Filed>{{"Delete", "d", ""}, {"Delete", "e.txt", ""}}));
}

TEST(Move, Closeness) {
  struct Case {
    std::string from, to;
    int64_t want;
    int depth;
  } cases[] = {
      {"a/b/c.txt", "a/d/c.txt", 11, 3},
      {"x/c.txt", "a/b/c.txt", 6, 2},
      {"x/1/a.txt", "x/2/a.txt", 11, 3},
      {"x/1/a.txt", "z/a.txt", 6, 3},
      {"a/x.txt", "a/y.txt", 6, 2},
      {"p/q.txt", "p/q.txt", std::numeric_limits<int64_t>::max(), 2},
      {"/top.txt/", "/top.txt/", std::numeric_limits<int64_t>::max(), 1},
  };
  for (const auto& c : cases) {
    Move m;
    m.deleteOp = Raw(OpDelete, c.from);
    m.createOp = Raw(OpCreateFile, c.to);
    m.prepare();
    EXPECT_EQ(m.similarity, c.want) << c.from << " -> " << c.to;
    EXPECT_EQ(m.depth, c.depth) << c.from;
  }
  Move m;
  m.deleteOp = Raw(OpDelete, "a/x.txt");
  m.createOp = Raw(OpCreateFile, "b/x.txt");
  EXPECT_TRUE(m.SameBase());
  std::vector<std::string> s{"a", "b", "c"};
  reverseStringSlice(s);
  EXPECT_EQ(s, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(Move, SortClosestMovesPairsEachSideOnce) {
  auto move = [](const std::string& from, const std::string& to) {
    auto m = std::make_shared<Move>();
    m->deleteOp = Raw(OpDelete, from);
    m->createOp = Raw(OpCreateFile, to);
    return m;
  };
  auto pairs = [](const std::vector<MovePtr>& moves) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& m : moves) out.insert({m->source, m->target});
    return out;
  };
  // Two deletions competing for two creations.
  auto got = sortClosestMoves({move("y/a.txt", "z/a.txt"), move("y/a.txt", "x/2/a.txt"), move("x/1/a.txt", "z/a.txt"),
                               move("x/1/a.txt", "x/2/a.txt")});
  EXPECT_EQ(pairs(got), (std::set<std::pair<std::string, std::string>>{{"x/1/a.txt", "x/2/a.txt"}, {"y/a.txt", "z/a.txt"}}));

  // One creation, two deletions: the deeper one takes it, the other gets none.
  got = sortClosestMoves({move("b.txt", "n/b.txt"), move("m/n/b.txt", "n/b.txt")});
  EXPECT_EQ(pairs(got), (std::set<std::pair<std::string, std::string>>{{"m/n/b.txt", "n/b.txt"}}));
  EXPECT_TRUE(sortClosestMoves({}).empty());
}

}  // namespace
}  // namespace tulvo::merger

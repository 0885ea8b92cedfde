/*
 * Runs the folder endpoint against real temporary folders and checks what is on disk as well as
 * what the calls return. Most tests lay out a tree, open a client on it, run one operation, then
 * compare files, error kinds and, with a RecordingTarget attached, the operations mirrored into
 * the snapshot. Written content takes its name on Close, so a user's interference is staged
 * between the write and the Close, or while a source read is held. Handle tests read
 * /proc/self/fd, which ties them to Linux. The switch that forces the component walk outlives a
 * client, so its test resets it.
 */
#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/filesystem/basefs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log/memory.h"
#include "common/proto/tree/node.h"
#include "common/sync/endpoints/filesystem/test_util.h"
#include "common/sync/endpoints/snapshot/snapshot.h"
#include "common/sync/merger/patch.h"
#include "common/sync/proc/processor.h"
#include "rt/io.h"
#include "rt/path.h"
#include "rt/uuid.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/fakes/fsfault/fsfault.h"
#include "tests/testutil/logcapture.h"
#include "tests/testutil/status.h"

namespace tulvo::filesystem {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Shared by the tests that cancel nothing. A test that needs a cancelled context derives its own
// from this one with rt::WithCancel, so the shared context stays usable for the tests after it.
const rt::Context bg = rt::Background();

// Gives the error as text, empty on success, so that a test can compare it in one line. It leaves
// the writer open on purpose: the target keeps its old content until the test calls Close itself,
// and several tests act in that gap.
std::string WriteAll(const model::WriterOn& w, std::string_view data) {
  auto r = rt::WriteString(*w.out, data);
  return !r.err.ok() ? r.err.String() : "";
}

// ---- construction ---------------------------------------------------------

TEST(NewFSClient, RootAndEndpointInfo) {
  TempDir d;
  auto c = MustClient(d.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RootPath, d.path());  // absolute stays absolute
  auto info = c->GetEndpointInfo();
  EXPECT_EQ(info.URI, "fs://" + d.path());
  EXPECT_FALSE(info.RequiresNormalization);
  EXPECT_TRUE(info.RequiresFoldersRescan);
  EXPECT_FALSE(info.IsAsynchronous);
  EXPECT_EQ(info.EchoTime.count(), 0);
  EXPECT_TRUE(info.Ignores.empty());

  // The URI keeps the root as given; the root itself is cleaned.
  auto t = MustClient(d.path() + "/");
  EXPECT_EQ(t->RootPath, d.path());
  EXPECT_EQ(t->GetEndpointInfo().URI, "fs://" + d.path() + "/");
}

// A root must exist and be a folder. A missing one keeps its not-found kind, so a caller can tell
// it from a root that is there but unusable; a plain file gets the general message. An empty root
// is refused for syncing, since it would otherwise mean the whole disk, and is accepted only with
// the browse option, where it becomes "/".
TEST(NewFSClient, RefusesRootsItCannotUse) {
  TempDir d;
  WriteText(d / "file", "x");
  auto missing = NewFSClient(d / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(rt::IsNotExist(missing.error())) << missing.error().String();

  auto file = NewFSClient(d / "file", {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "Cannot stat root folder " + (d / "file") + "!");

  auto empty = NewFSClient("", {});
  ASSERT_FALSE(empty);
  // The message quotes the root as given, so an empty root leaves nothing between the space and
  // the exclamation mark.
  EXPECT_EQ(empty.error().Message(), "Cannot stat root folder !");

  // Browsing may start from the top of the disk.
  auto browse = NewFSClient("", model::EndpointOptions{true, {}});
  ASSERT_TRUE(browse) << browse.error().String();
  EXPECT_EQ((*browse)->RootPath, "/");
}

// ---- loading --------------------------------------------------------------

TEST(LoadNode, FolderIdentityFileIsCreatedOnceAndKept) {
  TempDir d;
  auto c = MustClient(d.path());
  // Opening the client must not write anything yet; the identity file may come only with the first
  // load of the folder. Without this check the test could not tell which of the two made it.
  ASSERT_FALSE(Exists(d / ".dovra"));
  auto first = c->LoadNode(bg, "/");
  ASSERT_TRUE(first) << first.error().String();
  EXPECT_EQ((*first)->type(), ::tree::NodeType::COLLECTION);
  EXPECT_EQ((*first)->path(), "/");
  // 36 characters is the length of a UUID in its usual text form. The file must hold exactly these
  // characters, with no line break added, because the content is handed back unchanged as the
  // identifier on the next load.
  EXPECT_EQ((*first)->uuid().size(), 36u);
  EXPECT_EQ(ReadText(d / ".dovra"), (*first)->uuid());
  EXPECT_EQ((*first)->mode() & 0x80000000u, 0x80000000u) << "folder flag in the highest bit";

  // An empty path and "/" both name the root, so they must lead to the same identity file and not
  // to a second one.
  auto again = c->LoadNode(bg, "");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->uuid(), (*first)->uuid());

  // A new endpoint on the same folder (a new run) sees the same identifier.
  auto later = MustClient(d.path())->LoadNode(bg, "/");
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)->uuid(), (*first)->uuid());
}

// The content of an identity file is not trimmed or checked for form. The trailing line break
// stays part of the identifier, which matters because the checksum of the file and the identifier
// in the node have to describe the same bytes.
TEST(LoadNode, IdentityFileContentIsTakenAsIs) {
  TempDir d;
  WriteText(d / "a/.dovra", "0b9c5f34-5e0c-4f5d-9d2a-3d3e7a1f0c11\n");
  auto n = MustClient(d.path())->LoadNode(bg, "a");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->uuid(), "0b9c5f34-5e0c-4f5d-9d2a-3d3e7a1f0c11\n");

  // The bytes 0xff and 0xfe never occur in UTF-8. A protobuf string field must hold valid UTF-8,
  // so the load has to fail here and not when the node is serialised somewhere else.
  WriteText(d / "b/.dovra", std::string("\xff\xfe", 2));
  auto bad = MustClient(d.path())->LoadNode(bg, "b");
  EXPECT_FALSE(bad) << "an identifier that is not UTF-8 cannot travel in a node";
}

// With the browse option a folder without an identity file gets a new identifier at each load, and
// none is stored. Callers must not use such an identifier to recognise the folder later: two loads
// in a row already disagree.
TEST(LoadNode, BrowseOnlyWritesNothing) {
  TempDir d;
  std::filesystem::create_directory(d / "sub");
  auto c = MustClient(d.path(), model::EndpointOptions{true, {}});
  auto a = c->LoadNode(bg, "sub");
  auto b = c->LoadNode(bg, "sub");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->uuid().size(), 36u);
  EXPECT_NE((*a)->uuid(), (*b)->uuid());
  EXPECT_THAT(ListTree(d.path()), ElementsAre("sub"));
}

// Pins each field of a file's node at once. The time is set by hand to a whole second because
// nodes carry seconds, the etag is the MD5 of "hello", and the mode holds only the permission
// bits, without the highest bit that marks a folder. A file has no identifier of its own.
TEST(LoadNode, FileNode) {
  TempDir d;
  WriteText(d / "docs/a.txt", "hello");
  SetMTime(d / "docs/a.txt", 1600000000);
  ::chmod((d / "docs/a.txt").c_str(), 0640);
  auto n = MustClient(d.path())->LoadNode(bg, "docs/a.txt");
  ASSERT_TRUE(n) << n.error().String();
  EXPECT_EQ((*n)->path(), "docs/a.txt");
  EXPECT_EQ((*n)->type(), ::tree::NodeType::LEAF);
  EXPECT_EQ((*n)->etag(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ((*n)->size(), 5);
  EXPECT_EQ((*n)->mtime(), 1600000000);
  EXPECT_EQ((*n)->mode(), 0640);
  EXPECT_TRUE((*n)->uuid().empty());
}

TEST(LoadNode, MissingPathsAreNotFound) {
  TempDir d;
  // A real file next to the root makes the case meaningful: "../<sibling>/secret" exists on disk,
  // so a not-found answer proves that the path was kept inside the root and not merely that
  // nothing was there.
  auto sibling = d.path() + "-sibling";
  std::filesystem::create_directory(sibling);
  WriteText(sibling + "/secret", "x");
  auto c = MustClient(d.path());
  for (std::string p : std::vector<std::string>{"nope", "a/b/c", "../" + std::filesystem::path(sibling).filename().string() + "/secret", "../../etc/passwd"}) {
    auto n = c->LoadNode(bg, p);
    ASSERT_FALSE(n) << p;
    EXPECT_TRUE(rt::IsNotExist(n.error())) << p;
    // The error carries its 404 twice, as the code of the RPC error and inside a JSON message with
    // id, code, status and detail. Both are checked, since callers may look at either, and the
    // detail must name the path as the caller gave it.
    auto rec = n.error().As<rt::RPCError>();
    ASSERT_TRUE(rec) << p;
    EXPECT_EQ(rec->Code, 404);
    auto j = nlohmann::json::parse(n.error().Message());
    EXPECT_EQ(j["id"], "not.found");
    EXPECT_EQ(j["code"], 404);
    EXPECT_EQ(j["status"], "Not Found");
    EXPECT_THAT(j["detail"].get<std::string>(), ::testing::HasSubstr(p));
  }
  std::filesystem::remove_all(sibling);
}

// Walks take the stored checksum of a file whose size and modification
// second match; a single load (a change, or a check before a change lands)
// always reads the content, so a same-size rewrite within the second is seen.
TEST(LoadNode, ChecksumFromReferenceStoreOnlyWhenSizeAndTimeMatch) {
  TempDir d;
  WriteText(d / "f", "content");
  SetMTime(d / "f", 1700000000);
  auto c = MustClient(d.path());
  // One stored entry and whether a walk may take its etag. "content" has 7 bytes, so size 7 with
  // second 1700000000 matches; 1699999999 or size 8 does not, and an empty etag is no checksum at
  // all even when size and time agree.
  struct Case {
    const char* name;
    int64_t size;
    int64_t mtime;
    std::string etag;
    bool taken;
  };
  const std::string real = model::StringContentToETag("content");
  // Each row puts a fresh store on the same client, so nothing remembered from the row before can
  // decide the result. The walk is expected to give the stored etag only in the first row, while
  // LoadNode gives the real one in all of them.
  for (const Case& k : {Case{"match", 7, 1700000000, "stored-etag", true}, Case{"one second off", 7, 1699999999, "stored-etag", false},
                        Case{"other size", 8, 1700000000, "stored-etag", false}, Case{"empty etag", 7, 1700000000, "", false}}) {
    auto store = std::make_shared<RecordingTarget>();
    ::tree::Node known;
    known.set_path("f");
    known.set_size(k.size);
    known.set_mtime(k.mtime);
    known.set_etag(k.etag);
    store->Know(known);
    c->SetRefHashStore(store);
    std::string walked;
    ASSERT_TRUE(c->Walk(
                     [&](const std::string&, const model::NodePtr& node, const rt::Error&) {
                       if (node && node->path() == "f") walked = node->etag();
                     },
                     "/", true)
                    .ok());
    EXPECT_EQ(walked, k.taken ? k.etag : real) << k.name;
    auto n = c->LoadNode(bg, "f");
    ASSERT_TRUE(n) << k.name;
    EXPECT_EQ((*n)->etag(), real) << k.name;
  }
  // Taking the store away must leave the client working on its own; the load then reads the file
  // as before.
  c->SetRefHashStore(nullptr);
  EXPECT_EQ((*c->LoadNode(bg, "f"))->etag(), real);
}

// A walk over files of which only some match the store: the matching ones
// take the stored checksum, the others are read, and the walk still hands
// every entry on once, folders before what they hold, files in walk order.
TEST(LoadNode, WalkMixesStoredAndReadChecksumsInWalkOrder) {
  TempDir d;
  // The store acts as the reference. 17 of the 50 files have an index divisible by 3 and are
  // unknown to it, 6 more have one divisible by 5 and are known with a wrong size, and the other
  // 27 must come back with their stored etag.
  auto store = std::make_shared<RecordingTarget>();
  std::map<std::string, std::string> want;
  for (int i = 0; i < 50; ++i) {
    const std::string name = fmt::format("d{}/f{:02}", i % 2, i);
    WriteText(d / name, "content " + std::to_string(i));
    SetMTime(d / name, 1700000000);
    want[name] = model::StringContentToETag("content " + std::to_string(i));
    if (i % 3 == 0) continue;  // unknown to the store: read
    ::tree::Node known;
    known.set_path(name);
    // "content 5" has 9 bytes, but file 5 is recorded with 10, so its etag must not be taken.
    // "content 1" also has 9 bytes and is recorded with 9, so "stored-d1/f01" is expected for it.
    known.set_size(static_cast<int64_t>(("content " + std::to_string(i)).size()) + (i % 5 == 0 ? 1 : 0));
    known.set_mtime(1700000000);
    known.set_etag("stored-" + name);
    store->Know(known);
    if (i % 5 != 0) want[name] = "stored-" + name;  // other size: read
  }
  auto c = MustClient(d.path());
  c->SetRefHashStore(store);
  std::map<std::string, std::string> got;
  std::vector<std::string> order;
  ASSERT_TRUE(c->Walk(
                   [&](const std::string& p, const model::NodePtr& node, const rt::Error& err) {
                     // The assertion only leaves the callback, not the test. A missing node is
                     // still reported with its path, and the walk goes on to the entries after it.
                     ASSERT_TRUE(node) << p << " " << err.String();
                     order.push_back(node->path());
                     if (node->path().find("/f") != std::string::npos) got[node->path()] = node->etag();
                   },
                   "/", true)
                  .ok());
  c->SetRefHashStore(nullptr);
  EXPECT_EQ(got, want);
  std::vector<std::string> files;
  for (const auto& p : order) {
    if (p.find("/f") != std::string::npos) files.push_back(p);
  }
  // The two-digit index makes path order equal to number order inside a folder, and "d0/" sorts
  // before "d1/", so sorted paths mean that reading some files and not others did not reorder the
  // result.
  EXPECT_TRUE(std::ranges::is_sorted(files)) << "files are handed on in walk order";
  for (const char* dir : {"d0", "d1"}) {
    // Checks everything handed on before the folder itself: nothing starting with "d0/" may come
    // ahead of "d0". A receiver that creates entries in the order they arrive relies on the parent
    // being there first.
    auto at = std::ranges::find(order, dir);
    ASSERT_NE(at, order.end()) << dir;
    EXPECT_TRUE(std::none_of(order.begin(), at, [&](const std::string& p) { return p.starts_with(std::string(dir) + "/"); })) << dir;
  }
}

TEST(LoadNode, ExtendedStatistics) {
  TempDir d;
  WriteText(d / "top/ten.bin", "0123456789");
  std::filesystem::create_directories(d / "top/sub");
  auto c = MustClient(d.path());
  // Both identity files must exist before the sizes are added up, or the total would depend on
  // which load came first. This load makes the one in top/sub.
  ASSERT_TRUE(c->LoadNode(bg, "top/sub"));  // gives sub its identity file
  auto n = c->LoadNode(bg, "top", true);     // and top its own
  ASSERT_TRUE(n) << n.error().String();
  int64_t files = -1, folders = -1, size = -1;
  EXPECT_OK(tree::GetMeta(**n, "RecursiveChildrenFiles", files));
  EXPECT_OK(tree::GetMeta(**n, "RecursiveChildrenFolders", folders));
  EXPECT_OK(tree::GetMeta(**n, "RecursiveChildrenSize", size));
  EXPECT_EQ(files, 1);
  EXPECT_EQ(folders, 1);
  // 10 bytes of ten.bin plus 36 for each of the two identity files make 82. The same files are
  // left out of the file count, which is 1, so the size and the count do not describe the same set
  // of entries.
  EXPECT_EQ(size, 82);
  EXPECT_EQ((*n)->size(), 82);

  // Nothing below: the counts are there, the size is the folder's own.
  std::filesystem::create_directories(d / "empty");
  // The browse option keeps the folder truly empty. A normal load would write an identity file of
  // 36 bytes into it, and there would be a size to report.
  auto e = MustClient(d.path(), model::EndpointOptions{true, {}})->LoadNode(bg, "empty", true);
  ASSERT_TRUE(e);
  EXPECT_TRUE(tree::HasMetaKey(**e, "RecursiveChildrenFiles"));
  EXPECT_TRUE(tree::HasMetaKey(**e, "RecursiveChildrenFolders"));
  // A size of nothing is left out and not stored as 0, so a reader of this metadata has to cope
  // with the key being absent although both counts are present.
  EXPECT_FALSE(tree::HasMetaKey(**e, "RecursiveChildrenSize"));
}

// Enough folders, wide and deep, for the counters to share them: the counts
// are those of a plain walk.
TEST(LoadNode, ExtendedStatisticsOfManyFolders) {
  TempDir d;
  int64_t files = 0, folders = 0, size = 0;
  // Each of the 40 branches is 5 folders deep with 1, 2, 3, 4 and 5 files, 15 in all, so the tree
  // holds 600 files in 200 folders. A file has i + f bytes; branch i adds 15 * i + 20, which comes
  // to 12500 bytes over all branches.
  for (int i = 0; i < 40; ++i) {
    std::string p = fmt::format("top/w{}", i);
    for (int depth = 0; depth < 5; ++depth, p += "/d") {
      for (int f = 0; f <= depth; ++f) {
        const std::string text(static_cast<size_t>(i + f), 'x');
        WriteText(d / fmt::format("{}/f{}", p, f), text);
        ++files;
        size += static_cast<int64_t>(text.size());
      }
      ++folders;
    }
  }
  ++folders;  // top
  std::filesystem::create_directory_symlink(d / "top/w0", d / "top/link");
  ++folders;  // a link counts as an entry that is not a file, never followed
  // The expected numbers come from the loops above, so nothing else may be written into the tree.
  // With the browse option no identity files appear and the size stays comparable.
  auto c = MustClient(d.path(), model::EndpointOptions{true, {}});
  auto n = c->LoadNode(bg, "/", true);
  ASSERT_TRUE(n) << n.error().String();
  int64_t gotFiles = -1, gotFolders = -1, gotSize = -1;
  EXPECT_OK(tree::GetMeta(**n, "RecursiveChildrenFiles", gotFiles));
  EXPECT_OK(tree::GetMeta(**n, "RecursiveChildrenFolders", gotFolders));
  EXPECT_OK(tree::GetMeta(**n, "RecursiveChildrenSize", gotSize));
  EXPECT_EQ(gotFiles, files);
  // 200 folders, top itself and the link make 202. If the link were followed, the files of w0
  // would be counted a second time and the file count and size would be off as well.
  EXPECT_EQ(gotFolders, folders);
  EXPECT_EQ(gotSize, size);
}

// Covers entries that are neither a plain file nor a folder. The rule is that a link is judged by
// where it leads: to a file, it is synced as that file; to a folder, it is refused. A named pipe
// is refused before anyone tries to read it.
TEST(LoadNode, SpecialEntriesAreErrorsNotContent) {
  TempDir d;
  WriteText(d / "real.txt", "abc");
  std::filesystem::create_directory(d / "dir");
  std::filesystem::create_symlink("real.txt", d / "link.txt");
  std::filesystem::create_directory_symlink("dir", d / "dirlink");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  auto& logs = testutil::CapturedLog();
  auto c = MustClient(d.path());
  std::map<std::string, model::NodePtr> nodes;
  std::vector<std::string> errors;
  EXPECT_OK(c->Walk(
      [&](const std::string& p, const model::NodePtr& n, const rt::Error& e) {
        // A refused entry reaches the callback as an error, without stopping the walk. The two
        // refused entries therefore give two errors, and the call as a whole still succeeds.
        if (!e.ok()) errors.push_back(e.Message());
        else nodes[p] = n;
      },
      "/", true));
  // A link to a file is synced as the file it points to.
  ASSERT_TRUE(nodes.count("link.txt"));
  EXPECT_EQ(nodes["link.txt"]->etag(), model::StringContentToETag("abc"));
  EXPECT_EQ(nodes["link.txt"]->size(), 3);
  // A pipe would block a checksum for ever; a link to a folder would show
  // an empty folder.
  EXPECT_FALSE(nodes.count("fifo"));
  EXPECT_FALSE(nodes.count("dirlink"));
  EXPECT_EQ(errors.size(), 2u);
  // Every entry left out is named in the log.
  for (const char* skipped : {"fifo", "dirlink"}) {
    EXPECT_TRUE(logs.Has("Skipping a file that cannot be synchronised\t{\"path\": \"/" + std::string(skipped) + "\"")) << skipped << "\n" << logs.Text();
  }
}

// ---- walking --------------------------------------------------------------

struct Walked {
  // What a walk handed on, split by kind: paths keep the order of arrival, nodes gives access by
  // the path passed to the callback, and errors holds the messages of entries that could not be
  // loaded.
  std::vector<std::string> paths;
  std::map<std::string, model::NodePtr> nodes;
  std::vector<std::string> errors;
};

// Collects one walk and checks the callback's contract on the way: either an error with an empty
// path and no node, or a path with its node and no error. Single failed entries end up in errors,
// while a failure of the walk itself is reported here as a test failure.
Walked WalkOf(FSClient& c, const std::string& root, bool recursive) {
  Walked w;
  rt::Error err = c.Walk(
      [&](const std::string& p, const model::NodePtr& n, const rt::Error& e) {
        if (!e.ok()) {
          EXPECT_TRUE(p.empty());
          EXPECT_FALSE(n);
          w.errors.push_back(e.Message());
          return;
        }
        w.paths.push_back(p);
        w.nodes[p] = n;
      },
      root, recursive);
  EXPECT_OK(err) << err.String();
  return w;
}

TEST(Walk, RecursiveAndOneLevel) {
  TempDir d;
  WriteText(d / "top.txt", "t");
  WriteText(d / "a/b/deep.txt", "d");
  WriteText(d / ("a/" + NewSyncTmpName()), "partial");
  // Named like a temporary file, but not one of ours: a user's file.
  WriteText(d / "a/.tmp.write.pending", "mine");
  // One more character than the writer's own form is enough to make the name a user's. Recognition
  // must cover the whole name and not just its start, or this file would silently be left out of
  // the sync.
  const std::string longer = NewSyncTmpName() + "x";
  WriteText(d / ("a/" + longer), "mine too");
  auto c = MustClient(d.path());
  ASSERT_TRUE(c->LoadNode(bg, "/"));  // as the engine does first: the root gets its identity file

  auto all = WalkOf(*c, "/", true);
  // Within a folder, entries come in byte order of their names, so the dot files lead, and a
  // folder's content follows directly after it. The file named by NewSyncTmpName is missing from
  // the list although it is on disk, and a and a/b received their identity files during the walk.
  EXPECT_THAT(all.paths, ElementsAre(".dovra", "a", "a/.dovra", "a/.tmp.write.pending", "a/" + longer, "a/b", "a/b/.dovra", "a/b/deep.txt", "top.txt"));
  EXPECT_EQ(all.nodes["a/b/deep.txt"]->path(), "a/b/deep.txt");
  EXPECT_EQ(all.nodes["a"]->type(), ::tree::NodeType::COLLECTION);
  // An identity file is an ordinary entry too, and its checksum is that of the identifier in the
  // node of its folder. The two must agree, or the other side would see a change that nobody made.
  EXPECT_EQ(all.nodes["a/.dovra"]->etag(), model::StringContentToETag(all.nodes["a"]->uuid()));

  auto below = WalkOf(*c, "a", true);
  // A walk that starts below the root leaves out the starting folder itself but still gives paths
  // relative to the root, not to the folder.
  EXPECT_THAT(below.paths, ElementsAre("a/.dovra", "a/.tmp.write.pending", "a/" + longer, "a/b", "a/b/.dovra", "a/b/deep.txt"));

  auto one = WalkOf(*c, "/", false);
  // The walk of one level passes paths with a leading slash, unlike the recursive one, while the
  // path inside the node has none in both cases. Code that compares the two forms has to bring
  // them together first.
  EXPECT_THAT(one.paths, ElementsAre("/.dovra", "/a", "/top.txt"));
  EXPECT_EQ(one.nodes["/top.txt"]->path(), "top.txt");

  rt::Error err = c->Walk([&](const std::string&, const model::NodePtr&, const rt::Error&) {}, "missing", false);
  EXPECT_FALSE(err.ok());
}

// More files in a row than the walk loads at once, a pipe (a load error)
// among them, folders between them and many small folders: every entry
// comes once, in walk order, the error where the pipe is, each file with
// its own checksum.
TEST(Walk, ManyFilesComeOnceInWalkOrderWithTheirChecksums) {
  TempDir d;
  auto c = MustClient(d.path());
  // The walk gives identity files to the folders it meets but not to the root. The root's is made
  // here, because the expected list starts with it.
  ASSERT_TRUE(c->LoadNode(bg, "/"));
  std::vector<std::string> want{".dovra"};
  std::map<std::string, std::string> content;
  for (const std::string folder : {"a", "b"}) {
    std::filesystem::create_directories(d / folder);
    want.push_back(folder);
    want.push_back(folder + "/.dovra");
    for (int i = 0; i < 600; ++i) {
      // Four digits keep name order equal to number order, so the list built here in counting
      // order is also the order of the walk. The pipe takes the place of a/f0300, and its error
      // must turn up exactly between f0299 and f0301.
      const std::string p = fmt::format("{}/f{:04}", folder, i);
      if (folder == "a" && i == 300) {
        ASSERT_EQ(::mkfifo((d / p).c_str(), 0600), 0);
        want.push_back("error");
        continue;
      }
      content[p] = fmt::format("content of {}", p);
      WriteText(d / p, content[p]);
      want.push_back(p);
    }
  }
  // Many folders of one file each: folders and files alternate in hand.
  want.insert(want.end(), {"c", "c/.dovra"});
  // Each of these folders adds three entries: itself, its identity file and its single file. With
  // the two runs of 600 before them, 2107 entries are expected, one of them the error.
  for (int i = 0; i < 300; ++i) {
    const std::string folder = fmt::format("c/d{:03}", i), p = folder + "/f";
    content[p] = fmt::format("content of {}", p);
    WriteText(d / p, content[p]);
    want.insert(want.end(), {folder, folder + "/.dovra", p});
  }
  std::vector<std::string> got;
  std::map<std::string, model::NodePtr> nodes;
  rt::Error err = c->Walk(
      [&](const std::string& p, const model::NodePtr& n, const rt::Error& e) {
        got.push_back(!e.ok() ? "error" : p);
        if (e.ok()) nodes[p] = n;
      },
      "/", true);
  ASSERT_OK(err) << err.String();
  EXPECT_EQ(got, want);
  for (const auto& [p, text] : content) {
    ASSERT_TRUE(nodes[p]) << p;
    EXPECT_EQ(nodes[p]->etag(), model::StringContentToETag(text)) << p;
    EXPECT_EQ(nodes[p]->size(), static_cast<int64_t>(text.size())) << p;
  }
}

// Counts this process's descriptors on path or on anything below it. Each entry of /proc/self/fd
// is a link to what the descriptor is open on. The slash added before comparing keeps a neighbour
// such as "x-sibling" from being counted for "x".
int OpenHandlesBelow(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and this read. With an error code the result
    // is then an empty path that matches nothing, where the other overload would throw.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target == path || target.starts_with(path + "/")) ++n;
  }
  return n;
}

// Deeper than the walk holds folders open: every level still comes, with
// its content, and the descriptors held stay bounded (the walk's and the
// layer's own few dozen), not one per level.
TEST(Walk, DeepTreesComeWholeWithFewFoldersHeld) {
  TempDir d;
  std::string p;
  std::map<std::string, std::string> content;
  // The path grows by one level a round, l0, l0/l1 and so on, with a file on each level. With 120
  // levels, one open folder per level would go well beyond the limit of 90 checked at the end.
  for (int i = 0; i < 120; ++i) {
    p += (p.empty() ? "" : "/") + fmt::format("l{}", i);
    content[p + "/f.txt"] = fmt::format("level {}", i);
    WriteText(d / (p + "/f.txt"), content[p + "/f.txt"]);
  }
  auto c = MustClient(d.path());
  std::map<std::string, model::NodePtr> nodes;
  int held = 0;
  ASSERT_TRUE(c->Walk(
                   [&](const std::string& path, const model::NodePtr& n, const rt::Error& e) {
                     ASSERT_TRUE(e.ok()) << e.String();
                     nodes[path] = n;
                     // Measured inside the callback, because the folders are open only while the
                     // walk runs. Afterwards the count must be back at 0, so the maximum has to be
                     // kept along the way.
                     held = std::max(held, OpenHandlesBelow(d.path()));
                   },
                   "/", true)
                  .ok());
  for (const auto& [path, text] : content) {
    ASSERT_TRUE(nodes[path]) << path;
    EXPECT_EQ(nodes[path]->etag(), model::StringContentToETag(text)) << path;
    const std::string folder = rt::path::Dir(path);
    ASSERT_TRUE(nodes[folder]) << folder;
    EXPECT_EQ(nodes[folder + "/.dovra"]->etag(), model::StringContentToETag(nodes[folder]->uuid())) << folder;
  }
  // A maximum of 0 would mean that the count never saw a folder the walk holds, and the upper
  // limit would then pass without proving anything.
  EXPECT_GT(held, 0);
  EXPECT_LE(held, 90);
  EXPECT_EQ(OpenHandlesBelow(d.path()), 0);
}

// Folders listed ahead of the walk, and those of the files in hand, are held
// open too: a wide tree holds at most the walk's bound of them, however loaded
// the machine (files in hand pile up when the loaders fall behind), not one
// per folder.
TEST(Walk, WideTreesComeWholeWithFewFoldersHeld) {
  TempDir d;
  std::vector<std::string> want{"w/.dovra"};
  // Twice the limit, so that holding every folder open would break it clearly. Taking the number
  // from the constant keeps the test meaningful when the limit is changed, as long as the folder
  // numbers fit the three digits that keep them in order.
  constexpr size_t kFolders = 2 * FileSystem::kWalkHeldAtMost;
  for (size_t i = 0; i < kFolders; ++i) {
    const std::string folder = fmt::format("w/d{:03}", i);
    WriteText(d / (folder + "/f"), folder);
    want.insert(want.end(), {folder, folder + "/.dovra", folder + "/f"});
  }
  auto c = MustClient(d.path());
  std::vector<std::string> got;
  int held = 0;
  ASSERT_TRUE(c->Walk(
                   [&](const std::string& path, const model::NodePtr& n, const rt::Error& e) {
                     ASSERT_TRUE(e.ok() && n) << path << " " << e.String();
                     if (path.starts_with("w/")) got.push_back(path);
                     // Counting goes through all descriptors of the process, so it is done at
                     // every twentieth entry. The folders are held over many entries in a row,
                     // which such a sample still catches.
                     if (got.size() % 20 == 0) held = std::max(held, OpenHandlesBelow(d.path()));
                   },
                   "/", true)
                  .ok());
  EXPECT_EQ(got, want);
  EXPECT_GT(held, 0);
  EXPECT_LE(held, static_cast<int>(FileSystem::kWalkHeldAtMost));
  EXPECT_EQ(OpenHandlesBelow(d.path()), 0);
}

// What a walk reads through: one entry of the folder at a time, never
// through a link on the way, and the folder it opened wherever it went.
TEST(HeldFolder, ReadsOnlyItsOwnEntries) {
  TempDir d, away;
  WriteText(d / "top.txt", "top");
  WriteText(d / "a/f.txt", "eff");
  WriteText(d / "a/b/g.txt", "gee");
  std::filesystem::create_symlink("f.txt", d / "a/link.txt");
  std::filesystem::create_directory_symlink("b", d / "a/dirlink");
  BaseFS fs(d.path());
  auto a = fs.OpenFolder("a");
  ASSERT_TRUE(a) << a.error().String();
  struct Case {
    std::string name;
    std::string content;  // empty: not found
  };
  // "../top.txt" and "b/g.txt" name files that exist, so their being not found shows that a name
  // may only mean an entry directly in the folder. A link to a file beside it is read as that
  // file, whereas "." is no entry.
  for (const Case& k : {Case{"f.txt", "eff"}, Case{"link.txt", "eff"}, Case{"../top.txt", ""}, Case{"b/g.txt", ""}, Case{"missing", ""},
                        Case{".", ""}}) {
    auto text = (*a)->ReadFile(k.name);
    if (k.content.empty()) {
      ASSERT_FALSE(text) << k.name;
      EXPECT_TRUE(rt::IsNotExist(text.error())) << k.name << ": " << text.error().String();
    } else {
      ASSERT_TRUE(text) << k.name << ": " << text.error().String();
      EXPECT_EQ(*text, k.content) << k.name;
    }
  }
  // The status belongs to the file behind the link: regular, with the 3 bytes of "eff". It has to
  // agree with what ReadFile returns for the same name.
  auto st = (*a)->Stat("link.txt");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, 3);
  auto viaLink = (*a)->Sub("dirlink");
  ASSERT_FALSE(viaLink);
  EXPECT_THAT(viaLink.error().Message(), ::testing::HasSubstr("symbolic link"));
  auto b = (*a)->Sub("b");
  ASSERT_TRUE(b);
  auto listed = (*b)->List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "g.txt");

  // The folder is moved while it is held. The handle keeps meaning the folder that was opened, so
  // listing it still gives its entries, while opening "a" anew fails because nothing has that name
  // any more.
  std::filesystem::rename(d / "a", away / "a");
  auto moved = (*a)->List();
  ASSERT_TRUE(moved);
  std::vector<std::string> names;
  for (const auto& e : *moved) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("b", "dirlink", "f.txt", "link.txt"));
  EXPECT_FALSE(fs.OpenFolder("a"));
}

// A folders-only listing takes the entry types from the listing: folders
// come with the same status as in the full listing, files and links
// (including a link to a folder) not at all.
TEST(HeldFolder, FoldersOnlyListingsMatchTheFullOnesFiltered) {
  TempDir d;
  WriteText(d / "top.txt", "top");
  WriteText(d / "a/f.txt", "eff");
  WriteText(d / "a/b/g.txt", "gee");
  WriteText(d / "a/c/h.txt", "aitch");
  std::filesystem::create_symlink("f.txt", d / "a/link.txt");
  std::filesystem::create_directory_symlink("b", d / "a/dirlink");
  ASSERT_EQ(::mkfifo((d / "a/pipe").c_str(), 0600), 0);
  BaseFS fs(d.path());
  auto a = fs.OpenFolder("a");
  ASSERT_TRUE(a) << a.error().String();
  auto full = fs.ReadDir("a");
  ASSERT_TRUE(full) << full.error().String();
  // The full listing, reduced to folders, is the expectation: only b and c qualify out of the six
  // entries of a. The file, the two links and the pipe are each a chance for the shorter listing
  // to get a type wrong.
  std::vector<FileInfo> want;
  for (const auto& e : *full)
    if (e.IsDir()) want.push_back(e);
  ASSERT_EQ(want.size(), 2u);
  // The same listing is available by path and through the held folder. Name, mode and time must
  // match the full listing for both, so callers can swap one for the other.
  for (const auto& [how, got] : {std::pair{"by path", fs.ReadDirFolders("a")}, std::pair{"held", (*a)->ListFolders()}}) {
    ASSERT_TRUE(got) << how << ": " << got.error().String();
    ASSERT_EQ(got->size(), want.size()) << how;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].name, want[i].name) << how;
      EXPECT_EQ((*got)[i].mode, want[i].mode) << how;
      EXPECT_EQ((*got)[i].modTime, want[i].modTime) << how;
    }
  }
  std::vector<std::string> walked;
  fs.WalkFolders("", [&](const std::string& path, const FileInfo* info, const rt::Error& err, const std::shared_ptr<const Folder>& in) {
    EXPECT_TRUE(err.ok()) << path << ": " << err.String();
    EXPECT_TRUE(info && info->IsDir()) << path;
    EXPECT_TRUE(in) << path;
    walked.push_back(path);
    return FileSystem::WalkAction::Continue;
  });
  // The start comes first, with an empty path, then the folders in depth order, parent before
  // child. The link to b is missing, so b is visited once and not again under another name.
  EXPECT_THAT(walked, ElementsAre("", "a", "a/b", "a/c"));
  auto missing = fs.ReadDirFolders("gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(rt::IsNotExist(missing.error())) << missing.error().String();
}

TEST(Walk, NamesThatAreNotUTF8AreSkippedAndLogged) {
  TempDir d;
  WriteText(d / "good.txt", "g");
  WriteText(d.path() + "/bad\xff.txt", "b");
  WriteText(d.path() + "/dir\xfe/inner.txt", "i");
  // The log is the only place where a skipped name shows up: no node is handed on and no error
  // either. A sink in memory is registered before the walk so that its lines can be read back.
  auto mem = std::make_shared<log::MemoryWriteSyncer>();
  log::Init();
  log::RegisterWriteSyncer(mem);
  auto c = MustClient(d.path());
  auto w = WalkOf(*c, "/", true);
  // Neither the bad file nor the bad folder appears. No ".dovra" is listed either, because the
  // root was not loaded before this walk.
  EXPECT_THAT(w.paths, ElementsAre("good.txt"));
  EXPECT_TRUE(w.errors.empty());
  auto text = mem->Text();
  EXPECT_THAT(text, ::testing::HasSubstr("not valid UTF-8"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("inner.txt"))) << "what is below a skipped folder is not visited";
  EXPECT_FALSE(Exists(d.path() + "/dir\xfe/.dovra"));
}

TEST(ExistingFolders, FindsCopiedIdentities) {
  TempDir d;
  WriteText(d / "a/x/f.txt", "f");
  auto c = MustClient(d.path());
  // Besides finding nothing, this first call leaves identity files in a and a/x. The copy made
  // next takes them along, and that is how two folders come to share an identifier.
  auto none = c->ExistingFolders(bg);
  EXPECT_OK(none.err);
  EXPECT_THAT(none.folders, IsEmpty());

  // A user copies a folder together with its identity files.
  std::filesystem::copy(d / "a", d / "copy", std::filesystem::copy_options::recursive);
  auto dup = c->ExistingFolders(bg);
  ASSERT_EQ(dup.folders.size(), 2u);  // a and a/x, each twice
  std::string uuidA = ReadText(d / "a/.dovra");
  ASSERT_TRUE(dup.folders.count(uuidA));
  std::vector<std::string> paths;
  for (auto& n : dup.folders[uuidA]) paths.push_back(n->path());
  EXPECT_THAT(paths, ElementsAre("a", "copy"));

  // The engine hands the copy a fresh identifier.
  auto copy = *c->LoadNode(bg, "copy");
  copy->set_uuid(rt::NewUUID());
  auto res = c->UpdateFolderUuid(bg, copy);
  EXPECT_OK(res.err);
  EXPECT_EQ(res.node, copy);
  EXPECT_EQ(ReadText(d / "copy/.dovra"), copy->uuid());
  // Only the identifier of copy itself was replaced. The folder x inside it still shares its
  // identifier with a/x, so one group is left; each copied subfolder needs its own update.
  EXPECT_EQ(c->ExistingFolders(bg).folders.size(), 1u);  // a/x and copy/x remain
}

// Replacing an identity means removing the old file and then writing the new one. Here there is no
// old file to remove, so the call fails and stops before the write; the folder must not end up
// with an identifier the caller was told had failed.
TEST(UpdateFolderUuid, WritesNothingWhenTheOldFileCannotBeRemoved) {
  TempDir d;
  std::filesystem::create_directory(d / "plain");
  auto c = MustClient(d.path());
  auto n = std::make_shared<::tree::Node>();
  n->set_path("plain");
  n->set_uuid(rt::NewUUID());
  auto res = c->UpdateFolderUuid(bg, n);
  EXPECT_FALSE(res.err.ok());
  EXPECT_FALSE(Exists(d / "plain/.dovra"));
}

// ---- writing --------------------------------------------------------------

TEST(GetWriterOn, ContentAppearsOnlyOnClose) {
  TempDir d;
  WriteText(d / "docs/a.txt", "old");
  auto c = MustClient(d.path());
  // The size is the 11 bytes of "new content". Other tests pass 0 and still write content, so 0
  // sets no limit; a real size is one the content must not go beyond.
  auto w = c->GetWriterOn(bg, "docs/a.txt", 11);
  ASSERT_TRUE(w) << w.error().String();
  EXPECT_FALSE(w->writeDone);
  EXPECT_FALSE(w->writeErr);
  EXPECT_EQ(WriteAll(*w, "new content"), "");
  EXPECT_EQ(ReadText(d / "docs/a.txt"), "old");
  // Before Close the new content lies in a temporary file in the same folder, which sorts ahead of
  // a.txt because of its leading dot. After Close only a.txt may be left, now with the new
  // content.
  auto pending = ListTree(d / "docs");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1], "a.txt");
  EXPECT_TRUE(IsSyncTmpName(pending[0])) << pending[0];
  EXPECT_OK(w->out->Close());
  EXPECT_EQ(ReadText(d / "docs/a.txt"), "new content");
  EXPECT_THAT(ListTree(d.path()), ElementsAre("docs", "docs/a.txt"));

  // A new file in the root.
  auto n = c->GetWriterOn(bg, "fresh.bin", 0);
  ASSERT_TRUE(n);
  WriteAll(*n, "x");
  EXPECT_OK(n->out->Close());
  EXPECT_EQ(ReadText(d / "fresh.bin"), "x");
}

TEST(GetWriterOn, CancelledOrAbandonedWritesLeaveTheOldContent) {
  TempDir d;
  WriteText(d / "a.txt", "old");
  auto c = MustClient(d.path());
  {
    auto cc = rt::WithCancel(bg);
    auto w = c->GetWriterOn(cc.ctx, "a.txt", 0);
    ASSERT_TRUE(w);
    WriteAll(*w, "half of the new");
    // The cancel comes after the content was written and before Close, the last moment at which it
    // can still count. Close must report it and drop the temporary file, not put half a file in
    // place.
    cc.cancel();
    rt::Error e = w->out->Close();
    EXPECT_EQ(e, rt::ErrCanceled());
  }
  EXPECT_EQ(ReadText(d / "a.txt"), "old");
  EXPECT_THAT(ListTree(d.path()), ElementsAre("a.txt"));
  {
    // The writer goes out of scope without a Close. That counts as giving up, so its temporary
    // file is removed and nothing reaches the target, the same as after a cancel.
    auto w = c->GetWriterOn(bg, "a.txt", 0);
    ASSERT_TRUE(w);
    WriteAll(*w, "never closed");
  }
  EXPECT_EQ(ReadText(d / "a.txt"), "old");
  EXPECT_THAT(ListTree(d.path()), ElementsAre("a.txt"));

  // A retry starts before the failed attempt is dropped: dropping it leaves
  // the retry's temporary file alone.
  auto failed = c->GetWriterOn(bg, "a.txt", 0);
  ASSERT_TRUE(failed);
  WriteAll(*failed, "broken");
  // The second writer for the same name opens while the first one is still alive. Each has a
  // temporary file of its own, so writing to the failed one and then dropping it cannot touch what
  // the retry has collected.
  auto retry = c->GetWriterOn(bg, "a.txt", 0);
  ASSERT_TRUE(retry);
  WriteAll(*failed, " and more");
  failed = {};
  WriteAll(*retry, "retried");
  EXPECT_OK(retry->out->Close());
  EXPECT_EQ(ReadText(d / "a.txt"), "retried");
}

// A source that sends more than it listed changed since it was read: the
// write fails as one no retry can make good, and the old content stays.
TEST(GetWriterOn, MoreThanTheListedSizeFailsAsASourceChange) {
  TempDir d;
  WriteText(d / "a.txt", "old");
  auto c = MustClient(d.path());
  auto w = c->GetWriterOn(bg, "a.txt", 5);
  ASSERT_TRUE(w);
  WriteAll(*w, "longer than listed");
  rt::Error e = w->out->Close();
  // 18 bytes were sent where 5 were listed. The kind of the error matters more than its text:
  // callers use it to tell that the source must be read again, since sending the same content once
  // more would fail the same way.
  EXPECT_TRUE(model::IsSourceChanged(e)) << e.Message();
  EXPECT_EQ(e.Message(), "cannot write a.txt: the source sent more than the 5 bytes it listed");
  EXPECT_EQ(ReadText(d / "a.txt"), "old");
  EXPECT_THAT(ListTree(d.path()), ElementsAre("a.txt"));
}

// What a write finds when its content lands: a user may have changed the
// target since the write was decided. Only what the write expected is ever
// replaced; anything else stays, and the write says the target changed.
TEST(GetWriterOn, ReplacesOnlyWhatTheWriteExpected) {
  const std::string sent = "sent by the other side";
  // Builds an expectation from plain contents. absent means that nothing may be at the path; each
  // content becomes its size and checksum, and a target matching any one of them may be replaced.
  auto expect = [](bool absent, std::vector<std::string> contents) {
    model::ExpectedTarget e;
    e.absent = absent;
    for (const auto& c : contents) e.contents.push_back({static_cast<int64_t>(c.size()), model::StringContentToETag(c)});
    return e;
  };
  struct Row {
    const char* name;
    std::optional<std::string> before;                     // the target when the write starts
    model::ExpectedTarget expected;
    // Runs after all content was written and before Close. An empty function stands for a user who
    // did nothing.
    std::function<void(const std::string& path)> meanwhile;  // the user, before the content lands
    bool replaced;
  };
  const std::vector<Row> rows = {
      {"a new file where nothing is", std::nullopt, expect(true, {}), nullptr, true},
      {"a new file where the user made one meanwhile", std::nullopt, expect(true, {}),
       [](const std::string& p) { WriteText(p, "the user's new file"); }, false},
      {"a new file where the user made a folder meanwhile", std::nullopt, expect(true, {}),
       [](const std::string& p) { std::filesystem::create_directory(p); }, false},
      {"a new file where the user made a link meanwhile", std::nullopt, expect(true, {}),
       [](const std::string& p) { std::filesystem::create_symlink("elsewhere", p); }, false},
      {"an update over the expected file", "old", expect(false, {"old"}), nullptr, true},
      {"an update over a file the user edited meanwhile", "old", expect(false, {"old"}),
       [](const std::string& p) { WriteText(p, "the user's edit"); }, false},
      {"an update over a same-size edit of the same second", "old", expect(false, {"old"}),
       [](const std::string& p) {
         struct stat st {};
         ::stat(p.c_str(), &st);
         // "new" has the 3 bytes of "old", and the second of the modification time is put back
         // afterwards. Size and time then look untouched, and only reading the content shows that
         // the user changed the file.
         WriteText(p, "new");
         SetMTime(p, st.st_mtim.tv_sec);
       },
       false},
      {"an update over a file the user replaced by another", "old", expect(false, {"old"}),
       [](const std::string& p) {
         WriteText(p + ".tmp", "old");  // same content, but another file: still the expected content
         std::filesystem::rename(p + ".tmp", p);
       },
       true},
      {"an update of a file the user deleted meanwhile", "old", expect(false, {"old"}),
       [](const std::string& p) { std::filesystem::remove(p); }, false},
      {"an update where the user wrote the same content meanwhile", "old", expect(false, {"old", sent}),
       [&](const std::string& p) { WriteText(p, sent); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    if (row.before) WriteText(d / "f.txt", *row.before);
    auto c = MustClient(d.path());
    auto snap = std::make_shared<RecordingTarget>();
    c->SetUpdateSnapshot(snap);
    auto w = c->GetWriterOn(model::WithExpectedTarget(bg, row.expected), "f.txt", static_cast<int64_t>(sent.size()));
    ASSERT_TRUE(w) << w.error().String();
    EXPECT_EQ(WriteAll(*w, sent), "");
    if (row.meanwhile) row.meanwhile(d / "f.txt");
    // Looks at the entry itself and not through a link. The link in one of the rows points to
    // nothing, so a plain stat would report an empty place where the user's link has to be kept.
    const auto lstatOf = [&] {
      struct stat st {};
      return ::lstat((d / "f.txt").c_str(), &st) == 0 ? std::optional<struct stat>(st) : std::nullopt;
    };
    // Taken after the user's change and right before Close, so this is the state that a refused
    // write must leave behind, down to the inode. An equal inode shows that the entry was not
    // replaced by a copy with the same content.
    const auto userHad = lstatOf();
    const std::string userContent = userHad && S_ISREG(userHad->st_mode) ? ReadText(d / "f.txt") : "";
    rt::Error err = w->out->Close();
    if (row.replaced) {
      EXPECT_TRUE(err.ok()) << err.String();
      EXPECT_EQ(ReadText(d / "f.txt"), sent);
      ASSERT_EQ(snap->Created().size(), 1u);
      EXPECT_EQ(snap->Created()[0].etag(), model::StringContentToETag(sent));
    } else {
      EXPECT_TRUE(model::IsTargetChanged(err)) << err.String();
      const auto now = lstatOf();
      EXPECT_EQ(now.has_value(), userHad.has_value());
      if (now && userHad) {
        EXPECT_EQ(now->st_ino, userHad->st_ino) << "the user's entry stays in place";
        if (S_ISREG(now->st_mode)) {
          EXPECT_EQ(ReadText(d / "f.txt"), userContent);
        }
      }
      EXPECT_TRUE(snap->Created().empty()) << "the snapshot keeps what it knew";
    }
    // Whether the write was accepted or refused, its temporary file must be gone. The check runs
    // for all rows for that reason.
    for (const auto& e : ListTree(d.path())) EXPECT_FALSE(IsSyncTmpName(rt::path::Base(e))) << e;
  }
}

// A time after which every file written gets a later time: the file
// system's clock runs up to a tick behind.
rt::Time PastTheFileClock(const std::string& probe) {
  // The moment is taken first and the probe is then rewritten until its time lies after it. Files
  // written before the call therefore count as old and those written afterwards as new, without a
  // fixed sleep. After 10 seconds the test fails instead of waiting on.
  const rt::Time t = rt::Now();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    WriteText(probe, "probe");
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0 && rt::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)) > t) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the file clock never passed " << rt::FormatRFC3339Nano(t);
      break;
    }
  }
  std::filesystem::remove(probe);
  return t;
}

// A folder's delete decided at some time keeps what changed below the
// folder since (with the folders leading to it) and says the target changed.
TEST(DeleteNode, AFolderDeleteKeepsWhatChangedBelowItSinceTheDecision) {
  struct Row {
    const char* name;
    std::function<void(const std::string& root)> meanwhile;
    // Paths relative to the folder d. After an edit of sub/b.txt, sub and sub/b.txt stay, while
    // a.txt and sub/c.txt are deleted although the delete as a whole reports a changed target.
    std::vector<std::string> left;  // below the folder, empty: the folder is gone
  };
  const std::vector<Row> rows = {
      {"nothing changed", nullptr, {}},
      {"a file edited", [](const std::string& r) { WriteText(r + "/d/sub/b.txt", "edited"); }, {"sub", "sub/b.txt"}},
      {"a file moved in", [](const std::string& r) { std::filesystem::rename(r + "/outside.txt", r + "/d/m.txt"); }, {"m.txt"}},
      {"a new folder", [](const std::string& r) { WriteText(r + "/d/new/n.txt", "n"); }, {"new", "new/n.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    const std::string root = t.path();
    WriteText(root + "/d/a.txt", "a");
    WriteText(root + "/d/sub/b.txt", "b");
    WriteText(root + "/d/sub/c.txt", "c");
    WriteText(root + "/outside.txt", "o");
    auto c = MustClient(root);
    model::ExpectedTarget e;
    e.keepChangedAfter = PastTheFileClock(root + "/probe");
    if (row.meanwhile) row.meanwhile(root);
    rt::Error err = c->DeleteNode(model::WithExpectedTarget(bg, e), "d");
    if (row.left.empty()) {
      EXPECT_TRUE(err.ok()) << err.String();
      EXPECT_FALSE(std::filesystem::exists(root + "/d"));
    } else {
      EXPECT_TRUE(model::IsTargetChanged(err)) << err.String();
      EXPECT_EQ(ListTree(root + "/d"), row.left);
    }
    for (const auto& p : ListTree(root)) EXPECT_FALSE(IsSyncTmpName(rt::path::Base(p))) << p;
  }
}

// The entry accepted is checked again once it is swapped out: a change that
// lands while it is examined is never removed.
TEST(RenameIfUnchanged, ChangesDuringTheCheckAreKept) {
  struct Row {
    const char* name;
    // Runs inside the check and then lets it return true. The check has thus accepted an entry
    // that is no longer the one in place, and the rename has to notice that by itself.
    std::function<void(const std::string& path)> during;
    bool renamed;
  };
  for (const Row& row : {Row{"unchanged", nullptr, true},
                         Row{"rewritten in place", [](const std::string& p) { WriteText(p, "rewritten in place"); }, false},
                         Row{"replaced by another file",
                             [](const std::string& p) {
                               WriteText(p + ".new", "replaced");
                               std::filesystem::rename(p + ".new", p);
                             },
                             false},
                         Row{"removed", [](const std::string& p) { std::filesystem::remove(p); }, false}}) {
    SCOPED_TRACE(row.name);
    TempDir d;
    WriteText(d / "t.txt", "user");
    WriteText(d / "new.txt", "incoming");
    BaseFS fs(d.path());
    int asked = 0;
    // The false passed here says that an empty place is not acceptable. The result has three
    // outcomes to keep apart: an error, true for renamed, and false for a target that was not what
    // the check had accepted, which is not an error.
    auto r = fs.RenameIfUnchanged("new.txt", "t.txt", false, [&](File&, const FileInfo& info) {
      ++asked;
      EXPECT_EQ(info.size, 4);
      if (row.during) row.during(d / "t.txt");
      return true;
    });
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(*r, row.renamed);
    if (row.renamed) {
      EXPECT_THAT(ListTree(d.path()), ElementsAre("t.txt"));
      EXPECT_EQ(ReadText(d / "t.txt"), "incoming");
    } else {
      EXPECT_EQ(ReadText(d / "new.txt"), "incoming") << "the incoming file is left for the caller";
      if (Exists(d / "t.txt")) {
        EXPECT_NE(ReadText(d / "t.txt"), "incoming");
      }
    }
  }
  // Refused without asking: a link, or something where nothing may be.
  TempDir d;
  WriteText(d / "new.txt", "incoming");
  WriteText(d / "t.txt", "user");
  std::filesystem::create_symlink("t.txt", d / "l.txt");
  BaseFS fs(d.path());
  auto never = [](File&, const FileInfo&) {
    ADD_FAILURE() << "not to be asked";
    return true;
  };
  // The refused calls come first because they leave new.txt in place for the next one; the
  // accepted rename to free.txt uses it up. With true an empty place is acceptable, and then there
  // is no entry to ask about, so the check is not called there either.
  EXPECT_EQ(fs.RenameIfUnchanged("new.txt", "l.txt", true, never), rt::Result<bool>(false));
  EXPECT_EQ(fs.RenameIfUnchanged("new.txt", "gone.txt", false, never), rt::Result<bool>(false));
  EXPECT_EQ(fs.RenameIfUnchanged("new.txt", "free.txt", true, never), rt::Result<bool>(true));
  EXPECT_TRUE(std::filesystem::is_symlink(d / "l.txt"));
  EXPECT_EQ(ReadText(d / "t.txt"), "user");
  EXPECT_EQ(ReadText(d / "free.txt"), "incoming");
  EXPECT_FALSE(Exists(d / "new.txt"));
}

// A patch of one transfer of f.txt ("from the source"), and what the
// processor told it of its target.
struct OneTransfer {
  // The patch keeps its hooks, and one of them writes into changed through a plain pointer. The
  // struct is shared so that both live together for as long as a test looks at them.
  merger::PatchPtr patch;
  std::vector<std::string> changed;
};

// Processes the transfer to target, its patch telling the target expect
// when given; during runs while the source's nth read is held.
std::shared_ptr<OneTransfer> TransferHeld(const std::shared_ptr<FSClient>& target, merger::OperationType type,
                                          std::optional<model::ExpectedTarget> expect, int heldRead, const std::function<void()>& during) {
  auto source = kit::New();
  EXPECT_TRUE(source->PutFile("f.txt", "from the source").ok());
  auto run = std::make_shared<OneTransfer>();
  auto patch = run->patch = merger::NewPatch(source, target, merger::PatchOptions{});
  patch->SetHooks({
      .stillApplies = [expect](merger::Patch&, const rt::Context&, const merger::OperationPtr&, std::optional<model::ExpectedTarget>* e) {
        if (expect) *e = *expect;
        // Answering true lets the operation go ahead. Without an expectation the value is left
        // untouched, and the write then replaces the target without a condition.
        return true;
      },
      .targetChanged = [changed = &run->changed](merger::Patch&, const rt::Context&,
                                                 const merger::OperationPtr& op) { changed->push_back(op->GetRefPath()); },
  });
  model::EventInfo ev;
  ev.Path = "f.txt";
  patch->Enqueue(merger::NewOperation(type, ev, source->Node("f.txt")));
  // Placed before processing starts, so that the read cannot slip past. Read 1 is held before any
  // content has arrived; for this short file read 2 is the one that finds the end, when everything
  // has been written.
  auto gate = source->HoldNth("Read", heldRead);
  proc::Processor p = proc::NewProcessor(bg);
  p.SkipTargetChecks = true;
  // Processing needs its own thread because it stops inside the held read, while this one waits
  // for that moment, runs during and releases the read. The join must come before returning: the
  // tests read the results without a lock.
  std::thread t([&] { p.Process(patch, nullptr); });
  gate->WaitReached();
  during();
  gate->Release();
  t.join();
  return run;
}

// The processor hands the patch's expectation to the folder: a user's edit
// made while the content was on its way stays, and the operation is left
// unprocessed and without error, for the patch to decide.
TEST(GetWriterOn, ProcessorKeepsAnEditMadeWhileTheContentWasSent) {
  // The run without an edit is the control. It shows that the expectation of 3 bytes with the
  // checksum of "old" does match the untouched file, so the refusal in the other run is due to the
  // edit and not to a wrong expectation.
  for (const bool userEdits : {false, true}) {
    SCOPED_TRACE(userEdits ? "edited while sent" : "unchanged");
    TempDir d;
    WriteText(d / "f.txt", "old");
    auto run = TransferHeld(MustClient(d.path()), merger::OpUpdateFile,
                            model::ExpectedTarget{.absent = false, .contents = {{3, model::StringContentToETag("old")}}}, 1, [&] {
                              if (userEdits) WriteText(d / "f.txt", "the user's edit");
                            });
    auto op = run->patch->OperationsByType({})[0];
    if (userEdits) {
      EXPECT_EQ(ReadText(d / "f.txt"), "the user's edit");
      // Being neither processed nor failed is a state of its own. Marking the operation as
      // processed would lose the transfer, and marking it as failed would blame an error on a
      // user's normal edit.
      EXPECT_FALSE(op->IsProcessed());
      EXPECT_EQ(run->changed, std::vector<std::string>{"f.txt"});
    } else {
      EXPECT_EQ(ReadText(d / "f.txt"), "from the source");
      EXPECT_TRUE(op->IsProcessed());
      EXPECT_TRUE(run->changed.empty());
    }
    EXPECT_FALSE(run->patch->HasErrors().has);
    EXPECT_THAT(ListTree(d.path()), ElementsAre("f.txt"));
  }
}

// An edit that reaches the file right after the content was put in place
// (here it reaches the temporary file just before, which Close cannot tell
// apart): the snapshot keeps what was written, so the edit shows as a change
// of this side, and the processor counts the write as done and asks for a
// look at the path.
TEST(GetWriterOn, AnEditRightAfterTheWriteIsNotRecordedAsTheWrite) {
  // InPlace rewrites the file the writer has open, and NewFile puts a different file under the
  // same name. They are separate cases because the writer's own descriptor sees the first change
  // but not the second.
  enum class Edit { None, InPlace, NewFile };
  for (const Edit edit : {Edit::None, Edit::InPlace, Edit::NewFile}) {
    const bool userEdits = edit != Edit::None;
    SCOPED_TRACE(edit == Edit::None ? "unchanged" : edit == Edit::InPlace ? "edited at once" : "replaced at once");
    TempDir d;
    auto target = MustClient(d.path());
    auto snap = std::make_shared<RecordingTarget>();
    target->SetUpdateSnapshot(snap);
    // The second read finds the end: everything was written by then.
    auto run = TransferHeld(target, merger::OpCreateFile, std::nullopt, 2, [&] {
      if (!userEdits) return;
      // The target does not exist yet in this test, so the only entry in the folder is the
      // writer's temporary file, whatever name was drawn for it.
      auto parts = ListTree(d.path());
      ASSERT_EQ(parts.size(), 1u);
      // A new file under the name is not the one the writer holds open.
      if (edit == Edit::NewFile) std::filesystem::remove(d / parts[0]);
      WriteText(d / parts[0], "the user's edit");
    });
    auto op = run->patch->OperationsByType({})[0];
    EXPECT_TRUE(op->IsProcessed());
    EXPECT_FALSE(run->patch->HasErrors().has);
    EXPECT_EQ(ReadText(d / "f.txt"), userEdits ? "the user's edit" : "from the source");
    auto created = snap->Created();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].etag(), model::StringContentToETag("from the source"));
    // "from the source" and "the user's edit" are both 15 bytes long. The size cannot tell them
    // apart, so the checksum above is what shows which of the two was recorded.
    EXPECT_EQ(created[0].size(), 15);
    EXPECT_EQ(run->changed, userEdits ? std::vector<std::string>{"f.txt"} : std::vector<std::string>{});
  }
}

TEST(GetWriterOn, LeftoverTemporaryFileDoesNotLeak) {
  TempDir d;
  // A name that could pass for a temporary file of a.txt, with content longer than what follows.
  // If the writer reused such a file without emptying it, the end of the old text would remain
  // behind "short".
  WriteText(d / ".tmp.write.a.txt", "a much longer leftover of an interrupted write");
  auto c = MustClient(d.path());
  auto w = c->GetWriterOn(bg, "a.txt", 0);
  ASSERT_TRUE(w);
  WriteAll(*w, "short");
  ASSERT_OK(w->out->Close());
  EXPECT_EQ(ReadText(d / "a.txt"), "short");
}

TEST(GetWriterOn, TemporaryFilesNeverTakeAUsersNameAndFitAnyName) {
  TempDir d;
  WriteText(d / ".tmp.write.a.txt", "a user's file");
  std::string longest(250, 'n');
  auto c = MustClient(d.path());
  // The names have 5, 254 and 255 bytes, the last being the usual Linux limit for one name. A
  // temporary name made by adding something to the target's name would not fit, so it must not
  // depend on that name's length.
  for (std::string name : {std::string("a.txt"), longest + ".txt", std::string(255, 'm')}) {
    auto w = c->GetWriterOn(bg, name, 0);
    ASSERT_TRUE(w) << name.size() << ": " << w.error().String();
    WriteAll(*w, "synced");
    ASSERT_TRUE(w->out->Close().ok());
    EXPECT_EQ(ReadText(d / name), "synced");
  }
  EXPECT_EQ(ReadText(d / ".tmp.write.a.txt"), "a user's file");
  EXPECT_EQ(ListTree(d.path()).size(), 4u) << "no temporary file is left";

  auto tooLong = c->GetWriterOn(bg, std::string(256, 'z'), 0);
  ASSERT_FALSE(tooLong);
  EXPECT_THAT(tooLong.error().Message(), ::testing::HasSubstr("the name is too long"));

  for (std::string_view name : {std::string_view(".tulvo-part-0123456789abcdef"), std::string_view(".tulvo-part-0123456789abcdeF"),
                                std::string_view(".tulvo-part-0123456789abcde"), std::string_view(".tulvo-part-0123456789abcdefa")}) {
    // The form is the prefix followed by exactly 16 lowercase hex digits. An uppercase digit, 15
    // digits or 17 digits are each enough to make it someone else's file.
    EXPECT_EQ(IsSyncTmpName(name), name == ".tulvo-part-0123456789abcdef") << name;
  }
  // Names drawn at once by several writers never meet.
  std::vector<std::vector<std::string>> drawn(4);
  {
    // The threads join when this block ends, so the lists may be read afterwards without a lock.
    // Each thread fills only its own list; the name generator is what they share.
    std::vector<std::jthread> writers;
    for (auto& mine : drawn) writers.emplace_back([&mine] {
      for (int i = 0; i < 2000; ++i) mine.push_back(NewSyncTmpName());
    });
  }
  std::set<std::string> names;
  for (const auto& mine : drawn) {
    for (const auto& n : mine) {
      EXPECT_TRUE(IsSyncTmpName(n)) << n;
      names.insert(n);
    }
  }
  EXPECT_EQ(names.size(), 8000u);
}

TEST(RemoveLeftoverWrites, RemovesExactlyTheWritersTemporaryFiles) {
  TempDir d;
  const std::string ours = ".tulvo-part-0123456789abcdef";
  // Files that must go, at the root and further down. The last lies in a folder whose own name has
  // the form of a temporary file: the form only condemns files, so that folder stays and is still
  // searched.
  const std::vector<std::string> leftovers = {ours, "a/b/" + ours, "a/.tulvo-part-fedcba9876543210",
                                              // A folder named like one is the user's, but not what lies in it.
                                              ".tulvo-part-00000000000000ff/" + ours};
  for (const auto& p : leftovers) WriteText(d / p, "half a download");
  // Near misses that must stay: no hex digits, uppercase digits, one digit too few, one too many
  // and an added ending. Deleting by prefix alone would lose a user's data here.
  const std::vector<std::string> kept = {".tulvo-part-x", ".tulvo-part-0123456789ABCDEF", ".tulvo-part-0123456789abcde",
                                         "a/.tulvo-part-0123456789abcdef0", "a/b/file.txt", "a/.tulvo-part-0123456789abcdef.txt"};
  for (const auto& p : kept) WriteText(d / p, "the user's");
  // A link named like one is the user's, and never followed.
  TempDir away;
  WriteText(away / ours, "elsewhere");
  std::filesystem::create_directory_symlink(away.path(), d / "link");
  std::filesystem::create_symlink("a/b/file.txt", d / "a/b/.tulvo-part-1111111111111111");
  auto& logs = testutil::CapturedLog();
  auto c = MustClient(d.path());

  auto removed = c->RemoveLeftoverWrites(bg);
  ASSERT_TRUE(removed) << removed.error().String();
  EXPECT_EQ(*removed, leftovers.size());
  for (const auto& p : leftovers) {
    EXPECT_FALSE(Exists(d / p)) << p;
    EXPECT_TRUE(logs.Has("Removed a temporary file left by an interrupted write\t{\"path\": \"" + c->RootPath + "/" + p + "\"")) << p << "\n"
                                                                                                                             << logs.Text();
  }
  for (const auto& p : kept) EXPECT_EQ(ReadText(d / p), "the user's") << p;
  EXPECT_TRUE(Exists(d / ".tulvo-part-00000000000000ff"));
  EXPECT_TRUE(Exists(d / "a/b/.tulvo-part-1111111111111111"));
  EXPECT_EQ(ReadText(away / ours), "elsewhere");
  // Once clean, a second look removes nothing.
  EXPECT_EQ(c->RemoveLeftoverWrites(bg).value_or(99), 0u);

  auto [stopped, cancel] = rt::WithCancel(bg);
  cancel();
  EXPECT_FALSE(c->RemoveLeftoverWrites(stopped));
}

TEST(GetWriterOn, IdentityFilesAndErrors) {
  TempDir d;
  std::filesystem::create_directory(d / "sub");
  WriteText(d / "sub/.dovra", "sub-id");
  auto c = MustClient(d.path());
  for (std::string p : {"sub/.dovra", "/sub/.dovra"}) {
    // An existing identity is never overwritten through a writer: the content is dropped and Close
    // still succeeds, so the sender goes on. Both spellings of the path are tried, since the rule
    // has to hold with a leading slash as well.
    auto w = c->GetWriterOn(bg, p, 0);
    ASSERT_TRUE(w);
    WriteAll(*w, "other-id");
    EXPECT_OK(w->out->Close());
    EXPECT_EQ(ReadText(d / "sub/.dovra"), "sub-id") << p;
  }
  // Where no identity file exists yet, the same write does land. That lets a folder take over the
  // identifier of the other side.
  auto root = c->GetWriterOn(bg, "/.dovra", 0);
  ASSERT_TRUE(root);
  WriteAll(*root, "root-id");
  EXPECT_OK(root->out->Close());
  EXPECT_EQ(ReadText(d / ".dovra"), "root-id");

  EXPECT_FALSE(c->GetWriterOn(bg, "no/such/folder/f.txt", 0)) << "a missing parent folder";
  EXPECT_FALSE(c->GetWriterOn(bg, "/", 0));
}

TEST(Names, ANulIsRefusedAndNothingLandsOnTheNameBeforeIt) {
  TempDir d;
  auto c = MustClient(d.path());
  // The length is given because a string made from the literal alone would end at the NUL and the
  // test would be about "nul". A system call reads names the same way, so without the refusal the
  // write would land on "nul".
  const std::string file("nul\0name.txt", 12);
  const std::string folder("dir\0x", 5);
  auto w = c->GetWriterOn(bg, file, 0);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), ::testing::HasSubstr("a file name cannot hold a NUL character"));
  // The message shows the NUL as a backslash and a zero, so the whole name can be read in a log.
  EXPECT_THAT(w.error().Message(), ::testing::HasSubstr("nul\\0name.txt"));
  EXPECT_FALSE(c->GetReaderOn(file));
  auto node = std::make_shared<::tree::Node>();
  node->set_path(folder);
  node->set_type(::tree::NodeType::COLLECTION);
  EXPECT_FALSE(c->CreateNode(bg, node, false).ok());
  WriteText(d / "kept.txt", "kept");
  // The bad name is the destination here, so the check must come before the source is touched;
  // kept.txt has to be in its old place afterwards.
  EXPECT_FALSE(c->MoveNode(bg, "kept.txt", folder).ok());
  EXPECT_EQ(ReadText(d / "kept.txt"), "kept");
  EXPECT_FALSE(std::filesystem::exists(d / "nul"));
  EXPECT_FALSE(std::filesystem::exists(d / "dir"));
}

TEST(GetReaderOn, ReadsTheFile) {
  TempDir d;
  WriteText(d / "r.txt", "read me");
  auto c = MustClient(d.path());
  auto r = c->GetReaderOn("r.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(rt::ReadAll(**r).data, "read me");
  EXPECT_OK((*r)->Close());
  auto missing = c->GetReaderOn("none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(rt::IsNotExist(missing.error()));
}

// ---- folders, deletions, moves and the snapshot ---------------------------

TEST(CreateNode, FolderWithIdentityAndSnapshot) {
  TempDir d;
  auto c = MustClient(d.path());
  auto snap = std::make_shared<RecordingTarget>();
  c->SetUpdateSnapshot(snap);
  auto n = std::make_shared<::tree::Node>();
  n->set_path("x/y");
  n->set_type(::tree::NodeType::COLLECTION);
  n->set_uuid("9f0e7f7e-6b47-4d8e-a3cf-5ad8f0fbd9a4");
  n->set_mtime(1650000000);
  ASSERT_OK(c->CreateNode(bg, n, false));
  EXPECT_EQ(ReadText(d / "x/y/.dovra"), n->uuid());
  EXPECT_FALSE(Exists(d / "x/.dovra")) << "parents get theirs when they are loaded";

  // The snapshot learns of two entries for one call, the folder and the identity file that was
  // written with it. Without the second, the next comparison would take the identity file for a
  // new file.
  EXPECT_THAT(snap->Ops(), ElementsAre("create x/y", "create x/y/.dovra update"));
  auto created = snap->Created();
  ASSERT_EQ(created.size(), 2u);
  const auto& id = created[1];
  EXPECT_EQ(id.etag(), model::StringContentToETag(n->uuid()));
  EXPECT_EQ(id.size(), 36);
  EXPECT_EQ(id.mtime(), 1650000000);
  // The entry for the identity file has its own identifier, different from the folder's, since one
  // identifier must not stand for two entries. Its checksum and size, on the other hand, describe
  // the folder's identifier as content.
  EXPECT_EQ(id.uuid().size(), 36u);
  EXPECT_NE(id.uuid(), n->uuid());
  EXPECT_EQ(id.type(), ::tree::NodeType::UNKNOWN);

  // An existing folder is left as it is, the snapshot too.
  n->set_uuid("another");
  EXPECT_OK(c->CreateNode(bg, n, false));
  EXPECT_EQ(ReadText(d / "x/y/.dovra"), "9f0e7f7e-6b47-4d8e-a3cf-5ad8f0fbd9a4");
  EXPECT_EQ(snap->Ops().size(), 2u);
}

TEST(CreateNode, RefusesFilesAndWhatIsInTheWay) {
  TempDir d;
  WriteText(d / "taken", "a file");
  auto c = MustClient(d.path());
  auto snap = std::make_shared<RecordingTarget>();
  c->SetUpdateSnapshot(snap);
  auto leaf = std::make_shared<::tree::Node>();
  leaf->set_path("f.txt");
  leaf->set_type(::tree::NodeType::LEAF);
  // Files need content and go through GetWriterOn; a node alone cannot create one. The refusal
  // comes before anything is written, as the empty list of snapshot operations at the end
  // confirms.
  EXPECT_EQ(c->CreateNode(bg, leaf, false).Message(), "this is a DataSyncTarget, use PutNode for leafs instead of CreateNode");
  auto folder = std::make_shared<::tree::Node>();
  folder->set_path("taken");
  folder->set_type(::tree::NodeType::COLLECTION);
  EXPECT_FALSE(c->CreateNode(bg, folder, false).ok());
  folder->set_path("taken/below");
  EXPECT_FALSE(c->CreateNode(bg, folder, false).ok());
  EXPECT_THAT(snap->Ops(), IsEmpty());
}

TEST(DeleteNode, RemovesTreesAndMirrorsIntoSnapshot) {
  TempDir d;
  WriteText(d / "a/b/c.txt", "c");
  WriteText(d / "keep.txt", "k");
  auto c = MustClient(d.path());
  auto snap = std::make_shared<RecordingTarget>();
  c->SetUpdateSnapshot(snap);
  EXPECT_OK(c->DeleteNode(bg, "a"));
  // The wanted state is already reached, so deleting what is not there is a success. It is
  // mirrored as well, because the snapshot may still know the path.
  EXPECT_OK(c->DeleteNode(bg, "never/was"));  // missing: success, mirrored all the same
  EXPECT_THAT(ListTree(d.path()), ElementsAre("keep.txt"));
  EXPECT_THAT(snap->Ops(), ElementsAre("delete a", "delete never/was"));

  // All four spellings mean the root, "a/.." only after cleaning. The check must therefore work on
  // the cleaned path, or a delete of the whole synced folder could get through.
  for (std::string root : {"", "/", ".", "a/.."}) EXPECT_FALSE(c->DeleteNode(bg, root).ok()) << root;
  EXPECT_TRUE(Exists(d / "keep.txt"));
  EXPECT_EQ(snap->Ops().size(), 2u);
}

TEST(MoveNode, ReportsTheRealResult) {
  TempDir d;
  WriteText(d / "dir/inner/f.txt", "f");
  WriteText(d / "dir/.dovra", "dir-id");
  WriteText(d / "busy/other.txt", "o");
  WriteText(d / "file.txt", "x");
  auto c = MustClient(d.path());
  auto snap = std::make_shared<RecordingTarget>();
  c->SetUpdateSnapshot(snap);

  // A folder travels with everything in it, its identity file included.
  EXPECT_OK(c->MoveNode(bg, "dir", "moved"));
  EXPECT_EQ(ReadText(d / "moved/inner/f.txt"), "f");
  EXPECT_EQ(ReadText(d / "moved/.dovra"), "dir-id");
  EXPECT_FALSE(Exists(d / "dir"));

  // Onto a folder that holds something: the move fails, the snapshot stays.
  rt::Error busy = c->MoveNode(bg, "moved", "busy");
  EXPECT_FALSE(busy.ok());
  EXPECT_TRUE(Exists(d / "moved/inner/f.txt"));
  EXPECT_TRUE(Exists(d / "busy/other.txt"));
  EXPECT_FALSE(c->MoveNode(bg, "file.txt", "no/such/dir/file.txt").ok());

  EXPECT_OK(c->MoveNode(bg, "file.txt", "renamed.txt"));
  EXPECT_EQ(ReadText(d / "renamed.txt"), "x");
  EXPECT_OK(c->MoveNode(bg, "gone", "elsewhere"));  // missing source: success, mirrored

  EXPECT_FALSE(c->MoveNode(bg, "/", "sub").ok());
  // The three successful moves are listed and the three failed ones are not. Even a move that
  // found no source is mirrored, because the source is gone on disk as well.
  EXPECT_THAT(snap->Ops(), ElementsAre("move dir moved", "move file.txt renamed.txt", "move gone elsewhere"));
}

// ---- links inside the folder are never gone through -----------------------

// A changing operation given a path through a link, or onto one.
struct LinkCase {
  std::string name;
  std::function<rt::Error(FSClient&)> op;
};

// Returns the first error of opening, writing and closing. Close must be part of it, since a
// refusal of the target may only show when the content is put in place.
rt::Error WriteThrough(FSClient& c, const std::string& path) {
  auto w = c.GetWriterOn(bg, path, 0);
  if (!w) return w.error();
  if (auto r = rt::WriteString(*w->out, "from the other side"); !r.err.ok()) return r.err;
  return w->out->Close();
}

// The default identifier is enough for tests that make a folder and do not care which one it gets;
// a test that looks at the identifier can pass its own.
model::NodePtr FolderNode(const std::string& path, const std::string& uuid = "5d1c0c57-1f6c-4a5b-9c1e-2b7a9e6f0a11") {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_type(::tree::NodeType::COLLECTION);
  n->set_uuid(uuid);
  return n;
}

TEST(Links, ChangesNeverLeaveTheRoot) {
  std::vector<LinkCase> cases = {
      {"write through a folder link", [](FSClient& c) { return WriteThrough(c, "out/secret.txt"); }},
      {"new file through a folder link", [](FSClient& c) { return WriteThrough(c, "out/new.txt"); }},
      {"write onto a file link", [](FSClient& c) { return WriteThrough(c, "file.lnk"); }},
      {"write below a nested link", [](FSClient& c) { return WriteThrough(c, "sub/deep/secret.txt"); }},
      {"folder through a link", [](FSClient& c) { return c.CreateNode(bg, FolderNode("out/made"), false); }},
      {"folder onto a folder link", [](FSClient& c) { return c.CreateNode(bg, FolderNode("out"), false); }},
      {"delete through a link", [](FSClient& c) { return c.DeleteNode(bg, "out/secret.txt"); }},
      {"delete a folder through a link", [](FSClient& c) { return c.DeleteNode(bg, "out/inner"); }},
      {"move out of a link", [](FSClient& c) { return c.MoveNode(bg, "out/secret.txt", "taken.txt"); }},
      {"move into a link", [](FSClient& c) { return c.MoveNode(bg, "mine.txt", "out/mine.txt"); }},
      {"identity through a link", [](FSClient& c) { return c.UpdateFolderUuid(bg, FolderNode("out")).err; }},
      {"load through a link", [](FSClient& c) { 
         auto n = c.LoadNode(bg, "out/secret.txt");
         return n ? rt::Error{} : n.error();
       }},
  };
  // The rule must hold both with openat2 and with the walk that opens a path one component at a
  // time, so each operation runs under both. The switch is reached without a client and affects
  // later tests, hence the reset at the end.
  for (bool componentWalk : {false, true}) {
    BaseFS::ForceComponentWalkForTesting(componentWalk);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + (componentWalk ? " (component walk)" : " (openat2)"));
      TempDir outside, d;
      WriteText(outside / "secret.txt", "outside");
      WriteText(outside / "inner/kept.txt", "kept");
      WriteText(d / "mine.txt", "mine");
      std::filesystem::create_directories(d / "sub");
      std::filesystem::create_directory_symlink(outside.path(), d / "out");
      std::filesystem::create_directory_symlink(outside.path(), d / "sub/deep");
      std::filesystem::create_symlink(outside / "secret.txt", d / "file.lnk");
      // Taken before the operation, so that the later comparison finds an added entry as well as a
      // missing one outside the root. The content of secret.txt is compared separately, because a
      // listing would not show an overwrite.
      auto before = ListTree(outside.path());
      auto c = MustClient(d.path());

      rt::Error err = tc.op(*c);
      ASSERT_FALSE(err.ok());
      EXPECT_THAT(err.Message(), ::testing::HasSubstr("symbolic link"));
      EXPECT_EQ(ListTree(outside.path()), before);
      EXPECT_EQ(ReadText(outside / "secret.txt"), "outside");
      EXPECT_TRUE(std::filesystem::is_symlink(d / "out"));
      EXPECT_TRUE(std::filesystem::is_symlink(d / "file.lnk"));
      EXPECT_EQ(ReadText(d / "mine.txt"), "mine");
      for (const auto& e : ListTree(d.path())) EXPECT_FALSE(IsSyncTmpName(rt::path::Base(e))) << "left behind: " << e;
    }
  }
  BaseFS::ForceComponentWalkForTesting(false);
}

TEST(Links, LinksThemselvesAreRemovedAndMovedNotTheirTargets) {
  TempDir outside, d;
  WriteText(outside / "secret.txt", "outside");
  std::filesystem::create_directory_symlink(outside.path(), d / "out");
  std::filesystem::create_symlink(outside / "secret.txt", d / "file.lnk");
  auto c = MustClient(d.path());
  EXPECT_TRUE(c->MoveNode(bg, "file.lnk", "moved.lnk").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(d / "moved.lnk"));
  // A delete acts on the name given. For a link that is the link itself, even when it leads to a
  // folder with content; going through it would empty a folder outside the root.
  EXPECT_TRUE(c->DeleteNode(bg, "out").ok());
  EXPECT_TRUE(c->DeleteNode(bg, "moved.lnk").ok());
  EXPECT_THAT(ListTree(d.path()), IsEmpty());
  EXPECT_EQ(ReadText(outside / "secret.txt"), "outside");
  // A link to a file still reads as that file.
  std::filesystem::create_symlink(outside / "secret.txt", d / "read.lnk");
  auto n = c->LoadNode(bg, "read.lnk");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->size(), 7);
}

// ---- folders kept open are checked at every use --------------------------

// Descriptors of this process open on exactly path.
int OpenHandlesOn(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == path) ++n;
  }
  return n;
}

// The endpoint keeps the folders it works in open; a user may move, remove
// or replace one meanwhile. Nothing may land in the folder where it went,
// and an operation on its old path acts on what is there now, as if nothing
// had been kept open.
TEST(FolderHandles, FolderChangedWhileHeldIsNeverWrittenThrough) {
  namespace fs = std::filesystem;
  // What a later operation finds at the old path: nothing, a link in the way, or a new empty
  // folder. The replaced base counts as Gone, because the new base has no a/b in it.
  enum class Then { Gone, Linked, Replaced };
  struct Case {
    std::string name;
    std::function<void(const std::string& base, const std::string& away)> change;
    Then then;
  };
  std::vector<Case> cases = {
      {"folder moved away", [](const std::string& base, const std::string& away) { fs::rename(base + "/a/b", away + "/b"); }, Then::Gone},
      {"folder removed", [](const std::string& base, const std::string&) { fs::remove_all(base + "/a/b"); }, Then::Gone},
      {"folder replaced by another",
       [](const std::string& base, const std::string& away) {
         fs::rename(base + "/a/b", away + "/b");
         fs::create_directory(base + "/a/b");
       },
       Then::Replaced},
      {"folder replaced by a link to where it went",
       [](const std::string& base, const std::string& away) {
         fs::rename(base + "/a/b", away + "/b");
         fs::create_directory_symlink(away + "/b", base + "/a/b");
       },
       Then::Linked},
      {"parent replaced by a link to where it went",
       [](const std::string& base, const std::string& away) {
         fs::rename(base + "/a", away + "/a");
         fs::create_directory_symlink(away + "/a", base + "/a");
       },
       Then::Linked},
      {"base folder moved away", [](const std::string& base, const std::string& away) { fs::rename(base, away + "/base"); }, Then::Gone},
      {"base folder replaced by another",
       [](const std::string& base, const std::string& away) {
         fs::rename(base, away + "/base");
         fs::create_directory(base);
       },
       Then::Gone},
  };
  struct Op {
    std::string name;
    std::function<rt::Error(FSClient&)> run;
    std::string creates;  // what the operation makes below the base, if any
  };
  std::vector<Op> ops = {
      {"write", [](FSClient& c) { return WriteThrough(c, "a/b/new.txt"); }, "a/b/new.txt"},
      {"create a folder", [](FSClient& c) { return c.CreateNode(bg, FolderNode("a/b/made"), false); }, "a/b/made"},
      {"move", [](FSClient& c) { return c.MoveNode(bg, "a/b/f.txt", "a/b/g.txt"); }, ""},
      {"delete", [](FSClient& c) { return c.DeleteNode(bg, "a/b/f.txt"); }, ""},
      {"load", [](FSClient& c) { auto n = c.LoadNode(bg, "a/b/f.txt"); return n ? rt::Error{} : n.error(); }, ""},
      // Beside the changed folder; only the base's own identity is in question.
      {"write at the top", [](FSClient& c) { return WriteThrough(c, "top.txt"); }, "top.txt"},
  };
  for (const auto& tc : cases) {
    // The body is a lambda called at once, so that a failed ASSERT leaves only this combination of
    // change and operation and the others still run.
    for (const auto& op : ops) [&] {
      SCOPED_TRACE(tc.name + ", then " + op.name);
      TempDir holder, away;
      // The base lies one level below the temporary folder, so that a case can rename or replace
      // the base itself without disturbing TempDir.
      const std::string base = holder / "base";
      WriteText(base + "/a/b/f.txt", "mine");
      auto c = MustClient(base);
      ASSERT_TRUE(c);
      // Used first, so that the base and a/b are held open.
      ASSERT_TRUE(c->LoadNode(bg, "a/b/f.txt"));
      ASSERT_TRUE(WriteThrough(*c, "a/b/first.txt").ok());
      // Makes sure that a/b really is held. If nothing were open, the cases below would pass
      // without testing what they are about.
      ASSERT_GE(OpenHandlesOn(base + "/a/b"), 1);
      tc.change(base, away.path());
      // Taken after the change, so it includes what the change itself moved there. Any difference
      // after the operation is then something written through an old handle.
      const auto before = ListTree(away.path());

      rt::Error err = op.run(*c);
      EXPECT_EQ(ListTree(away.path()), before) << "something landed where the folder went";
      switch (tc.then) {
        case Then::Gone:
          // A file needs its folder; a folder is made with its parents.
          if (op.name == "write" || op.name == "load") {
            ASSERT_FALSE(err.ok());
            EXPECT_TRUE(rt::IsNotExist(err)) << err.String();
            EXPECT_FALSE(Exists(base + "/a/b/new.txt"));
          } else if (!op.creates.empty() && err.ok()) {
            EXPECT_TRUE(Exists(base + "/" + op.creates));
          }
          break;
        case Then::Linked:
          // Writing at the top does not pass through a or a/b, so the link is no obstacle to it
          // and no error is required.
          if (op.creates == "top.txt") break;
          ASSERT_FALSE(err.ok());
          EXPECT_THAT(err.Message(), ::testing::HasSubstr("symbolic link"));
          break;
        case Then::Replaced:
          // Only operations that create something can succeed for certain in the new folder. It is
          // empty, so for the others there is no f.txt to move, delete or load.
          if (!op.creates.empty()) {
            EXPECT_TRUE(err.ok()) << err.String();
            EXPECT_TRUE(Exists(base + "/" + op.creates));
          }
          break;
      }
    }();
  }
}

// Walks, applied patches and quiet watches let go of the folders held.
TEST(FolderHandles, ReleasedWhenAWalkOrAPatchEndsOrWhenIdle) {
  TempDir d;
  WriteText(d / "a/f.txt", "x");
  auto c = MustClient(d.path());
  ASSERT_TRUE(c->LoadNode(bg, "a/f.txt"));
  ASSERT_GE(OpenHandlesOn(d / "a"), 1);
  ASSERT_TRUE(c->Walk([](const std::string&, const model::NodePtr&, const rt::Error&) {}, "/", true).ok());
  // The walk lets go of all held folders, including those held since an earlier load, and of the
  // root too. A folder left open would keep its file system busy and prevent an unmount.
  EXPECT_EQ(OpenHandlesOn(d / "a"), 0);
  EXPECT_EQ(OpenHandlesOn(d.path()), 0);
  ASSERT_TRUE(WriteThrough(*c, "a/g.txt").ok());
  ASSERT_GE(OpenHandlesOn(d / "a"), 1);
  ASSERT_TRUE(c->FinishSession(bg, "session").ok());
  EXPECT_EQ(OpenHandlesOn(d / "a"), 0);
  // A watch's idle release: kept while in use, closed once a round went by without.
  ASSERT_TRUE(c->LoadNode(bg, "a/f.txt"));
  // The first call finds the folder used since the last round and keeps it; the second finds it
  // unused and closes it. A folder in steady use is therefore not reopened at every round.
  c->FS->ReleaseIdleHandles();
  EXPECT_GE(OpenHandlesOn(d / "a"), 1);
  c->FS->ReleaseIdleHandles();
  EXPECT_EQ(OpenHandlesOn(d / "a"), 0);
}

TEST(Close, MirrorsTheWrittenFileIntoSnapshot) {
  TempDir d;
  auto c = MustClient(d.path());
  auto snap = std::make_shared<RecordingTarget>();
  c->SetUpdateSnapshot(snap);
  auto w = c->GetWriterOn(bg, "s.txt", 0);
  ASSERT_TRUE(w);
  WriteAll(*w, "snap");
  ASSERT_OK(w->out->Close());
  auto created = snap->Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].path(), "s.txt");
  EXPECT_EQ(created[0].etag(), model::StringContentToETag("snap"));
  EXPECT_THAT(snap->Ops(), ElementsAre("create s.txt update"));

  // Without a snapshot, writes go on as before and nothing is recorded. The old snapshot stays at
  // its single operation, so it is really detached.
  c->SetUpdateSnapshot(nullptr);
  auto again = c->GetWriterOn(bg, "s.txt", 0);
  WriteAll(*again, "x");
  ASSERT_OK(again->out->Close());
  EXPECT_EQ(snap->Ops().size(), 1u);
}

// What the folder wrote is known by its MD5 taken as it was written: the
// snapshot and later loads of the same file take it instead of reading the
// file back, while nothing changed the file since. Any write, a restored
// modification time or another file under the name means a fresh read.
TEST(Close, WrittenContentIsKnownWithoutReadingItBackUntilTheFileChanges) {
  enum class Edit { None, SameSize, SameSizeAndTime, Replaced, SessionEnded };
  struct Case {
    const char* name;
    Edit edit;
  };
  for (const Case& tc : {Case{"unchanged", Edit::None}, Case{"rewritten, same size", Edit::SameSize},
                         Case{"rewritten, time restored", Edit::SameSizeAndTime}, Case{"replaced by another file", Edit::Replaced},
                         Case{"after the patch", Edit::SessionEnded}}) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    std::filesystem::create_directories(d / "docs");
    // A layer under the client that counts calls. The number of OpenRead calls is the only way to
    // see whether a checksum came from memory or from reading the file.
    auto faults = std::make_shared<fsfault::Faults>();
    auto made = NewFSClient(d.path(), {}, faults->Layer());
    ASSERT_TRUE(made) << made.error().String();
    auto c = *made;
    auto snap = std::make_shared<RecordingTarget>();
    c->SetUpdateSnapshot(snap);
    auto w = c->GetWriterOn(bg, "docs/f.txt", 0);
    ASSERT_TRUE(w) << w.error().String();
    WriteAll(*w, "from the source");
    ASSERT_OK(w->out->Close());
    struct stat st {};
    ASSERT_EQ(::stat((d / "docs/f.txt").c_str(), &st), 0);
    const bool fine = StampsChangesAfterQuery(static_cast<uint64_t>(st.st_dev), d.path());
    const int64_t readsAtClose = faults->Count("OpenRead");
    EXPECT_EQ(readsAtClose, fine ? 0 : 1) << "read back only where an unchanged time proves nothing";
    ASSERT_EQ(snap->Created().size(), 1u);
    EXPECT_EQ(snap->Created()[0].etag(), model::StringContentToETag("from the source"));
    EXPECT_EQ(snap->Created()[0].mtime(), st.st_mtim.tv_sec);

    std::string now = "from the source";
    switch (tc.edit) {
      case Edit::None: break;
      // The new text has 15 bytes like the old one, as has the one in the Replaced case. Size
      // never gives the change away, and the client has to go by the file's times and identity.
      case Edit::SameSize: WriteText(d / "docs/f.txt", now = "the user's edit"); break;
      case Edit::SameSizeAndTime: {
        WriteText(d / "docs/f.txt", now = "the user's edit");
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        // Puts the modification time back to the nanosecond. The change time cannot be set this
        // way and moves on with the call, so it still betrays the rewrite.
        ASSERT_EQ(::utimensat(AT_FDCWD, (d / "docs/f.txt").c_str(), times, 0), 0);
        break;
      }
      case Edit::Replaced: {
        WriteText(d / "docs/g.txt", now = "the user's file");
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        // The other file gets the same size and modification time before it takes the name. What
        // is left to tell it apart is that it is a different file, with its own inode and change
        // time.
        ASSERT_EQ(::utimensat(AT_FDCWD, (d / "docs/g.txt").c_str(), times, 0), 0);
        std::filesystem::rename(d / "docs/g.txt", d / "docs/f.txt");
        break;
      }
      case Edit::SessionEnded: ASSERT_OK(c->FinishSession(bg, "s")); break;
    }
    auto n = c->LoadNode(bg, "docs/f.txt");
    ASSERT_TRUE(n) << n.error().String();
    EXPECT_EQ((*n)->etag(), model::StringContentToETag(now));
    EXPECT_EQ((*n)->size(), 15);
    // Only the untouched file on a file system with usable time stamps may skip the read. The
    // ended session forces one although nothing changed, because what was remembered lasts no
    // longer than the session.
    const bool known = fine && tc.edit == Edit::None;
    EXPECT_EQ(faults->Count("OpenRead") - readsAtClose, known ? 0 : 1);
  }
}

// A batch load reads each path as a lone load would: the same node, or an
// error of the same kind (a missing entry or folder is not found; a link on
// the path or a name leaving the root is refused as LoadNode refuses it).
TEST(LoadNodes, EachPathAsLoadNodeWouldReadIt) {
  TempDir d;
  WriteText(d / "top.txt", "top");
  WriteText(d / "a/one.txt", "one");
  WriteText(d / "a/b/two.txt", "two");
  WriteText(d / "outside/secret.txt", "secret");
  std::filesystem::create_symlink(d / "outside", d / "a/link");
  std::filesystem::create_symlink(d / "top.txt", d / "a/to-top");
  auto c = MustClient(d.path());
  const std::vector<std::string> paths = {"a/b/two.txt", "top.txt",     "a/one.txt", "a",          "a/b",   "/a/one.txt",
                                          "a/missing",   "gone/x.txt", "a/link/secret.txt", "a/to-top", "../x", "a/b/two.txt"};
  // The optional separates a path that was never reported from one that was reported with an
  // error. The list of paths holds a/b/two.txt twice, and each of the two positions must get its
  // own answer.
  std::vector<std::optional<rt::Result<model::NodePtr>>> got(paths.size());
  std::mutex mu;
  c->LoadNodes(bg, paths, [&](size_t i, const rt::Result<model::NodePtr>& n) {
    // The results may come from several threads at once, so the check for a second report and the
    // store happen under one lock.
    std::lock_guard l(mu);
    ASSERT_LT(i, paths.size());
    EXPECT_FALSE(got[i].has_value()) << "once per path: " << paths[i];
    got[i] = n;
  });
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_TRUE(got[i].has_value());
    // The single load runs after the batch. For folders this also shows that the batch stored the
    // identifier it reported, since the single load finds the same one.
    auto lone = c->LoadNode(bg, paths[i]);
    const auto& batch = *got[i];
    ASSERT_EQ(batch.has_value(), lone.has_value()) << (lone ? batch.error().String() : lone.error().String());
    if (!lone) {
      EXPECT_EQ(rt::IsNotExist(batch.error()), rt::IsNotExist(lone.error()));
      EXPECT_EQ(batch.error().Message(), lone.error().Message());
      continue;
    }
    EXPECT_EQ((*batch)->path(), (*lone)->path());
    EXPECT_EQ((*batch)->type(), (*lone)->type());
    EXPECT_EQ((*batch)->etag(), (*lone)->etag());
    EXPECT_EQ((*batch)->uuid(), (*lone)->uuid());
    EXPECT_EQ((*batch)->size(), (*lone)->size());
    EXPECT_EQ((*batch)->mtime(), (*lone)->mtime());
  }
  EXPECT_EQ((**got[0])->etag(), model::StringContentToETag("two"));
  EXPECT_FALSE((**got[3])->uuid().empty());
  EXPECT_TRUE(rt::IsNotExist(got[6]->error()));
  EXPECT_TRUE(rt::IsNotExist(got[7]->error()));
  EXPECT_FALSE(got[8]->has_value()) << "a link on the path is not followed";
  EXPECT_EQ((**got[9])->etag(), model::StringContentToETag("top")) << "a link to a file reads as that file";
}

// Validation of a folder target reads all paths in one batch and tells the
// same as one load per operation: each case is one wrong operation among
// good ones spread over a few folders.
TEST(LoadNodes, ValidationOfAFolderTargetFindsEachWrongOperation) {
  using merger::OperationPtr;
  auto leaf = [](const std::string& p, const std::string& content) {
    auto n = std::make_shared<::tree::Node>();
    n->set_path(p);
    n->set_type(::tree::NodeType::LEAF);
    n->set_etag(model::StringContentToETag(content));
    return n;
  };
  auto folder = [](const std::string& p) {
    auto n = std::make_shared<::tree::Node>();
    n->set_path(p);
    n->set_type(::tree::NodeType::COLLECTION);
    return n;
  };
  // For a move, the path given here is the destination and the node carries the origin, as in
  // "to.txt" with a node at "from.txt". For the other operations both are the same.
  auto op = [](merger::OperationType t, const std::string& ref, model::NodePtr n) {
    model::EventInfo ev;
    ev.Path = ref;
    return merger::NewOperation(t, ev, std::move(n));
  };
  struct Case {
    const char* name;
    // Runs after the folder was laid out as if all operations had succeeded. It breaks one thing,
    // so a failed validation can have only that cause.
    std::function<void(const TempDir&)> spoil;  // undoes one operation's result
    bool ok;
  };
  const Case cases[] = {
      {"all done", [](const TempDir&) {}, true},
      {"file differs", [](const TempDir& d) { WriteText(d / "d1/f3.txt", "other"); }, false},
      {"file missing", [](const TempDir& d) { std::filesystem::remove(d / "d2/sub/f1.txt"); }, false},
      {"folder missing", [](const TempDir& d) { std::filesystem::remove_all(d / "made"); }, false},
      {"moved file still at its origin", [](const TempDir& d) { WriteText(d / "from.txt", "m"); }, false},
      {"moved folder missing", [](const TempDir& d) { std::filesystem::remove_all(d / "to"); }, false},
      {"deleted file still there", [](const TempDir& d) { WriteText(d / "d1/deleted.txt", "x"); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    std::vector<OperationPtr> ops;
    for (const std::string dir : {"d1", "d2/sub", "d3"}) {
      for (int i = 0; i < 8; ++i) {
        const std::string p = dir + "/f" + std::to_string(i) + ".txt";
        WriteText(d / p, p);
        ops.push_back(op(i % 2 ? merger::OpUpdateFile : merger::OpCreateFile, p, leaf(p, p)));
      }
    }
    std::filesystem::create_directories(d / "made");
    ops.push_back(op(merger::OpCreateFolder, "made", folder("made")));
    WriteText(d / "to.txt", "m");
    ops.push_back(op(merger::OpMoveFile, "to.txt", leaf("from.txt", "m")));
    std::filesystem::create_directories(d / "to");
    ops.push_back(op(merger::OpMoveFolder, "to", folder("from")));
    ops.push_back(op(merger::OpDelete, "d1/deleted.txt", leaf("d1/deleted.txt", "x")));
    tc.spoil(d);
    auto target = MustClient(d.path());
    auto patch = merger::NewPatch(kit::New(), target, merger::PatchOptions{});
    for (const auto& o : ops) {
      patch->Enqueue(o);
      // Nothing here runs the operations; they are only marked as done. Validate then compares the
      // claim with what lies in the folder.
      o->SetProcessed();
    }
    rt::Error err = patch->Validate(bg);
    EXPECT_EQ(err.ok(), tc.ok) << err.Message();
  }
}

// A patch larger than one read-back batch: a wrong operation found in any
// batch fails the validation, and one spread over several batches passes.
TEST(LoadNodes, ValidationOfALargePatchReadsEveryBatch) {
  TempDir d;
  auto patch = merger::NewPatch(kit::New(), MustClient(d.path()), merger::PatchOptions{});
  std::string last;
  for (const std::string dir : {"a", "b"}) {
    std::filesystem::create_directories(d / dir);
    for (int i = 0; i < 4200; ++i) {
      const std::string num = std::to_string(i);
      // Padded to four digits, 7 becomes f0007, so that path order equals counting order. last
      // ends as b/f4199, the final entry of 8400, and together with a/f0000 it covers both ends of
      // the batches.
      last = dir + "/f" + std::string(4 - num.size(), '0') + num;  // the patch's order is the paths' order
      WriteText(d / last, "c");
      auto n = std::make_shared<::tree::Node>();
      n->set_path(last);
      n->set_type(::tree::NodeType::LEAF);
      n->set_etag(model::StringContentToETag("c"));
      model::EventInfo ev;
      ev.Path = last;
      auto o = merger::NewOperation(merger::OpCreateFile, ev, std::move(n));
      patch->Enqueue(o);
      o->SetProcessed();
    }
  }
  EXPECT_OK(patch->Validate(bg));
  for (const std::string& spoiled : {last, std::string("a/f0000")}) {
    SCOPED_TRACE(spoiled);
    WriteText(d / spoiled, "other");
    EXPECT_EQ(patch->Validate(bg).Message(), "errors detected while validating patch");
    // Restores the content, so that the next round has one wrong file again and cannot pass
    // because of the one before.
    WriteText(d / spoiled, "c");
  }
}

TEST(Sessions, ForwardedToTheSnapshotWhenItHasThem) {
  TempDir d;
  auto c = MustClient(d.path());
  // Without a snapshot the client makes up a session with an identifier of its own, and flushing
  // and finishing it succeed. Callers can use sessions without knowing whether a snapshot is
  // attached.
  auto own = c->StartSession(bg, nullptr, true);
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->uuid().size(), 36u);
  EXPECT_OK(c->FlushSession(bg, (*own)->uuid()));
  EXPECT_OK(c->FinishSession(bg, (*own)->uuid()));

  auto snap = std::make_shared<RecordingTarget>();
  c->SetUpdateSnapshot(snap);
  auto s = c->StartSession(bg, nullptr, true);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->uuid(), "session-1");
  EXPECT_OK(c->FlushSession(bg, "session-1"));
  EXPECT_OK(c->FinishSession(bg, "session-1"));
  EXPECT_THAT(snap->Ops(), ElementsAre("start silent", "flush session-1", "finish session-1"));
}

TEST(PatchUpdateSnapshot, ReplaysLocalChangesOntoTheSnapshot) {
  TempDir d, snaps;
  WriteText(d / "old.txt", "old");
  WriteText(d / "kept/k.txt", "k");
  auto c = MustClient(d.path());
  auto opened = snapshot::NewBoltSnapshot(snaps.path(), "left", {.noSync = true});
  ASSERT_TRUE(opened) << opened.error().String();
  auto snap = *opened;
  // The snapshot starts from the state before the changes below. It therefore knows old.txt and
  // kept/k.txt but nothing of new.
  ASSERT_OK(snap->Capture(bg, c, {}));

  // What the watcher saw in the folder, as the engine's batcher files it.
  std::filesystem::create_directory(d / "new");
  WriteText(d / "new/f.txt", "fresh");
  std::filesystem::remove(d / "old.txt");
  auto other = std::make_shared<RecordingTarget>();
  auto patch = merger::NewPatch(c, other);
  auto op = [&](merger::OperationType t, const std::string& path, bool folder) {
    model::EventInfo ev;
    ev.Path = path;
    ev.Folder = folder;
    ev.Type = t == merger::OpDelete ? model::EventRemove : model::EventCreate;
    ev.Source = c;
    model::NodePtr node;
    if (t == merger::OpDelete) {
      // The deleted file is gone from the folder, so its node can come only from the snapshot,
      // which still has it. The others are loaded from the folder, and loading "new" is also what
      // creates its identity file.
      node = *snap->LoadNode(bg, path);
    } else {
      node = *c->LoadNode(bg, path);
    }
    patch->Enqueue(merger::NewOperation(t, ev, node));
  };
  op(merger::OpCreateFolder, "new", true);
  op(merger::OpCreateFile, "new/f.txt", false);
  op(merger::OpDelete, "old.txt", false);
  ASSERT_EQ(patch->Size(), 3);

  // Without a snapshot to keep there is nothing to replay onto.
  c->PatchUpdateSnapshot(bg, patch);
  EXPECT_TRUE(rt::IsNotExist(snap->LoadNode(bg, "new").error()));

  c->SetUpdateSnapshot(snap);
  c->PatchUpdateSnapshot(bg, patch);
  const std::string uuid = ReadText(d / "new/.dovra");
  auto folder = snap->LoadNode(bg, "new");
  ASSERT_TRUE(folder) << folder.error().String();
  EXPECT_EQ((*folder)->uuid(), uuid);
  // No operation in the patch names this file. The replay adds it together with its folder, with
  // the 36 bytes of the identifier as its content.
  auto id = snap->LoadNode(bg, "new/.dovra");
  ASSERT_TRUE(id) << "the identity file of the created folder";
  EXPECT_EQ((*id)->etag(), model::StringContentToETag(uuid));
  EXPECT_EQ((*id)->size(), 36);
  auto file = snap->LoadNode(bg, "new/f.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->etag(), model::StringContentToETag("fresh"));
  EXPECT_TRUE(rt::IsNotExist(snap->LoadNode(bg, "old.txt").error()));
  // Entries the patch does not mention must survive: the replay changes single paths and does not
  // rebuild the snapshot.
  EXPECT_TRUE(snap->LoadNode(bg, "kept/k.txt"));
  EXPECT_TRUE(other->Ops().empty()) << "the patch's own target is not touched";
  EXPECT_EQ(ReadText(d / "new/f.txt"), "fresh") << "the folder itself is only read";
  ASSERT_OK(snap->Close());
}

}  // namespace
}  // namespace tulvo::filesystem

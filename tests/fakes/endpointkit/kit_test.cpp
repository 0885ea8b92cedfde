/*
 * Pins down how the in-memory endpoint behaves, so that engine tests built on it can rely on its
 * tree, writers, faults and events. Each test builds its own endpoints with New, puts content in
 * through the uncounted helpers, drives the engine-facing calls and then reads the result back
 * through List, Node, GetFile or the counters. Capabilities are reached by casting with model::As,
 * as the engine would reach them. Two helpers carry the common paths: one turns a walk into a list
 * of paths, the other runs a whole open, write and close and turns its outcome into a string.
 * Tests that block on purpose use threads, and there the order of waiting, releasing and joining
 * matters.
 */
#include "tests/fakes/endpointkit/kit.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/proto/tree/node.h"
#include "tests/testutil/status.h"

namespace tulvo::kit {
namespace {

// Returns paths in the order Walk hands them out, so callers check order and content at once. The
// ASSERT inside the callback leaves only the callback: a null node is reported and skipped, and
// the walk goes on.
std::vector<std::string> Walked(KitEndpoint& ep, const std::string& root, bool recursive) {
  std::vector<std::string> out;
  EXPECT_OK(ep.Walk([&](const std::string& p, const model::NodePtr& n, const rt::Error& err) {
    EXPECT_OK(err);
    ASSERT_TRUE(n);
    out.push_back(p);
  }, root, recursive));
  return out;
}

// Runs one whole write and returns the message of the first step that failed, or "" on success.
// The endpoint must be owned by a shared_ptr, for shared_from_this, and be built with data, since
// the cast result is used unchecked. With cancelFirst the bytes are written but the context is
// cancelled before Close.
std::string Write(KitEndpoint& ep, const std::string& path, std::string_view content, bool cancelFirst = false) {
  auto data = model::As<model::DataSyncTarget>(std::static_pointer_cast<model::Endpoint>(ep.shared_from_this()));
  auto cc = rt::WithCancel(rt::Background());
  auto w = data->GetWriterOn(cc.ctx, path, static_cast<int64_t>(content.size()));
  if (!w) return w.error().Message();
  // As the engine does: a failed copy cancels the context, then closes.
  const auto werr = rt::WriteString(*w->out, content).err;
  // Must come before Close: that is where the content becomes visible, and a context cancelled by
  // then makes the writer discard it.
  if (cancelFirst || !werr.ok()) cc.cancel();
  auto err = w->out->Close();
  cc.cancel();
  // The write error wins over the one from Close, so a failed write shows as "boom" and is not
  // hidden by whatever the cancelled Close reports.
  return !werr.ok() ? werr.Message() : err.Message();
}

// Checks both directions for each switch: the cast works with it on and gives null with it off.
TEST(Kit, CapabilitySwitchesChangeTheType) {
  // One row per switch; has tells whether the endpoint can be cast to what that switch adds. Where
  // a switch adds two interfaces, as data and uuids do, both must be there.
  struct Case {
    std::string name;
    Options on;
    std::function<bool(const std::shared_ptr<model::Endpoint>&)> has;
  } cases[] = {
      {"data", {.data = true}, [](auto& e) { return model::AsDataSyncSource(e) && model::AsDataSyncTarget(e); }},
      {"checksums", {.checksums = true}, [](auto& e) { return model::As<model::ChecksumProvider>(e) != nullptr; }},
      {"cachedBranches", {.cachedBranches = true}, [](auto& e) { return model::As<model::CachedBranchProvider>(e) != nullptr; }},
      {"sessions", {.sessions = true}, [](auto& e) { return model::As<model::SessionProvider>(e) != nullptr; }},
      {"uuidFolders", {.uuidFolders = true}, [](auto& e) { return model::As<model::UuidFoldersRefresher>(e) != nullptr; }},
      {"uuids", {.uuids = true}, [](auto& e) { return model::As<model::UuidReceiver>(e) && model::As<model::UuidProvider>(e); }},
  };
  for (const auto& c : cases) {
    std::shared_ptr<model::Endpoint> on = New(c.on);
    Options offOpts = c.on;
    // Only the data row turns data off. The other rows keep it on in both endpoints, so on and off
    // differ just in the capability under test.
    offOpts.data = c.name != "data" && offOpts.data;
    offOpts.checksums = offOpts.cachedBranches = offOpts.sessions = offOpts.uuidFolders = offOpts.uuids = false;
    std::shared_ptr<model::Endpoint> off = New(offOpts);
    EXPECT_TRUE(c.has(on)) << c.name;
    EXPECT_FALSE(c.has(off)) << c.name;
    EXPECT_TRUE(model::AsPathSyncSource(off) && model::AsPathSyncTarget(off)) << c.name;
  }
  // The capabilities must also combine in one type, not only work one at a time.
  auto all = New({.checksums = true, .cachedBranches = true, .sessions = true, .uuidFolders = true, .uuids = true});
  EXPECT_TRUE(model::As<model::ChecksumProvider>(all) && model::As<model::SessionProvider>(all) && model::AsDataSyncTarget(all));

  auto a = New({.asynchronous = true, .requiresFoldersRescan = true, .echoTime = std::chrono::seconds(3), .ignores = {".dovra"}});
  const auto info = a->GetEndpointInfo();
  EXPECT_TRUE(info.IsAsynchronous && info.RequiresFoldersRescan);
  EXPECT_EQ(info.EchoTime, std::chrono::seconds(3));
  EXPECT_EQ(info.Ignores, std::vector<std::string>{".dovra"});
  EXPECT_NE(info.URI, New()->GetEndpointInfo().URI);
}

TEST(Kit, TreeWalksFoldersFirstAndListsForComparison) {
  auto ep = New();
  ASSERT_OK(ep->PutFile("b/z.txt", "zz"));
  ASSERT_OK(ep->PutFile("a-b", "x", {.etag = "abc-2", .mtime = 42, .uuid = "u1"}));
  ASSERT_OK(ep->Mkdir("a/c", "uc"));
  ASSERT_OK(ep->PutFile("a/c/d.bin", "ddd"));
  // "a/c" comes before "a-b" although "-" is a lower byte than "/": the path order puts "/" below
  // all other bytes, which keeps a folder's content right behind the folder.
  EXPECT_EQ(Walked(*ep, "/", true), (std::vector<std::string>{"a", "a/c", "a/c/d.bin", "a-b", "b", "b/z.txt"}));
  EXPECT_EQ(Walked(*ep, "", false), (std::vector<std::string>{"a", "a-b", "b"}));
  EXPECT_EQ(Walked(*ep, "a/", true), (std::vector<std::string>{"a/c", "a/c/d.bin"}));
  EXPECT_FALSE(ep->Walk([](auto&&...) {}, "missing", true).ok());
  auto withRoot = New({.walkReportsRoot = true});
  ASSERT_OK(withRoot->Mkdir("x"));
  EXPECT_EQ(Walked(*withRoot, "/", true), (std::vector<std::string>{"/", "x"}));

  const auto l = ep->List();
  // The given etag and uuid are stored as they are, while the size of 1 comes from the content
  // "x".
  EXPECT_EQ(l.at("a-b"), (Entry{::tree::LEAF, 1, "abc-2", "u1"}));
  EXPECT_EQ(l.at("a/c/d.bin").etag, ETag("ddd"));
  EXPECT_EQ(l.at("a/c").uuid, "uc");
  EXPECT_EQ(ep->Node("a-b")->mtime(), 42);

  auto stats = ep->LoadNode({}, "/", true);
  ASSERT_TRUE(stats);
  int64_t size = 0, files = 0, folders = 0;
  EXPECT_OK(tree::GetMeta(**stats, "RecursiveChildrenSize", size));
  EXPECT_OK(tree::GetMeta(**stats, "RecursiveChildrenFiles", files));
  EXPECT_OK(tree::GetMeta(**stats, "RecursiveChildrenFolders", folders));
  // Size is 2 + 1 + 3 for "zz", "x" and "ddd"; the files are b/z.txt, a-b and a/c/d.bin; the
  // folders are a, a/c and b. The root itself is not counted.
  EXPECT_EQ((std::tuple{size, files, folders}), (std::tuple{6, 3, 3}));

  // Two endpoints compare by listing; uuids only on request.
  auto other = New();
  ASSERT_OK(other->PutFile("a/c/d.bin", "ddd"));
  // The content differs from the left side's "x", but size and etag are the same. Diff sees no
  // difference, as it compares listing entries and not bytes.
  ASSERT_OK(other->PutFile("a-b", "y", {.etag = "abc-2"}));
  ASSERT_OK(other->PutFile("b/z.txt", "zz"));
  EXPECT_EQ(Diff(ep->List(), other->List()), "");
  EXPECT_NE(Diff(ep->List(), other->List(), true), "");
  other->Remove("b");
  // Lines starting with "-" are entries found only on the left. Removing b took its file along, so
  // both are reported, in path order; the folder line has no etag.
  EXPECT_EQ(Diff(ep->List(), other->List()), "- b: folder uuid=" + l.at("b").uuid + "\n- b/z.txt: file size=2 etag=" + ETag("zz") +
                                                  " uuid=" + l.at("b/z.txt").uuid + "\n")
      << ep->Dump();
}

// Changes the endpoint from inside the walk callback, then checks separately what the walk showed
// and what the endpoint holds.
TEST(Kit, WalkSeesTheTreeAsItBeganAndHandsOutCopies) {
  auto ep = New();
  ASSERT_OK(ep->Mkdir("a", "ua"));
  ASSERT_OK(ep->PutFile("a/f", "one", {.uuid = "uf"}));
  ASSERT_OK(ep->Mkdir("b", "ub"));
  ASSERT_OK(ep->PutFile("b/g", "two"));
  ASSERT_OK(ep->PutFile("c", "three"));
  const Listing before = ep->List();
  std::vector<std::string> seen;
  ASSERT_OK(ep->Walk([&](const std::string& path, const model::NodePtr& n, const rt::Error&) {
    const std::string p = path;  // the path of n, which the reader changes
    seen.push_back(p + " " + n->uuid() + " " + n->etag());
    n->set_uuid("changed by the reader");
    n->set_path("elsewhere");
    // All changes happen at the first entry, while a/f, b and c are still to come. They call back
    // into the endpoint, so Walk must not hold its non-recursive mutex during the callback, or
    // this would deadlock.
    if (p != "a") return;
    // Changes made during the walk reach the endpoint, not the walk.
    ASSERT_OK(ep->PutFile("a/f", "other", {.uuid = "uf2"}));
    // Mkdir on an existing folder with a uuid given replaces the uuid; d shows "ub2" below because
    // of this.
    ASSERT_OK(ep->Mkdir("b", "ub2"));
    ASSERT_OK(ep->MoveNode({}, "b", "d"));
    ASSERT_TRUE(ep->Remove("c"));
    ASSERT_OK(ep->PutFile("a/e", "new"));
  }, "/", true));
  // Old uuids and etags throughout, and no a/e. Folder lines end in a space because their etag is
  // empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"a ua ", "a/f uf " + ETag("one"), "b ub ", "b/g " + before.at("b/g").uuid + " " + ETag("two"),
                                            "c " + before.at("c").uuid + " " + ETag("three")}));
  const Listing after = ep->List();
  ASSERT_TRUE(after.contains("a/e"));
  // Folder a still has its first uuid, so the callback's set_uuid touched only a copy. The move to
  // d kept the uuid and etag of the file below it.
  EXPECT_EQ(Format(after), Format(Listing{{"a", before.at("a")},
                                          {"a/e", after.at("a/e")},
                                          {"a/f", Entry{::tree::LEAF, 5, ETag("other"), "uf2"}},
                                          {"d", Entry{::tree::COLLECTION, 0, "", "ub2"}},
                                          {"d/g", before.at("b/g")}}));
}

TEST(Kit, TargetOperationsFollowRealEndpoints) {
  auto ep = New({.strictParents = true});
  const rt::Context ctx = rt::Background();
  auto folder = std::make_shared<::tree::Node>();
  folder->set_path("x/y");
  folder->set_type(::tree::COLLECTION);
  EXPECT_TRUE(rt::IsNotExist(ep->CreateNode(ctx, folder, false))) << "strict: x is missing";
  folder->set_path("x");
  folder->set_uuid("ux");
  ASSERT_OK(ep->CreateNode(ctx, folder, false));
  ASSERT_OK(ep->CreateNode(ctx, folder, false)) << "an existing folder is fine";
  EXPECT_EQ(ep->Node("x")->uuid(), "ux");
  auto leaf = std::make_shared<::tree::Node>();
  leaf->set_path("x/f");
  leaf->set_type(::tree::LEAF);
  // The parent x exists by now, so this refusal is about the node being a file, not about
  // strictParents.
  EXPECT_EQ(ep->CreateNode(ctx, leaf, false).Message(), "this is a DataSyncTarget, use PutNode for leafs instead of CreateNode");
  EXPECT_FALSE(ep->CreateNode(ctx, nullptr, false).ok());

  auto index = New({.data = false});
  leaf->set_etag("e");
  leaf->set_size(9);
  ASSERT_OK(index->CreateNode(ctx, leaf, false)) << "an index-only target stores file nodes";
  // x was made on the way, as this endpoint is not strict. The uuid stays empty: CreateNode stores
  // the node as given, whereas PutFile would have made one up.
  EXPECT_EQ(index->List().at("x/f"), (Entry{::tree::LEAF, 9, "e", ""}));

  ASSERT_OK(ep->PutFile("x/a", "1"));
  ASSERT_OK(ep->PutFile("x/b", "2"));
  EXPECT_FALSE(ep->MoveNode(ctx, "x", "x/in").ok()) << "into itself";
  EXPECT_TRUE(rt::IsNotExist(ep->MoveNode(ctx, "nope", "z")));
  ASSERT_OK(ep->MoveNode(ctx, "x/a", "x/b")) << "a file replaces a file";
  EXPECT_EQ(ep->GetFile("x/b"), "1");
  ASSERT_OK(ep->Mkdir("w"));
  EXPECT_FALSE(ep->MoveNode(ctx, "x", "w").ok()) << "onto an existing folder";
  ASSERT_OK(ep->MoveNode(ctx, "x", "v"));
  EXPECT_EQ(ep->GetFile("v/b"), "1");
  EXPECT_FALSE(ep->Exists("x/b"));
  ASSERT_OK(ep->DeleteNode(ctx, "v"));
  ASSERT_OK(ep->DeleteNode(ctx, "v")) << "deleting nothing succeeds";
  EXPECT_FALSE(ep->DeleteNode(ctx, "/").ok());
  // Only w is left, so deleting v took v/b with it. The uuid was generated and has to be read
  // back.
  EXPECT_EQ(Format(ep->List()), "w: folder uuid=" + ep->Node("w")->uuid() + "\n");
  // Refused calls count too: two moves succeed and three fail, and the delete of the root is one
  // of the three deletes.
  EXPECT_EQ(ep->Count("MoveNode"), 5);
  EXPECT_EQ(ep->Count("DeleteNode"), 3);
}

// Close is the point where content appears; a cancelled, failed or dropped writer leaves the tree
// as it was.
TEST(Kit, WritersShowContentOnlyOnCloseAndDiscardWhenCancelled) {
  auto ep = New();
  EXPECT_EQ(Write(*ep, "d/f.txt", "hello"), "");
  EXPECT_EQ(ep->GetFile("d/f.txt"), "hello");
  EXPECT_EQ(ep->Node("d/f.txt")->etag(), ETag("hello"));
  EXPECT_EQ(Write(*ep, "d/f.txt", "changed", true), "context canceled");
  EXPECT_EQ(ep->GetFile("d/f.txt"), "hello") << "a cancelled write leaves the old content";
  EXPECT_EQ(Write(*ep, "d/new.txt", "x", true), "context canceled");
  EXPECT_FALSE(ep->Exists("d/new.txt"));
  EXPECT_EQ(Write(*ep, "d", "x"), ep->GetEndpointInfo().URI + ": d is a folder");

  // Nothing shows before Close; an abandoned writer is discarded.
  auto w = model::AsDataSyncTarget(ep)->GetWriterOn(rt::Background(), "late", 1);
  ASSERT_TRUE(w);
  ASSERT_OK(rt::WriteString(*w->out, "L").err);
  EXPECT_FALSE(ep->Exists("late"));
  EXPECT_FALSE(w->writeDone) << "a synchronous endpoint hands out no channels";
  // Drops the writer without closing it. Its destruction must discard the content and also take it
  // off the count of open writers.
  w->out.reset();
  EXPECT_FALSE(ep->Exists("late"));
  EXPECT_EQ(ep->OpenWriters(), 0);

  auto r = model::AsDataSyncSource(ep)->GetReaderOn("d/f.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(rt::ReadAll(**r).data, "hello");
  EXPECT_TRUE(rt::IsNotExist(model::AsDataSyncSource(ep)->GetReaderOn("nope").error()));

  // Asynchronous: exactly one of the channels fires.
  auto async = New({.asynchronous = true});
  auto ok = model::AsDataSyncTarget(async)->GetWriterOn(rt::Background(), "a", 1);
  ASSERT_TRUE(ok);
  // Nothing was written although the announced size is 1, and Close still succeeds: the size is
  // not enforced here.
  ASSERT_OK(ok->out->Close());
  // Received on the same thread after Close has returned, so the outcome must still be available
  // then; a Close that waited for a receiver would hang.
  EXPECT_EQ(ok->writeDone.Recv(), true);
  EXPECT_FALSE(ok->writeErr.TryRecv());
  auto cc = rt::WithCancel(rt::Background());
  auto bad = model::AsDataSyncTarget(async)->GetWriterOn(cc.ctx, "b", 1);
  ASSERT_TRUE(bad);
  cc.cancel();
  EXPECT_FALSE(bad->out->Close().ok());
  // The failure is reported twice, as the result of Close and on writeErr; writeDone stays silent.
  auto err = bad->writeErr.Recv();
  ASSERT_TRUE(err && !err->ok());
  EXPECT_TRUE(err->Is(rt::ErrCanceled()));
  EXPECT_FALSE(bad->writeDone.TryRecv());
}

TEST(Kit, FaultsHitTheNthCallOnly) {
  auto ep = New();
  const auto boom = rt::Error::New("boom");
  ep->LoadNode({}, "/");
  // One LoadNode was already made, so n = 2 means the third call overall. The next call passes,
  // the one after fails, and the fourth passes again.
  ep->FailNth("LoadNode", 2, boom);  // counted from now on
  EXPECT_TRUE(ep->LoadNode({}, "/"));
  EXPECT_EQ(ep->LoadNode({}, "/").error(), boom);
  EXPECT_TRUE(ep->LoadNode({}, "/"));
  EXPECT_EQ(ep->Count("LoadNode"), 4);

  // The fault is used up by the first attempt, which ends at opening, so the same write then
  // succeeds.
  ep->FailNth("GetWriterOn", 1, boom);
  EXPECT_EQ(Write(*ep, "f", "x"), "boom");
  EXPECT_EQ(Write(*ep, "f", "x"), "");
  ep->FailNth("Write", 1, boom);
  EXPECT_EQ(Write(*ep, "g", "x"), "boom");
  EXPECT_FALSE(ep->Exists("g"));
  // A writer whose write failed refuses to close into a file, cancelled or not.
  ep->FailNth("Write", 1, boom);
  auto w = *model::AsDataSyncTarget(ep)->GetWriterOn(rt::Background(), "g", 1);
  EXPECT_EQ(rt::WriteString(*w.out, "x").err, boom);
  // Close repeats the error of the failed write even though the context was never cancelled, so a
  // caller that overlooks the write error cannot commit a partial file.
  EXPECT_EQ(w.out->Close(), boom);
  EXPECT_FALSE(ep->Exists("g"));
  ep->FailNth("WriterClose", 1, boom);
  EXPECT_EQ(Write(*ep, "h", "x"), "boom");
  EXPECT_FALSE(ep->Exists("h"));
  ep->FailNth("Read", 2, boom);
  ASSERT_OK(ep->PutFile("big", std::string(100, 'b')));
  auto r = *model::AsDataSyncSource(ep)->GetReaderOn("big");
  // Smaller than the 100 bytes of content, so the first Read cannot finish the file and a second
  // one is needed to meet the fault.
  char buf[10];
  EXPECT_OK(r->Read(buf).err);
  EXPECT_EQ(r->Read(buf).err, boom);

  ep->FailAlways("MoveNode", boom);
  EXPECT_EQ(ep->MoveNode({}, "f", "f2"), boom);
  EXPECT_EQ(ep->MoveNode({}, "f", "f2"), boom);
  ep->ClearFaults();
  // Succeeds only because f is still in place: the two failed moves did not touch the tree.
  EXPECT_OK(ep->MoveNode({}, "f", "f2"));

  ep->DelayNth("DeleteNode", 1, std::chrono::milliseconds(1));
  EXPECT_OK(ep->DeleteNode({}, "f2")) << "a delay does not fail the call";
}

// Uses one gate per call to make overlap certain instead of depending on timing.
TEST(Kit, GatesAndPeakCounters) {
  auto ep = New({.checksums = true});
  ASSERT_OK(ep->PutFile("f", "content", {.etag = "x-1"}));
  auto cs = model::As<model::ChecksumProvider>(ep);
  constexpr int kCalls = 3;
  std::vector<std::shared_ptr<Gate>> gates;
  // The gates are set before any thread starts, for calls 1, 2 and 3. Which thread meets which
  // gate is open, and does not matter as all are waited for.
  for (int i = 1; i <= kCalls; ++i) gates.push_back(ep->HoldNth("ComputeChecksum", i));
  std::vector<model::NodePtr> nodes;
  std::vector<std::thread> threads;
  // Filled completely before the threads start, since they read the vector while running. Each
  // thread gets its own copy of the node to write its checksum into.
  for (int i = 0; i < kCalls; ++i) nodes.push_back(ep->Node("f"));
  for (int i = 0; i < kCalls; ++i) threads.emplace_back([&, i] { EXPECT_OK(cs->ComputeChecksum(nodes[i])); });
  // Once all three gates are reached, the three calls are in flight together, so the peak is
  // exactly 3. The gates must be released before join, which would otherwise wait forever.
  for (auto& g : gates) g->WaitReached();
  EXPECT_EQ(ep->Peak("ComputeChecksum"), kCalls);
  for (auto& g : gates) g->Release();
  for (auto& t : threads) t.join();
  for (auto& n : nodes) EXPECT_EQ(n->etag(), ETag("content"));
  EXPECT_EQ(ep->Node("f")->etag(), "x-1") << "the checksum goes into the given node only";

  std::vector<model::WriterOn> open;
  for (int i = 0; i < 4; ++i) open.push_back(*model::AsDataSyncTarget(ep)->GetWriterOn({}, "w" + std::to_string(i), 0));
  for (auto& w : open) ASSERT_OK(w.out->Close());
  // Opened after the other four were closed: the peak must stay at 4, being the highest number
  // open at once and not the total of 5.
  open.push_back(*model::AsDataSyncTarget(ep)->GetWriterOn({}, "w9", 0));
  EXPECT_OK(open.back().out->Close());
  EXPECT_EQ(ep->PeakWriters(), 4);
  EXPECT_EQ(ep->OpenWriters(), 0);
  ep->ResetCounters();
  EXPECT_EQ(ep->Count("GetWriterOn"), 0);
  EXPECT_EQ(ep->PeakWriters(), 0);
}

TEST(Kit, CaseInsensitivePathsKeepTheirNames) {
  auto ci = New({.caseInsensitive = true});
  ASSERT_OK(ci->PutFile("Docs/Read Me.TXT", "v1"));
  ASSERT_OK(ci->PutFile("docs/read me.txt", "v2")) << "the same file";
  EXPECT_EQ(ci->GetFile("DOCS/READ ME.txt"), "v2");
  ASSERT_OK(ci->PutFile("DOCS/Other", "o"));
  // Docs, Docs/Read Me.TXT and Docs/Other: the second PutFile changed the content but kept the
  // name first stored.
  EXPECT_EQ(ci->List().size(), 3u) << ci->Dump();
  EXPECT_TRUE(ci->List().contains("Docs/Other")) << "a new entry takes its folder's stored name";
  auto n = ci->LoadNode({}, "docs/read ME.txt");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->path(), "Docs/Read Me.TXT");
  // Both paths fold to the same key, so the folder must not be taken for an existing target that
  // blocks its own rename.
  ASSERT_OK(ci->MoveNode({}, "docs", "DOCS")) << "a case-only rename";
  EXPECT_TRUE(ci->List().contains("DOCS/Read Me.TXT")) << ci->Dump();
  ASSERT_OK(ci->MoveNode({}, "DOCS/Other", "docs/READ ME.TXT")) << "a file replaces a file, whatever the case";
  EXPECT_EQ(ci->GetFile("docs/read me.txt"), "o");
  EXPECT_EQ(ci->List().size(), 2u) << ci->Dump();

  auto cs = New();
  ASSERT_OK(cs->PutFile("a.txt", "1"));
  ASSERT_OK(cs->PutFile("A.txt", "2"));
  EXPECT_EQ(cs->List().size(), 2u);
  EXPECT_FALSE(cs->Exists("A.TXT"));
}

TEST(Kit, SessionsAndUuidCapabilities) {
  auto ep = New({.cachedBranches = true, .sessions = true, .uuidFolders = true, .uuids = true});
  auto sp = model::As<model::SessionProvider>(ep);
  auto root = std::make_shared<::tree::Node>();
  root->set_path("sub");
  auto s = sp->StartSession({}, root, true);
  ASSERT_TRUE(s);
  EXPECT_OK(sp->FlushSession({}, (*s)->uuid()));
  EXPECT_OK(sp->FinishSession({}, (*s)->uuid()));
  // A finished session stays on record, but finishing it again is an error, as is flushing a uuid
  // no session has.
  EXPECT_FALSE(sp->FinishSession({}, (*s)->uuid()).ok()) << "finished twice";
  EXPECT_FALSE(sp->FlushSession({}, "fake-session").ok());
  const auto rec = ep->Sessions();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].rootPath, "sub");
  EXPECT_TRUE(rec[0].silent && rec[0].finished);
  EXPECT_EQ(rec[0].flushes, 1);

  ASSERT_OK(ep->Mkdir("a", "same"));
  ASSERT_OK(ep->Mkdir("b/c", "same"));
  ASSERT_OK(ep->Mkdir("d", "alone"));
  // This file shares the uuid but is not a folder, so it must not show up among the duplicates.
  ASSERT_OK(ep->PutFile("a/f", "x", {.uuid = "same"}));
  auto existing = model::As<model::UuidFoldersRefresher>(ep)->ExistingFolders({});
  ASSERT_OK(existing.err);
  // Only uuids held by more than one folder are reported: "same" for a and b/c. The uuid "alone"
  // has a single holder and is left out. Within a group the folders come in tree order, so index 1
  // is b/c.
  ASSERT_EQ(existing.folders.size(), 1u);
  ASSERT_EQ(existing.folders["same"].size(), 2u);
  EXPECT_EQ(existing.folders["same"][1]->path(), "b/c");
  auto renamed = ep->Node("b/c");
  // Changes a copy only; the endpoint takes the new uuid through UpdateFolderUuid.
  renamed->set_uuid("fresh");
  EXPECT_OK(model::As<model::UuidFoldersRefresher>(ep)->UpdateFolderUuid({}, renamed).err);
  EXPECT_EQ(ep->Node("b/c")->uuid(), "fresh");
  EXPECT_FALSE((model::As<model::UuidFoldersRefresher>(ep)->UpdateFolderUuid({}, nullptr).err).ok());

  auto updated = model::As<model::UuidReceiver>(ep)->UpdateNodeUuid({}, ep->Node("a/f"));
  ASSERT_TRUE(updated);
  EXPECT_NE((*updated)->uuid(), "same");
  // Looking the node up by its new uuid shows that the uuid was stored in the endpoint and not
  // just set on the returned node.
  auto byUuid = model::As<model::UuidProvider>(ep)->LoadNodeByUuid({}, (*updated)->uuid());
  ASSERT_TRUE(byUuid);
  EXPECT_EQ((*byUuid)->path(), "a/f");

  // The repeated root "a" must do no harm. The view holds what lies under the given roots, so b/c
  // is not in it.
  auto cache = model::As<model::CachedBranchProvider>(ep)->GetCachedBranches({}, {"a", "a", "d"});
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->LoadNode({}, "a/f"));
  EXPECT_TRUE(cache->LoadNode({}, "d"));
  EXPECT_FALSE(cache->LoadNode({}, "b/c"));
  EXPECT_FALSE(model::AsDataSyncSource(cache)) << "the cached view is only read";
}

TEST(Kit, ScriptedWatchDeliversAndHonoursDone) {
  auto ep = New();
  auto w = ep->Watch("");
  ASSERT_TRUE(w);
  auto wo = *w;
  ASSERT_TRUE(ep->WaitForWatch(1));
  ASSERT_OK(ep->PutFile("a/b.txt", "abc"));
  std::optional<model::EventInfo> got;
  std::optional<rt::Error> gotErr;
  std::optional<model::WatchConnectionInfo> gotConn;
  // Pushes wait until a consumer takes the value, so the receiving side needs its own thread. It
  // must receive in the order of the pushes below, event, error, connection state, or both sides
  // would wait for each other.
  std::thread reader([&] {
    got = wo->NextEvent();
    gotErr = wo->ErrorChan.Recv();
    gotConn = wo->ConnectionInfo.Recv();
  });
  EXPECT_EQ(ep->PushEvent(ep->MakeEvent(model::EventCreate, "a/b.txt")), 1);
  EXPECT_EQ(ep->PushError(rt::Error::New("lost")), 1);
  EXPECT_EQ(ep->PushConnection(model::WatchDisconnected), 1);
  // Joined before the three results are read, as the thread writes them without a lock.
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, "a/b.txt");
  EXPECT_FALSE(got->Folder);
  EXPECT_EQ(got->Size, 3);
  EXPECT_EQ(got->Etag, ETag("abc"));
  EXPECT_EQ(got->Source, std::static_pointer_cast<model::PathSyncSource>(ep));
  EXPECT_FALSE(got->Time.empty());
  EXPECT_EQ(gotErr->Message(), "lost");
  EXPECT_EQ(gotConn, model::WatchDisconnected);

  // Ending the watch makes pushes return at once, even one already waiting.
  std::thread pusher([&] { EXPECT_EQ(ep->PushEvent(ep->MakeEvent(model::EventRemove, "x")), 0); });
  wo->Close();
  pusher.join();
  EXPECT_FALSE(wo->NextEvent());

  ASSERT_OK(ep->MoveNode({}, "a", "c"));
  const auto mv = ep->MoveEvent("a", "c");
  ASSERT_TRUE(mv.MoveSource && mv.MoveTarget);
  EXPECT_EQ(mv.MoveSource->path(), "a");
  EXPECT_EQ(mv.MoveTarget->path(), "c");
  // The folder is at c by now and a is gone, yet the event names both paths and still knows that a
  // folder moved.
  EXPECT_TRUE(mv.Folder);

  ep->FailNth("Watch", 1, rt::Error::New("no watch"));
  EXPECT_FALSE(ep->Watch(""));
}

}  // namespace
}  // namespace tulvo::kit

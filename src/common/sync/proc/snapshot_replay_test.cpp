/*
 * Each test builds a Side, whose two endpoints differ by a fixed set of changes, enqueues
 * operations that describe some or all of these changes, and replays the patch into the snapshot.
 * The listing of the snapshot is then compared as text lines, either with lines derived from its
 * state before the replay or with the listing of the side itself. Call counters on the side's
 * endpoint show that the replay neither changes the side nor reads content from it.
 */
#include "common/sync/proc/snapshot_replay.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/sync/proc/test_util.h"
#include "tests/testutil/status.h"

namespace tulvo::proc {
namespace {

using namespace testing;

// The side as it is now, and its snapshot (an index, like a real snapshot)
// as it was before the changes the patch describes.
struct Side {
  std::shared_ptr<kit::KitEndpoint> ep = kit::New();
  std::shared_ptr<kit::KitEndpoint> snap = kit::New({.data = false});

  // keep.txt and docs are in both endpoints, so a replay that drops too much shows in the listing.
  // The rest differs on purpose: a.txt has other content, gone.txt and gonedir are only in the
  // snapshot, n.txt and nd only on the side, and m.txt and dir still stand under their old names
  // in the snapshot.
  Side() {
    for (auto* e : {ep.get(), snap.get()}) {
      EXPECT_OK(e->PutFile("keep.txt", "keep"));
      EXPECT_OK(e->Mkdir("docs"));
    }
    EXPECT_OK(snap->PutFile("a.txt", "old"));
    EXPECT_OK(snap->PutFile("m.txt", "m"));
    EXPECT_OK(snap->PutFile("dir/x.txt", "x"));
    EXPECT_OK(snap->PutFile("gone.txt", "g"));
    EXPECT_OK(snap->PutFile("gonedir/y.txt", "y"));
    EXPECT_OK(ep->PutFile("a.txt", "new"));
    EXPECT_OK(ep->PutFile("n.txt", "n"));
    EXPECT_OK(ep->Mkdir("nd"));
    EXPECT_OK(ep->PutFile("moved.txt", "m"));
    EXPECT_OK(ep->PutFile("dir2/x.txt", "x"));
  }
  // The node comes from the side, so it carries the state after the change: for a.txt the etag of
  // "new", which the snapshot must end up with.
  merger::OperationPtr At(merger::OperationType t, const std::string& path) { return Op(t, path, ep->Node(path)); }
  // A delete carries the node it removes, as the diff gives it.
  merger::OperationPtr Delete(const std::string& path) { return Op(merger::OpDelete, path, snap->Node(path)); }
};

// "path" for a folder, "path=etag" for a file, sorted.
std::vector<std::string> Lines(const kit::Listing& l) {
  std::vector<std::string> out;
  // The etag makes a change of content visible where the path stays the same, as for a.txt.
  for (const auto& [p, e] : l) out.push_back(e.type == ::tree::LEAF ? p + "=" + e.etag : p);
  return out;
}

TEST(ReplayIntoSnapshot, EachKindOfOperationReachesTheSnapshot) {
  // Taken from a throwaway Side, since the constructor fills each one from the same constants.
  const std::vector<std::string> before = Lines(Side().snap->List());
  // Derives the wanted listing from the untouched one, so a case names only its differences and
  // still checks that all other entries stay.
  auto with = [&](std::vector<std::string> add, std::vector<std::string> drop) {
    std::vector<std::string> out;
    for (const auto& l : before)
      if (std::find(drop.begin(), drop.end(), l) == drop.end()) out.push_back(l);
    out.insert(out.end(), add.begin(), add.end());
    // Added lines were appended at the end, while the listing they are compared with is sorted.
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string x = "dir/x.txt=" + kit::ETag("x");
  struct Case {
    const char* name;
    // A function rather than a ready list, because the operations take their nodes from the Side
    // the case runs on.
    std::function<std::vector<merger::OperationPtr>(Side&)> ops;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"create file", [](Side& s) { return std::vector{s.At(merger::OpCreateFile, "n.txt")}; },
       with({"n.txt=" + kit::ETag("n")}, {})},
      {"update file", [](Side& s) { return std::vector{s.At(merger::OpUpdateFile, "a.txt")}; },
       with({"a.txt=" + kit::ETag("new")}, {"a.txt=" + kit::ETag("old")})},
      {"create folder", [](Side& s) { return std::vector{s.At(merger::OpCreateFolder, "nd")}; }, with({"nd"}, {})},
      {"delete file", [](Side& s) { return std::vector{s.Delete("gone.txt")}; }, with({}, {"gone.txt=" + kit::ETag("g")})},
      {"delete folder with its content", [](Side& s) { return std::vector{s.Delete("gonedir")}; },
       with({}, {"gonedir", "gonedir/y.txt=" + kit::ETag("y")})},
      {"move file", [](Side&) { return std::vector{MoveOp("m.txt", "moved.txt", false)}; },
       with({"moved.txt=" + kit::ETag("m")}, {"m.txt=" + kit::ETag("m")})},
      {"move folder with its content", [](Side&) { return std::vector{MoveOp("dir", "dir2", true)}; },
       with({"dir2", "dir2/x.txt=" + kit::ETag("x")}, {"dir", x})},
      {"an operation of a two-way patch still goes to the snapshot",
       [](Side& s) { return std::vector{s.At(merger::OpCreateFile, "n.txt")->SetDirection(merger::OperationDirLeft)}; },
       with({"n.txt=" + kit::ETag("n")}, {})},
      {"failed operations are left out",
       [](Side& s) {
         // Three of the four operations carry an error, so only nd may arrive; dir must keep its
         // place and its content, as the failed move covers both.
         auto create = s.At(merger::OpCreateFile, "n.txt");
         auto del = s.Delete("gone.txt");
         auto move = MoveOp("dir", "dir2", true);
         for (const auto& op : {create, del, move}) op->Status(model::ProcessingStatus("failed").SetError(rt::Error::New("denied")));
         return std::vector{create, del, move, s.At(merger::OpCreateFolder, "nd")};
       },
       with({"nd"}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The replay changes the snapshot, so each case starts from a new Side.
    Side s;
    auto patch = merger::NewPatch(s.ep, s.snap);
    const auto ops = c.ops(s);
    for (const auto& op : ops) patch->Enqueue(op);
    auto applied = ReplayIntoSnapshot(rt::Background(), s.ep, s.snap, patch);
    // Ends the test on a null result, which the next line would dereference.
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->HasErrors().has);
    EXPECT_EQ(Lines(s.snap->List()), c.want);
    // The patch itself is not processed by the replay, nor is the side written.
    for (const auto& op : ops) EXPECT_FALSE(op->IsProcessed());
    // The counts are summed, so one call of any of the four fails the case. The fixture's PutFile
    // and Mkdir on this endpoint must not count under these names.
    EXPECT_EQ(s.ep->Count("GetWriterOn") + s.ep->Count("CreateNode") + s.ep->Count("DeleteNode") + s.ep->Count("MoveNode"), 0);
  }
}

// The patch holds each difference the Side constructor sets up, so equal listings at the end are
// the whole expectation.
TEST(ReplayIntoSnapshot, AWholePatchMakesTheSnapshotMatchTheSideAndNothingIsReplayedWithoutSnapshot) {
  Side s;
  auto patch = merger::NewPatch(s.ep, s.snap);
  for (const auto& op : {s.At(merger::OpCreateFile, "n.txt"), s.At(merger::OpUpdateFile, "a.txt"), s.At(merger::OpCreateFolder, "nd"),
                         s.Delete("gone.txt"), s.Delete("gonedir"), MoveOp("m.txt", "moved.txt", false),
                         MoveOp("dir", "dir2", true)})
    patch->Enqueue(op);
  // The two calls with a null argument come before the real replay, which also shows that they
  // leave the patch and the snapshot usable.
  EXPECT_EQ(ReplayIntoSnapshot(rt::Background(), s.ep, nullptr, patch), nullptr);
  EXPECT_EQ(ReplayIntoSnapshot(rt::Background(), s.ep, s.snap, nullptr), nullptr);
  ASSERT_TRUE(ReplayIntoSnapshot(rt::Background(), s.ep, s.snap, patch));
  EXPECT_EQ(Lines(s.snap->List()), Lines(s.ep->List()));
  // Nothing was read from the side: an index takes the nodes the patch holds.
  EXPECT_EQ(s.ep->Count("GetReaderOn"), 0);
}

}  // namespace
}  // namespace tulvo::proc

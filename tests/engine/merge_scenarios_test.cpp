// Two-way synchronisation scenarios, end to end over in-memory endpoints: a
// starting tree synchronised once (live two-way diff, processor), snapshots
// of both sides, edits on each side, then what a two-way run from snapshots
// does: each side diffed with its snapshot, the two change sets merged, the
// merged patch processed. Both endpoints must then hold the expected tree.
//
// Rows in "live" mode start from two different endpoints without snapshots
// and merge a live diff of both, as a first run or a forced resync does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sync/merger/bidir.h"
#include "common/sync/merger/diff.h"
#include "common/sync/merger/patch.h"
#include "common/sync/proc/processor.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/testutil/status.h"

namespace tulvo {
namespace {

using ::testing::HasSubstr;

const rt::Context bg = rt::Background();

// Tree lines: "d/" a folder, "f=text" a file (modification time 100).
void Fill(kit::KitEndpoint& ep, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (l.ends_with("/")) {
      // Same path, same folder uuid on both sides: independent folders of one
      // name are the same folder.
      ASSERT_OK(ep.Mkdir(l.substr(0, l.size() - 1), "u-" + l)) << l;
      continue;
    }
    auto eq = l.find('=');
    ASSERT_NE(eq, std::string::npos) << l;
    ASSERT_OK(ep.PutFile(l.substr(0, eq), l.substr(eq + 1), {.mtime = 100})) << l;
  }
}

// Edit lines: "+f=text" writes a file, "+d/" makes a folder, "-p" removes,
// "a>b" moves (or renames), "~f@t" sets a file's modification time.
void Edit(kit::KitEndpoint& ep, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    if (l.starts_with("+")) {
      std::string s = l.substr(1);
      if (s.ends_with("/")) {
        ASSERT_OK(ep.Mkdir(s.substr(0, s.size() - 1)));
      } else {
        auto eq = s.find('=');
        ASSERT_NE(eq, std::string::npos);
        ASSERT_OK(ep.PutFile(s.substr(0, eq), s.substr(eq + 1)));
      }
    } else if (l.starts_with("-")) {
      ASSERT_TRUE(ep.Remove(l.substr(1)));
    } else if (l.starts_with("~")) {
      auto at = l.find('@');
      const std::string p = l.substr(1, at - 1);
      auto content = ep.GetFile(p);
      ASSERT_TRUE(content);
      ASSERT_OK(ep.PutFile(p, *content, {.mtime = std::stoll(l.substr(at + 1))}));
    } else if (auto gt = l.find('>'); gt != std::string::npos) {
      ASSERT_OK(ep.MoveNode(bg, l.substr(0, gt), l.substr(gt + 1)));
    } else {
      FAIL() << "unknown edit";
    }
  }
}

// The tree as lines in the form of Fill: "d/" and "f=content".
std::vector<std::string> Tree(const kit::KitEndpoint& ep) {
  std::vector<std::string> out;
  for (const auto& [p, e] : ep.List()) {
    if (e.type == ::tree::LEAF) {
      out.push_back(p + "=" + ep.GetFile(p).value_or("<no content>"));
    } else {
      out.push_back(p + "/");
    }
  }
  return out;
}

// A snapshot of an endpoint as a two-way task keeps it: an index-only copy.
std::shared_ptr<kit::KitEndpoint> Capture(kit::KitEndpoint& ep, const std::string& uri) {
  auto snap = kit::New({.uri = uri, .data = false});
  rt::Error err = ep.Walk(
      [&](const std::string&, const model::NodePtr& n, const rt::Error& e) {
        if (!e.ok() || !n) return;
        EXPECT_OK(snap->CreateNode(bg, n, true)) << n->path();
      },
      "/", true);
  EXPECT_OK(err) << err.Message();
  return snap;
}

// Compute without channels: nothing to read while it runs.
merger::DiffPtr Diffed(const std::shared_ptr<model::PathSyncSource>& l, const std::shared_ptr<model::PathSyncSource>& r) {
  auto d = merger::NewDiff(bg, l, r);
  rt::Error err = d->Compute("/");
  EXPECT_OK(err) << err.Message();
  return d;
}

// What changed on ep since snap, as the snapshot pass of a run makes it.
merger::PatchPtr ChangesSince(const std::shared_ptr<kit::KitEndpoint>& ep, const std::shared_ptr<kit::KitEndpoint>& snap) {
  auto p = merger::NewPatch(ep, snap, {.MoveDetection = true, .NoRescan = false});
  EXPECT_OK(Diffed(ep, snap)->ToUnidirectionalPatch(model::DirectionRight, p));
  return p;
}

std::vector<std::string> Errors(const merger::PatchPtr& p) {
  std::vector<std::string> out;
  for (const auto& e : p->HasErrors().errs) out.push_back(e.Message());
  return out;
}

void Process(const merger::PatchPtr& patch) {
  auto proc = proc::NewProcessor(bg);
  proc.Timing.RetryTick = std::chrono::milliseconds(10);
  proc.Timing.RetryTimeout = std::chrono::milliseconds(50);
  proc.Process(patch, nullptr);
}

enum class Mode { Snapshots, Live };

struct Scenario {
  std::string name;
  std::vector<std::string> initial;             // both sides after a first sync
  std::vector<std::string> leftEdits, rightEdits;
  std::vector<std::string> want;                // both sides after the sync
  // The merge reports this. From snapshots, what is not in conflict is
  // applied and the sides end as wantLeft and wantRight; a live merge with
  // conflicts is not processed.
  std::string mergeErr = {};
  std::vector<std::string> wantLeft = {}, wantRight = {};
  bool emptyMerge = false;                      // the merged patch holds no operation
  std::string leftURI = "kit://left", rightURI = "kit://right";
  Mode mode = Mode::Snapshots;
  bool rightRefreshesFolderUuids = false;       // as a local folder does: same-name folders become one
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class TwoWaySync : public ::testing::TestWithParam<Scenario> {};

TEST_P(TwoWaySync, BothSidesEndEqual) {
  const Scenario& sc = GetParam();
  auto left = kit::New({.uri = sc.leftURI});
  auto right = kit::New({.uri = sc.rightURI, .uuidFolders = sc.rightRefreshesFolderUuids});

  merger::BidirectionalPatchPtr patch;
  rt::Error mergeErr;
  std::vector<std::string> leftBefore, rightBefore;  // the sides as edited, before the merge
  std::vector<merger::OperationPtr> held;             // conflicts left out of the processed patch
  if (sc.mode == Mode::Snapshots) {
    Fill(*left, sc.initial);
    auto first = merger::NewBidirectionalPatch(bg, left, right);
    first->SkipFilterToTarget(true);
    ASSERT_OK(Diffed(left, right)->ToBidirectionalPatch(left, right, first));
    Process(first);
    ASSERT_EQ(Tree(*right), Tree(*left)) << "first sync";
    auto leftSnap = Capture(*left, "snap://left");
    auto rightSnap = Capture(*right, "snap://right");

    Edit(*left, sc.leftEdits);
    Edit(*right, sc.rightEdits);
    leftBefore = Tree(*left);
    rightBefore = Tree(*right);
    auto merged = merger::ComputeBidirectionalPatch(bg, ChangesSince(left, leftSnap), ChangesSince(right, rightSnap));
    // As a run takes it: the conflicts stay out of what is processed.
    patch = merger::NewBidirectionalPatch(bg, left, right);
    held = patch->AdoptAllButConflicts(merged.patch);
    mergeErr = merged.err;
  } else {
    Edit(*left, sc.leftEdits);
    Edit(*right, sc.rightEdits);
    leftBefore = Tree(*left);
    rightBefore = Tree(*right);
    patch = merger::NewBidirectionalPatch(bg, left, right);
    patch->SkipFilterToTarget(true);
    mergeErr = Diffed(left, right)->ToBidirectionalPatch(left, right, patch);
  }
  ASSERT_TRUE(patch);

  // The merge has touched neither side: a dry run would stop here.
  EXPECT_EQ(Tree(*left), leftBefore);
  EXPECT_EQ(Tree(*right), rightBefore);
  SCOPED_TRACE(patch->String());
  if (sc.emptyMerge) {
    EXPECT_EQ(patch->Size(), 0);
  }

  if (!sc.mergeErr.empty()) {
    ASSERT_FALSE(mergeErr.ok());
    EXPECT_THAT(mergeErr.Message(), HasSubstr(sc.mergeErr));
    if (sc.mode == Mode::Live) {
      // A failed live merge is not processed, and the processor would refuse it anyway.
      Process(patch);
      EXPECT_EQ(Tree(*left), leftBefore);
      EXPECT_EQ(Tree(*right), rightBefore);
      return;
    }
    EXPECT_FALSE(held.empty()) << "the conflict is kept for its report";
    Process(patch);
    EXPECT_THAT(Errors(patch), ::testing::IsEmpty());
    EXPECT_THAT(Tree(*left), ::testing::ElementsAreArray(sc.wantLeft)) << "left\n" << left->Dump();
    EXPECT_THAT(Tree(*right), ::testing::ElementsAreArray(sc.wantRight)) << "right\n" << right->Dump();
    return;
  }
  ASSERT_TRUE(mergeErr.ok()) << mergeErr.Message();

  Process(patch);
  EXPECT_THAT(Errors(patch), ::testing::IsEmpty());
  EXPECT_THAT(Tree(*left), ::testing::ElementsAreArray(sc.want)) << "left\n" << left->Dump();
  EXPECT_THAT(Tree(*right), ::testing::ElementsAreArray(sc.want)) << "right\n" << right->Dump();
  EXPECT_EQ(kit::Diff(left->List(), right->List()), "");
}

const Scenario kScenarios[] = {
    {.name = "IndependentCreationsMovesAndDeletions",
     .initial = {"docs/", "docs/a.txt=alpha", "docs/b.txt=beta", "old/", "old/x=ex", "keep.txt=keep", "mv.txt=move"},
     .leftEdits = {"+new-left.txt=nl", "-docs/b.txt", "mv.txt>docs/mv.txt", "+docs/sub/", "+docs/sub/c=see"},
     .rightEdits = {"+docs/new-right.txt=nr", "old>archive", "-keep.txt", "+pics/", "+pics/p.png=png"},
     .want = {"archive/", "archive/x=ex", "docs/", "docs/a.txt=alpha", "docs/mv.txt=move", "docs/new-right.txt=nr", "docs/sub/",
              "docs/sub/c=see", "new-left.txt=nl", "pics/", "pics/p.png=png"}},
    {.name = "NothingChanged", .initial = {"a/", "a/b=1"}, .want = {"a/", "a/b=1"}, .emptyMerge = true},
    {.name = "SameFileDeletedOnBothSides",
     .initial = {"gone.txt=x", "stay.txt=y"},
     .leftEdits = {"-gone.txt"},
     .rightEdits = {"-gone.txt"},
     .want = {"stay.txt=y"},
     .emptyMerge = true},
    // A conflict holds back its own paths (the moves onto it) and nothing else.
    {.name = "TwoMovesOntoOnePath",
     .initial = {"a.txt=A", "b.txt=B"},
     .leftEdits = {"a.txt>t.txt"},
     .rightEdits = {"b.txt>t.txt"},
     .mergeErr = "error during merge: registered conflict at path t.txt",
     .wantLeft = {"b.txt=B", "t.txt=A"},
     .wantRight = {"a.txt=A", "t.txt=B"}},
    {.name = "AConflictHoldsBackOnlyItsOwnPaths",
     .initial = {"a.txt=A", "b.txt=B", "report.txt=v0", "d/", "d/x=1"},
     .leftEdits = {"a.txt>t.txt", "+report.txt=mine", "+d/new=n"},
     .rightEdits = {"b.txt>t.txt", "+report.txt=theirs", "-d/x"},
     .mergeErr = "registered conflict at path t.txt",
     .wantLeft = {"b.txt=B", "d/", "d/new=n", "report-left.txt=mine", "report-right.txt=theirs", "t.txt=A"},
     .wantRight = {"a.txt=A", "d/", "d/new=n", "report-left.txt=mine", "report-right.txt=theirs", "t.txt=B"}},
    // Both sides already hold the same file where two moves met (as after a
    // run cut short): no conflict, and each origin goes on the other side.
    {.name = "TwoMovesOntoOnePathThatHoldsTheSameFileOnBothSides",
     .initial = {"a.txt=S", "b.txt=S", "z=z"},
     .leftEdits = {"a.txt>t.txt"},
     .rightEdits = {"b.txt>t.txt", "+z=z2"},
     .want = {"t.txt=S", "z=z2"}},
    {.name = "FileEditedDifferentlyOnBothSides",
     .initial = {"docs/", "docs/report.txt=v0", "other=o"},
     .leftEdits = {"+docs/report.txt=mine"},
     .rightEdits = {"+docs/report.txt=theirs", "+other=o2"},
     .want = {"docs/", "docs/report-left.txt=mine", "docs/report-right.txt=theirs", "other=o2"}},
    {.name = "FileEditedDifferentlyAcrossSchemes",
     .initial = {"docs/", "docs/report.txt=v0"},
     .leftEdits = {"+docs/report.txt=mine"},
     .rightEdits = {"+docs/report.txt=theirs"},
     .want = {"docs/", "docs/report-local.txt=mine", "docs/report-server.txt=theirs"},
     .leftURI = "fs:///home/u/sync",
     .rightURI = "https://cells.example/ws"},
    {.name = "FileEditedIdenticallyOnBothSides",
     .initial = {"r.txt=v0"},
     .leftEdits = {"+r.txt=same"},
     .rightEdits = {"+r.txt=same"},
     .want = {"r.txt=same"},
     .emptyMerge = true},
    {.name = "EditBeatsDeleteOnTheLeft",
     .initial = {"f.txt=v0"},
     .leftEdits = {"+f.txt=v1"},
     .rightEdits = {"-f.txt"},
     .want = {"f.txt=v1"}},
    {.name = "EditBeatsDeleteOnTheRight",
     .initial = {"f.txt=v0"},
     .leftEdits = {"-f.txt"},
     .rightEdits = {"+f.txt=v1"},
     .want = {"f.txt=v1"}},
    {.name = "FolderMovedOnLeftDeletedOnRight",
     .initial = {"proj/", "proj/a=1", "proj/sub/", "proj/sub/b=2", "z=z"},
     .leftEdits = {"proj>work"},
     .rightEdits = {"-proj"},
     .want = {"work/", "work/a=1", "work/sub/", "work/sub/b=2", "z=z"}},
    {.name = "FolderDeletedOnLeftMovedOnRight",
     .initial = {"proj/", "proj/a=1"},
     .leftEdits = {"-proj"},
     .rightEdits = {"proj>done/proj"},
     .want = {"done/", "done/proj/", "done/proj/a=1"}},
    // A folder deleted on one side while its content changed on the other
    // comes back whole on the deleting side: nothing created or edited is lost.
    {.name = "FolderDeletedOnLeftFileEditedInsideOnRight",
     .initial = {"proj/", "proj/a=1", "proj/b=2"},
     .leftEdits = {"-proj"},
     .rightEdits = {"+proj/a=edited"},
     .want = {"proj/", "proj/a=edited", "proj/b=2"}},
    {.name = "FolderDeletedOnRightFilesAddedAndMovedInsideOnLeft",
     .initial = {"proj/", "proj/a=1", "x=moved in", "proj/c=out"},
     .leftEdits = {"+proj/new=n", "x>proj/x", "proj/c>c"},
     .rightEdits = {"-proj"},
     .want = {"c=out", "proj/", "proj/a=1", "proj/new=n", "proj/x=moved in"}},
    {.name = "FolderDeletedOnOneSideFileDeletedInsideOnTheOther",
     .initial = {"proj/", "proj/a=1", "proj/b=2", "z=z"},
     .leftEdits = {"-proj/b"},
     .rightEdits = {"-proj"},
     .want = {"z=z"}},
    // A folder renamed on one side while its content changed on either side
    // ends renamed with every change inside it: nothing copied and deleted.
    {.name = "FolderRenamedOnLeftFileEditedInsideOnRight",
     .initial = {"d/", "d/a=1", "d/b=2"},
     .leftEdits = {"d>e"},
     .rightEdits = {"+d/a=edited"},
     .want = {"e/", "e/a=edited", "e/b=2"}},
    {.name = "FolderRenamedOnLeftFileAddedInsideOnRight",
     .initial = {"d/", "d/a=1", "d/b=2"},
     .leftEdits = {"d>e"},
     .rightEdits = {"+d/n=new"},
     .want = {"e/", "e/a=1", "e/b=2", "e/n=new"}},
    // A delete inside a folder the other side renamed applies where the
    // folder now is.
    {.name = "FolderRenamedOnLeftFileDeletedInsideOnRight",
     .initial = {"d/", "d/a=1", "d/b=2"},
     .leftEdits = {"d>e"},
     .rightEdits = {"-d/b"},
     .want = {"e/", "e/a=1"}},
    {.name = "FolderRenamedOnRightFileDeletedInsideOnLeft",
     .initial = {"d/", "d/a=1", "d/b=2", "z=z"},
     .leftEdits = {"-d/b", "+z=z2"},
     .rightEdits = {"d>e"},
     .want = {"e/", "e/a=1", "z=z2"}},
    {.name = "FolderRenamedOnLeftFileAddedAndDeletedInsideOnRight",
     .initial = {"d/", "d/a=1", "d/b=2"},
     .leftEdits = {"d>e"},
     .rightEdits = {"+d/n=new", "-d/b"},
     .want = {"e/", "e/a=1", "e/n=new"}},
    {.name = "FolderRenamedAndFileEditedInsideOnLeft",
     .initial = {"d/", "d/a=1", "d/b=2", "z=z"},
     .leftEdits = {"d>e", "+e/a=edited"},
     .rightEdits = {"+z=z2"},
     .want = {"e/", "e/a=edited", "e/b=2", "z=z2"}},
    {.name = "FolderRenamedWithEditsInsideOnBothSides",
     .initial = {"d/", "d/a=1", "d/b=2"},
     .leftEdits = {"d>e", "+e/a=mine"},
     .rightEdits = {"+d/b=theirs"},
     .want = {"e/", "e/a=mine", "e/b=theirs"}},
    {.name = "FolderRenamedOnRightFileEditedInsideOnLeft",
     .initial = {"d/", "d/sub/", "d/sub/a=1", "d/b=2"},
     .leftEdits = {"+d/sub/a=edited"},
     .rightEdits = {"d>e"},
     .want = {"e/", "e/b=2", "e/sub/", "e/sub/a=edited"}},
    {.name = "FolderRenamedOnLeftFileRenamedInsideOnRight",
     .initial = {"d/", "d/a=1", "d/b=2"},
     .leftEdits = {"d>e"},
     .rightEdits = {"d/a>d/a2"},
     .want = {"e/", "e/a2=1", "e/b=2"}},
    {.name = "FolderRenamedOnLeftFileMovedInFromOutsideOnRight",
     .initial = {"d/", "d/a=1", "x=moved in"},
     .leftEdits = {"d>e"},
     .rightEdits = {"x>d/x"},
     .want = {"e/", "e/a=1", "e/x=moved in"}},
    {.name = "FolderRenamedOnLeftFileMovedOutOnRight",
     .initial = {"d/", "d/a=1", "d/b=2"},
     .leftEdits = {"d>e"},
     .rightEdits = {"d/a>a"},
     .want = {"a=1", "e/", "e/b=2"}},
    // A change beats a delete below a folder the deleting side renamed too:
    // the edit is found at the folder's new place.
    {.name = "FolderRenamedAndFileDeletedInsideOnLeftFileEditedOnRight",
     .initial = {"d/", "d/a=1", "d/b=2"},
     .leftEdits = {"d>e", "-e/a"},
     .rightEdits = {"+d/a=edited"},
     .want = {"e/", "e/a=edited", "e/b=2"}},
    {.name = "FolderRenamedOnRightFileEditedInsideOnLeftFileDeletedOnRight",
     .initial = {"d/", "d/a=1", "d/b=2", "z=z"},
     .leftEdits = {"+d/a=edited", "+z=z2"},
     .rightEdits = {"d>e", "-e/a"},
     .want = {"e/", "e/a=edited", "e/b=2", "z=z2"}},
    {.name = "FolderRenamedAndDeletedOnLeftFileEditedInsideOnRight",
     .initial = {"d/", "d/a=1", "d/b=2"},
     .leftEdits = {"d>e", "-e"},
     .rightEdits = {"+d/a=edited"},
     .want = {"d/", "d/a=edited", "d/b=2"}},
    // One file edited on both sides, on one of them after its folder was
    // renamed there: both versions are kept where the folder now is.
    {.name = "FolderRenamedAndFileEditedInsideOnRightSameFileEditedOnLeft",
     .initial = {"d/", "d/a.txt=1", "d/b=2"},
     .leftEdits = {"+d/a.txt=mine"},
     .rightEdits = {"d>e", "+e/a.txt=theirs"},
     .want = {"e/", "e/a-left.txt=mine", "e/a-right.txt=theirs", "e/b=2"}},
    {.name = "FolderRenamedAndFileEditedInsideOnLeftSameFileEditedOnRight",
     .initial = {"d/", "d/a.txt=1", "d/b=2"},
     .leftEdits = {"d>e", "+e/a.txt=mine"},
     .rightEdits = {"+d/a.txt=theirs"},
     .want = {"e/", "e/a-left.txt=mine", "e/a-right.txt=theirs", "e/b=2"}},
    {.name = "SubfolderRenamedOnLeftFileEditedInsideOnRight",
     .initial = {"d/", "d/s/", "d/s/a=1"},
     .leftEdits = {"d/s>d/t"},
     .rightEdits = {"+d/s/a=edited", "+d/s/n=new"},
     .want = {"d/", "d/t/", "d/t/a=edited", "d/t/n=new"}},
    {.name = "FileMovedOnLeftDeletedOnRight",
     .initial = {"f.txt=F", "d/"},
     .leftEdits = {"f.txt>d/f.txt"},
     .rightEdits = {"-f.txt"},
     .want = {"d/", "d/f.txt=F"}},
    {.name = "TwoMovesOfOneFileMoreRecentRightWins",
     .initial = {"f.txt=F", "a/", "b/"},
     .leftEdits = {"f.txt>a/f.txt"},
     .rightEdits = {"f.txt>b/f.txt", "~b/f.txt@4000000000"},
     .want = {"a/", "b/", "b/f.txt=F"}},
    {.name = "TwoMovesOfOneFileMoreRecentLeftWins",
     .initial = {"f.txt=F", "a/", "b/"},
     .leftEdits = {"f.txt>a/f.txt", "~a/f.txt@4000000000"},
     .rightEdits = {"f.txt>b/f.txt"},
     .want = {"a/", "a/f.txt=F", "b/"}},
    {.name = "SameMoveOnBothSides",
     .initial = {"f.txt=F", "a/"},
     .leftEdits = {"f.txt>a/f.txt"},
     .rightEdits = {"f.txt>a/f.txt"},
     .want = {"a/", "a/f.txt=F"},
     .emptyMerge = true},
    // A file moved out of a folder that is then deleted, on either side:
    // the move is kept (or the file copied), nothing waits for a later run.
    {.name = "FileMovedOutOfADeletedFolderOnLeft",
     .initial = {"old/", "old/name.txt=N", "old/o=O", "z=z"},
     .leftEdits = {"+new/", "old/name.txt>new/name.txt", "-old"},
     .want = {"new/", "new/name.txt=N", "z=z"}},
    {.name = "FileCopiedOutOfADeletedFolderOnRight",
     .initial = {"old/", "old/name.txt=N", "z=z"},
     .rightEdits = {"+new/name.txt=N", "-old"},
     .want = {"new/", "new/name.txt=N", "z=z"}},
    {.name = "FileMovedOutOfADeletedSubfolderIntoAKeptFolder",
     .initial = {"keep/", "keep/k=K", "old/", "old/deep/", "old/deep/name.txt=N"},
     .rightEdits = {"old/deep/name.txt>keep/name.txt", "-old"},
     .want = {"keep/", "keep/k=K", "keep/name.txt=N"}},
    {.name = "FolderMovedOutOfADeletedFolder",
     .initial = {"old/", "old/o=O", "old/sub/", "old/sub/f=F", "old/sub/g=G"},
     .leftEdits = {"+new/", "old/sub>new/sub", "-new/sub/g", "-old"},
     .want = {"new/", "new/sub/", "new/sub/f=F"}},
    {.name = "FileMovedIntoAFolderThatIsItselfMoved",
     .initial = {"a/", "a/x=X", "b/", "b/f=F"},
     .leftEdits = {"a>c", "b/f>c/f"},
     .want = {"b/", "c/", "c/f=F", "c/x=X"}},
    {.name = "OneOfTwoFilesOfTheSameContentMovesOutOfADeletedFolder",
     .initial = {"keep/", "keep/b=S", "old/", "old/a=S"},
     .rightEdits = {"+new/", "old/a>new/a", "-old"},
     .want = {"keep/", "keep/b=S", "new/", "new/a=S"}},
    // The edit follows the move; the deleted folder comes back (empty), as
    // a folder whose content changed on the other side does.
    {.name = "FileMovedOutOfADeletedFolderOnLeftEditedOnRight",
     .initial = {"old/", "old/name.txt=N"},
     .leftEdits = {"+new/", "old/name.txt>new/name.txt", "-old"},
     .rightEdits = {"+old/name.txt=edited"},
     .want = {"new/", "new/name.txt=edited", "old/"}},
    {.name = "FirstSyncOfTwoDifferentSides",
     .leftEdits = {"+docs/", "+docs/l.txt=l", "+both.txt=b"},
     .rightEdits = {"+docs/", "+docs/r.txt=r", "+both.txt=b", "+pics/"},
     .want = {"both.txt=b", "docs/", "docs/l.txt=l", "docs/r.txt=r", "pics/"},
     .mode = Mode::Live,
     .rightRefreshesFolderUuids = true},
    // Without an endpoint that can give a folder the other side's uuid, two
    // folders of one name stay a conflict.
    {.name = "FirstSyncOfSameNameFoldersWithoutUuidRefresher",
     .leftEdits = {"+docs/", "+docs/l.txt=l"},
     .rightEdits = {"+docs/", "+docs/r.txt=r"},
     .mergeErr = "diff has conflicts [conflict on path docs]",
     .mode = Mode::Live},
    {.name = "FirstSyncWithAFileDifferentOnBothSides",
     .leftEdits = {"+docs/", "+docs/report.txt=mine", "+l=1"},
     .rightEdits = {"+docs/", "+docs/report.txt=theirs", "+r=2"},
     .want = {"docs/", "docs/report-left.txt=mine", "docs/report-right.txt=theirs", "l=1", "r=2"},
     .mode = Mode::Live,
     .rightRefreshesFolderUuids = true},
    {.name = "FirstSyncWithAFileFacingAFolder",
     .leftEdits = {"+x=file"},
     .rightEdits = {"+x/", "+x/in=1"},
     .mergeErr = "diff has conflicts [conflict on path x]",
     .mode = Mode::Live},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, TwoWaySync, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return i.param.name; });

// A second sync after a successful one finds nothing left to do.
TEST(TwoWaySyncAgain, ASecondRunFindsNothing) {
  auto left = kit::New({.uri = "kit://left"});
  auto right = kit::New({.uri = "kit://right"});
  Fill(*left, {"docs/", "docs/report.txt=v0"});
  auto first = merger::NewBidirectionalPatch(bg, left, right);
  ASSERT_OK(Diffed(left, right)->ToBidirectionalPatch(left, right, first));
  Process(first);
  auto leftSnap = Capture(*left, "snap://left");
  auto rightSnap = Capture(*right, "snap://right");
  Edit(*left, {"+docs/report.txt=mine"});
  Edit(*right, {"+docs/report.txt=theirs"});
  auto merged = merger::ComputeBidirectionalPatch(bg, ChangesSince(left, leftSnap), ChangesSince(right, rightSnap));
  ASSERT_OK(merged.err);
  Process(merged.patch);

  leftSnap = Capture(*left, "snap://left");
  rightSnap = Capture(*right, "snap://right");
  auto again = merger::ComputeBidirectionalPatch(bg, ChangesSince(left, leftSnap), ChangesSince(right, rightSnap));
  EXPECT_OK(again.err);
  EXPECT_EQ(again.patch->Size(), 0);
  auto live = merger::NewBidirectionalPatch(bg, left, right);
  EXPECT_OK(Diffed(left, right)->ToBidirectionalPatch(left, right, live));
  EXPECT_EQ(live->Size(), 0) << live->String();
}

}  // namespace
}  // namespace tulvo

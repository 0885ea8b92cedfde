/*
 * Checks how two sets of changes, one per endpoint, are merged into a single two-way patch, and
 * how that patch behaves once built. Most tests write endpoint content and operations as short
 * lines of text: Fill and ParseOp turn them into files on fake endpoints and into input
 * operations, ComputeBidirectionalPatch merges the two input patches, and Text renders the result
 * back into lines to compare. A table of rows covers the pairs of operations that can meet at one
 * path. Later tests look at conflict reporting, names of kept copies, appending, sessions, and the
 * conversion of a diff computed from live endpoints. Each test builds its own endpoints, so no
 * state passes from one to another.
 */
#include "common/sync/merger/bidir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/sync/merger/diff.h"
#include "common/sync/merger/test_util.h"
#include "rt/text.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/testutil/status.h"

namespace tulvo::merger {
namespace {

using testing::Internals;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

const rt::Context bg = rt::Background();

// Endpoint content from short lines: "d/" a folder, "f=text" a file,
// "f=text@120" a file with that modification time.
void Fill(kit::KitEndpoint& ep, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (l.ends_with("/")) {
      // The uuid is built from the line with its slash, so "d/" makes folder d with uuid "u-d/".
      // Two endpoints filled with the same line thus ask for the same folder uuid.
      ASSERT_OK(ep.Mkdir(l.substr(0, l.size() - 1), "u-" + l));
      continue;
    }
    // The first '=' splits the line, so the text after it may hold further '=' signs, but the path
    // may not.
    auto eq = l.find('=');
    // A failed ASSERT leaves Fill, not the calling test, which then goes on with the lines stored
    // so far.
    ASSERT_NE(eq, std::string::npos) << l;
    std::string content = l.substr(eq + 1);
    kit::FileOpts o;
    // The first '@' starts the time: "a/f=x@100" stores the text x with mtime 100. File text can
    // therefore not contain an '@', and std::stoll throws when no number follows it.
    if (auto at = content.find('@'); at != std::string::npos) {
      o.mtime = std::stoll(content.substr(at + 1));
      content = content.substr(0, at);
    }
    ASSERT_OK(ep.PutFile(l.substr(0, eq), content, o));
  }
}

// An operation from a short line: "CreateFile p", "UpdateFile p#etag",
// "CreateFolder p", "Delete p" (a file) or "Delete p/" (a folder),
// "MoveFile a>b", "MoveFolder a>b", "UpdateMeta p".
OperationPtr ParseOp(const std::string& line) {
  // For a line without a space, find returns npos, and npos + 1 wraps to 0, so kind and arg both
  // become the whole line and the line ends up in the unknown-operation branch.
  auto sp = line.find(' ');
  const std::string kind = line.substr(0, sp);
  std::string arg = line.substr(sp + 1);
  std::string etag;
  // The etag is cut off before the kind is looked at, so "#etag" works for every kind, and the
  // path used below no longer carries it.
  if (auto h = arg.find('#'); h != std::string::npos) {
    etag = arg.substr(h + 1);
    arg = arg.substr(0, h);
  }
  auto node = std::make_shared<::tree::Node>();
  // ref is the path the operation refers to and arg the path of the node. They differ for moves
  // alone, where ref becomes the target and arg stays the origin.
  std::string ref = arg;
  OperationType t = OpCreateFile;
  ::tree::NodeType nt = ::tree::LEAF;
  if (kind == "CreateFile") {
    t = OpCreateFile;
  } else if (kind == "UpdateFile") {
    t = OpUpdateFile;
  } else if (kind == "CreateFolder") {
    t = OpCreateFolder;
    nt = ::tree::COLLECTION;
  } else if (kind == "Delete") {
    t = OpDelete;
    // The slash is what tells a folder delete from a file delete. It is then dropped, so "Delete
    // d/" refers to path d like the other operations on that folder.
    if (arg.ends_with("/")) {
      nt = ::tree::COLLECTION;
      arg.pop_back();
      ref = arg;
    }
  } else if (kind == "MoveFile" || kind == "MoveFolder") {
    t = kind == "MoveFile" ? OpMoveFile : OpMoveFolder;
    nt = kind == "MoveFile" ? ::tree::LEAF : ::tree::COLLECTION;
    auto gt = arg.find('>');
    // The target is taken before arg is cut down to the origin; in the other order it would be
    // lost. "MoveFile a>b" gives ref b and arg a.
    ref = arg.substr(gt + 1);
    arg = arg.substr(0, gt);
  } else if (kind == "UpdateMeta") {
    t = OpUpdateMeta;
    nt = NodeType_METADATA;
  } else {
    // ADD_FAILURE marks the test as failed without returning, which an ASSERT could not do here,
    // since this function returns a value. The line then goes on as a file creation.
    ADD_FAILURE() << "unknown operation " << line;
  }
  node->set_path(arg);
  node->set_type(nt);
  // Without "#etag" the etag comes from the path, so two updates of f carry the same "etag-f" and
  // count as the same content. Tests that need diverging content must say so, as in "f#l" against
  // "f#r".
  node->set_etag(etag.empty() ? "etag-" + arg : etag);
  node->set_uuid("u-" + arg);
  // The event info is built for ref and the node keeps arg, which is how a move carries both of
  // its ends. Every kind is given a create event, deletes included; the kind itself is in t.
  return NewOperation(t, model::NodeToEventInfo(bg, ref, node, model::EventCreate), node);
}

// "Type path" (moves: "Type from>to"), then " =>" (applied on the right) or
// " <=" (on the left); conflicts: "Conflict<type> path".
std::string Text(const OperationPtr& o) {
  // Conflicts are handled first because they print their conflict type as a number and no arrow: a
  // ConflictInfo().t of 4 at path t gives "Conflict4 t".
  if (o->Type() == OpConflict) return fmt::format("Conflict{} {}", static_cast<int>(AsConflict(o)->ConflictInfo().t), o->GetRefPath());
  // An operation with neither direction prints no arrow, so a merge that forgot to set one shows
  // up as a text mismatch.
  std::string dir = o->GetDirection() == OperationDirRight ? " =>" : o->GetDirection() == OperationDirLeft ? " <=" : "";
  if (o->IsTypeMove()) return merger::String(o->Type()) + " " + o->GetMoveOriginPath() + ">" + o->GetRefPath() + dir;
  return merger::String(o->Type()) + " " + o->GetRefPath() + dir;
}

std::vector<std::string> Texts(const PatchPtr& p) {
  std::vector<std::string> out;
  // The empty type list stands for no filter, so conflicts are listed along with the ordinary
  // operations.
  for (const auto& o : p->OperationsByType({})) out.push_back(Text(o));
  return out;
}

// Two endpoints and their snapshots; the input patches run from each
// endpoint to its snapshot, as a two-way run from snapshots makes them.
struct Sides {
  // The snapshots start empty and are not touched by Fill unless a test does so itself, so a path
  // filled on left alone is unknown to leftSnap.
  std::shared_ptr<kit::KitEndpoint> left, right, leftSnap, rightSnap;
  // Both default URIs share one scheme, so copies kept by the merge are named "-left" and
  // "-right". Tests about other names pass their own URIs.
  explicit Sides(const std::string& leftURI = "kit://left", const std::string& rightURI = "kit://right")
      : left(kit::New({.uri = leftURI})),
        right(kit::New({.uri = rightURI})),
        leftSnap(kit::New({.uri = "snap://left", .data = false})),
        rightSnap(kit::New({.uri = "snap://right", .data = false})) {}

  PatchPtr LeftPatch(const std::vector<std::string>& ops) const { return Make(left, leftSnap, ops); }
  PatchPtr RightPatch(const std::vector<std::string>& ops) const { return Make(right, rightSnap, ops); }

  static PatchPtr Make(const std::shared_ptr<kit::KitEndpoint>& ep, const std::shared_ptr<kit::KitEndpoint>& snap,
                           const std::vector<std::string>& ops) {
    auto p = NewPatch(ep, snap);
    // Operations are enqueued in the order of the list, so rows name a folder before the files in
    // it.
    for (const auto& l : ops) p->Enqueue(ParseOp(l));
    return p;
  }
};

// ---- the operation-pair matrix ------------------------------------------------------------

struct MatrixRow {
  // Also used as the test's parameter name, so it must be unique in the table and consist of
  // letters, digits and underscores.
  std::string name;
  std::vector<std::string> left, right;          // input operations
  std::vector<std::string> leftFs, rightFs;      // endpoint content read by the solvers
  std::vector<std::string> want;                 // merged operations, any order
  std::string err;                               // "" for none, else a substring
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in its
// messages in place of a dump of the object.
void PrintTo(const MatrixRow& r, std::ostream* os) { *os << r.name; }

// Holds nothing itself: the endpoints are built in the test body, so every row starts from fresh
// ones.
class Matrix : public ::testing::TestWithParam<MatrixRow> {};

TEST_P(Matrix, MergesPairsOfChanges) {
  const auto& row = GetParam();
  Sides s;
  // The endpoints are filled before the merge because some solvers read move targets from them, to
  // compare content or modification times.
  Fill(*s.left, row.leftFs);
  Fill(*s.right, row.rightFs);
  auto r = ComputeBidirectionalPatch(bg, s.LeftPatch(row.left), s.RightPatch(row.right));
  // A patch is expected even when the merge reports an error, so this comes before the branch on
  // row.err.
  ASSERT_TRUE(r.patch);
  // The order is ignored but the count is not: a missing, extra or doubled operation fails the
  // row.
  EXPECT_THAT(Texts(r.patch), UnorderedElementsAreArray(row.want)) << r.patch->String();
  if (row.err.empty()) {
    EXPECT_OK(r.err) << r.err.Message();
    EXPECT_OK(r.patch->GetError());
  } else {
    ASSERT_FALSE(r.err.ok());
    EXPECT_THAT(r.err.Message(), HasSubstr(row.err));
    EXPECT_EQ(r.patch->GetError().Message(), r.err.Message()) << "the error is the patch's own";
  }
  // The merge has to plan changes, not carry them out. Rows with endpoint content also expect a
  // sum of zero, so the Mkdir and PutFile calls made by Fill must not be counted under these
  // names.
  EXPECT_EQ(s.left->Count("MoveNode") + s.right->Count("MoveNode") + s.left->Count("CreateNode") + s.right->Count("CreateNode") +
                s.left->Count("DeleteNode") + s.right->Count("DeleteNode"),
            0)
      << "the merge never writes to an endpoint";
}

// Values follow the order of MatrixRow's fields: name, left, right, leftFs, rightFs, want, err. An
// empty want with an empty err means that nothing is left to do on either side. For a file moved
// to two places the newer one decides: with a/f at 200 on the left and b/f at 100 on the right,
// the right is told to move b/f to a/f; at 300 against 100 in the right's favour, or at equal
// times, the left moves a/f to b/f instead.
const MatrixRow kMatrixRows[] = {
    {"EmptyInputs", {}, {}, {}, {}, {}, ""},
    {"OneSidedChangesGoAcross",
     {"CreateFolder a", "CreateFile a/x", "Delete old"},
     {"CreateFile b.txt", "MoveFile m>n"},
     {},
     {},
     {"CreateFolder a =>", "CreateFile a/x =>", "Delete old =>", "CreateFile b.txt <=", "MoveFile m>n <="},
     ""},
    {"SameFolderCreatedOnBothSidesMergesItsChildren",
     {"CreateFolder d", "CreateFile d/a"},
     {"CreateFolder d", "CreateFile d/b"},
     {},
     {},
     {"CreateFile d/a =>", "CreateFile d/b <="},
     ""},
    {"NoneFacingACreationReplaysBothBranches",
     {"CreateFile d/x"},
     {"CreateFolder d", "CreateFile d/y"},
     {},
     {},
     {"CreateFile d/x =>", "CreateFolder d <=", "CreateFile d/y <="},
     ""},
    {"SameFileDeletedOnBothSides", {"Delete f"}, {"Delete f"}, {}, {}, {}, ""},
    {"SameFolderDeletedOnBothSides", {"Delete d/", "Delete d/x"}, {"Delete d/"}, {}, {}, {}, ""},
    {"FileCreatedOnRightDeletedOnLeft", {"Delete f"}, {"CreateFile f"}, {}, {}, {"CreateFile f <="}, ""},
    {"FileUpdatedOnRightDeletedOnLeft", {"Delete f"}, {"UpdateFile f"}, {}, {}, {"UpdateFile f <="}, ""},
    // The change wins over the delete on either side: nothing edited is lost.
    {"FileCreatedOnLeftDeletedOnRight", {"CreateFile f"}, {"Delete f"}, {}, {}, {"CreateFile f =>"}, ""},
    {"FileUpdatedOnLeftDeletedOnRight", {"UpdateFile f"}, {"Delete f"}, {}, {}, {"UpdateFile f =>"}, ""},
    {"FolderCreatedOnLeftDeletedOnRight", {"CreateFolder d"}, {"Delete d/"}, {}, {}, {"CreateFolder d =>"}, ""},
    {"FolderDeletedOnLeftCreatedOnRight", {"Delete d/"}, {"CreateFolder d", "CreateFile d/new"}, {}, {}, {"CreateFolder d <=", "CreateFile d/new <="}, ""},
    {"SameContentOnBothSides", {"UpdateFile f#same"}, {"UpdateFile f#same"}, {}, {}, {}, ""},
    {"DifferentContentKeepsBoth",
     {"UpdateFile docs/report.txt#l"},
     {"UpdateFile docs/report.txt#r"},
     {},
     {},
     {"MoveFile docs/report.txt>docs/report-left.txt <=", "MoveFile docs/report.txt>docs/report-right.txt =>",
      "CreateFile docs/report-left.txt =>", "CreateFile docs/report-right.txt <="},
     ""},
    {"CreatedOnBothSidesWithDifferentContent",
     {"CreateFile notes#l"},
     {"UpdateFile notes#r"},
     {},
     {},
     {"MoveFile notes>notes-left <=", "MoveFile notes>notes-right =>", "CreateFile notes-left =>", "CreateFile notes-right <="},
     ""},
    {"DotFileKeepsItsExtension",
     {"UpdateFile .profile#l"},
     {"UpdateFile .profile#r"},
     {},
     {},
     {"MoveFile .profile>-left.profile <=", "MoveFile .profile>-right.profile =>", "CreateFile -left.profile =>",
      "CreateFile -right.profile <="},
     ""},
    {"FolderIdentityFileIsNeverDuplicated", {"UpdateFile d/.dovra#l"}, {"UpdateFile d/.dovra#r"}, {}, {}, {}, ""},
    {"FolderCreationAgainstFileMoveIsAConflict",
     {"CreateFolder p"},
     {"MoveFile p>q"},
     {},
     {},
     {"Conflict3 p"},
     "error during merge: registered conflict at path p"},
    {"FileMoveAgainstFolderMoveIsATypeConflict",
     {"MoveFile p>q"},
     {"MoveFolder p>r"},
     {},
     {},
     {"Conflict2 p"},
     "error during merge: registered conflict at path p"},
    {"FolderMoveAgainstFileUpdateIsATypeConflict",
     {"UpdateFile p"},
     {"MoveFolder p>r"},
     {},
     {},
     {"Conflict2 p"},
     "registered conflict at path p"},
    // The update follows the move in the merged tree: the left gets the new
    // content at g, read from the right once the right moved f there too.
    {"MovedAndUpdatedReplaysBoth", {"MoveFile f>g"}, {"UpdateFile f"}, {}, {}, {"MoveFile f>g =>", "UpdateFile g <="}, ""},
    {"CreationOntoAMoveTargetReplaysBoth",
     {"CreateFolder t"},
     {"MoveFolder a>t"},
     {},
     {},
     {"CreateFolder t =>", "MoveFolder a>t <="},
     ""},
    {"SameMoveOnBothSides", {"MoveFile a>t"}, {"MoveFile a>t"}, {}, {}, {}, ""},
    {"TwoMovesOntoOnePath",
     {"MoveFile a>t"},
     {"MoveFile b>t"},
     {"t=A"},
     {"t=B"},
     {"MoveFile a>t =>", "MoveFile b>t <=", "Conflict4 t"},
     "error during merge: registered conflict at path t"},
    // The moves are done on both sides already: the other side's origin goes
    // where it still holds the moved file.
    {"TwoMovesOntoOnePathHoldingTheSameFile",
     {"MoveFile a>t"},
     {"MoveFile b>t"},
     {"t=S"},
     {"t=S", "a=S"},
     {"Delete a =>"},
     ""},
    {"TwoMovesOntoOnePathThatIsNowhere", {"MoveFile a>t"}, {"MoveFile b>t"}, {}, {}, {}, ""},
    {"MoveToDifferentPathsEqualTimesRightWins",
     {"MoveFile f>a/f"},
     {"MoveFile f>b/f"},
     {"a/f=x@100"},
     {"b/f=x@100"},
     {"MoveFile a/f>b/f <="},
     ""},
    {"MoveToDifferentPathsMoreRecentLeftWins",
     {"MoveFile f>a/f"},
     {"MoveFile f>b/f"},
     {"a/f=x@200"},
     {"b/f=x@100"},
     {"MoveFile b/f>a/f =>"},
     ""},
    {"MoveToDifferentPathsMoreRecentRightWins",
     {"MoveFile f>a/f"},
     {"MoveFile f>b/f"},
     {"a/f=x@100"},
     {"b/f=x@300"},
     {"MoveFile a/f>b/f <="},
     ""},
    {"MoveTargetThatCannotBeReadFailsTheMerge", {"MoveFile f>a/f"}, {"MoveFile f>b/f"}, {}, {"b/f=x"}, {}, "error during merge: "},
    {"FileMovedOnLeftDeletedOnRight", {"MoveFile f>g"}, {"Delete f"}, {"g=x"}, {}, {"CreateFile g =>"}, ""},
    {"FileDeletedOnLeftMovedOnRight", {"Delete f"}, {"MoveFile f>g"}, {}, {"g=x"}, {"CreateFile g <="}, ""},
    {"FolderMovedOnLeftDeletedOnRight",
     {"MoveFolder d>e"},
     {"Delete d/", "Delete d/x"},
     {"e/", "e/x=1", "e/s/", "e/s/y=2"},
     {},
     {"CreateFolder e =>", "CreateFile e/x =>", "CreateFolder e/s =>", "CreateFile e/s/y =>"},
     ""},
    {"FolderDeletedFacingChangesBelowComesBack",
     {"Delete d/"},
     {"UpdateFile d/a", "MoveFile d/m>n"},
     {},
     {"d/", "d/a=new", "d/b=old", "n=moved out"},
     {"CreateFolder d <=", "CreateFile d/a <=", "CreateFile d/b <=", "CreateFile n <="},
     ""},
    {"FolderDeletedFacingDeletesBelowIsDeletedEverywhere", {"Delete d/a"}, {"Delete d/"}, {}, {}, {"Delete d/a =>", "Delete d <="}, ""},
    {"MovedThenDeletedWithoutTargetReplaysNothing", {"MoveFile f>g"}, {"Delete f"}, {}, {}, {}, ""},
    // Pairs the matrix has no solver for are left alone, never a crash.
    {"MetadataOnBothSides", {"UpdateMeta f/m"}, {"UpdateMeta f/m"}, {}, {}, {}, ""},
    {"MetadataFacingAFolderCreation", {"UpdateMeta p"}, {"CreateFolder p"}, {}, {}, {}, ""},
};

// The last argument names each instance after its row, so a failing row can be read from the
// test's name and run alone with a filter.
INSTANTIATE_TEST_SUITE_P(BidirectionalMerge, Matrix, ::testing::ValuesIn(kMatrixRows),
                         [](const ::testing::TestParamInfo<MatrixRow>& i) { return i.param.name; });

// ---- merge types, passes, conflicts ---------------------------------------------------------

TEST(BidirectionalMerge, MergeTypeFollowsOperationsThenMoveTarget) {
  // One node collects its state step by step and nothing is cleared in between, so each
  // expectation also shows precedence: the data operation outranks the move source, and the path
  // operation outranks both.
  auto n = NewTree();
  EXPECT_EQ(Internals::MergeType(n), OpNone);
  n->SetMoveSourcePath("x");
  EXPECT_EQ(Internals::MergeType(n), OpMoveTarget);
  n->SetDataOperation(ParseOp("UpdateFile a"));
  EXPECT_EQ(Internals::MergeType(n), OpUpdateFile);
  n->SetPathOperation(ParseOp("Delete a"));
  EXPECT_EQ(Internals::MergeType(n), OpDelete);
  // The conflict is set while "Delete a" is still on the node, so the last check shows that it
  // neither hides nor replaces the path operation.
  n->SetConflict(NewConflictOperation(nullptr, ConflictNodeType, nullptr, nullptr));
  EXPECT_EQ(Internals::MergeType(n), OpDelete) << "a conflict does not count";
}

// Solvers are looked up by an ordered pair of types, and a pair may be registered in one order
// alone. The merge can serve both orders by swapping the sides, so the test accepts a hit either
// way.
TEST(BidirectionalMerge, EveryMatrixEntryIsSolvableInSomeOrder) {
  Sides s;
  auto b = NewBidirectionalPatch(bg, s.left, s.right);
  const OperationType types[] = {OpNone, OpCreateFolder, OpMoveFile, OpMoveFolder, OpDelete, OpCreateFile, OpUpdateFile, OpMoveTarget};
  for (auto l : types) {
    // Eight types against eight give 64 ordered pairs, each with its mirror image checked in the
    // same expression. A type added to the merge belongs in this list too.
    for (auto r : types) EXPECT_TRUE(Internals::SolverFor(*b, l, r) || Internals::SolverFor(*b, r, l)) << l << " " << r;
  }
  // Metadata on both sides has no solver. The table rows with UpdateMeta rely on such a pair being
  // skipped and yielding no operation.
  EXPECT_FALSE(Internals::SolverFor(*b, OpUpdateMeta, OpUpdateMeta));
  EXPECT_FALSE(Internals::SolverFor(*b, OpCreateFolder, OpNone)) << "the reversed entry serves this pair";
}

TEST(BidirectionalMerge, NonTreeInputsGiveAnEmptyPatch) {
  Sides s;
  // A missing right patch is no error: the caller still gets a patch, but an empty one, so the
  // left's "CreateFile a" is not carried over.
  auto r = ComputeBidirectionalPatch(bg, s.LeftPatch({"CreateFile a"}), nullptr);
  ASSERT_TRUE(r.patch);
  EXPECT_OK(r.err);
  EXPECT_EQ(r.patch->Size(), 0);
}

TEST(BidirectionalMerge, ConflictsAreAttachedAndNamedAndEveryOneIsListed) {
  Sides s;
  Fill(*s.left, {"t=A"});
  Fill(*s.right, {"t=B"});
  // Two separate conflicts come out of one run: at p a folder creation faces a file move, and at t
  // two moves bring different files, A and B.
  auto r = ComputeBidirectionalPatch(bg, s.LeftPatch({"MoveFile a>t", "CreateFolder p"}), s.RightPatch({"MoveFile b>t", "MoveFile p>q"}));
  ASSERT_FALSE(r.err.ok());
  // The prefix appears once and the messages are joined with '|'. p comes before t although the
  // left enqueued its change to t first, so the order is not that of the input.
  EXPECT_EQ(r.err.Message(), "error during merge: registered conflict at path p|registered conflict at path t");
  auto conflicts = r.patch->OperationsByType({OpConflict});
  ASSERT_EQ(conflicts.size(), 2u);
  for (const auto& c : conflicts) {
    EXPECT_EQ(c->GetPatch(), r.patch) << "a conflict knows its patch";
    EXPECT_FALSE(c->GetRefPath().empty());
  }
  // Index 0 is the conflict at p, by the same order as in the message above. Its left and right
  // operations must come from the matching input patch, not be swapped.
  auto info = AsConflict(conflicts[0])->ConflictInfo();
  EXPECT_EQ(info.t, ConflictPathOperation);
  ASSERT_TRUE(info.left && info.right);
  EXPECT_EQ(info.left->Type(), OpCreateFolder);
  EXPECT_EQ(info.right->Type(), OpMoveFile);
  // HasErrors reports the same conflict in other words than the merge error does: "conflict on
  // path t" here, "registered conflict at path t" there.
  std::vector<std::string> texts;
  for (const auto& e : r.patch->HasErrors().errs) texts.push_back(e.Message());
  EXPECT_THAT(texts, ::testing::Contains("conflict on path t"));
}

// Three pairs share one run: a move facing a delete, two contents for doc.txt, and two moves onto
// t. The inputs get modified on the way, and the merge must still plan each result once, with no
// second set of renames or copies for doc.txt.
TEST(BidirectionalMerge, SecondPassKeepsEarlierDecisionsAndListsConflictsTwice) {
  Sides s;
  Fill(*s.left, {"g=moved", "t=A"});
  Fill(*s.right, {"t=B"});
  auto left = s.LeftPatch({"MoveFile f>g", "UpdateFile doc.txt#l", "MoveFile a>t"});
  auto right = s.RightPatch({"Delete f", "UpdateFile doc.txt#r", "MoveFile b>t"});
  auto r = ComputeBidirectionalPatch(bg, left, right);
  EXPECT_TRUE(r.patch->InputsModified());
  // The conflict at t stands in the patch once, while the error text below names it twice, so the
  // number of messages cannot be used to count conflicts.
  EXPECT_THAT(Texts(r.patch), UnorderedElementsAreArray(std::vector<std::string>{
                                  "CreateFile g =>", "MoveFile doc.txt>doc-left.txt <=", "MoveFile doc.txt>doc-right.txt =>",
                                  "CreateFile doc-left.txt =>", "CreateFile doc-right.txt <=", "MoveFile a>t =>", "MoveFile b>t <=",
                                  "Conflict4 t"}));
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.Message(), "error during merge: registered conflict at path t|registered conflict at path t");
}

// b/f is absent from the right endpoint and present in its snapshot alone, with time 300 against
// 100 for the left's a/f. The snapshot's time is used, so the left's file moves to b/f. When a
// target is found in neither place, as in the row MoveTargetThatCannotBeReadFailsTheMerge, the
// merge fails.
TEST(BidirectionalMerge, RightMoveTargetIsReadOnTheRightSnapshotWhenTheEndpointLacksIt) {
  Sides s;
  Fill(*s.left, {"a/f=x@100"});
  Fill(*s.rightSnap, {"b/f=x@300"});
  auto r = ComputeBidirectionalPatch(bg, s.LeftPatch({"MoveFile f>a/f"}), s.RightPatch({"MoveFile f>b/f"}));
  EXPECT_OK(r.err) << r.err.Message();
  EXPECT_THAT(Texts(r.patch), ElementsAre("MoveFile a/f>b/f <=")) << "the snapshot's newer time decides";
}

// ---- keeping both versions ------------------------------------------------------------------

TEST(BidirectionalMerge, KeepBothNamesFollowTheSchemes) {
  // The suffix goes in front of the last extension of the file name, so a.tar.gz becomes
  // a.tar-s3.gz. A dot in a folder name does not count: v1.2/notes has no extension and becomes
  // v1.2/notes-router.
  struct Row {
    std::string leftURI, rightURI, path, wantLeft, wantRight;
  } rows[] = {
      {"kit://a", "kit://b", "docs/report.txt", "docs/report-left.txt", "docs/report-right.txt"},
      {"fs:///home/u/sync", "https://cells.example:8080/ws", "docs/report.txt", "docs/report-local.txt", "docs/report-server.txt"},
      {"s3://bucket", "fs:///data", "a.tar.gz", "a.tar-s3.gz", "a.tar-local.gz"},
      {"router://", "local://x", "v1.2/notes", "v1.2/notes-router", "v1.2/notes-datasource"},
      {"http://h", "https://h", "x.txt", "x-left.txt", "x-right.txt"},  // two "server" copies need two names
  };
  for (const auto& row : rows) {
    Sides s(row.leftURI, row.rightURI);
    // The etags l and r make the contents differ; equal ones would give no operation and so no
    // names to check.
    auto r = ComputeBidirectionalPatch(bg, s.LeftPatch({"UpdateFile " + row.path + "#l"}), s.RightPatch({"UpdateFile " + row.path + "#r"}));
    EXPECT_OK(r.err);
    // Comparing the two renames is enough here, as the copies take the same names. Their own text
    // is covered by the DifferentContent row of the table.
    auto moves = r.patch->OperationsByType({OpMoveFile});
    std::vector<std::string> texts;
    for (const auto& m : moves) texts.push_back(Text(m));
    EXPECT_THAT(texts, UnorderedElementsAreArray({"MoveFile " + row.path + ">" + row.wantLeft + " <=", "MoveFile " + row.path + ">" + row.wantRight + " =>"}))
        << row.leftURI << " " << row.rightURI;
  }
}

TEST(BidirectionalMerge, AutoFixSuffixesAndSameServer) {
  auto info = [](std::string uri) { return model::EndpointInfo{.URI = std::move(uri)}; };
  // Two suffixes that would be equal tell nobody which copy is whose, so a pair with the same
  // scheme falls back to left and right.
  EXPECT_EQ(Internals::AutoFixSuffixes(info("fs:///a"), info("fs:///b")), std::make_pair(std::string("left"), std::string("right")));
  EXPECT_EQ(Internals::AutoFixSuffixes(info("fs:///a"), info("http://h/ws")), std::make_pair(std::string("local"), std::string("server")));
  // One URI that cannot be used is enough for the fallback: the s3 side is then called "right" as
  // well, so the two names stay a matching pair.
  EXPECT_EQ(Internals::AutoFixSuffixes(info("not a uri"), info("s3://b")), std::make_pair(std::string("left"), std::string("right")));
  for (auto [scheme, want] : std::vector<std::pair<std::string, std::string>>{
           {"fs", "local"}, {"s3", "s3"}, {"http", "server"}, {"https", "server"}, {"local", "datasource"}, {"router", "router"}}) {
    EXPECT_EQ(Internals::AutoFixSuffix(scheme), want);
  }
  // Router URIs count as one server whatever follows the scheme. For http and https the host and
  // port decide and the scheme does not, so 8080 against 8081 differs. Two fs URIs do not count,
  // even when identical.
  EXPECT_TRUE(Internals::SameServer("router://", "router://x"));
  EXPECT_TRUE(Internals::SameServer("http://h:8080/a", "https://h:8080/b"));
  EXPECT_FALSE(Internals::SameServer("http://h:8080/a", "http://h:8081/a"));
  EXPECT_FALSE(Internals::SameServer("fs:///a", "fs:///a"));
  EXPECT_FALSE(Internals::SameServer("router://", "http://h"));
  // Same host over https and http, so the patch built from this pair has to switch off uuid
  // conflicts by itself, with no call that asks for it.
  Sides s("https://h/a", "http://h/b");
  EXPECT_TRUE(NewBidirectionalPatch(bg, s.left, s.right)->IgnoreUUIDConflicts());
}

TEST(BidirectionalMerge, KeepBothNeverReplacesAnExistingCopy) {
  Sides s;
  // The plain names are taken by copies from an earlier round: report-left.txt on both sides,
  // report-right.txt on the right. Both new names must therefore move on to "-2", and the old L1
  // and R1 copies stay as they are.
  Fill(*s.left, {"report.txt=L2", "report-left.txt=L1"});
  Fill(*s.right, {"report.txt=R2", "report-left.txt=L1", "report-right.txt=R1"});
  auto r = ComputeBidirectionalPatch(bg, s.LeftPatch({"UpdateFile report.txt#l"}), s.RightPatch({"UpdateFile report.txt#r"}));
  EXPECT_OK(r.err);
  EXPECT_THAT(Texts(r.patch), UnorderedElementsAreArray(std::vector<std::string>{
                                  "MoveFile report.txt>report-left-2.txt <=", "MoveFile report.txt>report-right-2.txt =>",
                                  "CreateFile report-left-2.txt =>", "CreateFile report-right-2.txt <="}));
}

TEST(BidirectionalMerge, KeepBothCopiesCarryTheirSidesContentAndNoUuid) {
  Sides s;
  auto r = ComputeBidirectionalPatch(bg, s.LeftPatch({"UpdateFile a.txt#l"}), s.RightPatch({"UpdateFile a.txt#r"}));
  // Keyed by text, so the size check also proves that no two operations read the same. A later
  // at() throws for a text that is missing, which fails the test.
  std::map<std::string, OperationPtr> byText;
  for (const auto& o : r.patch->OperationsByType({})) byText[Text(o)] = o;
  ASSERT_EQ(byText.size(), 4u);
  auto leftCopy = byText.at("CreateFile a-left.txt =>");
  // The arrow tells where an operation is applied, not where its content comes from: this copy is
  // created on the right and carries the left's etag.
  EXPECT_EQ(leftCopy->GetNode()->etag(), "l");
  EXPECT_EQ(leftCopy->GetNode()->path(), "a-left.txt");
  // ParseOp gave the edited node the uuid "u-a.txt". The copy is a new file at a new path and must
  // not take over that identity.
  EXPECT_TRUE(leftCopy->GetNode()->uuid().empty());
  EXPECT_EQ(byText.at("CreateFile a-right.txt <=")->GetNode()->etag(), "r");
  // Each rename runs on its own side's endpoint, each copy reads the renamed file.
  auto leftRename = byText.at("MoveFile a.txt>a-left.txt <=");
  // The endpoint is converted to the base class before the comparison, because its source and
  // target parts are separate base objects that may lie at different addresses.
  EXPECT_EQ(leftRename->Target().get(), static_cast<model::PathSyncTarget*>(s.left.get()));
  EXPECT_EQ(leftCopy->Source().get(), static_cast<model::PathSyncSource*>(s.left.get()));
  EXPECT_EQ(leftCopy->Target().get(), static_cast<model::PathSyncTarget*>(s.right.get()));
  EXPECT_EQ(byText.at("MoveFile a.txt>a-right.txt =>")->Target().get(), static_cast<model::PathSyncTarget*>(s.right.get()));
  for (const auto& [_, o] : byText) EXPECT_EQ(o->GetPatch(), r.patch);
}

TEST(BidirectionalMerge, BothRenamesOfOnePathSurviveEveryCopyOfThePatch) {
  Sides s;
  // Both renames start from d/a.txt. A tree that kept one move per origin would lose one of them
  // whenever the patch is copied.
  auto r = ComputeBidirectionalPatch(bg, s.LeftPatch({"UpdateFile d/a.txt#l"}), s.RightPatch({"UpdateFile d/a.txt#r"}));
  const std::vector<std::string> want{"MoveFile d/a.txt>d/a-left.txt <=", "MoveFile d/a.txt>d/a-right.txt =>"};
  // Reads the moves with WalkOperations, where the other tests use OperationsByType.
  auto moves = [](const PatchPtr& p) {
    std::vector<std::string> out;
    p->WalkOperations({OpMoveFile}, [&](const OperationPtr& o) { out.push_back(Text(o)); });
    return out;
  };
  EXPECT_THAT(moves(r.patch), UnorderedElementsAreArray(want));
  // Copied twice, through both ways of appending.
  auto run = NewBidirectionalPatch(bg, s.left, s.right);
  // First copy: the operations are taken over from the merged tree's root.
  run->enqueueOperations(r.patch->Root());
  EXPECT_THAT(moves(run), UnorderedElementsAreArray(want));
  auto again = NewBidirectionalPatch(bg, s.left, s.right);
  // Second copy, made from the first and not from the merge result, so a loss in either step would
  // show.
  again->AppendBranch(bg, run);
  EXPECT_THAT(moves(again), UnorderedElementsAreArray(want));
  // Two renames and two copies: the renames must not survive at the expense of the file creations.
  EXPECT_EQ(again->Size(), 4);
}

// ---- appending, filtering, forms --------------------------------------------------------------

TEST(BidirectionalPatch, AppendBranchKeepsDirectionsAndTheRightEndpointsIgnores) {
  auto left = kit::New({.uri = "kit://l"});
  // The right endpoint alone has an ignore pattern, so a dropped operation can be put down to the
  // right's list.
  auto right = kit::New({.uri = "kit://r", .ignores = {".DS_Store"}});
  auto branch = NewBidirectionalPatch(bg, left, right);
  branch->Enqueue(ParseOp("CreateFile a.txt")->SetDirection(OperationDirRight));
  branch->Enqueue(ParseOp("Delete b.txt")->SetDirection(OperationDirLeft));
  // Built straight into the tree: Enqueue would already drop it.
  auto ignored = ParseOp("CreateFile x/.DS_Store")->SetDirection(OperationDirLeft);
  // This operation points to the left, whose endpoint ignores nothing. It must still be dropped on
  // appending, which shows that the right's patterns apply in both directions.
  branch->QueueOperation(ignored);
  auto run = NewBidirectionalPatch(bg, left, right);
  run->AppendBranch(bg, branch);
  EXPECT_THAT(Texts(run), ElementsAre("CreateFile a.txt =>", "Delete b.txt <="));
  // Appended operations must report to the patch that will run them, not to the branch they came
  // from.
  for (const auto& o : run->OperationsByType({})) EXPECT_EQ(o->GetPatch(), run);
}

TEST(BidirectionalPatch, FilterDoesNothingAndFormsAreThoseOfTheOneWayPatch) {
  Sides s;
  auto b = NewBidirectionalPatch(bg, s.left, s.right);
  b->Enqueue(ParseOp("CreateFile a.txt")->SetDirection(OperationDirRight));
  // The pattern matches a.txt, so a filter that did work would change the size checked next.
  b->Filter(bg, {"*.txt"});
  EXPECT_EQ(b->Size(), 1);
  // A key that is missing from a non-const JSON object reads as null here, so an absent statistic
  // fails the comparison rather than stopping the program.
  auto st = b->Stats();
  EXPECT_EQ(st["Type"], "TreePatch");
  EXPECT_EQ(st["Source"], "kit://left");
  EXPECT_EQ(st["Target"], "kit://right");
  EXPECT_EQ(st["Pending"]["CreateFile"], 1);
  EXPECT_TRUE(b->MarshalJSON().contains("Root"));
}

// ---- sessions -----------------------------------------------------------------------------------

TEST(BidirectionalPatch, SessionsSpanBothEndpoints) {
  auto left = kit::New({.uri = "kit://l", .sessions = true});
  auto right = kit::New({.uri = "kit://r", .sessions = true});
  auto b = NewBidirectionalPatch(bg, left, right);

  // Sessions are opt-in: until SetSessionData is called, StartSession hands out a stand-alone
  // no-op session and contacts neither endpoint.
  auto noop = b->StartSession(nullptr);
  ASSERT_TRUE(noop && *noop);
  EXPECT_EQ((*noop)->description(), "no-op");
  EXPECT_TRUE(left->Sessions().empty());

  // The flag asks for silent sessions and has to reach both endpoints' sessions, as checked below
  // on the left.
  b->SetSessionData(bg, true);
  auto root = std::make_shared<::tree::Node>();
  root->set_path("docs");
  auto s = b->StartSession(root);
  // Two checks in one: the result holds a value, and the pointer in it is not null.
  ASSERT_TRUE(s && *s);
  ASSERT_EQ(left->Sessions().size(), 1u);
  ASSERT_EQ(right->Sessions().size(), 1u);
  EXPECT_TRUE(left->Sessions()[0].silent);
  EXPECT_EQ(right->Sessions()[0].rootPath, "docs");
  // The joint session has no identity of its own: its uuid is a JSON object holding the session of
  // each endpoint, the left one under "source" and the right one under "target". Flush and finish
  // find both sessions again from this text alone.
  auto j = plainjson::Parse((*s)->uuid());
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("source", "target"));
  EXPECT_EQ((*j)["source"]["Uuid"], left->Sessions()[0].uuid);
  EXPECT_EQ((*j)["target"]["Uuid"], right->Sessions()[0].uuid);

  // One call flushes both sides, once each.
  EXPECT_OK(b->FlushSession((*s)->uuid()));
  EXPECT_EQ(left->Sessions()[0].flushes, 1);
  EXPECT_EQ(right->Sessions()[0].flushes, 1);

  // Both sides are tried; the right endpoint's error wins.
  left->FailNth("FinishSession", 1, rt::Error::New("left down"));
  // FailNth with 1 hits the first call, so the second FinishSession below goes through on both
  // sides.
  right->FailNth("FinishSession", 1, rt::Error::New("right down"));
  auto err = b->FinishSession((*s)->uuid());
  EXPECT_EQ(err.Message(), "right down");
  // Reaching the right's error proves that its session was tried; this count shows that the left
  // one was too, and that neither error cut the other call short.
  EXPECT_EQ(left->Count("FinishSession"), 1);
  EXPECT_OK(b->FinishSession((*s)->uuid()));
  EXPECT_TRUE(left->Sessions()[0].finished && right->Sessions()[0].finished);

  // A uuid that names no sessions, whether empty or not JSON, is accepted without error and
  // without a call. The count stays at 1, from the flush above.
  EXPECT_OK(b->FlushSession(""));
  EXPECT_OK(b->FlushSession("not json"));
  EXPECT_EQ(left->Count("FlushSession"), 1);
}

TEST(BidirectionalPatch, SessionStartFailuresAndEndpointsWithoutSessions) {
  // No sessions option is given, so these endpoints offer none. Sessions are switched on all the
  // same, and the patch must hand out a session with an empty uuid, which can still be flushed.
  auto plainL = kit::New({.uri = "kit://l"});
  auto plainR = kit::New({.uri = "kit://r"});
  auto b = NewBidirectionalPatch(bg, plainL, plainR);
  b->SetSessionData(bg, false);
  auto s = b->StartSession(nullptr);
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->uuid().empty());
  EXPECT_OK(b->FlushSession((*s)->uuid()));

  auto left = kit::New({.uri = "kit://l2", .sessions = true});
  auto right = kit::New({.uri = "kit://r2", .sessions = true});
  // The left starts first and succeeds, then the right refuses. The whole start fails with the
  // right's error and returns no session.
  right->FailNth("StartSession", 1, rt::Error::New("no session"));
  auto b2 = NewBidirectionalPatch(bg, left, right);
  b2->SetSessionData(bg, false);
  auto failed = b2->StartSession(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no session");
  EXPECT_EQ(left->Sessions().size(), 1u) << "the source session was started first";
}

// ---- the two-way conversion of a live diff ----------------------------------------------------

// Runs Compute without channels (nothing to read) for the whole tree.
DiffPtr Diffed(const std::shared_ptr<kit::KitEndpoint>& l, const std::shared_ptr<kit::KitEndpoint>& r) {
  auto d = NewDiff(bg, l, r);
  // The lock channel, root statistics and ignores are left at their defaults. EXPECT is used
  // because an ASSERT cannot return from a function that yields a value.
  EXPECT_OK(d->Compute("/"));
  return d;
}

// There is no snapshot here, so a file found on one side counts as new there and is not read as
// deleted on the other. The identical file named same gives no operation.
TEST(TreeDiffBidirectional, CreationsGoBothWays) {
  auto l = kit::New({.uri = "kit://l"});
  auto r = kit::New({.uri = "kit://r"});
  Fill(*l, {"a/", "a/x=1", "same=s"});
  Fill(*r, {"b=2", "same=s"});
  auto d = Diffed(l, r);
  auto patch = NewBidirectionalPatch(bg, l, r);
  EXPECT_OK(d->ToBidirectionalPatch(l, r, patch));
  EXPECT_THAT(Texts(patch), UnorderedElementsAreArray(std::vector<std::string>{"CreateFolder a =>", "CreateFile a/x =>", "CreateFile b <="}));
}

// The two schemes differ, so the kept copies are named after them: local for fs and server for
// https. only-left shows that a content conflict does not hold up unrelated changes.
TEST(TreeDiffBidirectional, DivergingFileKeepsBothVersionsAndTheRestGoesOn) {
  auto l = kit::New({.uri = "fs:///home/u"});
  auto r = kit::New({.uri = "https://server/ws"});
  Fill(*l, {"docs/", "docs/report.txt=mine", "only-left=1"});
  Fill(*r, {"docs/", "docs/report.txt=theirs"});
  // Asks for docs on the right with the left folder's uuid. The diff compares folder uuids, and a
  // difference would add a folder conflict next to the content conflict this test is about.
  ASSERT_OK(r->Mkdir("docs", l->Node("docs")->uuid()));
  auto d = Diffed(l, r);
  auto patch = NewBidirectionalPatch(bg, l, r);
  auto err = d->ToBidirectionalPatch(l, r, patch);
  // Diverging content alone is no failure: once both versions have their place in the patch,
  // nothing is left unsolved.
  EXPECT_OK(err) << err.Message();
  EXPECT_THAT(Texts(patch), UnorderedElementsAreArray(std::vector<std::string>{
                                "CreateFile only-left =>", "MoveFile docs/report.txt>docs/report-local.txt <=",
                                "MoveFile docs/report.txt>docs/report-server.txt =>", "CreateFile docs/report-local.txt =>",
                                "CreateFile docs/report-server.txt <="}));
  patch->WalkOperations({}, [&](const OperationPtr& o) { EXPECT_EQ(o->GetPatch(), patch) << o->String() << " reports to another patch"; });
  EXPECT_EQ(l->GetFile("docs/report.txt"), "mine") << "nothing is renamed before processing";
  EXPECT_EQ(r->GetFile("docs/report.txt"), "theirs");
}

// x is a file on the left and a folder on the right, which cannot be merged. The diff still goes
// through the children of x, so x/in travels to the left and new to the right, beside the
// conflict.
TEST(TreeDiffBidirectional, RemainingConflictsFailButWhatWasMergedArrives) {
  auto l = kit::New({.uri = "kit://l"});
  auto r = kit::New({.uri = "kit://r"});
  Fill(*l, {"x=file", "new=1"});
  Fill(*r, {"x/", "x/in=2"});
  auto d = Diffed(l, r);
  auto patch = NewBidirectionalPatch(bg, l, r);
  auto err = d->ToBidirectionalPatch(l, r, patch);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "diff has conflicts [conflict on path x]");
  EXPECT_THAT(Texts(patch), UnorderedElementsAreArray(std::vector<std::string>{"CreateFile new =>", "CreateFile x/in <=", "Conflict2 x"}));
  auto conflict = patch->OperationsByType({OpConflict});
  ASSERT_EQ(conflict.size(), 1u);
  // The conflict must belong to the caller's patch, like the ordinary operations, although the
  // conversion has reported an error.
  EXPECT_EQ(conflict[0]->GetPatch(), patch);
  auto info = AsConflict(conflict[0])->ConflictInfo();
  ASSERT_TRUE(info.left && info.right);
  // A diff records nodes, not operations, so the two sides of the conflict are built from the node
  // types: a file gives a file creation and a folder a folder creation.
  EXPECT_EQ(info.left->Type(), OpCreateFile);
  EXPECT_EQ(info.right->Type(), OpCreateFolder);
}

TEST(TreeDiffBidirectional, NeedsAPatchAndEndpointsThatAreBothSides) {
  auto l = kit::New({.uri = "kit://l"});
  auto r = kit::New({.uri = "kit://r"});
  auto d = Diffed(l, r);
  // A missing patch and a missing endpoint are both reported as errors, and the refusal leaves the
  // caller's patch without operations.
  EXPECT_FALSE(d->ToBidirectionalPatch(l, r, nullptr).ok());
  auto patch = NewBidirectionalPatch(bg, l, r);
  EXPECT_FALSE(d->ToBidirectionalPatch(nullptr, r, patch).ok());
  EXPECT_EQ(patch->Size(), 0);
}

}  // namespace
}  // namespace tulvo::merger

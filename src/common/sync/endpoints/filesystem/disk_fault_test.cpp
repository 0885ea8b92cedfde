// Disk faults under a local folder while the engine syncs it with another
// endpoint: each fault gives an error on the patch that names the file,
// loses nothing on either side, and the next sync, once the fault is gone,
// completes.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/filesystem/test_util.h"
#include "common/sync/merger/diff.h"
#include "common/sync/merger/patch.h"
#include "common/sync/proc/processor.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/fakes/fsfault/fsfault.h"
#include "tests/testutil/status.h"

namespace tulvo::filesystem {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Path -> content of the user's files (identity and temporary files left
// out); temporary files found are listed under "tmp".
struct Files {
  // Keys are relative to the root, such as "docs/a.txt", so they compare directly with the paths
  // of a kit endpoint.
  std::map<std::string, std::string> files;
  std::vector<std::string> tmp;
};

// Reads the disk itself rather than asking the client, so a test sees what is really there.
// Folders are not reported: a leftover empty folder does not show in a comparison.
Files OnDisk(const std::string& root) {
  Files out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    const std::string base = e.path().filename().string();
    // The temporary name is tested first, so a leftover lands in tmp even when it is a regular
    // file, and a comparison of files alone would not reveal it.
    if (IsSyncTmpName(base)) out.tmp.push_back(rel);
    else if (e.is_regular_file() && base != FolderIdFile) out.files[rel] = ReadText(e.path().string());
  }
  return out;
}

// Gives the other side in the same form as Files::files, so the two maps can be compared with ==.
// A listed file without content appears as "?", which makes such a comparison fail instead of
// passing for an empty file.
std::map<std::string, std::string> InKit(const kit::KitEndpoint& ep) {
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : ep.List()) {
    if (entry.type == ::tree::LEAF && std::filesystem::path(path).filename() != FolderIdFile) out[path] = ep.GetFile(path).value_or("?");
  }
  return out;
}

// Failures come at two levels. When diffErr is set, Sync has returned early and the other two
// fields keep their defaults, so tests check diffErr before they trust an empty error list.
struct SyncResult {
  rt::Error diffErr;                // the walk failed: nothing was applied
  std::vector<std::string> errors;  // "path: error" of each failed operation
  bool patchFailed = false;
};

// One one-way sync run from `from` to `to`, as a task does it: the diff of
// both trees, and when it could be computed, its patch applied.
template <class From, class To>
SyncResult Sync(const std::shared_ptr<From>& from, const std::shared_ptr<To>& to, merger::PatchOptions options = {},
                const std::function<void()>& beforeApply = {}) {
  SyncResult r;
  auto diff = merger::newTreeDiff(rt::Context(), from, to);
  // Both trees are walked here. A fault set before Sync is called is already active during this
  // walk; one set in beforeApply is not.
  r.diffErr = diff->Compute("/");
  if (!r.diffErr.ok()) return r;
  auto patch = merger::NewPatch(from, to, options);
  // DirectionRight makes `to` the side that changes. A failure here goes into diffErr as well,
  // since the patch has not been applied yet.
  if (rt::Error e = diff->ToUnidirectionalPatch(model::DirectionRight, patch); !e.ok()) {
    r.diffErr = e;
    return r;
  }
  // The patch is already decided at this point, so a fault set by this hook meets the transfers
  // and not the comparison.
  if (beforeApply) beforeApply();
  auto processor = proc::NewProcessor(rt::Context());
  processor.QueueSize = 1;
  // Short retry times, so that a fault that lasts for the whole run does not hold the test up.
  processor.Timing.RetryTick = std::chrono::milliseconds(5);
  processor.Timing.RetryTimeout = std::chrono::milliseconds(30);
  processor.Process(patch, nullptr);
  r.patchFailed = patch->HasErrors().has;
  // The ": " put after the path is relied on by the tests: some search for "docs/b.txt: ", and one
  // cuts the path off at it.
  patch->WalkOperations({}, [&](const merger::OperationPtr& op) {
    if (rt::Error e = op->Error(); !e.ok()) r.errors.push_back(op->GetRefPath() + ": " + e.Message());
  });
  return r;
}

// A real folder whose layer fails as told, the endpoint on it, and the
// other side.
struct Sides {
  // The members below have initialisers, so dir, faults and other exist before this body runs.
  // ASSERT macros return from the function and cannot be used in a constructor; a failed creation
  // leaves folder null, which is why each test starts with ASSERT_TRUE(d.folder).
  Sides() {
    auto c = NewFSClient(dir.path(), {}, faults->Layer());
    EXPECT_OK(c);
    if (c) folder = *c;
  }
  std::string operator/(std::string_view rel) const { return dir / rel; }
  // Writes straight to the disk and not through the client, so files can be prepared even while
  // faults are set.
  void Write(const std::map<std::string, std::string>& files) const {
    for (const auto& [path, content] : files) WriteText(dir / path, content);
  }
  Files Disk() const { return OnDisk(dir.path()); }
  TempDir dir;
  // Shared with the layer handed to the client, so a test can set and clear faults long after the
  // client was created.
  std::shared_ptr<fsfault::Faults> faults = std::make_shared<fsfault::Faults>();
  std::shared_ptr<FSClient> folder;
  std::shared_ptr<kit::KitEndpoint> other = kit::New();
};

// Big enough to take several writes: the fault lands in the middle.
const std::string kBig(3 * 1024 * 1024 + 17, 'b');

// Each case sets its fault between the diff and the patch, checks every file against its state
// before the run, then syncs again without the fault.
TEST(DiskFaults, TransfersIntoTheFolder) {
  struct Case {
    std::string name;
    std::function<void(fsfault::Faults&)> fault;
    std::string fails;  // a file whose transfer fails (with a full disk, the later ones fail too)
    std::string says;   // in every error
  };
  // The full disk is set by a number of writes and not by a path, so it may hit more than one
  // file. A fault set on "docs" reaches the files in that folder, which is why docs/a.txt is
  // expected to fail there.
  const std::vector<Case> cases = {
      {"disk full in the middle of a file", [](fsfault::Faults& f) { f.FailFrom("Write", 2, ENOSPC); }, "docs/big.bin",
       "No space left on device"},
      {"the rename onto the file fails", [](fsfault::Faults& f) { f.FailAlways("Rename", EIO, "docs/a.txt"); }, "docs/a.txt",
       "Input/output error"},
      {"the rename crosses devices", [](fsfault::Faults& f) { f.FailAlways("Rename", EXDEV, "docs/a.txt"); }, "docs/a.txt",
       "Invalid cross-device link"},
      {"the temporary file cannot be created", [](fsfault::Faults& f) { f.FailAlways("OpenWrite", EACCES, "docs"); }, "docs/a.txt",
       "Permission denied"},
      {"closing the written file fails", [](fsfault::Faults& f) { f.FailAlways("Close", EIO, "docs"); }, "docs/a.txt",
       "Input/output error"},
  };
  // Each case gets new Sides, so no fault or file carries over from the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sides d;
    ASSERT_TRUE(d.folder);
    auto& other = d.other;
    ASSERT_OK(other->PutFile("docs/a.txt", "new a"));
    ASSERT_OK(other->PutFile("docs/big.bin", kBig));
    ASSERT_OK(other->PutFile("keep.txt", "kept"));
    // What the folder held before: an older version of two of them.
    d.Write({{"docs/a.txt", "old a"}, {"docs/big.bin", "old big"}});
    // Taken before the sync as the reference for failed transfers. keep.txt is not in it, so that
    // file stands for a transfer with nothing to fall back on.
    const auto before = d.Disk().files;
    const auto source = InKit(*other);

    auto failed = Sync(other, d.folder, {}, [&] { c.fault(*d.faults); });
    ASSERT_OK(failed.diffErr);
    // Guards against a fault that matches no call: the checks below would then say nothing about
    // failures.
    EXPECT_GT(d.faults->Injected(), 0);
    EXPECT_TRUE(failed.patchFailed);
    ASSERT_THAT(failed.errors, Not(IsEmpty()));
    std::set<std::string> failedPaths;
    for (const auto& e : failed.errors) {
      EXPECT_THAT(e, HasSubstr(c.says));
      // "docs/a.txt: Input/output error" gives "docs/a.txt". Cutting at the first ": " works
      // because no path used here contains one.
      failedPaths.insert(e.substr(0, e.find(": ")));
    }
    // Asks for membership and not equality, as the full disk may fail later files too.
    EXPECT_TRUE(failedPaths.contains(c.fails)) << ::testing::PrintToString(failed.errors);
    auto after = d.Disk();
    EXPECT_THAT(after.tmp, IsEmpty()) << "temporary files are removed";
    // Each file is either the new one or, where its transfer failed, what it
    // was before: never a part of the new one.
    for (const auto& [path, content] : source) {
      SCOPED_TRACE(path);
      // With the rename of docs/a.txt failing, that file must still read "old a", while
      // docs/big.bin and keep.txt, if they gave no error, must hold the new content.
      if (!failedPaths.contains(path)) {
        // operator[] adds an empty string for a missing path. As no source file is empty, a
        // missing file still fails the comparison, and the added entry does no harm because after
        // is read again below.
        EXPECT_EQ(after.files[path], content);
      } else if (before.contains(path)) {
        EXPECT_EQ(after.files[path], before.at(path));
      } else {
        EXPECT_FALSE(after.files.contains(path));
      }
    }
    EXPECT_EQ(InKit(*other), source) << "the source is untouched";

    d.faults->ClearFaults();
    auto next = Sync(other, d.folder);
    ASSERT_OK(next.diffErr);
    EXPECT_THAT(next.errors, IsEmpty());
    after = d.Disk();
    // Compares the whole map, so an extra file in the folder fails as much as a missing or stale
    // one.
    EXPECT_EQ(after.files, source);
    EXPECT_THAT(after.tmp, IsEmpty());
  }
}

TEST(DiskFaults, MoveThatFailsLeavesTheFileWhereItWas) {
  Sides d;
  ASSERT_TRUE(d.folder);
  // std::tie yields references, so these names stand for the members of d and not for copies.
  auto [faults, folder, other] = std::tie(d.faults, d.folder, d.other);
  // The same bytes under two paths let move detection pair the missing docs/old.txt with the new
  // docs/new.txt.
  d.Write({{"docs/old.txt", "same bytes"}});
  ASSERT_OK(other->PutFile("docs/new.txt", "same bytes"));
  faults->FailAlways("Rename", EIO, "docs/old.txt");
  auto failed = Sync(other, folder, {.MoveDetection = true});
  ASSERT_OK(failed.diffErr);
  ASSERT_TRUE(failed.patchFailed);
  // A move is one operation, so one error is expected. It is listed under the new path, and its
  // message has to name the old one as well.
  ASSERT_EQ(failed.errors.size(), 1u) << ::testing::PrintToString(failed.errors);
  EXPECT_THAT(failed.errors[0], HasSubstr("docs/new.txt: "));
  EXPECT_THAT(failed.errors[0], HasSubstr("docs/old.txt"));
  EXPECT_THAT(failed.errors[0], HasSubstr("Input/output error"));
  EXPECT_EQ(d.Disk().files, (std::map<std::string, std::string>{{"docs/old.txt", "same bytes"}}));

  faults->ClearFaults();
  auto next = Sync(other, folder, {.MoveDetection = true});
  ASSERT_OK(next.diffErr);
  EXPECT_THAT(next.errors, IsEmpty());
  EXPECT_EQ(d.Disk().files, InKit(*other));
  // The count covers both runs: neither the failed rename nor the later success may fall back to
  // reading the content from the other side.
  EXPECT_EQ(other->Count("GetReaderOn"), 0) << "moved, never copied";
}

TEST(DiskFaults, DeletesThatFailKeepWhatTheyWereToRemove) {
  struct Case {
    std::string name;
    std::string path;  // deleted on the other side
    int err;
  };
  const std::vector<Case> cases = {
      {"a file", "docs/a.txt", EACCES},
      {"a folder", "old", EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sides d;
    ASSERT_TRUE(d.folder);
    d.Write({{"docs/a.txt", "alpha"}, {"docs/b.txt", "beta"}, {"old/x.txt", "x"}});
    // Brings both sides to the same tree, so the removal that follows is the one difference the
    // next diff finds.
    ASSERT_OK(Sync(d.folder, d.other).diffErr);
    ASSERT_TRUE(d.other->Remove(c.path));
    // Whichever way the endpoint removes it.
    for (const char* op : {"Remove", "RemoveAll", "RemoveIfUnchanged"}) d.faults->FailAlways(op, c.err, c.path);
    // The direction is now reversed: the other side is the source, and its deletion has to reach
    // the folder.
    auto failed = Sync(d.other, d.folder);
    ASSERT_OK(failed.diffErr);
    // Holds for the folder case too: removing "old" counts as one failed operation, not one for
    // each entry in it.
    ASSERT_EQ(failed.errors.size(), 1u) << ::testing::PrintToString(failed.errors);
    EXPECT_THAT(failed.errors[0], HasSubstr(c.path + ": "));
    EXPECT_THAT(failed.errors[0], HasSubstr(std::strerror(c.err)));
    EXPECT_TRUE(testing::Exists(d / c.path));
    // All three files are still there. In the folder case this shows that old/x.txt was not
    // removed before the removal of "old" failed.
    EXPECT_EQ(d.Disk().files.size(), 3u);

    d.faults->ClearFaults();
    auto next = Sync(d.other, d.folder);
    ASSERT_OK(next.diffErr);
    EXPECT_THAT(next.errors, IsEmpty());
    EXPECT_FALSE(testing::Exists(d / c.path));
    EXPECT_EQ(d.Disk().files, InKit(*d.other));
  }
}

TEST(DiskFaults, UnreadableFilesFailAloneWhenTheFolderIsTheSource) {
  struct Case {
    std::string name;
    std::string op;
    int err;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"open refused", "OpenRead", EACCES, "Permission denied"},
      {"open fails", "OpenRead", EIO, "Input/output error"},
      {"a read fails midway", "Read", EIO, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sides d;
    ASSERT_TRUE(d.folder);
    auto [faults, folder, other] = std::tie(d.faults, d.folder, d.other);
    d.Write({{"docs/a.txt", "alpha"}, {"docs/b.txt", "beta"}, {"docs/c.txt", "gamma"}});
    // An older copy makes this a replacement, so the test can tell whether a failed read damages
    // what was there.
    ASSERT_OK(other->PutFile("docs/b.txt", "older beta"));
    const auto before = d.Disk().files;

    // Readable while the trees are compared, not when its content is sent.
    auto failed = Sync(folder, other, {}, [&] { faults->FailAlways(c.op, c.err, "docs/b.txt"); });
    ASSERT_OK(failed.diffErr);
    EXPECT_TRUE(failed.patchFailed);
    // Exactly one error: the failure of docs/b.txt must not stop or fail its neighbours a and c.
    ASSERT_EQ(failed.errors.size(), 1u) << ::testing::PrintToString(failed.errors);
    EXPECT_THAT(failed.errors[0], HasSubstr("docs/b.txt: "));
    EXPECT_THAT(failed.errors[0], HasSubstr(c.says));
    auto got = InKit(*other);
    EXPECT_EQ(got["docs/a.txt"], "alpha");
    EXPECT_EQ(got["docs/c.txt"], "gamma");
    EXPECT_EQ(got["docs/b.txt"], "older beta") << "nothing partial replaces the other side's copy";
    EXPECT_EQ(d.Disk().files, before) << "the source is untouched";

    faults->ClearFaults();
    auto next = Sync(folder, other);
    ASSERT_OK(next.diffErr);
    EXPECT_THAT(next.errors, IsEmpty());
    EXPECT_EQ(InKit(*other), before);
  }
}

TEST(DiskFaults, FileUnreadableDuringTheWalkIsNotDeletedOnTheOtherSide) {
  struct Case {
    std::string name;
    std::string op;
    int err;
    // False for ENOENT alone: a file that is gone when opened counts as deleted, while one that
    // exists but cannot be read does not.
    bool kept;  // the other side's copy stays
  };
  const std::vector<Case> cases = {
      {"open refused", "OpenRead", EACCES, true},
      {"a read fails midway", "Read", EIO, true},
      {"gone before it was opened", "OpenRead", ENOENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sides d;
    ASSERT_TRUE(d.folder);
    // The checksum store holds what the last sync saw, as the snapshot does.
    auto store = kit::New({.data = false});
    d.folder->SetRefHashStore(store);
    d.Write({{"docs/a.txt", "alpha"}, {"docs/b.txt", "beta"}});
    ASSERT_OK(Sync(d.folder, d.other).diffErr);
    // The store is filled by hand with the contents just synced, so it knows docs/b.txt as "beta"
    // when the edit comes.
    ASSERT_OK(store->PutFile("docs/a.txt", "alpha"));
    ASSERT_OK(store->PutFile("docs/b.txt", "beta"));

    d.Write({{"docs/b.txt", "beta, edited"}, {"docs/c.txt", "gamma"}});
    // Set before Sync and not in its hook, so the fault is met while the tree is walked.
    d.faults->FailAlways(c.op, c.err, "docs/b.txt");
    auto failed = Sync(d.folder, d.other);
    ASSERT_OK(failed.diffErr);
    EXPECT_GT(d.faults->Injected(), 0);
    EXPECT_EQ(d.other->GetFile("docs/c.txt"), "gamma") << "the others are transferred";
    if (c.kept) {
      // The copy stays at the last synced content, neither deleted nor replaced by the edit that
      // could not be read.
      EXPECT_EQ(d.other->GetFile("docs/b.txt"), "beta");
    } else {
      EXPECT_FALSE(d.other->Exists("docs/b.txt"));
    }
    EXPECT_EQ(ReadText(d / "docs/b.txt"), "beta, edited");

    d.faults->ClearFaults();
    auto next = Sync(d.folder, d.other);
    ASSERT_OK(next.diffErr);
    EXPECT_THAT(next.errors, IsEmpty());
    // Whatever the case did to docs/b.txt, kept or deleted, the next run brings the edited version
    // across.
    EXPECT_EQ(InKit(*d.other), d.Disk().files);
  }
}

// Without a checksum store to answer for them (a one-way task without
// snapshot), what could not be read is left alone on the other side.
TEST(DiskFaults, EntriesUnreadableDuringTheWalkAreLeftAloneWithoutAChecksumStore) {
  struct Case {
    std::string name;
    std::string op;
    int err;
    // The entry the fault is set on: a file, the identity file of a folder, or a folder itself.
    std::string path;
  };
  const std::vector<Case> cases = {
      {"a file refused", "OpenRead", EACCES, "docs/b.txt"},
      {"a file failing midway", "Read", EIO, "docs/b.txt"},
      {"a folder whose identity cannot be read", "OpenRead", EIO, "docs/sub/" + std::string(FolderIdFile)},
      {"a folder refused with its content", "OpenRead", EACCES, "docs/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sides d;
    ASSERT_TRUE(d.folder);
    d.Write({{"docs/a.txt", "alpha"}, {"docs/b.txt", "beta"}, {"docs/sub/c.txt", "gamma"}, {"docs/sub/deep/d.txt", "delta"}});
    ASSERT_OK(Sync(d.folder, d.other).diffErr);
    const auto synced = InKit(*d.other);
    ASSERT_EQ(synced, d.Disk().files);

    // A new file outside docs gives the run something to transfer, which proves that the patch was
    // applied and not just skipped.
    d.Write({{"top.txt", "new"}});
    d.faults->FailAlways(c.op, c.err, c.path);
    auto failed = Sync(d.folder, d.other);
    ASSERT_OK(failed.diffErr);
    EXPECT_GT(d.faults->Injected(), 0);
    // An entry that cannot be read during the walk gives no operation, hence no error, unlike a
    // fault met during a transfer.
    EXPECT_THAT(failed.errors, IsEmpty());
    // The four files synced before plus top.txt: five in all, with those under docs unchanged.
    auto want = synced;
    want["top.txt"] = "new";
    EXPECT_EQ(InKit(*d.other), want) << "nothing is deleted for an entry that could not be read";

    d.faults->ClearFaults();
    // Removed once the faults are cleared, to show that leaving unreadable entries alone does not
    // also hide true deletions.
    std::filesystem::remove(d / "docs/sub/c.txt");
    auto next = Sync(d.folder, d.other);
    ASSERT_OK(next.diffErr);
    EXPECT_THAT(next.errors, IsEmpty());
    EXPECT_EQ(InKit(*d.other), d.Disk().files) << "a real deletion goes through";
  }
}

TEST(DiskFaults, FolderThatCannotBeListedDeletesNothingOnTheOtherSide) {
  struct Case {
    std::string name;
    int err;
  };
  // ENOENT: vanished between its status and its listing.
  for (const auto& c : std::vector<Case>{{"vanished", ENOENT}, {"refused", EACCES}, {"failing", EIO}}) {
    SCOPED_TRACE(c.name);
    Sides d;
    ASSERT_TRUE(d.folder);
    auto [faults, folder, other] = std::tie(d.faults, d.folder, d.other);
    d.Write({{"docs/a.txt", "alpha"}, {"docs/sub/b.txt", "beta"}, {"docs/sub/deep/c.txt", "gamma"}, {"top.txt", "top"}});
    auto first = Sync(folder, other);
    ASSERT_OK(first.diffErr);
    ASSERT_THAT(first.errors, IsEmpty());
    const auto synced = InKit(*other);
    ASSERT_EQ(synced, d.Disk().files);

    faults->FailAlways("ReadDir", c.err, "docs/sub");
    auto failed = Sync(folder, other);
    // A folder that cannot be listed fails the whole diff, so Sync returns before it builds a
    // patch. This applies to ENOENT too, although a single file that vanishes is taken as deleted.
    EXPECT_FALSE(failed.diffErr.ok());
    EXPECT_THAT(failed.diffErr.Message(), HasSubstr("docs/sub"));
    EXPECT_EQ(InKit(*other), synced) << "nothing is deleted for a folder that could not be listed";

    faults->ClearFaults();
    std::filesystem::remove(d / "docs/sub/b.txt");
    auto next = Sync(folder, other);
    ASSERT_OK(next.diffErr);
    EXPECT_THAT(next.errors, IsEmpty());
    EXPECT_EQ(InKit(*other), d.Disk().files) << "a real deletion goes through";
  }
}

// Identity files found below root, by folder.
std::map<std::string, std::string> Identities(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // The key is the folder holding the identity file, relative to root; the root itself gets ".".
    if (e.path().filename() == FolderIdFile) out[std::filesystem::relative(e.path().parent_path(), root).string()] = ReadText(e.path().string());
  }
  return out;
}

TEST(DiskFaults, FullDiskLeavesNoPartialFolderIdentity) {
  struct Case {
    std::string name;
    std::function<void(Sides&)> run;  // with every write failing
  };
  const std::vector<Case> cases = {
      {"a folder met by a walk",
       [](Sides& d) {
         // This write bypasses the faults, so the user's file exists while the client cannot write
         // an identity for its folder.
         d.Write({{"docs/a.txt", "alpha"}});
         auto r = Sync(d.folder, d.other);
         // The walk itself succeeds, yet the file is not sent while its folder could not be given
         // an identity.
         EXPECT_FALSE(d.other->Exists("docs/a.txt"));
         EXPECT_OK(r.diffErr);
       }},
      {"a folder created from the other side",
       [](Sides& d) {
         // A failed ASSERT leaves just this lambda; the checks in the loop below still run.
         ASSERT_OK(d.other->Mkdir("new", "3f1c2a9e-6b1d-4c8e-9f0a-2b7d5e4c1a08"));
         auto r = Sync(d.other, d.folder);
         EXPECT_OK(r.diffErr);
         EXPECT_THAT(::testing::PrintToString(r.errors), HasSubstr("No space left on device"));
       }},
      {"a folder given a new identity",
       [](Sides& d) {
         // Lifts the fault set by the loop while the folder is created and loaded, then sets it
         // again, so that it is the change of identity that meets the full disk.
         d.faults->ClearFaults();
         std::filesystem::create_directories(d / "dup");
         ASSERT_OK(d.folder->LoadNode(rt::Context(), "dup"));
         d.faults->FailAlways("Write", ENOSPC);
         auto n = std::make_shared<::tree::Node>();
         n->set_path("dup");
         n->set_uuid("7d0e8c1b-2a3f-4b5c-8d9e-0f1a2b3c4d5e");
         EXPECT_FALSE(d.folder->UpdateFolderUuid(rt::Context(), n).err.ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sides d;
    ASSERT_TRUE(d.folder);
    // Set after Sides is built, so the creation of the client is not affected.
    d.faults->FailAlways("Write", ENOSPC);
    c.run(d);
    EXPECT_GT(d.faults->Injected(), 0);
    // A missing identity file passes, since the loop visits those that exist. What must not remain
    // is a file that was created but left empty.
    for (const auto& [dir, id] : Identities(d.dir.path())) EXPECT_FALSE(id.empty()) << dir << " has an empty identity file";

    d.faults->ClearFaults();
    auto next = Sync(d.folder, d.other);
    ASSERT_OK(next.diffErr);
    EXPECT_THAT(next.errors, IsEmpty());
    for (const auto& [dir, id] : Identities(d.dir.path())) {
      // The text form of a UUID: 32 hex digits and 4 hyphens, 36 characters. A shorter file would
      // mean a partial write.
      EXPECT_EQ(id.size(), 36u) << dir;
      // The root's "." must not become part of the path: "." gives the bare file name, "docs"
      // gives "docs/" and the file name. Both sides must hold the same identity.
      EXPECT_EQ(d.other->GetFile(dir == "." ? std::string(FolderIdFile) : dir + "/" + std::string(FolderIdFile)), id) << dir;
    }
  }
}

}  // namespace
}  // namespace tulvo::filesystem

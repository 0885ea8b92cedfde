// Mirrors one endpoint onto another through the whole one-way chain: the
// diff of both trees, its one-way patch, and the processor applying it.
// A second diff of the two endpoints must then find nothing missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/filesystem/test_util.h"
#include "common/sync/merger/diff.h"
#include "common/sync/merger/patch.h"
#include "common/sync/proc/processor.h"
#include "rt/select.h"
#include "tests/fakes/endpointkit/kit.h"
#include "tests/testutil/status.h"

namespace tulvo {
namespace {

// A folder line: "a/" a folder (uuid "u-a"), "b/:a" a folder with the uuid
// of "a/" (the same folder renamed). Gives the path and the uuid.
std::pair<std::string, std::string> FolderLine(const std::string& l) {
  // "b/:a" splits at the "/:" into path "b" and uuid "u-a", which is also what the line "a/"
  // gives, so the two lines describe one folder under two names.
  if (auto colon = l.find("/:"); colon != std::string::npos) return {l.substr(0, colon), "u-" + l.substr(colon + 2)};
  const std::string path = l.substr(0, l.size() - 1);
  return {path, "u-" + path};
}

// Folder lines, and "a/f=text" a file with that content.
void Fill(kit::KitEndpoint& ep, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    // The first "=" ends the path, so a text may hold further ones, and "zero.bin=" makes an empty
    // file. The uuid comes from the path: a file at another path never shares its uuid with the
    // original, even when the content is the same.
    if (auto eq = l.find('='); eq != std::string::npos) {
      ASSERT_OK(ep.PutFile(l.substr(0, eq), l.substr(eq + 1), {.uuid = "f-" + l.substr(0, eq)}));
    } else {
      auto [path, uuid] = FolderLine(l);
      ASSERT_OK(ep.Mkdir(path, uuid));
    }
  }
}

// The result of one diff run. The diff itself is kept because a patch can still be made from it
// after the computation.
struct DiffRun {
  merger::TreeDiffPtr diff;
  rt::Error err;
  std::string last;  // the last status of the computation
};

// Computes a diff with a monitor that reads every status, as a sync run does.
DiffRun RunDiff(const std::shared_ptr<kit::KitEndpoint>& left, const std::shared_ptr<kit::KitEndpoint>& right) {
  DiffRun r;
  r.diff = merger::newTreeDiff(rt::Context(), left, right);
  // These channels have no buffer, so a send waits until the monitor receives. That is why the
  // monitor thread has to be running before Compute is called on this thread.
  rt::Chan<model::Status> status(0);
  rt::Chan<bool> done(0);
  rt::Chan<bool> lock(0);
  r.diff->SetupChannels(status, done, nullptr);
  std::thread monitor([&] {
    for (;;) {
      std::optional<model::Status> s;
      // Wait gives the position of the case that was ready: 0 is a status, anything else here is
      // done. A receive without a value leaves the last status as it was.
      if (rt::Select().Recv(status, s).Recv(done).Wait() == 0) {
        if (s) r.last = s->String();
        continue;
      }
      // The lock is closed only once done has been received, so Compute, which is given the lock,
      // can tell that the monitor has finished reading.
      lock.Close();
      return;
    }
  });
  r.err = r.diff->Compute("/", lock);
  // The monitor writes r.last through a reference to this local, so it must have ended before r is
  // returned and read.
  monitor.join();
  return r;
}

std::vector<std::string> Errors(const merger::PatchPtr& p) {
  std::vector<std::string> out;
  for (const auto& e : p->HasErrors().errs) out.push_back(e.Message());
  return out;
}

// With the default direction the left tree is the source and the right one is overwritten;
// DirectionLeft turns the roles round. A uri set in rightOptions has no effect, as the test puts
// its own in.
struct MirrorCase {
  std::string name;
  std::vector<std::string> left, right;
  model::DirectionType direction = model::DirectionRight;
  kit::Options rightOptions = {};
  merger::PatchOptions patchOptions = {};
};

TEST(Mirror, DiffPatchAndProcessorMakeBothSidesEqual) {
  // Covers nested folders, a folder without content, names outside ASCII and a file of zero bytes.
  const std::vector<std::string> tree = {"docs/",      "docs/a.txt=alpha", "docs/sub/", "docs/sub/b.txt=beta",
                                         "empty/",     "top.txt=top",      "été/",      "été/ñ.txt=accents",
                                         "zero.bin="};
  const std::vector<MirrorCase> cases = {
      {"onto an empty endpoint", tree, {}},
      {"onto an endpoint that diverges",
       tree,
       {"docs/", "docs/a.txt=other alpha", "old/", "old/x.txt=x", "old/deep/", "old/deep/y=y", "top.txt=top", "extra.txt=extra",
        "zero.bin=not empty"}},
      {"to the left", {"gone/", "gone/z=z", "top.txt=stale"}, tree, model::DirectionLeft},
      {"onto an index-only endpoint", tree, {"old/", "old/x.txt=x"}, model::DirectionRight, {.data = false}},
      {"with move detection", tree, {"moved-away.txt=alpha", "docs/", "docs/sub/", "docs/sub/b.txt=beta"}, model::DirectionRight, {},
       {.MoveDetection = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto left = kit::New({.uri = "kit://left"});
    kit::Options ro = c.rightOptions;
    ro.uri = "kit://right";
    auto right = kit::New(ro);
    Fill(*left, c.left);
    Fill(*right, c.right);

    auto first = RunDiff(left, right);
    ASSERT_OK(first.err) << first.err.Message();
    // The sides must differ at the start, or the same status after processing would prove nothing.
    ASSERT_NE(first.last, "Diff contents: missing left 0 - missing right 0");

    const bool toRight = c.direction == model::DirectionRight;
    // The diff is always computed as left against right. Only the patch has a source and a target,
    // and these must agree with the direction passed to ToUnidirectionalPatch below.
    auto from = toRight ? left : right;
    auto to = toRight ? right : left;
    auto patch = merger::NewPatch(from, to, c.patchOptions);
    ASSERT_OK(first.diff->ToUnidirectionalPatch(c.direction, patch));

    auto processor = proc::NewProcessor(rt::Context());
    processor.Process(patch, nullptr);
    EXPECT_THAT(Errors(patch), ::testing::IsEmpty());

    auto second = RunDiff(left, right);
    ASSERT_OK(second.err) << second.err.Message();
    EXPECT_EQ(second.last, "Diff contents: missing left 0 - missing right 0");
    // The status line counts what is missing on a side, so files present on both sides with
    // different content are checked on their own.
    EXPECT_EQ(second.diff->conflictsByType(merger::ConflictFileContent).size(), 0u);
    EXPECT_EQ(kit::Diff(from->List(), to->List()), "") << to->Dump();
    for (const auto& [path, entry] : from->List()) {
      // An index-only target keeps no content to compare; for it the comparison of the two
      // listings has to do.
      if (entry.type == ::tree::LEAF && to->options().data) {
        EXPECT_EQ(to->GetFile(path), from->GetFile(path)) << path;
      }
    }
  }
}

// Files of the same content at another path are moved on the target, not
// copied again, wherever their folders come from or go to in the same patch.
TEST(Mirror, MoveDetectionMovesInsteadOfCopying) {
  // The counts are calls expected on the target: moves for MoveNode, writes for GetWriterOn. By
  // default a case is one move and no content written.
  struct Case {
    std::string name;
    std::vector<std::string> source, target;
    int64_t moves = 1, writes = 0;
  };
  // In the case with the moved folder, "c/:a" carries the uuid of "a/", so a>c is one move that
  // takes x along and b/f>c/f is the second. Where a file has a twin, the target holds one copy
  // but two are wanted: one is moved and the other written, giving 1 and 1. A folder moved out of
  // a deleted one counts once, whatever it holds.
  const std::vector<Case> cases = {
      {"a file renamed into a new folder", {"new/", "new/name.txt=same bytes"}, {"old.txt=same bytes"}},
      {"out of a deleted folder into a created one", {"new/", "new/name.txt=same bytes"}, {"old/", "old/name.txt=same bytes"}},
      {"out of a deleted folder with other content",
       {"new/", "new/name.txt=same bytes"},
       {"old/", "old/name.txt=same bytes", "old/gone.txt=gone", "old/sub/", "old/sub/x=x"}},
      {"out of a deleted subfolder, renamed", {"new/", "new/n2.txt=same bytes"}, {"old/", "old/deep/", "old/deep/name.txt=same bytes"}},
      {"out of a deleted folder into a kept one",
       {"keep/", "keep/k=k", "keep/name.txt=same bytes"},
       {"keep/", "keep/k=k", "old/", "old/name.txt=same bytes"}},
      {"out of a kept folder into a created one",
       {"a/", "a/o=o", "new/", "new/name.txt=same bytes"},
       {"a/", "a/o=o", "a/name.txt=same bytes"}},
      {"into a folder that is itself moved",
       {"c/:a", "c/x=x", "c/f=same bytes", "b/"},
       {"a/", "a/x=x", "b/", "b/f=same bytes"},
       2},
      {"a folder out of a deleted folder",
       {"new/", "new/sub/:old/sub", "new/sub/f=same bytes", "new/sub/g=g"},
       {"old/", "old/o=o", "old/sub/", "old/sub/f=same bytes", "old/sub/g=g", "old/sub/h=h"}},
      {"one of two files of the same content moves",
       {"keep/", "keep/b=same bytes", "new/", "new/a=same bytes"},
       {"keep/", "keep/b=same bytes", "old/", "old/a=same bytes"}},
      {"one file moves, its twin is copied",
       {"new/", "new/a=same bytes", "new/b=same bytes"},
       {"old/", "old/a=same bytes"},
       1,
       1},
      {"one of two twins moves, the other is deleted", {"new/", "new/a=same bytes"}, {"old/", "old/a=same bytes", "old/b=same bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto left = kit::New(), right = kit::New();
    Fill(*left, c.source);
    Fill(*right, c.target);
    auto first = RunDiff(left, right);
    ASSERT_OK(first.err);
    auto patch = merger::NewPatch(left, right, {.MoveDetection = true});
    ASSERT_OK(first.diff->ToUnidirectionalPatch(model::DirectionRight, patch));
    proc::NewProcessor(rt::Context()).Process(patch, nullptr);
    EXPECT_THAT(Errors(patch), ::testing::IsEmpty());
    EXPECT_EQ(right->Count("MoveNode"), c.moves) << patch->String();
    EXPECT_EQ(right->Count("GetWriterOn"), c.writes);
    EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << right->Dump();
    EXPECT_EQ(RunDiff(left, right).last, "Diff contents: missing left 0 - missing right 0");

    // The same onto a real folder: its folders have uuids of their own and
    // its files none, so contents pair them.
    filesystem::testing::TempDir dir;
    // Folder lines come before the files inside them, so each parent exists when its file is
    // written. Only the path of a folder line is used here; its uuid is dropped.
    for (const auto& l : c.target) {
      if (auto eq = l.find('='); eq != std::string::npos) {
        filesystem::testing::WriteText(dir / l.substr(0, eq), l.substr(eq + 1));
      } else {
        std::filesystem::create_directories(dir / FolderLine(l).first);
      }
    }
    auto folder = filesystem::NewFSClient(dir.path(), {});
    ASSERT_TRUE(folder) << folder.error().Message();
    auto source = kit::New();
    Fill(*source, c.source);
    auto diff = merger::newTreeDiff(rt::Context(), source, *folder);
    // No channels were set up on this diff, so it needs neither a monitor nor a lock.
    ASSERT_TRUE(diff->Compute("/").ok());
    auto onDisk = merger::NewPatch(source, *folder, {.MoveDetection = true});
    ASSERT_TRUE(diff->ToUnidirectionalPatch(model::DirectionRight, onDisk).ok());
    proc::NewProcessor(rt::Context()).Process(onDisk, nullptr);
    EXPECT_THAT(Errors(onDisk), ::testing::IsEmpty());
    // Copied content has to be read from the source, while a move happens within the target, so
    // the reads must equal the expected writes. The number of moves is not checked here, since the
    // folders cannot be paired by uuid.
    EXPECT_EQ(source->Count("GetReaderOn"), c.writes) << "moved, not copied\n" << onDisk->String();
    // Sorted maps from relative path to text make the order in which the directory is walked
    // irrelevant. Folders are not compared.
    std::map<std::string, std::string> want, got;
    for (const auto& [path, entry] : source->List()) {
      if (entry.type == ::tree::LEAF) want[path] = source->GetFile(path).value_or("?");
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      // The folder id files exist only on the disk side and would show up as extra entries.
      if (e.is_regular_file() && e.path().filename() != filesystem::FolderIdFile) {
        got[std::filesystem::relative(e.path(), dir.path()).string()] = filesystem::testing::ReadText(e.path().string());
      }
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace tulvo

// Mirrors one endpoint onto another through the whole one-way chain: the
// diff of both trees, its one-way patch, and the processor applying it.
// A second diff of the two endpoints must then find nothing missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/sync/merger/diff.h"
#include "common/sync/merger/patch.h"
#include "common/sync/proc/processor.h"
#include "rt/select.h"
#include "tests/fakes/endpointkit/kit.h"

namespace tulvo {
namespace {

// "a/" a folder (uuid "u-a"), "a/f=text" a file with that content.
void Fill(kit::KitEndpoint& ep, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (auto eq = l.find('='); eq != std::string::npos) {
      ASSERT_FALSE(ep.PutFile(l.substr(0, eq), l.substr(eq + 1), {.uuid = "f-" + l.substr(0, eq)}));
    } else {
      ASSERT_FALSE(ep.Mkdir(l.substr(0, l.size() - 1), "u-" + l.substr(0, l.size() - 1)));
    }
  }
}

struct DiffRun {
  merger::TreeDiffPtr diff;
  rt::Error err;
  std::string last;  // the last status of the computation
};

// Computes a diff with a monitor that reads every status, as a sync run does.
DiffRun RunDiff(const std::shared_ptr<kit::KitEndpoint>& left, const std::shared_ptr<kit::KitEndpoint>& right) {
  DiffRun r;
  r.diff = merger::newTreeDiff(rt::Context(), left, right);
  rt::Chan<model::Status> status(0);
  rt::Chan<bool> done(0);
  rt::Chan<bool> lock(0);
  r.diff->SetupChannels(status, done, nullptr);
  std::thread monitor([&] {
    for (;;) {
      std::optional<model::Status> s;
      if (rt::Select().Recv(status, s).Recv(done).Wait() == 0) {
        if (s) r.last = s->String();
        continue;
      }
      lock.Close();
      return;
    }
  });
  r.err = r.diff->Compute("/", lock);
  monitor.join();
  return r;
}

std::vector<std::string> Errors(const merger::PatchPtr& p) {
  std::vector<std::string> out;
  for (const auto& e : p->HasErrors().errs) out.push_back(e.Message());
  return out;
}

struct MirrorCase {
  std::string name;
  std::vector<std::string> left, right;
  model::DirectionType direction = model::DirectionRight;
  kit::Options rightOptions = {};
  merger::PatchOptions patchOptions = {};
};

TEST(Mirror, DiffPatchAndProcessorMakeBothSidesEqual) {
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
    ASSERT_FALSE(first.err) << first.err.Message();
    ASSERT_NE(first.last, "Diff contents: missing left 0 - missing right 0");

    const bool toRight = c.direction == model::DirectionRight;
    auto from = toRight ? left : right;
    auto to = toRight ? right : left;
    auto patch = merger::NewPatch(from, to, c.patchOptions);
    ASSERT_FALSE(first.diff->ToUnidirectionalPatch(c.direction, patch));

    auto processor = proc::NewProcessor(rt::Context());
    processor.Process(patch, nullptr);
    EXPECT_THAT(Errors(patch), ::testing::IsEmpty());

    auto second = RunDiff(left, right);
    ASSERT_FALSE(second.err) << second.err.Message();
    EXPECT_EQ(second.last, "Diff contents: missing left 0 - missing right 0");
    EXPECT_EQ(second.diff->conflictsByType(merger::ConflictFileContent).size(), 0u);
    EXPECT_EQ(kit::Diff(from->List(), to->List()), "") << to->Dump();
    for (const auto& [path, entry] : from->List()) {
      if (entry.type == ::tree::LEAF && to->options().data) {
        EXPECT_EQ(to->GetFile(path), from->GetFile(path)) << path;
      }
    }
  }
}

TEST(Mirror, MoveDetectionMovesInsteadOfCopying) {
  auto left = kit::New(), right = kit::New();
  Fill(*left, {"new/", "new/name.txt=same bytes"});
  Fill(*right, {"old.txt=same bytes"});
  auto first = RunDiff(left, right);
  ASSERT_FALSE(first.err);
  auto patch = merger::NewPatch(left, right, {.MoveDetection = true});
  ASSERT_FALSE(first.diff->ToUnidirectionalPatch(model::DirectionRight, patch));
  proc::NewProcessor(rt::Context()).Process(patch, nullptr);
  EXPECT_THAT(Errors(patch), ::testing::IsEmpty());
  EXPECT_EQ(right->Count("MoveNode"), 1);
  EXPECT_EQ(right->Count("GetWriterOn"), 0);
  EXPECT_EQ(RunDiff(left, right).last, "Diff contents: missing left 0 - missing right 0");
}

}  // namespace
}  // namespace tulvo

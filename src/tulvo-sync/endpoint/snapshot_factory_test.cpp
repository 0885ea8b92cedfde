/*
 * Runs the factory against real snapshot files in a temporary folder. Stub endpoints supply a URI
 * and a single walked node named after it, so a Capture leaves a trace that tells which side's
 * tree was stored. The tests then check which object Load hands out, which files exist, and what a
 * snapshot still holds after Close or Reset. Some open a file directly with NewBoltSnapshot, to
 * stand for an earlier run or another holder of the lock.
 */
#include "tulvo-sync/endpoint/snapshot_factory.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync/endpoints/snapshot/snapshot.h"
#include "rt/context.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/status.h"

namespace tulvo::agent::endpoint {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FactoryDir : public testutil::TempDir {
 public:
  FactoryDir() : TempDir("snapfactory-test") {}
  bool Has(const std::string& name) const { return fs::exists(fs::path(path()) / name); }
};

// An endpoint known only by its URI.
class UriEndpoint final : public model::PathSyncSource {
 public:
  explicit UriEndpoint(std::string uri) : uri_(std::move(uri)) {}
  model::EndpointInfo GetEndpointInfo() override { return {.URI = uri_}; }
  rt::Result<model::NodePtr> LoadNode(const rt::Context&, const std::string&, bool) override {
    return rt::Unexpected(rt::ErrNotExist());
  }
  rt::Error Walk(const model::WalkNodesFunc& fn, const std::string&, bool) override {
    auto n = std::make_shared<::tree::Node>();
    n->set_path("from-" + uri_);
    fn(n->path(), n, {});
    return {};
  }
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string&) override {
    return rt::Unexpected(rt::Error::New("not.implemented"));
  }

 private:
  std::string uri_;
};

const auto kCtx = rt::Background();

// Member order matters: the factory's initializer reads dir, left and right, so it must come after
// them. It is also destroyed first, before the folder object goes.
struct Task {
  FactoryDir dir;
  std::shared_ptr<UriEndpoint> left = std::make_shared<UriEndpoint>("fs:///left");
  std::shared_ptr<UriEndpoint> right = std::make_shared<UriEndpoint>("fs:///right");
  std::shared_ptr<model::SnapshotFactory> factory = NewSnapshotFactory(dir.path(), left, right);
};

TEST(SnapshotFactory, OpensEachSideOnceAndShares) {
  Task t;
  std::vector<std::shared_ptr<model::Snapshoter>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own slot, so the vector needs no lock, and a failed ASSERT leaves just the lambda.
    threads.emplace_back([&, i] {
      auto s = t.factory->Load(t.left);
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      got[i] = *s;
    });
  }
  for (auto& th : threads) th.join();
  // Eight equal pointers show that the racing first Loads opened the file once and shared the
  // result.
  for (auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(got[0]->GetEndpointInfo().URI, "snapshot://left");

  auto right = t.factory->Load(t.right);
  ASSERT_TRUE(right.has_value());
  EXPECT_NE(*right, got[0]);
  EXPECT_EQ((*right)->GetEndpointInfo().URI, "snapshot://right");
  EXPECT_TRUE(t.dir.Has("snapshot-left"));
  EXPECT_TRUE(t.dir.Has("snapshot-right"));

  // Both sides keep their own tree.
  ASSERT_OK(got[0]->Capture(kCtx, t.left, {}));
  ASSERT_OK((*right)->Capture(kCtx, t.right, {}));
  EXPECT_TRUE(got[0]->LoadNode(kCtx, "from-fs:///left").has_value());
  EXPECT_FALSE(got[0]->LoadNode(kCtx, "from-fs:///right").has_value());
  EXPECT_OK(t.factory->Close(kCtx));
}

TEST(SnapshotFactory, OneUriForBothSidesIsTheRightOne) {
  FactoryDir dir;
  auto ep = std::make_shared<UriEndpoint>("db://same");
  auto f = NewSnapshotFactory(dir.path(), ep, ep);
  auto s = f->Load(ep);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->GetEndpointInfo().URI, "snapshot://right");
  EXPECT_FALSE(dir.Has("snapshot-left"));
  EXPECT_OK(f->Close(kCtx));
}

TEST(SnapshotFactory, UnknownEndpointGetsTheUnnamedFileWhichCloseAndResetLeave) {
  Task t;
  auto stranger = std::make_shared<UriEndpoint>("s3://elsewhere");
  auto s = t.factory->Load(stranger);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->GetEndpointInfo().URI, "snapshot://");
  EXPECT_TRUE(t.dir.Has("snapshot-"));
  ASSERT_TRUE(t.factory->Load(t.left).has_value());

  // The left snapshot is open and loses its file, while the one named "" is not among the sides
  // Reset visits.
  EXPECT_OK(t.factory->Reset(kCtx));
  EXPECT_FALSE(t.dir.Has("snapshot-left"));
  EXPECT_TRUE(t.dir.Has("snapshot-"));
  EXPECT_OK((*s)->Capture(kCtx, stranger, {})) << "the unnamed snapshot is still open";
}

TEST(SnapshotFactory, CloseAndResetBeforeAnyLoadTouchNothing) {
  Task t;
  // Files of an earlier run.
  for (const char* side : {"left", "right"}) {
    // Made without the factory, whose map therefore stays empty. Close and Reset find no entry for
    // either side and skip both, though the files exist.
    auto s = snapshot::NewBoltSnapshot(t.dir.path(), side);
    ASSERT_TRUE(s.has_value());
    ASSERT_OK((*s)->Close());
  }
  EXPECT_OK(t.factory->Close(kCtx));
  EXPECT_OK(t.factory->Reset(kCtx));
  EXPECT_TRUE(t.dir.Has("snapshot-left"));
  EXPECT_TRUE(t.dir.Has("snapshot-right"));
}

TEST(SnapshotFactory, ResetDeletesOnlyTheFilesItOpened) {
  Task t;
  {
    // Leaves a closed "right" file on disk that this task's factory never loads, so Reset has to
    // pass it by.
    auto earlier = snapshot::NewBoltSnapshot(t.dir.path(), "right");
    ASSERT_TRUE(earlier.has_value());
    ASSERT_OK((*earlier)->Close());
  }
  auto left = t.factory->Load(t.left);
  ASSERT_TRUE(left.has_value());
  ASSERT_OK((*left)->Capture(kCtx, t.left, {}));
  EXPECT_OK(t.factory->Reset(kCtx));
  EXPECT_FALSE(t.dir.Has("snapshot-left"));
  EXPECT_FALSE(t.dir.Has("snapshot-left-lock"));
  EXPECT_TRUE(t.dir.Has("snapshot-right"));
  // The caller's shared pointer keeps the object alive after Reset, so its use gives a closed
  // error instead of touching freed memory.
  EXPECT_EQ((*left)->LoadNode(kCtx, "x").error(), snapshot::ErrClosed());

  // A new factory starts from an empty file.
  auto f = NewSnapshotFactory(t.dir.path(), t.left, t.right);
  auto fresh = f->Load(t.left);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE((*fresh)->IsEmpty());
  EXPECT_OK(f->Close(kCtx));
}

TEST(SnapshotFactory, CloseKeepsWhatTheSnapshotsHeld) {
  Task t;
  auto left = t.factory->Load(t.left);
  ASSERT_TRUE(left.has_value());
  ASSERT_OK((*left)->Capture(kCtx, t.left, {}));
  // Load returns the Snapshoter interface, while CreateNode is called through PathSyncTarget. The
  // cast gives null if the object does not implement that, hence the check.
  auto target = std::dynamic_pointer_cast<model::PathSyncTarget>(*left);
  ASSERT_TRUE(target);
  auto n = std::make_shared<::tree::Node>();
  n->set_path("created");
  ASSERT_OK(target->CreateNode(kCtx, n, false));
  // Nothing else runs between creating the node and reopening the file, so anything still held in
  // memory must reach the disk here.
  ASSERT_OK(t.factory->Close(kCtx));
  EXPECT_TRUE(t.dir.Has("snapshot-left"));

  // Opened apart from the factory, so the nodes found below come from the file and not from the
  // shared object.
  auto reopened = snapshot::NewBoltSnapshot(t.dir.path(), "left");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_FALSE((*reopened)->IsEmpty());
  EXPECT_TRUE((*reopened)->LoadNode(kCtx, "created").has_value());
  EXPECT_TRUE((*reopened)->LoadNode(kCtx, "from-fs:///left").has_value());
}

TEST(SnapshotFactory, LockedFileFailsTheLoadUntilReleased) {
  FactoryDir dir;
  auto left = std::make_shared<UriEndpoint>("fs:///l");
  snapshot::Options quick;
  quick.lockTimeout = 100ms;
  // Built directly because NewSnapshotFactory takes no options; the short lock timeout keeps the
  // refused Load from waiting long.
  SnapshotFactory f(dir.path(), left, std::make_shared<UriEndpoint>("fs:///r"), quick);

  auto holder = snapshot::NewBoltSnapshot(dir.path(), "left");
  ASSERT_TRUE(holder.has_value());
  auto refused = f.Load(left);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "timeout");

  ASSERT_OK((*holder)->Close());
  // The refused Load stored no entry, so the same factory tries the open again and succeeds once
  // the holder has let go.
  auto s = f.Load(left);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_OK(f.Close(kCtx));
}

}  // namespace
}  // namespace tulvo::agent::endpoint

// The snapshot against its usual source: the local-folder endpoint on a real
// folder, which also reads its checksums back from the snapshot while the
// snapshot captures it.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/snapshot/snapshot.h"
#include "rt/context.h"

namespace tulvo::snapshot {
namespace {

namespace fs = std::filesystem;

struct Dir {
  std::string path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "snapshot-fs-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries WalkOf(model::PathSyncSource& src) {
  Entries out;
  auto e = src.Walk([&](const std::string& p, const model::NodePtr& n, const rt::Error& err) {
    ASSERT_FALSE(err) << err.Message();
    ::tree::Node copy(*n);
    copy.clear_metastore();
    out.emplace_back(p, copy.SerializeAsString());
  }, "/", true);
  EXPECT_FALSE(e);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SnapshotOfLocalFolder, CaptureMatchesTheFolderWalk) {
  Dir data, snaps;
  const fs::path root = data.path;
  fs::create_directories(root / "photos" / "2024");
  std::ofstream(root / "photos" / "2024" / "a.jpg") << std::string(5000, 'j');
  std::ofstream(root / "notes.txt") << "hello";
  fs::create_directories(root / "empty");

  auto client = filesystem::NewFSClient(data.path, {});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto s = NewBoltSnapshot(snaps.path, "left", {.noSync = true});
  ASSERT_TRUE(s.has_value());

  ASSERT_FALSE((*s)->Capture(rt::Background(), *client, {}));
  // The first walk gave the folders their identity files; walk again.
  const Entries want = WalkOf(**client);
  ASSERT_GE(want.size(), 6u);

  // As the engine wires it: checksums come back from the snapshot during
  // the next capture, which must not wait on itself.
  (*client)->SetRefHashStore(*s);
  ASSERT_FALSE((*s)->Capture(rt::Background(), *client, {}));
  EXPECT_EQ(WalkOf(**s), want);

  ASSERT_FALSE((*s)->Close());
  auto reopened = NewBoltSnapshot(snaps.path, "left");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(WalkOf(**reopened), want);
}

}  // namespace
}  // namespace tulvo::snapshot

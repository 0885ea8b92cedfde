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
#include "tests/testutil/status.h"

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
    ASSERT_OK(err) << err.Message();
    ::tree::Node copy(*n);
    copy.clear_metastore();
    out.emplace_back(p, copy.SerializeAsString());
  }, "/", true);
  EXPECT_OK(e);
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

  ASSERT_OK((*s)->Capture(rt::Background(), *client, {}));
  // The first walk gave the folders their identity files; walk again.
  const Entries want = WalkOf(**client);
  ASSERT_GE(want.size(), 6u);

  // As the engine wires it: checksums come back from the snapshot during
  // the next capture, which must not wait on itself.
  (*client)->SetRefHashStore(*s);
  ASSERT_OK((*s)->Capture(rt::Background(), *client, {}));
  EXPECT_EQ(WalkOf(**s), want);

  ASSERT_OK((*s)->Close());
  auto reopened = NewBoltSnapshot(snaps.path, "left");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(WalkOf(**reopened), want);
}

// A walk of many folders takes each file's checksum from the snapshot only
// while its size and modification time are the stored ones.
TEST(SnapshotOfLocalFolder, WalkTakesStoredChecksumsOnlyForUnchangedFiles) {
  Dir data, snaps;
  const fs::path root = data.path;
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 3; ++f) {
      const fs::path dir = root / ("d" + std::to_string(d));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(f))) << "before " << d << f;
    }
  }
  auto client = filesystem::NewFSClient(data.path, {});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto s = NewBoltSnapshot(snaps.path, "left", {.noSync = true});
  ASSERT_TRUE(s.has_value());
  ASSERT_OK((*s)->Capture(rt::Background(), *client, {}));
  auto etagOf = [&](model::PathSyncSource& src, const std::string& path) {
    std::string etag;
    EXPECT_OK(src.Walk([&](const std::string& p, const model::NodePtr& n, const rt::Error& err) {
      EXPECT_OK(err) << err.Message();
      if (p == path) etag = n->etag();
    }, "/", true));
    return etag;
  };
  const std::string stored = etagOf(**s, "d7/f1");
  ASSERT_FALSE(stored.empty());
  // Same size, same time: taken as the stored content, unread.
  const fs::path same = root / "d7" / "f1", later = root / "d30" / "f2";
  const auto t = fs::last_write_time(same);
  std::ofstream(same) << "after! " << 7 << 1;
  fs::last_write_time(same, t);
  std::ofstream(later) << "after! " << 30 << 2;
  fs::last_write_time(later, fs::last_write_time(later) + std::chrono::seconds(5));
  const std::string fresh = etagOf(**client, "d30/f2");
  (*client)->SetRefHashStore(*s);
  EXPECT_EQ(etagOf(**client, "d7/f1"), stored);
  EXPECT_EQ(etagOf(**client, "d30/f2"), fresh);
  EXPECT_NE(etagOf(**s, "d30/f2"), fresh);
  (*client)->SetRefHashStore(nullptr);
  EXPECT_NE(etagOf(**client, "d7/f1"), stored) << "without the snapshot the file is read";
  ASSERT_OK((*s)->Close());
}

}  // namespace
}  // namespace tulvo::snapshot

/*
 * Checks the file source on real files in a temporary folder, both alone and beneath a polling
 * configuration object. Files are set up from the test process, while edits under a watch come
 * from a helper program, as changes by another process. A reader can catch a file between its
 * truncation and its write, so the watch tests read on until the expected content appears instead
 * of relying on the first event.
 */
#include "os-config/source/file/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "os-config/config.h"
#include "tests/testutil/child.h"
#include "tests/testutil/logcapture.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::osconfig::file {
namespace {

using namespace std::chrono_literals;

void Write(const std::string& path, const std::string& data) {
  // The temporary stream is destroyed at the end of the statement, so the data is flushed and the
  // file closed before the return.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Edits the file from another process and waits until it is done.
void Edit(const char* mode, const std::string& path, const std::string& data) {
  testutil::Child editor(TULVO_CONFIG_FILE_EDITOR, {mode, path, data});
  ASSERT_TRUE(editor.ReadUntil([](const std::string& l) { return l == "done"; }, 20s)) << mode << " " << path;
}

TEST(FileSource, ReadsTheWholeFile) {
  testutil::TempDir dir;
  const std::string path = dir.Join("dovra.json");
  Write(path, R"({"a":1})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto src = NewSource({.Name = path});
  EXPECT_EQ(src->String(), "file");
  auto c = src->Read();
  ASSERT_OK(c);
  EXPECT_EQ(c->data, R"({"a":1})");
  EXPECT_EQ(c->source, "file");
  EXPECT_EQ(c->checksum, "bb6cb5c68df4652941caf652a366f2d8");  // MD5 of those 7 bytes
  // Compares the full stamp: seconds scaled to nanoseconds plus the remainder, so a loss of the
  // fraction would show.
  EXPECT_EQ(rt::UnixNano(c->timestamp), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
}

TEST(FileSource, AMissingFileFailsToReadAndToWatch) {
  testutil::TempDir dir;
  auto src = NewSource({.Name = dir.Join("none.json")});
  auto r = src->Read();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rt::IsNotExist(r.error())) << r.error().Message();
  // The folder exists, so it is the check of the file itself that must fail here.
  auto w = src->Watch();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(rt::IsNotExist(w.error())) << w.error().Message();
}

TEST(FileSource, NoNameReadsTheDefaultFileInTheWorkingFolder) {
  testutil::TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Write(DefaultFileName, R"({"here":true})");
  auto c = NewSource()->Read();
  // The working folder belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  std::filesystem::current_path(before);
  ASSERT_OK(c);
  EXPECT_EQ(c->data, R"({"here":true})");
}

TEST(FileSource, AWatchSeesEditsInPlaceAndByRename) {
  testutil::TempDir dir;
  const std::string path = dir.Join("dovra.json");
  Write(path, "{}");
  // Lies in the watched folder, so its events reach the same descriptor and have to be filtered
  // out by name.
  Write(dir.Join("other.json"), "{}");
  auto src = NewSource({.Name = path});
  auto w = src->Watch();
  ASSERT_OK(w);
  // The order matters: after the replace the path names a new file, and a watch bound to the old
  // one would miss the last write.
  const struct {
    const char* mode;
    const char* data;
  } edits[] = {{"write", R"({"v":1})"}, {"replace", R"({"v":2})"}, {"write", R"({"v":3})"}};
  for (const auto& e : edits) {
    SCOPED_TRACE(e.mode);
    // Goes first, so the events of the other file are queued ahead of those of the real edit.
    Edit("write", dir.Join("other.json"), R"({"not":"watched"})");
    Edit(e.mode, path, e.data);
    // An edit in place may be seen half-written first: read until it is whole.
    std::string got;
    while (got != e.data) {
      auto next = (*w)->Next();
      ASSERT_OK(next);
      got = next->data;
      EXPECT_NE(got, R"({"not":"watched"})");
    }
  }
  auto blocked = std::async(std::launch::async, [&] { return (*w)->Next(); });
  EXPECT_OK((*w)->Stop());
  EXPECT_OK((*w)->Stop());
  ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(blocked.get().error().Message(), "watcher stopped");
}

TEST(FileSource, AnEditReachesAPathWatcherWithinOnePoll) {
  testutil::CapturedLog();
  testutil::TempDir dir;
  const std::string path = dir.Join("dovra.json");
  Write(path, R"({"svc":{"port":1},"other":0})");
  auto cfg = NewOS({.PollInterval = 20ms, .Sources = {NewSource({.Name = path})}});
  auto w = cfg->Watch({"svc", "port"});
  ASSERT_OK(w);
  int want = 1;
  for (const char* mode : {"write", "replace"}) {
    SCOPED_TRACE(mode);
    // Each edit writes a new port, 2 in place and then 3 by rename, so a value left from the round
    // before cannot end the loop.
    ++want;
    Edit(mode, path, R"({"svc":{"port":)" + std::to_string(want) + R"(},"other":0})");
    // A half-written file may pass by first, as a parse failure or a value.
    int got = 0;
    while (got != want) {
      auto next = (*w)->Next();
      ASSERT_OK(next);
      got = static_cast<int>(next->Int());
    }
  }
  auto failures = [](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Failed to parse ChangeSets") != std::string::npos; });
  };
  // Half-written files may already have logged failures, so the wait below looks for a count above
  // this one.
  const auto before = failures(testutil::CapturedLog().Lines());
  // A rename puts the broken text in place in one step, so no valid document appears in between.
  Edit("replace", path, R"({"svc":)");
  ASSERT_TRUE(testutil::CapturedLog().WaitFor([&](const auto& lines) { return failures(lines) > before; }, 20s));
  // The broken document must not displace the last good one, so port 3 still answers.
  EXPECT_EQ(cfg->Get({"svc", "port"}).Int(), want);
  EXPECT_OK((*w)->Stop());
}

}  // namespace
}  // namespace tulvo::osconfig::file

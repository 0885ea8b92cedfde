/*
 * Runs TreeNotifier on real temporary folders and reads what it delivers from a channel the test
 * owns. The channel's capacity sets the pace: with zero the notifier's reader blocks at its first
 * hand-over, with a larger one it can run ahead of the test. Next reads with a time limit, so a
 * notification that never comes gives an empty result and not a hang.
 */
#include "common/sync/endpoints/filesystem/notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/sync/endpoints/filesystem/test_util.h"
#include "rt/select.h"

namespace tulvo::filesystem {
namespace {

using namespace testing;

// The next notification, or none after d.
std::optional<Notification> Next(const rt::Chan<Notification>& ch, rt::Duration d = std::chrono::seconds(10)) {
  std::optional<Notification> n;
  // Wait gives 0 when the receive was served; another value means that the time limit came first.
  if (rt::Select().Recv(ch, n).After(d).Wait() != 0) return std::nullopt;
  return n;
}

// Makes the file when it is missing and leaves the content of an existing one alone, since nothing
// truncates it. ASSERT_GE needs a void function, and its failure leaves only this helper, not the
// calling test.
void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

TEST(TreeNotifier, LostNotificationsAreReportedAndRescanned) {
  TempDir d;
  std::filesystem::create_directories(d / "sub/deeper");
  WriteText(d / "kept.txt", "k");
  rt::Chan<Notification> out(0);  // nobody reads for now: the reader stalls
  auto n = TreeNotifier::Start(d.path(), NotifyAll, out);
  ASSERT_TRUE(n) << n.error().String();
  // The root, sub and sub/deeper make three; the file kept.txt takes no watch.
  EXPECT_EQ((*n)->WatchedFolders(), 3u);

  Touch(d / "first");
  rt::SleepFor(std::chrono::milliseconds(200));  // the reader now waits to hand it over
  // Far more changes than the system queues for one reader.
  for (int i = 0; i < 12000; ++i) Touch(d / ("f" + std::to_string(i)));
  // Made after the queue overflowed: seen only by the rescan.
  std::filesystem::remove_all(d / "sub");
  Touch(d / "late");

  bool sawError = false, sawLate = false, sawSubGone = false, sawKept = false;
  size_t count = 0;
  // Ends by the break below, or after ten seconds without a notification; the expectations after
  // the loop then name what was missing.
  while (auto got = Next(out)) {
    ++count;
    if (!got->err.ok()) {
      EXPECT_NE(got->err.Message().find("overflow"), std::string::npos) << got->err.Message();
      sawError = true;
      continue;
    }
    // What comes before the error was still in the queue and tells nothing about the rescan.
    if (!sawError) continue;
    if (got->path == d / "late" && got->kind == NotifyCreate) sawLate = true;
    // The file existed before the watch began and is not touched later, so a creation of it can
    // only come from the rescan.
    if (got->path == d / "kept.txt" && got->kind == NotifyCreate) sawKept = true;
    if (got->path == d / "sub" && got->kind == NotifyRemove) sawSubGone = true;
    if (sawLate && sawKept && sawSubGone) break;
  }
  EXPECT_TRUE(sawError) << count << " notifications";
  EXPECT_TRUE(sawSubGone);
  EXPECT_TRUE(sawLate);
  EXPECT_TRUE(sawKept) << "the rescan reports what exists";
  (*n)->Stop();
  EXPECT_EQ((*n)->WatchedFolders(), 1u);  // sub and sub/deeper are gone
}

// A missing path and a plain file both have to fail in Start itself, not later as an error on the
// channel.
TEST(TreeNotifier, RefusesWhatCannotBeWatched) {
  TempDir d;
  WriteText(d / "file", "x");
  rt::Chan<Notification> out(1);
  EXPECT_FALSE(TreeNotifier::Start(d / "missing", NotifyAll, out));
  EXPECT_FALSE(TreeNotifier::Start(d / "file", NotifyAll, out));
}

TEST(TreeNotifier, OnlyTheAskedKinds) {
  TempDir d;
  rt::Chan<Notification> out(100);
  auto n = TreeNotifier::Start(d.path(), NotifyRemove, out);
  ASSERT_TRUE(n);
  Touch(d / "a");
  ::unlink((d / "a").c_str());
  // The creation came first, so reading the removal here shows that the creation was filtered out.
  auto got = Next(out);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, NotifyRemove);
  EXPECT_EQ(got->path, d / "a");
  EXPECT_FALSE(Next(out, std::chrono::milliseconds(200)));
}

TEST(TreeNotifier, SkippedNamesAreNeverReportedButTheirFoldersAreWatched) {
  TempDir d;
  rt::Chan<Notification> out(1000);
  auto n = TreeNotifier::Start(d.path(), NotifyAll, out, [](std::string_view base) { return base.starts_with("~"); });
  ASSERT_TRUE(n) << n.error().String();
  std::filesystem::create_directories(d / "~dir");
  Touch(d / "~dir/inner");
  WriteText(d / "~part", "content");
  // A rename is reported for both names; the old one is skipped and only the one for kept may
  // arrive.
  std::filesystem::rename(d / "~part", d / "kept");
  ::unlink((d / "kept").c_str());
  // Made last, so the loop below can take its notification as the end of the list.
  Touch(d / "marker");

  bool sawInner = false, sawKept = false, sawKeptGone = false;
  for (;;) {
    auto got = Next(out);
    ASSERT_TRUE(got) << "no notification of the marker";
    ASSERT_TRUE(got->err.ok()) << got->err.String();
    const std::string base = std::filesystem::path(got->path).filename();
    EXPECT_FALSE(base.starts_with("~")) << got->path << " kind " << got->kind;
    if (got->path == d / "~dir/inner" && got->kind == NotifyCreate) sawInner = true;
    if (got->path == d / "kept" && got->kind == NotifyRename) sawKept = true;
    if (got->path == d / "kept" && got->kind == NotifyRemove) sawKeptGone = true;
    if (got->path == d / "marker") break;
  }
  EXPECT_TRUE(sawInner) << "what is made below a skipped folder is reported";
  EXPECT_TRUE(sawKept) << "a skipped file renamed to a kept name is reported under it";
  EXPECT_TRUE(sawKeptGone);
}

}  // namespace
}  // namespace tulvo::filesystem

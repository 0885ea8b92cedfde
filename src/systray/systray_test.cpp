/*
 * Checks Layer through a MemoryBackend, which records what a menu would show, and checks the icon
 * helpers on real files in new temporary folders. The click and quit tests run the blocking side
 * on a second thread and poll until it is there, since neither a click nor a quit counts before
 * that.
 */
#include "systray/systray.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "systray/memory_backend.h"
#include "tests/testutil/status.h"

namespace tulvo::systray {
namespace {

std::string TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable local string, and the folder it
  // makes has mode 0700.
  std::string t = ::testing::TempDir() + "systray-XXXXXX";
  return ::mkdtemp(t.data());
}

// Keeps the backend's own order, so the comparisons test the positions given to Insert.
std::vector<int32_t> Ids(const MemoryBackend& b) {
  std::vector<int32_t> ids;
  for (const auto& m : b.Menu()) ids.push_back(m.id);
  return ids;
}

TEST(Layer, MenuKeepsIdentifierOrderWhateverTheShowOrder) {
  auto b = std::make_shared<MemoryBackend>();
  Layer layer(b, TempDir());
  auto one = layer.AddMenuItem("one", "");
  auto two = layer.AddMenuItem("two", "t");
  auto three = layer.AddMenuItem("three", "");
  layer.AddSeparator(layer.NextID());
  // NextID increments before it returns, so the first item gets 1 and the separator, added last,
  // gets 4.
  EXPECT_EQ(one->ID(), 1);
  EXPECT_EQ(Ids(*b), (std::vector<int32_t>{1, 2, 3, 4}));
  two->Hide();
  three->Hide();
  EXPECT_EQ(Ids(*b), (std::vector<int32_t>{1, 4}));
  // With {1, 4} shown, 3 goes in at position 1; then 2 also goes in at position 1, ahead of the 3.
  three->Show();
  two->Disable();  // a refresh of a hidden entry shows it again
  EXPECT_EQ(Ids(*b), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(layer.VisibleItems(), Ids(*b));
  EXPECT_TRUE(b->Menu()[1].disabled);
  EXPECT_TRUE(b->Menu()[3].separator);

  int calls = b->Calls();
  one->Hide();
  one->Hide();  // not in the menu: nothing
  // The one extra call is the first Hide's Remove.
  EXPECT_EQ(b->Calls(), calls + 1);
  // The item is hidden here, so the new title arrives through an Insert at position 0.
  one->SetTitle("uno");
  EXPECT_EQ(b->Menu()[0].title, "uno");
}

TEST(Layer, ClickReachesOnlyAWaitingReceiver) {
  auto b = std::make_shared<MemoryBackend>();
  Layer layer(b, TempDir());
  auto item = layer.AddMenuItem("x", "");
  EXPECT_FALSE(layer.Click(item->ID()));  // nobody waits: dropped
  EXPECT_FALSE(layer.Click(99));
  std::thread t([&] { EXPECT_TRUE(item->ClickedCh.Recv().has_value()); });
  bool delivered = false;
  // The thread may not have reached Recv yet, so the click is repeated, up to 2000 times 5 ms or
  // about ten seconds.
  for (int i = 0; i < 2000 && !delivered; ++i) {
    delivered = layer.Click(item->ID());
    if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
  EXPECT_TRUE(delivered);
}

TEST(Layer, IconWrittenOnceAsItsPngPayload) {
  std::string dir = TempDir();
  auto b = std::make_shared<MemoryBackend>();
  Layer layer(b, dir);
  std::string png = "\x89PNG-body";
  // One-image ICO: header, one 16-byte entry (size and offset last), payload.
  std::string ico("\0\0\1\0\1\0", 6);
  std::string entry(16, '\0');
  // The lowest byte of each little-endian field is enough: the payload has 9 bytes and starts at
  // 22, after the 6-byte header and the 16-byte entry.
  entry[8] = static_cast<char>(png.size());
  entry[12] = 22;
  ico += entry + png;
  layer.SetIcon(ico);
  std::string path = b->IconFile();
  // The name comes from the digest of the whole ICO, while the file holds just the PNG part.
  EXPECT_EQ(path, dir + "/systray_temp_icon_" + Md5Hex(ico) + ".png");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto mtime = st.st_mtim;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  layer.SetIcon(ico);  // cached: no new write
  // The backend is told the path both times, although the file was written once.
  EXPECT_EQ(b->IconHistory().size(), 2u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
  EXPECT_EQ(IcoPayload("not an ico"), "not an ico");
}

TEST(Layer, IconFileNeverFollowsALink) {
  std::string dir = TempDir();
  std::string target = dir + "/victim";
  { std::ofstream(target) << "keep"; }
  std::string link = dir + "/icon.png";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The link belongs to this user, so the refusal rests on its not being a regular file.
  EXPECT_FALSE(WriteIconFile(link, "evil").ok());
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_TRUE(WriteIconFile(dir + "/fresh.png", "ok").ok());
  EXPECT_TRUE(WriteIconFile(dir + "/fresh.png", "again").ok());  // our own file: kept
}

TEST(Layer, IconFolderIsPrivate) {
  // mkdtemp made this folder private, so the mode is widened to get a folder the check refuses.
  std::string open = TempDir();
  ::chmod(open.c_str(), 0755);
  std::string tmp = TempDir();
  ::setenv("XDG_RUNTIME_DIR", open.c_str(), 1);  // open to others: not used
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto d = IconFolder();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // The name carries the effective user id, so users who share a temporary folder get separate
  // ones.
  EXPECT_EQ(*d, tmp + "/tulvo-sync-" + std::to_string(::geteuid()));
  struct stat st {};
  ASSERT_EQ(::lstat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(d->c_str(), 0755);  // someone opened it: refused
  // Both candidates are now open to others: mkdir reports the existing folder and the check after
  // it refuses the mode.
  EXPECT_FALSE(IconFolder().has_value());
  ::chmod(open.c_str(), 0700);
  d = IconFolder();
  ASSERT_TRUE(d.has_value());
  // Once it is private again the runtime folder wins, and the temporary one, still at 0755, is not
  // looked at.
  EXPECT_EQ(*d, open);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("TMPDIR");
}

TEST(Layer, TooltipCutTo127Units) {
  auto b = std::make_shared<MemoryBackend>();
  Layer layer(b, TempDir());
  layer.SetTooltip(std::string(200, 'a'));
  EXPECT_EQ(b->Tooltip().size(), 127u);
  std::string e;
  // "é" takes two bytes in UTF-8 but one UTF-16 unit, so 127 characters, or 254 bytes, remain. A
  // cut by bytes would keep fewer and split a character.
  for (int i = 0; i < 130; ++i) e += "é";
  layer.SetTooltip(e);
  EXPECT_EQ(b->Tooltip(), e.substr(0, 127 * 2));
}

TEST(Layer, QuitCountsOnceAndOnlyAfterRun) {
  auto b = std::make_shared<MemoryBackend>();
  Layer layer(b, TempDir());
  layer.Quit();  // before Run: nothing
  EXPECT_FALSE(b->Quitted());
  std::atomic<int> exits{0};
  std::atomic<bool> ready{false};
  // Run blocks until Quit and so needs its own thread; once ready is true, Run has passed the
  // point where Quit starts to count.
  std::thread t([&] { EXPECT_OK(layer.Run([&] { ready = true; }, [&] { ++exits; })); });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  layer.Quit();
  layer.Quit();
  t.join();
  // Read after the join, when Run has returned and the exit action can no longer be pending.
  EXPECT_EQ(exits.load(), 1);
}

}  // namespace
}  // namespace tulvo::systray

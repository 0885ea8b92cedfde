#include "common/log/buffered.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/memory.h"
#include "common/log/rotate.h"
#include "common/log/test_util.h"
#include "tests/testutil/wait.h"

namespace tulvo::log {
namespace {

using namespace std::chrono_literals;

constexpr auto kNever = std::chrono::hours(1);

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "a line was cut";
  return out;
}

// Several writers at once: every line arrives once and whole, each writer's
// lines in order, in far fewer writes than lines, and no hand-over exceeds
// the bound by more than one line.
TEST(Buffered, KeepsEveryLineInOrderInFewWrites) {
  struct Case {
    const char* name;
    BufferOptions opts;
  };
  const Case cases[] = {
      {"held until synced", {kNever, size_t(1) << 30, size_t(1) << 30}},
      {"small bound", {kNever, 64, 256}},
  };
  constexpr int kThreads = 4, kLines = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = std::make_shared<MemoryWriteSyncer>();
    auto out = Buffered(mem, c.opts);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) EXPECT_TRUE(out->Write("w" + std::to_string(t) + " " + std::to_string(i) + "\n").ok());
      });
    }
    writers.clear();
    ASSERT_TRUE(out->Sync().ok());
    const auto writes = mem->Lines();
    EXPECT_LT(writes.size(), size_t(kThreads * kLines) / 4);
    for (const auto& w : writes) EXPECT_LE(w.size(), c.opts.maxBytes + 16);
    std::vector<int> next(kThreads, 0);
    for (const auto& line : SplitLines(mem->Text())) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(i, next[t]++) << line;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  }
}

// Nobody syncs (a process killed later): the timer hands the lines to the
// file on its own.
TEST(Buffered, LinesReachTheFileWithoutSync) {
  std::string dir = testing::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  auto file = std::make_shared<RotatingFile>(SyncLogOptions(dir));
  auto out = Buffered(file);
  ASSERT_TRUE(out->Write("Created folder a\n").ok());
  ASSERT_TRUE(out->Write("Transferred file a/b\n").ok());
  const std::string want = "Created folder a\nTransferred file a/b\n";
  std::string got;
  (void)testutil::WaitFor([&] { return (got = testing::ReadFile(file->Path())) == want; }, 30s);  // the comparison below tells
  EXPECT_EQ(got, want);
  out.reset();
  std::filesystem::remove_all(dir);
}

// The destruction writes what is pending.
TEST(Buffered, DestructionHandsOnTheRest) {
  auto mem = std::make_shared<MemoryWriteSyncer>();
  auto out = Buffered(mem, {kNever, size_t(1) << 20, size_t(1) << 20});
  ASSERT_TRUE(out->Write("one\n").ok());
  ASSERT_TRUE(out->Write("two\n").ok());
  out.reset();
  EXPECT_EQ(mem->Text(), "one\ntwo\n");
}

class FailingSyncer final : public WriteSyncer {
 public:
  rt::Error Write(std::string_view) override {
    std::lock_guard l(mu_);
    ++writes_;
    cv_.notify_all();
    return rt::Error::New("disk full");
  }
  bool WaitForWrites(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return writes_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
};

// A failed hand-over is reported once, by the next call: by Sync, or by a
// Write when the flusher met it.
TEST(Buffered, ReportsTheInnerErrorOnTheNextCall) {
  {
    auto inner = std::make_shared<FailingSyncer>();
    auto out = Buffered(inner, {kNever, size_t(1) << 20, size_t(1) << 20});
    ASSERT_TRUE(out->Write("a\n").ok());
    rt::Error err = out->Sync();
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.Message().find("disk full"), std::string::npos) << err.Message();
    EXPECT_TRUE(out->Sync().ok());  // nothing pending, nothing failed since
  }
  {
    auto inner = std::make_shared<FailingSyncer>();
    auto out = Buffered(inner, {kNever, 1, size_t(1) << 20});  // every line goes at once
    ASSERT_TRUE(out->Write("a\n").ok());
    ASSERT_TRUE(inner->WaitForWrites(1));
    // The flusher records the error just after the write returned.
    rt::Error err;
    for (auto until = std::chrono::steady_clock::now() + 30s; err.ok() && std::chrono::steady_clock::now() < until;) {
      err = out->Write("");
      if (err.ok()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(err.Message().find("disk full"), std::string::npos) << err.Message();
  }
}

// The agent's standard output is buffered: Flush (on exit) writes it out.
TEST(Buffered, FlushWritesTheBufferedStdOut) {
  EXPECT_IN_FRESH_PROCESS([] {
    std::string dir = testing::MakeTempDir();
    std::string out = testing::RedirectStdOut(dir);
    GetSettings().BufferStdOut = true;
    Init();
    Logger(rt::Background()).Info("Finished Processing 3 files and folders");
    Flush();
    std::string got = testing::ReadFile(out);
    std::filesystem::remove_all(dir);
    return got.find("Finished Processing 3 files and folders\n") != std::string::npos ? std::string() : "stdout: " + got;
  });
}

}  // namespace
}  // namespace tulvo::log

#include "raft-bus/logadapter.h"

#include <gtest/gtest.h>

#include <future>

namespace tulvo::raftbus {
namespace {

// Entries as logged; Write waits while the gate is shut.
class Recorder final : public log::Core {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Write(const log::Entry& e, const std::vector<log::Field>&, const std::vector<log::Field>&) override {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --waiting_;
    got_.emplace_back(e.level, e.message);
    cv_.notify_all();
  }
  void Shut(bool shut) {
    std::lock_guard l(mu_);
    open_ = !shut;
    cv_.notify_all();
  }
  // Until a write is held at the shut gate.
  void WaitHeld() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return waiting_ > 0; });
  }
  std::vector<std::pair<log::Level, std::string>> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
  std::vector<std::pair<log::Level, std::string>> got_;
};

TEST(LogAdapterTest, LinesComeOutAtTheirLevelsUnderTheirTags) {
  const struct {
    std::string line;
    log::Level level;
    std::string message;
  } cases[] = {
      {"[ERR] raft: failed to contact svc-2", log::Level::Warn, "[raft] failed to contact svc-2"},
      {"[WARN] raft: heartbeat timeout reached", log::Level::Debug, "[raft] heartbeat timeout reached"},
      {"[DEBUG] raft-net: accepted connection", log::Level::Debug, "[raft-net] accepted connection"},
      {"[INFO] raft: entering follower state", log::Level::Info, "[raft] entering follower state"},
      {"[ERR] raft-bus: Invalid connect message (invalid data)", log::Level::Warn, "raft-bus: Invalid connect message (invalid data)"},
      {"no level raft: raft: twice", log::Level::Info, "no level [raft] raft: twice"},
      {"[ERROR] not ours", log::Level::Info, "[ERROR] not ours"},
  };
  auto rec = std::make_shared<Recorder>();
  {
    LogAdapter a{log::ZapLogger(rec)};
    for (const auto& c : cases) a.Write(c.line);
    a.Write("[INFO] two\n[INFO] lines\n");
    a.Write("[INFO] " + std::string(100 << 10, 'x'));
  }
  auto got = rec->Got();
  ASSERT_EQ(got.size(), std::size(cases) + 3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].first, cases[i].level) << cases[i].line;
    EXPECT_EQ(got[i].second, cases[i].message) << cases[i].line;
  }
  EXPECT_EQ(got[std::size(cases)].second, "two");
  EXPECT_EQ(got[std::size(cases) + 1].second, "lines");
  EXPECT_EQ(got.back().second, std::string(kMaxLogLine - 7, 'x'));  // cut at 64 KiB, "[INFO] " included
}

TEST(LogAdapterTest, AWriterNeverWaitsForTheLogAndDropsAreCounted) {
  auto rec = std::make_shared<Recorder>();
  rec->Shut(true);
  {
    LogAdapter a{log::ZapLogger(rec)};
    // The adapter's thread holds the first line at the gate before the
    // flood, so that the drops come as one run.
    a.Write("[INFO] first");
    rec->WaitHeld();
    auto writes = std::async(std::launch::async, [&] {
      for (size_t i = 0; i < 2 * kQueuedLogLines; ++i) a.Write("[INFO] line");
    });
    EXPECT_EQ(writes.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    a.Write("[INFO] last");
    rec->Shut(false);
  }
  auto got = rec->Got();  // the adapter logged all it kept before it ended
  // The line held at the gate, the queue, the count of drops.
  ASSERT_EQ(got.size(), kQueuedLogLines + 2);
  size_t drops = 0;
  for (const auto& [level, msg] : got) drops += msg == "[raft] log lines dropped: too many were waiting";
  EXPECT_EQ(drops, 1u);
}

}  // namespace
}  // namespace tulvo::raftbus

// Two real folders kept in step by the running agent: `tulvo-sync start
// --headless` in a fresh home folder with a prepared configuration, real
// inotify watches, the task's real journal, snapshot and state files, and
// signals (SIGINT, SIGKILL) for stopping it.
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/sync_fixture.h"
#include "tests/fakes/wsclient/wsclient.h"
#include "tests/testutil/files.h"

using namespace tulvo::e2e;
using tulvo::testing::HttpDo;
using tulvo::testing::WsClient;

TEST(AgentSync, TwoWayRealtimeTaskKeepsBothFoldersInStepWithoutEchoes) {
  Home home;
  WriteText(home.L() / "left.txt", "from the left");
  WriteText(home.L() / "docs/plan.txt", "plan v1");
  WriteText(home.R() / "right.txt", "from the right");
  home.WriteTask("bi-task", "Bi");
  Agent agent(home);
  ASSERT_TRUE(WaitEqual(home, 4)) << Describe(Tree(home.L())) << "--\n" << Describe(Tree(home.R())) << agent.Output();
  ASSERT_TRUE(agent.WaitOutput("Finished Processing"));
  // Each step waits until the other side has it and the task is quiet again:
  // the next change then never meets a write of the task in flight.
  auto inStep = [&](const fs::path& a, const fs::path& b) {
    if (!WaitFor([&] { return Tree(a) == Tree(b); })) return false;
    std::this_thread::sleep_for(2500ms);
    return Tree(a) == Tree(b);
  };
  ASSERT_TRUE(inStep(home.L(), home.R()));
  for (const char* f : {"state", "patches", "snapshot-left", "snapshot-right"}) {
    EXPECT_TRUE(fs::exists(home.taskDir("bi-task") / f)) << f;
  }

  // Changes made on one side, each kind, reach the other; then the other way.
  struct Side {
    fs::path from, to;
  };
  for (const Side& s : {Side{home.L(), home.R()}, Side{home.R(), home.L()}}) {
    SCOPED_TRACE(s.from.filename().string() + " to " + s.to.filename().string());
    const std::string tag = s.from.filename().string();
    WriteText(s.from / ("new-" + tag + ".txt"), "created on " + tag);             // file created
    WriteText(s.from / ("folder-" + tag) / "inner.txt", "inner " + tag);           // folder created
    WriteText(s.from / "docs/plan.txt", "plan edited on " + tag);                  // file modified
    ASSERT_TRUE(inStep(s.to, s.from)) << Describe(Tree(s.to)) << agent.Output();
    fs::rename(s.from / ("new-" + tag + ".txt"), s.from / ("renamed-" + tag + ".txt"));  // file renamed
    fs::rename(s.from / ("folder-" + tag), s.from / ("moved-" + tag));                   // folder renamed
    fs::remove(s.from / (tag == "L" ? "left.txt" : "right.txt"));                        // file deleted
    ASSERT_TRUE(inStep(s.to, s.from)) << Describe(Tree(s.to)) << agent.Output();
    ASSERT_EQ(RemoveTree(s.from / ("moved-" + tag)), "");  // folder deleted
    ASSERT_TRUE(inStep(s.to, s.from)) << Describe(Tree(s.to)) << agent.Output();
    EXPECT_EQ(ReadText(s.to / "docs/plan.txt"), "plan edited on " + tag) << agent.Output();
    EXPECT_TRUE(fs::exists(s.to / ("renamed-" + tag + ".txt")));
  }
  EXPECT_EQ(Tree(home.L()).size(), 4u) << Describe(Tree(home.L()));  // docs/, docs/plan.txt, renamed-L.txt, renamed-R.txt

  // Nothing comes back: a file written on the left is not rewritten there by
  // its own echo (a rewrite is a new file, renamed over the old one).
  WriteText(home.L() / "quiet.txt", "written once");
  const ino_t before = Inode(home.L() / "quiet.txt");
  ASSERT_TRUE(WaitFor([&] { return ReadText(home.R() / "quiet.txt") == "written once"; })) << agent.Output();
  std::this_thread::sleep_for(4s);  // past the watchers' quiet times and the batches of an echo
  EXPECT_EQ(Inode(home.L() / "quiet.txt"), before);
  const std::string log = ReadText(home.syncLog());
  std::regex back("NodePath\": \"quiet\\.txt\", \"target\": \"fs://" + home.L().string() + "\"");
  EXPECT_FALSE(std::regex_search(log, back)) << log;

  EXPECT_EQ(agent.Interrupt(), 0) << agent.Output();
}

TEST(AgentSync, AFileEditedOnBothSidesWhileStoppedEndsAsTheTwoCopiesOfTheMerge) {
  Home home;
  WriteText(home.L() / "notes.txt", "original");
  WriteText(home.L() / "same.txt", "untouched");
  home.WriteTask("merge-task", "Bi");
  {
    Agent agent(home);
    ASSERT_TRUE(WaitEqual(home, 2)) << agent.Output();
    // The snapshots are captured once the first patch was applied.
    ASSERT_TRUE(agent.WaitOutput("Finished Processing")) << agent.Output();
    EXPECT_EQ(agent.Interrupt(), 0) << agent.Output();
  }
  WriteText(home.L() / "notes.txt", "edited on the left, longer");
  WriteText(home.R() / "notes.txt", "edited right");

  Agent agent(home);
  ASSERT_TRUE(WaitFor([&] {
    auto l = Tree(home.L());
    return l.size() == 3 && l == Tree(home.R());
  })) << Describe(Tree(home.L())) << "--\n" << Describe(Tree(home.R())) << agent.Output();
  auto l = Tree(home.L());
  EXPECT_EQ(l.count("notes.txt"), 0u);
  EXPECT_EQ(l["notes-left.txt"], "edited on the left, longer");
  EXPECT_EQ(l["notes-right.txt"], "edited right");
  EXPECT_EQ(l["same.txt"], "untouched");
  EXPECT_EQ(agent.Interrupt(), 0) << agent.Output();
}

TEST(AgentSync, KilledDuringALargeInitialTransferRestartsWithAFullResync) {
  Home home;
  constexpr int kFiles = 8000;
  std::mt19937 rng(7);
  std::string block(8 * 1024, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (auto& c : block) c = static_cast<char>(rng());
    WriteText(home.L() / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".bin"), block);
  }
  home.WriteTask("big-task", "Bi");
  const fs::path state = home.taskDir("big-task") / "state";
  auto finalFiles = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home.R(), ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      n += it->is_regular_file() && it->path().extension() == ".bin" && !IsTemporary(it->path());
    }
    return n;
  };
  {
    Agent agent(home);
    // Killed while the files are being copied.
    ASSERT_TRUE(WaitFor([&] { return finalFiles() >= kFiles / 10; }, 60s)) << agent.Output();
    agent.Kill();
    const size_t copied = finalFiles();
    ASSERT_LT(copied, static_cast<size_t>(kFiles)) << "the transfer ended before the kill";
    std::cout << "killed after " << copied << " of " << kFiles << " files\n";
  }
  EXPECT_EQ(ReadText(state), "3");
  // Whatever sits under a final name is complete.
  auto l = Tree(home.L());
  for (const auto& [path, content] : Tree(home.R())) {
    auto it = l.find(path);
    ASSERT_NE(it, l.end()) << path;
    EXPECT_EQ(content, it->second) << "partial content under " << path;
  }

  Agent agent(home);
  ASSERT_TRUE(agent.WaitOutput("Both sides are connected, now launching a full resync")) << agent.Output();
  ASSERT_TRUE(WaitEqual(home, kFiles + 100, 60s)) << agent.Output().substr(0, 20000);
  ASSERT_TRUE(WaitFor([&] { return ReadText(state) == "0"; })) << ReadText(state);
  EXPECT_EQ(agent.Interrupt(), 0) << agent.Output();

  // The resync captured both snapshots: a file deleted while the agent is
  // stopped is then deleted on the other side, not brought back from it.
  const fs::path gone = fs::path("d7") / "f7.bin";
  ASSERT_TRUE(fs::remove(home.L() / gone));
  Agent again(home);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(home.R() / gone); }, 60s)) << again.Output().substr(0, 20000);
  EXPECT_FALSE(fs::exists(home.L() / gone));
  EXPECT_EQ(again.Interrupt(), 0) << again.Output().substr(0, 20000);
}

TEST(AgentSync, ATaskCreatedWhileRunningSyncsPublishesItsStateAndIsRemovedWithItsData) {
  Home home;
  fs::create_directories(home.data());
  Agent agent(home);
  // The control server of this agent (parallel agents race for the ports).
  uint16_t port = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::smatch m;
        std::string out = agent.Output();
        static const std::regex started("Starting HttpServer on localhost:([0-9]+)");
        if (out.find("Cannot start server") != std::string::npos) {
          agent.Kill();
          agent.Start();
          return false;
        }
        if (!std::regex_search(out, m, started)) return false;
        auto p = static_cast<uint16_t>(std::stoi(m[1]));
        auto r = HttpDo(p, "GET", "/config");
        if (r.status != 200 || r.body.find(home.path().string()) == std::string::npos) return false;
        port = p;
        return true;
      },
      60s))
      << agent.Output();
  std::string err;
  auto ws = WsClient::Connect(port, "/status", {}, &err);
  ASSERT_TRUE(ws) << err;
  WriteText(home.L() / "hello.txt", "hello");
  ojson task = {{"Label", "live"}, {"LeftURI", "fs://" + home.L().string()}, {"RightURI", "fs://" + home.R().string()},
                {"Direction", "Bi"}, {"Realtime", true}};
  ws->Send(ojson{{"Type", "CONFIG"}, {"Content", {{"Cmd", "create"}, {"Task", task}}}}.dump());
  ASSERT_TRUE(WaitFor([&] { return ReadText(home.R() / "hello.txt") == "hello"; })) << agent.Output();
  const std::string uuid = ojson::parse(ReadText(home.config()))["Tasks"][0]["Uuid"];
  // Its state file exists from the start and follows the task's status.
  ASSERT_TRUE(WaitFor([&] { return ReadText(home.taskDir(uuid) / "state") == "0"; })) << ReadText(home.taskDir(uuid) / "state");

  // The task's states reach the clients as STATE messages.
  bool connected = false, finished = false;
  auto end = Clock::now() + 20s;
  while (Clock::now() < end && !(connected && finished)) {
    auto frame = ws->Read(1s);
    if (!frame) continue;
    auto m = ojson::parse(*frame, nullptr, false);
    if (!m.is_object() || m.value("Type", "") != "STATE" || !m["Content"].is_object()) continue;
    const auto& st = m["Content"];
    if (st.value("UUID", "") != uuid) continue;
    EXPECT_EQ(st["Config"]["LeftURI"], "fs://" + home.L().string());
    connected = connected || (st["LeftInfo"]["Connected"] == true && st["RightInfo"]["Connected"] == true);
    finished = finished || (st.contains("LastProcessStatus") &&
                            st["LastProcessStatus"].dump().find("Finished Processing") != std::string::npos);
  }
  EXPECT_TRUE(connected);
  EXPECT_TRUE(finished);

  // Deleted: its syncer stops and takes the task's folder with it; the
  // synced folders stay.
  ws->Send(ojson{{"Type", "CONFIG"}, {"Content", {{"Cmd", "delete"}, {"Task", {{"Uuid", uuid}}}}}}.dump());
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(home.taskDir(uuid)); })) << agent.Output();
  EXPECT_EQ(ReadText(home.R() / "hello.txt"), "hello");
  EXPECT_EQ(agent.Interrupt(), 0) << agent.Output();
}

namespace {

// The thread count the kernel reports for a process; 0 once it is gone.
int Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

}  // namespace

// Thousands of files on both sides at once, and the agent's own writes
// reported back by its watchers: the work per file goes through bounded
// workers and queues, never a thread per file, folder, event or status.
TEST(AgentSync, ATwoWayInitialSyncOfManyFilesKeepsTheThreadCountBounded) {
  constexpr int kThreadBound = 128;
  constexpr int kLeft = 14000, kRight = 6000, kFolders = 200;
  Home home;
  std::mt19937 rng(11);
  std::string content;
  for (int i = 0; i < kLeft + kRight; ++i) {
    content.assign(64 + rng() % 512, static_cast<char>('a' + i % 26));
    content += std::to_string(i);
    const fs::path side = i < kLeft ? home.L() : home.R();
    WriteText(side / ("d" + std::to_string(i % kFolders)) / ("f" + std::to_string(i) + ".txt"), content);
  }
  home.WriteTask("many-task", "Bi");

  Agent agent(home);
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak = std::max(peak.load(), Threads(agent.pid()));
      std::this_thread::sleep_for(2ms);
    }
  });
  const bool finished = agent.WaitOutput("Finished Processing", 180s);
  const bool equal = finished && WaitEqual(home, kLeft + kRight + kFolders, 120s);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(finished) << agent.Output().substr(0, 20000);
  ASSERT_TRUE(equal) << agent.Output().substr(0, 20000);
  std::cout << "peak threads: " << peak.load() << "\n";
  EXPECT_GT(peak.load(), 0);
  EXPECT_LE(peak.load(), kThreadBound);
  EXPECT_EQ(agent.Output().find("task executor"), std::string::npos) << agent.Output().substr(0, 20000);
  EXPECT_EQ(agent.Interrupt(), 0) << agent.Output().substr(0, 20000);
}

namespace {

// Makes a folder refuse every change, also to root (which ignores
// permission bits): read-only for others, immutable for root.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path p) : path_(std::move(p)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(path_.c_str(), 0555) == 0;
      return;
    }
    ok_ = SetImmutable(true);
  }
  ~ReadOnlyFolder() {
    if (!ok_) return;
    if (::geteuid() != 0) {
      ::chmod(path_.c_str(), 0755);
    } else {
      SetImmutable(false);
    }
  }
  bool ok() const { return ok_; }

 private:
  bool SetImmutable(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool ok_ = false;
};

}  // namespace

TEST(AgentSync, SigintStopsTheAgentWithinItsTimeOutWhileTransfersKeepFailing) {
  Home home;
  fs::create_directories(home.L() / "in");
  home.WriteTask("stuck-task", "Right");
  Agent agent(home);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(home.R() / "in/.dovra"); })) << agent.Output();
  ASSERT_TRUE(agent.WaitOutput("Finished Processing")) << agent.Output();
  ReadOnlyFolder readOnly(home.R() / "in");
  if (!readOnly.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
  for (int i = 0; i < 12; ++i) WriteText(home.L() / "in" / ("f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  // The transfers fail and wait for their retries (20 s each, five at a time).
  ASSERT_TRUE(WaitFor([&] { return ReadText(home.syncLog()).find("Error while transferring file") != std::string::npos; }, 30s))
      << agent.Output();
  const auto sent = Clock::now();
  EXPECT_EQ(agent.Interrupt(30s), 0) << agent.Output();
  EXPECT_LT(Clock::now() - sent, 10s) << agent.Output();
  EXPECT_FALSE(fs::exists(home.R() / "in/f0.txt"));
}

/*
 * Runs real shell children through SpawnedService, the supervisor and the spawn helpers, and
 * checks their log lines, exit texts and process lifetimes. Children report back through files in
 * a temporary directory, which hold their process ids or one line per start. Since they run on
 * their own schedule, most checks poll with a time limit instead of relying on one fixed sleep.
 */
#include "tulvo-sync/control/spawned_service.h"

#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "tulvo-sync/control/child_process.h"

namespace tulvo::agent::control {
namespace {

using namespace std::chrono_literals;

// Log sink that keeps every line; the mutex is needed because relay threads write while a test
// searches.
class Lines : public log::WriteSyncer {
 public:
  rt::Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    all_.emplace_back(line);
    return {};
  }
  // A line holding every needle, waiting for it.
  std::string Find(std::initializer_list<std::string> needles, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      {
        std::lock_guard<std::mutex> l(mu_);
        for (const auto& line : all_) {
          bool all = true;
          // All needles must occur in the same line, in any order, which ties level, service name
          // and text together.
          for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
          if (all) return line;
        }
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

// The static initialiser runs once per process, so the sink is registered a single time and lines
// add up across callers.
std::shared_ptr<Lines> Capture() {
  static auto lines = [] {
    log::Init();
    auto l = std::make_shared<Lines>();
    log::RegisterWriteSyncer(l);
    return l;
  }();
  return lines;
}

std::string TempDir() {
  std::string t = ::testing::TempDir() + "spawn-XXXXXX";
  return ::mkdtemp(t.data());
}

// Signal 0 delivers nothing and only checks that the process exists; one that has ended but is not
// yet reaped still counts as alive.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Polls for about 10 s. The shell creates the file before echo fills it, so an empty file means
// try again.
pid_t ReadPid(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(path);
    pid_t p = 0;
    if (in >> p && p > 0) return p;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

TEST(SpawnedService, OutputIsRelayedAndAFailureFailsTheService) {
  auto lines = Capture();
  // The printf leaves a last line without a newline, which only the relay's final flush can bring
  // out.
  SpawnedService svc("relaychild", {"-c", "echo to-out; echo to-err >&2; printf 'no-newline'; exit 3"}, "/bin/sh");
  rt::Error err = svc.Serve();
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_NE(lines->Find({"INFO", "relaychild", "to-out"}), "");
  EXPECT_NE(lines->Find({"ERROR", "relaychild", "to-err"}), "");
  EXPECT_NE(lines->Find({"relaychild", "no-newline"}), "");
  EXPECT_NE(lines->Find({"Error on sub process : exit status 3"}), "");
  EXPECT_NE(lines->Find({"Starting sub-process with args -c echo to-out"}), "");

  SpawnedService ok("okchild", {"-c", "exit 0"}, "/bin/sh");
  EXPECT_TRUE(ok.Serve().ok());
  SpawnedService missing("nochild", {}, "/nonexistent/program");
  EXPECT_FALSE(missing.Serve().ok());
}

TEST(SpawnedService, StopEndsTheWholeGroupGrandchildrenIncluded) {
  std::string dir = TempDir();
  // The child starts a grandchild that ignores nothing and would outlive it.
  std::string script = "sleep 600 & echo $! > " + dir + "/gc; echo $$ > " + dir + "/c; wait";
  auto svc = std::make_shared<SpawnedService>("groupchild", std::vector<std::string>{"-c", script}, "/bin/sh");
  svc->Stop();  // before the start: nothing to end
  // A fresh object is needed: the stopped flag is never cleared, so the first one would end its
  // child right after starting it.
  svc = std::make_shared<SpawnedService>("groupchild", std::vector<std::string>{"-c", script}, "/bin/sh");
  std::atomic<bool> served{false};
  rt::Error res;
  std::thread t([&] {
    res = svc->Serve();
    served = true;
  });
  // The script writes gc before c, so once c holds a pid the other file is already complete.
  pid_t child = ReadPid(dir + "/c"), grandchild = ReadPid(dir + "/gc");
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Alive(grandchild));
  auto start = std::chrono::steady_clock::now();
  svc->Stop();
  svc->Stop();
  t.join();
  // The limit lies above the 3 s grace before SIGKILL and far below the 600 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(res.ok()) << res.Message();  // ended by us: no failure
  // The orphan stays visible until its new parent reaps it, hence up to 2 s of polling.
  for (int i = 0; i < 400 && Alive(grandchild); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(Alive(grandchild));
}

TEST(SpawnedService, AChildThatKeepsDyingIsRestartedWithBackoff) {
  std::string dir = TempDir();
  std::string count = dir + "/starts";
  ServiceSupervisor::Spec spec;
  // Quick failures count almost 1, 2, 3, 4, so the fourth passes 3 and starts the back-off.
  spec.FailureThreshold = 3;
  spec.FailureBackoff = 300ms;
  spec.Jitter = [] { return 0.0; };
  ServiceSupervisor tree(spec);
  tree.Add(std::make_shared<SpawnedService>("dying", std::vector<std::string>{"-c", "echo x >> " + count + "; exit 1"}, "/bin/sh"));
  std::thread t([&] { tree.Serve(); });
  auto starts = [&] {
    std::ifstream in(count);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  for (int i = 0; i < 2000 && !tree.InBackoff(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(tree.InBackoff());
  // Back-off begins only after Serve has returned, so the last child has already written its line.
  int atBackoff = starts();
  std::this_thread::sleep_for(200ms);  // inside the 300 ms pause: no new start
  EXPECT_EQ(starts(), atBackoff);
  for (int i = 0; i < 2000 && starts() == atBackoff; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(starts(), atBackoff);  // and restarted after it
  EXPECT_TRUE(tree.Stop().empty());
  t.join();
}

// In the scripts $$ is the shell's own pid, so it signals itself. SpawnedService::Serve searches
// these texts for "killed" to tell a kill from a failure.
TEST(ChildProcess, WaitTexts) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {{"exit 0", ""}, {"exit 7", "exit status 7"}, {"kill -9 $$", "signal: killed"}, {"kill -TERM $$", "signal: terminated"}};
  for (const auto& c : cases) {
    auto child = SpawnGroup("/bin/sh", {"-c", c.script}, false);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(WaitChild(child->pid).Message(), c.want) << c.script;
  }
}

}  // namespace
}  // namespace tulvo::agent::control

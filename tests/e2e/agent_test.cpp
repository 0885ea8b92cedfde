// The agent and its commands as a user runs them: a fresh home folder, a
// real terminal (a pty) for the prompts, signals for stopping.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/testutil/files.h"
#include "tests/testutil/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tulvo::testutil::ReadText;

namespace {

// Fixed at build time by the macro. As a namespace-scope string it lives as long as the test
// program, so ExecAgent may pass pointers into it to execv.
const std::string kExe = TULVO_SYNC_EXE;

// Owns one temporary home folder and deletes it with everything inside. Declare it before the
// Agent or Terminal that uses it: locals are destroyed in reverse order, so the process is killed
// before its folder goes away.
class Home {
 public:
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "e2e-home-XXXXXX").string();
    // mkdtemp writes the generated name over the six X characters in place, so it needs a writable
    // buffer: hence the non-const local and data() instead of c_str().
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Home() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  fs::path data() const { return fs::path(path_) / ".config/Dovra/tulvo-sync"; }
  fs::path config() const { return data() / "config.json"; }
  fs::path syncLog() const { return data() / "logs/sync.log"; }
  // The folder comes first because an ofstream does not create missing directories. The stream is
  // a temporary, so the text is flushed and the file closed by the end of the statement, before a
  // test starts the agent that reads it.
  void WriteConfig(const std::string& text) const {
    fs::create_directories(data());
    std::ofstream(config()) << text;
  }

 private:
  std::string path_;
};

// The child's environment: the test's own, with the home moved and the
// other folder variables removed.
void PrepareChildEnv(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

// Runs in the forked child and replaces it. The argv pointers refer to kExe and args, which stay
// valid until execv takes over. If execv fails, _exit ends the child with 127, as a shell does,
// without running the test program's exit handlers or flushing its copied buffers a second time.
[[noreturn]] void ExecAgent(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kExe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  ::execv(kExe.c_str(), argv.data());
  ::_exit(127);
}

// The exit code, or -1 when the process did not end in time (it is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds* took = nullptr) {
  auto start = Clock::now();
  // Polls with WNOHANG instead of blocking, because waitpid itself has no time limit. On time-out
  // the kill is followed by a blocking waitpid, so no zombie is left behind.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // The process is reaped here and its pid may be reused by the system. That is why callers
    // holding an Agent set its pid to -1 afterwards.
    if (r == pid) {
      if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      // A death by signal is kept apart from a normal exit as a shell does it: SIGINT (2) gives
      // 130 and SIGTERM (15) gives 143. A test expecting 0 therefore fails when the agent merely
      // dies of the signal it was sent.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() - start > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// A command run to its end with its output collected.
struct RunResult {
  // The same -1 that WaitExit returns on time-out, so a command that hung never looks like a
  // success.
  int code = -1;
  std::string out;
  // Stays empty for results of Shell, which sends both streams to out.
  std::string err;
};

// Output goes to files rather than pipes, so the child cannot block on a full pipe while the
// parent only waits for its exit. The files lie in the home folder and are truncated by each run,
// so several commands can share one Home, but only one after the other.
RunResult RunCommand(const Home& home, const std::vector<std::string>& args, const std::string& cwd = "",
                     const std::map<std::string, std::string>& env = {}) {
  fs::path outFile = fs::path(home.path()) / "stdout.txt";
  fs::path errFile = fs::path(home.path()) / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    PrepareChildEnv(home.path());
    // Applied after PrepareChildEnv, so a caller's value wins even over the variables that were
    // set or removed there.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // 126 tells a failed chdir from the 127 of a failed exec. An empty cwd keeps the test
    // program's own directory.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // With /dev/null as input, a command that reads its standard input gets end of file at once
    // instead of waiting on the terminal the tests were started from.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ExecAgent(args);
  }
  RunResult r;
  r.code = WaitExit(pid, 60s);
  r.out = ReadText(outFile);
  r.err = ReadText(errFile);
  return r;
}

// Reads the whole file again at each check, so text written before the call counts too. No
// position is remembered: a second wait for the same text is met by its first occurrence, unlike
// Terminal::Expect.
bool WaitForFileText(const fs::path& p, const std::string& text, std::chrono::milliseconds limit = 30s) {
  return tulvo::testutil::WaitFor([&] { return ReadText(p).find(text) != std::string::npos; }, limit);
}

// The agent in the background, output to files.
struct Agent {
  // Above zero while the process is still to be reaped. Tests store -1 once WaitExit has reaped
  // it; the destructor then skips both waitpid and kill, which matters because -1 means any child
  // to the one and every reachable process to the other.
  pid_t pid = -1;
  fs::path out;
  // Returns right after the fork, when the agent may not even have begun to run. A test has to
  // wait for a log line before it sends a signal or looks at files.
  Agent(const Home& home, const std::vector<std::string>& args) : out(fs::path(home.path()) / "agent-out.txt") {
    pid = ::fork();
    if (pid == 0) {
      PrepareChildEnv(home.path());
      int in = ::open("/dev/null", O_RDONLY);
      // Opened once and duplicated to both streams: they share one file offset, so lines of
      // standard output and standard error follow each other instead of overwriting each other.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ExecAgent(args);
    }
  }
  ~Agent() {
    // With WNOHANG, waitpid returns 0 only while the child is still running. A child that has
    // already ended is reaped by this same call and needs no kill.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A command on a pseudo terminal, driven like a user at the keyboard.
class Terminal {
 public:
  Terminal(const Home& home, const std::vector<std::string>& args) {
    // A size is given explicitly because a new pseudo terminal on Linux otherwise reports zero
    // rows and columns.
    struct winsize ws {};
    ws.ws_row = 40;
    ws.ws_col = 120;
    // forkpty makes the new terminal the child's standard input, output and error and its
    // controlling terminal. The parent keeps master_, through which Type sends keys and Expect and
    // Exit read the screen.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      PrepareChildEnv(home.path());
      ExecAgent(args);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }
  // Reads the screen output until `text` appears after what was already seen.
  bool Expect(const std::string& text, std::chrono::milliseconds limit = 30s) {
    auto end = Clock::now() + limit;
    for (;;) {
      // The search starts at seen_ and a match moves seen_ past itself: "Right" found at offset
      // 100 sets it to 105. Calls must therefore follow the order of the screen output, and an
      // earlier prompt cannot satisfy a later call. Searching before looking at the clock means
      // that text already received is still found after the deadline.
      auto pos = screen_.find(text, seen_);
      if (pos != std::string::npos) {
        seen_ = pos + text.size();
        return true;
      }
      if (Clock::now() > end) return false;
      pollfd p{master_, POLLIN, 0};
      // The 50 ms bound on each poll brings the loop back to the deadline check even when the
      // child prints nothing.
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        // On Linux, reading the master fails once no process holds the terminal side open. Nothing
        // more can arrive then, so the call gives up at once instead of running to its limit.
        if (n <= 0) {
          if (screen_.find(text, seen_) == std::string::npos) return false;
          continue;
        }
        screen_.append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Keys are sent as a terminal sends them, so Enter is "\r" and not "\n". The ASSERT leaves only
  // this method: a failed write marks the test as failed, but the test goes on with its next line.
  void Type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Waits up to 30 seconds and codes the result as the free function WaitExit does, with -1 on
  // time-out. In that case pid_ stays set and the destructor kills the process. Output read
  // meanwhile is added to screen_, so Screen() is complete for failure messages and later checks.
  int Exit() {
    // Drain the output so that the child never blocks on a full terminal.
    auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped, so that the destructor leaves the pid alone.
        pid_ = -1;
        for (;;) {  // what it wrote last
          pollfd p{master_, POLLIN, 0};
          char buf[4096];
          // The child has ended, so its last output is already buffered in the terminal. A poll
          // without waiting is enough: nothing ready, end of file and a read error all give n <= 0
          // and end the loop.
          ssize_t n = ::poll(&p, 1, 0) > 0 ? ::read(master_, buf, sizeof buf) : 0;
          if (n <= 0) break;
          screen_.append(buf, static_cast<size_t>(n));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pollfd p{master_, POLLIN, 0};
      // The 20 ms wait also paces the waitpid checks of this loop.
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        // A failing read returns -1, which as a size_t would become a huge length; only real data
        // is appended.
        if (n > 0) screen_.append(buf, static_cast<size_t>(n));
      }
    }
    return -1;
  }
  const std::string& Screen() const { return screen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
  // Offset in screen_ just past the last match. Expect moves it; Exit adds to screen_ without
  // touching it.
  size_t seen_ = 0;
};

// The sequence a terminal sends for the down arrow key. The hex escape stops at "[", which is no
// hex digit, so the "B" stays a character of its own.
const std::string kDown = "\x1b[B";

// Reads the file anew at each call, so call it again after a command has changed the
// configuration. Invalid JSON throws, which fails the test.
nlohmann::json Tasks(const Home& home) { return nlohmann::json::parse(ReadText(home.config()))["Tasks"]; }

std::string TaskJson(const std::string& uuid, const std::string& dir, const std::string& loop = "") {
  return nlohmann::json{{"Uuid", uuid},       {"Label", "Task " + uuid}, {"LeftURI", "fs:///" + uuid + "-l"},
                        {"RightURI", "fs:///" + uuid + "-r"}, {"Direction", dir},  {"SelectiveRoots", nullptr},
                        {"Realtime", true},   {"RealtimePaused", false},  {"LoopInterval", loop},
                        {"HardInterval", ""}}
      .dump();
}

}  // namespace

TEST(AgentStart, HeadlessStartCreatesTheDataFolderAndStopsOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    // A new home for each signal, so that log lines of the first run cannot satisfy the checks of
    // the second.
    Home home;
    Agent agent(home, {"start", "--headless"});
    // execv keeps the pid of the fork, so the pid in the log line must equal agent.pid. Seeing it
    // also shows that the agent is far enough along to be signalled.
    ASSERT_TRUE(WaitForFileText(home.syncLog(), "Exposing debug profiles for process " + std::to_string(agent.pid)))
        << ReadText(agent.out);
    struct stat st {};
    ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
    // st_mode also holds the file type; the mask keeps the permission bits, so a directory's
    // 040700 becomes 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(home.config()));  // nothing changed, nothing written

    ::kill(agent.pid, sig);
    std::chrono::milliseconds took{};
    EXPECT_EQ(WaitExit(agent.pid, 20s, &took), 0) << "signal " << sig << "\n" << ReadText(agent.out);
    agent.pid = -1;
    // Read after the process has ended, when nothing more can be added to the log.
    std::string log = ReadText(home.syncLog());
    EXPECT_NE(log.find("Stopping scheduler"), std::string::npos) << log;
    EXPECT_NE(log.find("Stopping profiler"), std::string::npos) << log;
    EXPECT_NE(ReadText(agent.out).find("Exposing debug profiles"), std::string::npos);  // the console too
    std::cout << "signal " << sig << ": stopped in " << took.count() << " ms\n";
  }
}

TEST(AgentStart, WithoutADisplayTheTrayIsNotStartedAndThatIsSaidOnce) {
  Home home;
  Agent agent(home, {"start"});  // not headless; the test's environment has no display
  // Every service the agent added has begun serving (a tray child's first
  // line is "Starting sub-process") by the time the stopped agent ends.
  ASSERT_TRUE(WaitForFileText(home.syncLog(), "Starting HttpServer on localhost:")) << ReadText(agent.out);
  ::kill(agent.pid, SIGINT);
  EXPECT_EQ(WaitExit(agent.pid, 20s), 0);
  agent.pid = -1;
  std::string log = ReadText(home.syncLog());
  const std::string said = "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): the tray is not started";
  size_t first = log.find(said);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from one character past the first match finds any further occurrence, so npos
  // here means the line was written exactly once. This and the two checks below need the log of a
  // finished agent; on a running one they could pass too early.
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("Starting sub-process"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error on sub process"), std::string::npos) << log;
}

TEST(AgentStart, ATaskWithALoopIntervalGetsItsTicker) {
  Home home;
  // The interval is an ISO 8601 repetition: no count after R, a start in the past and a period of
  // two seconds. The test waits for the ticker to be announced, not for one of its ticks.
  home.WriteConfig("{\"Tasks\":[" + TaskJson("t1", "Bi", "R/2020-01-01T00:00:00Z/PT2S") + "],\"Authorities\":[]}");
  Agent agent(home, {"start", "--headless"});
  ASSERT_TRUE(WaitForFileText(home.syncLog(), "Starting a ticker for task loop - Task t1")) << ReadText(agent.out);
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(WaitExit(agent.pid, 20s), 0);
  agent.pid = -1;
}

TEST(AgentStart, ATruncatedConfigurationIsKeptAsideAndReported) {
  Home home;
  // Cuts the task after 40 characters. With the keys in alphabetical order that leaves
  // {"Direction":"Bi","HardInterval":"","Lab, which ends inside a key, so the text cannot be
  // parsed as JSON.
  const std::string truncated = "{\"Tasks\":[" + TaskJson("t1", "Bi").substr(0, 40);
  home.WriteConfig(truncated);
  Agent agent(home, {"start", "--headless"});
  ASSERT_TRUE(WaitForFileText(home.syncLog(), "Exposing debug profiles")) << ReadText(agent.out);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(home.data())) {
    // rfind with position 0 can match only at the start, so this is a prefix test; whatever
    // follows the prefix in the name is left open.
    if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) aside.push_back(e.path());
  }
  // Has to be an ASSERT, since the lines below use aside[0]. The saved copy must hold the broken
  // text byte for byte, and both the log and the console must tell of it.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadText(aside[0]), truncated);
  EXPECT_NE(ReadText(home.syncLog()).find("it was kept as " + aside[0].string()), std::string::npos);
  EXPECT_NE(ReadText(agent.out).find("Cannot read " + home.config().string()), std::string::npos);
  ::kill(agent.pid, SIGINT);
  EXPECT_EQ(WaitExit(agent.pid, 20s), 0);
  agent.pid = -1;
}

TEST(TaskCommands, AddThenDeleteThroughATerminal) {
  Home home;
  const std::string left = home.path() + "/left", right = home.path() + "/right";
  fs::create_directories(left);
  fs::create_directories(right);
  {
    // The block ends the terminal session before the configuration is read. Each answer is typed
    // only after its prompt has appeared, so no key reaches a prompt that is not yet on the
    // screen.
    Terminal t(home, {"add"});
    ASSERT_TRUE(t.Expect("Left endpoint URI")) << t.Screen();
    t.Type("fs://" + left + "\r");
    ASSERT_TRUE(t.Expect("Right endpoint URI")) << t.Screen();
    t.Type("fs://" + right + "\r");
    ASSERT_TRUE(t.Expect("Sync Direction")) << t.Screen();
    // Waits until the list of choices is drawn. The "Right" of the earlier endpoint prompt cannot
    // match, because Expect has already moved past it.
    ASSERT_TRUE(t.Expect("Right")) << t.Screen();
    // One step down from the entry the list starts on; the saved Direction is expected to be
    // "Left".
    t.Type(kDown + "\r");
    EXPECT_EQ(t.Exit(), 0) << t.Screen();
  }
  std::string text = ReadText(home.config());
  // Matches the raw text rather than parsed JSON, so the order of the keys counts as well. The
  // uuid must be a random one: version digit 4, then 8, 9, a or b at the head of the fourth group.
  // The end is left open after the log folder's opening quote, since that path differs from run to
  // run.
  std::regex want(
      R"(^\{"Tasks":\[\{"Uuid":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","Label":"","LeftURI":"fs://)" + left +
      R"(","RightURI":"fs://)" + right +
      R"(","Direction":"Left","SelectiveRoots":null,"Realtime":false,"RealtimePaused":false,"LoopInterval":"","HardInterval":""\}\],"Authorities":\[\],"Logs":\{"Folder":")");
  EXPECT_TRUE(std::regex_search(text, want)) << text;
  struct stat st {};
  ::stat(home.config().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    Terminal t(home, {"delete"});
    // The list shows a one-way task with "=>", here one stored as Left; the tasks stored as Bi in
    // the edit test are expected with "<=>".
    ASSERT_TRUE(t.Expect("fs://" + left + " => fs://" + right)) << t.Screen();
    t.Type("\r");
    EXPECT_EQ(t.Exit(), 0) << t.Screen();
  }
  text = ReadText(home.config());
  // Another prefix test through rfind. After its last task is deleted the list is expected as
  // null, not as an empty array, while Authorities stays [].
  EXPECT_EQ(text.rfind("{\"Tasks\":null,\"Authorities\":[],\"Logs\":{\"Folder\":\"" + (home.data() / "logs").string() +
                           "\",\"MaxFilesNumber\":8,\"MaxFilesSize\":50,\"MaxAgeDays\":30},\"Updates\":{\"Frequency\":\"restart\"",
                       0),
            0u)
      << text;
}

TEST(TaskCommands, EditChangesOneTaskAndDeleteKeepsTheRestInPlace) {
  Home home;
  // The folders of the edited task (an edit names endpoints that can be built).
  const std::string kept = home.path() + "/2-l", changed = home.path() + "/changed";
  fs::create_directories(kept);
  fs::create_directories(changed);
  auto second = nlohmann::json::parse(TaskJson("2", "Right"));
  second["LeftURI"] = "fs://" + kept;
  home.WriteConfig("{\"Tasks\":[" + TaskJson("1", "Right") + "," + second.dump() + "," + TaskJson("3", "Left") +
                   "," + TaskJson("4", "Bi") + "],\"Authorities\":[]}");
  {
    Terminal t(home, {"edit"});
    ASSERT_TRUE(t.Expect("Select Sync to Edit")) << t.Screen();
    // The fourth task is the last entry, so once it shows, the list is drawn and the arrow key can
    // be sent. One step down selects task 2, which the next prompt confirms by its left folder.
    ASSERT_TRUE(t.Expect("fs:///4-l <=> fs:///4-r")) << t.Screen();
    t.Type(kDown + "\r");
    ASSERT_TRUE(t.Expect("Left endpoint URI: fs://" + kept)) << t.Screen();
    t.Type("\r");  // keep the default
    ASSERT_TRUE(t.Expect("Right endpoint URI: fs:///2-r")) << t.Screen();
    t.Type("fs://" + changed + "\r");  // the first key replaces the default
    ASSERT_TRUE(t.Expect("Sync Direction")) << t.Screen();
    ASSERT_TRUE(t.Expect("Right")) << t.Screen();
    t.Type("\r");  // starts on "Bi" whatever the task had
    EXPECT_EQ(t.Exit(), 0) << t.Screen();
  }
  auto tasks = Tasks(home);
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[1]["LeftURI"], "fs://" + kept);
  EXPECT_EQ(tasks[1]["RightURI"], "fs://" + changed);
  // Changed from "Right" by pressing Enter alone. The label and the realtime flag, which the
  // dialog did not ask for, must survive the edit, and so must the neighbouring task.
  EXPECT_EQ(tasks[1]["Direction"], "Bi");
  EXPECT_EQ(tasks[1]["Label"], "Task 2");
  EXPECT_EQ(tasks[1]["Realtime"], true);
  EXPECT_EQ(tasks[0]["RightURI"], "fs:///1-r");
  {
    Terminal t(home, {"delete"});
    ASSERT_TRUE(t.Expect("fs:///4-l <=> fs:///4-r")) << t.Screen();
    t.Type(kDown + "\r");  // the second of four
    EXPECT_EQ(t.Exit(), 0) << t.Screen();
  }
  tasks = Tasks(home);
  ASSERT_EQ(tasks.size(), 3u);
  // The last task takes the place of the deleted one: 1, 2, 3, 4 without 2 becomes 1, 4, 3. Task 3
  // keeps its index, and only the last entry moves.
  EXPECT_EQ(tasks[0]["Uuid"], "1");
  EXPECT_EQ(tasks[1]["Uuid"], "4");
  EXPECT_EQ(tasks[2]["Uuid"], "3");
}

TEST(TaskCommands, InterruptingAPromptEndsWithAnErrorAndSavesNothing) {
  for (const char* cmd : {"add", "edit", "delete"}) {
    Home home;
    Terminal t(home, {cmd});
    // Both edit and delete open with the same title, "Select Sync to Edit".
    ASSERT_TRUE(t.Expect(std::string(cmd) == "add" ? "Left endpoint URI" : "Select Sync to Edit")) << t.Screen();
    t.Type("\r");  // add: an empty left URI; edit and delete: with no task, nothing can be chosen
    if (std::string(cmd) == "add") {
      ASSERT_TRUE(t.Expect("Right endpoint URI")) << t.Screen();
    }
    // The character a keyboard sends for Ctrl-C. The expected code is 1 and not 130, so the
    // command has to end by itself rather than be killed by SIGINT.
    t.Type("\x03");
    EXPECT_EQ(t.Exit(), 1) << cmd;
    EXPECT_NE(t.Screen().find("^C"), std::string::npos) << t.Screen();
    EXPECT_FALSE(fs::exists(home.config())) << cmd;
  }
}

TEST(Commands, VersionDocAndUnknownCommands) {
  Home home;
  RunResult v = RunCommand(home, {"version"});
  EXPECT_EQ(v.code, 0);
  // regex_match must cover the whole output, so no extra line may appear. The digits of the date
  // are left open, and the revision may be empty.
  std::regex banner(R"(^\n    Tulvo Sync Client \(0\.9\.2\)\n    Published on \d\d [A-Z][a-z]{2} \d\d \d\d:\d\d \+0000\n    Revision number [0-9a-f]*\n\n$)");
  EXPECT_TRUE(std::regex_match(v.out, banner)) << v.out;

  // The output path is relative, so the run starts in the home folder and the files land in its
  // "out" directory.
  RunResult d = RunCommand(home, {"doc", "-p", "out", "-m", "menu-x"}, home.path());
  EXPECT_EQ(d.code, 0) << d.out << d.err;
  fs::path out = fs::path(home.path()) / "out";
  for (const char* name : {"tulvo-sync", "tulvo-sync_add", "tulvo-sync_delete", "tulvo-sync_doc", "tulvo-sync_edit",
                           "tulvo-sync_start", "tulvo-sync_version"}) {
    EXPECT_TRUE(fs::exists(out / (std::string(name) + ".md"))) << name;
    EXPECT_TRUE(fs::exists(out / (std::string(name) + ".yaml"))) << name;
  }
  EXPECT_EQ(ReadText(out / "tulvo-sync_add.yaml"), "title: \"tulvo-sync add\"\nmenu: \"tulvo-sync add\"\nlanguage: und\nmenu_name: menu-x\nweight: 2\n");
  std::string add = ReadText(out / "tulvo-sync_add.md");
  EXPECT_EQ(add.rfind("Add a new task via command line\n\n### Synopsis\n\nDefine a new sync task using two URI and a direction.\n", 0), 0u) << add;
  EXPECT_NE(add.find("* [tulvo-sync](tulvo-sync)\t - Tulvo Sync desktop client\n"), std::string::npos);
  EXPECT_NE(add.find("###### Auto generated by Tulvo Sync Client v0.9.2 on "), std::string::npos);
  // Links join the command words with a hyphen (tulvo-sync-start), while the files on disk use an
  // underscore (tulvo-sync_start.md).
  EXPECT_NE(ReadText(out / "tulvo-sync.md").find("* [tulvo-sync start](tulvo-sync-start)\t - Start Tulvo Sync and fork a process for starting system tray\n"),
            std::string::npos);

  RunResult nopath = RunCommand(home, {"doc"});
  EXPECT_EQ(nopath.code, 1);
  // Searches both streams together, as it does not matter here which one carries the message. The
  // cases below insist on standard error.
  EXPECT_NE((nopath.out + nopath.err).find("Please provide a path to store output files"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string want;
  } bad[] = {{{"bogus"}, "unknown command \"bogus\""}, {{"--headless"}, "unknown flag: --headless"}, {{"start", "--nope"}, "unknown flag: --nope"}};
  for (const auto& c : bad) {
    RunResult r = RunCommand(home, c.args);
    EXPECT_EQ(r.code, 1) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  // Covers every run above, since they all share this one home.
  EXPECT_FALSE(fs::exists(home.data() / "logs"));  // none of these started the agent
}

// The standard log line a command ends with on a fatal error.
::testing::AssertionResult FatalLine(const RunResult& r, const std::string& text) {
  // One line with date, time and message. The dot does not match a newline and regex_match needs
  // the whole text, so a second line on standard error makes the check fail. The message is
  // captured and compared as plain text, which spares callers from escaping it.
  std::regex line("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)\n$");
  std::smatch m;
  if (r.code != 1) return ::testing::AssertionFailure() << "exit code " << r.code << "\n" << r.out << r.err;
  // The capture is looked at only after a successful match, thanks to the order of the two
  // conditions.
  if (!std::regex_match(r.err, m, line) || m[1] != text) return ::testing::AssertionFailure() << "stderr: " << r.err;
  return ::testing::AssertionSuccess();
}

// A shell command in `dir`, to its end: exit code and output (both streams).
RunResult Shell(const std::string& command, const std::string& dir) {
  // The pid in the name keeps test processes that run at the same time apart. Within one process
  // the calls follow each other, and each removes its file after reading it.
  fs::path out = fs::temp_directory_path() / ("e2e-shell-" + std::to_string(::getpid()) + ".txt");
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    int in = ::open("/dev/null", O_RDONLY), fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  RunResult r;
  r.code = WaitExit(pid, 120s);
  r.out = ReadText(out);
  fs::remove(out);
  return r;
}

TEST(ScriptsRun, VersionTwiceOnABuiltTreeIsQuickTheSameAndLeavesTheExecutable) {
  const fs::path source = TULVO_SOURCE_DIR;
  // Any other build folder is skipped, because the stat checks below watch kExe while the script
  // is expected to use the default build.
  if (fs::path(kExe) != source / "build/default/src/tulvo-sync/tulvo-sync") GTEST_SKIP() << "not the default build folder";
  // Only on an up-to-date tree: a build that scripts/run had to do would
  // replace the executable under the tests running beside this one.
  RunResult dry = Shell("cmake --build --preset default --target tulvo-sync -- -n", source);
  // The -n asks the build tool only to list what it would do. Each listed line must be one of the
  // known harmless ones; the first other line means pending work and skips the test.
  ASSERT_EQ(dry.code, 0) << dry.out;
  std::istringstream lines(dry.out);
  for (std::string line; std::getline(lines, line);) {
    // (A dry run cannot check the globbed folders, so it always foresees a
    // CMake run.)
    if (line.empty() || line.find("no work to do") != std::string::npos || line.find("Re-checking globbed") != std::string::npos ||
        line.find("Re-running CMake") != std::string::npos || line.find("Checking the build values") != std::string::npos) {
      continue;
    }
    GTEST_SKIP() << "the build tree is not up to date: " << line;
  }
  // This run takes care of the steps the dry run could not rule out. The state of the executable
  // is recorded after it, so that only the second run is judged.
  RunResult first = Shell("scripts/run version", source);
  ASSERT_EQ(first.code, 0) << first.out;
  struct stat before {};
  ASSERT_EQ(::stat(kExe.c_str(), &before), 0);
  // The work it does, in CPU time of its processes (the wall time under a
  // loaded test run says more about the neighbours), and its wall time.
  auto cpu = [] {
    // RUSAGE_CHILDREN counts children that have ended and been waited for, along with the
    // descendants they waited for. Shell reaps its process before it returns, so the second run is
    // fully counted when cpu() is read again. The counter covers the whole test process, hence the
    // difference of two readings.
    struct rusage ru {};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    // User and system time are added with their microseconds apart, and the sum carries by itself:
    // 1.7 s and 0.6 s give 1 s plus 1,300,000 us, which is 2.3 s.
    return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  };
  auto cpuStart = cpu();
  auto start = Clock::now();
  RunResult second = Shell("scripts/run version", source);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  auto cpuTook = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - cpuStart);
  ASSERT_EQ(second.code, 0) << second.out;
  // The CPU limit is the strict one; the wall time gets ten times as much, since neighbouring
  // tests can slow it down.
  EXPECT_LT(cpuTook, 1s) << cpuTook.count() << " ms of CPU\n" << second.out;
  EXPECT_LT(took, 10s) << second.out;
  std::smatch a, b;
  std::regex published("Published on [^\n]*");
  ASSERT_TRUE(std::regex_search(first.out, a, published)) << first.out;
  ASSERT_TRUE(std::regex_search(second.out, b, published)) << second.out;
  // The banner shows minutes only, so equal lines would not rule out a rebuild within the same
  // minute. The checks of the file itself below do that.
  EXPECT_EQ(a.str(), b.str());
  EXPECT_NE(second.out.find("    Tulvo Sync Client (0.9.2)\n"), std::string::npos) << second.out;
  // Neither relinked nor replaced the executable a running agent would run.
  struct stat after {};
  ASSERT_EQ(::stat(kExe.c_str(), &after), 0);
  // A file put in place of the old one shows by its inode, one rewritten in place by its
  // modification time, compared down to the nanosecond.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::cout << "second scripts/run version: " << took.count() << " ms, " << cpuTook.count() << " ms of CPU\n";
}

TEST(ServiceCommand, RefusesMissingAndUnknownActionsAndReportsAServiceNotInstalled) {
  Home home;
  // FatalLine checks exit code 1 and the exact message on standard error. The home holds no unit
  // file at this point, so status and uninstall must report the service as not installed.
  EXPECT_TRUE(FatalLine(RunCommand(home, {"service"}), "please provide one of install,uninstall,stop,start,restart,status"));
  EXPECT_TRUE(FatalLine(RunCommand(home, {"service", "pause"}), R"(Valid actions are: ["start" "stop" "restart" "install" "uninstall"])"));
  EXPECT_TRUE(FatalLine(RunCommand(home, {"service", "status"}), "Cannot get service status: the service is not installed"));
  EXPECT_TRUE(FatalLine(RunCommand(home, {"service", "uninstall"}), "Failed to uninstall Tulvo Sync: the service is not installed"));
  // A unit of the same name that we did not write stays as it is.
  fs::path unit = fs::path(home.path()) / ".config/systemd/user/com.dovra.TulvoSync.service";
  fs::create_directories(unit.parent_path());
  std::ofstream(unit) << "[Unit]\nDescription=mine\n";
  EXPECT_TRUE(FatalLine(RunCommand(home, {"service", "install"}), "Failed to install Tulvo Sync: the unit file " + unit.string() +
                                                                       " was not written by Tulvo Sync; it is left as it is"));
  EXPECT_EQ(ReadText(unit), "[Unit]\nDescription=mine\n");
}

// The executable against a systemctl of the test's own, first on PATH: it
// records its arguments and keeps the unit's state in a file.
TEST(ServiceCommand, DrivesSystemctlThroughAServiceLifetime) {
  Home home;
  fs::path bin = fs::path(home.path()) / "bin", calls = fs::path(home.path()) / "calls", state = fs::path(home.path()) / "state";
  fs::create_directories(bin);
  // The script looks at $2 because $1 is "--user" in each call expected below. Its show always
  // answers "loaded" and takes the active state from the state file, or "inactive" while that file
  // does not exist. A stop takes effect at once.
  std::ofstream(bin / "systemctl") << "#!/bin/sh\n"
                                      "echo \"$*\" >> \"$FAKE_CALLS\"\n"
                                      "case \"$2\" in\n"
                                      "  show) printf 'LoadState=loaded\\nActiveState=%s\\n' \"$(cat \"$FAKE_STATE\" 2>/dev/null || echo inactive)\" ;;\n"
                                      "  start) echo active > \"$FAKE_STATE\" ;;\n"
                                      "  stop) echo inactive > \"$FAKE_STATE\" ;;\n"
                                      "esac\n";
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The test's folder is put in front of the old PATH instead of replacing it, since the script
  // itself still needs cat.
  std::map<std::string, std::string> env{{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                         {"FAKE_CALLS", calls.string()},
                                         {"FAKE_STATE", state.string()}};
  fs::path unit = fs::path(home.path()) / ".config/systemd/user/com.dovra.TulvoSync.service";
  const std::string name = "com.dovra.TulvoSync.service";
  // The action to run, the exact standard output expected, and the systemctl calls expected, each
  // as its arguments joined by spaces.
  struct Step {
    std::string action;
    std::string out;
    std::vector<std::string> calls;
  } steps[] = {
      {"install", "", {"--user daemon-reload", "--user enable " + name}},
      {"status", "Service status : Stopped\n", {"--user show --property=LoadState --property=ActiveState " + name}},
      {"start", "", {"--user start " + name}},
      {"status", "Service status : Running\n", {"--user show --property=LoadState --property=ActiveState " + name}},
      {"restart", "", {"--user stop " + name, "--user show --property=LoadState --property=ActiveState " + name, "--user start " + name}},
      {"stop", "", {"--user stop " + name}},
      {"uninstall", "", {"--user disable " + name, "--user daemon-reload"}},
  };
  // The order matters, because each step builds on the state left by the one before: no state file
  // reads as Stopped, start writes "active" and the next status reads Running. In restart a single
  // show between stop and start is enough, as the script has already written "inactive".
  for (const auto& st : steps) {
    // Cleared before each step, so that got holds the calls of this step alone. Removing a file
    // that does not exist is no error.
    fs::remove(calls);
    RunResult r = RunCommand(home, {"service", st.action}, "", env);
    EXPECT_EQ(r.code, 0) << st.action << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, st.out) << st.action;
    std::vector<std::string> got;
    std::istringstream lines(ReadText(calls));
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    EXPECT_EQ(got, st.calls) << st.action;
    if (st.action == "install") {
      // The unit names the executable by its canonical path, with symbolic links resolved, and
      // quotes each argument separately.
      EXPECT_NE(ReadText(unit).find("\nExecStart=\"" + fs::canonical(kExe).string() + "\" \"start\" \"--headless\"\n"), std::string::npos)
          << ReadText(unit);
    }
  }
  EXPECT_FALSE(fs::exists(unit));
  // The script would still answer "loaded", so this message cannot come from its answer; the unit
  // file is gone by now.
  EXPECT_TRUE(FatalLine(RunCommand(home, {"service", "status"}, "", env), "Cannot get service status: the service is not installed"));
}

TEST(Diagnostics, AutoTestSyncsAFileBetweenTwoNewFolders) {
  Home home;
  fs::path tmp = fs::path(home.path()) / "tmp";
  fs::create_directories(tmp);
  // TMPDIR moves the command's test folder into an empty directory of our own, where anything left
  // behind can be seen.
  RunResult r = RunCommand(home, {"autotest"}, "", {{"TMPDIR", tmp.string()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Task Status Received:  "), std::string::npos) << r.out;
  // The agent's log lines share standard output; these lines come in this order.
  size_t finished = r.out.find("\nPatch Processing Finished\n{\"Processed\":{");
  ASSERT_NE(finished, std::string::npos) << r.out;
  // The search starts at the previous match, which enforces the order of the two lines.
  size_t cleaning = r.out.find("\nCleaning resources after test (", finished);
  ASSERT_NE(cleaning, std::string::npos) << r.out;
  // Cuts out one line without its newlines. With cleaning at 100 and the next newline at 180, the
  // text starts at 101 and is 180 - 100 - 1 = 79 characters long.
  std::string line = r.out.substr(cleaning + 1, r.out.find('\n', cleaning + 1) - cleaning - 1);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(Cleaning resources after test \()" + tmp.string() + R"(/[0-9a-f-]{36}\))"))) << line;
  EXPECT_TRUE(fs::is_empty(tmp));  // the test folder is gone

  // With -s the folder is expected to stay. The first run left tmp empty, so the single entry
  // found below belongs to this run.
  r = RunCommand(home, {"autotest", "-s"}, "", {{"TMPDIR", tmp.string()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Cleaning resources"), std::string::npos) << r.out;
  std::vector<fs::path> kept{fs::directory_iterator(tmp), fs::directory_iterator()};
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadText(kept[0] / "left/basic-file.txt"), "hello world");
  EXPECT_EQ(ReadText(kept[0] / "right/basic-file.txt"), "hello world");
}

TEST(Diagnostics, CaptureWritesBothSidesOfEveryTask) {
  Home home;
  fs::path left = fs::path(home.path()) / "left", right = fs::path(home.path()) / "right", out = fs::path(home.path()) / "out";
  fs::create_directories(left / "docs");
  fs::create_directories(right);
  fs::create_directories(out);
  std::ofstream(left / "docs/a.txt") << "alpha";
  std::ofstream(right / "b.txt") << "beta";
  // Both tasks of this test use the same two folders and differ only in uuid and direction.
  auto task = [&](const std::string& uuid, const std::string& dir) {
    return nlohmann::json{{"Uuid", uuid}, {"Label", uuid}, {"LeftURI", "fs://" + left.string()}, {"RightURI", "fs://" + right.string()},
                          {"Direction", dir}};
  };
  // The inner braces make "Tasks" an array with one element.
  home.WriteConfig(nlohmann::json{{"Tasks", {task("t1", "Right")}}}.dump());

  EXPECT_TRUE(FatalLine(RunCommand(home, {"capture"}), "Please provide a target folder for storing JSON files"));
  RunResult r = RunCommand(home, {"capture", "-f", "out"}, home.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Captured snapshots inside out\n"), std::string::npos) << r.out;
  // Collects the paths of one captured file. Parsing without exceptions turns invalid text into a
  // value that is no array, so the set stays empty and the expectation below fails, printing the
  // file. An entry without a path counts as "?".
  auto paths = [](const fs::path& file) {
    std::set<std::string> got;
    auto j = nlohmann::json::parse(ReadText(file), nullptr, false);
    if (j.is_array())
      for (const auto& n : j) got.insert(n.value("Path", "?"));
    return got;
  };
  // (The walk may also list the folders' identity files.)
  auto has = [](const std::set<std::string>& got, const std::set<std::string>& want) {
    // std::includes needs both ranges sorted, which a std::set guarantees. Entries beyond the
    // wanted ones are allowed.
    return std::includes(got.begin(), got.end(), want.begin(), want.end());
  };
  EXPECT_TRUE(has(paths(out / "source.json"), {"/", "docs", "docs/a.txt"})) << ReadText(out / "source.json");
  EXPECT_TRUE(has(paths(out / "target.json"), {"/", "b.txt"})) << ReadText(out / "target.json");
  // Capturing only lists the two sides: the file of the left folder must not turn up on the right.
  EXPECT_FALSE(paths(out / "target.json").contains("docs/a.txt"));
  EXPECT_FALSE(fs::exists(out / "snap-source.json"));  // a one-way task has no snapshots

  // Directions are read exactly, and a bad one stops before anything is written.
  fs::remove_all(out);
  // The folder is created again because is_empty below throws for a path that does not exist.
  fs::create_directories(out);
  // "bi" differs from the valid "Bi" only in its case and must still be refused.
  home.WriteConfig(nlohmann::json{{"Tasks", {task("t2", "bi")}}}.dump());
  EXPECT_TRUE(FatalLine(RunCommand(home, {"capture", "-f", out.string()}), "unsupported direction type, please use one of Bi, Left, Right"));
  EXPECT_TRUE(fs::is_empty(out));
}

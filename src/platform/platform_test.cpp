/*
 * Exercises the platform helpers against real system objects: temporary folders, environment
 * variables, resource limits, locks, pipes and a pty. Environment changes go through ScopedEnv,
 * which undoes them when a test or loop pass ends. Prompts are driven in two ways, from a pipe
 * filled in advance and from a pty that the test types into while the prompt runs on a second
 * thread. The command-tree tests build a Tree and compare the log its callbacks leave behind with
 * the expected order of calls.
 */
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "platform/cli.h"
#include "platform/datadir.h"
#include "platform/limits.h"
#include "platform/prompt.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::platform;

namespace {

// Holds an environment variable at a value, or unset for nullopt, until the scope ends, then puts
// the earlier state back. The name is kept as a bare pointer, so it has to outlive the object; the
// tests pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using TempDir = ::tulvo::testutil::TempDir;

// Permission bits without the file type. A failed stat leaves the zeroed struct, so a missing path
// gives 0 and cannot match 0700 or 0600.
unsigned Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// The last case sets APPDATA to an empty string and XDG_CONFIG_HOME to a relative path; both are
// passed over and HOME decides. It expects the folder the third case made, so it also covers a
// folder already in place.
TEST(DataDir, FollowsAppDataThenXdgThenHome) {
  TempDir t;
  struct Case {
    std::optional<std::string> appData, xdg;
    std::string want;
  } cases[] = {
      {t.path() + "/appdata", t.path() + "/xdg", t.path() + "/appdata/Dovra/tulvo-sync"},
      {std::nullopt, t.path() + "/xdg", t.path() + "/xdg/Dovra/tulvo-sync"},
      {std::nullopt, std::nullopt, t.path() + "/home/.config/Dovra/tulvo-sync"},
      {std::string(), std::string("relative/xdg"), t.path() + "/home/.config/Dovra/tulvo-sync"},
  };
  ScopedEnv home("HOME", t.path() + "/home");
  for (const auto& c : cases) {
    ScopedEnv a("APPDATA", c.appData);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    auto got = EnsureDataDir();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(fs::is_directory(*got));
    EXPECT_EQ(Mode(*got), 0700u);
  }
}

TEST(DataDir, TightensAnOpenFolderAndRefusesAFile) {
  TempDir t;
  ScopedEnv home("HOME", t.path());
  ScopedEnv a("APPDATA", std::nullopt);
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  std::string dir = t.path() + "/.config/Dovra/tulvo-sync";
  // The chmod that follows is what makes the folder 0777, because create_directories is subject to
  // the umask.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(EnsureDataDir());
  EXPECT_EQ(Mode(dir), 0700u);

  fs::remove_all(t.path() + "/.config/Dovra");
  std::ofstream(t.path() + "/.config/Dovra") << "not a folder";
  auto got = EnsureDataDir();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("Dovra"), std::string::npos);
}

TEST(Limits, OpenFileLimitIsRaisedToTheHardLimit) {
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  struct rlimit lowered = lim;
  // Lowers the soft limit and leaves the hard one, so raising it again needs no privilege. With a
  // hard limit of 4096 the soft one goes to 256 and is expected at 4096 afterwards; min keeps the
  // request valid for a hard limit below 256.
  lowered.rlim_cur = std::min<rlim_t>(lim.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_TRUE(RaiseOpenFileLimit().ok());
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  EXPECT_TRUE(RaiseOpenFileLimit().ok()) << "already at the hard limit";
}

TEST(FolderLock, SharedHoldersKeepAnExclusiveOneOutUntilTheyGo) {
  TempDir t;
  using Kind = FolderLock::Kind;
  auto a = LockFolder(t.path(), Kind::Shared);
  ASSERT_OK(a);
  auto b = LockFolder(t.path(), Kind::Shared);
  ASSERT_OK(b);
  auto refused = LockFolder(t.path(), Kind::Exclusive);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrFolderLocked()));

  // A child started meanwhile does not keep the lock once ours are gone.
  pid_t child = -1;
  // posix_spawnp wants pointers to writable char, so the words are arrays and not literals. The
  // child is still asleep while the exclusive lock is awaited, so a lock it had inherited would
  // stand in the way.
  char sleepArg[] = "sleep", secs[] = "5";
  char* argv[] = {sleepArg, secs, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  a->reset();
  // Waiting: the last shared holder goes while the exclusive one waits.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b->reset();
  });
  auto waited = LockFolder(t.path(), Kind::Exclusive, std::chrono::seconds(5));
  // Joined before the result is checked, because the thread uses b by reference and destroying a
  // joinable std::thread ends the process.
  release.join();
  EXPECT_OK(waited);
  auto shared = LockFolder(t.path(), Kind::Shared);
  EXPECT_FALSE(shared.has_value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  auto missing = LockFolder(t.path() + "/missing", Kind::Shared);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(rt::IsNotExist(missing.error())) << missing.error().Message();
}

TEST(WriteFileAtomic, ReplacesWholeWithModeAndLeavesNoTemporaryFile) {
  TempDir t;
  std::string p = t.path() + "/config.json";
  // The old text is longer than the new, so overwriting it without truncation would leave a tail
  // and fail the content check.
  std::ofstream(p) << "old content that is longer than the new one";
  ::chmod(p.c_str(), 0644);
  ASSERT_OK(WriteFileAtomic(p, "{}", 0600));
  EXPECT_EQ(*ReadFile(p), "{}");
  EXPECT_EQ(Mode(p), 0600u);
  // One entry means config.json alone; a leftover temporary file here would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);

  // A folder in the way: the error is returned and nothing is left behind.
  fs::create_directory(t.path() + "/blocked");
  EXPECT_FALSE(WriteFileAtomic(t.path() + "/blocked", "x", 0600).ok());
  EXPECT_TRUE(fs::is_directory(t.path() + "/blocked"));
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 2);
}

TEST(AutoStart, IsTheXdgAutostartEntry) {
  TempDir t;
  ScopedEnv home("HOME", t.path());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(*AutoStartShortcutPath(), t.path() + "/.config/autostart/TulvoSync.desktop");
  // The path is known before the entry exists; being installed depends on the file, which is
  // created below.
  EXPECT_FALSE(AutoStartInstalled());
  fs::create_directories(t.path() + "/.config/autostart");
  std::ofstream(t.path() + "/.config/autostart/TulvoSync.desktop") << "[Desktop Entry]\n";
  EXPECT_TRUE(AutoStartInstalled());
}

// ---- prompts on a pipe -------------------------------------------------

namespace {

// Feeds a prompt from a pipe filled in advance. The write end is closed after the input, so the
// reader meets the end of input after the last byte. The input has to fit the pipe's buffer, as
// nothing reads while the constructor writes. The read end of out stays open because writing to a
// pipe without a reader raises SIGPIPE.
struct PipePrompt {
  int in[2];
  int out[2];
  PipePrompt(std::string_view input) {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
  }
  ~PipePrompt() {
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
  }
  PromptIO io() const { return {in[0], out[1]}; }
};

}  // namespace

TEST(PromptOnPipe, LinesDefaultsAndEndOfInput) {
  // Three lines for four calls: the empty second line takes the default, the third lacks a newline
  // and still counts, and the fourth call finds nothing and gives ^D.
  PipePrompt p("typed\n\nlast-without-newline");
  EXPECT_EQ(*PromptLine("Left endpoint URI", "", p.io()), "typed");
  EXPECT_EQ(*PromptLine("Right endpoint URI", "fs:///old", p.io()), "fs:///old");
  EXPECT_EQ(*PromptLine("x", "", p.io()), "last-without-newline");
  auto eof = PromptLine("x", "", p.io());
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Message(), "^D");
}

TEST(PromptOnPipe, SelectionByNumberWithRetries) {
  // The first call uses up three lines: abc is no number, 9 is beyond the three items, and 3 gives
  // position 2. The empty line goes to the second call, and the third meets the end of input.
  PipePrompt p("abc\n9\n3\n\n");
  std::vector<std::string> items{"Bi", "Left", "Right"};
  EXPECT_EQ(*PromptSelect("Sync Direction", items, 0, p.io()), 2u);
  EXPECT_EQ(*PromptSelect("Sync Direction", items, 1, p.io()), 1u);  // empty line: the start item
  auto none = PromptSelect("Select Sync to Edit", {}, 0, p.io());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "^D");
}

// ---- prompts on a terminal ---------------------------------------------

namespace {

// Runs fn with a pty as its terminal, feeding `keys` after the first prompt
// was drawn; returns what fn returned as text.
template <class Fn>
std::string OnPty(Fn fn, std::string_view keys) {
  int master = -1, slave = -1;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string result;
  // The prompt blocks waiting for keys, so it runs on its own thread while this one types. The
  // slave side is a terminal, so isatty holds and the terminal variant is chosen.
  std::thread t([&] { result = fn(PromptIO{slave, slave}); });
  // Wait for the prompt's first output so that raw mode is on.
  char buf[4096];
  // Before raw mode the terminal driver would treat 0x03 as an interrupt, and it would not reach
  // the prompt as a byte.
  ssize_t n = ::read(master, buf, sizeof buf);
  EXPECT_GT(n, 0);
  EXPECT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  t.join();
  ::close(slave);
  ::close(master);
  return result;
}

}  // namespace

TEST(PromptOnTerminal, KeysEditLinesAndMoveSelections) {
  auto line = [](std::string_view def) {
    return [def](PromptIO io) {
      auto r = PromptLine("Left endpoint URI", def, io);
      return r ? *r : "error:" + r.error().Message();
    };
  };
  EXPECT_EQ(OnPty(line("fs:///old"), "\r"), "fs:///old");
  EXPECT_EQ(OnPty(line("fs:///old"), "new\r"), "new");  // the first key replaces the default
  // The literal is split because the c would otherwise be read as part of the hex escape. The
  // value goes a, ab, a after the backspace, then ac.
  EXPECT_EQ(OnPty(line(""), "ab\x7f" "c\r"), "ac");
  EXPECT_EQ(OnPty(line("x"), "\x03"), "error:^C");
  EXPECT_EQ(OnPty(line("x"), "\x04"), "error:^D");

  auto select = [](std::vector<std::string> items, size_t start) {
    return [items, start](PromptIO io) {
      auto r = PromptSelect("Sync Direction", items, start, io);
      return r ? std::to_string(*r) : "error:" + r.error().Message();
    };
  };
  std::vector<std::string> dirs{"Bi", "Left", "Right"};
  EXPECT_EQ(OnPty(select(dirs, 0), "\r"), "0");
  EXPECT_EQ(OnPty(select(dirs, 0), "\x1b[B\x1b[B\x1b[B\r"), "2");  // stops on the last item
  EXPECT_EQ(OnPty(select(dirs, 2), "\x1b[A\r"), "1");
  EXPECT_EQ(OnPty(select({}, 0), "\r\r\x03"), "error:^C");  // nothing to choose: only ^C ends it
}

// ---- command tree --------------------------------------------------------

namespace {

// A small command tree whose callbacks append to log, so a test can read back what ran and in
// which order. The callbacks and flag bindings point into this object, so it has to stay at one
// address while in use.
struct Tree {
  cli::Command root;
  bool headless = false;
  std::string path, menu, url;
  std::vector<std::string> log;
  cli::Command* start = nullptr;

  Tree() {
    root.Use = "/opt/x/tulvo-sync";
    root.Short = "Tulvo Sync desktop client";
    root.Long = "Long text.";
    // Logs the name of the command it is handed, which shows the hook on root running for
    // subcommands too.
    root.PersistentPreRun = [this](cli::Command& c, const auto&) { log.push_back("prerun:" + c.Name()); };
    root.Run = [this](cli::Command&, const auto&) { log.push_back("root"); };
    auto s = std::make_unique<cli::Command>();
    s->Use = "start";
    s->Short = "Start it";
    s->BoolVar(&headless, "headless", false, "Start sync tasks without UI components");
    s->PreRun = [this](cli::Command&, const auto&) { log.push_back("start-prerun"); };
    s->Run = [this](cli::Command&, const auto& args) { log.push_back("start:" + std::to_string(args.size())); };
    start = root.AddCommand(std::move(s));
    auto d = std::make_unique<cli::Command>();
    d->Use = "doc";
    d->Short = "Docs";
    d->StringVarP(&path, "path", "p", "", "Target folder where to put the files");
    d->StringVarP(&menu, "menu", "m", "menu-admin-guide-v7", "Dovra Docs menu name");
    d->Run = [this](cli::Command&, const auto&) { log.push_back("doc:" + path + ":" + menu); };
    root.AddCommand(std::move(d));
    auto t = std::make_unique<cli::Command>();
    t->Use = "systray";
    t->Short = "Launch Systray";
    t->PersistentStringVar(&url, "url", "http://localhost:3636", "WebServer URL");
    t->Run = [this](cli::Command&, const auto&) { log.push_back("systray:" + url); };
    root.AddCommand(std::move(t));
  }
  int Run(std::vector<std::string> args, std::string* err = nullptr) {
    std::ostringstream o, e;
    int rc = root.Execute(args, o, e);
    // Error text comes first, then normal output, so callers can search both in one string.
    if (err) *err = e.str() + o.str();
    return rc;
  }
};

}  // namespace

TEST(CommandTree, RunsTheChosenCommandAfterTheSharedPreRun) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"prerun:/opt/x/tulvo-sync", "root"}},
      {{"start", "--headless"}, {"prerun:start", "start-prerun", "start:0"}},
      {{"start", "extra", "words"}, {"prerun:start", "start-prerun", "start:2"}},
      {{"doc", "-p", "out", "--menu", "m2"}, {"prerun:doc", "doc:out:m2"}},
      {{"systray", "--url", "http://localhost:3700"}, {"prerun:systray", "systray:http://localhost:3700"}},
  };
  for (const auto& c : cases) {
    Tree t;
    EXPECT_EQ(t.Run(c.args), 0);
    EXPECT_EQ(t.log, c.want);
  }
  Tree t;
  t.Run({"start", "--headless"});
  EXPECT_TRUE(t.headless);
}

// The flag --headless belongs to start, so giving it without a command counts as unknown. The
// empty log shows that even the shared pre-run is held back.
TEST(CommandTree, RejectsUnknownCommandsAndFlagsWithAnError) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"bogus"}, "Error: unknown command \"bogus\" for \"/opt/x/tulvo-sync\""},
      {{"--headless"}, "Error: unknown flag: --headless"},
      {{"start", "--bogus"}, "Error: unknown flag: --bogus"},
  };
  for (const auto& c : cases) {
    Tree t;
    std::string err;
    EXPECT_EQ(t.Run(c.args, &err), 1);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_TRUE(t.log.empty());
  }
}

TEST(CommandTree, HelpAndFlagListing) {
  Tree t;
  std::string out;
  EXPECT_EQ(t.Run({"--help"}, &out), 0);
  EXPECT_TRUE(t.log.empty());
  EXPECT_NE(out.find("Long text.\n\nUsage:\n  /opt/x/tulvo-sync [flags]\n  /opt/x/tulvo-sync [command]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  doc         Docs\n"), std::string::npos) << out;

  cli::Command* doc = t.root.Find("doc");
  doc->InitDefaultHelpFlag();
  // Flags are listed by long name, although path was registered before menu. The empty default of
  // path is not shown.
  EXPECT_EQ(cli::FlagUsages(doc->LocalFlags()),
            "  -h, --help          help for doc\n"
            "  -m, --menu string   Dovra Docs menu name (default \"menu-admin-guide-v7\")\n"
            "  -p, --path string   Target folder where to put the files\n");
  EXPECT_EQ(t.start->UseLine(), "/opt/x/tulvo-sync start [flags]");
  EXPECT_EQ(t.start->CommandPath(), "/opt/x/tulvo-sync start");
}

/*
 * Checks the systemd user service, the command runner and the autostart entry against real files
 * and a scripted systemctl. Most service tests build a Fixture, call an action through the manager
 * or ControlAppService, then compare the recorded command lines, the error text and the unit file
 * on disk. Scripted answers must be queued before the action that consumes them. One test drives
 * the session's real systemd and skips itself where there is none. The autostart test points HOME
 * at a temporary folder for the whole process while it runs.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "platform/command.h"
#include "platform/service.h"
#include "tests/testutil/files.h"
#include "tests/testutil/tempdir.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::platform;
using tulvo::testutil::ReadText;

namespace {

using TempDir = ::tulvo::testutil::TempDir;

// systemctl as the tests script it: every call is recorded; an answer is
// taken from the queue of the call's verb ("show", "enable", ...), and a verb
// without answers succeeds silently.
struct FakeSystemctl {
  // One entry per call, the arguments joined by single blanks, in call order; tests clear it to
  // look at one action alone.
  std::vector<std::string> calls;
  // Keyed by the third argument. An answer is used up by one call, so a verb queued once succeeds
  // silently from its second call on.
  std::map<std::string, std::deque<rt::Result<CommandOutput>>> answers;

  // Scripts a command that ran and ended with this exit code. A command that could not be started
  // is scripted by pushing an error into the queue directly.
  void Answer(const std::string& verb, int code, std::string output) { answers[verb].push_back(CommandOutput{code, std::move(output)}); }

  // The returned function holds this object's address, so the fake must stay in place and outlive
  // the service that uses the runner.
  CommandRunner Runner() {
    return [this](const std::vector<std::string>& argv) -> rt::Result<CommandOutput> {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      // Recorded before the check below, so a malformed command also shows up in the comparison.
      calls.push_back(line);
      if (argv.size() < 3 || argv[0] != "systemctl" || argv[1] != "--user") return rt::Unexpected(rt::Error::New("not systemctl --user"));
      // Indexing creates an empty queue for a verb without answers, which then takes the silent
      // success path.
      auto& q = answers[argv[2]];
      if (q.empty()) return CommandOutput{0, ""};
      auto a = q.front();
      q.pop_front();
      return a;
    };
  }
};

// Members are destroyed in reverse order: the service goes first, then the fake its runner points
// to, then the folder.
struct Fixture {
  TempDir dir;
  FakeSystemctl systemctl;
  std::unique_ptr<ServiceManager> svc;
  std::string unit;

  explicit Fixture(ServiceConfig cfg = {}) {
    // A fixed path keeps the expected ExecStart line independent of the test binary, which an
    // empty Executable would stand for.
    if (cfg.Executable.empty()) cfg.Executable = "/opt/tulvo/tulvo-sync";
    SystemdOptions o;
    o.runner = systemctl.Runner();
    o.unitDir = dir.Join("units");
    // Restart works through its scripted states in milliseconds, while the wait of five seconds
    // leaves room on a slow machine.
    o.stopPoll = std::chrono::milliseconds(1);
    o.stopWait = std::chrono::seconds(5);
    svc = NewSystemdUserService(std::move(cfg), std::move(o));
    // Built from the default Name; a configuration with another name has its unit file elsewhere.
    unit = dir.Join("units/com.dovra.TulvoSync.service");
  }
  // Puts a unit file in place without going through Install, so nothing is recorded. The folder is
  // created here because the fixture only names it.
  void WriteUnit(const std::string& text) {
    fs::create_directories(dir.Join("units"));
    std::ofstream(unit) << text;
  }
};

// The constants below are built from this one, so it has to stay first: initialisation follows the
// order of definition.
const std::string kUnit = "com.dovra.TulvoSync.service";
const std::string kReload = "systemctl --user daemon-reload";
const std::string kEnable = "systemctl --user enable " + kUnit;
const std::string kDisable = "systemctl --user disable " + kUnit;
// Both properties come from one call, so the load state and the active state belong to the same
// answer.
const std::string kShow = "systemctl --user show --property=LoadState --property=ActiveState " + kUnit;

std::string ShowText(const std::string& active, const std::string& load = "loaded") {
  return "LoadState=" + load + "\nActiveState=" + active + "\n";
}

}  // namespace

TEST(SystemdService, InstallWritesOurUnitAndEnablesIt) {
  Fixture f;
  ASSERT_TRUE(f.svc->Install().ok());
  // The reload comes first so that systemd knows the new file before it is enabled. No start is
  // among the calls: installing only registers the service.
  EXPECT_EQ(f.systemctl.calls, (std::vector<std::string>{kReload, kEnable}));
  // Compared as a whole, since the marker must be the very first text of the file for a later
  // install or uninstall to accept it as ours.
  EXPECT_EQ(ReadText(f.unit), std::string(kUnitMarker) +
                                  "\n[Unit]\nDescription=Tulvo Sync - Synchronization tool for Dovra Tulvo\n\n"
                                  "[Service]\nType=simple\nExecStart=\"/opt/tulvo/tulvo-sync\" \"start\" \"--headless\"\n\n"
                                  "[Install]\nWantedBy=default.target\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.unit.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Installing again replaces our own definition.
  f.systemctl.calls.clear();
  ASSERT_TRUE(f.svc->Install().ok());
  EXPECT_EQ(f.systemctl.calls, (std::vector<std::string>{kReload, kEnable}));
  EXPECT_TRUE(fs::exists(f.unit));
}

TEST(SystemdService, AUnitFileWeDidNotWriteIsNeverReplacedNorRemoved) {
  Fixture f;
  const std::string foreign = "[Unit]\nDescription=someone else's\n";
  f.WriteUnit(foreign);
  for (auto action : {"install", "uninstall"}) {
    rt::Error err = ControlAppService(*f.svc, action);
    EXPECT_EQ(err.Message(), std::string("Failed to ") + action + " Tulvo Sync: the unit file " + f.unit +
                                 " was not written by Tulvo Sync; it is left as it is");
  }
  EXPECT_EQ(ReadText(f.unit), foreign);
  // Both refusals come before any systemctl call, so the foreign unit's registration is untouched
  // as well.
  EXPECT_TRUE(f.systemctl.calls.empty());
  // A file that only mentions the marker further down is not ours either.
  f.WriteUnit("[Unit]\n" + std::string(kUnitMarker) + "\n");
  EXPECT_FALSE(f.svc->Install().ok());
}

TEST(SystemdService, AFailedRegistrationLeavesNoNewUnitBehind) {
  {
    Fixture f;
    // The reload before it has no scripted answer and succeeds, so Install fails with the file
    // already written and has to take it back.
    f.systemctl.Answer("enable", 1, "Failed to connect to bus: No medium found\n");
    rt::Error err = f.svc->Install();
    // The newline that ends the command's output is not part of the message.
    EXPECT_EQ(err.Message(), "systemctl --user enable " + kUnit + ": exit status 1: Failed to connect to bus: No medium found");
    EXPECT_FALSE(fs::exists(f.unit));
    // The second reload follows the roll-back, so that systemd forgets the definition it had just
    // read.
    EXPECT_EQ(f.systemctl.calls, (std::vector<std::string>{kReload, kEnable, kReload}));
  }
  {
    // systemctl that cannot even be started.
    Fixture f;
    // An error instead of an exit code: the message then carries the cause without an "exit
    // status" part.
    f.systemctl.answers["daemon-reload"].push_back(rt::Unexpected(rt::Error::New("exec systemctl: No such file or directory")));
    rt::Error err = f.svc->Install();
    EXPECT_EQ(err.Message(), "systemctl --user daemon-reload: exec systemctl: No such file or directory");
    EXPECT_FALSE(fs::exists(f.unit));
  }
  {
    // An earlier unit of ours stays (it may be registered).
    Fixture f;
    ASSERT_TRUE(f.svc->Install().ok());
    // Queued after the first install, so it meets the second one's enable. With no output, the
    // message ends at the exit status.
    f.systemctl.Answer("enable", 1, "");
    EXPECT_EQ(f.svc->Install().Message(), "systemctl --user enable " + kUnit + ": exit status 1");
    EXPECT_TRUE(fs::exists(f.unit));
  }
}

TEST(SystemdService, UninstallDisablesAndDeletes) {
  Fixture f;
  ASSERT_TRUE(f.svc->Install().ok());
  f.systemctl.calls.clear();
  ASSERT_TRUE(f.svc->Uninstall().ok());
  // Disabling comes before the reload, and there is no stop: a running service is left running.
  EXPECT_EQ(f.systemctl.calls, (std::vector<std::string>{kDisable, kReload}));
  EXPECT_FALSE(fs::exists(f.unit));

  // A disable that fails keeps the file, so that uninstall can be tried again.
  ASSERT_TRUE(f.svc->Install().ok());
  f.systemctl.Answer("disable", 1, "Access denied");
  EXPECT_EQ(f.svc->Uninstall().Message(), "systemctl --user disable " + kUnit + ": exit status 1: Access denied");
  EXPECT_TRUE(fs::exists(f.unit));
}

// Without a unit file the answer is known from the disk alone, so not one of these actions reaches
// systemctl.
TEST(SystemdService, ActionsAndStatusOnAServiceThatIsNotInstalled) {
  Fixture f;
  for (auto action : {"start", "stop", "restart", "uninstall"}) {
    EXPECT_EQ(ControlAppService(*f.svc, action).Message(), std::string("Failed to ") + action + " Tulvo Sync: the service is not installed");
  }
  auto st = f.svc->Status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the service is not installed");
  EXPECT_TRUE(f.systemctl.calls.empty());
  // An unknown action is reported without the "Failed to" prefix, and the names are
  // case-sensitive: "Start" is not "start".
  EXPECT_EQ(ControlAppService(*f.svc, "pause").Message(), "Unknown action pause");
  EXPECT_EQ(ControlAppService(*f.svc, "Start").Message(), "Unknown action Start");
}

// Maps systemd's active states to ours: states on the way up count as Running, those on the way
// down and "failed" as Stopped. A state outside the table is an error rather than
// ServiceStatus::Unknown, and "not-found" reads as not installed even though the file exists.
TEST(SystemdService, StatusReadsTheUnitsActiveState) {
  struct Case {
    std::string show;
    // Empty when Status must fail; err then holds the expected message.
    std::optional<ServiceStatus> want;
    std::string err;
  } cases[] = {
      {ShowText("active"), ServiceStatus::Running, ""},
      {ShowText("activating"), ServiceStatus::Running, ""},
      {ShowText("reloading"), ServiceStatus::Running, ""},
      {ShowText("inactive"), ServiceStatus::Stopped, ""},
      {ShowText("deactivating"), ServiceStatus::Stopped, ""},
      {ShowText("failed"), ServiceStatus::Stopped, ""},
      {"ActiveState=active\r\nLoadState=loaded\r\n", ServiceStatus::Running, ""},  // any order, stray blanks
      {ShowText("maintenance"), std::nullopt, "unknown status maintenance"},
      {ShowText("inactive", "not-found"), std::nullopt, "the service is not installed"},
      {"", std::nullopt, "unknown status "},
  };
  // A new fixture for each case, so that exactly one show call is recorded.
  for (const auto& c : cases) {
    Fixture f;
    // The marker line alone is enough for Status to go on and ask systemctl.
    f.WriteUnit(std::string(kUnitMarker) + "\n");
    f.systemctl.Answer("show", 0, c.show);
    auto st = f.svc->Status();
    EXPECT_EQ(f.systemctl.calls, std::vector<std::string>{kShow});
    if (c.want) {
      ASSERT_TRUE(st) << c.show << st.error().Message();
      EXPECT_EQ(*st, *c.want) << c.show;
    } else {
      ASSERT_FALSE(st) << c.show;
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
  // Here systemctl itself fails, so the message names the whole command line instead of a state.
  Fixture f;
  f.WriteUnit(std::string(kUnitMarker) + "\n");
  f.systemctl.Answer("show", 1, "Failed to connect to bus: No medium found");
  auto st = f.svc->Status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kShow + ": exit status 1: Failed to connect to bus: No medium found");
}

TEST(SystemdService, StartStopAndRestartWaitingForTheStop) {
  Fixture f;
  ASSERT_TRUE(f.svc->Install().ok());
  f.systemctl.calls.clear();
  ASSERT_TRUE(ControlAppService(*f.svc, "start").ok());
  ASSERT_TRUE(ControlAppService(*f.svc, "stop").ok());
  EXPECT_EQ(f.systemctl.calls, (std::vector<std::string>{"systemctl --user start " + kUnit, "systemctl --user stop " + kUnit}));

  f.systemctl.calls.clear();
  // Restart looks three times. "deactivating" does not end the wait although Status reports it as
  // Stopped, "active" does not either, and "inactive" lets the start go out.
  f.systemctl.Answer("show", 0, ShowText("deactivating"));
  f.systemctl.Answer("show", 0, ShowText("active"));  // another start got in between
  f.systemctl.Answer("show", 0, ShowText("inactive"));
  ASSERT_TRUE(ControlAppService(*f.svc, "restart").ok());
  EXPECT_EQ(f.systemctl.calls,
            (std::vector<std::string>{"systemctl --user stop " + kUnit, kShow, kShow, kShow, "systemctl --user start " + kUnit}));

  // A stop that fails ends the restart before any start.
  f.systemctl.calls.clear();
  // The recorded calls must end with this stop: neither a look at the state nor a start may follow
  // it.
  f.systemctl.Answer("stop", 5, "Job failed");
  EXPECT_EQ(ControlAppService(*f.svc, "restart").Message(),
            "Failed to restart Tulvo Sync: systemctl --user stop " + kUnit + ": exit status 5: Job failed");
  EXPECT_EQ(f.systemctl.calls, std::vector<std::string>{"systemctl --user stop " + kUnit});
}

TEST(SystemdService, RestartGivesUpWhenTheServiceNeverStops) {
  Fixture f;
  f.WriteUnit(std::string(kUnitMarker) + "\n");
  // The fixture's wait of five seconds is fixed, so this test builds a second service over the
  // same folder with a wait of 30 ms.
  SystemdOptions o;
  // Each show says "active", so only the time limit can end the wait. Reading argv[2] relies on
  // calls of the form systemctl --user <verb>.
  o.runner = [](const std::vector<std::string>& argv) -> rt::Result<CommandOutput> {
    return CommandOutput{0, argv[2] == "show" ? ShowText("active") : ""};
  };
  o.unitDir = f.dir.Join("units");
  o.stopWait = std::chrono::milliseconds(30);
  o.stopPoll = std::chrono::milliseconds(1);
  // The default configuration yields the same unit name as the fixture's, so the marker file
  // written above is found.
  auto svc = NewSystemdUserService({}, o);
  EXPECT_EQ(svc->Restart().Message(), "the service did not stop in time");
}

// systemd expands "%" specifiers and "$" variables in ExecStart, so both are doubled: "100%"
// becomes "100%%" and "$HOME" becomes "$$HOME". Quotes and backslashes get a backslash. A line
// break would begin another directive, so control characters are refused instead of escaped.
TEST(SystemdService, UnitFileQuotesWhatSystemdWouldReadOtherwise) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string want;  // the ExecStart line, or the error
  } cases[] = {
      {"/home/a b/tulvo-sync", {"start"}, R"(ExecStart="/home/a b/tulvo-sync" "start")"},
      {"/x/100%/$HOME/\"q\"\\s", {}, R"(ExecStart="/x/100%%/$$HOME/\"q\"\\s")"},
      {"/x/evil\nExecStartPre=/bin/rm", {}, "error"},
      {"/x/ok", {"a\tb"}, "error"},
  };
  for (const auto& c : cases) {
    ServiceConfig cfg;
    cfg.Arguments = c.args;
    auto text = UnitFile(cfg, c.exe);
    if (c.want == "error") {
      EXPECT_FALSE(text) << c.exe;
      continue;
    }
    ASSERT_TRUE(text) << text.error().Message();
    // The line breaks around the wanted text make it match a complete line, not a part of one.
    EXPECT_NE(text->find("\n" + c.want + "\n"), std::string::npos) << *text;
  }
  ServiceConfig quiet;
  quiet.RunAtLoad = false;
  // Without the [Install] section there is no target for enable to link the unit to.
  EXPECT_EQ(UnitFile(quiet, "/x")->find("[Install]"), std::string::npos);
}

// The real systemd of the user's session, where there is one.
TEST(SystemdService, RealUserManagerStartsAndStopsAUnit) {
  // Succeeds only when a user manager answers; an installed systemctl alone is not enough.
  auto probe = RunCommand({"systemctl", "--user", "show-environment"});
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!probe || probe->ExitCode != 0 || !runtime || !*runtime) GTEST_SKIP() << "no systemd user manager on this machine";

  ServiceConfig cfg;
  // The process id and a clock reading keep parallel runs and leftovers of earlier ones from
  // sharing a unit name.
  cfg.Name = "com.dovra.TulvoSync-test-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Sleeps long enough to be seen running, and ends by itself after 300 seconds.
  cfg.Executable = "/bin/sleep";
  cfg.Arguments = {"300"};
  cfg.RunAtLoad = false;  // nothing is enabled on the user's session
  SystemdOptions o;
  o.unitDir = std::string(runtime) + "/systemd/user";  // a transient folder of the search path
  auto svc = NewSystemdUserService(cfg, o);
  // Declared after svc and so destroyed before it; it also runs when a failed ASSERT leaves the
  // test early.
  struct Cleanup {
    ServiceManager& svc;
    ~Cleanup() {
      (void)svc.Stop();  // clean-up of a test that may not have started it
      (void)svc.Uninstall();  // clean-up of a test that may not have installed it
    }
  } cleanup{*svc};

  ASSERT_TRUE(svc->Install().ok());
  auto st = svc->Status();
  ASSERT_TRUE(st) << st.error().Message();
  // Installing does not start the unit.
  EXPECT_EQ(*st, ServiceStatus::Stopped);
  ASSERT_TRUE(svc->Start().ok());
  // value_or turns an error into Unknown, so the comparison fails instead of reading a missing
  // value.
  EXPECT_EQ(svc->Status().value_or(ServiceStatus::Unknown), ServiceStatus::Running);
  ASSERT_TRUE(svc->Restart().ok());
  EXPECT_EQ(svc->Status().value_or(ServiceStatus::Unknown), ServiceStatus::Running);
  ASSERT_TRUE(svc->Stop().ok());
  EXPECT_EQ(svc->Status().value_or(ServiceStatus::Unknown), ServiceStatus::Stopped);
  ASSERT_TRUE(svc->Uninstall().ok());
  EXPECT_EQ(svc->Status().error().Message(), "the service is not installed");
}

TEST(RunCommand, CollectsOutputAndExitCodeWithSignalsUnblocked) {
  // The agent blocks its stop signals; the child must start without that.
  sigset_t set, old;
  // A signal mask is inherited through fork and exec, so without a reset in the child the blocked
  // SIGTERM would show in its status.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto out = RunCommand({"sh", "-c", "echo out; echo err >&2; grep SigBlk /proc/self/status; exit 3"});
  // Restored before the first assertion, so a failure cannot leave the signal blocked for later
  // tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->ExitCode, 3);
  // Both output streams arrive in one string, in the order written. The zero mask is that of grep,
  // which inherits it from the shell.
  EXPECT_EQ(out->Output, "out\nerr\nSigBlk:\t0000000000000000\n");

  // A program that cannot be executed gives an error, not a result with an exit code; so does an
  // empty argument list.
  auto missing = RunCommand({"tulvo-no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec tulvo-no-such-program-here: No such file or directory");
  EXPECT_FALSE(RunCommand({}));
  auto self = ExecutablePath();
  ASSERT_TRUE(self);
  // Tied to the name of the test binary; renaming that target means changing this line.
  EXPECT_EQ(fs::path(*self).filename(), "tulvo_platform_test");
}

TEST(AutoStart, InstallWritesTheEntryForTheRunningExecutableAndUninstallRemovesIt) {
  TempDir t;
  // Copied, because the pointer from getenv may not survive the setenv below.
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  // Keeps an unset variable apart from one set to nothing, so that it is put back only if it was
  // there.
  std::optional<std::string> oldXdg;
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) oldXdg = x;
  ::setenv("HOME", t.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");

  // With XDG_CONFIG_HOME unset the entry goes below HOME, here the temporary folder.
  std::string entry = t.path() + "/.config/autostart/TulvoSync.desktop";
  ASSERT_TRUE(SetAutoStart(true).ok());
  EXPECT_TRUE(AutoStartInstalled());
  std::string text = ReadText(entry);
  // A search from position 0 that must match there: the text has to begin with these lines.
  EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Tulvo Sync\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nExec=\"" + *ExecutablePath() + "\"\n"), std::string::npos) << text;
  ASSERT_TRUE(SetAutoStart(true).ok());  // again: the same entry
  ASSERT_TRUE(SetAutoStart(false).ok());
  EXPECT_FALSE(AutoStartInstalled());
  // Removing an entry that is gone is an error, but one that callers can recognise with
  // IsNotExist.
  rt::Error again = SetAutoStart(false);
  EXPECT_TRUE(rt::IsNotExist(again)) << again.Message();

  ::setenv("HOME", oldHome.c_str(), 1);
  if (oldXdg) ::setenv("XDG_CONFIG_HOME", oldXdg->c_str(), 1);
}

// An Exec value is escaped twice, once for the quoted argument and once for the desktop file's
// string. So "$" becomes "\$" and then "\\$", and one backslash ends up as four. "%" marks a field
// code and is doubled.
TEST(AutoStart, EntryQuotesTheProgram) {
  struct Case {
    std::string exe, exec;
  } cases[] = {
      {"/opt/Tulvo Sync/tulvo-sync", R"(Exec="/opt/Tulvo Sync/tulvo-sync")"},
      {"/x/$a`b\"c\\d%e", R"(Exec="/x/\\$a\\`b\\"c\\\\d%%e")"},
  };
  for (const auto& c : cases) {
    auto text = AutoStartEntry(c.exe);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
  }
  // A line break would add a second key to the entry, so the path is refused.
  EXPECT_FALSE(AutoStartEntry("/x/a\nExec=/bin/evil"));
}

// The agent's local control server as its clients use it: the real
// executable, started headless in a fresh home folder, reached over
// loopback by HTTP and websocket clients.
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/agent_process.h"
#include "tests/fakes/httpfake/httpfake.h"
#include "tests/fakes/wsclient/wsclient.h"
#include "tests/testutil/signing.h"
#include "tests/testutil/files.h"
#include "tests/testutil/wait.h"

namespace {

using namespace tulvo::e2e;

// Tells three failures apart in test messages: no frame at all, a frame that is not a JSON object,
// and an object without a Type ("?"). The third argument of parse turns exceptions off, so broken
// text yields a discarded value that fails is_object() instead of throwing.
std::string TypeOf(const std::optional<std::string>& frame) {
  if (!frame) return "<none>";
  auto j = ojson::parse(*frame, nullptr, false);
  return j.is_object() ? j.value("Type", "?") : "<not json>";
}

// A STATE of task uuid with the given status.
auto TaskState(const std::string& uuid, int status) {
  // Captures copies of uuid and status, so the predicate may outlive the arguments it was made
  // from. A STATE whose Content is null, as an agent without tasks sends it, is rejected before
  // Content is looked into.
  return [uuid, status](const ojson& j) {
    if (!IsType(j, "STATE") || !j["Content"].is_object()) return false;
    const ojson& st = j["Content"];
    // contains() comes first because operator[] on a const object requires the key to exist. The
    // default of -1 keeps a state without a Status from matching 0, the idle status.
    return st.contains("Config") && st["Config"].is_object() && st["Config"].value("Uuid", "") == uuid && st.value("Status", -1) == status;
  };
}

// Reads and parses the file afresh on each call, so callers can poll it. The result is a copy of
// the task's entry, or a JSON null when the text does not parse, Tasks is not an array or the uuid
// is not in it.
ojson TaskInConfig(const HomeDir& home, const std::string& uuid) {
  ojson cfg = ojson::parse(ReadText(home.config()), nullptr, false);
  if (cfg.is_object() && cfg["Tasks"].is_array()) {
    for (auto& t : cfg["Tasks"])
      if (t.value("Uuid", "") == uuid) return t;
  }
  return nullptr;
}

// Whether the file comes to record the task as paused or not: a state may
// reach the clients while the syncer is still saving the flag.
bool PausedInConfig(const HomeDir& home, const std::string& uuid, bool paused) {
  // 200 rounds of 50 ms give the syncer about 10 seconds to save the flag.
  for (int i = 0; i < 200; ++i) {
    // The default is the opposite of the wanted value, so an entry without the flag satisfies
    // neither question: asked for false, a missing flag reads as true and the wait goes on.
    if (TaskInConfig(home, uuid).value("RealtimePaused", !paused) == paused) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Compares whole frames as text, so the order of the three answers and the order of the keys in
// each are both part of what is checked. The home is fresh, which is why tasks and authorities are
// null.
TEST(ControlServer, PingGreetsWithPongStateAndAuthorities) {
  HomeDir home;
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  auto c = Connect(agent.port(), "/status");
  ASSERT_TRUE(c);
  c->Send(R"({"Type":"PING"})");
  EXPECT_EQ(c->Read(), R"({"Type":"PONG","Content":"Hello new client!"})");
  EXPECT_EQ(c->Read(), R"({"Type":"STATE","Content":null})");
  EXPECT_EQ(c->Read(), R"({"Type":"AUTHORITIES","Content":null})");
}

// Walks the switch through stored without an entry, turned on, entry removed from outside, turned
// on again and turned off. After each step the reported value must agree with whether the desktop
// file exists, not with what was last stored.
TEST(ControlServer, AutoStartSwitchIsTheSessionsAutostartEntry) {
  HomeDir home;
  fs::path entry = fs::path(home.path) / ".config/autostart/TulvoSync.desktop";
  // A switch stored on but without its entry reads off.
  fs::create_directories(home.data());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the agent starts and reads it.
  std::ofstream(home.config()) << R"({"Service":{"AutoStart":true}})";
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  // An empty body reads the settings with GET, any other body changes them with PUT. Both return
  // the AutoStart value found in the answer, so a PUT is checked by what the agent reports back
  // and not by what was sent.
  auto autoStart = [&](const std::string& body) {
    auto r = body.empty() ? HttpDo(agent.port(), "GET", "/config") : HttpDo(agent.port(), "PUT", "/config", body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = ojson::parse(r.body, nullptr, false);
    return j.is_object() && j["Service"].is_object() ? j["Service"].value("AutoStart", false) : false;
  };
  EXPECT_FALSE(autoStart(""));

  EXPECT_TRUE(autoStart(R"({"Service":{"AutoStart":true}})"));
  ASSERT_TRUE(fs::exists(entry));
  std::string text = ReadText(entry);
  // The newlines on both sides make this match a whole line. The path is canonical, so symbolic
  // links in kAgent are resolved, and it stands in quotes.
  EXPECT_NE(text.find("\nExec=\"" + fs::canonical(kAgent).string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_TRUE(autoStart(""));

  fs::remove(entry);  // removed by the user, outside the agent
  EXPECT_FALSE(autoStart(""));
  // The same value is sent a second time, after the entry was removed. The agent must write the
  // entry again and not treat the request as no change.
  EXPECT_TRUE(autoStart(R"({"Service":{"AutoStart":true}})"));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_FALSE(autoStart(R"({"Service":{"AutoStart":false}})"));
  EXPECT_FALSE(fs::exists(entry));
}

// Takes one task and one login through their whole life on a single socket: create, sync, pause,
// resume, journal and delete. The steps build on each other, since the uuid read from the file
// after creation addresses the task in the later commands.
TEST(ControlServer, TasksAndLoginsAreConfiguredOverTheStatusSocket) {
  HomeDir home;
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  auto c = Connect(agent.port(), "/status");
  ASSERT_TRUE(c);
  fs::create_directories(fs::path(home.path) / "left");
  fs::create_directories(fs::path(home.path) / "right");
  // The client sends a Uuid of its own to show that the agent replaces it; the check on the saved
  // file below expects a different one.
  ojson task = {{"Uuid", "from-client"}, {"Label", "Pair"}, {"LeftURI", "fs://" + home.path + "/left"},
                {"RightURI", "fs://" + home.path + "/right"}, {"Direction", "Bi"}, {"Realtime", true}};
  c->Send(ojson{{"Type", "CONFIG"}, {"Content", {{"Cmd", "create"}, {"Task", task}}}}.dump());
  // A login with its tokens (larger than 2 KiB); the answer is the list.
  std::string token(1200, 'k');
  // A server address nothing listens on: the agent's label lookup and
  // token refresh for it fail at once, without leaving the machine.
  ojson login = {{"uri", "https://127.0.0.1:9"}, {"id_token", token}, {"access_token", token}, {"refresh_token", token}};
  c->Send(ojson{{"Type", "CONFIG"}, {"Content", {{"Cmd", "create"}, {"Authority", login}}}}.dump());
  auto auths = ReadUntil(*c, [](const ojson& j) { return IsType(j, "AUTHORITIES"); });
  ASSERT_TRUE(auths);
  // The list that goes out to clients must not carry the token, and neither must the file, which
  // is searched below.
  EXPECT_EQ(auths->dump().find(token), std::string::npos);

  // The file is read once, without polling. This relies on the AUTHORITIES answer coming after
  // both changes are saved, the task having been sent before the login.
  ojson cfg = ojson::parse(ReadText(home.config()));
  ASSERT_EQ(cfg["Tasks"].size(), 1u) << cfg.dump();
  std::string uuid = cfg["Tasks"][0]["Uuid"];
  EXPECT_NE(uuid, "from-client");
  EXPECT_EQ(cfg["Tasks"][0]["Label"], "Pair");
  ASSERT_EQ(cfg["Authorities"].size(), 1u);
  EXPECT_EQ(cfg["Authorities"][0]["access_token"], "");  // tokens never in the file
  EXPECT_EQ(ReadText(home.config()).find(token), std::string::npos);

  // The created task runs: a file written on the left reaches the right.
  // Its first idle state may have gone by while the login was answered: a
  // PING is answered with every task's current state.
  c->Send(R"({"Type":"PING"})");
  ASSERT_TRUE(ReadUntil(*c, TaskState(uuid, 0))) << agent.output();
  { std::ofstream(fs::path(home.path) / "left" / "hello.txt") << "hello"; }
  auto copied = fs::path(home.path) / "right" / "hello.txt";
  // Waits up to 15 seconds (300 rounds of 50 ms) for the content and not just for the file to
  // exist, as a copy in progress may already be visible while still empty.
  for (int i = 0; i < 300 && ReadText(copied) != "hello"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadText(copied), "hello") << agent.output();

  // Pause: the task reports status 1 and the configuration keeps it.
  c->Send(ojson{{"Type", "CMD"}, {"Content", {{"UUID", uuid}, {"Cmd", "pause"}}}}.dump());
  // Waiting for status 1 here and for status 0 after the resume keeps the two apart: frames are
  // consumed in order, so the idle state seen later cannot be the one from before the pause.
  EXPECT_TRUE(ReadUntil(*c, TaskState(uuid, 1))) << agent.output();
  EXPECT_TRUE(PausedInConfig(home, uuid, true));
  // Resume: back to idle through a loop, and no longer paused in the file.
  c->Send(ojson{{"Type", "CMD"}, {"Content", {{"UUID", uuid}, {"Cmd", "resume"}}}}.dump());
  EXPECT_TRUE(ReadUntil(*c, TaskState(uuid, 0))) << agent.output();
  EXPECT_TRUE(PausedInConfig(home, uuid, false));

  // The journal of the task lists the patch that carried the file.
  auto patches = HttpDo(agent.port(), "GET", "/patches/" + uuid + "/0/10");
  EXPECT_EQ(patches.status, 200) << patches.body;
  auto list = ojson::parse(patches.body, nullptr, false);
  // Patches keyed by their stamps.
  ASSERT_TRUE(list.is_object()) << patches.body;
  EXPECT_FALSE(list.empty());
  EXPECT_NE(patches.body.find("hello.txt"), std::string::npos);

  // Reading on to the AUTHORITIES frame of this greeting also clears it from the socket. Otherwise
  // the wait after the login is deleted below could be met by this older list, which still holds
  // the login.
  c->Send(R"({"Type":"PING"})");
  EXPECT_TRUE(ReadUntil(*c, [](const ojson& j) { return IsType(j, "PONG"); }));
  EXPECT_TRUE(ReadUntil(*c, [](const ojson& j) { return IsType(j, "AUTHORITIES"); }));

  // Deleting the task stops its syncer (removed, status 7).
  c->Send(ojson{{"Type", "CONFIG"}, {"Content", {{"Cmd", "delete"}, {"Task", {{"Uuid", uuid}}}}}}.dump());
  EXPECT_TRUE(ReadUntil(*c, TaskState(uuid, 7))) << agent.output();
  c->Send(R"({"Type":"CONFIG","Content":{"Cmd":"delete","Authority":{"uri":"https://127.0.0.1:9"}}})");
  auto none = ReadUntil(*c, [](const ojson& j) { return IsType(j, "AUTHORITIES"); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"Type":"AUTHORITIES","Content":null})");
  cfg = ojson::parse(ReadText(home.config()));
  EXPECT_TRUE(cfg["Tasks"].is_null()) << cfg.dump();
  // empty() holds for a null as well as for an empty array, so either form of "no logins" passes,
  // while Tasks must be null.
  EXPECT_TRUE(cfg["Authorities"].empty());
  // Nothing syncs any more.
  { std::ofstream(fs::path(home.path) / "left" / "late.txt") << "late"; }
  // A file that must not appear cannot be waited for, so the test gives a syncer that was still
  // running three seconds to copy it.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(fs::path(home.path) / "right" / "late.txt"));
}

// A command of the executable with `input` on its standard input (no
// terminal: the prompts read lines), run to its end; its exit code (-1 on
// time-out) and everything it wrote.
struct CommandRun {
  // Stays -1 when the command is killed at the deadline. A normal end gives the exit code, a death
  // by signal gives 128 plus the signal number (signal 11 gives 139), and 127 means the executable
  // could not be started.
  int code = -1;
  std::string out;
};
// Runs the command in a forked child and polls for its end. Input and output go through files in
// the home folder, not pipes, so a command that writes a lot cannot block on a parent that is only
// waiting. A later call in the same home overwrites both files.
CommandRun RunWithInput(const HomeDir& home, const std::vector<std::string>& args, const std::string& input) {
  const fs::path in = fs::path(home.path) / "command.in", out = fs::path(home.path) / "command.out";
  { std::ofstream(in) << input; }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path.c_str(), 1);
    // These variables could lead the child to settings outside the test's home or to the user's
    // desktop. They are removed after the fork, so the test process keeps its own environment.
    for (const char* v : {"APPDATA", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(v);
    // Like the agent: the user's own keyring is never reached.
    if (!::getenv("TULVO_KEYRING_READY")) ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tulvo-e2e-no-bus", 1);
    // O_TRUNC drops the output of an earlier command in the same home. Standard output and
    // standard error are both duplicates of one descriptor and share its offset, so their text is
    // appended in turn and does not overwrite itself.
    int ifd = ::open(in.c_str(), O_RDONLY), ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(ifd, 0);
    ::dup2(ofd, 1);
    ::dup2(ofd, 2);
    // execv takes non-const pointers, hence the casts; the strings stay owned by kAgent and args,
    // which live until the process image is replaced. The list must end with a null pointer. If
    // execv returns, _exit ends the child at once, so that it does not go on running tests as a
    // second copy of this process.
    std::vector<char*> argv{const_cast<char*>(kAgent.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kAgent.c_str(), argv.data());
    ::_exit(127);
  }
  CommandRun r;
  auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, which keeps the loop free to
    // check the deadline.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Past 60 seconds the child is killed and then waited for without WNOHANG, so no zombie stays
    // behind. The code is left at -1, which callers see as a failure.
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Read after the child has ended on either path, so a command that hung still shows what it
  // wrote up to then.
  r.out = ReadText(out);
  return r;
}

// Uses the executable twice on one home: as the running agent and as short commands that hand
// their change to it. The socket opened beforehand shows that the agent acts on the change at
// once, and the saves that follow show that it holds the task itself.
TEST(TaskCommands, AddReachesTheRunningAgentAndTheTaskOutlivesItsNextSave) {
  HomeDir home;
  const std::string left = home.path + "/left", right = home.path + "/right";
  fs::create_directories(left);
  fs::create_directories(right);
  { std::ofstream(left + "/before.txt") << "before"; }
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  auto c = Connect(agent.port(), "/status");
  ASSERT_TRUE(c);
  c->Send(R"({"Type":"PING"})");  // answered once the session gets the broadcasts
  ASSERT_TRUE(ReadUntil(*c, [](const ojson& j) { return IsType(j, "PONG"); }));

  // One answer per line: the left URI, the right URI and an empty third answer. The resulting task
  // is checked for the direction "Bi" further down.
  CommandRun add = RunWithInput(home, {"add"}, "fs://" + left + "\nfs://" + right + "\n\n");
  ASSERT_EQ(add.code, 0) << add.out;
  EXPECT_NE(add.out.find("The agent running on localhost:" + std::to_string(agent.port()) + " took the change"), std::string::npos)
      << add.out;
  // The agent runs the task: its state reaches the clients, and what the
  // left folder held is synced.
  auto state = ReadUntil(*c, [&](const ojson& j) {
    // The uuid is not known yet, so the state is recognised by its left URI, and the uuid for the
    // later checks is taken from that state.
    return IsType(j, "STATE") && j["Content"].is_object() && j["Content"]["Config"].is_object() &&
           j["Content"]["Config"].value("LeftURI", "") == "fs://" + left;
  });
  ASSERT_TRUE(state) << agent.output();
  const std::string uuid = (*state)["Content"]["Config"]["Uuid"];
  EXPECT_EQ((*state)["Content"]["Config"]["Direction"], "Bi");
  EXPECT_FALSE(TaskInConfig(home, uuid).is_null()) << ReadText(home.config());
  for (int i = 0; i < 300 && ReadText(right + "/before.txt") != "before"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadText(right + "/before.txt"), "before") << agent.output();

  // The agent's next save keeps the task (it holds the change itself).
  auto put = HttpDo(agent.port(), "PUT", "/config", R"({"Debugging":{"ShowPanels":true}})");
  ASSERT_EQ(put.status, 200) << put.body;
  ojson cfg = ojson::parse(ReadText(home.config()));
  EXPECT_EQ(cfg["Debugging"]["ShowPanels"], true);
  EXPECT_FALSE(TaskInConfig(home, uuid).is_null()) << cfg.dump();

  // A URI the endpoint factory cannot build: refused with its text, exit 1,
  // nothing sent and nothing written.
  const std::string before = ReadText(home.config());
  // The settings file is compared as a whole before and after, so even a rewrite that changed only
  // its layout would show.
  CommandRun bad = RunWithInput(home, {"add"}, "nope\nfs://" + right + "\n\n");
  EXPECT_EQ(bad.code, 1) << bad.out;
  EXPECT_NE(bad.out.find("cannot add task: left endpoint: endpoint URI \"nope\" has no scheme (use fs:///path or db://)"),
            std::string::npos)
      << bad.out;
  EXPECT_EQ(ReadText(home.config()), before);

  // Delete through the agent too: the syncer stops and removes the task.
  CommandRun del = RunWithInput(home, {"delete"}, "1\n");
  ASSERT_EQ(del.code, 0) << del.out;
  EXPECT_TRUE(ReadUntil(*c, TaskState(uuid, 7))) << agent.output();
  EXPECT_TRUE(TaskInConfig(home, uuid).is_null()) << ReadText(home.config());
}

// A task configured before the agent starts, with a right folder that does
// not exist yet; the client is connected and greeted.
struct TaskWithMissingFolder {
  // The order of the members matters. The paths are built from home.path, so home must come first,
  // and destruction runs in reverse: the client goes first, then the agent, then the home folder
  // it works in.
  HomeDir home;
  std::string left = home.path + "/left", right = home.path + "/right", uuid = "task-missing-right";
  std::optional<RunningAgent> agent;
  std::unique_ptr<WsClient> c;
  // The ASSERT macros cannot be used in a constructor, so a failed start leaves c null. Tests must
  // check c before they call Command or StateNow, which use it unchecked.
  TaskWithMissingFolder() {
    fs::create_directories(left);
    fs::create_directories(home.data());
    { std::ofstream(left + "/kept.txt") << "kept"; }
    ojson task = {{"Uuid", uuid}, {"Label", "Missing"}, {"LeftURI", "fs://" + left}, {"RightURI", "fs://" + right},
                  {"Direction", "Bi"}, {"Realtime", true}};
    // Must be complete before the agent is constructed below, because the task is meant to be
    // found at start-up.
    std::ofstream(home.config()) << ojson{{"Tasks", ojson::array({task})}}.dump();
    agent.emplace(home);
    if (agent->port() != 0) c = Connect(agent->port(), "/status");
  }
  void Command(const std::string& cmd) { c->Send(ojson{{"Type", "CMD"}, {"Content", {{"UUID", uuid}, {"Cmd", cmd}}}}.dump()); }
  // The PING makes the agent send the current state again, in case it was reported before the
  // client connected. States other than error (4) and idle (0) are passed over, so the result is
  // where the task has settled, or nothing if neither arrives.
  std::optional<ojson> StateNow() {
    c->Send(R"({"Type":"PING"})");
    return ReadUntil(*c, [&](const ojson& j) { return TaskState(uuid, 4)(j) || TaskState(uuid, 0)(j); });
  }
};

// The same command is sent twice, before and after the folder is created, so the only difference
// between staying in error and recovering is the folder itself.
TEST(TaskRecovery, ATaskInErrorComesBackOnceItsFolderExists) {
  TaskWithMissingFolder t;
  ASSERT_TRUE(t.c) << t.agent->output();
  auto first = t.StateNow();
  // The optional is tested first, so a timeout fails the assertion and is not dereferenced,
  // neither here nor in the message.
  ASSERT_TRUE(first && TaskState(t.uuid, 4)(*first)) << (first ? first->dump() : "") << t.agent->output();
  // Still missing: "loop" leaves the task in error.
  t.Command("loop");
  ASSERT_TRUE(ReadUntil(*t.c, TaskState(t.uuid, 4))) << t.agent->output();

  fs::create_directories(t.right);
  t.Command("loop");
  EXPECT_TRUE(ReadUntil(*t.c, TaskState(t.uuid, 0))) << t.agent->output();
  for (int i = 0; i < 300 && ReadText(t.right + "/kept.txt") != "kept"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadText(t.right + "/kept.txt"), "kept") << t.agent->output();
}

// Covers a restart from error and a restart from idle. In both, status 5 is awaited before status
// 0, so an idle state sent before the command cannot pass for the result of the restart.
TEST(TaskRecovery, ARestartedTaskReachesItsNextState) {
  TaskWithMissingFolder t;
  ASSERT_TRUE(t.c) << t.agent->output();
  fs::create_directories(t.right);
  // Restarted while in error: the task goes through "restarting" and is
  // started again, now with both folders.
  t.Command("restart");
  ASSERT_TRUE(ReadUntil(*t.c, TaskState(t.uuid, 5))) << t.agent->output();
  EXPECT_TRUE(ReadUntil(*t.c, TaskState(t.uuid, 0))) << t.agent->output();
  // Restarted while running: it ends idle again, and still syncs.
  t.Command("restart");
  ASSERT_TRUE(ReadUntil(*t.c, TaskState(t.uuid, 5))) << t.agent->output();
  EXPECT_TRUE(ReadUntil(*t.c, TaskState(t.uuid, 0))) << t.agent->output();
  { std::ofstream(t.left + "/after.txt") << "after"; }
  // Reaching idle does not prove that the restarted task still watches its folders, so a file
  // written afterwards has to arrive without any further command.
  for (int i = 0; i < 300 && ReadText(t.right + "/after.txt") != "after"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadText(t.right + "/after.txt"), "after") << t.agent->output();
}

// The statistics of both sides as the clients see them, "files/folders".
std::string SideCounts(const ojson& state) {
  // A side without statistics reads "none" and a missing count reads -1, so neither can be
  // mistaken for an empty folder. With 10 files and 2 folders on both sides the result is "10/2
  // 10/2". The state must have an object as its Content, which callers check first.
  auto side = [&](const char* key) -> std::string {
    const ojson& c = state["Content"];
    if (!c.contains(key) || !c[key].is_object() || !c[key]["Stats"].is_object()) return "none";
    return std::to_string(c[key]["Stats"].value("Files", -1)) + "/" + std::to_string(c[key]["Stats"].value("Folders", -1));
  };
  return side("LeftInfo") + " " + side("RightInfo");
}

TEST(TaskStatistics, BothSidesCountTheUsersFilesAndFoldersAfterASync) {
  HomeDir home;
  const std::string left = home.path + "/left", right = home.path + "/right";
  // 24 folders (4 with 5 each) and 200 files.
  for (int i = 0; i < 4; ++i) {
    // 4 outer folders plus 4 times 5 inner ones make the 24; the task's root folder is not part of
    // the count.
    for (int j = 0; j < 5; ++j) fs::create_directories(left + "/f" + std::to_string(i) + "/s" + std::to_string(j));
  }
  for (int n = 0; n < 200; ++n) {
    // Because 4 and 5 have no common factor, the 200 files spread evenly, 10 into each of the 20
    // inner folders: number 7 goes to f3/s2. The folders must exist already, since ofstream does
    // not create them.
    std::ofstream(left + "/f" + std::to_string(n % 4) + "/s" + std::to_string(n % 5) + "/file" + std::to_string(n) + ".txt") << n;
  }
  fs::create_directories(right);
  fs::create_directories(home.data());
  ojson task = {{"Uuid", "task-counted"}, {"Label", "Counted"}, {"LeftURI", "fs://" + left}, {"RightURI", "fs://" + right},
                {"Direction", "Bi"}, {"Realtime", true}};
  std::ofstream(home.config()) << ojson{{"Tasks", ojson::array({task})}}.dump();
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  auto c = Connect(agent.port(), "/status");
  ASSERT_TRUE(c);
  std::string last;
  // Counts are taken from idle states only, as those sent during the sync may still be partial.
  // The last one seen is kept for the failure message.
  auto counted = [&](const ojson& j) {
    if (!TaskState("task-counted", 0)(j)) return false;
    last = SideCounts(j);
    return last == "200/24 200/24";
  };
  c->Send(R"({"Type":"PING"})");
  EXPECT_TRUE(ReadUntil(*c, counted, 30s)) << last << "\n" << agent.output();
}

// A task of two folders configured before the agent starts; the agent can
// be stopped and started again on the same home.
struct FolderPair {
  // Declared first because the paths below are built from it, and destroyed last, after the client
  // and the agent.
  HomeDir home;
  const std::string left = home.path + "/left", right = home.path + "/right", uuid = "task-pair";
  std::optional<RunningAgent> agent;
  std::unique_ptr<WsClient> c;
  // Writes the settings but does not start the agent, so a test can fill both folders first and
  // have its files found by the first sync.
  FolderPair(const std::string& direction, bool realtime) {
    fs::create_directories(left);
    fs::create_directories(right);
    fs::create_directories(home.data());
    ojson task = {{"Uuid", uuid}, {"Label", "Pair"}, {"LeftURI", "fs://" + left}, {"RightURI", "fs://" + right},
                  {"Direction", direction}, {"Realtime", realtime}};
    std::ofstream(home.config()) << ojson{{"Tasks", ojson::array({task})}}.dump();
  }
  // Creates missing parent folders, so tests can name nested files directly. An existing file is
  // replaced.
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // May be called again after Stop: emplace destroys the old agent object before it builds the new
  // one on the same home. The PING fetches states that were reported before the client connected.
  // False means no port or no connection.
  bool Start() {
    agent.emplace(home);
    if (agent->port() == 0) return false;
    c = Connect(agent->port(), "/status");
    if (c) c->Send(R"({"Type":"PING"})");
    return c != nullptr;
  }
  // Closes the client, asks the agent to end with SIGTERM and returns its exit code. The agent
  // object is kept, so its output can still be printed until the next Start.
  int Stop() {
    c.reset();
    ::kill(agent->pid(), SIGTERM);
    return agent->WaitExit(30s);
  }
  void Command(const std::string& cmd) { c->Send(ojson{{"Type", "CMD"}, {"Content", {{"UUID", uuid}, {"Cmd", cmd}}}}.dump()); }
  // Waits for the task to rest idle ("Idle" its last status) with these
  // counts; what it last showed otherwise.
  std::string Rests(const std::string& want, std::chrono::seconds limit = 30s) {
    // On success the function returns the wanted text itself, so EXPECT_EQ passes; on a timeout it
    // returns the last idle-status counts, and the comparison prints both. "no state" means that
    // no state with status 0 arrived at all.
    std::string last = "no state";
    auto resting = [&](const ojson& j) {
      if (!TaskState(uuid, 0)(j)) return false;
      const ojson& st = j["Content"];
      // Status 0 alone is not enough, because the last process status may still name a step of the
      // sync. Counts seen at that point are noted with that status for the message but do not end
      // the wait.
      const bool idle = st["LastProcessStatus"].is_object() && st["LastProcessStatus"].value("StatusString", "") == "Idle";
      last = SideCounts(j) + (idle ? "" : " (" + st["LastProcessStatus"].dump() + ")");
      return idle && SideCounts(j) == want;
    };
    return ReadUntil(*c, resting, limit) ? want : last;
  }
};

// The task is not realtime, so changes on disk are picked up by the "loop" command or by a start,
// and each count can be tied to one sync.
TEST(TaskStatistics, TwoWayCountsFollowEverySync) {
  FolderPair t("Bi", false);
  for (int i = 0; i < 6; ++i) FolderPair::Write(t.left + "/a/l" + std::to_string(i) + ".txt", "left " + std::to_string(i));
  for (int i = 0; i < 4; ++i) FolderPair::Write(t.right + "/b/r" + std::to_string(i) + ".txt", "right " + std::to_string(i));
  ASSERT_TRUE(t.Start());
  // 6 files from the left and 4 from the right make 10, in the folders a and b.
  EXPECT_EQ(t.Rests("10/2 10/2"), "10/2 10/2") << t.agent->output();

  // Deleted outside on one side: the loop deletes them on the other.
  fs::remove(t.left + "/a/l0.txt");
  fs::remove(t.left + "/a/l1.txt");
  fs::remove(t.right + "/b/r0.txt");
  t.Command("loop");
  // Two files deleted on the left and one on the right leave 7 of 10. An older idle state still
  // showing 10 does not match and is read past. The emptied places do not remove a folder, as a
  // and b still hold files.
  EXPECT_EQ(t.Rests("7/2 7/2"), "7/2 7/2") << t.agent->output();

  // The same file added on both sides: the loop has nothing to do.
  FolderPair::Write(t.left + "/same.txt", "same");
  FolderPair::Write(t.right + "/same.txt", "same");
  t.Command("loop");
  // The file exists on both sides with equal content, so it adds one to each side: 7 becomes 8,
  // and the folders stay at 2.
  EXPECT_EQ(t.Rests("8/2 8/2"), "8/2 8/2") << t.agent->output();

  // Changed while the agent was stopped: its first sync counts them.
  ASSERT_EQ(t.Stop(), 0) << t.agent->output();
  FolderPair::Write(t.left + "/c/new.txt", "new");
  fs::remove(t.right + "/b/r1.txt");
  ASSERT_TRUE(t.Start());
  // One file added and one deleted keep the files at 8, while the new folder c raises the folders
  // from 2 to 3.
  EXPECT_EQ(t.Rests("8/3 8/3"), "8/3 8/3") << t.agent->output();
}

// A realtime task gets no command here, so the third file can be counted only if the watched
// changes themselves update the statistics. Files lie directly in the roots, hence 0 folders.
TEST(TaskStatistics, WatchedChangesThatNeedNoOperationAreCounted) {
  FolderPair t("Bi", true);
  FolderPair::Write(t.left + "/a.txt", "a");
  FolderPair::Write(t.left + "/b.txt", "b");
  ASSERT_TRUE(t.Start());
  EXPECT_EQ(t.Rests("2/0 2/0"), "2/0 2/0") << t.agent->output();
  FolderPair::Write(t.left + "/same.txt", "same");
  FolderPair::Write(t.right + "/same.txt", "same");
  EXPECT_EQ(t.Rests("3/0 3/0"), "3/0 3/0") << t.agent->output();
}

TEST(TaskStatistics, ASideShowsWhatItHeldBeforeItsFirstSyncEnds) {
  FolderPair t("Bi", false);
  // 300 files in 3 folders on the left and 200 in 2 on the right, with no name in common, so the
  // merged result is exactly the sum: 500 files in 5 folders.
  for (int i = 0; i < 300; ++i) FolderPair::Write(t.left + "/l" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", "left");
  for (int i = 0; i < 200; ++i) FolderPair::Write(t.right + "/r" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt", "right");
  ASSERT_TRUE(t.Start());
  // The first counts each side shows are its own, read before the sync.
  std::string firstLeft, firstRight, last;
  // Accepts states of any status, unlike Rests, because the counts of interest come before the
  // task is idle.
  auto synced = [&](const ojson& j) {
    if (!IsType(j, "STATE") || !j["Content"].is_object() || !j["Content"]["Config"].is_object() ||
        j["Content"]["Config"].value("Uuid", "") != t.uuid) {
      return false;
    }
    last = SideCounts(j);
    // Splits the text at its single space. From "300/3 none" the left part is recorded and the
    // right one is left for a later state; once recorded, a side's first value is not replaced.
    const std::string l = last.substr(0, last.find(' ')), r = last.substr(last.find(' ') + 1);
    if (firstLeft.empty() && l != "none") firstLeft = l;
    if (firstRight.empty() && r != "none") firstRight = r;
    return last == "500/5 500/5";
  };
  ASSERT_TRUE(ReadUntil(*t.c, synced, 60s)) << last << "\n" << t.agent->output();
  EXPECT_EQ(firstLeft, "300/3");
  EXPECT_EQ(firstRight, "200/2");
}

TEST(ControlServer, LogSocketReplaysThenStreams) {
  HomeDir home;
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  auto logs = Connect(agent.port(), "/logs");
  ASSERT_TRUE(logs);
  // The replay holds the agent's start-up lines.
  bool sawStart = false;
  // Reads until the start-up line is found or no line comes within 3 seconds. The line must name
  // this agent's port.
  while (auto line = logs->Read(3s)) {
    if (line->find("Starting HttpServer on localhost:" + std::to_string(agent.port())) != std::string::npos) {
      sawStart = true;
      break;
    }
  }
  EXPECT_TRUE(sawStart);
  // A live line: browsing a folder logs one.
  auto r = HttpDo(agent.port(), "POST", "/tree", ojson{{"EndpointURI", "fs://"}, {"Path", home.path}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  bool sawBrowse = false;
  // The replay may hold many lines, so the loop skips those that lack either the action or this
  // test's folder.
  while (auto line = logs->Read()) {
    if (line->find("Browsing ") != std::string::npos && line->find(home.path) != std::string::npos) {
      sawBrowse = true;
      break;
    }
  }
  EXPECT_TRUE(sawBrowse);
}

// Agents are all built first and then started in a loop of their own, so their starts overlap and
// they compete for the same range of ports. The homes are declared before the agents and therefore
// outlive them.
TEST(ControlServer, AgentsStartedTogetherEachGetAControlPortOfTheirOwn) {
  constexpr int kAgents = 3;
  std::vector<std::unique_ptr<HomeDir>> homes;
  std::vector<std::unique_ptr<tulvo::testutil::AgentProcess>> agents;
  for (int i = 0; i < kAgents; ++i) {
    homes.push_back(std::make_unique<HomeDir>());
    agents.push_back(std::make_unique<tulvo::testutil::AgentProcess>(tulvo::testutil::AgentProcess::Options{
        .executable = kAgent, .home = homes.back()->path, .output = fs::path(homes.back()->path) / "agent.out", .privateKeyringOnly = true}));
  }
  for (auto& a : agents) a->Start();
  std::set<uint16_t> ports;
  const std::regex started("Starting HttpServer on localhost:([0-9]+)");
  for (int i = 0; i < kAgents; ++i) {
    uint16_t port = 0;
    // The pause is the step of the loop, so it runs between looks at the output. Each agent has
    // its own 30 seconds, and a reported start failure ends the test at once.
    for (auto end = std::chrono::steady_clock::now() + 30s; port == 0 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      std::string out = agents[i]->Output();
      ASSERT_EQ(out.find("Cannot start server"), std::string::npos) << out;
      std::smatch m;
      if (std::regex_search(out, m, started)) port = static_cast<uint16_t>(std::stoi(m[1]));
    }
    ASSERT_NE(port, 0) << agents[i]->Output();
    // The allowed range has both ends included, which leaves 31 ports for the 3 agents.
    EXPECT_GE(port, 3636);
    EXPECT_LE(port, 3666);
    // The port is this agent's: its settings name its own home.
    auto conf = HttpDo(port, "GET", "/config");
    EXPECT_EQ(conf.status, 200);
    EXPECT_NE(conf.body.find(homes[i]->path), std::string::npos) << conf.body;
    ports.insert(port);
  }
  // A set drops duplicates, so two agents that reported the same port would leave fewer than 3
  // entries.
  EXPECT_EQ(ports.size(), size_t(kAgents));
  for (auto& a : agents) EXPECT_EQ(a->Interrupt(10s), 0);
}

TEST(ControlServer, HostOriginAndFallbackRules) {
  HomeDir home;
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  uint16_t port = agent.port();
  // Reaches the same server on the same port, but with the loopback address as the Host in place
  // of localhost. The name alone must make the agent refuse.
  auto bad = HttpDo(port, "GET", "/config", "", {}, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "Bad Host");
  auto page = HttpDo(port, "GET", "/unknown");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Tulvo Sync</title>"), std::string::npos);
  EXPECT_EQ(HttpDo(port, "GET", "/").body, page.body);
  auto index = HttpDo(port, "GET", "/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.Header("Location"), "/");

  std::string err;
  // A foreign Origin is declined on both sockets, while the agent's own localhost address with its
  // port is accepted. The same foreign Origin on a PUT of the settings gives 403.
  EXPECT_FALSE(WsClient::Connect(port, "/status", {{"Origin", "http://evil.example"}}, &err));
  EXPECT_NE(err.find("declined"), std::string::npos) << err;
  EXPECT_FALSE(WsClient::Connect(port, "/logs", {{"Origin", "http://evil.example"}}, &err));
  EXPECT_TRUE(WsClient::Connect(port, "/status", {{"Origin", "http://localhost:" + std::to_string(port)}}, &err)) << err;
  EXPECT_EQ(HttpDo(port, "PUT", "/config", "{}", {{"Origin", "http://evil.example"}}).status, 403);
}

TEST(ControlServer, FolderRoutesListAndCreate) {
  HomeDir home;
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  fs::path root = fs::path(home.path) / "browse";
  fs::create_directories(root / "photos");
  fs::create_directories(root / ".cache");
  std::ofstream(root / "notes.txt") << "notes";
  std::ofstream(root / ".dovra") << "id";
  std::ofstream(root / ".hidden") << "h";

  auto ls = HttpDo(agent.port(), "POST", "/tree", ojson{{"EndpointURI", "fs://"}, {"Path", root.string()}}.dump());
  ASSERT_EQ(ls.status, 200) << ls.body;
  ojson j = ojson::parse(ls.body);
  std::set<std::string> names;
  for (const auto& c : j["Children"]) {
    std::vector<std::string> keys;
    for (auto& [k, v] : c.items()) keys.push_back(k);
    // The comparison is between vectors, so each child must have exactly these keys, and in this
    // order.
    EXPECT_EQ(keys, (std::vector<std::string>{"Etag", "MTime", "MetaStore", "Path", "Size", "Type", "Uuid"}));
    names.insert(fs::path(c["Path"].get<std::string>()).filename().string() + ":" + c["Type"].get<std::string>());
  }
  // Each name is joined with its type. The three entries that begin with a dot, one folder and two
  // files, exist on disk and must be absent from the listing.
  EXPECT_EQ(names, (std::set<std::string>{"notes.txt:LEAF", "photos:COLLECTION"}));

  auto mk = HttpDo(agent.port(), "PUT", "/tree", ojson{{"EndpointURI", "fs://"}, {"Path", (root / "new").string()}}.dump());
  ASSERT_EQ(mk.status, 200) << mk.body;
  EXPECT_TRUE(fs::is_directory(root / "new"));

  // Endpoints that cannot be built are errors, never a stop of the agent.
  for (const std::string uri : {"router:///personal/me", "s3://host/bucket", "nope", "https://me@files.example.com/x"}) {
    auto r = HttpDo(agent.port(), "POST", "/tree", ojson{{"EndpointURI", uri}, {"Path", "/"}}.dump());
    EXPECT_EQ(r.status, 500) << uri << " " << r.body;
    EXPECT_TRUE(ojson::parse(r.body, nullptr, false).contains("error")) << r.body;
  }
  auto pat = HttpDo(agent.port(), "GET", "/patches/no-such-task/0/10");
  EXPECT_EQ(pat.status, 500);
  EXPECT_EQ(ojson::parse(pat.body)["error"], "cannot load store");
  EXPECT_TRUE(agent.Alive());
}

TEST(ControlServer, BadInputsNeverStopTheAgent) {
  HomeDir home;
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  auto c = Connect(agent.port(), "/status");
  ASSERT_TRUE(c);
  // Covers broken JSON, valid JSON that is not an object, unknown types and commands, Content of
  // the wrong kind, and a task whose endpoints cannot be built.
  const std::string frames[] = {
      "{", "[]", "null", "42", R"({"Type":7})", R"({"Type":"NOPE"})", R"({"Type":"CMD","Content":[1]})",
      R"({"Type":"CMD","Content":{"Cmd":"blow-up"}})", R"({"Type":"CONFIG","Content":{"Cmd":"create","Task":{"LeftURI":"router:///x","RightURI":"zzz"}}})",
      R"({"Type":"CONFIG","Content":{"Cmd":"create","Authority":"x"}})", R"({"Type":"UPDATE","Content":{"Package":3}})",
      R"({"Type":"STATE","Content":{"Status":"bad"}})", R"({"Type":"SERVICE","Content":42})",
  };
  // Each bad frame is followed by a PING on the same socket. The PONG shows that the session
  // outlived the frame, and the failure message names the frame that broke it.
  for (const auto& f : frames) {
    c->Send(f);
    c->Send(R"({"Type":"PING"})");
    std::optional<std::string> m;
    do {
      // Passes over other answers, including the rest of the previous greeting, and stops when
      // nothing more arrives.
      m = c->Read();
    } while (m && TypeOf(m) != "PONG");
    ASSERT_EQ(TypeOf(m), "PONG") << f;
  }
  // None of the frames may have created a task. Empty text is read as an empty object, and a
  // missing Tasks entry counts as null.
  EXPECT_TRUE(ojson::parse(ReadText(home.config()).empty() ? "{}" : ReadText(home.config())).value("Tasks", ojson()).is_null());
  // An oversized frame ends that session only.
  c->Send(R"({"Type":"PING","Content":")" + std::string(2 << 20, 'x') + "\"}");
  EXPECT_TRUE(c->WaitClosed());
  auto again = Connect(agent.port(), "/status");
  ASSERT_TRUE(again);
  again->Send(R"({"Type":"PING"})");
  EXPECT_EQ(TypeOf(again->Read()), "PONG");
  EXPECT_TRUE(agent.Alive());
}

TEST(ControlServer, ExitCommandStopsTheAgent) {
  HomeDir home;
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  auto c = Connect(agent.port(), "/status");
  ASSERT_TRUE(c);
  c->Send(R"({"Type":"CMD","Content":{"Cmd":"exit"}})");
  EXPECT_EQ(agent.WaitExit(20s), 0) << agent.output();
  // The client's socket must be closed as well, and not left open after the process has ended with
  // code 0.
  EXPECT_TRUE(c->WaitClosed());
}


// The next UPDATE status of the given kind ("CheckStatus" or "ApplyStatus"),
// with every status before it.
std::vector<ojson> UpdateStatusesUntilFinal(WsClient& c, const std::string& key) {
  // Collects the Content of UPDATE frames that carry the key, up to and including the first value
  // other than "checking" or "downloading". Stops after 200 frames or 20 seconds of silence, so
  // the result may be empty or lack a final status; callers check its size before using it.
  std::vector<ojson> out;
  for (int i = 0; i < 200; ++i) {
    auto frame = c.Read(20s);
    if (!frame) break;
    ojson m = ojson::parse(*frame, nullptr, false);
    if (!m.is_object() || m.value("Type", "") != "UPDATE" || !m["Content"].contains(key)) continue;
    out.push_back(m["Content"]);
    std::string s = m["Content"][key];
    if (s != "checking" && s != "downloading") break;
  }
  return out;
}

TEST(ControlServer, UpdatesAreCheckedAndVerifiedOverTheStatusSocket) {
  using tulvo::testutil::Base64;
  using tulvo::testutil::Keys;
  using tulvo::testutil::Sha256;
  const std::string binary(256 * 1024, 'B');
  // The checksum is taken from the real binary in each case, and only the signature follows
  // signedContent. A package signed for "other" therefore has a matching checksum and a genuine
  // signature, but one made for different content.
  auto package = [&](const std::string& version, const std::string& url, const std::string& signedContent) {
    std::string digest = Sha256(binary);
    return ojson{{"PackageName", "TulvoSync"}, {"Version", version}, {"BinaryURL", url},
                 {"BinaryChecksum", Base64(digest)}, {"BinarySignature", Base64(Keys().Sign(Sha256(signedContent)))}};
  };
  // The handler captures base by reference, because the address is known only once the server
  // exists. It is filled in right after, before the agent learns of the server and can send a
  // request.
  std::string base;
  tulvo::testing::HttpFake server([&](const tulvo::testing::FakeRequest& r) -> tulvo::testing::FakeAnswer {
    if (r.method == "POST") {
      ojson list = ojson::array({package("99.0.0", base + "/bin/good", binary), package("0.0.1", base + "/bin/good", binary)});
      return {200, ojson{{"AvailableBinaries", list}}.dump()};
    }
    if (r.target == "/bin/good") return {200, binary};
    return {404, "no such file"};
  });
  base = server.URL();

  HomeDir home;
  // No check of its own at start: one running when the test asks would take
  // the test's request in its place, and its first status may have gone out
  // before the test's client connected.
  fs::create_directories(home.data());
  std::ofstream(home.config()) << ojson{{"Updates", {{"Frequency", ""}}}}.dump();
  RunningAgent agent(home);
  ASSERT_NE(agent.port(), 0) << agent.output();
  std::string own = "http://localhost:" + std::to_string(agent.port());
  ojson updates = {{"Updates", {{"Frequency", ""}, {"UpdateChannel", "stable"}, {"UpdateUrl", base}, {"UpdatePublicKey", Keys().pem}}}};
  // The update settings need the agent's own Origin: without one the PUT is refused, though other
  // settings are accepted that way. The same body with the Origin then goes through.
  EXPECT_EQ(HttpDo(agent.port(), "PUT", "/config", updates.dump()).status, 403);
  auto put = HttpDo(agent.port(), "PUT", "/config", updates.dump(), {{"Origin", own}});
  ASSERT_EQ(put.status, 200) << put.body;

  auto c = Connect(agent.port(), "/status");
  ASSERT_TRUE(c);
  c->Send(R"({"Type":"UPDATE","Content":{"Check":true}})");
  auto check = UpdateStatusesUntilFinal(*c, "CheckStatus");
  // Exactly two statuses: one when the check starts and one with its result.
  ASSERT_EQ(check.size(), 2u) << agent.output();
  EXPECT_EQ(check[0]["CheckStatus"], "checking");
  EXPECT_EQ(check[1]["CheckStatus"], "available");
  ASSERT_EQ(check[1]["Binaries"].size(), 1u);  // the older package is not offered
  EXPECT_EQ(check[1]["Binaries"][0]["Version"], "99.0.0");

  struct Case {
    const char* name;
    ojson pkg;
    std::string final;
    std::string error;
  };
  // The last three each fail at a different point: the signature, the download and the version.
  // The older package is sent directly here, because the check above does not offer it.
  const std::vector<Case> cases = {
      {"verified", package("99.0.0", base + "/bin/good", binary), "done", ""},
      {"signed for other content", package("99.0.0", base + "/bin/good", "other"), "error", "crypto/rsa: verification error"},
      {"missing download", package("99.0.0", base + "/bin/none", binary), "error", "error while downloading binary: no such file (status 404)"},
      {"older version", package("0.0.1", base + "/bin/good", binary), "error", "refusing to install version 0.0.1"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Dry runs: the agent under test must keep its own executable.
    c->Send(ojson{{"Type", "UPDATE"}, {"Content", {{"Package", cs.pkg}, {"DryRun", true}}}}.dump());
    auto st = UpdateStatusesUntilFinal(*c, "ApplyStatus");
    ASSERT_FALSE(st.empty()) << agent.output();
    EXPECT_EQ(st.back()["ApplyStatus"], cs.final);
    // Compares the beginning only, so a message may go on with details. For the verified package
    // the expected text is empty, and the status decides.
    EXPECT_TRUE(st.back()["Error"].get<std::string>().starts_with(cs.error)) << st.back()["Error"];
    if (cs.final == "done") {
      EXPECT_GE(st.size(), 2u);  // progress came first
      EXPECT_EQ(st.front()["ApplyStatus"], "downloading");
    }
  }
  EXPECT_TRUE(agent.Alive());
}

}  // namespace

namespace {

// User plus system CPU time of a process so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
  // The second field holds the program name in parentheses and may itself contain spaces or
  // brackets. Searching for the last ")" and skipping two characters lands on field 3, whatever
  // the name is.
  std::string stat = tulvo::testutil::ReadText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Counting starts at 3 to match the field numbers of the proc manual, where 14 is user time and
  // 15 is system time, both in clock ticks.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  // Multiplies before dividing to keep fractions of a second: 150 ticks at 100 ticks per second
  // give 1500 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Opens a connection and sends nothing on it. The caller owns the descriptor and must close it; -1
// means that the socket or the connection failed. The kernel can complete a connection that the
// agent has not accepted yet, so more can be held than the agent has descriptors for.
int HoldConnection(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(ControlServer, ConnectionsBeyondTheOpenFileLimitNeitherSpinNorStopTheSync) {
  HomeDir home;
  const fs::path left = fs::path(home.path) / "L", right = fs::path(home.path) / "R";
  fs::create_directories(left);
  fs::create_directories(right);
  fs::create_directories(home.data());
  ojson task = {{"Uuid", "held-task"}, {"Label", "held"}, {"LeftURI", "fs://" + left.string()}, {"RightURI", "fs://" + right.string()},
                {"Direction", "Right"}, {"Realtime", true}};
  std::ofstream(home.config()) << ojson{{"Tasks", ojson::array({task})}, {"Authorities", ojson::array()}}.dump();
  // The second argument is the agent's limit on open files, well below the 400 connections tried
  // below.
  RunningAgent agent(home, 256);
  ASSERT_NE(agent.port(), 0) << agent.output();
  // The agent's own file in the right folder shows that the task is at work before the descriptors
  // are used up.
  ASSERT_TRUE(tulvo::testutil::WaitFor([&] { return fs::exists(right / ".dovra"); }, 30s)) << agent.output();

  std::vector<int> held;
  for (int i = 0; i < 400; ++i) {
    int fd = HoldConnection(agent.port());
    if (fd >= 0) held.push_back(fd);
  }
  // At least 300 connections are more than the 256 files the agent may open, so it must run out.
  ASSERT_GE(held.size(), 300u);
  // Waiting for the message makes sure that the CPU time below is measured while the agent is out
  // of descriptors.
  ASSERT_TRUE(tulvo::testutil::WaitFor([&] { return agent.output().find("cannot accept connections") != std::string::npos; }, 20s)) << agent.output();
  tulvo::testutil::WriteText(left / "during.txt", "written while the descriptors ran out");
  const auto cpu0 = CpuTime(agent.pid());
  std::this_thread::sleep_for(3s);
  const auto busy = CpuTime(agent.pid()) - cpu0;
  // 1500 ms over 3 seconds is half of one core. A loop that retried the failing accept without a
  // pause would come close to the full 3000 ms.
  EXPECT_LT(busy, 1500ms) << "CPU time over 3 s while the connections are held";
  for (int fd : held) ::close(fd);

  // Closing the held connections frees descriptors, and the agent must then answer requests again
  // without a restart. The file written during the shortage must arrive as well.
  EXPECT_TRUE(tulvo::testutil::WaitFor([&] { return HttpDo(agent.port(), "GET", "/config").status == 200; }, 30s)) << agent.output();
  EXPECT_TRUE(tulvo::testutil::WaitFor([&] { return tulvo::testutil::ReadText(right / "during.txt") == "written while the descriptors ran out"; }, 60s))
      << agent.output();
  const std::string out = agent.output();
  size_t failures = 0;
  // Counts the occurrences by searching on from one character past each hit. One is expected: the
  // shortage is reported once, not for each failed attempt.
  for (size_t at = out.find("cannot accept connections"); at != std::string::npos; at = out.find("cannot accept connections", at + 1)) ++failures;
  EXPECT_EQ(failures, 1u) << out;
}

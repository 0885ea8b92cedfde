/*
 * Drives the command layer in-process, with a pipe as the terminal, a temporary folder as the data
 * folder and a fake runner in place of systemctl. The task tests feed answers through Input, run a
 * command on a loaded configuration and then check the error text, the tasks in memory and
 * config.json on disk. RunningAgent adds a live control server over its own configuration, so the
 * same commands can be seen to send their change there instead of writing the file. The other
 * tests cover the command tree with its generated pages, the service actions, captures and the
 * self-test's failure path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/boltdb/boltdb.h"
#include "docs/docs.h"
#include "platform/datadir.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/control/http_server.h"
#include "tests/testutil/files.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::agent;

namespace {

using TempDir = ::tulvo::testutil::TempDir;

// Feeds `input` to a command as its terminal-less standard input.
struct Input {
  // Read and write ends of the pipe. The write end is closed in the constructor, so the destructor
  // has only the read end and the output descriptor left to close.
  int in[2];
  int out;
  // The whole text is written before anything reads it, so it must fit in the pipe's buffer or the
  // write would block for good. Closing the write end afterwards makes a command that asks for
  // more answers than given see the end of input instead of hanging.
  explicit Input(std::string_view text) {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(in[1]);
    // The prompts' output goes nowhere; the tests look at results and error texts only.
    out = ::open("/dev/null", O_WRONLY);
  }
  ~Input() {
    ::close(in[0]);
    ::close(out);
  }
  // Hands out the raw descriptors, which this object still owns, so the Input must outlive the
  // command that reads from it.
  platform::PromptIO io() const { return {in[0], out}; }
};

config::Task Task(std::string uuid, std::string dir = "Right") {
  config::Task t;
  t.Uuid = uuid;
  t.Label = "L" + uuid;
  t.LeftURI = "fs:///" + uuid + "-l";
  t.RightURI = "fs:///" + uuid + "-r";
  t.Direction = std::move(dir);
  t.Realtime = true;
  return t;
}

// Reduces a configuration to its uuids in list order, for comparing order in one expectation.
std::vector<std::string> Uuids(const config::Global& g) {
  std::vector<std::string> out;
  for (const auto& t : g.Tasks()) out.push_back(t.Uuid);
  return out;
}

}  // namespace

// Answers come one per line: left URI, right URI, direction. "3" picks "Right" and an empty line
// takes the default "Bi". Both additions go through the same configuration, and the result is read
// from a second load, so it proves what reached the disk.
TEST(TaskCommands, AddAppendsATwoEndpointTaskWithANewUuid) {
  TempDir d, folders;
  for (const char* f : {"left", "right", "x"}) fs::create_directories(folders.Join(f));
  const std::string left = "fs://" + folders.Join("left"), right = "fs://" + folders.Join("right");
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  {
    Input in(left + "\n" + right + "\n3\n");
    ASSERT_OK(cmd::RunAdd(*g, in.io()));
  }
  {
    Input in("fs://" + folders.Join("x") + "\ndb://\n\n");
    ASSERT_OK(cmd::RunAdd(*g, in.io()));
  }
  auto back = config::Global::Load(d.path(), {[] { return false; }});
  auto tasks = back->Tasks();
  // Fatal on a mismatch, because the lines below index both tasks.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].LeftURI, left);
  EXPECT_EQ(tasks[0].RightURI, right);
  EXPECT_EQ(tasks[0].Direction, "Right");
  EXPECT_EQ(tasks[1].Direction, "Bi");
  EXPECT_EQ(tasks[0].Label, "");
  EXPECT_FALSE(tasks[0].Realtime);
  // 36 characters is the length of a uuid in its hyphenated text form.
  EXPECT_EQ(tasks[0].Uuid.size(), 36u);
  EXPECT_NE(tasks[0].Uuid, tasks[1].Uuid);
}

// The refused folders mostly do not exist, yet the expected texts speak of nesting and not of a
// missing folder. This pins the order of the checks: the folder relations are judged before the
// endpoints are built. The file's text is taken after the first save and compared at the end, so a
// refused command may not rewrite it.
TEST(TaskCommands, AddAndEditRefuseTheDataFolderAndNestedRoots) {
  TempDir d;
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  g->ReplaceTasks({Task("1")});
  ASSERT_OK(g->Save());
  const std::string saved = testutil::ReadText(d.path() + "/config.json");
  struct Case {
    // A function pointer carries no default arguments, so the calls through it must pass the link
    // explicitly as {}.
    rt::Error (*run)(config::Global&, platform::PromptIO, const cmd::AgentLink&);
    std::string answers, want;
  };
  // The first case puts a task inside the data folder, the second nests right in left, and the
  // third edits task 1 so that "/" as its left side contains the data folder. In the edit answers
  // the first line picks the task, and the empty ones keep the right URI and take the default
  // direction.
  const std::vector<Case> cases = {
      {cmd::RunAdd, "fs://" + d.path() + "/tasks\nfs:///y\n\n",
       "cannot add task: the left folder " + d.path() + "/tasks lies inside the agent's data folder " + d.path() + ": choose a folder outside it"},
      {cmd::RunAdd, "fs:///nowhere-tulvo\nfs:///nowhere-tulvo/in\n\n",
       "cannot add task: the left folder /nowhere-tulvo holds the right folder /nowhere-tulvo/in: the task would sync a folder into itself"},
      {cmd::RunEdit, "1\nfs:///\n\n\n", "cannot edit task: the left folder / holds the agent's data folder " + d.path() + ": choose a folder outside it"},
  };
  for (const auto& c : cases) {
    Input in(c.answers);
    auto err = c.run(*g, in.io(), {});
    ASSERT_FALSE(err.ok()) << c.answers;
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(testutil::ReadText(d.path() + "/config.json"), saved);
  EXPECT_EQ(g->Tasks().size(), 1u);
}

// Only task 2 gets real folders, since an edit has both its endpoints built, the kept one
// included. Enter means different things here: on a URI it keeps the old value, on the direction
// it chooses "Bi", although the task had "Right".
TEST(TaskCommands, EditKeepsTheRestAndDeleteMovesTheLastIntoThePlace) {
  TempDir d, folders;
  fs::create_directories(folders.Join("2-l"));
  fs::create_directories(folders.Join("new"));
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  config::Task second = Task("2");
  second.LeftURI = "fs://" + folders.Join("2-l");
  g->ReplaceTasks({Task("1"), second, Task("3"), Task("4")});
  {
    // Second task; keep the left URI, new right URI, Enter on the direction: "Bi".
    Input in("2\n\nfs://" + folders.Join("new") + "\n\n");
    ASSERT_OK(cmd::RunEdit(*g, in.io()));
  }
  // Positions shown to the user count from 1, so answer "2" is index 1 here.
  auto edited = g->Tasks()[1];
  EXPECT_EQ(edited.Uuid, "2");
  EXPECT_EQ(edited.LeftURI, "fs://" + folders.Join("2-l"));
  EXPECT_EQ(edited.RightURI, "fs://" + folders.Join("new"));
  EXPECT_EQ(edited.Direction, "Bi");
  EXPECT_TRUE(edited.Realtime);
  EXPECT_EQ(edited.Label, "L2");
  {
    Input in("2\n");
    ASSERT_OK(cmd::RunDelete(*g, in.io()));
  }
  // Deleting the second of 1, 2, 3, 4 puts the last task in the gap and shortens the list: 1, 4,
  // 3. The order is read from a fresh load, so it is the saved one.
  EXPECT_EQ(Uuids(*config::Global::Load(d.path(), {[] { return false; }})), (std::vector<std::string>{"1", "4", "3"}));
}

// One line is too little for each of the three commands: add still lacks its right URI, and edit
// and delete find no task to pick in the empty list. All must end with "^D" when the pipe runs
// dry, and config.json must never come into being.
TEST(TaskCommands, EndedInputFailsAndSavesNothing) {
  TempDir d;
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  for (auto run : {cmd::RunAdd, cmd::RunEdit, cmd::RunDelete}) {
    Input in("fs:///only-one-answer\n");
    auto err = run(*g, in.io(), {});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), "^D");
  }
  EXPECT_FALSE(fs::exists(d.path() + "/config.json"));
}

// Command names are expected in alphabetical order, which the page weights further down rely on
// too. The help checks look for exact substrings, so the spacing between a flag and its
// description counts as well as the words.
TEST(CommandTree, DocumentsEveryCommandInOrderWithHelpTexts) {
  auto root = cmd::NewRootCmd("/some/where/tulvo-sync");
  EXPECT_EQ(root->Short, "Tulvo Sync desktop client");
  std::vector<std::string> names;
  for (auto* c : root->Commands()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"add", "autotest", "capture", "delete", "doc", "edit", "service", "start", "systray", "version", "webview"}));
  EXPECT_EQ(root->Find("systray")->Short, "Launch Systray");
  EXPECT_EQ(root->Find("webview")->Short, "Launch WebView");
  EXPECT_NE(root->Find("webview")->Help().find("--url string   Web server URL (default \"http://localhost:3636\")"), std::string::npos)
      << root->Find("webview")->Help();
  EXPECT_NE(root->Find("systray")->Help().find("--url string   WebServer URL (default \"http://localhost:3636\")"), std::string::npos)
      << root->Find("systray")->Help();
  EXPECT_EQ(root->Find("service")->Short, "Manage service: install,uninstall,stop,start,restart");
  EXPECT_EQ(root->Find("capture")->Short, "Capture snapshots inside JSON file - do not perform any actual tasks");
  EXPECT_EQ(root->Find("autotest")->Short, "Basic unidirectional sync between two local folders (under your temporary directory)");
  EXPECT_NE(root->Find("capture")->Help().find("  -f, --folder string   Target folder to store JSON captures\n"), std::string::npos)
      << root->Find("capture")->Help();
  EXPECT_NE(root->Find("autotest")->Help().find("  -s, --skip_clean   Do not clear resources created for testing\n"), std::string::npos)
      << root->Find("autotest")->Help();
  EXPECT_EQ(root->Find("start")->Short, "Start Tulvo Sync and fork a process for starting system tray");
  EXPECT_EQ(root->Find("edit")->Short, "Exit existing sync via command line");
  std::string help = root->Find("start")->Help();
  EXPECT_NE(help.find("      --headless   Start sync tasks without UI components\n"), std::string::npos) << help;

  TempDir d;
  // Writes the pages into a fresh folder, so whatever .yaml file turns up there was generated by
  // this call.
  ASSERT_OK(docs::GenMarkdownTree(*root, d.path()));
  // Keyed by file name because a directory iterator gives no fixed order. Comparing the full map
  // also catches an extra or missing page, and a page without a weight line shows up with an empty
  // value.
  std::map<std::string, std::string> weights;
  for (const auto& e : fs::directory_iterator(d.path())) {
    if (e.path().extension() != ".yaml") continue;
    std::ifstream in(e.path());
    std::string line, weight;
    while (std::getline(in, line)) {
      // 8 is the length of "weight: ", so "weight: 12" leaves "12".
      if (line.rfind("weight: ", 0) == 0) weight = line.substr(8);
    }
    weights[e.path().filename().string()] = weight;
  }
  // Pre-order from 1, children by name; the help command gets no page.
  EXPECT_EQ(weights, (std::map<std::string, std::string>{{"tulvo-sync.yaml", "1"},
                                                         {"tulvo-sync_add.yaml", "2"},
                                                         {"tulvo-sync_autotest.yaml", "3"},
                                                         {"tulvo-sync_capture.yaml", "4"},
                                                         {"tulvo-sync_delete.yaml", "5"},
                                                         {"tulvo-sync_doc.yaml", "6"},
                                                         {"tulvo-sync_edit.yaml", "7"},
                                                         {"tulvo-sync_service.yaml", "8"},
                                                         {"tulvo-sync_start.yaml", "9"},
                                                         {"tulvo-sync_systray.yaml", "10"},
                                                         {"tulvo-sync_version.yaml", "11"},
                                                         {"tulvo-sync_webview.yaml", "12"}}));
}

// Runs each action against a fake systemctl and checks three things together: the fatal text, the
// printed output and the exact sequence of verbs. An empty call list shows that the action was
// refused before systemctl was run. Action names are case-sensitive, hence the refusal of
// "Status", and restart asks for the state between stopping and starting.
TEST(ServiceCommand, ActionsTextsAndStatusThroughSystemctl) {
  struct Case {
    std::vector<std::string> args;
    bool installed;
    std::string show;  // systemctl's answer to "show"
    std::string err;   // the fatal text, "" for success
    std::string out;
    std::vector<std::string> calls;  // the systemctl verbs run
  } cases[] = {
      {{}, false, "", "please provide one of install,uninstall,stop,start,restart,status", "", {}},
      {{"pause"}, true, "", "Valid actions are: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]\n", "", {}},
      {{"Status"}, true, "", "Valid actions are: [\"start\" \"stop\" \"restart\" \"install\" \"uninstall\"]\n", "", {}},
      {{"status"}, false, "", "Cannot get service status: the service is not installed", "", {}},
      {{"status"}, true, "LoadState=loaded\nActiveState=active\n", "", "Service status : Running\n", {"show"}},
      {{"status", "extra"}, true, "LoadState=loaded\nActiveState=inactive\n", "", "Service status : Stopped\n", {"show"}},
      {{"status"}, true, "LoadState=loaded\nActiveState=maintenance\n", "Cannot get service status: unknown status maintenance", "", {"show"}},
      {{"install"}, false, "", "", "", {"daemon-reload", "enable"}},
      {{"uninstall"}, true, "", "", "", {"disable", "daemon-reload"}},
      {{"uninstall"}, false, "", "Failed to uninstall Tulvo Sync: the service is not installed", "", {}},
      {{"start"}, true, "", "", "", {"start"}},
      {{"stop"}, false, "", "Failed to stop Tulvo Sync: the service is not installed", "", {}},
      {{"restart"}, true, "LoadState=loaded\nActiveState=inactive\n", "", "", {"stop", "show", "start"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a unit file written by one case cannot make the next look
    // installed.
    TempDir d;
    std::vector<std::string> verbs;
    platform::SystemdOptions o;
    o.unitDir = d.path();
    // The fake takes the third argument as the verb, and at() throws if a command line is shorter.
    // Every call reports exit code 0, and only "show" gets text back, so the failures in the table
    // come from the unit file's absence, the action's name or the parsed state.
    o.runner = [&](const std::vector<std::string>& argv) -> rt::Result<platform::CommandOutput> {
      verbs.push_back(argv.at(2));
      return platform::CommandOutput{0, argv.at(2) == "show" ? c.show : ""};
    };
    platform::ServiceConfig cfg;
    cfg.Executable = "/usr/bin/tulvo-sync";
    auto svc = platform::NewSystemdUserService(cfg, o);
    // A unit file holding the marker is what makes the service count as installed. The stream is a
    // temporary, so the file is flushed and closed at the end of this statement, before RunService
    // looks for it.
    if (c.installed) std::ofstream(d.Join("com.dovra.TulvoSync.service")) << platform::kUnitMarker << "\n";
    std::ostringstream out;
    rt::Error err = cmd::RunService(c.args, *svc, out);
    std::string what = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(err.Message(), c.err) << what;
    EXPECT_EQ(out.str(), c.out) << what;
    EXPECT_EQ(verbs, c.calls) << what;
  }
}

// regex_match must consume the whole line, so the pattern also rejects a second line break or text
// before the date.
TEST(ServiceCommand, FatalLinesAreStandardLogLines) {
  std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d please provide one\n$)");
  EXPECT_TRUE(std::regex_match(cmd::StdLogLine("please provide one"), line)) << cmd::StdLogLine("please provide one");
  // A text that ends its own line gets no second break.
  EXPECT_TRUE(std::regex_match(cmd::StdLogLine("please provide one\n"), line));
}

// A regular file stands where the temporary folder should be, so creating anything beneath it
// fails whatever the user's permissions. The result still names the folder it tried, which the
// error text is checked against.
TEST(AutoTest, FoldersThatCannotBeMadeEndWithTheLeftSidesError) {
  TempDir d;
  std::string file = d.Join("not-a-folder");
  std::ofstream(file) << "x";
  std::ostringstream out;
  cmd::AutoTestResult r = cmd::RunAutoTest({.tempDir = file}, out);
  EXPECT_EQ(r.Err.Message(), "cannot init left dir " + r.Folder + "/left");
  // rfind with position 0 tests only the start of the string, so this is a prefix check.
  EXPECT_EQ(r.Folder.rfind(file + "/", 0), 0u) << r.Folder;
  EXPECT_EQ(out.str(), "");
}

// The task is "Bi" because the capture of a two-way task includes its snapshots; those are what
// collide with the open databases. No progress line may appear for a task that failed.
TEST(Capture, SnapshotsHeldByARunningAgentAskForItToBeStopped) {
  TempDir d, folders;
  fs::create_directories(folders.Join("l"));
  fs::create_directories(folders.Join("r"));
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  config::Task t = Task("held", "Bi");
  t.LeftURI = "fs://" + folders.Join("l");
  t.RightURI = "fs://" + folders.Join("r");
  g->ReplaceTasks({t});
  // What the agent's syncer keeps open while it runs.
  fs::create_directories(d.Join("held"));
  // Both results stay in scope until the test ends, so the databases remain open while RunCapture
  // tries to read them.
  auto left = boltdb::Open(d.Join("held/snapshot-left"), 0644);
  ASSERT_OK(left);
  auto right = boltdb::Open(d.Join("held/snapshot-right"), 0644);
  ASSERT_OK(right);
  std::ostringstream out;
  rt::Error err = cmd::RunCapture(*g, folders.Join("out"), out);
  EXPECT_EQ(err.Message(), "cannot capture task held: the agent is running and holds its snapshots; stop the agent first");
  EXPECT_EQ(out.str(), "");
}

// Covers a missing scheme, an unknown one, a known but unsupported one and a folder that does not
// exist. The other side is valid in each case, so the error must name the side at fault.
TEST(TaskCommands, AddAndEditRefuseWhatTheEndpointFactoryCannotBuild) {
  TempDir d, folders;
  fs::create_directories(folders.Join("ok"));
  const std::string ok = "fs://" + folders.Join("ok");
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  g->ReplaceTasks({Task("1")});
  struct Case {
    rt::Error (*run)(config::Global&, platform::PromptIO, const cmd::AgentLink&);
    std::string answers, want;
  };
  const std::vector<Case> cases = {
      {cmd::RunAdd, "nope\n" + ok + "\n\n", "cannot add task: left endpoint: endpoint URI \"nope\" has no scheme (use fs:///path or db://)"},
      {cmd::RunAdd, "/some/folder\n" + ok + "\n\n",
       "cannot add task: left endpoint: endpoint URI \"/some/folder\" has no scheme (use fs:///path or db://)"},
      {cmd::RunAdd, ok + "\nmemdb:\n\n", "cannot add task: right endpoint: unsupported scheme memdb"},
      {cmd::RunAdd, ok + "\nfs://" + folders.Join("missing") + "\n\n",
       "cannot add task: right endpoint: realpath " + folders.Join("missing") + ": No such file or directory"},
      {cmd::RunEdit, "1\nrouter:///personal/me\n" + ok + "\n\n",
       "cannot edit task: left endpoint: endpoint scheme \"router\" is not supported yet"},
  };
  for (const auto& c : cases) {
    Input in(c.answers);
    rt::Error err = c.run(*g, in.io(), {});
    EXPECT_EQ(err.Message(), c.want) << c.answers;
  }
  // The configuration was changed in memory but never saved, so the file's absence proves that no
  // refused command wrote it. The comparison below shows that the refused edit left the task in
  // memory unchanged as well.
  EXPECT_FALSE(fs::exists(d.Join("config.json")));
  ASSERT_EQ(g->Tasks().size(), 1u);
  EXPECT_EQ(g->Tasks()[0], Task("1"));
}

namespace {

// An agent on a configuration folder: the folder's lock as `start` takes it,
// and a control server over its own configuration.
struct RunningAgent {
  // Takes the lock before loading the configuration and returns only once the server is listening,
  // so a test can use the link at once. Port 0 lets the system choose a free port, which is why
  // the link asks the server for its address instead of knowing it beforehand.
  explicit RunningAgent(const std::string& dir) {
    auto l = platform::LockFolder(dir, platform::FolderLock::Kind::Shared);
    EXPECT_OK(l);
    if (l) lock = std::move(*l);
    cfg = config::Global::Load(dir, {[] { return false; }});
    control::HttpServerOptions o;
    o.cfg = cfg.get();
    o.bus = &bus;
    o.address = [] { return config::HttpAddress{"localhost:0", {}}; };
    o.registerLogOutput = false;
    o.pingStatesWait = std::chrono::milliseconds(0);
    server = control::NewHttpServer(o);
    // Serve occupies its thread until Stop is called, hence a thread of its own.
    serving = std::thread([this] { EXPECT_OK(server->Serve()); });
    EXPECT_TRUE(server->WaitListening(std::chrono::seconds(10)));
    link.find = [this](const config::Global&) { return std::optional<std::string>(server->Address()); };
  }
  // Stop has to come before join, or the join would wait forever; destroying a thread that is
  // still joinable would end the process.
  ~RunningAgent() {
    server->Stop();
    serving.join();
  }
  // The order of the members matters: they are destroyed from last to first, so the server is let
  // go before the bus and the configuration it was given plain pointers to, and the folder's lock
  // is released last.
  std::unique_ptr<platform::FolderLock> lock;
  std::unique_ptr<config::Global> cfg;
  control::PubSub bus{1000};
  std::shared_ptr<control::HttpServer> server;
  std::thread serving;
  cmd::AgentLink link;
};

}  // namespace

// Two configurations on one folder tell the two routes apart: a change sent through the control
// interface appears in agent.cfg and in the file, while the command's own copy stays as it was.
// Direction answer "2" gives "Left".
TEST(TaskCommands, ARunningAgentTakesTheChangesThroughItsControlInterface) {
  TempDir d, folders;
  for (const char* f : {"a", "b", "c"}) fs::create_directories(folders.Join(f));
  const std::string a = "fs://" + folders.Join("a"), b = "fs://" + folders.Join("b"), c = "fs://" + folders.Join("c");
  // The command's own copy, read before the agent started, as a user's
  // terminal would have it.
  auto mine = config::Global::Load(d.path(), {[] { return false; }});
  RunningAgent agent(d.path());

  {
    Input in(a + "\n" + b + "\n2\n");
    ASSERT_OK(cmd::RunAdd(*mine, in.io(), agent.link));
  }
  auto tasks = agent.cfg->Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].LeftURI, a);
  EXPECT_EQ(tasks[0].RightURI, b);
  EXPECT_EQ(tasks[0].Direction, "Left");
  EXPECT_EQ(tasks[0].Uuid.size(), 36u);
  // The agent wrote it; the command's copy and its file are left alone.
  EXPECT_NE(testutil::ReadText(d.Join("config.json")).find(tasks[0].Uuid), std::string::npos);
  EXPECT_TRUE(mine->Tasks().empty());

  // Edit and delete pick from the file, which the agent keeps up to date.
  auto reread = config::Global::Load(d.path(), {[] { return false; }});
  {
    Input in("1\n\n" + c + "\n\n");
    ASSERT_OK(cmd::RunEdit(*reread, in.io(), agent.link));
  }
  // Fetched again because the earlier vector is a copy from before the edit.
  tasks = agent.cfg->Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].LeftURI, a);
  EXPECT_EQ(tasks[0].RightURI, c);
  EXPECT_EQ(tasks[0].Direction, "Bi");

  {
    Input in("1\n");
    ASSERT_OK(cmd::RunDelete(*reread, in.io(), agent.link));
  }
  EXPECT_TRUE(agent.cfg->Tasks().empty());
  // An emptied list is saved as null, and "Tasks" is the first key of the file.
  EXPECT_EQ(testutil::ReadText(d.Join("config.json")).rfind("{\"Tasks\":null,", 0), 0u);
}

// Holds the lock with no server behind it, as an agent does while starting. The command must not
// fall back to writing the file while the lock is held, even when no address can be found.
TEST(TaskCommands, AnAgentThatHoldsTheFolderButDoesNotAnswerIsAnErrorAndTheFileStays) {
  TempDir d, folders;
  fs::create_directories(folders.Join("a"));
  auto lock = platform::LockFolder(d.path(), platform::FolderLock::Kind::Shared);
  ASSERT_OK(lock);
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  cmd::AgentLink link;
  int looked = 0;
  link.find = [&](const config::Global&) {
    ++looked;
    return std::optional<std::string>();
  };
  // Shortens the default of ten seconds while leaving time for more than one look, which the
  // counter confirms.
  link.findFor = std::chrono::milliseconds(300);
  Input in("fs://" + folders.Join("a") + "\ndb://\n\n");
  rt::Error err = cmd::RunAdd(*g, in.io(), link);
  EXPECT_EQ(err.Message(), "an agent is running on " + d.path() +
                               " but its control interface does not answer: try again, or stop the agent first");
  EXPECT_GE(looked, 2);  // looked again while the agent might be starting
  EXPECT_FALSE(fs::exists(d.Join("config.json")));

  // Once the agent is gone the file is changed.
  lock->reset();
  // A fresh pipe gives the second attempt a full set of answers. The link still finds no address,
  // so success here shows that a free lock alone is enough for the file to be changed directly.
  Input again("fs://" + folders.Join("a") + "\ndb://\n\n");
  EXPECT_OK(cmd::RunAdd(*g, again.io(), link));
  EXPECT_EQ(config::Global::Load(d.path(), {[] { return false; }})->Tasks().size(), 1u);
}

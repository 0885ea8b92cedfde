#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "docs/docs.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tests/testutil/files.h"
#include "tests/testutil/tempdir.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::agent;

namespace {

using TempDir = ::tulvo::testutil::TempDir;

// Feeds `input` to a command as its terminal-less standard input.
struct Input {
  int in[2];
  int out;
  explicit Input(std::string_view text) {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(in[1]);
    out = ::open("/dev/null", O_WRONLY);
  }
  ~Input() {
    ::close(in[0]);
    ::close(out);
  }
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

std::vector<std::string> Uuids(const config::Global& g) {
  std::vector<std::string> out;
  for (const auto& t : g.Tasks()) out.push_back(t.Uuid);
  return out;
}

}  // namespace

TEST(TaskCommands, AddAppendsATwoEndpointTaskWithANewUuid) {
  TempDir d;
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  {
    Input in("fs:///left\nfs:///right\n3\n");
    ASSERT_FALSE(cmd::RunAdd(*g, in.io()));
  }
  {
    Input in("fs:///x\nfs:///y\n\n");
    ASSERT_FALSE(cmd::RunAdd(*g, in.io()));
  }
  auto back = config::Global::Load(d.path(), {[] { return false; }});
  auto tasks = back->Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].LeftURI, "fs:///left");
  EXPECT_EQ(tasks[0].RightURI, "fs:///right");
  EXPECT_EQ(tasks[0].Direction, "Right");
  EXPECT_EQ(tasks[1].Direction, "Bi");
  EXPECT_EQ(tasks[0].Label, "");
  EXPECT_FALSE(tasks[0].Realtime);
  EXPECT_EQ(tasks[0].Uuid.size(), 36u);
  EXPECT_NE(tasks[0].Uuid, tasks[1].Uuid);
}

TEST(TaskCommands, AddAndEditRefuseTheDataFolderAndNestedRoots) {
  TempDir d;
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  g->ReplaceTasks({Task("1")});
  ASSERT_FALSE(g->Save());
  const std::string saved = testutil::ReadText(d.path() + "/config.json");
  struct Case {
    rt::Error (*run)(config::Global&, platform::PromptIO);
    std::string answers, want;
  };
  const std::vector<Case> cases = {
      {cmd::RunAdd, "fs://" + d.path() + "/tasks\nfs:///y\n\n",
       "cannot add task: the left folder " + d.path() + "/tasks lies inside the agent's data folder " + d.path() + ": choose a folder outside it"},
      {cmd::RunAdd, "fs:///nowhere-tulvo\nfs:///nowhere-tulvo/in\n\n",
       "cannot add task: the left folder /nowhere-tulvo holds the right folder /nowhere-tulvo/in: the task would sync a folder into itself"},
      {cmd::RunEdit, "1\nfs:///\n\n\n", "cannot edit task: the left folder / holds the agent's data folder " + d.path() + ": choose a folder outside it"},
  };
  for (const auto& c : cases) {
    Input in(c.answers);
    auto err = c.run(*g, in.io());
    ASSERT_FALSE(err.ok()) << c.answers;
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(testutil::ReadText(d.path() + "/config.json"), saved);
  EXPECT_EQ(g->Tasks().size(), 1u);
}

TEST(TaskCommands, EditKeepsTheRestAndDeleteMovesTheLastIntoThePlace) {
  TempDir d;
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  g->ReplaceTasks({Task("1"), Task("2"), Task("3"), Task("4")});
  {
    // Second task; keep the left URI, new right URI, Enter on the direction: "Bi".
    Input in("2\n\nfs:///new\n\n");
    ASSERT_FALSE(cmd::RunEdit(*g, in.io()));
  }
  auto edited = g->Tasks()[1];
  EXPECT_EQ(edited.Uuid, "2");
  EXPECT_EQ(edited.LeftURI, "fs:///2-l");
  EXPECT_EQ(edited.RightURI, "fs:///new");
  EXPECT_EQ(edited.Direction, "Bi");
  EXPECT_TRUE(edited.Realtime);
  EXPECT_EQ(edited.Label, "L2");
  {
    Input in("2\n");
    ASSERT_FALSE(cmd::RunDelete(*g, in.io()));
  }
  EXPECT_EQ(Uuids(*config::Global::Load(d.path(), {[] { return false; }})), (std::vector<std::string>{"1", "4", "3"}));
}

TEST(TaskCommands, EndedInputFailsAndSavesNothing) {
  TempDir d;
  auto g = config::Global::Load(d.path(), {[] { return false; }});
  for (auto run : {cmd::RunAdd, cmd::RunEdit, cmd::RunDelete}) {
    Input in("fs:///only-one-answer\n");
    auto err = run(*g, in.io());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "^D");
  }
  EXPECT_FALSE(fs::exists(d.path() + "/config.json"));
}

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
  ASSERT_FALSE(docs::GenMarkdownTree(*root, d.path()));
  std::map<std::string, std::string> weights;
  for (const auto& e : fs::directory_iterator(d.path())) {
    if (e.path().extension() != ".yaml") continue;
    std::ifstream in(e.path());
    std::string line, weight;
    while (std::getline(in, line)) {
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
    TempDir d;
    std::vector<std::string> verbs;
    platform::SystemdOptions o;
    o.unitDir = d.path();
    o.runner = [&](const std::vector<std::string>& argv) -> rt::Result<platform::CommandOutput> {
      verbs.push_back(argv.at(2));
      return platform::CommandOutput{0, argv.at(2) == "show" ? c.show : ""};
    };
    platform::ServiceConfig cfg;
    cfg.Executable = "/usr/bin/tulvo-sync";
    auto svc = platform::NewSystemdUserService(cfg, o);
    if (c.installed) std::ofstream(d.Join("com.dovra.TulvoSync.service")) << platform::kUnitMarker << "\n";
    std::ostringstream out;
    rt::Error err = cmd::RunService(c.args, *svc, out);
    std::string what = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(err.Message(), c.err) << what;
    EXPECT_EQ(out.str(), c.out) << what;
    EXPECT_EQ(verbs, c.calls) << what;
  }
}

TEST(ServiceCommand, FatalLinesAreStandardLogLines) {
  std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d please provide one\n$)");
  EXPECT_TRUE(std::regex_match(cmd::StdLogLine("please provide one"), line)) << cmd::StdLogLine("please provide one");
  // A text that ends its own line gets no second break.
  EXPECT_TRUE(std::regex_match(cmd::StdLogLine("please provide one\n"), line));
}

TEST(AutoTest, FoldersThatCannotBeMadeEndWithTheLeftSidesError) {
  TempDir d;
  std::string file = d.Join("not-a-folder");
  std::ofstream(file) << "x";
  std::ostringstream out;
  cmd::AutoTestResult r = cmd::RunAutoTest({.tempDir = file}, out);
  EXPECT_EQ(r.Err.Message(), "cannot init left dir " + r.Folder + "/left");
  EXPECT_EQ(r.Folder.rfind(file + "/", 0), 0u) << r.Folder;
  EXPECT_EQ(out.str(), "");
}

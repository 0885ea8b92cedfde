#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/datadir.h"
#include "rt/select.h"
#include "tulvo-sync/config/config.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::agent::config;

namespace {

class ConfigDir : public testutil::TempDir {
 public:
  ConfigDir() : TempDir("config-test") {}
  std::string file() const { return path() + "/config.json"; }
  void Write(std::string_view text) const { std::ofstream(file()) << text; }
  std::string Read() const { return platform::ReadFile(file()).value_or("<missing>"); }
};

std::unique_ptr<Global> LoadIn(const ConfigDir& d, bool shortcut = false) {
  return Global::Load(d.path(), LoadOptions{[shortcut] { return shortcut; }});
}

Task MakeTask(std::string uuid, std::string left = "fs:///a", std::string right = "fs:///b") {
  Task t;
  t.Uuid = std::move(uuid);
  t.LeftURI = std::move(left);
  t.RightURI = std::move(right);
  t.Direction = "Bi";
  return t;
}

std::vector<TaskChange> Receive(const rt::Chan<Notice>& ch, size_t n) {
  std::vector<TaskChange> out;
  while (out.size() < n) {
    std::optional<Notice> got;
    int c = rt::Select().Recv(ch, got).After(std::chrono::seconds(10)).Wait();
    if (c != 0 || !got) break;
    if (auto* tc = std::get_if<TaskChange>(&*got)) out.push_back(*tc);
  }
  return out;
}

std::string Escaped(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

TEST(ConfigFile, FirstSaveOfAnEmptyConfigurationHasTheFileFormAndMode) {
  ConfigDir d;
  auto g = LoadIn(d);
  EXPECT_EQ(d.Read(), "<missing>");  // nothing is written at load
  EXPECT_TRUE(g->LoadProblem().empty());
  ASSERT_OK(g->Save());
  EXPECT_EQ(d.Read(), "{\"Tasks\":null,\"Authorities\":[],\"Logs\":{\"Folder\":\"" + d.path() +
                          "/logs\",\"MaxFilesNumber\":8,\"MaxFilesSize\":50,\"MaxAgeDays\":30},"
                          "\"Updates\":{\"Frequency\":\"restart\",\"DownloadAuto\":false,\"UpdateChannel\":\"stable\","
                          "\"UpdateUrl\":\"https://updatecenter.dovra.com/\",\"UpdatePublicKey\":\"" +
                          Escaped(DefaultUpdatePublicKey) +
                          "\"},\"Debugging\":{\"ShowPanels\":false},\"Service\":{\"AutoStart\":false}}");
  EXPECT_EQ(DefaultUpdatePublicKey.size(), 417u);
  struct stat st {};
  ::stat(d.file().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigFile, SectionsDefaultsAndAutoStart) {
  struct Case {
    std::string file;
    bool shortcut;
    Logs wantLogs;
    bool wantAutoStart;
  } cases[] = {
      {R"({"Logs":null})", false, Logs{"DIR/logs", 8, 50, 30}, false},
      {R"({"Logs":{}})", false, Logs{}, false},
      {R"({"Logs":{"Folder":"/l","MaxFilesNumber":2,"MaxFilesSize":3,"MaxAgeDays":4}})", false, Logs{"/l", 2, 3, 4}, false},
      {R"({"logs":{"folder":"/ci"}})", false, Logs{"/ci", 0, 0, 0}, false},  // keys match regardless of case
      {R"({"Service":{"AutoStart":true}})", false, Logs{"DIR/logs", 8, 50, 30}, false},
      {R"({"Service":{"AutoStart":false}})", true, Logs{"DIR/logs", 8, 50, 30}, true},
  };
  for (const auto& c : cases) {
    ConfigDir d;
    d.Write(c.file);
    auto g = LoadIn(d, c.shortcut);
    EXPECT_TRUE(g->LoadProblem().empty()) << c.file;
    Logs want = c.wantLogs;
    if (want.Folder == "DIR/logs") want.Folder = d.path() + "/logs";
    EXPECT_EQ(g->Logs(), want) << c.file;
    EXPECT_EQ(g->Service().AutoStart, c.wantAutoStart) << c.file;
    EXPECT_EQ(g->Updates(), NewUpdates());
  }
}

TEST(ConfigFile, RoundTripsTasksAndAuthoritiesWithoutWritingTokens) {
  ConfigDir d;
  auto g = LoadIn(d);
  Task a = MakeTask("u1");
  a.Label = "Docs";
  a.SelectiveRoots = std::vector<std::string>{"x", "y/z"};
  a.Realtime = true;
  a.LoopInterval = "R/2020-01-01T00:00:00Z/PT2S";
  Task b = MakeTask("u2");
  b.SelectiveRoots = std::vector<std::string>{};
  ASSERT_OK(g->CreateTask(a));
  ASSERT_OK(g->CreateTask(b));
  std::string text = d.Read();
  EXPECT_NE(text.find(R"({"Uuid":"u1","Label":"Docs","LeftURI":"fs:///a","RightURI":"fs:///b","Direction":"Bi","SelectiveRoots":["x","y/z"],"Realtime":true,"RealtimePaused":false,"LoopInterval":"R/2020-01-01T00:00:00Z/PT2S","HardInterval":""})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("SelectiveRoots":[],)"), std::string::npos);

  auto back = LoadIn(d);
  ASSERT_EQ(back->Tasks().size(), 2u);
  EXPECT_EQ(back->Tasks()[0], a);
  EXPECT_EQ(back->Tasks()[1], b);

  Authority au;
  au.Id = "https://me@host";
  au.URI = "https://host";
  au.LoginDate = *rt::ParseRFC3339("2020-09-10T09:43:57.5Z");
  au.IdToken = "id";
  au.AccessToken = "acc";
  au.RefreshToken = "ref";
  au.ExpiresAt = 42;
  GlobalData data;
  data.Authorities.push_back(au);
  EXPECT_EQ(ToJson(data.Authorities[0]).dump(),
            R"({"id":"https://me@host","uri":"https://host","insecureSkipVerify":false,"serverLabel":"","username":"","loginDate":"2020-09-10T09:43:57.5Z","refreshDate":"0001-01-01T00:00:00Z","tasksCount":0,"id_token":"id","access_token":"acc","refresh_token":"ref","expires_at":42})");
  au.RefreshStatus = RefreshStatus{false, "boom"};
  au.TokenStatus = "s";
  auto parsed = AuthorityFromJson(nlohmann::json::parse(ToJson(au).dump()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, au);
  EXPECT_EQ(BeforeSave(au).AccessToken, "");
  EXPECT_EQ(BeforeSave(au).ExpiresAt, 42);
}

TEST(ConfigFile, UnreadableOrCorruptFileIsKeptAsideAndReported) {
  const std::string cases[] = {
      R"({"Tasks":[{"Uuid":"u1","LeftURI":"fs:///a")",  // truncated
      "",
      R"({"Tasks":"not a list"})",
      R"({"Logs":{"MaxFilesNumber":8.5}})",
  };
  for (const auto& text : cases) {
    ConfigDir d;
    d.Write(text);
    auto g = LoadIn(d);
    EXPECT_NE(g->LoadProblem().find("config.json.corrupt-"), std::string::npos) << text;
    EXPECT_TRUE(g->Tasks().empty());
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(d.path())) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(platform::ReadFile(aside[0].string()).value_or("?"), text);
    ASSERT_OK(g->Save());
    EXPECT_TRUE(LoadIn(d)->LoadProblem().empty());
  }

  // A folder in the place of the file cannot be read either.
  ConfigDir d;
  fs::create_directory(d.file());
  std::ofstream(d.file() + "/inside") << "x";
  auto g = LoadIn(d);
  EXPECT_NE(g->LoadProblem().find("kept as"), std::string::npos) << g->LoadProblem();
  ASSERT_OK(g->Save());
  EXPECT_TRUE(fs::is_regular_file(d.file()));
}

TEST(ConfigTasks, OperationsChangeSaveAndAnnounceInOrder) {
  ConfigDir d;
  auto g = LoadIn(d);
  auto ch = g->Watch();
  ASSERT_OK(g->CreateTask(MakeTask("a")));
  ASSERT_OK(g->CreateTask(MakeTask("b")));
  ASSERT_OK(g->CreateTask(MakeTask("a", "fs:///dup")));  // no check for an existing Uuid
  Task changed = MakeTask("a", "fs:///new");
  changed.Direction = "Left";
  ASSERT_OK(g->UpdateTask(changed));
  ASSERT_OK(g->UpdateTask(MakeTask("ghost")));  // matches nothing, still announced
  auto tasks = g->Tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0], changed);
  EXPECT_EQ(tasks[2], changed);  // both records with the Uuid are replaced
  EXPECT_EQ(g->Items(), (std::vector<std::string>{"fs:///new => fs:///b", "fs:///a <=> fs:///b", "fs:///new => fs:///b"}));
  ASSERT_OK(g->RemoveTask(MakeTask("a")));
  ASSERT_EQ(g->Tasks().size(), 1u);
  EXPECT_EQ(g->Tasks()[0].Uuid, "b");

  auto got = Receive(ch, 6);
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::string> order;
  for (const auto& n : got) order.push_back(std::string(ChangeKindName(n.Type)) + ":" + n.Task.Uuid + ":" + n.Task.LeftURI);
  EXPECT_EQ(order, (std::vector<std::string>{"create:a:fs:///a", "create:b:fs:///a", "create:a:fs:///dup",
                                             "update:a:fs:///new", "update:ghost:fs:///a", "remove:a:fs:///a"}));
  EXPECT_EQ(LoadIn(d)->Tasks(), g->Tasks());
}

TEST(ConfigTasks, PausedFlagIsWrittenOnlyWhenItChanges) {
  ConfigDir d;
  auto g = LoadIn(d);
  ASSERT_OK(g->CreateTask(MakeTask("a")));
  fs::remove(d.file());
  ASSERT_OK(g->UpdateTaskPaused("a", false));  // already false: nothing written
  EXPECT_FALSE(fs::exists(d.file()));
  ASSERT_OK(g->UpdateTaskPaused("ghost", true));  // no match: written unchanged
  EXPECT_EQ(LoadIn(d)->Tasks(), g->Tasks());
  ASSERT_OK(g->UpdateTaskPaused("a", true));
  EXPECT_TRUE(LoadIn(d)->Tasks()[0].RealtimePaused);
}

TEST(ConfigTasks, FailedSaveKeepsTheChangeAndAnnouncesNothing) {
  ConfigDir d;
  auto g = LoadIn(d);
  auto ch = g->Watch();
  fs::remove_all(d.path());
  std::ofstream(d.path()) << "a file where the data folder was";
  EXPECT_FALSE(g->CreateTask(MakeTask("a")).ok());
  EXPECT_EQ(g->Tasks().size(), 1u);
  EXPECT_FALSE(ch.TryRecv());
  fs::remove(d.path());
  fs::create_directory(d.path());
  ASSERT_OK(g->CreateTask(MakeTask("b")));
  auto got = Receive(ch, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Task.Uuid, "b");
}

TEST(ConfigWatch, AStalledListenerDelaysNobodyAndUnwatchReallyRemoves) {
  ConfigDir d;
  auto g = LoadIn(d);
  auto stalled = g->Watch();
  auto reader = g->Watch();
  for (const char* id : {"1", "2", "3"}) ASSERT_OK(g->CreateTask(MakeTask(id)));
  auto got = Receive(reader, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Task.Uuid, "3");

  g->Unwatch(stalled);
  std::optional<Notice> n;
  EXPECT_EQ(rt::Select().Recv(stalled, n).After(std::chrono::seconds(10)).Wait(), 0);
  // It may still deliver the notice that was in hand; after that it is closed.
  while (n) {
    n.reset();
    rt::Select().Recv(stalled, n).After(std::chrono::seconds(10)).Wait();
  }
  EXPECT_TRUE(stalled.Closed());
  ASSERT_OK(g->CreateTask(MakeTask("4")));
  EXPECT_EQ(Receive(reader, 1).at(0).Task.Uuid, "4");
}

TEST(ConfigGlobals, UpdateGlobalsReplacesGivenSectionsAndGuardsAutoStart) {
  ConfigDir d;
  auto g = LoadIn(d);
  ASSERT_OK(g->UpdateGlobals(Logs{"/x", 1, 2, 3}, std::nullopt, Debugging{true}, std::nullopt));
  EXPECT_EQ(g->Logs(), (Logs{"/x", 1, 2, 3}));
  EXPECT_EQ(g->Updates(), NewUpdates());
  EXPECT_TRUE(g->Debugging().ShowPanels);

  // No installer: the switch stays where it was.
  ASSERT_OK(g->UpdateGlobals(std::nullopt, std::nullopt, std::nullopt, Service{true}));
  EXPECT_FALSE(g->Service().AutoStart);
  std::vector<bool> calls;
  g->SetAutoStartInstaller([&](bool on) {
    calls.push_back(on);
    return rt::Error();
  });
  ASSERT_OK(g->UpdateGlobals(std::nullopt, std::nullopt, std::nullopt, Service{true}));
  EXPECT_TRUE(g->Service().AutoStart);
  ASSERT_OK(g->UpdateGlobals(std::nullopt, std::nullopt, std::nullopt, Service{true}));  // unchanged: not called
  EXPECT_EQ(calls, std::vector<bool>{true});
  EXPECT_TRUE(LoadIn(d, true)->Service().AutoStart);
}

TEST(ConfigItems, ArrowFollowsTheDirection) {
  struct Case {
    std::string dir, want;
  } cases[] = {{"Left", "l => r"}, {"Right", "l <= r"}, {"Bi", "l <=> r"}, {"", "l <=> r"}, {"left", "l <=> r"}};
  for (const auto& c : cases) {
    Task t = MakeTask("u", "l", "r");
    t.Direction = c.dir;
    EXPECT_EQ(ItemLine(t), c.want);
  }
}

TEST(HttpAddress, TheFoundPortKeepsListeningSoASearchBesideItMovesOn) {
  // A range of ports that were free a moment ago; a search skips the ones
  // other tests take meanwhile.
  int from = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    from = ntohs(addr.sin_port);
    ::close(fd);
  }
  const int to = std::min(from + 30, 65535);
  auto first = ListenHttpAddress(from, to);
  ASSERT_OK(first.addr.err);
  ASSERT_GE(first.fd, 0);
  auto second = ListenHttpAddress(from, to);
  ASSERT_OK(second.addr.err);
  EXPECT_NE(second.addr.address, first.addr.address);
  // The kept socket takes connections.
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(first.addr.address.substr(first.addr.address.rfind(':') + 1))));
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(c);
  ::close(first.fd);
  ::close(second.fd);
}

TEST(HttpAddress, FirstPortThatListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int taken = ntohs(addr.sin_port);

  auto none = FindHttpAddress(taken, taken);
  EXPECT_EQ(none.address, "");
  EXPECT_EQ(none.err.Message(), fmt::format("cannot get any available port between {} and {}, this will be a problem for oidc callback registered in server", taken, taken));
  auto next = FindHttpAddress(taken, std::min(taken + 20, 65535));
  ASSERT_OK(next.err) << next.err.Message();
  EXPECT_NE(next.address, fmt::format("localhost:{}", taken));
  EXPECT_EQ(next.address.rfind("localhost:", 0), 0u);
  ::close(fd);
}

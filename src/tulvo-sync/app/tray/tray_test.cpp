/*
 * Tests the status client and the whole tray against a fake agent that speaks the websocket
 * protocol in the same process. The client tests read the Status and Tasks channels directly,
 * while the tray tests run Tray::Run on an in-memory icon layer and look at the resulting menu and
 * icon. A fake agent answers frames through a script and can also broadcast, drop its connections
 * or vanish. Waits mostly end as soon as a condition holds, with ten seconds as the usual limit,
 * and the delays of client and tray are cut to milliseconds.
 */
#include "tulvo-sync/app/tray/tray.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rt/select.h"
#include "systray/memory_backend.h"
#include "tests/fakes/wsagent/wsagent.h"
#include "tests/testutil/logcapture.h"
#include "tests/testutil/ports.h"
#include "tulvo-sync/app/tray/icons.h"
#include "tulvo-sync/control/commands.h"
#include "tests/testutil/status.h"
#include "tests/testutil/wait.h"

namespace tulvo::agent::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testutil::WaitFor;

std::string TempDir() {
  std::string t = ::testing::TempDir() + "tray-XXXXXX";
  return ::mkdtemp(t.data());
}

// Builds a STATE frame as the agent sends it. The connected flag applies to the left side only;
// the right side is always connected.
std::string StateFrame(const std::string& uuid, const std::string& label, model::TaskStatus status, bool connected = true) {
  common::SyncState s;
  s.UUID = uuid;
  config::Task t;
  t.Uuid = uuid;
  t.Label = label;
  s.Config = t;
  s.Status = status;
  s.LeftInfo = common::EndpointInfo{};
  s.LeftInfo->Connected = connected;
  s.RightInfo = common::EndpointInfo{};
  s.RightInfo->Connected = true;
  nlohmann::ordered_json j;
  j["Type"] = "STATE";
  j["Content"] = common::ToJson(s);
  return j.dump();
}

const std::string kPong = R"({"Type":"PONG","Content":"Hello new client!"})";

// Delays short enough for tests but still ordered: several ticks of 50 ms fit into one series of
// 400 ms. DialTimeout and TrustedCerts keep their defaults.
ClientOptions Fast() {
  ClientOptions o;
  o.RetryTick = 50ms;
  o.RetryTimeout = 400ms;
  o.ReconnectEvery = 100ms;
  o.HaltDelay = 200ms;
  return o;
}

// Needs a Config in every state, which StateFrame always sets.
std::vector<std::string> Labels(const std::vector<TaskState>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s->Config->Label);
  return out;
}

// For conditions nothing signals: polled.
std::optional<std::vector<TaskState>> NextList(Client& c) {
  // Gives nothing after ten seconds without a list, so a silent client fails the test instead of
  // hanging it.
  std::optional<std::vector<TaskState>> l;
  if (rt::Select().Recv(c.Tasks, l).After(10s).Wait() != 0) return std::nullopt;
  return l;
}

std::optional<StatusMessage> NextStatus(Client& c) {
  std::optional<StatusMessage> s;
  if (rt::Select().Recv(c.Status, s).After(10s).Wait() != 0) return std::nullopt;
  return s;
}

// Accepted URLs lose their path and get "/status". The refused ones cover a foreign host, a
// loopback address outside the accepted three, credentials, a wrong or missing scheme and a space
// in the host.
TEST(StatusURL, OnlyTheLocalAgent) {
  struct Case {
    const char* in;
    const char* want;  // empty: refused
  } cases[] = {
      {"http://localhost:3636", "ws://localhost:3636/status"},
      {"https://127.0.0.1:4000/x", "wss://127.0.0.1:4000/status"},
      {"http://[::1]:3640", "ws://[::1]:3640/status"},
      {"http://evil.example:3636", ""},
      {"http://127.0.0.2:3636", ""},
      {"http://user:pw@localhost:3636", ""},
      {"ftp://localhost:3636", ""},
      {"localhost:3636", ""},
      {"http://local host", ""},
  };
  for (const auto& c : cases) {
    auto r = StatusURL(c.in);
    if (*c.want) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r.has_value()) << c.in << " gave " << *r;
    }
  }
}

TEST(Client, StatesBecomeOrderedListsOnlyWhenTheyChange) {
  // The agent answers PING alone, so each task state in this test comes from an explicit Broadcast
  // and each list can be tied to one frame.
  FakeAgent agent([](const std::string& f) {
    return f.find("PING") != std::string::npos ? std::vector<std::string>{kPong} : std::vector<std::string>{};
  });
  Client c("http://127.0.0.1:" + std::to_string(agent.Port()), Fast());
  ASSERT_TRUE(c.Connect().ok());
  EXPECT_EQ(NextStatus(c), StatusConnected);
  ASSERT_TRUE(agent.WaitFor("\"PING\""));
  auto l = NextList(c);  // after PONG: empty
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());

  agent.Broadcast(StateFrame("u-b", "b", model::TaskStatusIdle));
  EXPECT_EQ(Labels(*NextList(c)), (std::vector<std::string>{"b"}));
  agent.Broadcast(StateFrame("u-A", "A", model::TaskStatusIdle));
  EXPECT_EQ(Labels(*NextList(c)), (std::vector<std::string>{"A", "b"}));
  // Byte order puts upper case first, so "A" comes before "a" and both before "b".
  agent.Broadcast(StateFrame("u-a", "a", model::TaskStatusIdle));
  EXPECT_EQ(Labels(*NextList(c)), (std::vector<std::string>{"A", "a", "b"}));
  // Same status and connections: stored, no list; then a change gives one.
  agent.Broadcast(StateFrame("u-a", "a", model::TaskStatusIdle));
  agent.Broadcast(R"({"Type":"AUTHORITIES","Content":[]})");
  agent.Broadcast("not json");
  agent.Broadcast(StateFrame("u-b", "b", model::TaskStatusProcessing));
  // The next list must already show "b" as processing. Had the repeated state, the AUTHORITIES
  // frame or the broken text caused a list, that one would arrive here with "b" still idle.
  l = NextList(c);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)[2]->Status, model::TaskStatusProcessing);
  // A lost connection on one side is a change.
  agent.Broadcast(StateFrame("u-b", "b", model::TaskStatusProcessing, false));
  l = NextList(c);
  ASSERT_TRUE(l);
  EXPECT_FALSE((*l)[2]->LeftInfo->Connected);
  // A removed state takes its task out of the list rather than showing it with that status.
  agent.Broadcast(StateFrame("u-A", "A", model::TaskStatusRemoved));
  EXPECT_EQ(Labels(*NextList(c)), (std::vector<std::string>{"a", "b"}));

  c.SendCmd({"", "loop"});
  EXPECT_TRUE(agent.WaitFor(R"({"Type":"CMD","Content":{"UUID":"","Cmd":"loop"}})"));
}

// A refused port fails each dial quickly, so the lower bound of 400 ms shows that the client keeps
// trying until RetryTimeout. An address that StatusURL refuses ends with the same message.
TEST(Client, AgentAbsentEndsTheSeriesWithTimeout) {
  const testutil::RefusingPort refusing;
  Client c("http://127.0.0.1:" + std::to_string(refusing.Port()), Fast());
  auto start = std::chrono::steady_clock::now();
  rt::Error err = c.Connect();
  EXPECT_EQ(err.Message(), "timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_FALSE(c.Connected());
  Client remote("http://192.0.2.1:3636", Fast());  // never dialled
  EXPECT_EQ(remote.Connect().Message(), "timeout");
}

TEST(Client, DroppedConnectionIsReportedAndReconnected) {
  FakeAgent agent;
  Client c("http://localhost:" + std::to_string(agent.Port()), Fast());
  ASSERT_TRUE(c.Connect().ok());
  EXPECT_EQ(NextStatus(c), StatusConnected);
  ASSERT_TRUE(agent.WaitConnections(1));
  // The loss has to be reported before the new connection, as the tray disables its entries on the
  // first and enables them on the second.
  agent.DropAll();
  EXPECT_EQ(NextStatus(c), StatusConnectionLost);
  EXPECT_EQ(NextStatus(c), StatusConnected);
  EXPECT_TRUE(agent.WaitConnections(2));
  // Closing ends the reader without a loss and without a reconnection.
  c.Close();
  std::optional<StatusMessage> s;
  // Result 1 is the timer: Status stayed silent for 300 ms, the length of three ReconnectEvery
  // periods, and was not closed either.
  EXPECT_EQ(rt::Select().Recv(c.Status, s).After(300ms).Wait(), 1);
  EXPECT_EQ(agent.Connections(), 2);
}

// Answers each PING with PONG and then the given states, as an agent does for a new client. Other
// frames get no answer. The states are captured by copy, so the script can outlive the argument.
FakeAgent::Script PongThen(std::vector<std::string> states) {
  return [states](const std::string& f) {
    std::vector<std::string> out;
    if (f.find("\"PING\"") != std::string::npos) {
      out.push_back(kPong);
      out.insert(out.end(), states.begin(), states.end());
    }
    return out;
  };
}

// ---- a secure ("https") agent

struct Certs {
  Certs() {
    // The first two certificates name the same local hosts but are separate, which tests trust
    // alone. The third names another host, which tests the name check alone.
    for (auto [c, names] : {std::pair{&agent, "DNS:localhost,IP:127.0.0.1,IP:::1"}, std::pair{&other, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{&elsewhere, "DNS:agent.example,IP:192.0.2.1"}}) {
      dirs.push_back(TempDir());
      *c = testing::MakeTestCert(dirs.back(), names);
    }
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~Certs() {
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
  // Empty when all three certificates could be made. Tests assert this first, so a failure to
  // create one is not taken for a TLS failure.
  std::string Error() const { return agent.error + other.error + elsewhere.error; }
  std::vector<std::string> dirs;
  testing::TestCert agent, other, elsewhere;
};

TEST(Client, SecureAgentOverWss) {
  Certs certs;
  ASSERT_EQ(certs.Error(), "");
  FakeAgent agent(PongThen({StateFrame("u1", "Work", model::TaskStatusProcessing)}), certs.agent);
  std::string port = std::to_string(agent.Port());
  // Counts over both rounds, since they share one agent: the first host makes connections 1 and 2,
  // the second 3 and 4.
  int connections = 0;
  // The certificate has to match once by IP address and once by DNS name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ClientOptions o = Fast();
    o.TrustedCerts = certs.agent.cert;
    Client c(std::string("https://") + host + ":" + port, o);
    ASSERT_TRUE(c.Connect().ok());
    EXPECT_TRUE(agent.WaitConnections(++connections));
    EXPECT_EQ(NextStatus(c), StatusConnected);
    auto l = NextList(c);  // after PONG: empty
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->empty());
    // PONG yields a list of its own before the state arrives, so the task shows up in the second
    // list.
    EXPECT_EQ(Labels(*NextList(c)), (std::vector<std::string>{"Work"}));
    std::atomic<bool> quitted{false};
    c.SendHalt(nullptr, [&] { quitted = true; });
    EXPECT_TRUE(agent.WaitFor(R"({"Type":"CMD","Content":{"UUID":"","Cmd":"quit"}})"));
    // Waiting here also keeps quitted alive until the callback, which holds a reference to it, has
    // run. The callback does not close the client, so the connection can be dropped next.
    EXPECT_TRUE(WaitFor([&] { return quitted.load(); }, 10s));
    // A dropped secure connection is reported and made again.
    agent.DropAll();
    EXPECT_EQ(NextStatus(c), StatusConnectionLost);
    EXPECT_EQ(NextStatus(c), StatusConnected);
    EXPECT_TRUE(agent.WaitConnections(++connections));
    l = NextList(c);
    ASSERT_TRUE(l);
    // The first list after a reconnection is empty again, so tasks of the lost connection are not
    // carried over.
    EXPECT_TRUE(l->empty());
    EXPECT_EQ(Labels(*NextList(c)), (std::vector<std::string>{"Work"}));
  }
}

const std::string kVerifyFailed = "TLS handshake with the agent failed: certificate verify failed ";

// Each refused peer fails every attempt with the reason in the log, and the
// series ends in time: no hang, no websocket made.
TEST(Client, SecureAgentWithAWrongPeerIsRefused) {
  Certs certs;
  ASSERT_EQ(certs.Error(), "");
  auto& log = testutil::CapturedLog();
  struct Case {
    const char* name;
    const testing::TestCert* served;  // null: a plain agent
    const char* scheme;
    std::string trusted;
    // Matched as the beginning of the logged reason. The plain agent case leaves the detail open,
    // and an empty text accepts whatever reason is logged.
    std::string why;
  } cases[] = {
      {"another certificate trusted", &certs.agent, "https", certs.other.cert, kVerifyFailed + "(self-signed certificate)"},
      {"the system's roots only", &certs.agent, "https", "", kVerifyFailed + "(self-signed certificate)"},
      {"trusted but names another host", &certs.elsewhere, "https", certs.elsewhere.cert, kVerifyFailed + "(IP address mismatch)"},
      {"trusted file missing", &certs.agent, "https", "/nonexistent/agent.pem", "cannot read the trusted certificates /nonexistent/agent.pem: No such file or directory"},
      {"plain agent", nullptr, "https", certs.agent.cert, "TLS handshake with the agent failed"},
      {"plain client", &certs.agent, "http", "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A null certificate makes the agent speak plain HTTP. With the "https" scheme this gives one
    // mismatch, and a secure agent with a plain client gives the other.
    std::unique_ptr<FakeAgent> agent = k.served ? std::make_unique<FakeAgent>(nullptr, *k.served) : std::make_unique<FakeAgent>();
    ClientOptions o = Fast();
    o.TrustedCerts = k.trusted;
    // Limits an attempt whose peer never answers the handshake, so that the ten second check below
    // can hold.
    o.DialTimeout = 5s;
    std::string url = std::string(k.scheme) + "://127.0.0.1:" + std::to_string(agent->Port());
    Client c(url, o);
    // The captured log is shared by all cases, so only lines added after this point may satisfy
    // the search.
    size_t seen = log.Lines().size();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Connect().Message(), "timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(agent->Connections(), 0);
    auto lines = log.Lines();
    std::string want = std::string("Error while opening WS Connection ") + k.why;
    EXPECT_TRUE(std::any_of(lines.begin() + seen, lines.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; }))
        << want << " not in\n" << log.Text();
  }
}

// ---- the tray on the in-memory icon layer, against the fake agent

struct TrayRig {
  // Starts the agent and runs the tray in a thread of its own, as Run blocks until the tray quits.
  // Without a data folder it makes one that already holds the first-run marker, so no task
  // creation window gets in the way. Tests of the first run pass their own folder.
  explicit TrayRig(FakeAgent::Script script, std::string dataDir = "")
      : agent(std::move(script)), backend(std::make_shared<systray::MemoryBackend>()), layer(backend, TempDir()), bus(1000) {
    TrayOptions o;
    o.Client = Fast();
    if (dataDir.empty()) {
      dataDir = TempDir();
      std::ofstream(dataDir + "/tray-first-run") << "done";
    }
    o.DataDir = std::move(dataDir);
    o.Frame = 30ms;
    o.Repoll = 50ms;
    o.WebViewPause = 20ms;
    o.Bus = &bus;
    // Stands for a web window that stays open until cancelled and then reports an error, as a
    // killed process would. The tray must recognise this as its own doing and open no browser.
    o.RunWebView = [this](const rt::Context& ctx, const std::string& url) {
      {
        // The lock is released before the wait below, or Views() would block for as long as the
        // window is open.
        std::lock_guard<std::mutex> l(mu);
        views.push_back(url);
      }
      rt::Select().Done(ctx).Wait();
      return rt::Error::New("signal: terminated");
    };
    o.OpenBrowser = [this](const std::string& url) {
      std::lock_guard<std::mutex> l(mu);
      browser.push_back(url);
    };
    tray = std::make_unique<Tray>(layer, "http://127.0.0.1:" + std::to_string(agent.Port()), o);
    runner = std::thread([this] {
      EXPECT_OK(tray->Run());
      done = true;
    });
  }
  ~TrayRig() {
    // Ends Run so that the thread can be joined before the members it uses go away.
    layer.Quit();
    runner.join();
  }
  // The pointer leads into the stored copy of the menu and is valid until the next Find. It is
  // null when no entry has the title.
  const systray::ItemView* Find(const std::string& title) {
    menu = backend->Menu();
    for (const auto& m : menu)
      if (m.title == title) return &m;
    return nullptr;
  }
  // Waits for an entry with both the title and the enabled state, so a test can tell a disabled
  // entry from a missing one.
  bool WaitTitle(const std::string& title, bool enabled = true) {
    return backend->WaitFor(
        [&](const systray::MemoryBackend& b) {
          for (const auto& m : b.Menu())
            if (m.title == title && m.disabled != enabled) return true;
          return false;
        },
        10s);
  }
  // The layer gives a path for the icon's bytes, and the picture is shown when the backend holds
  // that same path. The empty check rules out a match before an icon has been set.
  bool WaitIcon(const std::string& ico) {
    return backend->WaitFor([&](const systray::MemoryBackend&) { return layer.IconPath(ico) == backend->IconFile() && !backend->IconFile().empty(); }, 10s);
  }
  std::vector<std::string> Views() {
    std::lock_guard<std::mutex> l(mu);
    return views;
  }

  // Members are destroyed in reverse order: the tray goes before the bus, layer and agent that it
  // uses.
  FakeAgent agent;
  std::shared_ptr<systray::MemoryBackend> backend;
  systray::Layer layer;
  control::PubSub bus;
  std::mutex mu;
  std::vector<std::string> views, browser;
  std::vector<systray::ItemView> menu;
  std::unique_ptr<Tray> tray;
  std::atomic<bool> done{false};
  std::thread runner;
};

// Three tasks arrive out of label order, one syncing and one in error. The menu must sort them,
// and the error must win over the activity for the icon.
TEST(Tray, MenuShowsTheEntriesAndTaskStatesInOrder) {
  TrayRig rig(PongThen({StateFrame("u1", "Work", model::TaskStatusProcessing), StateFrame("u2", "Backup", model::TaskStatusError),
                        StateFrame("u3", "Photos", model::TaskStatusIdle)}));
  ASSERT_TRUE(rig.WaitTitle("Work (syncing)"));
  ASSERT_TRUE(rig.WaitTitle("Photos"));
  ASSERT_TRUE(rig.WaitIcon(IconErrorData()));
  std::vector<std::string> titles;
  std::vector<bool> enabled;
  const std::vector<std::string> want{"Open", "Pause all", "|", "Backup (error!)", "Photos", "Work (syncing)", "Create Task", "|",
                                      "Resync all", "About", "Quit"};
  // The menu is rebuilt as states arrive: read it once it has settled.
  rig.backend->WaitFor(
      [&](const systray::MemoryBackend& b) {
        titles.clear();
        enabled.clear();
        for (const auto& m : b.Menu()) {
          // Separators are written as "|" so that their places are compared too.
          titles.push_back(m.separator ? "|" : m.title);
          enabled.push_back(!m.disabled);
        }
        return titles == want;
      },
      10s);
  EXPECT_EQ(titles, want);
  for (size_t i = 0; i < titles.size(); ++i) EXPECT_TRUE(enabled[i]) << titles[i];
  EXPECT_EQ(rig.backend->Tooltip(), "Tulvo Sync");
  // An entry's title and tooltip change one after the other as the menu is
  // rebuilt: wait for the pair.
  EXPECT_TRUE(rig.backend->WaitFor(
      [](const systray::MemoryBackend& b) {
        for (const auto& m : b.Menu()) {
          if (m.title == "Work (syncing)" && m.tooltip == "u1") return true;
        }
        return false;
      },
      10s))
      << "no \"Work (syncing)\" entry with the task's uuid as its tooltip";

  // The task that errs goes back to idle, one still syncing: the active
  // pictures alternate.
  rig.agent.Broadcast(StateFrame("u2", "Backup", model::TaskStatusIdle));
  ASSERT_TRUE(rig.WaitTitle("Backup"));
  // Seeing the second picture and then the first again shows that the animation keeps switching
  // between them.
  EXPECT_TRUE(rig.WaitIcon(IconActive2Data()));
  EXPECT_TRUE(rig.WaitIcon(IconActiveData()));

  // Removed task: its slot is hidden.
  rig.agent.Broadcast(StateFrame("u1", "Work", model::TaskStatusRemoved));
  // Eight fixed entries, counting both separators, and the two tasks that remain.
  EXPECT_TRUE(rig.backend->WaitFor([&](const systray::MemoryBackend& b) { return b.Menu().size() == 10; }, 10s));
  EXPECT_EQ(rig.Find("Work (syncing)"), nullptr);
}

TEST(Tray, ClicksSendCommandsAndQuitHaltsTheAgent) {
  // With every task paused, the pause entry turns into "Resume all" and its click has to send
  // "resume".
  TrayRig rig(PongThen({StateFrame("u1", "One", model::TaskStatusPaused), StateFrame("u2", "Two", model::TaskStatusPaused)}));
  ASSERT_TRUE(rig.WaitTitle("Resume all"));
  ASSERT_TRUE(rig.WaitTitle("One (paused)"));
  EXPECT_TRUE(rig.WaitIcon(IconPauseData()));
  // Clicks by id and repeats until the layer accepts it, for 2000 tries of 5 ms or about ten
  // seconds. The assertion ends only this lambda, not the test.
  auto click = [&](const std::string& title) {
    const auto* m = rig.Find(title);
    ASSERT_NE(m, nullptr) << title;
    int32_t id = m->id;
    for (int i = 0; i < 2000 && !rig.layer.Click(id); ++i) std::this_thread::sleep_for(5ms);
  };
  click("Resume all");
  EXPECT_TRUE(rig.agent.WaitFor(R"("Cmd":"resume")"));
  click("Resync all");
  EXPECT_TRUE(rig.agent.WaitFor(R"("Cmd":"loop")"));
  click("About");
  EXPECT_TRUE(WaitFor([&] { return !rig.Views().empty(); }, 10s));
  EXPECT_EQ(rig.Views().back(), "http://127.0.0.1:" + std::to_string(rig.agent.Port()) + "/about");
  // A second window replaces the first, which causes no browser fallback.
  click("Create Task");
  // Both addresses stay recorded, so the count reaches two once the second window has started,
  // which needs the first one to have ended.
  EXPECT_TRUE(WaitFor([&] { return rig.Views().size() == 2; }, 10s));
  EXPECT_TRUE(rig.Views().back().ends_with("/tasks/create"));
  click("Quit");
  EXPECT_TRUE(rig.agent.WaitFor(R"({"Type":"CMD","Content":{"UUID":"","Cmd":"quit"}})"));
  // The agent does not end the tray here: it quits by itself.
  EXPECT_TRUE(rig.backend->WaitFor([](const systray::MemoryBackend& b) { return b.Quitted(); }, 10s));
  // Joining here makes sure that all tray tasks have ended before browser is read. The empty
  // thread put in its place gives the rig's destructor something to join.
  rig.runner.join();
  rig.runner = std::thread([] {});
  std::lock_guard<std::mutex> l(rig.mu);
  EXPECT_TRUE(rig.browser.empty());
}

// Two trays use the same data folder in turn. The first finds no marker, and the agent sends no
// tasks, which is the case that opens the creation page.
TEST(Tray, FirstRunOpensTaskCreationOnce) {
  std::string data = TempDir();
  {
    TrayRig rig(PongThen({}), data);
    ASSERT_TRUE(WaitFor([&] { return !rig.Views().empty(); }, 10s));
    EXPECT_TRUE(rig.Views()[0].ends_with("/tasks/create"));
    // The marker is written before the window is started, so it can be read as soon as the first
    // view is recorded.
    std::ifstream in(data + "/tray-first-run");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "done");
  }
  TrayRig again(PongThen({}), data);
  ASSERT_TRUE(again.WaitTitle("Open"));
  ASSERT_TRUE(again.WaitIcon(IconData()));
  EXPECT_FALSE(again.tray->FirstRun());
  EXPECT_TRUE(again.Views().empty());
}

TEST(Tray, LastingDisconnectionAndLostAgentShowErrors) {
  // Seen connected, then disconnected: the tray polls again, and the
  // second sighting as disconnected marks it.
  std::atomic<int> pings{0};
  // The first PING is answered with a connected task and later ones with a disconnected one. The
  // tray stores the first sighting, polls again after the broadcast below and marks the task when
  // the second PING is answered.
  TrayRig rig([&pings](const std::string& f) {
    std::vector<std::string> out;
    if (f.find("\"PING\"") == std::string::npos) return out;
    out.push_back(kPong);
    out.push_back(StateFrame("u1", "Far", model::TaskStatusIdle, ++pings == 1));
    return out;
  });
  ASSERT_TRUE(rig.WaitTitle("Far"));
  rig.agent.Broadcast(StateFrame("u1", "Far", model::TaskStatusIdle, false));
  ASSERT_TRUE(rig.WaitTitle("Far (cannot connect!)"));
  // Exactly two: the PING sent on connecting and the one repeated after the broadcast. Once the
  // task is marked, no further poll follows.
  EXPECT_EQ(pings.load(), 2);
  EXPECT_TRUE(rig.WaitIcon(IconErrorData()));
  // Losing the agent disables the entries that open its pages but leaves "Pause all" enabled, and
  // the tray itself goes on running.
  rig.agent.Vanish();
  EXPECT_TRUE(rig.WaitTitle("Open", false));
  EXPECT_TRUE(rig.WaitTitle("Create Task", false));
  EXPECT_TRUE(rig.WaitTitle("Pause all", true));
  EXPECT_FALSE(rig.done);
  // The exit command of the signal relay quits at once.
  rig.bus.Publish(control::CmdExit, control::TopicCmd);
  EXPECT_TRUE(rig.backend->WaitFor([](const systray::MemoryBackend& b) { return b.Quitted(); }, 10s));
}

TEST(Tray, TwelveTasksShowTheFirstTenByLabel) {
  std::vector<std::string> states;
  // Labels run from "a" to "k", then "B", which arrives last but sorts first. The ten slots thus
  // take "B" and "a" to "i".
  for (int i = 0; i < 12; ++i) {
    std::string label = std::string(1, static_cast<char>('a' + i));
    if (i == 11) label = "B";  // upper case sorts first
    states.push_back(StateFrame("u" + std::to_string(i), label, i == 10 ? model::TaskStatusError : model::TaskStatusPaused));
  }
  TrayRig rig(PongThen(states));
  // "j" and "k" (the one in error) are neither shown nor counted: all shown
  // tasks are paused.
  std::vector<std::string> want{"Open", "Resume all", ""};
  for (const char* l : {"B", "a", "b", "c", "d", "e", "f", "g", "h", "i"}) want.push_back(std::string(l) + " (paused)");
  for (const char* l : {"Create Task", "", "Resync all", "About", "Quit"}) want.push_back(l);
  // Separators have an empty title in the backend's menu, which is why the wanted list holds empty
  // strings in their places.
  auto titles = [&] {
    std::vector<std::string> t;
    for (const auto& m : rig.backend->Menu()) t.push_back(m.title);
    return t;
  };
  EXPECT_TRUE(rig.backend->WaitFor([&](const systray::MemoryBackend&) { return titles() == want; }, 10s)) << ::testing::PrintToString(titles());
  EXPECT_TRUE(rig.WaitIcon(IconPauseData()));
}

}  // namespace
}  // namespace tulvo::agent::tray

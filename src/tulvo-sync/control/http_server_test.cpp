// The control server over real loopback sockets: a websocket and HTTP client
// against a server with its own configuration folder and bus; tasks are
// stood in for by bus-level fakes that answer like a syncer.
#include "tulvo-sync/control/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/merger/operation.h"
#include "platform/datadir.h"
#include "rt/select.h"
#include "rt/url.h"
#include "tests/fakes/wsclient/wsclient.h"
#include "tests/testutil/controlserver.h"
#include "tests/testutil/files.h"
#include "tests/testutil/logcapture.h"
#include "tests/testutil/otheruser.h"
#include "tests/testutil/ports.h"
#include "tests/testutil/status.h"
#include "tulvo-sync/app/ux/ux.h"
#include "tulvo-sync/common/version.h"
#include "tulvo-sync/control/commands.h"
#include "tulvo-sync/control/control_client.h"
#include "tulvo-sync/endpoint/patch_store.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using tulvo::testing::HttpDo;
using tulvo::testing::WsClient;

namespace tulvo::agent::control {
namespace {

// Owns one uniquely named folder for the life of the object. Destruction deletes the whole tree,
// so whatever still reads or writes the folder has to be finished by then.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the X characters in the buffer it is given, so the template has to be a
    // writable local string. The pointer it returns points into that buffer and is copied into
    // path before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "http-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload taking an error_code reports a failed removal there instead of throwing; an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

using Server = testutil::ControlServer;

// Turns a missing frame into the JSON string "<no message>" and unparsable text into a discarded
// value instead of an exception, so a failed read shows up as a readable mismatch in the
// comparison that follows.
ojson Parse(const std::optional<std::string>& frame) {
  if (!frame) return ojson("<no message>");
  return ojson::parse(*frame, nullptr, false);
}

std::string TypeOf(const std::optional<std::string>& frame) {
  ojson j = Parse(frame);
  return j.is_object() ? j.value("Type", "") : "<" + frame.value_or("none") + ">";
}

// The default sides are two sibling folders, neither inside the other. A test that sends the task
// to the agent depends on that, because nested folders are refused.
config::Task MakeTask(std::string uuid, std::string left = "fs:///tmp/a", std::string right = "fs:///tmp/b") {
  config::Task t;
  t.Uuid = std::move(uuid);
  // Reads t.Uuid and not the parameter, which the line before has moved from.
  t.Label = "Task " + t.Uuid;
  t.LeftURI = std::move(left);
  t.RightURI = std::move(right);
  t.Direction = "Bi";
  return t;
}

// A syncer as the bus sees it: answers state and journal requests.
class FakeTask {
 public:
  // The subscription is made on the constructing thread, before the loop starts, so a request
  // published after the constructor returns does not depend on the new thread having run. One
  // channel carries both the topic shared by the syncers and the one of this task.
  FakeTask(PubSub& bus, config::Task task, std::shared_ptr<endpoint::PatchStore> journal = nullptr)
      : bus_(bus), task_(std::move(task)), journal_(std::move(journal)) {
    ch_ = bus_.Subscribe(TopicSync, TaskTopic(task_.Uuid));
    // The thread is started in the constructor's body because mu_ and received_ are declared after
    // loop_: started from the initializer list, it could use them before they exist.
    loop_ = std::thread([this] {
      // The loop ends when Recv yields nothing, which is what the destructor brings about by
      // unsubscribing.
      while (auto m = ch_.Recv()) {
        const auto* code = std::get_if<CommandMessage>(&*m);
        // Other alternatives of TaskMessage can arrive on the same channel; they are skipped and
        // not recorded.
        if (!code) continue;
        {
          std::lock_guard<std::mutex> l(mu_);
          received_.push_back(*code);
        }
        if (*code == CmdStateRequest) bus_.Publish(State(), TopicState);
        // A fake made without a journal leaves a store request unanswered, so whoever asked runs
        // into its own time limit.
        if (*code == CmdStoreRequest && journal_) bus_.Publish(journal_, StoreTopic(task_.Uuid));
      }
    });
  }
  // Unsubscribing has to come first: it ends the Recv the loop is blocked in. Joining before that
  // would wait forever, and leaving out the join would let the thread touch members that are being
  // destroyed.
  ~FakeTask() {
    bus_.Unsubscribe(ch_);
    loop_.join();
  }
  // Builds a fresh idle state from task_. The loop calls this without the lock, which works
  // because task_ is not changed after construction.
  common::SyncState State() const {
    common::SyncState s;
    s.UUID = task_.Uuid;
    s.Config = task_;
    s.Status = model::TaskStatusIdle;
    return s;
  }

 private:
  PubSub& bus_;
  config::Task task_;
  std::shared_ptr<endpoint::PatchStore> journal_;
  rt::Chan<TaskMessage> ch_;
  std::thread loop_;
  // Guards received_, which the loop's thread appends to.
  std::mutex mu_;
  std::vector<CommandMessage> received_;
};

// ---- status websocket ------------------------------------------------------

TEST(StatusSocket, PingWithoutTasksAnswersPongNullStateAndAuthorities) {
  Server s;
  auto c = s.Status();
  ASSERT_TRUE(c);
  c->Send(R"({"Type":"PING"})");
  // ojson keeps the members in the order they were received, so comparing dumps checks the member
  // order as well as the values, while differences in white space do not matter.
  EXPECT_EQ(Parse(c->Read()).dump(), R"({"Type":"PONG","Content":"Hello new client!"})");
  // Without tasks the answer still holds one STATE frame, with null content and not an empty list
  // or silence, so a client can count on a STATE after its PONG.
  EXPECT_EQ(Parse(c->Read()).dump(), R"({"Type":"STATE","Content":null})");
  EXPECT_EQ(Parse(c->Read()).dump(), R"({"Type":"AUTHORITIES","Content":null})");
}

TEST(StatusSocket, PingWithTasksSendsEachTasksStateBeforeTheAuthorities) {
  Server s;
  auto earlier = s.JoinedStatus();
  ASSERT_TRUE(earlier);
  auto a = MakeTask("task-a", "s3://AKEY:SECRET123@127.0.0.1:9000/bucket/root", "fs:///tmp/b");
  auto b = MakeTask("task-b");
  ASSERT_OK(s.cfg->CreateTask(a));
  ASSERT_OK(s.cfg->CreateTask(b));
  config::Authority login;
  login.URI = "https://files.example.com";
  login.AccessToken = "secret-access";
  login.RefreshToken = "secret-refresh";
  // The new login is broadcast to connected clients; once an earlier client
  // got it, that broadcast cannot reach the client under test.
  ASSERT_OK(s.cfg->CreateAuthority(login));
  ASSERT_EQ(TypeOf(earlier->Read()), "AUTHORITIES");
  // The fakes exist before the PING is sent, so the state request it sets off finds both of them
  // subscribed.
  FakeTask ta(s.bus, a), tb(s.bus, b);
  auto c = s.Status();
  ASSERT_TRUE(c);
  c->Send(R"({"Type":"PING"})");
  EXPECT_EQ(TypeOf(c->Read()), "PONG");
  // The two tasks answer on threads of their own, so their order is open. A set accepts either
  // order, while the loop still requires both states to come between the PONG and the AUTHORITIES.
  std::set<std::string> states;
  for (int i = 0; i < 2; ++i) {
    auto frame = c->Read();
    ojson m = Parse(frame);
    ASSERT_EQ(TypeOf(frame), "STATE") << frame.value_or("");
    states.insert(m["Content"]["UUID"].get<std::string>());
    // Secrets never reach a client.
    EXPECT_EQ(frame->find("SECRET123"), std::string::npos) << *frame;
  }
  EXPECT_EQ(states, (std::set<std::string>{"task-a", "task-b"}));
  auto auths = c->Read();
  ASSERT_EQ(TypeOf(auths), "AUTHORITIES");
  // Both tokens of the login start with "secret-", so one search covers them both.
  EXPECT_EQ(auths->find("secret-"), std::string::npos) << *auths;
  EXPECT_EQ(Parse(auths)["Content"][0]["uri"], "https://files.example.com");
}

TEST(StatusSocket, CommandWordsArePublishedOnTheirTopics) {
  Server s;
  auto cmd = s.bus.Subscribe<TaskMessage>(TopicCmd);
  auto sync = s.bus.Subscribe(TopicSync);
  auto task = s.bus.Subscribe(TaskTopic("abc"));
  auto c = s.Status();
  ASSERT_TRUE(c);
  // Waits for the next message and returns its command code. Select gives the position of the case
  // that fired, 0 being the receive, so the timer or a closed channel ends in -1, and a message
  // that is no command ends in -2.
  auto next = [](rt::Chan<TaskMessage>& ch) -> int {
    std::optional<TaskMessage> m;
    if (rt::Select().Recv(ch, m).After(10s).Wait() != 0 || !m) return -1;
    const auto* code = std::get_if<CommandMessage>(&*m);
    return code ? *code : -2;
  };
  // Words nobody knows, or content that is not a command, publish nothing.
  c->Send(R"({"Type":"CMD","Content":{"Cmd":"Exit"}})");
  // The three frames fail in different ways: a known word in the wrong case, an unknown word, and
  // a string where an object belongs. None is answered, so the proof comes later, from what the
  // topics hold.
  c->Send(R"({"Type":"CMD","Content":{"Cmd":"explode","UUID":"abc"}})");
  c->Send(R"({"Type":"CMD","Content":"pause"})");
  // The topic depends on the word and the UUID. Without a UUID, or with an empty one, exit, quit
  // and restart go to TopicCmd while loop and pause go to TopicSync; with a UUID the word goes to
  // that task's own topic. Both exit and quit become CmdExit.
  struct Case {
    std::string frame;
    rt::Chan<TaskMessage>* topic;
    int code;
  } cases[] = {
      {R"({"Type":"CMD","Content":{"Cmd":"exit"}})", &cmd, CmdExit},
      {R"({"Type":"CMD","Content":{"Cmd":"quit","UUID":""}})", &cmd, CmdExit},
      {R"({"Type":"CMD","Content":{"Cmd":"restart"}})", &cmd, CmdRestart},
      {R"({"Type":"CMD","Content":{"Cmd":"loop"}})", &sync, CmdLoop},
      {R"({"Type":"CMD","Content":{"Cmd":"pause"}})", &sync, CmdPause},
      {R"({"Type":"CMD","Content":{"Cmd":"exit","UUID":"abc"}})", &task, CmdExit},
      {R"({"Type":"CMD","Content":{"Cmd":"resume","UUID":"abc"}})", &task, CmdResume},
  };
  // One frame is sent and awaited at a time. Something wrongly published earlier on the same topic
  // would be received here first and show up as the wrong code.
  for (const auto& cs : cases) {
    c->Send(cs.frame);
    EXPECT_EQ(next(*cs.topic), cs.code) << cs.frame;
  }
  // The session is still open and nothing else was published.
  c->Send(R"({"Type":"PING"})");
  EXPECT_EQ(TypeOf(c->Read()), "PONG");
  // TryRecv does not wait, so these checks mean something only after the PONG: the session handles
  // its frames in order, and by then the commands before the PING have been dealt with.
  EXPECT_FALSE(cmd.TryRecv());
  EXPECT_FALSE(sync.TryRecv());
  EXPECT_FALSE(task.TryRecv());
}

TEST(StatusSocket, ConfigCreatesEditsAndDeletesTasksAndKeepsSecrets) {
  Server s;
  // The watch is opened before the first change so that no notice is missed. The notices also tell
  // the test when a change sent over the socket has been made, since a successful change is not
  // answered on this session.
  auto watch = s.cfg->Watch();
  auto c = s.Status();
  ASSERT_TRUE(c);
  c->Send(R"({"Type":"CONFIG","Content":{"Cmd":"create","Task":{"Uuid":"given","Label":"Docs","LeftURI":"fs:///tmp/docs","RightURI":"db://","Direction":"Bi"}}})");
  std::optional<config::Notice> n;
  ASSERT_EQ(rt::Select().Recv(watch, n).After(10s).Wait(), 0);
  auto created = std::get<config::TaskChange>(*n);
  EXPECT_EQ(created.Type, config::ChangeKind::Create);
  EXPECT_NE(created.Task.Uuid, "given");  // a new UUID, whatever the client sent
  // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(created.Task.Uuid.size(), 36u);
  EXPECT_EQ(created.Task.Label, "Docs");
  // A delete needs nothing of the task but its Uuid.
  c->Send(common::NewMessage(common::MsgConfig, ojson{{"Cmd", "delete"}, {"Task", {{"Uuid", created.Task.Uuid}}}}).Bytes());
  ASSERT_EQ(rt::Select().Recv(watch, n).After(10s).Wait(), 0);
  EXPECT_EQ(std::get<config::TaskChange>(*n).Type, config::ChangeKind::Remove);

  // A task holding a bucket's secret key (made by the command line).
  ASSERT_OK(s.cfg->CreateTask(MakeTask("s3task", "s3://KEY:TOPSECRET@127.0.0.1:9000/photos", "fs:///tmp/photos")));
  // Takes the notice of the task just made. Left in the channel, it would be read in place of the
  // edit's notice further down, which has to be an Update.
  ASSERT_EQ(rt::Select().Recv(watch, n).After(10s).Wait(), 0);
  std::string uuid = "s3task";

  // GET /config shows the task with its secret masked; an edit sends the
  // masked URI back, and the stored secret stays.
  auto conf = s.Do("GET", "/config");
  ASSERT_EQ(conf.status, 200);
  EXPECT_EQ(conf.body.find("TOPSECRET"), std::string::npos) << conf.body;
  // The edit starts from the JSON the server showed, as a client would do it, so the URI it sends
  // back holds xxxxx where the key was.
  ojson shown = ojson::parse(conf.body)["Tasks"][0];
  EXPECT_EQ(shown["LeftURI"], "s3://KEY:xxxxx@127.0.0.1:9000/photos");
  shown["Label"] = "Holidays";
  c->Send(common::NewMessage(common::MsgConfig, ojson{{"Cmd", "edit"}, {"Task", shown}}).Bytes());
  ASSERT_EQ(rt::Select().Recv(watch, n).After(10s).Wait(), 0);
  auto edited = std::get<config::TaskChange>(*n);
  EXPECT_EQ(edited.Type, config::ChangeKind::Update);
  EXPECT_EQ(s.cfg->Tasks()[0].Label, "Holidays");
  EXPECT_EQ(s.cfg->Tasks()[0].LeftURI, "s3://KEY:TOPSECRET@127.0.0.1:9000/photos");

  // A task with a URI that names no endpoint kind is refused with an error.
  c->Send(R"({"Type":"CONFIG","Content":{"Cmd":"create","Task":{"LeftURI":"ftp://x/y","RightURI":"fs:///tmp/b","Direction":"Bi"}}})");
  auto refused = c->Read();
  EXPECT_EQ(TypeOf(refused), "ERROR");
  EXPECT_NE(refused->find("unsupported scheme"), std::string::npos) << *refused;
  EXPECT_EQ(s.cfg->Tasks().size(), 1u);
  // So is one of a kind this agent cannot make yet.
  c->Send(R"({"Type":"CONFIG","Content":{"Cmd":"create","Task":{"LeftURI":"router:///personal/me","RightURI":"fs:///tmp/b","Direction":"Bi"}}})");
  refused = c->Read();
  EXPECT_EQ(TypeOf(refused), "ERROR");
  EXPECT_NE(refused->find("not supported yet"), std::string::npos) << *refused;
  EXPECT_EQ(s.cfg->Tasks().size(), 1u);
  // Nor may a task sync the agent's own files, or a folder into itself.
  const std::string data = s.cfg->DataDir();
  // Each row gives the command, the two sides and the error text expected. The rows cover a folder
  // inside the data folder, one that holds it, and two sides nested in either direction, the last
  // by way of an edit of the existing task.
  for (const auto& [cmd, left, right, want] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"create", "fs://" + data + "/x", "db://", "cannot create task: the left folder " + data + "/x lies inside the agent's data folder " + data},
           {"create", "fs:///", "fs:///tmp/b", "cannot create task: the left folder / holds the agent's data folder " + data},
           {"create", "fs:///tmp/b", "fs:///tmp/b/c", "cannot create task: the left folder /tmp/b holds the right folder /tmp/b/c"},
           {"edit", "fs:///nowhere-tulvo/docs", "fs:///nowhere-tulvo", "cannot edit task: the right folder /nowhere-tulvo holds the left folder /nowhere-tulvo/docs"},
       }) {
    // The edit row has to name the stored task, hence its uuid in each request; for the create
    // rows it changes nothing, as the server picks a UUID itself.
    ojson task = {{"Uuid", uuid}, {"LeftURI", left}, {"RightURI", right}, {"Direction", "Bi"}};
    c->Send(common::NewMessage(common::MsgConfig, ojson{{"Cmd", cmd}, {"Task", task}}).Bytes());
    refused = c->Read();
    EXPECT_EQ(TypeOf(refused), "ERROR");
    EXPECT_NE(refused->find(want), std::string::npos) << *refused;
    // Checked after each refusal: an unchanged count shows that no create got through, and the
    // label below that the refused edit did not touch the stored task. This one is an ASSERT
    // because the next line indexes the list.
    ASSERT_EQ(s.cfg->Tasks().size(), 1u);
    EXPECT_EQ(s.cfg->Tasks()[0].Label, "Holidays");
  }

  c->Send(common::NewMessage(common::MsgConfig, ojson{{"Cmd", "delete"}, {"Task", {{"Uuid", uuid}}}}).Bytes());
  ASSERT_EQ(rt::Select().Recv(watch, n).After(10s).Wait(), 0);
  EXPECT_EQ(std::get<config::TaskChange>(*n).Type, config::ChangeKind::Remove);
  EXPECT_TRUE(s.cfg->Tasks().empty());
  s.cfg->Unwatch(watch);
}

TEST(ControlClient, FindsTheAgentOfItsOwnFolderAndHandsItTaskChanges) {
  // No syncer answers here: a PING need not wait for the tasks' states.
  Server s([](HttpServerOptions& o) { o.pingStatesWait = 0ms; });
  const std::string address = "localhost:" + std::to_string(s.port);
  // With equal ends the search covers a single port, so another agent that happens to run on this
  // machine cannot be found by mistake.
  FindAgentOptions only{.fromPort = s.port, .toPort = s.port, .perPort = 5s};
  EXPECT_EQ(FindAgentAddress(*s.cfg, only), address);
  // An agent of another folder is not this configuration's.
  TempDir other;
  auto otherCfg = config::Global::Load(other.path, config::LoadOptions{[] { return false; }});
  EXPECT_EQ(FindAgentAddress(*otherCfg, only), std::nullopt);
  // Nothing listening, and a listener that never answers: passed over in time.
  testutil::RefusingPort refusing;
  testutil::ListeningPort silent;
  const auto start = rt::SteadyClock::now();
  for (int port : {refusing.Port(), silent.Port()}) {
    EXPECT_EQ(FindAgentAddress(*s.cfg, {.fromPort = port, .toPort = port, .perPort = 200ms}), std::nullopt) << port;
  }
  // Two probes of at most 200 ms come to about 0.4 s. The bound of 3 s leaves room for a slow
  // machine and still catches a search that waits on the silent port.
  EXPECT_LT(rt::SteadyClock::now() - start, 3s);

  // A change the agent takes is saved before the answer comes.
  EXPECT_OK(SendTaskChange(address, "create", MakeTask("ignored", "db://", "db://")));
  // Read at once, with no waiting: when SendTaskChange returns, the change has to be in memory
  // and, two lines down, in the file.
  ASSERT_EQ(s.cfg->Tasks().size(), 1u);
  EXPECT_NE(s.cfg->Tasks()[0].Uuid, "ignored");
  EXPECT_NE(testutil::ReadText(s.cfg->Path()).find(s.cfg->Tasks()[0].Uuid), std::string::npos);
  // One it refuses is the error, with the agent's text.
  rt::Error refused = SendTaskChange(address, "create", MakeTask("x", "ftp://host/y", "db://"));
  EXPECT_NE(refused.Message().find("cannot create task: invalid left endpoint URI"), std::string::npos) << refused.Message();
  // So is one it could not save (the file's place is taken by a folder).
  fs::create_directory(s.cfg->Path() + ".blocked");
  // The good file is moved aside and a folder put under its name. Writing there then fails for any
  // user, root included, which taking away write permission would not achieve.
  fs::rename(s.cfg->Path(), s.cfg->Path() + ".blocked/config.json");
  fs::create_directory(s.cfg->Path());
  rt::Error unsaved = SendTaskChange(address, "delete", s.cfg->Tasks()[0]);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(unsaved.Message().rfind("cannot delete task: ", 0), 0u) << unsaved.Message();
  // And an address where no agent is.
  rt::Error nobody = SendTaskChange("localhost:" + std::to_string(refusing.Port()), "create", MakeTask("x", "db://", "db://"));
  EXPECT_EQ(nobody.Message().rfind("cannot reach the agent at localhost:", 0), 0u) << nobody.Message();
}

TEST(StatusSocket, AuthoritiesAreStoredWithoutTokensAndAnnouncedToEveryClient) {
  Server s;
  auto c1 = s.Status();
  // The second client sends nothing before the announcement is due, so it has to be receiving
  // broadcasts already; otherwise the login could be announced before it had joined.
  auto c2 = s.JoinedStatus();
  ASSERT_TRUE(c1 && c2);
  // A login with its three tokens is far larger than 2 KiB.
  std::string token(1500, 'T');
  ojson auth = {{"uri", "https://files.example.com"}, {"id_token", "id" + token}, {"access_token", "ac" + token},
                {"refresh_token", "rf" + token}, {"expires_at", 1900000000}};
  std::string frame = common::NewMessage(common::MsgConfig, ojson{{"Cmd", "create"}, {"Authority", auth}}).Bytes();
  // Three tokens of 1500 characters, each with a prefix of two, make 4506 characters before the
  // JSON around them. The check keeps the frame large should the token's length be changed.
  ASSERT_GT(frame.size(), 4000u);
  c1->Send(frame);
  for (auto* c : {c1.get(), c2.get()}) {
    auto a = c->Read();
    ASSERT_EQ(TypeOf(a), "AUTHORITIES") << a.value_or("");
    // The run of 1500 letters is part of all three tokens, so one search finds a leak of whichever
    // it is.
    EXPECT_EQ(a->find(token), std::string::npos);
    EXPECT_EQ(Parse(a)["Content"][0]["expires_at"], 1900000000);
  }
  ASSERT_EQ(s.cfg->Authorities().size(), 1u);
  EXPECT_EQ(s.cfg->Authorities()[0].AccessToken, "ac" + token);  // in memory
  std::string file = platform::ReadFile(s.cfg->Path()).value_or("");
  EXPECT_EQ(file.find(token), std::string::npos);  // never in the file

  // "list" needs an authority record, whose fields are not read.
  c1->Send(R"({"Type":"CONFIG","Content":{"Cmd":"list"}})");
  c1->Send(R"({"Type":"CONFIG","Content":{"Cmd":"list","Authority":{}}})");
  auto listed = c1->Read();
  ASSERT_EQ(TypeOf(listed), "AUTHORITIES");
  EXPECT_EQ(Parse(listed)["Content"].size(), 1u);

  c1->Send(R"({"Type":"CONFIG","Content":{"Cmd":"delete","Authority":{"uri":"https://files.example.com"}}})");
  // The other client has read one frame so far, and its next one has to be the empty list left by
  // the delete. An answer to "list" sent to everyone would turn up here first, with one entry.
  EXPECT_EQ(Parse(c2->Read()).dump(), R"({"Type":"AUTHORITIES","Content":null})");
  EXPECT_TRUE(s.cfg->Authorities().empty());
}

TEST(StatusSocket, UpdateRequestsVersionAndRoutes) {
  Server s;
  // The test stands in for the updater by subscribing to the same topic on which the server hears
  // statuses.
  auto updater = s.bus.Subscribe(TopicUpdate);
  auto c1 = s.Status();
  auto c2 = s.JoinedStatus();
  ASSERT_TRUE(c1 && c2);
  c1->Send(R"({"Type":"UPDATE","Content":{"Version":true}})");
  // The version goes to the client that asked and to no other: the next frame the second client
  // reads, further down, has to be the check request.
  ojson v = Parse(c1->Read());
  EXPECT_EQ(v["Type"], "UPDATE");
  EXPECT_EQ(v["Content"]["PackageName"], "TulvoSync");
  EXPECT_EQ(v["Content"]["Version"], common::Version);

  // A check request reaches the updater and comes back to every client.
  c1->Send(R"({"Type":"UPDATE","Content":{"Check":true}})");
  std::optional<common::UpdateMessage> got;
  ASSERT_EQ(rt::Select().Recv(updater, got).After(10s).Wait(), 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<common::UpdateCheckRequest>(*got));
  // A check request published on TopicUpdate is also what the clients are sent, now with both
  // members written out: Version was absent from the frame that asked and appears as false.
  for (auto* c : {c1.get(), c2.get()}) EXPECT_EQ(Parse(c->Read()).dump(), R"({"Type":"UPDATE","Content":{"Check":true,"Version":false}})");
  // The updater's statuses go to every client.
  s.bus.Publish(common::UpdateCheckStatus{"up-to-date", {}, ""}, TopicUpdate);
  for (auto* c : {c1.get(), c2.get()}) EXPECT_EQ(Parse(c->Read())["Content"]["CheckStatus"], "up-to-date");

  // A route request is relayed byte for byte to every client, the sender too.
  std::string route = R"({"Type":"WEBVIEW_ROUTE",  "Content":{"route":"/settings"}})";
  // The two blanks after the comma are deliberate. Parsing and writing the message again would
  // lose them, so the comparisons below would notice a route that was not relayed as it came.
  c2->Send(route);
  EXPECT_EQ(c1->Read(), route);
  EXPECT_EQ(c2->Read(), route);
}

TEST(StatusSocket, BadInputsAreAnsweredOrIgnoredAndNeverEndTheSession) {
  Server s;
  auto c = s.Status();
  ASSERT_TRUE(c);
  // The rows cover text that is no JSON, a Type that is no string, is in the wrong case or is
  // unknown, a known Type that clients may not send, and known types with content that does not
  // fit. An empty logged text means the row makes no claim about the log.
  struct Case {
    std::string frame;
    std::string logged;  // a line the server logs for it ("" when none expected)
  } cases[] = {
      {"not json at all", "Cannot read message not json at all"},
      {R"({"Type":5})", "Cannot read message {\"Type\":5}"},
      {R"({"Type":"ping"})", "Cannot read message {\"Type\":\"ping\"}"},
      {R"({"Type":"BOGUS","Content":[1,2]})", "Cannot read message {\"Type\":\"BOGUS\""},
      {R"({"Type":"STATE","Content":{"UUID":"x"}})", "Cannot read message {\"Type\":\"STATE\""},
      {R"({"Type":"SERVICE","Content":{"Cmd":"restart"}})", "Could not recognize service command!"},
      {R"({"Type":"CONFIG","Content":"create"})", "Cannot unmarshal ConfigContent"},
      {R"({"Type":"CONFIG","Content":{"Cmd":"create","Task":{"Uuid":7}}})", "Cannot unmarshal ConfigContent"},
      {R"({"Type":"CONFIG","Content":{"Cmd":"frobnicate","Task":{}}})", ""},
      {R"({"Type":"CMD","Content":{"Cmd":"nope"}})", ""},
      {R"({"Type":"UPDATE","Content":{"Check":"yes"}})", ""},  // neither request: ignored
      {"", "Cannot read message "},
  };
  for (const auto& cs : cases) {
    c->Send(cs.frame);
    // The PING works as a fence: frames of a session are handled in order, so once its PONG is
    // read, the frame before it has been handled and its log line written.
    c->Send(R"({"Type":"PING"})");
    // The PONG proves the session survived, in order.
    std::optional<std::string> m;
    // Skips what lies before the PONG, such as the STATE and AUTHORITIES frames left from the
    // previous round's PING. An empty read ends the loop too, so a dead session fails the
    // assertion and does not spin.
    do {
      m = c->Read();
    } while (m && TypeOf(m) != "PONG");
    ASSERT_EQ(TypeOf(m), "PONG") << cs.frame;
    if (!cs.logged.empty()) {
      EXPECT_TRUE(testutil::CapturedLog().Has(cs.logged)) << cs.frame << " -> " << cs.logged;
    }
  }
  EXPECT_TRUE(s.cfg->Tasks().empty());
  EXPECT_EQ(s.served, rt::Error());
}

TEST(StatusSocket, ServiceWordsRunAfterDecodingOneAtATime) {
  Server s;
  auto c = s.Status();
  ASSERT_TRUE(c);
  // A PING's answers, up to its PONG: the frames before it were handled.
  auto pong = [&] {
    std::optional<std::string> m;
    do {
      m = c->Read();
    } while (m && TypeOf(m) != "PONG");
    return TypeOf(m);
  };
  // Not service words: nothing runs.
  for (std::string frame : {R"({"Type":"SERVICE","Content":"Restart"})", R"({"Type":"SERVICE","Content":{"Cmd":"stop"}})",
                            R"({"Type":"SERVICE","Content":"status"})"}) {
    c->Send(frame);
  }
  // From here a service action stays inside its handler until released, which keeps the one place
  // for a running action taken while further words arrive.
  s.HoldService(true);
  c->Send(R"({"Type":"SERVICE","Content":"restart"})");
  // Waits for the first action and compares the whole list, so an action run for one of the three
  // frames above would show here as well.
  EXPECT_EQ(s.ServiceActions(1), std::vector<std::string>{"restart"});
  // While one runs, another is refused rather than queued without bound.
  c->Send(R"({"Type":"SERVICE","Content":"stop"})");
  c->Send(R"({"Type":"PING"})");
  ASSERT_EQ(pong(), "PONG");  // the session goes on while the action runs
  EXPECT_TRUE(testutil::CapturedLog().Has("Cannot stop the service: another service command is running"));
  s.HoldService(false);
  {
    // The restart has to have returned before the answer is changed, or it would take the failure
    // meant for the install. serviceMu guards both the counter and the answer.
    std::unique_lock<std::mutex> l(s.serviceMu);
    s.serviceCv.wait_for(l, 20s, [&] { return s.serviceDone == 1; });  // the restart has returned
    s.serviceAnswer = rt::Error::New("Failed to install Tulvo Sync: the unit file x was not written by Tulvo Sync");
  }
  // The next word runs once the first has ended; its failure is logged.
  std::vector<std::string> got;
  // The handler's return and the server's readiness for the next word are separate moments, so an
  // install may still be refused at first. It is sent again until a second action is recorded, at
  // most 400 times with a wait of 5 ms each.
  for (int i = 0; i < 400 && got.size() < 2; ++i) {
    c->Send(R"({"Type":"SERVICE","Content":"install"})");
    c->Send(R"({"Type":"PING"})");
    ASSERT_EQ(pong(), "PONG");  // the word was taken or refused
    got = s.ServiceActions(2, 5ms);
  }
  // Exactly one install ran: the words refused on the way were dropped, not kept for later.
  EXPECT_EQ(got, (std::vector<std::string>{"restart", "install"}));
  auto end = std::chrono::steady_clock::now() + 20s;
  // The action is recorded before its result is logged, and that happens outside the session's
  // order of frames, so no PONG can stand as a fence here. The log is polled instead, for up to 20
  // s.
  while (!testutil::CapturedLog().Has("Failed to install Tulvo Sync: the unit file x") && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(testutil::CapturedLog().Has("Failed to install Tulvo Sync: the unit file x"));
}

TEST(StatusSocket, AFrameOverTheLimitEndsThatSessionOnly) {
  Server s([](HttpServerOptions& o) { o.ws.maxMessage = 64 * 1024; });
  auto big = s.Status();
  auto other = s.Status();
  ASSERT_TRUE(big && other);
  // The frame is well-formed JSON with a known Type, about 70 KiB against a limit of 64 KiB, so
  // its size is the one thing wrong with it.
  big->Send(R"({"Type":"PING","Content":")" + std::string(70 * 1024, 'x') + "\"}");
  EXPECT_TRUE(big->WaitClosed());
  // A text frame that is not UTF-8 breaks the protocol: that session ends too.
  auto garbled = s.Status();
  ASSERT_TRUE(garbled);
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. The length is passed explicitly and
  // counts those two and the brace.
  garbled->Send(std::string("\xff\xfe{", 3));
  EXPECT_TRUE(garbled->WaitClosed());
  other->Send(R"({"Type":"PING"})");
  EXPECT_EQ(TypeOf(other->Read()), "PONG");
  // A new connection shows that the server still accepts clients, beyond the old session having
  // lived on.
  auto again = s.Status();
  ASSERT_TRUE(again);
  again->Send(R"({"Type":"PING"})");
  EXPECT_EQ(TypeOf(again->Read()), "PONG");
}

// A websocket peer that completes the handshake and then answers nothing,
// not even the server's pings. Whether the server closed it.
class SilentPeer {
 public:
  // Does the handshake by hand, because a websocket library would answer the pings by itself. A
  // failed step returns early and leaves upgraded_ false, which the test has to check before it
  // relies on the peer.
  explicit SilentPeer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // A fixed key will do, since this peer does not check the accept value the server derives from
    // it.
    const std::string req = "GET /status HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    std::string head;
    // Reading a byte at a time stops right behind the blank line that ends the answer's head.
    // Frames the server sends after it stay in the socket for ClosedWithin.
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &ch, 1, 0) == 1) head += ch;
    upgraded_ = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~SilentPeer() { ::close(fd_); }
  bool upgraded() const { return upgraded_; }
  // Reads (and drops) what comes until the server closes, for at most limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    // Splits the milliseconds into seconds and microseconds: 4000 ms gives 4 and 0, and 1250 ms
    // would give 1 and 250000.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const auto end = std::chrono::steady_clock::now() + limit;
    // The receive timeout alone would not end the wait: the server's pings keep arriving, and each
    // recv that gets data returns before its timeout. The deadline bounds the loop as a whole.
    while (std::chrono::steady_clock::now() < end) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      // A timeout or an interrupted call means the connection is still there. Other errors, such
      // as a reset, count as closed by the server.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool upgraded_ = false;
};

TEST(StatusSocket, AClientAnsweringPingsStaysConnectedAndASilentOneIsClosed) {
  // Short periods stand in for the 54 s pings and the 60 s limit; the limit
  // leaves room for a pong delayed by a loaded machine, and the answering
  // client is watched over several limits.
  const auto ping = 200ms;
  Server s([&](HttpServerOptions& o) {
    o.ws.pingPeriod = ping;
    // Three ping periods, 600 ms here, so one late pong does not cost a client its session.
    o.ws.idleTimeout = ping * 3;
  });
  auto answering = s.JoinedStatus();  // its client answers every ping, and sends nothing else
  ASSERT_TRUE(answering);
  SilentPeer silent(s.port);
  ASSERT_TRUE(silent.upgraded());
  // The wait of 4 s is well above the 600 ms after which the server should give up on this peer.
  EXPECT_TRUE(silent.ClosedWithin(ping * 20)) << "a peer that answers no ping is closed";
  // Watches for another 2 s, over three idle limits, on top of the time the silent peer took. The
  // client sends nothing itself in that time, so its pongs are what keeps it connected.
  EXPECT_FALSE(answering->WaitClosed(ping * 10)) << "a client answering the pings was closed";
  answering->Send(R"({"Type":"PING"})");
  EXPECT_EQ(TypeOf(answering->Read()), "PONG");
}

TEST(StatusSocket, StatesPassTheProgressFilterPerTask) {
  Server s;
  auto c = s.Status();
  ASSERT_TRUE(c);
  // Wait until the session receives broadcasts.
  while (s.server->Address().empty()) std::this_thread::sleep_for(1ms);
  // The answer to this request shows that the session has joined the broadcasts. States published
  // before that would be missed and the sequence below would have gaps.
  c->Send(R"({"Type":"CONFIG","Content":{"Cmd":"list","Authority":{}}})");
  ASSERT_EQ(TypeOf(c->Read()), "AUTHORITIES");
  // Builds a state with or without a progress. Leaving LastProcessStatus unset is different from a
  // progress of 0, and the filter treats the two differently.
  auto state = [](std::string uuid, int status, std::optional<float> progress) {
    common::SyncState st;
    st.UUID = std::move(uuid);
    st.Status = static_cast<model::TaskStatus>(status);
    if (progress) st.LastProcessStatus = model::NewProcessingStatus("copy").SetProgress(*progress);
    return st;
  };
  // For task a, 0.5004 after 0.5 is too small a step and 0.4 is a step back, so both are dropped,
  // while 1.0 passes. The idle state passes as a change of status, and so does 0.3 after it,
  // although it is lower than 1.0. Task b needs 0.502 after its own 0.5.
  struct Step {
    common::SyncState st;
    bool sent;
  } steps[] = {
      {state("a", 3, 0.5f), true},     // first state of a task
      {state("b", 3, 0.5f), true},     // another task: compared with its own past only
      {state("a", 3, 0.5004f), false}, // too little progress
      {state("b", 3, 0.502f), true},
      {state("a", 3, 0.5008f), false},
      {state("a", 3, 0.4f), false},    // a decrease
      {state("a", 3, 1.0f), true},     // done is never dropped
      {state("a", 0, std::nullopt), true},
      {state("a", 3, 0.3f), true},     // previous was idle
  };
  for (const auto& st : steps) s.bus.Publish(st.st, TopicState);
  // A marker state closes the sequence.
  s.bus.Publish(state("end", 0, std::nullopt), TopicState);
  // Reads up to the marker and not for a fixed count, so a state that should have been dropped is
  // collected and fails the comparison instead of being left unread.
  std::vector<std::string> got;
  for (;;) {
    ojson m = Parse(c->Read());
    ASSERT_EQ(m["Type"], "STATE") << m.dump();
    std::string uuid = m["Content"]["UUID"];
    if (uuid == "end") break;
    // The value -1 marks a state without LastProcessStatus, which keeps it apart from a real
    // progress of 0.
    float pg = m["Content"].contains("LastProcessStatus") ? m["Content"]["LastProcessStatus"].value("Progress", 0.0f) : -1;
    // The progress is read back as a float, and fmt writes the shortest text that gives the same
    // float, so 0.502 prints as such and the entries can be compared as strings.
    got.push_back(uuid + ":" + std::to_string(m["Content"]["Status"].get<int>()) + ":" + fmt::format("{}", pg));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a:3:0.5", "b:3:0.5", "b:3:0.502", "a:3:1", "a:0:-1", "a:3:0.3"}));
}

TEST(StatusSocket, OnlyTheAgentsOwnOriginOrNoOriginMayConnect) {
  Server s;
  std::string own = "http://localhost:" + std::to_string(s.port);
  struct Case {
    std::map<std::string, std::string> headers;
    bool ok;
  } cases[] = {
      {{}, true},
      {{{"Origin", own}}, true},
      {{{"Origin", "HTTP://LOCALHOST:" + std::to_string(s.port)}}, true},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "http://127.0.0.1:" + std::to_string(s.port)}}, false},
      {{{"Origin", "null"}}, false},
  };
  for (const auto& path : {"/status", "/logs"}) {
    for (const auto& cs : cases) {
      std::string err;
      auto c = WsClient::Connect(s.port, path, cs.headers, &err);
      EXPECT_EQ(static_cast<bool>(c), cs.ok) << path << " " << (cs.headers.empty() ? "" : cs.headers.begin()->second) << err;
      if (!cs.ok) {
        // The websocket library reports "declined" when the server answers the handshake with
        // something other than an upgrade, so this tells a refusal from a connection that merely
        // failed.
        EXPECT_NE(err.find("declined"), std::string::npos) << err;
      }
    }
  }
  // The Host check comes first, for websockets too.
  auto bad = HttpDo(s.port, "GET", "/status", "",
                    {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                    "127.0.0.1:" + std::to_string(s.port));
  // The request is a complete handshake with no Origin, which the table above shows to be
  // accepted. The numeric Host is all that is wrong with it.
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "Bad Host");
}

// Lines of the captured log holding text.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  // The comparison adds 1 or 0, so a line counts once however often it holds the text.
  for (const auto& line : testutil::CapturedLog().Lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(OwnUserOnly, AnotherUserGetsNoAnswerOnAnyRouteAndTheRefusalIsLoggedOncePerSpell) {
  // Needs the means to make requests as a second user; where they are lacking, the test is skipped
  // with the reason and not reported as passed.
  if (auto why = testutil::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Server s;
  const std::string own = "http://localhost:" + std::to_string(s.port);
  const std::string refusal = "HttpServer refuses connections of other users of this machine";
  // The captured log may hold such lines already, so the checks below compare with this count and
  // not with zero.
  const size_t before = CountLines(refusal);
  const std::vector<std::string> upgrade = {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Origin: " + own};
  // The status "000" stands for no HTTP answer at all, as opposed to a refusal such as 403. Host
  // and Origin are the agent's own here, so they cannot be the reason.
  EXPECT_EQ(testutil::OtherUserGet(own + "/config", {"Origin: " + own}), "000");
  EXPECT_EQ(testutil::OtherUserGet(own + "/status", upgrade), "000");
  EXPECT_EQ(testutil::OtherUserGet(own + "/logs", upgrade), "000");
  EXPECT_EQ(testutil::OtherUserGet(own + "/index.html"), "000");
  // Four connections were refused and one line was logged; the later ones belong to the same
  // spell.
  EXPECT_EQ(CountLines(refusal), before + 1);
  EXPECT_TRUE(testutil::CapturedLog().Has(refusal + "\t{\"uid\": 65534}"));

  // The agent's own user is served as before, which ends the spell.
  EXPECT_EQ(s.Do("GET", "/config").status, 200);
  auto c = s.JoinedStatus();
  ASSERT_TRUE(c);
  c->Send(R"({"Type":"PING","Content":""})");
  EXPECT_EQ(TypeOf(c->Read()), "PONG");
  EXPECT_EQ(testutil::OtherUserGet(own + "/config"), "000");
  // Being served in between ended the first spell, so this single refusal starts a second one and
  // adds one more line.
  EXPECT_EQ(CountLines(refusal), before + 2);
}

// ---- log websocket ---------------------------------------------------------

TEST(LogSocket, ReplaysTheNewest200LinesThenStreamsToEveryClient) {
  Server s;
  auto feed = s.server->Logs();
  for (int i = 0; i < 500; ++i) ASSERT_OK(feed->Write(fmt::format("line {}\n", i)));
  // The flush comes before the client connects, so that the replay starts from the complete set of
  // 500 lines and its first line can be predicted.
  feed->Flush();
  std::string err;
  auto a = WsClient::Connect(s.port, "/logs", {}, &err);
  ASSERT_TRUE(a) << err;
  for (int i = 300; i < 500; ++i) ASSERT_EQ(a->Read(), fmt::format("line {}", i));
  auto b = WsClient::Connect(s.port, "/logs", {}, &err);
  ASSERT_TRUE(b) << err;
  // Reads off the second client's replay, so that the next thing it receives is a live line.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(b->Read());
  // Pieces of lines are joined; one client leaving stops nobody's feed.
  ASSERT_OK(feed->Write("live "));
  // Completes the piece "live " from the write before, and one write here carries two line ends:
  // the two writes become the messages "live one" and "live two", without their newlines.
  ASSERT_OK(feed->Write("one\nlive two\n"));
  EXPECT_EQ(a->Read(), "live one");
  EXPECT_EQ(b->Read(), "live one");
  EXPECT_EQ(a->Read(), "live two");
  a.reset();
  ASSERT_OK(feed->Write("after\n"));
  EXPECT_EQ(b->Read(), "live two");
  EXPECT_EQ(b->Read(), "after");
}

TEST(LogFeed, KeepsTheNewestLinesAndCutsOverlongOnes) {
  LogFeed feed;
  // The overlong line goes in first and is pushed out again by the 250 that follow, so the count
  // below has to hold with its pieces in the mix.
  ASSERT_OK(feed.Write(std::string(LogFeed::kMaxLine + 10, 'x') + "\n"));
  for (int i = 0; i < 250; ++i) ASSERT_OK(feed.Write(fmt::format("l{}\n", i)));
  feed.Flush();
  auto recent = feed.Recent();
  ASSERT_EQ(recent.size(), LogFeed::kRecent);
  // The lines are l0 to l249 and the newest 200 stay, so the oldest one left is 250 - 200 = 50.
  EXPECT_EQ(recent.front(), "l50");
  EXPECT_EQ(recent.back(), "l249");
  LogFeed cut;
  ASSERT_OK(cut.Write(std::string(LogFeed::kMaxLine + 10, 'x') + "\n"));
  cut.Flush();
  auto pieces = cut.Recent();
  // An overlong line is split, not shortened: kMaxLine + 10 characters give a piece of kMaxLine
  // and one of 10, and the newline belongs to neither.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), LogFeed::kMaxLine);
  EXPECT_EQ(pieces[1].size(), 10u);
}

// ---- HTTP ------------------------------------------------------------------

TEST(HttpRoutes, HostOriginStaticFilesAndFallback) {
  Server s;
  std::string badHost = "127.0.0.1:" + std::to_string(s.port);
  // The address reaches this very server, but its Host is the numeric form and not localhost. The
  // page is served all the same, while /config below is not.
  auto index = HttpDo(s.port, "GET", "/", "", {}, badHost);  // files come before the host check
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Tulvo Sync</title>"), std::string::npos);
  auto conf = HttpDo(s.port, "GET", "/config", "", {}, badHost);
  EXPECT_EQ(conf.status, 500);
  EXPECT_EQ(conf.body, "Bad Host");
  EXPECT_EQ(HttpDo(s.port, "GET", "/config", "", {}, "LOCALHOST:" + std::to_string(s.port)).status, 200);

  auto unknown = s.Do("GET", "/unknown/page?x=1");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, index.body);
  // There is no DELETE on /tree, and a method without a route falls back to the page just as an
  // unknown path does.
  EXPECT_EQ(s.Do("DELETE", "/tree").body, index.body);
  auto head = s.Do("HEAD", "/somewhere");
  EXPECT_EQ(head.status, 200);
  // A HEAD answer states the length the page would have had, so the number is compared with the
  // body fetched earlier.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(index.body.size()));

  std::string own = "http://localhost:" + std::to_string(s.port);
  EXPECT_EQ(s.Do("GET", "/config", "", {{"Origin", "http://evil.example"}}).status, 403);
  auto allowed = s.Do("GET", "/config", "", {{"Origin", own}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.Header("Access-Control-Allow-Origin"), own);
  auto preflight = s.Do("OPTIONS", "/tree", "",
                        {{"Origin", own}, {"Access-Control-Request-Method", "PUT"}, {"Access-Control-Request-Headers", "content-type"}});
  // A preflight is answered without running the route. It lists the methods /tree takes across
  // origins and repeats the header names that were asked for.
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "PUT,POST");
  // In seconds, so a browser may keep the preflight's result for 12 hours.
  EXPECT_EQ(preflight.Header("Access-Control-Max-Age"), "43200");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "content-type");
}

TEST(HttpRoutes, WebInterfaceFilesAndClientSideAddresses) {
  Server s;
  const auto& box = ux::WebBox();
  // Exactly the interface's build, under its fixed names.
  EXPECT_THAT(box.List(), ::testing::ElementsAre(
                              "asset-manifest.json", "favicon.ico", "index.html", "manifest.json",
                              "precache-manifest.849d13c0a8839d5a836c23ff7d48e918.js", "service-worker.js",
                              "static/css/main.a30b273a.chunk.css", "static/css/main.a30b273a.chunk.css.map",
                              "static/js/2.ed6bf5cd.chunk.js", "static/js/2.ed6bf5cd.chunk.js.map",
                              "static/js/main.d5710352.chunk.js", "static/js/main.d5710352.chunk.js.map",
                              "static/js/runtime~main.a8a9905a.js", "static/js/runtime~main.a8a9905a.js.map",
                              "static/media/roboto-light.ecce92d0.woff", "static/media/roboto-medium.57af64fc.woff",
                              "static/media/roboto.16e1d930.woff"));
  std::string index(box.Find("index.html")->Data);
  EXPECT_NE(index.find("<title>Tulvo Sync</title>"), std::string::npos);
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string::npos);

  struct Case {
    std::string path;
    std::string file;  // the box file answered, or "" for the page fallback
    std::string type;
  };
  // The first group reaches real files: a query is ignored when looking for the file, and
  // backslashes count as slashes. The second group gets the page with status 200, so that
  // addresses handled by the script in the browser survive a reload.
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/static/js/main.d5710352.chunk.js", "static/js/main.d5710352.chunk.js", "text/javascript; charset=utf-8"},
      {"/static/js/2.ed6bf5cd.chunk.js?v=1", "static/js/2.ed6bf5cd.chunk.js", "text/javascript; charset=utf-8"},
      {"/static\\js\\runtime~main.a8a9905a.js", "static/js/runtime~main.a8a9905a.js", "text/javascript; charset=utf-8"},
      {"/static/css/main.a30b273a.chunk.css", "static/css/main.a30b273a.chunk.css", "text/css; charset=utf-8"},
      {"/static/js/main.d5710352.chunk.js.map", "static/js/main.d5710352.chunk.js.map", "application/json"},
      {"/static/media/roboto.16e1d930.woff", "static/media/roboto.16e1d930.woff", "font/woff"},
      {"/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon"},
      {"/manifest.json", "manifest.json", "application/json"},
      {"/service-worker.js", "service-worker.js", "text/javascript; charset=utf-8"},
      // Client-side addresses and names of no file load the page.
      {"/static", "", "text/html; charset=utf-8"},
      {"/static/js", "", "text/html; charset=utf-8"},
      {"/tasks", "", "text/html; charset=utf-8"},
      {"/tasks/edit/0b7f3c52-5a0e-4b8e-9d55-3f2f0c7b2a11", "", "text/html; charset=utf-8"},
      {"/servers/callback?code=abc&state=xyz", "", "text/html; charset=utf-8"},
      // The log feed's address is a page too when it is no upgrade.
      {"/logs", "", "text/html; charset=utf-8"},
      {"/logs?lang=fr", "", "text/html; charset=utf-8"},
      {"/nothing.js", "", "text/html; charset=utf-8"},
      // Paths above the box's root never reach a file.
      {"/static/../../service-worker.js", "", "text/html; charset=utf-8"},
      {"/..%2f..%2fetc/passwd", "", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = s.Do("GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    // The bytes are compared with the box's own copy, so a file answered under the wrong name
    // fails even when its type fits.
    EXPECT_EQ(r.body, c.file.empty() ? index : std::string(box.Find(c.file)->Data));
  }
  auto redirect = s.Do("GET", "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/");
  // The redirect keeps the query, so a language given with /index.html is not lost on the way to
  // the page.
  EXPECT_EQ(s.Do("GET", "/index.html?lang=fr").Header("Location"), "/?lang=fr");
  // Every file of the box, byte for byte.
  for (const auto& name : box.List()) {
    // This one answers with a redirect to "/" and no file content; it was checked above.
    if (name == "index.html") continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(s.Do("GET", "/" + name).body, std::string(box.Find(name)->Data));
  }
}

TEST(HttpRoutes, TreeListsCreatesAndReportsErrors) {
  Server s;
  TempDir root;
  fs::create_directories(root.path + "/docs/sub");
  fs::create_directories(root.path + "/.hidden");
  std::ofstream(root.path + "/docs/a.txt") << "hello";
  std::ofstream(root.path + "/docs/.secret") << "x";
  // Both names starting with a dot are expected to be missing from the listing below, as is the
  // folder .hidden from the listing's point of view one level up.
  std::ofstream(root.path + "/docs/.dovra") << "uuid";
  std::string base = "fs://" + root.path;

  auto ls = s.Do("POST", "/tree", ojson{{"EndpointURI", base}, {"Path", "/docs"}}.dump());
  ASSERT_EQ(ls.status, 200) << ls.body;
  ojson j = ojson::parse(ls.body);
  std::vector<std::string> keys;
  // ojson keeps the order of the answer, so this checks the order of the members and not just
  // their presence.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Children", "Node"}));
  std::set<std::string> children;
  for (const auto& c : j["Children"]) {
    std::vector<std::string> ck;
    for (auto& [k, v] : c.items()) ck.push_back(k);
    // A child carries the full set of members, including those that are empty or zero, so a client
    // need not test whether one is there.
    EXPECT_EQ(ck, (std::vector<std::string>{"Etag", "MTime", "MetaStore", "Path", "Size", "Type", "Uuid"}));
    children.insert(c["Path"].get<std::string>() + ":" + c["Type"].get<std::string>());
  }
  // Child paths count from the endpoint's root and have no leading slash, while the folder created
  // below is reported as "/docs/new", in the form it was asked for.
  EXPECT_EQ(children, (std::set<std::string>{"docs/a.txt:LEAF", "docs/sub:COLLECTION"}));
  EXPECT_EQ(j["Node"]["Type"], "COLLECTION");

  auto mk = s.Do("PUT", "/tree", ojson{{"EndpointURI", base}, {"Path", "/docs/new"}}.dump());
  ASSERT_EQ(mk.status, 200) << mk.body;
  EXPECT_EQ(ojson::parse(mk.body)["Node"]["Path"], "/docs/new");
  EXPECT_TRUE(fs::is_directory(root.path + "/docs/new"));

  // The stack flag tells whether the answer carries a "stack" member. In these rows that is so for
  // the missing folder alone; errors in the request itself, or in naming the endpoint, come
  // without it.
  struct Bad {
    std::string method, body, error;
    bool stack;
  } bad[] = {
      {"POST", "not json", "parse error", false},
      {"POST", R"({"EndpointURI":5})", "cannot unmarshal number", false},
      {"POST", ojson{{"EndpointURI", base}, {"Path", "/missing"}}.dump(), "not.found", true},  // wraps its cause
      {"POST", R"({"EndpointURI":"ftp://x","Path":"/"})", "unsupported scheme ftp", false},
      {"PUT", R"({"EndpointURI":"boom://x","Path":"/"})", "factory blew up", false},
      {"PUT", R"({"EndpointURI":")" + base + R"(","Path":"/docs/cut\u0000short"})", "invalid Path: control characters are not allowed", false},
      {"PUT", ojson{{"EndpointURI", base}, {"Path", "/docs/line\nbreak"}}.dump(), "invalid Path: control characters", false},
      {"PUT", "{\"EndpointURI\":\"" + base + "\",\"Path\":\"/docs/\xff\"}", "ill-formed UTF-8", false},
  };
  for (const auto& b : bad) {
    auto r = s.Do(b.method, "/tree", b.body);
    EXPECT_EQ(r.status, 500) << b.body << " " << r.body;
    // Parsing without exceptions lets an answer that is no JSON fail the assertion below with its
    // body printed, and not end the test with a parse error.
    ojson e = ojson::parse(r.body, nullptr, false);
    ASSERT_TRUE(e.is_object()) << r.body;
    EXPECT_NE(e.value("error", "").find(b.error), std::string::npos) << r.body;
    EXPECT_EQ(e.contains("stack"), b.stack) << r.body;
  }
  EXPECT_TRUE(testutil::CapturedLog().Has("Request error :"));
  EXPECT_FALSE(fs::exists(root.path + "/docs/cut"));
  // The server is still there.
  EXPECT_EQ(s.Do("GET", "/config").status, 200);
}

TEST(HttpRoutes, DefaultFolderIsProposedAndCreated) {
  TempDir home;
  Server s([&](HttpServerOptions& o) {
    // The handler refers to home, which is declared before the server and so outlives it. An empty
    // result stands for a kind of endpoint without a default folder.
    o.defaultDirForURI = [&](const std::string& uri) { return uri.starts_with("fs:") ? home.path + "/Tulvo" : ""; };
  });
  auto none = s.Do("POST", "/default", R"({"EndpointURI":"fs://","Path":"/"})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(ojson::parse(none.body)["Node"]["Path"], home.path + "/Tulvo");
  EXPECT_TRUE(fs::is_directory(home.path + "/Tulvo"));
  // The folder exists by now, so this shows that asking again gives the same answer and no error
  // about an existing folder.
  auto again = s.Do("POST", "/default", R"({"EndpointURI":"fs://","Path":"/"})");
  EXPECT_EQ(ojson::parse(again.body)["Node"]["Path"], home.path + "/Tulvo");

  // A folder URI below "/" still gets the user's default folder, not one
  // under that folder.
  fs::remove_all(home.path + "/Tulvo");
  fs::create_directories(home.path + "/srv");
  auto below = s.Do("POST", "/default", ojson{{"EndpointURI", "fs://" + home.path + "/srv"}, {"Path", "/"}}.dump());
  ASSERT_EQ(below.status, 200) << below.body;
  EXPECT_EQ(ojson::parse(below.body)["Node"]["Path"], home.path + "/Tulvo");
  EXPECT_TRUE(fs::is_directory(home.path + "/Tulvo"));
  // If the default folder were joined to the URI's own root, it would end up at srv followed by
  // the full home path. This looks for the start of that path.
  EXPECT_FALSE(fs::exists(home.path + "/srv" + home.path));
}

TEST(HttpRoutes, PatchesOfARunningTask) {
  // Bounds the wait for a task that does not answer, which the request for "nobody" below has to
  // sit through.
  Server s([](HttpServerOptions& o) { o.storeWait = 2s; });
  TempDir taskDir;
  auto left = memory::NewMemDB();
  left->SetTestPathURI("left");
  auto right = memory::NewMemDB();
  right->SetTestPathURI("right");
  auto journal = endpoint::NewPatchStore(taskDir.path, left, right);
  ASSERT_TRUE(journal) << journal.error().Message();
  // A patch creating one file, stored with its stamp.
  auto store = [&](const std::string& path, rt::Time stamp) {
    // Builds a patch with one create operation, so that listings have content to find. The stamp
    // is set by the test and not taken from the clock, because the answers are keyed by it.
    auto p = merger::NewPatch(left, right);
    model::EventInfo e;
    e.Path = path;
    auto n = std::make_shared<::tree::Node>();
    n->set_path(e.Path);
    n->set_type(::tree::LEAF);
    p->Enqueue(merger::NewOperation(merger::OpCreateFile, e, n));
    p->Stamp(stamp);
    return (*journal)->Store(p);
  };
  // The stamps are ten seconds apart, 1700000000, 1700000010 and 1700000020, so each patch gets a
  // key of its own.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store(fmt::format("f{}", i), rt::FromUnix(1700000000 + i * 10)).ok());
  ASSERT_OK((*journal)->Flush());
  auto task = MakeTask("t1");
  // The server has no journal itself: it asks for one over the bus, and this fake hands over the
  // test's. It is declared after the server, so it leaves the bus before the bus is destroyed.
  FakeTask fake(s.bus, task, *journal);

  auto r = s.Do("GET", "/patches/t1/0/10");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(r.Header("Pragma"), "no-cache");
  ojson j = ojson::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"1700000000", "1700000010", "1700000020"}));
  // Offset and limit are signed decimals; anything else keeps 0 and 10.
  struct Page {
    std::string path;
    std::vector<std::string> keys;
  };
  // The page is cut from the newest end, while the keys are listed in ascending order. Offset 1
  // and limit 1 skip ...20 and give ...10; with limit 2 the result is ...00 and ...10. A number
  // with a trailing letter, as in 1x, is not read as 1: the default applies.
  for (const Page& pg : std::vector<Page>{
           {"/patches/t1/1/1", {"1700000010"}},
           {"/patches/t1/+1/+1", {"1700000010"}},
           {"/patches/t1/1/2", {"1700000000", "1700000010"}},  // newest first
           {"/patches/t1/abc/xyz", {"1700000000", "1700000010", "1700000020"}},
           {"/patches/t1/1x/2y", {"1700000000", "1700000010", "1700000020"}},
       }) {
    auto page = s.Do("GET", pg.path);
    ASSERT_EQ(page.status, 200) << pg.path << " " << page.body;
    ojson listed = ojson::parse(page.body);
    std::vector<std::string> got;
    for (auto& [k, v] : listed.items()) got.push_back(k);
    EXPECT_EQ(got, pg.keys) << pg.path;
  }

  // Two more patches within one second are both listed, under one key.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store(fmt::format("same{}", i), rt::FromUnix(1700000030, 100000000 * (i + 1))).ok());
  ASSERT_OK((*journal)->Flush());
  // The two new patches lie 0.1 s and 0.2 s after 1700000030 and are the newest, so a limit of 2
  // selects exactly them.
  auto same = s.Do("GET", "/patches/t1/0/2");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_TRUE(ojson::accept(same.body)) << same.body;
  // The text is searched directly because a parsed object holds one value per key and would hide
  // the second entry. The search for the second starts one character past the first.
  size_t first = same.body.find("\"1700000030\":");
  ASSERT_NE(first, std::string::npos) << same.body;
  EXPECT_NE(same.body.find("\"1700000030\":", first + 1), std::string::npos) << same.body;
  EXPECT_NE(same.body.find("same0"), std::string::npos);
  EXPECT_NE(same.body.find("same1"), std::string::npos);

  // No task answers for this UUID, so the request waits for storeWait and then fails. The double
  // slash further down is different: it gives an empty UUID, which has an error of its own.
  auto missing = s.Do("GET", "/patches/nobody/0/10");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(ojson::parse(missing.body)["error"], "cannot load store");
  auto empty = s.Do("GET", "/patches//0/10");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(ojson::parse(empty.body)["error"], "please provide a sync UUID");
  (*journal)->Stop();
}

TEST(HttpRoutes, ConfigShowsNoSecretsAndChangesOnlyTheGlobalSections) {
  Server s;
  ASSERT_OK(s.cfg->CreateTask(MakeTask("t", "s3://AK:SK-SECRET@host:9000/b", "fs:///tmp/x")));
  config::Authority a;
  a.URI = "https://h.example";
  a.AccessToken = "TOKEN-A";
  a.RefreshToken = "TOKEN-R";
  a.IdToken = "TOKEN-I";
  ASSERT_OK(s.cfg->CreateAuthority(a));
  auto conf = s.Do("GET", "/config");
  ASSERT_EQ(conf.status, 200);
  EXPECT_EQ(conf.body.find("SK-SECRET"), std::string::npos);
  // The three tokens share this prefix, so one search covers them. The member itself stays in the
  // answer with an empty value, as the next line checks.
  EXPECT_EQ(conf.body.find("TOKEN-"), std::string::npos);
  EXPECT_NE(conf.body.find("\"access_token\":\"\""), std::string::npos);

  // The body names the Logs section and an empty task list, and leaves out Updates. The checks
  // below show the first applied, the second ignored and the absent section keeping its value.
  auto put = s.Do("PUT", "/config", R"({"Logs":{"Folder":"/tmp/elsewhere","MaxFilesNumber":3},"Tasks":[]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(ojson::parse(put.body)["Logs"]["Folder"], "/tmp/elsewhere");
  EXPECT_EQ(s.cfg->Logs().MaxFilesNumber, 3);
  EXPECT_EQ(s.cfg->Tasks().size(), 1u);  // tasks are not taken from the body
  EXPECT_EQ(s.cfg->Updates().UpdateChannel, "stable");

  // The start-up switch: applied on PUT, read back from the file system.
  struct Step {
    std::string body;       // "" for GET
    bool outside = false;   // the shortcut is removed outside the agent first
    bool want;
  } steps[] = {
      {R"({"Service":{"AutoStart":true}})", false, true},
      {"", false, true},
      {"", true, false},
      {R"({"Service":{"AutoStart":true}})", false, true},  // asked again after it vanished
      {R"({"Service":{"AutoStart":false}})", false, false},
      {"", false, false},
  };
  for (const auto& st : steps) {
    // Removing the shortcut behind the agent's back shows that the switch is read from the file
    // and not remembered: the next GET has to say false.
    if (st.outside) fs::remove(s.shortcut());
    auto r = st.body.empty() ? s.Do("GET", "/config") : s.Do("PUT", "/config", st.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ojson::parse(r.body)["Service"]["AutoStart"], st.want) << st.body;
    // The answer and the file are both compared, so a reply that merely repeats the request is not
    // enough.
    EXPECT_EQ(fs::exists(s.shortcut()), st.want) << st.body;
  }

  // The whole configuration is compared before and after, so a body that cannot be parsed must
  // leave every section as it was.
  auto before = s.cfg->Data();
  auto bad = s.Do("PUT", "/config", "{broken");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(ojson::parse(bad.body).contains("error"));
  EXPECT_EQ(s.cfg->Data(), before);
}

TEST(HttpRoutes, TheUpdateServerAndItsKeyChangeOnlyFromTheAgentsOwnPage) {
  Server s;
  std::string own = "http://" + s.server->Address();
  auto before = s.cfg->Updates();
  // Mixes two settings open to other callers, the frequency and the channel, with the two that are
  // not. Refusal has to cover the request as a whole, which is why the complete section is
  // compared afterwards.
  const std::string body = R"({"Updates":{"Frequency":"restart","UpdateChannel":"beta","UpdateUrl":"https://evil.example/","UpdatePublicKey":"k"}})";
  // Sent without an Origin header. That is enough for the other PUT requests to /config in these
  // tests, but not for one that changes the update server or its key.
  auto refused = s.Do("PUT", "/config", body);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(s.cfg->Updates(), before);
  auto foreign = s.Do("PUT", "/config", body, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(s.cfg->Updates(), before);

  // Other update settings still change from anywhere.
  auto u = before;
  // Starts from the current section, so the request repeats the URL and key unchanged. What
  // matters is whether they differ from the stored values, not whether they are in the body.
  u.UpdateChannel = "beta";
  auto channelOnly = s.Do("PUT", "/config", R"({"Updates":)" + config::ToJson(config::GlobalData{.Updates = u})["Updates"].dump() + "}");
  EXPECT_EQ(channelOnly.status, 200) << channelOnly.body;
  EXPECT_EQ(s.cfg->Updates().UpdateChannel, "beta");

  auto accepted = s.Do("PUT", "/config", body, {{"Origin", own}});
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(s.cfg->Updates().UpdateUrl, "https://evil.example/");
  EXPECT_TRUE(testutil::CapturedLog().Has("Update server changed from"));
}

TEST(HttpServerLife, StopEndsServeAndANewServerTakesTheSamePort) {
  auto cfgDir = std::make_unique<TempDir>();
  auto cfg = config::Global::Load(cfgDir->path);
  PubSub bus(1000);
  uint16_t port = 0;
  {
    Server s;
    // The block's server exists just to learn a port that can be bound. It is gone before the loop
    // starts, so the port is free again.
    port = s.port;
  }
  // The second round binds the port the first has just given up, with a websocket closed a moment
  // ago, so a listener or session left behind would show here.
  for (int round = 0; round < 2; ++round) {
    HttpServerOptions o;
    o.cfg = cfg.get();
    o.bus = &bus;
    o.registerLogOutput = false;
    o.address = [port] { return config::HttpAddress{"localhost:" + std::to_string(port), {}}; };
    auto server = NewHttpServer(o);
    // Serve returns when the server has stopped, so it needs a thread of its own; its result is
    // checked there.
    std::thread t([&] { EXPECT_OK(server->Serve()); });
    ASSERT_TRUE(server->WaitListening(10s));
    auto c = WsClient::Connect(port, "/status");
    ASSERT_TRUE(c);
    // Called while a status session is open. The join shows that this session does not keep Serve
    // from returning, and the client then sees its connection closed.
    server->Stop();
    t.join();
    EXPECT_TRUE(c->WaitClosed());
  }
  // No address: Serve reports it and returns.
  HttpServerOptions o;
  o.cfg = cfg.get();
  o.bus = &bus;
  o.registerLogOutput = false;
  // The address callback reports a failed search in the error part, and Serve has to hand that on
  // without waiting for a Stop.
  o.address = [] { return config::HttpAddress{"", rt::Error::New("cannot get any available port between 3636 and 3666")}; };
  auto none = NewHttpServer(o);
  EXPECT_FALSE(none->Serve().ok());
  EXPECT_TRUE(testutil::CapturedLog().Has("Cannot start server: cannot get any available port"));
}

TEST(HttpServerLife, APortLostToARaceMovesOnToTheNextFreeOneAndAGivenListenerIsAdopted) {
  // Taken by another program since it was found free.
  testutil::RefusingPort taken;
  std::vector<std::string> lost;
  Server moved([&](HttpServerOptions& o) {
    o.address = [&] { return config::HttpAddress{"localhost:" + std::to_string(taken.Port()), {}}; };
    // Asked for a replacement when binding fails, with the address that was lost. Recording these
    // arguments lets the test check that there was exactly one such call.
    o.nextAddress = [&](const std::string& address) {
      lost.push_back(address);
      // Port 0 has the kernel choose a free port, so this second attempt cannot lose a race of its
      // own.
      return config::HttpAddress{"localhost:0", {}};
    };
  });
  EXPECT_EQ(lost, std::vector<std::string>{"localhost:" + std::to_string(taken.Port())});
  EXPECT_NE(moved.port, taken.Port());
  // The address names the port actually bound, not the 0 that was asked for. The Host check
  // depends on this.
  EXPECT_EQ(moved.server->Address(), "localhost:" + std::to_string(moved.port));
  EXPECT_EQ(moved.Do("GET", "/config").status, 200);  // the Host check follows the new address

  // The socket the address search kept listening on is the one served.
  auto found = config::ListenHttpAddress(moved.port + 1, std::min(moved.port + 40, 65535));
  ASSERT_OK(found.addr.err);
  Server adopted([&](HttpServerOptions& o) {
    o.address = [&] { return found.addr; };
    // Hands over the socket and leaves -1 behind, so its ownership passes once and a second call
    // could not give the same descriptor to two owners.
    o.listener = [&] { return std::exchange(found.fd, -1); };
  });
  EXPECT_EQ(found.fd, -1);
  EXPECT_EQ(adopted.server->Address(), found.addr.address);
  EXPECT_EQ(adopted.Do("GET", "/config").status, 200);
}

// ---- load ------------------------------------------------------------------

// The threads of this process, from the kernel.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The label is 8 characters long, and stoi skips the white space before the number. Without
    // such a line the function returns -1.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// One keep-alive connection: requests are written as raw bytes (several at
// once when pipelined), answers read one at a time.
struct KeepAlive {
  explicit KeepAlive(uint16_t port) : stream(io) {
    // A failed connect is kept as text and not thrown, so the test can name the reason for the
    // connection concerned.
    try {
      stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    } catch (const std::exception& e) {
      error = e.what();
    }
    host = "localhost:" + std::to_string(port);
  }
  std::string Raw(const std::string& method, const std::string& target, const std::string& body = "") const {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, host);
    req.body() = body;
    // Sets the Content-Length from the body. With several requests written back to back, that is
    // how the server knows where one ends and the next begins.
    req.prepare_payload();
    std::ostringstream out;
    out << req;
    return out.str();
  }
  void Write(const std::string& raw) {
    boost::beast::error_code ec;
    stream.expires_after(60s);
    boost::asio::write(stream, boost::asio::buffer(raw), ec);
    if (ec) error = ec.message();
  }
  testing::HttpResult Read() {
    namespace http = boost::beast::http;
    testing::HttpResult out;
    boost::beast::error_code ec;
    http::response<http::string_body> res;
    stream.expires_after(60s);
    // One read may fetch more than one response from the socket. The surplus stays in buf, which
    // therefore has to be the same buffer for every Read on this connection.
    http::read(stream, buf, res, ec);
    if (ec) {
      out.error = ec.message();
      return out;
    }
    out.status = res.result_int();
    out.body = res.body();
    return out;
  }
  // Declared before the stream, which is built on it: members are created in this order and
  // destroyed in reverse.
  boost::asio::io_context io;
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buf;
  std::string host;
  // Holds the text of a failed connect or write. A failed read is reported in the result that Read
  // returns.
  std::string error;
};

TEST(HttpLoad, ManyKeepAliveClientsGetEveryAnswerInOrderFromAFewThreads) {
  TempDir root;
  constexpr int kDirs = 12;
  for (int i = 0; i < kDirs; ++i) {
    fs::create_directories(root.path + "/d" + std::to_string(i));
    // The file in folder i is i bytes long, so the twelve listings differ and an answer given to
    // the wrong request can be told from the right one.
    std::ofstream(root.path + "/d" + std::to_string(i) + "/f") << std::string(static_cast<size_t>(i), 'x');
  }
  std::atomic<int> peak{0};
  Server s([&](HttpServerOptions& o) {
    // The server's own function is copied into the lambda before the lambda replaces it. Calling
    // it through the options instead would lead back here without end.
    o.browseEndpoint = [browse = o.browseEndpoint, &peak](const std::string& uri) {
      // Each request holds its worker a moment, so that the clients' requests overlap.
      std::this_thread::sleep_for(2ms);
      // Raises the peak to n if n is larger. When another thread changes the value in between, the
      // exchange fails and puts the current one into seen, and the loop tries again or finds that
      // n is no longer the maximum.
      for (int n = ThreadCount(), seen = peak.load(); n > seen && !peak.compare_exchange_weak(seen, n);) {
      }
      return browse(uri);
    };
  });
  auto body = [&](int dir) { return ojson{{"EndpointURI", "fs://" + root.path}, {"Path", "/d" + std::to_string(dir)}}.dump(); };
  // A folder without an identity of its own gets a new one on every listing.
  auto stable = [](const std::string& answer) {
    ojson j = ojson::parse(answer, nullptr, false);
    if (j.is_object() && j.contains("Node")) j["Node"].erase("Uuid");
    return j.dump();
  };
  // The reference answers come from asking one at a time, before there is any load to get the
  // order wrong.
  std::vector<std::string> want;
  for (int i = 0; i < kDirs; ++i) {
    auto r = s.Do("POST", "/tree", body(i));
    ASSERT_EQ(r.status, 200) << r.body;
    want.push_back(stable(r.body));
  }

  // That makes 200 * 2 * 3 = 1200 requests. A connection belongs to the client thread with the
  // number c % 4, 50 to each, so the connections need no lock.
  constexpr int kConns = 200, kRounds = 2, kPipelined = 3, kClientThreads = 4;
  std::vector<std::unique_ptr<KeepAlive>> conns;
  for (int c = 0; c < kConns; ++c) {
    conns.push_back(std::make_unique<KeepAlive>(s.port));
    ASSERT_TRUE(conns.back()->error.empty()) << conns.back()->error;
  }
  // Counted with the 200 connections open and before the client threads start, so the limit at the
  // end measures what the load adds.
  const int before = std::max(ThreadCount(), peak.load());
  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<int> answered{0};
  // Spreads the requests over the folders: connection 5, round 1, request 2 gives (35 + 3 + 2) %
  // 12 = 4. The six requests of one connection ask for six different folders, so two answers in
  // swapped order cannot go unnoticed.
  auto dirOf = [](int conn, int round, int k) { return (conn * 7 + round * kPipelined + k) % kDirs; };
  std::vector<std::thread> clients;
  for (int t = 0; t < kClientThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Every connection of this thread has its requests in flight before
        // any answer is read: the server sees them all at once.
        for (int c = t; c < kConns; c += kClientThreads) {
          std::string raw;
          // The three requests are joined into one write, so the server can receive the second and
          // third before it has answered the first.
          for (int k = 0; k < kPipelined; ++k) raw += conns[c]->Raw("POST", "/tree", body(dirOf(c, round, k)));
          conns[c]->Write(raw);
        }
        for (int c = t; c < kConns; c += kClientThreads) {
          for (int k = 0; k < kPipelined; ++k) {
            auto r = conns[c]->Read();
            if (r.status == 200 && stable(r.body) == want[dirOf(c, round, k)]) {
              ++answered;
              continue;
            }
            // The client threads share the list of faults and append to it under this lock; it is
            // read after they have been joined.
            std::lock_guard<std::mutex> l(mu);
            faults.push_back(fmt::format("conn {} round {} request {}: {} {} {}", c, round, k, r.status, r.error, r.body));
          }
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  // Counting the right answers as well as the faults guards against a client loop that ends early
  // without reporting anything.
  EXPECT_EQ(answered.load(), kConns * kRounds * kPipelined);
  EXPECT_TRUE(faults.empty()) << faults.size() << " wrong answers, the first: " << faults.front();
  // The clients' threads, and a few that the process starts on its own; a
  // thread per request would pass this by far.
  EXPECT_LE(peak.load(), before + kClientThreads + 8) << "threads before the clients: " << before;
}

TEST(HttpLoad, ARequestFindingEveryWorkerBusyIsAnswered503AndItsConnectionGoesOn) {
  TempDir root;
  fs::create_directories(root.path + "/held");
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Server s([&](HttpServerOptions& o) {
    o.requestWorkers = 1;
    // Together with the single worker this leaves no place to wait: a second request that arrives
    // while the first is running has to be refused at once.
    o.requestQueue = 0;
    o.browseEndpoint = [browse = o.browseEndpoint, &mu, &cv, &entered, &release](const std::string& uri) {
      // Only the request for this folder is held; the path is chosen so that other calls pass
      // straight through.
      if (uri.ends_with("/held")) {
        std::unique_lock<std::mutex> l(mu);
        entered = true;
        cv.notify_all();
        // The limit lets the worker go on after 30 s, so a test that fails before releasing it
        // does not hang for good.
        cv.wait_for(l, 30s, [&] { return release; });
      }
      return browse(uri);
    };
  });
  // The session has to be joined before the worker is taken, because its messages are handled by
  // the same worker and would wait.
  auto ws = s.JoinedStatus();
  ASSERT_TRUE(ws);
  testing::HttpResult held;
  std::thread holder([&] { held = s.Do("POST", "/tree", ojson{{"EndpointURI", "fs://" + root.path + "/held"}, {"Path", "/"}}.dump()); });
  {
    std::unique_lock<std::mutex> l(mu);
    // Without this the request for /config could arrive before the worker is taken and be answered
    // normally.
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return entered; }));
  }
  KeepAlive c(s.port);
  ASSERT_TRUE(c.error.empty()) << c.error;
  c.Write(c.Raw("GET", "/config"));
  auto busy = c.Read();
  EXPECT_EQ(busy.status, 503) << busy.error;
  EXPECT_EQ(busy.body, "Service Unavailable\n");
  EXPECT_TRUE(testutil::CapturedLog().Has("Refusing requests: every request worker is busy"));
  // A status client's message waits for the worker instead.
  ws->Send(R"({"Type":"PING"})");
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  holder.join();
  EXPECT_EQ(held.status, 200) << held.error << held.body;
  EXPECT_EQ(TypeOf(ws->Read(30s)), "PONG");
  // Sent on the same connection that got the 503, so the refusal has not closed it. The holder has
  // been joined by now and the worker has answered the websocket's PING too.
  c.Write(c.Raw("GET", "/config"));
  auto again = c.Read();
  EXPECT_EQ(again.status, 200) << again.error << again.body;
}

// ---- pure helpers ----------------------------------------------------------

TEST(HttpHelpers, SecretsAreMaskedAndRestored) {
  // Masking applies to a user and password in front of the host. A name without a password stays
  // as it is, and so does an "@" that is part of a path, where the authority has already ended.
  struct Case {
    std::string uri, masked;
  } cases[] = {
      {"s3://AK:SK@host:9000/bucket/a?secure=true", "s3://AK:xxxxx@host:9000/bucket/a?secure=true"},
      {"s3://AK@host/bucket", "s3://AK@host/bucket"},
      {"https://name@host/path", "https://name@host/path"},
      {"fs:///home/me/a:b@c", "fs:///home/me/a:b@c"},
      {"s3://AK:S/K@host/b", "s3://AK:S/K@host/b"},  // not a URI the factory takes; left alone
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURI(c.uri), c.masked) << c.uri;
  EXPECT_EQ(UnmaskURI("s3://AK:xxxxx@host:9000/b", "s3://AK:SK@host:9000/b"), "s3://AK:SK@host:9000/b");
  // The stored key is put back only if the URI otherwise matches the stored one. For another host
  // the mask stays, so an edit cannot carry the key to a place it was not given for; a newly typed
  // key, in the next line, is kept.
  EXPECT_EQ(UnmaskURI("s3://AK:xxxxx@other:9000/b", "s3://AK:SK@host:9000/b"), "s3://AK:xxxxx@other:9000/b");
  EXPECT_EQ(UnmaskURI("s3://AK:NEW@host:9000/b", "s3://AK:SK@host:9000/b"), "s3://AK:NEW@host:9000/b");
}

TEST(HttpHelpers, ProgressFilter) {
  // A missing progress becomes the flag false with the value 0, so the flag has to be consulted
  // before the number.
  auto mark = [](int st, std::optional<float> pg) { return StateMark{st, pg.has_value(), pg.value_or(0)}; };
  // A state is dropped when the status is the same, both have a progress, and it went back or rose
  // too little: 0.0004 is too little, 0.002 is enough. The ends 0 and 1 pass regardless, 0 even
  // though it is a step back.
  struct Case {
    std::optional<StateMark> prev;
    StateMark next;
    bool drop;
  } cases[] = {
      {std::nullopt, mark(3, 0.5f), false},
      {mark(3, 0.5f), mark(3, 0.5004f), true},
      {mark(3, 0.5f), mark(3, 0.502f), false},
      {mark(3, 0.5f), mark(3, 0.4f), true},
      {mark(3, 0.5f), mark(3, 1.0f), false},
      {mark(3, 0.5f), mark(3, 0.0f), false},
      {mark(3, 0.5f), mark(3, std::nullopt), false},
      {mark(3, std::nullopt), mark(3, 0.5f), false},
      {mark(0, 0.5f), mark(3, 0.5f), false},
      {mark(3, 0.5f), mark(4, 0.5f), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(DropState(cases[i].prev, cases[i].next), cases[i].drop) << i;
}

TEST(HttpHelpers, TreeResponseForm) {
  TreeResponse empty;
  // Parts that are not set are left out of the object and not written as null.
  EXPECT_EQ(MarshalJSON(empty).dump(), "{}");
  TreeResponse r;
  r.Node = std::make_shared<::tree::Node>();
  r.Node->set_path("/a");
  // A node of unknown type is reported as a COLLECTION, as the expected text below shows.
  r.Node->set_type(::tree::UNKNOWN);
  (*r.Node->mutable_metastore())["name"] = "\"a\"";
  // Metadata values are themselves JSON text. They are passed on as strings with their quotes
  // escaped, not unpacked into the answer.
  EXPECT_EQ(MarshalJSON(r).dump(),
            R"({"Node":{"Etag":"","MTime":0,"MetaStore":{"name":"\"a\""},"Path":"/a","Size":0,"Type":"COLLECTION","Uuid":""}})");
}

// A status client that joins the broadcasts and then never reads: a raw
// socket with a small receive buffer.
class StalledClient {
 public:
  explicit StalledClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The small buffer is set before connecting, so that it applies from the start of the
    // connection and little data can pile up on this side once reading stops.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string host = "localhost:" + std::to_string(port);
    // A client frame must be masked; a zero mask leaves the bytes as they are.
    const std::string join = R"({"Type":"CONFIG","Content":{"Cmd":"list","Authority":{}}})";
    std::string out = "GET /status HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n";
    std::string in;
    char buf[4096];
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The frame goes after the answer: bytes sent with the request would be
    // read as part of it.
    auto readUntil = [&](std::string_view text) {
      // Collects what arrives until the text has been seen, and gives up on a closed connection,
      // an error or 10 s without data. The buffer is kept between calls, so the answer's head is
      // still there for the final check.
      while (in.find(text) == std::string::npos) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
      }
      return true;
    };
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()) || !readUntil("\r\n\r\n")) return;
    // The frame by hand: 0x81 is a final text frame, and the second byte has the mask bit 0x80
    // plus the length, here 57, which makes 0xB9. Then come the four mask bytes and the text. This
    // short form holds lengths up to 125, so a longer message would need another header.
    const std::string frame = std::string{'\x81', static_cast<char>(0x80 | join.size()), 0, 0, 0, 0} + join;
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) || !readUntil("AUTHORITIES")) return;
    // Reached after the AUTHORITIES frame has come, so true means both that the upgrade was
    // accepted and that the session receives broadcasts.
    joined_ = in.starts_with("HTTP/1.1 101");
  }
  ~StalledClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool joined() const { return joined_; }
  // True once the server closed the connection (what is buffered is read).
  bool Dropped(std::chrono::seconds limit) {
    // A short timeout per read brings the loop back to its deadline at least about once a second,
    // even when nothing arrives.
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[1 << 16];
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool joined_ = false;
};

TEST(StatusSocket, SessionsAreCappedAndAStalledClientIsDroppedWhileTheOthersKeepTheirFeed) {
  Server s([](HttpServerOptions& o) {
    // The places go to the fast client, the stalled one and a third, so a fourth connection has to
    // be declined.
    o.ws.maxSessions = 3;
    o.ws.queueBytes = 1 << 20;
  });
  auto fast = s.JoinedStatus();
  ASSERT_TRUE(fast);
  StalledClient stalled(s.port);
  ASSERT_TRUE(stalled.joined());
  {
    // The third client lives in this block alone; leaving it closes the connection and frees the
    // place for the retry below.
    auto third = s.Status();
    ASSERT_TRUE(third);
    std::string err;
    EXPECT_FALSE(WsClient::Connect(s.port, "/status", {}, &err));
    EXPECT_NE(err.find("declined"), std::string::npos) << err;  // answered 503
  }
  // A place freed is taken again.
  std::unique_ptr<WsClient> again;
  // The server learns of the closed connection a little later, so the attempt is repeated, up to
  // 200 times with 20 ms between, about 4 s.
  for (int i = 0; i < 200 && !again; ++i) {
    again = WsClient::Connect(s.port, "/status");
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
  again.reset();

  // Far more than the stalled client's buffers and its queue can take.
  const std::string big(64 << 10, 'x');
  // In total 300 messages of 64 KiB are 18.75 MiB, far over the queue's 1 MiB for the client that
  // does not read. The reading client has at most five outstanding, about 320 KiB, so it stays
  // well under the same limit.
  const int n = 300, window = 4;  // the reading client is never far behind
  for (int i = 0; i < window; ++i) s.bus.Publish(common::UpdateCheckStatus{"error", {}, big + std::to_string(i)}, TopicUpdate);
  for (int i = 0; i < n; ++i) {
    // Publishes one message for each one read, which keeps the distance constant. The last rounds
    // publish nothing and read what is left.
    if (i + window < n) s.bus.Publish(common::UpdateCheckStatus{"error", {}, big + std::to_string(i + window)}, TopicUpdate);
    auto frame = fast->Read(20s);
    ASSERT_TRUE(frame) << "frame " << i;
    // The quote after the number ends the JSON string, so message 1 is not mistaken for 10. The
    // frames have to arrive complete and in order while the other client is being dropped.
    ASSERT_NE(frame->find(big + std::to_string(i) + "\""), std::string::npos) << "frame " << i;
  }
  EXPECT_TRUE(stalled.Dropped(20s));
  EXPECT_TRUE(testutil::CapturedLog().Has("Closing a websocket session that does not read its messages"));
}

}  // namespace
}  // namespace tulvo::agent::control

/*
 * Tests the frame decoder, the envelope writer and the JSON forms of the records. The decoding
 * table compares the variant index, the re-encoded content and the log output, which LogLines
 * gathers through one collector shared by the process and emptied for each case. The other tests
 * cover malformed frames, single fields of typed records and exact JSON texts, so a changed key
 * order fails them as well.
 */
#include "tulvo-sync/common/messages.h"

#include <mutex>
#include <type_traits>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "tulvo-sync/common/version.h"

namespace tulvo::agent::common {
namespace {

using ojson = nlohmann::ordered_json;

// Collects the log lines written while it is installed.
class Lines : public log::WriteSyncer {
 public:
  // Appends under the same lock that Take uses, so a line logged from another thread cannot mix
  // with a read of text_.
  rt::Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    text_ += line;
    return {};
  }
  std::string Take() {
    std::lock_guard<std::mutex> l(mu_);
    // The exchange leaves text_ empty, so each line is handed out once.
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::shared_ptr<Lines> LogLines() {
  // The initializer runs on the first call only, so later calls reuse the registered collector and
  // do not add another one for every case.
  static std::shared_ptr<Lines> lines = [] {
    // The "Ignoring Update Message" line is written at Debug level, so the table needs that level
    // to see it.
    log::GetSettings().LogLevel = log::Level::Debug;
    log::Init();
    auto l = std::make_shared<Lines>();
    log::RegisterWriteSyncer(l);
    return l;
  }();
  // Drops what earlier tests or cases logged, so the caller finds only lines written after this
  // call.
  lines->Take();
  return lines;
}

// Indexes follow the order of the Content variant: 0 generic, 1 CmdContent, 2 ConfigContent, 3
// ConcreteSyncState, 4 UpdateCheckRequest, 5 UpdateApplyRequest. The rows show that keys match in
// any letter case ("uuid" fills UUID) while type words do not ("ping" stays an unknown type), and
// that a content which does not fit stays at index 0 with its value unchanged.
TEST(MessageFromData, DecodesEachTypeIntoItsRecordOrKeepsTheGenericValue) {
  struct Case {
    std::string frame;
    std::string type;
    int kind;  // index of the Content alternative
    std::string content;  // the re-encoded content
    std::string logged;   // a text the log must hold; empty: no line at all
  } cases[] = {
      {R"({"Type":"PING"})", "PING", 0, "null", ""},
      {R"({"Type":"CMD","Content":{"UUID":"","Cmd":"pause"}})", "CMD", 1, R"({"UUID":"","Cmd":"pause"})", ""},
      {R"({"type":"CMD","content":{"uuid":"abc","CMD":"loop","Other":1}})", "CMD", 1, R"({"UUID":"abc","Cmd":"loop"})", ""},
      {R"({"Type":"CMD","Content":"pause"})", "CMD", 0, R"("pause")", "Cannot unmarshal CmdContent: "},
      {R"({"Type":"CMD","Content":{"Cmd":3}})", "CMD", 0, R"({"Cmd":3})", "Cannot unmarshal CmdContent: "},
      {R"({"Type":"CMD","Content":null})", "CMD", 1, R"({"UUID":"","Cmd":""})", ""},
      {R"({"Type":"CONFIG","Content":{"Cmd":"list","Authority":{}}})", "CONFIG", 2, "", ""},
      {R"({"Type":"CONFIG","Content":{"Cmd":"create","Task":{"Label":5}}})", "CONFIG", 0, R"({"Cmd":"create","Task":{"Label":5}})",
       "Cannot unmarshal ConfigContent: "},
      {R"({"Type":"STATE","Content":null})", "STATE", 3, "", ""},
      {R"({"Type":"STATE","Content":[1]})", "STATE", 0, "[1]", "Cannot unmarshal ConcreteSyncState: "},
      {R"({"Type":"UPDATE","Content":{"Check":false,"Version":false}})", "UPDATE", 0, R"({"Check":false,"Version":false})",
       "Ignoring Update Message (probably a response):{\"Check\":false,\"Version\":false}"},
      {R"({"Type":"UPDATE","Content":{"Check":true,"Package":{}}})", "UPDATE", 4, R"({"Check":true,"Version":false})", ""},
      {R"({"Type":"UPDATE","Content":{"Version":true}})", "UPDATE", 4, R"({"Check":false,"Version":true})", ""},
      {R"({"Type":"UPDATE","Content":{"Package":{"Version":"1.0"},"DryRun":true}})", "UPDATE", 5,
       R"({"Package":{"Version":"1.0"},"DryRun":true})", ""},
      {R"({"Type":"UPDATE","Content":{"CheckStatus":"checking"}})", "UPDATE", 0, R"({"CheckStatus":"checking"})",
       "Ignoring Update Message"},
      {R"({"Type":"ping"})", "ping", 0, "null", ""},
      {R"({"Type":"WEBVIEW_ROUTE","Content":{"route":"/tasks"}})", "WEBVIEW_ROUTE", 0, R"({"route":"/tasks"})", ""},
      {R"({"Type":"SERVICE","Content":{"Cmd":"restart"}})", "SERVICE", 0, R"({"Cmd":"restart"})",
       "Could not recognize service command!"},
      {R"({"Type":"SERVICE","Content":"reboot"})", "SERVICE", 0, R"("reboot")", "Could not recognize service command!"},
      {R"({"Type":"SERVICE","Content":"Restart"})", "SERVICE", 0, R"("Restart")", "Could not recognize service command!"},
      // A word is left for the receiver: decoding runs nothing and logs nothing.
      {R"({"Type":"SERVICE","Content":"restart"})", "SERVICE", 0, R"("restart")", ""},
      {R"({"Type":"SERVICE","Content":"uninstall"})", "SERVICE", 0, R"("uninstall")", ""},
      {"null", "", 0, "null", ""},
  };
  for (const auto& c : cases) {
    // Taken before decoding, so the collector is empty when the frame is read.
    auto lines = LogLines();
    Message m = MessageFromData(c.frame);
    EXPECT_EQ(m.Type, c.type) << c.frame;
    EXPECT_EQ(m.Content.index(), static_cast<size_t>(c.kind)) << c.frame;
    // The rows that end in a config or state record leave this empty; for them only the type, the
    // index and the log are compared.
    if (!c.content.empty()) {
      // Parsed as ordered_json to keep the key order of the message. Plain json would sort "Cmd"
      // before "UUID" and no longer match the expected text.
      auto env = ojson::parse(m.Bytes());
      EXPECT_EQ(env["Content"].dump(), c.content) << c.frame;
    }
    // Read after Bytes has run, so a failure to encode would also show up as an unexpected line.
    std::string logged = lines->Take();
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "") << c.frame;
    } else {
      // Only a part is searched for, since the decoder's own error text and the content follow the
      // fixed beginning.
      EXPECT_NE(logged.find(c.logged), std::string::npos) << c.frame << "\n" << logged;
    }
  }
}

// Covers the separate ways to fail: text that does not parse, valid JSON that is not an object,
// and a Type that is not a text. The last frame fails because it is cut off after "Content":,
// before its null Type is looked at.
TEST(MessageFromData, FramesThatAreNotEnvelopesBecomeErrors) {
  for (std::string frame : {"not json", "{\"Type\":5}", "[1,2]", "\"PING\"", "{\"Type\":\"PING\"", "", "{\"Type\":null,\"Content\":"}) {
    Message m = MessageFromData(frame);
    EXPECT_EQ(m.Type, "ERROR") << frame;
    const auto* text = m.As<ojson>();
    // Has to stop the test here, because the next lines read through the pointer.
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(text->is_string()) << frame;
    EXPECT_FALSE(text->get<std::string>().empty()) << frame;
  }
  // The text must name the field at fault: the number 5 gives "cannot unmarshal number into field
  // Message.Type of type string".
  EXPECT_NE(std::get<ojson>(MessageFromData("{\"Type\":5}").Content).get<std::string>().find("Type"), std::string::npos);
}

TEST(MessageFromData, TypedContents) {
  Message cfg = MessageFromData(
      R"({"Type":"CONFIG","Content":{"Cmd":"create","Task":{"Uuid":"u1","Label":"Docs","LeftURI":"fs:///a","RightURI":"fs:///b","Direction":"Bi","Realtime":true}}})");
  // As points into the message and copies nothing, so cfg must stay alive as long as c is used;
  // the same goes for the pointers below.
  const auto* c = cfg.As<ConfigContent>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Cmd, "create");
  ASSERT_TRUE(c->Task);
  EXPECT_EQ(c->Task->Label, "Docs");
  EXPECT_TRUE(c->Task->Realtime);
  EXPECT_FALSE(c->Authority);

  Message auth = MessageFromData(
      R"({"Type":"CONFIG","Content":{"Cmd":"create","Task":null,"Authority":{"uri":"https://h","id_token":"i","access_token":"a","refresh_token":"r","expires_at":99}}})");
  const auto* a = auth.As<ConfigContent>();
  ASSERT_NE(a, nullptr);
  // A null Task must leave the optional unset. An empty task in its place would hide the
  // authority, which is looked at only without a Task.
  EXPECT_FALSE(a->Task);
  ASSERT_TRUE(a->Authority);
  EXPECT_EQ(a->Authority->AccessToken, "a");
  EXPECT_EQ(a->Authority->ExpiresAt, 99);

  Message st = MessageFromData(
      R"({"Type":"STATE","Content":{"UUID":"t1","Status":3,"LastProcessStatus":{"StatusString":"Copying","Progress":0.5,"IsError":false}}})");
  const auto* s = st.As<ConcreteSyncState>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->UUID, "t1");
  // The status travels as a number, 3 in this frame, so renumbering the enum would break this
  // check.
  EXPECT_EQ(s->Status, model::TaskStatusProcessing);
  ASSERT_TRUE(s->LastProcessStatus);
  EXPECT_EQ(s->LastProcessStatus->String(), "Copying");

  // A null content with a known type still gives a typed record holding its defaults, so As
  // returns a pointer and not null.
  Message empty = MessageFromData(R"({"Type":"STATE","Content":null})");
  const auto* e = empty.As<ConcreteSyncState>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->UUID, "");
  EXPECT_EQ(e->Status, model::TaskStatusIdle);
}

TEST(Message, BytesWritesTheEnvelopeWithTheRecordsJsonForms) {
  // Compares the whole text, which fixes Type before Content as well as the values.
  EXPECT_EQ(NewMessage(MsgPong, "Hello new client!").Bytes(), R"({"Type":"PONG","Content":"Hello new client!"})");
  EXPECT_EQ(NewMessage(MsgState).Bytes(), R"({"Type":"STATE","Content":null})");
  EXPECT_EQ((Message{"CMD", CmdContent{"u", "pause"}}).Bytes(), R"({"Type":"CMD","Content":{"UUID":"u","Cmd":"pause"}})");
  // The empty list becomes null and the text goes under the lower-case key "error"; the next check
  // has an empty text, and the key is gone.
  EXPECT_EQ(ToJson(UpdateCheckStatus{"error", {}, "boom"}).dump(), R"({"CheckStatus":"error","Binaries":null,"error":"boom"})");
  EXPECT_EQ(ToJson(UpdateCheckStatus{"up-to-date", {}, ""}).dump(), R"({"CheckStatus":"up-to-date","Binaries":null})");
  // The apply status differs: its key is "Error" and it is written even when empty.
  EXPECT_EQ(ToJson(UpdateApplyStatus{"downloading", std::nullopt, 0.1f, ""}).dump(),
            R"({"ApplyStatus":"downloading","Package":null,"Progress":0.1,"Error":""})");
  auto v = ToJson(CurrentVersion());
  EXPECT_EQ(v["PackageName"], "TulvoSync");
  // Compared with the constant, so a new version number needs no change here, while the package
  // name above is fixed.
  EXPECT_EQ(v["Version"], Version);
  // Invalid UTF-8 is replaced, never thrown.
  std::string bad = NewMessage(MsgError, std::string("\xff\xfe", 2)).Bytes();
  // Bytes gives an empty text when encoding fails, so a non-empty one shows that the two invalid
  // bytes did not make it throw.
  EXPECT_FALSE(bad.empty());
  EXPECT_TRUE(ojson::accept(bad));

  // A state without process statuses has none of their keys but both times.
  SyncState s;
  s.UUID = "t";
  // The state goes in as generic content, already converted by ToJson, so this checks the JSON
  // form of SyncState and not the typed branch of Bytes.
  auto env = ojson::parse(NewMessage(MsgState, ToJson(s)).Bytes());
  EXPECT_FALSE(env["Content"].contains("LastProcessStatus"));
  EXPECT_FALSE(env["Content"].contains("LeftProcessStatus"));
  // An unset time is written as the first instant of year 1 in UTC, so a reader must take that
  // value as "no time yet".
  EXPECT_EQ(env["Content"]["LastSyncTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(env["Content"]["LastOpsTime"], "0001-01-01T00:00:00Z");
}

// One row for each alternative of UpdateMessage, sent through the variant overload of ToJson. In
// the last row a default status gives 0.0, not 0, because the progress is stored as a
// floating-point number.
TEST(UpdateMessageJson, OnlyTheFourUpdateRecordsAreUpdateMessages) {
  struct Case {
    UpdateMessage m;
    const char* json;
  } cases[] = {
      {UpdateCheckRequest{true, false}, R"({"Check":true,"Version":false})"},
      {UpdateApplyRequest{ojson::object(), false}, R"({"Package":{},"DryRun":false})"},
      {UpdateCheckStatus{"checking", {}, ""}, R"({"CheckStatus":"checking","Binaries":null})"},
      {UpdateApplyStatus{}, R"({"ApplyStatus":"","Package":null,"Progress":0.0,"Error":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJson(c.m).dump(), c.json);
  // Checked while compiling: adding UpdateVersion to the variant would stop the build here. It has
  // its own ToJson overload and is sent as generic content.
  static_assert(!std::is_constructible_v<UpdateMessage, UpdateVersion>);
  static_assert(!std::is_constructible_v<UpdateMessage, int>);
  // A sync state has its own message type, STATE, and must not convert to an update message by
  // accident.
  static_assert(!std::is_constructible_v<UpdateMessage, SyncState>);
}

}  // namespace
}  // namespace tulvo::agent::common

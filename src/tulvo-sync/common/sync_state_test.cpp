/*
 * Checks the JSON form of a task's state in both directions. FullState supplies a record with
 * every optional field set; one test compares the written keys and values, another sends the
 * record through text and back, and a table feeds hand-written documents to the parser. The
 * expected strings are exact, so a change of key order, time format or omission rule shows up
 * here.
 */
#include "tulvo-sync/common/sync_state.h"

#include <gtest/gtest.h>

#include "common/proto/plainjson/plainjson.h"

using namespace tulvo;
using namespace tulvo::agent;
using namespace tulvo::agent::common;

namespace {

// The two sides differ on purpose for the tests below: the left one has every field filled, the
// right one is present but holds only defaults, so both forms of an endpoint record are covered.
SyncState FullState() {
  SyncState s;
  s.UUID = "task-1";
  config::Task t;
  t.Uuid = "task-1";
  t.LeftURI = "fs:///a";
  t.RightURI = "db://";
  t.Direction = "Bi";
  s.Config = t;
  s.Status = model::TaskStatusError;
  // The second argument is nanoseconds: 123000000 is written as the fraction .123, with trailing
  // zeros dropped.
  s.LastSyncTime = rt::FromUnix(1600000000, 123000000);
  s.LastOpsTime = rt::FromUnix(1600000001);
  s.LastProcessStatus = model::NewProcessingStatus("general");
  s.LeftProcessStatus = model::NewProcessingStatus("left side").SetEndpoint("fs:///a").SetProgress(0.5f);
  s.RightProcessStatus = model::NewProcessingStatus("right failed").SetError(rt::Error::New("right failed"));
  EndpointInfo left;
  left.Connected = true;
  left.WatcherActive = true;
  // Five nanoseconds need all nine digits, .000000005, so any loss of precision on the way would
  // be seen.
  left.LastConnection = rt::FromUnix(1600000002, 5);
  model::EndpointRootStat st;
  st.HasChildrenInfo = true;
  st.Folders = 3;
  st.Files = 9;
  st.Size = 1234;
  left.Stats = st;
  s.LeftInfo = left;
  s.RightInfo = EndpointInfo{};
  return s;
}

}  // namespace

TEST(SyncStateTest, JsonFormKeysAndOmissions) {
  SyncState empty;
  empty.LeftInfo = EndpointInfo{};
  auto j = ToJson(empty);
  std::vector<std::string> keys;
  // An ordered_json iterates in insertion order, so comparing this vector checks the order of the
  // keys as well as their presence.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // No process status: their keys are left out; the times are always there.
  EXPECT_EQ(keys, (std::vector<std::string>{"UUID", "Config", "Status", "LastSyncTime", "LastOpsTime", "LeftInfo", "RightInfo"}));
  EXPECT_EQ(j["LastSyncTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["LastOpsTime"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(j["Config"].is_null());
  EXPECT_TRUE(j["RightInfo"].is_null());
  // Compared as text, because that also pins the order of the nested keys and the explicit null
  // for Stats.
  EXPECT_EQ(plainjson::Dump(j["LeftInfo"]),
            R"({"Stats":null,"Connected":false,"WatcherActive":false,"LastConnection":"0001-01-01T00:00:00Z"})");

  auto full = ToJson(FullState());
  keys.clear();
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"UUID", "Config", "Status", "LastSyncTime", "LastOpsTime", "LastProcessStatus",
                                            "LeftProcessStatus", "RightProcessStatus", "LeftInfo", "RightInfo"}));
  // The status travels as the plain number of its enumerator; renumbering the enum would change
  // what clients receive.
  EXPECT_EQ(full["Status"], 4);
  EXPECT_EQ(full["LastSyncTime"], "2020-09-13T12:26:40.123Z");
  EXPECT_EQ(full["LeftInfo"]["LastConnection"], "2020-09-13T12:26:42.000000005Z");
  EXPECT_EQ(plainjson::Dump(full["LeftInfo"]["Stats"]),
            R"({"HasChildrenInfo":true,"HasSizeInfo":false,"Size":1234,"Folders":3,"Files":9})");
  EXPECT_EQ(full["Config"]["LeftURI"], "fs:///a");
  EXPECT_EQ(full["RightProcessStatus"]["IsError"], true);
  EXPECT_EQ(full["LeftProcessStatus"]["EndpointURI"], "fs:///a");
}

TEST(SyncStateTest, ConcreteFormReadsWhatIsWritten) {
  auto original = FullState();
  auto back = ParseConcreteSyncState(plainjson::Dump(ToJson(original)));
  // An assertion rather than an expectation, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->UUID, original.UUID);
  ASSERT_TRUE(back->Config);
  EXPECT_EQ(*back->Config, *original.Config);
  EXPECT_EQ(back->Status, original.Status);
  EXPECT_EQ(back->LastSyncTime, original.LastSyncTime);
  EXPECT_EQ(back->LastOpsTime, original.LastOpsTime);
  ASSERT_TRUE(back->LastProcessStatus && back->LeftProcessStatus && back->RightProcessStatus);
  EXPECT_EQ(back->LastProcessStatus->String(), "general");
  EXPECT_EQ(back->LeftProcessStatus->EndpointURI(), "fs:///a");
  // Covers the separate Progress step in GetStatus; without that step the value set in FullState
  // would not come back.
  EXPECT_FLOAT_EQ(back->LeftProcessStatus->Progress(), 0.5f);
  EXPECT_TRUE(back->RightProcessStatus->IsError());
  ASSERT_TRUE(back->LeftInfo && back->RightInfo);
  EXPECT_TRUE(back->LeftInfo->Connected);
  EXPECT_TRUE(back->LeftInfo->WatcherActive);
  EXPECT_EQ(back->LeftInfo->LastConnection, original.LeftInfo->LastConnection);
  ASSERT_TRUE(back->LeftInfo->Stats);
  EXPECT_EQ(back->LeftInfo->Stats->Files, 9);
  EXPECT_EQ(back->LeftInfo->Stats->Size, 1234);
  // The null written for the missing stats must come back as an empty optional, not as a record of
  // zeros.
  EXPECT_FALSE(back->RightInfo->Stats);
  EXPECT_TRUE(rt::IsZero(back->RightInfo->LastConnection));
  // And the second trip gives the same text.
  EXPECT_EQ(plainjson::Dump(ToJson(*back)), plainjson::Dump(ToJson(original)));
}

// For refused texts the uuid and status columns are placeholders: the loop moves on before
// comparing them.
TEST(SyncStateTest, ConcreteFormDecoding) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::string uuid;
    int status;
  };
  const Case cases[] = {
      {"null gives an empty record", "null", true, "", 0},
      {"empty object", "{}", true, "", 0},
      {"keys regardless of case", R"({"uuid":"u1","STATUS":3,"lastsynctime":"2020-01-01T00:00:00+02:00"})", true, "u1", 3},
      {"exact key wins over a folded one", R"({"uuid":"folded","UUID":"exact"})", true, "exact", 0},
      {"unknown keys ignored", R"({"UUID":"u2","Other":[1,2]})", true, "u2", 0},
      {"null members leave fields empty", R"({"UUID":null,"LeftInfo":null,"LastProcessStatus":null})", true, "", 0},
      {"status of the wrong kind", R"({"Status":"3"})", false, "", 0},
      {"bad time", R"({"LastOpsTime":"yesterday"})", false, "", 0},
      {"info of the wrong kind", R"({"LeftInfo":[]})", false, "", 0},
      {"status record of the wrong kind", R"({"LeftProcessStatus":"x"})", false, "", 0},
      {"not an object", "[1]", false, "", 0},
      {"not JSON", "{", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConcreteSyncState(c.text);
    // A mismatch ends the whole test, not just this round; the scoped trace names the case it
    // stopped at.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? std::string() : r.error().Message());
    if (!r) {
      EXPECT_FALSE(r.error().Message().empty());
      continue;
    }
    EXPECT_EQ(r->UUID, c.uuid);
    EXPECT_EQ(static_cast<int>(r->Status), c.status);
  }
  // The offset must be subtracted: midnight at +02:00 is 22:00 UTC on the day before, 1577836800 -
  // 7200 = 1577829600.
  auto offset = ParseConcreteSyncState(R"({"LastSyncTime":"2020-01-01T00:00:00+02:00"})");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->LastSyncTime, rt::FromUnix(1577829600));
}

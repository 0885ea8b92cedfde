/*
 * Pins the log schema as the program sees it: registered names and paths, field order, text and
 * JSON forms, validation and exchange with Python. The expected strings are written out in full,
 * so renaming, renumbering or reordering a field fails here. The last test has Python's protobuf
 * library read the messages back, and is skipped where that is missing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proto/log/types.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "common/proto/runtime/validate.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/pycrosscheck.h"
#include "tests/testutil/status.h"

namespace tulvo::logproto {
namespace {

TEST(LogSchema, RegistersUnderItsShortNamesInOrder) {
  const std::vector<std::string> names = {"RecorderPutResponse", "Log",           "LogMessage",       "ListLogRequest",
                                          "ListLogResponse",     "DeleteLogsResponse", "TimeRangeResponse", "TimeRangeResult",
                                          "TimeRangeRequest",    "TimeRangeCursor"};
  const auto* f = Log::descriptor()->file();
  EXPECT_EQ(f->package(), "log");
  EXPECT_EQ(runtime::FindFile("log.proto"), f);
  ASSERT_EQ(f->message_type_count(), static_cast<int>(names.size()));
  // The position in the file is the message's whole path: "Log" is at index 1 and has path {1}.
  for (int i = 0; i < f->message_type_count(); ++i) {
    EXPECT_EQ(runtime::FindMessage("log." + names[static_cast<size_t>(i)]), f->message_type(i)) << names[static_cast<size_t>(i)];
    EXPECT_EQ(runtime::Descriptor(f->message_type(i)).path, std::vector<int>{i});
  }
  // MessageEntry is the nested type protobuf generates for the map field of Log; the registry does
  // not offer it.
  EXPECT_EQ(runtime::FindMessage("log.Log.MessageEntry"), nullptr);
  EXPECT_EQ(runtime::FindEnum("log.RelType"), ::log_::RelType_descriptor());
  EXPECT_EQ(runtime::EnumDescriptor(::log_::RelType_descriptor()).path, std::vector<int>{0});
  EXPECT_EQ(runtime::FindEnum("log.ListLogRequest_LogFormat"), ::log_::ListLogRequest_LogFormat_descriptor());
  // A nested enum's path starts with its message: ListLogRequest is message 3 and LogFormat its
  // enum 0.
  EXPECT_EQ(runtime::EnumDescriptor(::log_::ListLogRequest_LogFormat_descriptor()).path, (std::vector<int>{3, 0}));
  EXPECT_EQ(testutil::EnumSignature(::log_::RelType_descriptor()), "log.RelType: NONE=0 FIRST=1 PREV=2 NEXT=3 LAST=4");
  EXPECT_EQ(LogMessage::descriptor()->full_name(), "log.LogMessage");  // the package keeps its name under the C++ rename
}

TEST(LogSchema, ProfileIsDeclaredBetweenEightAndNine) {
  // The signature follows declaration order, not field numbers, so Profile=16 stands between 8 and
  // 9.
  EXPECT_EQ(testutil::FieldSignature(LogMessage::descriptor()),
            "LogMessage: Ts=1 Level=2 Logger=3 Msg=4 MsgId=5 UserName=6 UserUuid=7 GroupPath=8 Profile=16 RoleUuids=9 "
            "RemoteAddress=10 UserAgent=11 HttpProtocol=12 NodeUuid=13 NodePath=14 WsUuid=15 WsScope=17 SpanUuid=18 "
            "SpanParentUuid=19 SpanRootUuid=20 OperationUuid=21 OperationLabel=22 SchedulerJobUuid=23 SchedulerTaskUuid=24 "
            "SchedulerTaskActionPath=25");
  LogMessage m;
  // RoleUuids is set before Profile, yet both outputs below put Profile first. Sorted by number,
  // 8, 9, 16, it would come last; the writers must follow the declaration.
  m.set_grouppath("/g");
  m.add_roleuuids("r");
  m.set_profile("admin");
  EXPECT_EQ(runtime::String(m), R"(GroupPath: "/g" Profile: "admin" RoleUuids: "r")");
  auto json = plainjson::ToProtoJSON(m);
  ASSERT_OK(json);
  EXPECT_EQ(*json, R"({"GroupPath":"/g","Profile":"admin","RoleUuids":["r"]})");
}

TEST(LogSchema, FormatsAreWrittenByName) {
  ListLogRequest r;
  r.set_query("+Level:error");
  r.set_format(::log_::ListLogRequest_LogFormat_XLSX);
  auto json = plainjson::ToProtoJSON(r);
  ASSERT_OK(json);
  EXPECT_EQ(*json, R"({"Query":"+Level:error","Format":"XLSX"})");
}

TEST(LogSchema, EveryMessageValidates) {
  // The long strings show that neither this name nor a map key has a length limit at 100000 bytes.
  TimeRangeResponse t;
  t.mutable_timerangeresult()->set_name(std::string(100000, 'x'));
  Log l;
  (*l.mutable_message())[std::string(100000, 'k')] = "v";
  EXPECT_OK(runtime::Validate(t));
  EXPECT_OK(runtime::Validate(l));
}

// python3-protobuf reads what we write, Profile (16) among the fields of 8
// and 9 included, and we read what it writes.
TEST(LogSchema, PythonReadsOurBinaryAndJson) {
  if (auto missing = testutil::PythonProtobufMissing(); !missing.empty()) GTEST_SKIP() << missing;
  // The text mixes a non-ASCII letter, HTML characters and quotes, which exercises both UTF-8 and
  // JSON escaping.
  Log shipped;
  (*shipped.mutable_message())["msg"] = "Ä <&> \"quoted\"";
  (*shipped.mutable_message())["level"] = "info";
  ListLogResponse listed;
  LogMessage* m = listed.mutable_logmessage();
  // Negative numbers here and below check that the sign survives in both formats.
  m->set_ts(-7);
  m->set_level("error");
  m->set_grouppath("/g");
  m->set_profile("admin");
  m->add_roleuuids("r1");
  m->add_roleuuids("r2");
  m->set_schedulertaskactionpath("a/b");
  ListLogRequest query;
  query.set_query("+Level:error");
  query.set_page(-1);
  query.set_format(ListLogRequest::XLSX);
  TimeRangeResponse range;
  // The largest 32-bit signed value.
  range.mutable_timerangeresult()->set_end(2147483647);
  range.mutable_timerangecursor()->set_rel(::log_::LAST);
  range.mutable_timerangecursor()->set_count(-3);
  DeleteLogsResponse deleted;
  // This is 2^53 + 1, the first whole number a double cannot hold; a reader going through floating
  // point would get ...992 instead.
  deleted.set_deleted(9007199254740993);
  testutil::ExpectPythonReadsBack(TULVO_PROTO_DIR, {&shipped, &listed, &query, &range, &deleted});
}

}  // namespace
}  // namespace tulvo::logproto

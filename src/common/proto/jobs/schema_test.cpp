/*
 * Pins the job schema and checks that its messages survive being written and read in several
 * forms. The first test fixes names, numbers and declaration order; the later ones send messages
 * through binary, JSON and text, feed in malformed bytes and exercise the validation limits.
 * SampleJob supplies the deeply nested message that several tests share, and it builds an equal
 * job on each call, so a result can be compared with a fresh one. The last two tests hand the
 * output to protoc and Python and skip themselves when those tools are absent.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/proto/activity/types.h"
#include "common/proto/jobs/types.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "common/proto/runtime/validate.h"
#include "tests/testutil/files.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/pycrosscheck.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::jobs {
namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

TEST(JobsSchema, MessagesAndEnumsInIndexOrder) {
  // The position in this list is the expected index of the message in the file, so a new message
  // belongs at the place where the schema declares it, not simply at the end.
  const std::vector<std::string> names = {
      "NodesSelector", "IdmSelector", "UsersSelector", "ActionOutputFilter", "ContextMetaFilter",
      "ContextMetaSingleQuery", "Schedule", "Action", "Job", "JobParameter", "JobChangeEvent", "TaskChangeEvent",
      "PutJobRequest", "PutJobResponse", "GetJobRequest", "GetJobResponse", "DeleteJobRequest", "DeleteJobResponse",
      "ListJobsRequest", "ListJobsResponse", "ListTasksRequest", "ListTasksResponse", "PutTaskRequest",
      "PutTaskResponse", "DeleteTasksRequest", "DeleteTasksResponse", "DetectStuckTasksRequest",
      "DetectStuckTasksResponse", "Task", "CtrlCommand", "CtrlCommandResponse", "ActionLog", "JobTriggerEvent",
      "ActionOutput", "ActionOutputSingleQuery", "ActionMessage"};
  const pb::FileDescriptor* f = Job::descriptor()->file();
  EXPECT_EQ(runtime::FindFile("jobs.proto"), f);
  // Has to stop the test on a mismatch, since the loop below indexes names by the file's own
  // count.
  ASSERT_EQ(f->message_type_count(), static_cast<int>(names.size()));
  for (int i = 0; i < f->message_type_count(); ++i) {
    EXPECT_EQ(f->message_type(i)->name(), names[static_cast<size_t>(i)]);
    EXPECT_EQ(runtime::FindMessage("jobs." + names[static_cast<size_t>(i)]), f->message_type(i));
    // A top-level message has a path of one element, its index: NodesSelector is {0} and
    // IdmSelector is {1}.
    EXPECT_EQ(runtime::Descriptor(f->message_type(i)).path, std::vector<int>{i});
  }
  // The map entry of Action.Parameters is no registered type.
  EXPECT_EQ(runtime::FindMessage("jobs.Action.ParametersEntry"), nullptr);
  const std::vector<std::string> enums = {
      "jobs.IdmSelectorType: User=0 Role=1 Workspace=2 Acl=3",
      "jobs.ContextMetaFilterType: RequestMeta=0 ContextUser=1",
      "jobs.TaskStatus: Unknown=0 Idle=1 Running=2 Finished=3 Interrupted=4 Paused=5 Any=6 Error=7 Queued=8",
      "jobs.Command: None=0 Pause=1 Resume=2 Stop=3 Delete=4 RunOnce=5 Inactive=6 Active=7"};
  ASSERT_EQ(f->enum_type_count(), 4);
  for (int i = 0; i < 4; ++i) {
    // The signature carries the numbers as well as the names, so renumbering a value fails here
    // even when the order stays the same.
    EXPECT_EQ(testutil::EnumSignature(f->enum_type(i)), enums[static_cast<size_t>(i)]);
    EXPECT_EQ(runtime::FindEnum(f->enum_type(i)->full_name()), f->enum_type(i));
    EXPECT_EQ(runtime::EnumDescriptor(f->enum_type(i)).path, std::vector<int>{i});
  }
  const std::vector<std::string> fields = {
      testutil::FieldSignature(Job::descriptor()),
      testutil::FieldSignature(JobParameter::descriptor()),
      testutil::FieldSignature(Action::descriptor()),
      testutil::FieldSignature(ActionMessage::descriptor()),
      testutil::FieldSignature(DeleteTasksRequest::descriptor()),
  };
  // Fields appear in declaration order, which is not number order: in Job, Languages=10 stands
  // before EventNames=5. Moving a field changes the JSON and text output, while changing its
  // number breaks stored binary, so both are pinned.
  EXPECT_EQ(fields, (std::vector<std::string>{
                        "Job: ID=1 Label=2 Owner=3 Inactive=4 Languages=10 EventNames=5 Schedule=6 AutoStart=7 AutoClean=11 "
                        "Actions=8 MaxConcurrency=9 TasksSilentUpdate=12 Tasks=14 NodeEventFilter=15 UserEventFilter=16 "
                        "IdmFilter=17 ContextMetaFilter=18 Parameters=19",
                        "JobParameter: Name=1 Description=2 Value=4 Mandatory=3 Type=5 JsonChoices=6",
                        "Action: ID=1 Label=13 Description=14 NodesSelector=2 UsersSelector=3 NodesFilter=4 UsersFilter=5 "
                        "IdmSelector=9 IdmFilter=10 ActionOutputFilter=6 ContextMetaFilter=11 Parameters=7 ChainedActions=8 "
                        "FailedFilterActions=12",
                        "ActionMessage: Event=1 Nodes=2 Users=3 Roles=6 Workspaces=7 Acls=8 Activities=4 OutputChain=5",
                        "DeleteTasksRequest: JobId=1 TaskID=2 Status=3 PruneLimit=4",
                    }));
  const pb::ServiceDescriptor* js = f->FindServiceByName("JobService");
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(js->method_count(), 9);
  ASSERT_NE(f->FindServiceByName("TaskService"), nullptr);
  EXPECT_EQ(f->FindServiceByName("TaskService")->method(0)->full_name(), "jobs.TaskService.Control");
}

// A job with everything the schema nests: chained and failed-filter actions
// with selectors, filters and parameters, and a task whose log holds action
// messages with an event, identity records, a node, an activity and outputs.
Job SampleJob() {
  Job j;
  j.set_id("j1");
  j.set_label("Thumbnails <&>");
  j.set_owner("admin");
  j.add_languages("en");
  j.add_eventnames("NODE_CHANGE:0");
  j.mutable_schedule()->set_iso8601schedule("R/2012-06-04T19:25:16.828696-07:00/PT10M");
  j.set_autoclean(true);
  // A negative count has to survive the round trips too; nothing in the schema tests expects it to
  // be refused.
  j.set_maxconcurrency(-3);
  Action* a = j.add_actions();
  a->set_id("actions.thumbs");
  a->set_label("Thumbs");
  a->set_description("Make thumbnails");
  a->mutable_nodesselector()->add_pathes("/a");
  a->mutable_nodesselector()->set_collect(true);
  NodesSelector node;
  node.set_all(true);
  // Subqueries hold packed messages of any type, so the selector is wrapped together with its type
  // name. Readers of the JSON and text forms must be able to look that type up to unpack it.
  runtime::PackTo(node, a->mutable_nodesfilter()->mutable_query()->add_subqueries());
  a->mutable_usersselector()->add_users()->set_login("alice");
  a->mutable_idmfilter()->set_type(::jobs::Workspace);
  a->mutable_contextmetafilter()->set_type(::jobs::ContextUser);
  (*a->mutable_parameters())["size"] = "256";
  (*a->mutable_parameters())["a"] = "";
  Action* chained = a->add_chainedactions();
  chained->set_id("actions.log");
  chained->mutable_actionoutputfilter()->mutable_query()->set_operation(::service::AND);
  a->add_failedfilteractions()->set_id("actions.skip");
  j.mutable_nodeeventfilter()->add_pathes("/b");
  JobParameter* p = j.add_parameters();
  p->set_name("n");
  p->set_value("v");
  p->set_mandatory(true);
  Task* t = j.add_tasks();
  t->set_id("0123456789");
  t->set_jobid("j1");
  t->set_status(::jobs::Running);
  t->set_starttime(1700000000);
  t->set_hasprogress(true);
  t->set_progress(0.25f);
  ActionLog* log = t->add_actionslogs();
  log->mutable_action()->set_id("actions.thumbs");
  ActionMessage* in = log->mutable_inputmessage();
  ::idm::User u;
  u.set_uuid("u1");
  // The event is a packed message as well, here of a type from another schema than the job's.
  runtime::PackTo(u, in->mutable_event());
  in->add_nodes()->set_path("a/b.txt");
  in->add_users()->set_login("bob");
  in->add_roles()->set_uuid("r1");
  in->add_workspaces()->set_label("ws");
  in->add_acls()->set_nodeid("n1");
  in->add_activities()->set_jsonldcontext("https://www.w3.org/ns/activitystreams");
  ActionOutput* out = in->add_outputchain();
  out->set_success(true);
  // The length is given explicitly because the first byte is zero, which would otherwise end the
  // string at once. 0xff is not valid UTF-8, so this also shows that the body travels as bytes and
  // not as text.
  out->set_rawbody(std::string("\0\xff", 2));
  out->set_time(1700000001);
  log->mutable_outputmessage()->add_outputchain()->set_errorstring("failed");
  return j;
}

TEST(JobsSchema, AJobRoundTripsThroughBinaryAndJson) {
  const Job j = SampleJob();
  // Binary and JSON are read into separate fresh messages, so neither result can hide what the
  // other form lost.
  Job fromBinary;
  ASSERT_OK(runtime::Unmarshal(j.SerializeAsString(), &fromBinary));
  EXPECT_TRUE(MessageDifferencer::Equals(fromBinary, j)) << runtime::String(fromBinary);
  auto json = plainjson::ToProtoJSON(j);
  ASSERT_OK(json);
  Job fromJson;
  ASSERT_OK(plainjson::FromProtoJSON(*json, &fromJson));
  EXPECT_TRUE(MessageDifferencer::Equals(fromJson, j)) << *json;
  // Declaration order in both forms, at every depth.
  EXPECT_THAT(*json, ::testing::StartsWith(R"({"ID":"j1","Label":"Thumbnails <&>","Owner":"admin","Languages":["en"],)"
                                           R"("EventNames":["NODE_CHANGE:0"],"Schedule":)"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("Actions":[{"ID":"actions.thumbs","Label":"Thumbs","Description":)"));
  // Roles, Workspaces and Acls have the numbers 6 to 8 and Activities has 4, so finding them in
  // this order shows that output follows declaration and not numbers. Activities also begins with
  // "@context", a JSON name that differs from the field's accessor.
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("Roles":[{"Uuid":"r1"}],"Workspaces":[{"Label":"ws"}],)"
                                          R"("Acls":[{"NodeID":"n1"}],"Activities":[{"@context":)"));
  const std::string text = runtime::String(j);
  EXPECT_THAT(text, ::testing::HasSubstr(R"(ID: "actions.thumbs" Label: "Thumbs" Description: "Make thumbnails" NodesSelector)"));
  // The same order holds in the text form, where Activities=4 would come first if fields were
  // sorted by number.
  EXPECT_LT(text.find("Roles"), text.find("Activities"));
}

TEST(JobsSchema, MalformedInputIsAnError) {
  Job j;
  // 0x0d is field 1 with wire type 5 (1 * 8 + 5 = 13). The four payload bytes are complete, so the
  // wrong type for a string is what must be refused, not a short input.
  EXPECT_FALSE(runtime::Unmarshal(std::string("\x0d\x01\x02\x03\x04", 5), &j).ok()) << "ID with a fixed32 wire type";
  // 0x42 is field 8, Actions, with wire type 2 (8 * 8 + 2 = 66). It announces 5 bytes but one
  // follows.
  EXPECT_FALSE(runtime::Unmarshal(std::string("\x42\x05\x0a", 3), &j).ok()) << "truncated action";
  // In turn: text that breaks off, a number where a task object belongs, a word in an integer
  // field, and an array in place of the message.
  for (const char* text : {R"({"ID":)", R"({"Tasks":[1]})", R"({"MaxConcurrency":"x"})", "[]"})
    EXPECT_FALSE(plainjson::FromProtoJSON(text, &j).ok()) << text;
}

TEST(JobsSchema, DeleteTasksStatusesArePacked) {
  DeleteTasksRequest r;
  r.add_status(::jobs::Finished);
  r.add_status(::jobs::Error);
  // 0x1a is field 3 with wire type 2 (3 * 8 + 2 = 26), then the length 2, then Finished=3 and
  // Error=7. Both values share one tag.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x1a\x02\x03\x07", 4));
  // Read back unpacked as well.
  DeleteTasksRequest back;
  // 0x18 is field 3 with wire type 0 (3 * 8 + 0 = 24), so here each value carries its own tag.
  // Readers must accept both layouts.
  ASSERT_OK(runtime::Unmarshal(std::string("\x18\x03\x18\x07", 4), &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, r));
}

TEST(JobsSchema, NumbersOutsideAnEnumTravelUnchanged) {
  CtrlCommand c;
  // The highest named command is Active=7, so 12 has no name. Such a number must be kept and
  // printed as digits, not dropped or turned into zero.
  c.set_cmd(static_cast<::jobs::Command>(12));
  Task t;
  t.set_status(static_cast<::jobs::TaskStatus>(9));
  IdmSelector s;
  s.set_type(static_cast<::jobs::IdmSelectorType>(7));
  EXPECT_EQ(runtime::String(c), "Cmd: 12");
  EXPECT_EQ(runtime::String(t), "Status: 9");
  EXPECT_EQ(runtime::String(s), "Type: 7");
  CtrlCommand back;
  ASSERT_OK(runtime::Unmarshal(c.SerializeAsString(), &back));
  EXPECT_EQ(back.cmd(), 12);
  NodesSelector collect;
  collect.set_collect(true);
  EXPECT_EQ(runtime::String(collect), "Collect: true");
}

TEST(JobsSchema, ValidationReportsTheWholePath) {
  Job j = SampleJob();
  // The untouched sample must pass first, so that the failure below can come only from the long
  // label.
  EXPECT_OK(runtime::Validate(j));
  const std::string label(600, 'x');
  j.mutable_tasks(0)->mutable_actionslogs(0)->mutable_inputmessage()->mutable_workspaces(0)->set_label(label);
  // The path names the fields from the job down to the label but gives no list indexes.
  EXPECT_EQ(runtime::Validate(j).Message(),
            "invalid field Tasks.ActionsLogs.InputMessage.Workspaces.Label: value '" + label +
                "' must length be less than '500'");

  struct Case {
    size_t description;
    bool valid;
  };
  // The two lengths sit on either side of the limit: 999 bytes pass and 1000 do not, so the bound
  // itself is already too long.
  for (const Case& c : {Case{999, true}, Case{1000, false}}) {
    ActionMessage m;
    m.add_workspaces()->set_label("first");
    // The long description is in the second workspace, behind a valid first one, so validation has
    // to go through the whole list and not stop after its first record.
    m.add_workspaces()->set_description(std::string(c.description, 'd'));
    EXPECT_EQ(runtime::Validate(m).ok(), c.valid) << c.description;
    if (!c.valid) {
      EXPECT_THAT(runtime::Validate(m).Message(), ::testing::StartsWith("invalid field Workspaces.Description: "));
    }
  }
  // Deep chains without a task, and an absent schedule, are valid.
  Job deep;
  Action* a = deep.add_actions();
  // Each round fills the current action and then steps into a new chained one, which ends in 51
  // nested actions, the last of them empty. The 2000-byte parameter values show that the length
  // limits on labels and descriptions do not apply there.
  for (int i = 0; i < 50; ++i) {
    a->mutable_contextmetafilter()->mutable_query()->set_limit(i);
    (*a->mutable_parameters())["k"] = std::string(2000, 'p');
    a = a->add_chainedactions();
  }
  EXPECT_OK(runtime::Validate(deep));
}

TEST(JobsSchema, ProtocDecodesOurBinary) {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not on PATH";
  testutil::TempDir tmp{"tulvo-jobs"};
  DeleteTasksRequest r;
  r.set_jobid("j1");
  r.add_taskid("t1");
  r.add_status(::jobs::Finished);
  r.add_status(::jobs::Error);
  r.set_prunelimit(5);
  testutil::WriteText(tmp.Join("r.bin"), r.SerializeAsString());
  const std::string dir = TULVO_PROTO_DIR;
  // Both directories are import roots, so jobs/jobs.proto is named relative to the second one.
  // Paths are quoted because the command goes through a shell.
  const std::string cmd = "protoc --proto_path=" + testutil::ShellQuote(dir + "/third_party") +
                          " --proto_path=" + testutil::ShellQuote(dir) +
                          " --decode=jobs.DeleteTasksRequest jobs/jobs.proto < " + testutil::ShellQuote(tmp.Join("r.bin")) +
                          " > " + testutil::ShellQuote(tmp.Join("r.txt"));
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // protoc prints the enum names, which shows that it read the packed numbers 3 and 7 with the
  // same meaning.
  EXPECT_EQ(testutil::ReadText(tmp.Join("r.txt")), "JobId: \"j1\"\nTaskID: \"t1\"\nStatus: Finished\nStatus: Error\nPruneLimit: 5\n");
  // Our text form of a whole job, packed event included, is what protoc
  // reads back into the same message.
  testutil::WriteText(tmp.Join("job.txt"), runtime::String(SampleJob()));
  // This goes the other way: protoc parses the text and writes binary, which is then read back and
  // compared as a message, so the byte order of map entries does not matter.
  const std::string enc = "protoc --proto_path=" + testutil::ShellQuote(dir + "/third_party") +
                          " --proto_path=" + testutil::ShellQuote(dir) + " --encode=jobs.Job jobs/jobs.proto < " +
                          testutil::ShellQuote(tmp.Join("job.txt")) + " > " + testutil::ShellQuote(tmp.Join("job.bin"));
  ASSERT_EQ(std::system(enc.c_str()), 0) << enc;
  Job back;
  ASSERT_OK(runtime::Unmarshal(testutil::ReadText(tmp.Join("job.bin")), &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, SampleJob())) << runtime::String(back);
}

TEST(JobsSchema, PythonReadsOurBinaryAndJson) {
  // A non-empty result is the reason for skipping and is shown as the skip message.
  if (auto missing = testutil::PythonProtobufMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const Job j = SampleJob();
  DeleteTasksRequest del;
  del.set_jobid("j1");
  del.add_status(::jobs::Finished);
  del.add_status(::jobs::Error);
  CtrlCommand cmd;
  cmd.set_cmd(::jobs::RunOnce);
  cmd.set_ownerid("admin");
  ListJobsRequest list;
  list.set_loadtasks(::jobs::Any);
  list.add_jobids("j1");
  list.set_taskslimit(10);
  // The four messages cover different shapes: deep nesting with packed messages, a repeated enum,
  // a single enum, and an enum beside a list and a number.
  testutil::ExpectPythonReadsBack(TULVO_PROTO_DIR, {&j, &del, &cmd, &list});
}

}  // namespace
}  // namespace tulvo::jobs

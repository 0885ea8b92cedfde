/*
 * Checks the log forms of jobs and tasks, the operation identifier and the copy without logs. The
 * log tests pass fields through testutil::LoggedFields and compare the JSON that comes out, as
 * whole text, as single values or as a list of keys in order. The last test reads default
 * instances and pins the values their getters give.
 */
#include "common/proto/jobs/jobs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log/encoder.h"
#include "common/proto/runtime/message.h"
#include "rt/time.h"
#include "tests/testutil/loglines.h"

namespace tulvo::jobs {
namespace {

// ordered_json keeps insertion order, unlike the plain json type, which sorts by key; the tests
// rely on that to compare key order.
std::vector<std::string> Keys(const nlohmann::ordered_json& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

TEST(JobsLog, JobKeysInOrder) {
  Job j;
  j.set_id("j1");
  j.set_label("L");
  j.add_languages("en");
  j.mutable_nodeeventfilter()->set_all(true);
  // Languages and the node filter are set above but must not show up, while the empty lists and
  // the missing schedule must.
  EXPECT_EQ(testutil::LoggedFields({LogField(&j), LogIdField(&j)}).dump(),
            R"({"Job":{"ID":"j1","Label":"L","Owner":"","MaxConcurrency":0,"EventNames":[],"Actions":[],"Schedule":null,)"
            R"("Tasks":[]},"JobId":"j1"})");
  j.set_inactive(true);
  j.set_autostart(true);
  j.set_autoclean(true);
  j.set_taskssilentupdate(true);
  j.set_maxconcurrency(4);
  j.add_eventnames("E");
  j.mutable_schedule()->set_iso8601schedule("R/PT1M");
  j.add_actions()->set_id("a");
  j.add_tasks()->set_id("t");
  const auto logged = testutil::LoggedFields({LogField(&j)})["Job"];
  EXPECT_EQ(Keys(logged), (std::vector<std::string>{"ID", "Label", "Owner", "Inactive", "MaxConcurrency", "AutoClean",
                                                    "AutoStart", "Silent", "EventNames", "Actions", "Schedule", "Tasks"}));
  EXPECT_EQ(logged["Schedule"].dump(), R"({"Iso8601Schedule":"R/PT1M"})");
  EXPECT_EQ(logged["Actions"].dump(), R"([{"ID":"a"}])");
  // The cast picks the Job overload; a bare nullptr would fit Job and Task equally.
  EXPECT_EQ(testutil::LoggedFields({LogField(static_cast<const Job*>(nullptr)), LogIdField(static_cast<const Job*>(nullptr))}).dump(),
            R"({"Job":{},"JobId":""})");
}

TEST(JobsLog, TaskKeysInOrder) {
  struct Case {
    const char* name;
    Task task;
    std::vector<std::string> keys;
  };
  Task plain;
  plain.set_id("t1");
  // A negative start time and a progress without HasProgress must both leave no key.
  plain.set_starttime(-5);
  plain.set_progress(0.5f);
  // full starts from plain, so its start time has to be overwritten with a positive one for
  // StartTime to appear.
  Task full = plain;
  full.set_status(::jobs::Finished);
  full.set_starttime(1700000000);
  full.set_endtime(1700000060);
  full.set_canstop(true);
  full.set_canpause(true);
  full.set_hasprogress(true);
  full.add_actionslogs();
  const std::vector<std::string> base = {"ID", "Status", "StatusMessage", "TriggerOwner", "JobID"};
  std::vector<std::string> all = base;
  all.insert(all.end(), {"StartTime", "EndTime", "CanStop", "CanPause", "HasProgress", "Progress"});
  for (const Case& c : {Case{"no times, progress without HasProgress", plain, base}, Case{"everything", full, all}}) {
    EXPECT_EQ(Keys(testutil::LoggedFields({LogField(&c.task)})["Task"]), c.keys) << c.name;
  }
  const auto logged = testutil::LoggedFields({LogField(&full), LogIdField(&full)});
  EXPECT_EQ(logged["Task"]["Status"], "Finished");
  EXPECT_EQ(logged["Task"]["Progress"].dump(), "0.5");
  EXPECT_EQ(logged["Task"]["StartTime"], log::RFC3369TimeEncoder(rt::FromUnix(1700000000)));
  EXPECT_EQ(logged["TaskId"], "t1");
  Task odd;
  // 9 has no name in the enum, so the status is logged as its digits.
  odd.set_status(static_cast<::jobs::TaskStatus>(9));
  odd.set_hasprogress(true);
  // 0.1f widened to double is about 0.10000000149; the log must show the short form.
  odd.set_progress(0.1f);
  const auto oddLogged = testutil::LoggedFields({LogField(&odd)})["Task"];
  EXPECT_EQ(oddLogged["Status"], "9");
  EXPECT_EQ(oddLogged["Progress"].dump(), "0.1");
}

TEST(JobsTask, OperationID) {
  struct Case {
    const char* jobID;
    const char* id;
    const char* want;
  };
  // Ids of ten, eight, three and zero bytes cover cutting, an exact fit, a short id and an empty
  // one, which leaves just the dash.
  for (const Case& c : {Case{"j1", "0123456789", "j1-01234567"}, Case{"j1", "01234567", "j1-01234567"},
                        Case{"j1", "abc", "j1-abc"}, Case{"", "", "-"}}) {
    Task t;
    t.set_jobid(c.jobID);
    t.set_id(c.id);
    EXPECT_EQ(GetCtxOperationID(&t), c.want) << c.id;
  }
  EXPECT_EQ(GetCtxOperationID(nullptr), "-");
}

TEST(JobsTask, WithoutLogsKeepsEverythingElse) {
  Task t;
  t.set_id("0123456789");
  t.set_jobid("j1");
  t.set_status(::jobs::Paused);
  t.set_statusmessage("half");
  t.set_triggerowner("admin");
  t.set_starttime(10);
  t.set_endtime(20);
  t.set_canstop(true);
  t.set_canpause(true);
  t.set_hasprogress(true);
  t.set_progress(0.5f);
  for (int i = 0; i < 3; ++i) t.add_actionslogs()->mutable_action()->set_id("a" + std::to_string(i));
  Task bare = WithoutLogs(t);
  EXPECT_EQ(bare.actionslogs_size(), 0);
  EXPECT_EQ(t.actionslogs_size(), 3);
  // The expected value comes from clearing a full copy, so a field set above that WithoutLogs
  // forgets shows up as a text difference.
  Task want = t;
  want.clear_actionslogs();
  EXPECT_EQ(runtime::String(bare), runtime::String(want));
  bare.set_statusmessage("changed");
  EXPECT_EQ(t.statusmessage(), "half");
}

TEST(JobsRecords, AbsentRecordsReadAsZero) {
  const Task& t = Task::default_instance();
  EXPECT_EQ(t.status(), ::jobs::Unknown);
  EXPECT_EQ(t.starttime(), 0);
  EXPECT_TRUE(t.actionslogs().empty());
  const Job& j = Job::default_instance();
  EXPECT_FALSE(j.has_schedule());
  EXPECT_TRUE(j.actions().empty());
  // User and RequestMeta are the zero values of their enums, which is what an unset field reads
  // as.
  EXPECT_EQ(IdmSelector::default_instance().type(), ::jobs::User);
  EXPECT_EQ(ContextMetaFilter::default_instance().type(), ::jobs::RequestMeta);
  EXPECT_FALSE(NodesSelector::default_instance().has_query());
}

}  // namespace
}  // namespace tulvo::jobs

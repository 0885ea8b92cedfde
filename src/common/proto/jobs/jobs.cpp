/*
 * Turns jobs and tasks into log fields and derives two small things from a task: an operation
 * identifier and a copy without logs. LogField copies the record into a closure, which runs the
 * matching MarshalLogObject when it is given an encoder. Nested records go through plain JSON
 * while scalars are added key by key, so the order of the calls is the order in which keys reach
 * the encoder.
 */
#include "common/proto/jobs/jobs.h"

#include <charconv>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "rt/time.h"

namespace tulvo::jobs {

namespace {

using ojson = nlohmann::ordered_json;

template <class List>
ojson records(const List& l) {
  // Starting from an explicit array makes an empty list log as [] rather than null.
  ojson a = ojson::array();
  for (const auto& m : l) a.push_back(plainjson::ToPlainJSON(m));
  return a;
}

template <class T>
log::Field object(std::string key, const T* r) {
  // The closure owns its copy, so it does not depend on r living until the field is encoded;
  // copies of the closure share that one record. A null r stays null and gives an empty object.
  std::shared_ptr<const T> copy = r ? std::make_shared<const T>(*r) : nullptr;
  return log::Object(std::move(key), [copy](log::ObjectEncoder& enc) { MarshalLogObject(copy.get(), enc); });
}

// The shortest decimal that reads back as the same float, so 0.1f logs as
// 0.1 and not as the double nearest to it.
double shortestFloat(float f) {
  char buf[32];
  // to_chars writes no terminator; one byte of the buffer is held back for the one strtod needs.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, f);
  if (ec != std::errc()) return f;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

void MarshalLogObject(const Job* j, log::ObjectEncoder& enc) {
  if (!j) return;
  enc.AddString("ID", j->id());
  enc.AddString("Label", j->label());
  enc.AddString("Owner", j->owner());
  if (j->inactive()) enc.AddBool("Inactive", true);
  enc.AddInt64("MaxConcurrency", j->maxconcurrency());
  if (j->autoclean()) enc.AddBool("AutoClean", true);
  if (j->autostart()) enc.AddBool("AutoStart", true);
  if (j->taskssilentupdate()) enc.AddBool("Silent", true);
  ojson events = ojson::array();
  for (const auto& e : j->eventnames()) events.push_back(e);
  enc.AddReflected("EventNames", events);
  enc.AddReflected("Actions", records(j->actions()));
  // A default ojson is null, so the key is present even without a schedule.
  enc.AddReflected("Schedule", j->has_schedule() ? plainjson::ToPlainJSON(j->schedule()) : ojson());
  enc.AddReflected("Tasks", records(j->tasks()));
}

void MarshalLogObject(const Task* t, log::ObjectEncoder& enc) {
  if (!t) return;
  enc.AddString("ID", t->id());
  enc.AddString("Status", runtime::EnumString(::jobs::TaskStatus_descriptor(), t->status()));
  enc.AddString("StatusMessage", t->statusmessage());
  enc.AddString("TriggerOwner", t->triggerowner());
  enc.AddString("JobID", t->jobid());
  if (t->starttime() > 0) enc.AddTime("StartTime", rt::FromUnix(t->starttime()));
  if (t->endtime() > 0) enc.AddTime("EndTime", rt::FromUnix(t->endtime()));
  if (t->canstop()) enc.AddBool("CanStop", true);
  if (t->canpause()) enc.AddBool("CanPause", true);
  if (t->hasprogress()) {
    enc.AddBool("HasProgress", true);
    enc.AddFloat64("Progress", shortestFloat(t->progress()));
  }
}

log::Field LogField(const Job* j) { return object("Job", j); }
log::Field LogIdField(const Job* j) { return log::String("JobId", j ? j->id() : ""); }
log::Field LogField(const Task* t) { return object("Task", t); }
log::Field LogIdField(const Task* t) { return log::String("TaskId", t ? t->id() : ""); }

std::string GetCtxOperationID(const Task* t) {
  if (!t) return "-";
  // Ids are meant to have at least 8 bytes; a shorter one is used whole
  // rather than read past its end.
  return t->jobid() + "-" + t->id().substr(0, 8);
}

Task WithoutLogs(const Task& t) {
  // Field by field, so the logs, which may be large, are never copied.
  Task out;
  // A field added to Task must be added here too, or it is silently missing from the result.
  out.set_id(t.id());
  out.set_jobid(t.jobid());
  out.set_status(t.status());
  out.set_statusmessage(t.statusmessage());
  out.set_triggerowner(t.triggerowner());
  out.set_starttime(t.starttime());
  out.set_endtime(t.endtime());
  out.set_canstop(t.canstop());
  out.set_canpause(t.canpause());
  out.set_hasprogress(t.hasprogress());
  out.set_progress(t.progress());
  return out;
}

}  // namespace tulvo::jobs

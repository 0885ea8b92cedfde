// Hand-written operations of jobs and tasks: their log forms, the
// operation identifier a task's work is tagged with, and a task without its
// logs.
#pragma once

#include <string>

#include "common/log/field.h"
#include "common/proto/jobs/types.h"

namespace tulvo::jobs {

// A job writes "ID", "Label", "Owner", "Inactive" (only when true),
// "MaxConcurrency", "AutoClean", "AutoStart", "Silent" (TasksSilentUpdate;
// each only when true), then "EventNames", "Actions", "Schedule" and "Tasks"
// reflected in the plain JSON form, also when empty or absent. Languages,
// parameters and event filters are not written. An absent job writes
// nothing.
void MarshalLogObject(const Job* j, log::ObjectEncoder& enc);
// A task writes "ID", "Status" (by name, a number without one as its
// digits), "StatusMessage", "TriggerOwner", "JobID", then "StartTime" and
// "EndTime" as times only when above 0, "CanStop" and "CanPause" only when
// true, and "HasProgress" with "Progress" only when it has progress. Its
// action logs are not written.
void MarshalLogObject(const Task* t, log::ObjectEncoder& enc);

// The record as an object under "Job" / "Task"; the identifier as text under
// "JobId" / "TaskId", empty for an absent record.
log::Field LogField(const Job* j);
log::Field LogIdField(const Job* j);
log::Field LogField(const Task* t);
log::Field LogIdField(const Task* t);

// JobID, "-" and the first 8 bytes of ID (the whole ID when shorter); an
// absent task reads as empty identifiers.
std::string GetCtxOperationID(const Task* t);

// The same task without its action logs; t keeps them.
Task WithoutLogs(const Task& t);

}  // namespace tulvo::jobs

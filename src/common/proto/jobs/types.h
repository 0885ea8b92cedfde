// The generated messages of "jobs.proto" under our own namespace (see
// tree/types.h for why).
#pragma once

#include "jobs/jobs.pb.h"

namespace tulvo::jobs {
using NodesSelector = ::jobs::NodesSelector;
using IdmSelector = ::jobs::IdmSelector;
using UsersSelector = ::jobs::UsersSelector;
using ActionOutputFilter = ::jobs::ActionOutputFilter;
using ContextMetaFilter = ::jobs::ContextMetaFilter;
using ContextMetaSingleQuery = ::jobs::ContextMetaSingleQuery;
using Schedule = ::jobs::Schedule;
using Action = ::jobs::Action;
using Job = ::jobs::Job;
using JobParameter = ::jobs::JobParameter;
using JobChangeEvent = ::jobs::JobChangeEvent;
using TaskChangeEvent = ::jobs::TaskChangeEvent;
using PutJobRequest = ::jobs::PutJobRequest;
using PutJobResponse = ::jobs::PutJobResponse;
using GetJobRequest = ::jobs::GetJobRequest;
using GetJobResponse = ::jobs::GetJobResponse;
using DeleteJobRequest = ::jobs::DeleteJobRequest;
using DeleteJobResponse = ::jobs::DeleteJobResponse;
using ListJobsRequest = ::jobs::ListJobsRequest;
using ListJobsResponse = ::jobs::ListJobsResponse;
using ListTasksRequest = ::jobs::ListTasksRequest;
using ListTasksResponse = ::jobs::ListTasksResponse;
using PutTaskRequest = ::jobs::PutTaskRequest;
using PutTaskResponse = ::jobs::PutTaskResponse;
using DeleteTasksRequest = ::jobs::DeleteTasksRequest;
using DeleteTasksResponse = ::jobs::DeleteTasksResponse;
using DetectStuckTasksRequest = ::jobs::DetectStuckTasksRequest;
using DetectStuckTasksResponse = ::jobs::DetectStuckTasksResponse;
using Task = ::jobs::Task;
using CtrlCommand = ::jobs::CtrlCommand;
using CtrlCommandResponse = ::jobs::CtrlCommandResponse;
using ActionLog = ::jobs::ActionLog;
using JobTriggerEvent = ::jobs::JobTriggerEvent;
using ActionOutput = ::jobs::ActionOutput;
using ActionOutputSingleQuery = ::jobs::ActionOutputSingleQuery;
using ActionMessage = ::jobs::ActionMessage;
using IdmSelectorType = ::jobs::IdmSelectorType;
using ContextMetaFilterType = ::jobs::ContextMetaFilterType;
using TaskStatus = ::jobs::TaskStatus;
using Command = ::jobs::Command;
}  // namespace tulvo::jobs

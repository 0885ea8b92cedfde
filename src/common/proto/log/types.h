// The generated messages and enums of "log.proto". The schema's package is
// `log`, whose C++ namespace the build renames `log_` (it would clash with
// ::log of <cmath>); these aliases give them their names inside tulvo::.
#pragma once

#include "log/log.pb.h"

namespace tulvo::logproto {
using RecorderPutResponse = ::log_::RecorderPutResponse;
using Log = ::log_::Log;
using LogMessage = ::log_::LogMessage;
using ListLogRequest = ::log_::ListLogRequest;
using ListLogRequest_LogFormat = ::log_::ListLogRequest_LogFormat;
using ListLogResponse = ::log_::ListLogResponse;
using DeleteLogsResponse = ::log_::DeleteLogsResponse;
using TimeRangeResponse = ::log_::TimeRangeResponse;
using TimeRangeResult = ::log_::TimeRangeResult;
using TimeRangeRequest = ::log_::TimeRangeRequest;
using TimeRangeCursor = ::log_::TimeRangeCursor;
using RelType = ::log_::RelType;
}  // namespace tulvo::logproto

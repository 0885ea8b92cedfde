// The log recorder's client over the RPC framework. It keeps only its
// framework client and service name, so it may be shared by tasks; a stream
// belongs to one task. Callers pass the registered name ("dovra.grpc.log");
// an empty name calls "log". Every framework error, the end of a stream
// (rt::ErrEOF()) included, is returned unchanged.
//
// PutLog opens its stream with an empty Log and sends nothing: each Send
// ships one entry, and the single answer is read with RecvMsg only. ListLogs
// and AggregatedLogs send the caller's request as the stream's first message.
#pragma once

#include <memory>
#include <string>

#include "common/micro/rpc/client.h"
#include "common/proto/log/types.h"
#include "common/proto/runtime/stub.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::logproto {

using CallOptions = runtime::CallOptions;
template <class S>
using StreamResult = runtime::StreamResult<S>;

using LogRecorder_PutLogClient = runtime::SendStream<Log>;
using LogRecorder_ListLogsClient = runtime::RecvStream<ListLogResponse>;
using LogRecorder_AggregatedLogsClient = runtime::RecvStream<TimeRangeResponse>;

class LogRecorderClient {
 public:
  virtual ~LogRecorderClient() = default;
  virtual StreamResult<LogRecorder_PutLogClient> PutLog(const rt::Context& ctx, const CallOptions& opts = {}) = 0;
  virtual StreamResult<LogRecorder_ListLogsClient> ListLogs(const rt::Context& ctx, const ListLogRequest& in,
                                                            const CallOptions& opts = {}) = 0;
  // Deletes the entries the request's Query selects; answers how many.
  virtual rt::Result<DeleteLogsResponse> DeleteLogs(const rt::Context& ctx, const ListLogRequest& in, const CallOptions& opts = {}) = 0;
  virtual StreamResult<LogRecorder_AggregatedLogsClient> AggregatedLogs(const rt::Context& ctx, const TimeRangeRequest& in,
                                                                        const CallOptions& opts = {}) = 0;
};

std::shared_ptr<LogRecorderClient> NewLogRecorderClient(std::string serviceName, rpc::ClientPtr client);

// Makes the logger's log service (tulvo::log::SetLogRecorderClientFactory)
// the recorder reached through `client` (the framework's default client when
// null): production logging then ships each line as one Log on a PutLog
// stream.
void InstallLogRecorderClientFactory(rpc::ClientPtr client = nullptr);

}  // namespace tulvo::logproto

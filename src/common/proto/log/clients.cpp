/*
 * Calls the log recorder over RPC and lets the logger ship its lines through the same client.
 * Direct users get a logRecorderClient, which turns each method into a unary call or a stream of
 * the runtime stub. The logger gets a shipClient from the installed factory; its PutLog opens a
 * recorder stream and wraps it in a shipStream, which turns each line into a Log.
 */
#include "common/proto/log/clients.h"

#include "common/log/recorder.h"

namespace tulvo::logproto {

namespace {

class logRecorderClient final : public LogRecorderClient, runtime::Stub {
 public:
  // "log" is the service called when the given name is empty.
  logRecorderClient(std::string name, rpc::ClientPtr client) : Stub(std::move(name), std::move(client), "log") {}

  StreamResult<LogRecorder_PutLogClient> PutLog(const rt::Context& ctx, const CallOptions& opts) override {
    // The method is written "Service.Method"; on the wire this one arrives as
    // "/log.LogRecorder/PutLog".
    return ClientStream<Log>(ctx, "LogRecorder.PutLog", opts);
  }
  StreamResult<LogRecorder_ListLogsClient> ListLogs(const rt::Context& ctx, const ListLogRequest& in, const CallOptions& opts) override {
    return ServerStream<ListLogResponse>(ctx, "LogRecorder.ListLogs", in, opts);
  }
  rt::Result<DeleteLogsResponse> DeleteLogs(const rt::Context& ctx, const ListLogRequest& in, const CallOptions& opts) override {
    return Unary<DeleteLogsResponse>(ctx, "LogRecorder.DeleteLogs", in, opts);
  }
  StreamResult<LogRecorder_AggregatedLogsClient> AggregatedLogs(const rt::Context& ctx, const TimeRangeRequest& in,
                                                                const CallOptions& opts) override {
    return ServerStream<TimeRangeResponse>(ctx, "LogRecorder.AggregatedLogs", in, opts);
  }
};

// The logger's view of a PutLog stream: one Log per line.
class shipStream final : public log::LogStream {
 public:
  explicit shipStream(std::unique_ptr<LogRecorder_PutLogClient> s) : s_(std::move(s)) {}
  rt::Error Send(const log::LogMessage& message) override {
    Log l;
    // The Log is built anew for each line, so no key of an earlier line can linger in it.
    l.mutable_message()->insert(message.begin(), message.end());
    return s_->Send(l);
  }
  rt::Error Close() override { return s_->Close(); }

 private:
  std::unique_ptr<LogRecorder_PutLogClient> s_;
};

class shipClient final : public log::LogRecorderClient {
 public:
  explicit shipClient(std::shared_ptr<logproto::LogRecorderClient> c) : c_(std::move(c)) {}
  rt::Result<std::unique_ptr<log::LogStream>> PutLog(const rt::Context& ctx) override {
    auto s = c_->PutLog(ctx);
    // A failed open hands back the error, so a shipStream is built only around an opened stream.
    if (!s) return rt::Unexpected(s.error());
    return std::unique_ptr<log::LogStream>(std::make_unique<shipStream>(std::move(*s)));
  }

 private:
  std::shared_ptr<logproto::LogRecorderClient> c_;
};

}  // namespace

std::shared_ptr<LogRecorderClient> NewLogRecorderClient(std::string serviceName, rpc::ClientPtr client) {
  return std::make_shared<logRecorderClient>(std::move(serviceName), std::move(client));
}

void InstallLogRecorderClientFactory(rpc::ClientPtr client) {
  // The lambda keeps its own reference to the RPC client, which therefore lives as long as the
  // factory does. Each call builds a new recorder client without contacting the service, so an
  // unknown name shows up at PutLog and not here.
  log::SetLogRecorderClientFactory([client](const std::string& name) -> rt::Result<std::shared_ptr<log::LogRecorderClient>> {
    return std::shared_ptr<log::LogRecorderClient>(std::make_shared<shipClient>(NewLogRecorderClient(name, client)));
  });
}

}  // namespace tulvo::logproto

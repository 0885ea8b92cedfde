// The production-mode output that forwards log lines to the log service.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/log.h"
#include "common/log/recorder.h"
#include "rt/chan.h"

namespace tulvo::log {

struct LogSyncerOptions {
  // How to reach the service; empty: NewLogRecorderClient.
  LogRecorderClientFactory factory;
  rt::Duration retryDelay = std::chrono::seconds(1);
  // Lines kept while the service cannot be reached; the oldest go first.
  size_t maxBuffered = 10000;
};

// Write takes one encoded JSON line, keeps its string members, adds "nano"
// (the nanoseconds within the current second) and queues it (up to 10 lines;
// writers wait beyond). A forwarding task sends queued lines on the open
// stream; while there is none they are kept, in order, and sent after the
// next successful connection.
class LogSyncer : public WriteSyncer {
 public:
  LogSyncer(const rt::Context& ctx, std::string serviceName, LogSyncerOptions opts);
  ~LogSyncer() override;
  LogSyncer(const LogSyncer&) = delete;
  LogSyncer& operator=(const LogSyncer&) = delete;

  rt::Error Write(std::string_view line) override;

  // Stops both tasks and closes the stream; lines written afterwards are
  // dropped, and lines kept for a later connection are dropped too.
  void Close();

  // Lines dropped because the buffer was full.
  uint64_t Dropped() const { return dropped_.load(); }
  size_t Buffered() const;
  bool Connected() const;

  // The map Write forwards for `line`.
  static LogMessage Decode(std::string_view line);

 private:
  struct Pending {
    uint64_t seq;
    LogMessage msg;
  };
  void ForwardLoop();
  void ReconnectLoop();
  void BufferLocked(LogMessage m);
  void RequestReconnectLocked();

  rt::Context ctx_;
  std::string serverServiceName_;
  LogSyncerOptions opts_;
  rt::Chan<LogMessage> logSyncerMessages_{10};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<LogStream> cli_;  // guarded by mu_
  std::deque<Pending> buf_;         // guarded by mu_
  uint64_t nextSeq_ = 0;            // guarded by mu_
  bool reconnectWanted_ = false;    // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  std::atomic<int32_t> reconnecting_{0};
  std::atomic<uint64_t> dropped_{0};

  std::thread forwarder_;
  std::thread reconnector_;
};

std::shared_ptr<LogSyncer> NewLogSyncer(const rt::Context& ctx, std::string serviceName, LogSyncerOptions opts = {});

}  // namespace tulvo::log

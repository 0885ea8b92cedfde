// The log service contract: a client-to-server stream of log records, each
// the string members of one log line. The RPC client implements it; the
// in-memory recorder stands in for the service in tests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::log {

// The `Message` of one log record.
using LogMessage = std::map<std::string, std::string>;

class LogStream {
 public:
  virtual ~LogStream() = default;
  virtual rt::Error Send(const LogMessage& message) = 0;
  virtual rt::Error Close() = 0;
};

class LogRecorderClient {
 public:
  virtual ~LogRecorderClient() = default;
  // Opens a stream on "LogRecorder.PutLog".
  virtual rt::Result<std::unique_ptr<LogStream>> PutLog(const rt::Context& ctx) = 0;
};

// Makes the client of a log service by its service name ("dovra.grpc.log").
using LogRecorderClientFactory =
    std::function<rt::Result<std::shared_ptr<LogRecorderClient>>(const std::string& serviceName)>;
// The process's way to reach the log service, installed by the RPC set-up.
void SetLogRecorderClientFactory(LogRecorderClientFactory f);
// A client from the installed factory; an error while none is installed.
rt::Result<std::shared_ptr<LogRecorderClient>> NewLogRecorderClient(const std::string& serviceName);

// An in-memory log service. Thread-safe.
class MemoryLogRecorder : public LogRecorderClient {
 public:
  rt::Result<std::unique_ptr<LogStream>> PutLog(const rt::Context& ctx) override;

  // While unreachable, PutLog fails.
  void SetReachable(bool reachable);
  // The next `n` sends fail (on any stream) and break that stream.
  void FailNextSends(size_t n);

  std::vector<LogMessage> Records() const;
  size_t StreamsOpened() const;
  // Waits (at most `timeout`) until `n` records arrived; false on time-out.
  bool WaitForRecords(size_t n, rt::Duration timeout) const;

 private:
  friend class MemoryLogStream;
  rt::Error Receive(const LogMessage& m, bool& broken);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool reachable_ = true;
  size_t failSends_ = 0;
  size_t opened_ = 0;
  std::vector<LogMessage> records_;
};

}  // namespace tulvo::log

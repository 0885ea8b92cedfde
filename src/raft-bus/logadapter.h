// The consensus code's text log lines ("[ERR] raft: ...", "[DEBUG] raft-net:
// ...") as entries of the structured logger: "raft: " and "raft-net: " become
// "[raft] " and "[raft-net] "; "[DEBUG] " and "[WARN] " lines are debug
// entries, "[INFO] " and unmarked ones info, "[ERR] " ones warnings (the
// library logs what it retries by itself as errors).
//
// Writing never blocks the writer: lines wait in a bounded queue for the
// adapter's one thread, a line over 64 KiB is cut there, and when the queue
// is full the line is dropped and counted (the count is logged with the next
// line that gets through).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/log/log.h"
#include "raft-bus/stream.h"

namespace tulvo::raftbus {

inline constexpr size_t kMaxLogLine = 64 << 10;
inline constexpr size_t kQueuedLogLines = 4096;

class LogAdapter {
 public:
  explicit LogAdapter(log::ZapLogger logger);
  // Logs what is queued, then stops.
  ~LogAdapter();
  LogAdapter(const LogAdapter&) = delete;
  LogAdapter& operator=(const LogAdapter&) = delete;

  // One or more lines (split at line breaks).
  void Write(std::string_view text);
  // A Logger of the stream layer that writes here; valid while this lives.
  Logger AsLogger();

 private:
  void Run();

  const log::ZapLogger logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t dropped_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tulvo::raftbus

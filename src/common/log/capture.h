// Capture of the process's standard output into the log.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/log.h"

namespace tulvo::log {

// The parts of a web-server access line in the combined log format:
//   remote_addr user other [time_local] "request" code size "referrer" "user_agent"
struct CombinedLogLine {
  std::string remote_addr, user, other, time_local, request, code, size, referrer, user_agent;
};
std::optional<CombinedLogLine> MatchCombined(std::string_view line);

// Logs one captured line: an access line at Debug as "Rest Api Call" on the
// logger "dovra.gateway.rest" with its parts as fields, any other line at
// Info as it is.
void LogCapturedLine(const ZapLogger& logger, std::string_view line);

// Cuts a byte stream into lines ("\n" or "\r\n" endings dropped). A line
// longer than maxLine comes out in pieces of at most maxLine bytes, cut on a
// UTF-8 boundary where possible, so one long line never stops the reader.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit LineSplitter(std::function<void(std::string_view)> onLine, size_t maxLine = kMaxLine)
      : onLine_(std::move(onLine)), maxLine_(maxLine) {}
  void Feed(std::string_view data);
  // Emits what is left after the last line feed.
  void Finish();

 private:
  void Emit(std::string_view line);
  void CutLong();
  std::function<void(std::string_view)> onLine_;
  size_t maxLine_;
  std::string pending_;
};

// Makes standard output (fd 1) the writing end of a pipe whose lines a task
// hands to LogCapturedLine with the logger that `logger` returns at that
// moment. Returns a descriptor of the standard output as it was before (the
// logger's own console output goes there), or the error of making the pipe,
// in which case standard output is left alone. Runs once per process; later
// calls return the same descriptor.
rt::Result<int> CaptureStdOut(std::function<ZapLogger()> logger);

}  // namespace tulvo::log

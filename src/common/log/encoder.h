// The two line forms of the logger and the core that writes them to outputs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log/log.h"

namespace tulvo::log {

enum class Encoding {
  // Tab-separated: console time, coloured level, name, message, fields as
  // JSON with a blank after each colon and comma; durations as "1.5s".
  Console,
  // One JSON object per line: "level", "ts", "logger", "msg", then the
  // fields; no blanks; durations as seconds.
  JSON,
};

// Appends s as a JSON string literal (invalid UTF-8 replaced by U+FFFD).
void AppendJSONString(std::string& out, std::string_view s);
// Go's shortest decimal form without exponent; NaN and infinities as the
// strings "NaN", "+Inf", "-Inf" so that the line stays valid JSON.
void AppendJSONFloat(std::string& out, double f);

// The time forms of each encoding, used for the entry and for time fields.
std::string ConsoleTimeEncoder(rt::Time t);
// RFC 3339 with seconds precision, local zone as "Z" or "+02:00".
std::string RFC3369TimeEncoder(rt::Time t);

std::string LevelString(Level l);         // "info"
std::string CapitalLevelString(Level l);  // "INFO"
// ESC "[" colour "m" LEVEL ESC "[0m".
std::string CapitalColorLevelString(Level l);

// One encoded line, line feed included.
std::string EncodeEntry(Encoding enc, const Entry& e, const std::vector<Field>& loggerFields,
                        const std::vector<Field>& callFields);

// A best-effort backtrace of the calling thread, one frame per line.
std::string TakeStacktrace(int skip = 1);

struct CoreOptions {
  Encoding encoding = Encoding::Console;
  Level minLevel = Level::Info;
  // Entries at Error and above carry a stack trace.
  bool stackOnError = false;
  std::vector<std::shared_ptr<WriteSyncer>> outputs;
};
std::shared_ptr<Core> NewCore(CoreOptions opts);

// An output that serialises writes to another one, so that one output shared
// by several cores never sees interleaved lines.
std::shared_ptr<WriteSyncer> Locked(std::shared_ptr<WriteSyncer> out);

// Writes whole lines to a file descriptor (not owned).
class FdWriteSyncer : public WriteSyncer {
 public:
  explicit FdWriteSyncer(int fd) : fd_(fd) {}
  rt::Error Write(std::string_view line) override;
  rt::Error Sync() override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tulvo::log

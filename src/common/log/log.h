// The process-wide structured logger. Every package logs through
// Logger(ctx), which names the logger after the context's service and adds
// the context's operation fields.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log/field.h"
#include "rt/context.h"

namespace tulvo::log {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// One log entry as the encoders see it.
struct Entry {
  Level level = Level::Info;
  rt::Time time;
  std::string loggerName;
  std::string message;
  std::string stack;  // empty unless a stack trace was taken
};

// An output: writes encoded lines and flushes them.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual rt::Error Write(std::string_view line) = 0;
  virtual rt::Error Sync() { return {}; }
};

// Encodes entries and writes them to its outputs. Immutable once built.
class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  // Fields of the logger (With) come first, then those of the call.
  virtual void Write(const Entry& entry, const std::vector<Field>& loggerFields, const std::vector<Field>& callFields) = 0;
};

// A cheap, copyable logger handle. A default-constructed one discards
// everything.
class ZapLogger {
 public:
  ZapLogger() = default;
  explicit ZapLogger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  ZapLogger Named(std::string_view name) const;  // replaces the name (names are not nested)
  ZapLogger With(std::vector<Field> fields) const;
  template <class... F>
  ZapLogger With(F&&... fields) const {
    return With(std::vector<Field>{std::forward<F>(fields)...});
  }
  const std::string& Name() const { return name_; }
  bool Enabled(Level level) const { return core_ && core_->Enabled(level); }

  void Log(Level level, std::string_view msg, std::vector<Field> fields) const;
  template <class... F>
  void Debug(std::string_view msg, F&&... f) const { LogIf(Level::Debug, msg, std::forward<F>(f)...); }
  template <class... F>
  void Info(std::string_view msg, F&&... f) const { LogIf(Level::Info, msg, std::forward<F>(f)...); }
  template <class... F>
  void Warn(std::string_view msg, F&&... f) const { LogIf(Level::Warn, msg, std::forward<F>(f)...); }
  template <class... F>
  void Error(std::string_view msg, F&&... f) const { LogIf(Level::Error, msg, std::forward<F>(f)...); }
  // Logs and ends the process with exit code 1.
  template <class... F>
  [[noreturn]] void Fatal(std::string_view msg, F&&... f) const {
    Log(Level::Fatal, msg, std::vector<Field>{std::forward<F>(f)...});
    FatalExit();
  }

  // printf-like sugar of the same levels.
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, fmt::format(f, std::forward<A>(a)...), {});
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Info)) Log(Level::Info, fmt::format(f, std::forward<A>(a)...), {});
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Warn)) Log(Level::Warn, fmt::format(f, std::forward<A>(a)...), {});
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Error)) Log(Level::Error, fmt::format(f, std::forward<A>(a)...), {});
  }

 private:
  template <class... F>
  void LogIf(Level level, std::string_view msg, F&&... f) const {
    if (Enabled(level)) Log(level, msg, std::vector<Field>{std::forward<F>(f)...});
  }
  [[noreturn]] static void FatalExit();

  std::shared_ptr<Core> core_;
  std::string name_;
  std::vector<Field> fields_;
};

// Settings read when the main logger is built.
struct Settings {
  std::string LogConfig;          // "production" selects production mode
  Level LogLevel = Level::Info;   // minimum level in console mode
  bool LogCaptureStdOut = false;  // capture the process's standard output
  // Standard output lines gathered and written by a thread of their own (a
  // twentieth of a second late at most; Flush writes them out at once).
  bool BufferStdOut = false;
};
Settings& GetSettings();

using LoggerBuilder = std::function<ZapLogger()>;
void SetLoggerInit(LoggerBuilder builder);
// Installs the console/production builder; called once at start-up.
void Init();

// The main logger named after ctx's service, with its operation fields.
ZapLogger Logger(const rt::Context& ctx);
ZapLogger Auditer(const rt::Context& ctx);
ZapLogger TasksLogger(const rt::Context& ctx);

// Adds an output to the main logger (rebuilt at the next Logger call).
void RegisterWriteSyncer(std::shared_ptr<WriteSyncer> out);

// Writes out what the main logger's buffered standard output holds.
void Flush();

// Logs at Fatal on the current main logger and ends the process.
[[noreturn]] void Fatal(std::string_view msg, std::vector<Field> fields = {});

Field GetAuditId(std::string_view msgId);

// The identifying fields of a context, as production lines and the audit and
// tasks loggers carry them: span, operation, scheduler job and task, request
// peer and the user's claims.
std::vector<Field> FillLogContext(const rt::Context& ctx);

}  // namespace tulvo::log

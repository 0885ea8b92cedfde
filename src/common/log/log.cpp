#include "common/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/auth/claim/claim.h"
#include "common/config/workdir.h"
#include "common/log/capture.h"
#include "common/log/buffered.h"
#include "common/log/encoder.h"
#include "common/log/rotate.h"
#include "common/log/syncer.h"
#include "common/service/context/context.h"
#include "common/utils/context/metadata.h"

namespace tulvo::log {

// ---- ZapLogger ----

ZapLogger ZapLogger::Named(std::string_view name) const {
  ZapLogger l = *this;
  l.name_ = name;
  return l;
}

ZapLogger ZapLogger::With(std::vector<Field> fields) const {
  ZapLogger l = *this;
  l.fields_.reserve(l.fields_.size() + fields.size());
  for (auto& f : fields) l.fields_.push_back(std::move(f));
  return l;
}

void ZapLogger::Log(Level level, std::string_view msg, std::vector<Field> fields) const {
  if (!core_ || !core_->Enabled(level)) return;
  Entry e;
  e.level = level;
  e.time = rt::Now();
  e.loggerName = name_;
  e.message = msg;
  core_->Write(e, fields_, fields);
}

void ZapLogger::FatalExit() {
  std::fflush(nullptr);
  // Other tasks are still running: leave without running destructors.
  std::_Exit(1);
}

// ---- holders ----

namespace {

// A lazily built logger. `logger` discards everything until a builder has
// run. The builder runs outside the state lock (it may read the current
// logger, e.g. through Fatal) but under buildMu, so only one build happens
// at a time; an output registered during a build makes the next call build
// again.
class Holder {
 public:
  ZapLogger get() {
    {
      std::lock_guard<std::mutex> l(stateMu_);
      if (built_ || !init_ || building_ == this) return logger_;
    }
    std::lock_guard<std::mutex> b(buildMu_);
    LoggerBuilder builder;
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> l(stateMu_);
      if (built_ || !init_) return logger_;
      builder = init_;
      gen = generation_;
    }
    std::optional<ZapLogger> made;
    building_ = this;
    try {
      made = builder();
    } catch (...) {
      // A failing builder leaves the previous logger in place.
    }
    building_ = nullptr;
    std::lock_guard<std::mutex> l(stateMu_);
    if (made) logger_ = std::move(*made);
    if (gen == generation_) built_ = true;
    return logger_;
  }

  ZapLogger current() {
    std::lock_guard<std::mutex> l(stateMu_);
    return logger_;
  }

  void set(LoggerBuilder b) {
    std::lock_guard<std::mutex> l(stateMu_);
    init_ = std::move(b);
    built_ = false;
    ++generation_;
  }

  // Registers an output and makes the next get() build again, in one step.
  void addSyncer(std::shared_ptr<WriteSyncer> out) {
    std::lock_guard<std::mutex> l(stateMu_);
    customSyncers_.push_back(std::move(out));
    built_ = false;
    ++generation_;
  }

  std::vector<std::shared_ptr<WriteSyncer>> syncers() {
    std::lock_guard<std::mutex> l(stateMu_);
    return customSyncers_;
  }

 private:
  std::mutex stateMu_;  // guards everything below
  ZapLogger logger_;
  LoggerBuilder init_;
  bool built_ = false;
  uint64_t generation_ = 0;
  std::vector<std::shared_ptr<WriteSyncer>> customSyncers_;

  std::mutex buildMu_;
  static thread_local Holder* building_;
};

thread_local Holder* Holder::building_ = nullptr;

// Never destroyed: loggers are used until the very end of the process.
Holder& MainHolder() {
  static Holder* h = new Holder();
  return *h;
}
Holder& AuditHolder() {
  static Holder* h = new Holder();
  return *h;
}
Holder& TasksHolder() {
  static Holder* h = new Holder();
  return *h;
}

// Standard output as the logger writes it: fd 1, or the descriptor that
// stood for it before its capture.
std::atomic<int> stdOutFd{1};

class StdOutSyncer final : public WriteSyncer {
 public:
  rt::Error Write(std::string_view line) override { return FdWriteSyncer(stdOutFd.load()).Write(line); }
  rt::Error Sync() override { return FdWriteSyncer(stdOutFd.load()).Sync(); }
};

std::shared_ptr<WriteSyncer> StdOut() {
  static auto* out = new std::shared_ptr<WriteSyncer>(Locked(std::make_shared<StdOutSyncer>()));
  return *out;
}

std::atomic<bool> bufferedStdOutMade{false};

// One write system call for many lines: a sync logs a line per file.
std::shared_ptr<WriteSyncer> BufferedStdOut() {
  static auto* out = new std::shared_ptr<WriteSyncer>(Buffered(std::make_shared<StdOutSyncer>()));
  bufferedStdOutMade = true;
  return *out;
}

bool Production() { return GetSettings().LogConfig == "production"; }

// The production outputs exist once per process, however often the logger
// is rebuilt: two writers on one rotating file would break its rotation.
std::shared_ptr<WriteSyncer> ProductionLogSyncer() {
  static auto* s = new std::shared_ptr<WriteSyncer>(NewLogSyncer(rt::Background(), "dovra.grpc.log"));
  return *s;
}

// Null when the logs folder cannot be made: the process logs on without its
// file rather than ending inside the library.
std::shared_ptr<WriteSyncer> ProductionLogFile() {
  static auto* f = [] {
    auto dir = config::ApplicationWorkingDir(config::ApplicationDirLogs);
    if (!dir.has_value()) {
      std::fprintf(stderr, "%s\n", dir.error().Message().c_str());
      return new std::shared_ptr<WriteSyncer>();
    }
    return new std::shared_ptr<WriteSyncer>(std::make_shared<RotatingFile>(DovraLogOptions(*dir)));
  }();
  return *f;
}

ZapLogger BuildMainLogger() {
  const Settings s = GetSettings();
  std::vector<std::shared_ptr<WriteSyncer>> outs{s.BufferStdOut ? BufferedStdOut() : StdOut()};
  std::shared_ptr<Core> core;
  if (s.LogConfig == "production") {
    outs.push_back(ProductionLogSyncer());
    if (auto file = ProductionLogFile()) outs.push_back(std::move(file));
    for (auto& o : MainHolder().syncers()) outs.push_back(std::move(o));
    core = NewCore(CoreOptions{Encoding::JSON, Level::Info, false, std::move(outs)});
  } else {
    for (auto& o : MainHolder().syncers()) outs.push_back(std::move(o));
    core = NewCore(CoreOptions{Encoding::Console, s.LogLevel, s.LogLevel == Level::Debug, std::move(outs)});
  }
  if (s.LogCaptureStdOut) {
    // Captured lines go to whatever the main logger is when they arrive.
    if (auto fd = CaptureStdOut([] { return Logger(rt::Context()); })) stdOutFd = *fd;
  }
  return ZapLogger(std::move(core));
}

std::vector<Field> OperationFields(const rt::Context& ctx) {
  std::vector<Field> out;
  auto op = servicecontext::GetOperationID(ctx);
  if (!op.id.empty()) {
    out.push_back(String("OperationUuid", op.id));
    if (!op.label.empty()) out.push_back(String("OperationLabel", op.label));
  }
  return out;
}

}  // namespace

Settings& GetSettings() {
  static Settings* s = new Settings();
  return *s;
}

void SetLoggerInit(LoggerBuilder builder) { MainHolder().set(std::move(builder)); }

void Init() { SetLoggerInit(BuildMainLogger); }

std::vector<Field> FillLogContext(const rt::Context& ctx) {
  std::vector<Field> out;
  if (!ctx) return out;
  if (auto span = servicecontext::SpanFromContext(ctx)) {
    if (!span->RootParentId.empty()) out.push_back(String("SpanRootUuid", span->RootParentId));
    if (!span->ParentId.empty()) out.push_back(String("SpanParentUuid", span->ParentId));
    out.push_back(String("SpanUuid", span->SpanId));
  }
  for (auto& f : OperationFields(ctx)) out.push_back(std::move(f));
  static constexpr std::pair<std::string_view, std::string_view> kScheduler[] = {
      {"X-Dovra-Job-Uuid", "SchedulerJobUuid"},
      {"X-Dovra-Task-Uuid", "SchedulerTaskUuid"},
      {"X-Dovra-Task-ActionPath", "SchedulerTaskActionPath"},
  };
  for (const auto& [header, field] : kScheduler) {
    if (auto v = metadata::CanonicalMeta(ctx, header)) out.push_back(String(std::string(field), *v));
  }
  if (auto md = metadata::ContextMetadata(ctx)) {
    for (std::string_view key : {"RemoteAddress", "UserAgent", "ContentType", "HttpProtocol"}) {
      if (auto it = md->find(std::string(key)); it != md->end()) out.push_back(String(std::string(key), it->second));
    }
  }
  if (const claim::Claims* c = claim::FromContext(ctx)) {
    out.push_back(String("UserName", c->Name));
    out.push_back(String("UserUuid", c->Subject));
    out.push_back(String("GroupPath", c->GroupPath));
    out.push_back(String("Profile", c->Profile));
    out.push_back(String("Roles", c->Roles));
  }
  return out;
}

ZapLogger Logger(const rt::Context& ctx) {
  ZapLogger l = MainHolder().get();
  if (!ctx || !l.Enabled(Level::Fatal)) return l;
  const bool production = Production();
  if (std::string name = servicecontext::GetServiceName(ctx); !name.empty()) {
    uint64_t color = servicecontext::GetServiceColor(ctx);
    l = color != 0 && !production ? l.Named(fmt::format("\x1b[{}m{}\x1b[0m", color, name)) : l.Named(name);
  }
  // In production the context fields carry the operation fields already.
  return l.With(production ? FillLogContext(ctx) : OperationFields(ctx));
}

namespace {

ZapLogger TypedLogger(Holder& h, const rt::Context& ctx, std::string_view type) {
  ZapLogger l = h.get();
  if (!ctx) return l;
  l = l.With(String("LogType", type));
  if (std::string name = servicecontext::GetServiceName(ctx); !name.empty()) l = l.Named(name);
  return l.With(FillLogContext(ctx));
}

}  // namespace

ZapLogger Auditer(const rt::Context& ctx) { return TypedLogger(AuditHolder(), ctx, "audit"); }
ZapLogger TasksLogger(const rt::Context& ctx) { return TypedLogger(TasksHolder(), ctx, "tasks"); }

void RegisterWriteSyncer(std::shared_ptr<WriteSyncer> out) {
  if (!out) return;
  MainHolder().addSyncer(Locked(std::move(out)));
}

void Flush() {
  if (bufferedStdOutMade) (void)BufferedStdOut()->Sync();  // a standard output that cannot be synced is no error
}

void Fatal(std::string_view msg, std::vector<Field> fields) {
  ZapLogger l = MainHolder().current();
  if (l.Enabled(Level::Fatal)) {
    l.Log(Level::Fatal, msg, std::move(fields));
  } else {
    // No logger yet: the reason must still reach someone.
    Entry e{Level::Fatal, rt::Now(), {}, std::string(msg), {}};
    (void)FdWriteSyncer(2).Write(EncodeEntry(Encoding::Console, e, {}, fields));  // the last resort: there is nowhere else to report
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

Field GetAuditId(std::string_view msgId) { return String("MsgId", msgId); }

}  // namespace tulvo::log

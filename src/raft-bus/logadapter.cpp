#include "raft-bus/logadapter.h"

namespace tulvo::raftbus {
namespace {

void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

void Emit(const log::ZapLogger& logger, std::string line) {
  ReplaceFirst(line, "raft: ", "[raft] ");
  ReplaceFirst(line, "raft-net: ", "[raft-net] ");
  static constexpr struct {
    std::string_view prefix;
    log::Level level;
  } kLevels[] = {{"[WARN] ", log::Level::Debug},
                 {"[DEBUG] ", log::Level::Debug},
                 {"[INFO] ", log::Level::Info},
                 {"[ERR] ", log::Level::Warn}};
  for (const auto& l : kLevels) {
    if (line.starts_with(l.prefix)) {
      logger.Log(l.level, std::string_view(line).substr(l.prefix.size()), {});
      return;
    }
  }
  logger.Log(log::Level::Info, line, {});
}

}  // namespace

LogAdapter::LogAdapter(log::ZapLogger logger) : logger_(std::move(logger)) {
  thread_ = std::thread([this] { Run(); });
}

LogAdapter::~LogAdapter() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

void LogAdapter::Write(std::string_view text) {
  std::lock_guard l(mu_);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (lines_.size() >= kQueuedLogLines) {
      ++dropped_;
      continue;
    }
    lines_.emplace_back(line.substr(0, kMaxLogLine));
  }
  cv_.notify_all();
}

Logger LogAdapter::AsLogger() {
  return [this](std::string_view line) { Write(line); };
}

void LogAdapter::Run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !lines_.empty(); });
    if (lines_.empty()) return;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    size_t dropped = std::exchange(dropped_, 0);
    l.unlock();
    if (dropped > 0) logger_.Warn("[raft] log lines dropped: too many were waiting", log::Int("dropped", static_cast<int64_t>(dropped)));
    Emit(logger_, std::move(line));
    l.lock();
  }
}

}  // namespace tulvo::raftbus

#include "tulvo-sync/control/log_feed.h"

#include <utility>

namespace tulvo::agent::control {

LogFeed::LogFeed() : reader_([this] { Reader(); }) {}

LogFeed::~LogFeed() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  reader_.join();
}

rt::Error LogFeed::Write(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The logger must never wait for us: past the limit, lines are dropped.
    if (pending_.size() + bytes.size() > kMaxPending) return {};
    pending_.append(bytes);
    written_ += bytes.size();
  }
  cv_.notify_all();
  return {};
}

void LogFeed::SetHub(std::shared_ptr<WsHub> hub) {
  std::lock_guard<std::mutex> l(mu_);
  hub_ = std::move(hub);
}

void LogFeed::Connect(const WsSessionPtr& s, const std::function<void()>& join) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& line : recent_) s->Send(line);
  join();
}

std::vector<std::string> LogFeed::Recent() const {
  std::lock_guard<std::mutex> l(mu_);
  return {recent_.begin(), recent_.end()};
}

void LogFeed::Flush() {
  std::unique_lock<std::mutex> l(mu_);
  uint64_t target = written_;
  cv_.wait(l, [&] { return read_ >= target || stop_; });
}

// Called with mu_ held. An overlong line goes out in pieces.
void LogFeed::Emit(std::string line) {
  for (size_t at = 0; at < line.size() || at == 0; at += kMaxLine) {
    std::string piece = line.size() <= kMaxLine ? std::move(line) : line.substr(at, kMaxLine);
    if (hub_) hub_->Broadcast(piece);
    if (recent_.size() >= kRecent) recent_.pop_front();
    recent_.push_back(std::move(piece));
    if (line.empty()) break;
  }
}

void LogFeed::Reader() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !pending_.empty(); });
    if (stop_) return;
    std::string chunk;
    chunk.swap(pending_);
    uint64_t n = chunk.size();
    size_t start = 0;
    for (;;) {
      size_t nl = chunk.find('\n', start);
      if (nl == std::string::npos) {
        partial_.append(chunk, start, std::string::npos);
        break;
      }
      partial_.append(chunk, start, nl - start);
      Emit(std::exchange(partial_, {}));
      start = nl + 1;
    }
    while (partial_.size() >= kMaxLine) {
      Emit(partial_.substr(0, kMaxLine));
      partial_.erase(0, kMaxLine);
    }
    read_ += n;
    cv_.notify_all();
  }
}

}  // namespace tulvo::agent::control

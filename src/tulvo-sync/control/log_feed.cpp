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
  readCv_.notify_all();
  reader_.join();
}

rt::Error LogFeed::Write(std::string_view bytes) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The logger must never wait for us: past the limit, lines are dropped.
    if (pending_.size() + bytes.size() > kMaxPending) return {};
    // The reader waits only for an empty pipe: one wake-up per batch of
    // lines, not one per line.
    wake = pending_.empty();
    pending_.append(bytes);
    written_ += bytes.size();
  }
  if (wake) cv_.notify_one();
  return {};
}

void LogFeed::SetHub(std::shared_ptr<WsHub> hub) {
  std::lock_guard<std::mutex> l(emitMu_);
  hub_ = std::move(hub);
}

void LogFeed::Connect(const WsSessionPtr& s, const std::function<void()>& join) {
  std::lock_guard<std::mutex> l(emitMu_);
  for (const auto& line : recent_) s->Send(line);
  join();
}

std::vector<std::string> LogFeed::Recent() const {
  std::lock_guard<std::mutex> l(emitMu_);
  return {recent_.begin(), recent_.end()};
}

void LogFeed::Flush() {
  std::unique_lock<std::mutex> l(mu_);
  uint64_t target = written_;
  ++flushing_;
  cv_.notify_all();
  readCv_.wait(l, [&] { return read_ >= target || stop_; });
  --flushing_;
}

// Called with emitMu_ held. An overlong line goes out in pieces.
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
  std::string chunk;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stop_ || !pending_.empty(); });
      // Lines come in bursts (one per file of a sync): gathered for a moment,
      // a burst costs the logger one wake-up instead of one per line.
      cv_.wait_for(l, kGather, [&] { return stop_ || flushing_ > 0; });
      if (stop_) return;
      chunk.clear();
      chunk.swap(pending_);
    }
    // Split and broadcast without the pipe's lock, so the logger never
    // waits for a broadcast.
    std::unique_lock<std::mutex> e(emitMu_);
    const uint64_t n = chunk.size();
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
    e.unlock();
    {
      std::lock_guard<std::mutex> l(mu_);
      read_ += n;
    }
    readCv_.notify_all();
  }
}

}  // namespace tulvo::agent::control

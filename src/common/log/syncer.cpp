#include "common/log/syncer.h"

#include <nlohmann/json.hpp>

namespace tulvo::log {

LogSyncer::LogSyncer(const rt::Context& ctx, std::string serviceName, LogSyncerOptions opts)
    : ctx_(ctx), serverServiceName_(std::move(serviceName)), opts_(std::move(opts)) {
  if (!opts_.factory) opts_.factory = NewLogRecorderClient;
  if (opts_.maxBuffered == 0) opts_.maxBuffered = 1;
  reconnectWanted_ = true;  // the first connection
  reconnecting_ = 1;
  forwarder_ = std::thread([this] { ForwardLoop(); });
  reconnector_ = std::thread([this] { ReconnectLoop(); });
}

LogSyncer::~LogSyncer() { Close(); }

std::shared_ptr<LogSyncer> NewLogSyncer(const rt::Context& ctx, std::string serviceName, LogSyncerOptions opts) {
  return std::make_shared<LogSyncer>(ctx, std::move(serviceName), std::move(opts));
}

LogMessage LogSyncer::Decode(std::string_view line) {
  LogMessage out;
  auto j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
    }
  }
  const int64_t ns = rt::UnixNano(rt::Now()) % 1'000'000'000;
  out["nano"] = std::to_string(ns < 0 ? ns + 1'000'000'000 : ns);
  return out;
}

rt::Error LogSyncer::Write(std::string_view line) {
  // Once closed the send fails and the line is dropped: logging never
  // reports an error for the log service.
  (void)logSyncerMessages_.Send(Decode(line));  // logging never reports on the log service
  return {};
}

void LogSyncer::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  logSyncerMessages_.Close();
  if (forwarder_.joinable()) forwarder_.join();
  if (reconnector_.joinable()) reconnector_.join();
  std::shared_ptr<LogStream> s;
  {
    std::lock_guard<std::mutex> l(mu_);
    s = std::move(cli_);
  }
  if (s) (void)s->Close();  // stopping: the stream ends either way
}

size_t LogSyncer::Buffered() const {
  std::lock_guard<std::mutex> l(mu_);
  return buf_.size();
}

bool LogSyncer::Connected() const {
  std::lock_guard<std::mutex> l(mu_);
  return cli_ != nullptr;
}

void LogSyncer::BufferLocked(LogMessage m) {
  if (buf_.size() >= opts_.maxBuffered) {
    buf_.pop_front();
    dropped_.fetch_add(1);
  }
  buf_.push_back(Pending{nextSeq_++, std::move(m)});
}

void LogSyncer::RequestReconnectLocked() {
  int32_t expected = 0;
  if (!reconnecting_.compare_exchange_strong(expected, 1)) return;
  reconnectWanted_ = true;
  cv_.notify_all();
}

void LogSyncer::ForwardLoop() {
  for (;;) {
    std::optional<LogMessage> m = logSyncerMessages_.Recv();
    if (!m) return;
    std::shared_ptr<LogStream> s;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!cli_) {
        BufferLocked(std::move(*m));
        continue;
      }
      s = cli_;
    }
    // Only this task sends on an open stream, so sending outside the lock
    // keeps the order.
    if (s->Send(*m).ok()) continue;
    (void)s->Close();  // the failed send reconnects; the old stream is dropped
    std::lock_guard<std::mutex> l(mu_);
    cli_.reset();
    BufferLocked(std::move(*m));
    RequestReconnectLocked();
  }
}

void LogSyncer::ReconnectLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stopping_ || reconnectWanted_; });
      if (stopping_) return;
      reconnectWanted_ = false;
    }
    // Connect, then send what was kept, in order; new lines keep going to
    // the buffer until it is empty and the stream is handed over.
    for (;;) {
      std::shared_ptr<LogStream> stream;
      if (auto client = opts_.factory(serverServiceName_); client && *client) {
        if (auto st = (*client)->PutLog(ctx_)) stream = std::shared_ptr<LogStream>(std::move(*st));
      }
      if (!stream) {
        std::unique_lock<std::mutex> l(mu_);
        if (cv_.wait_for(l, opts_.retryDelay, [&] { return stopping_; })) return;
        continue;
      }
      bool failed = false;
      for (;;) {
        std::vector<Pending> batch;
        {
          std::lock_guard<std::mutex> l(mu_);
          if (stopping_) {
            (void)stream->Close();  // stopping: the stream ends either way
            return;
          }
          if (buf_.empty()) {
            cli_ = stream;
            reconnecting_ = 0;
            break;
          }
          batch.assign(buf_.begin(), buf_.end());
        }
        uint64_t sentUpTo = 0;
        bool any = false;
        for (const auto& p : batch) {
          if (!stream->Send(p.msg).ok()) {
            failed = true;
            break;
          }
          sentUpTo = p.seq;
          any = true;
        }
        if (any) {
          // Lines may have been dropped from the front meanwhile: remove by
          // sequence, not by count.
          std::lock_guard<std::mutex> l(mu_);
          while (!buf_.empty() && buf_.front().seq <= sentUpTo) buf_.pop_front();
        }
        if (failed) break;
      }
      if (!failed) break;
      (void)stream->Close();  // the failed send reconnects; the old stream is dropped
    }
  }
}

}  // namespace tulvo::log

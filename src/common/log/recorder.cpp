/*
 * Holds the process-wide factory that makes log service clients, and a log service in memory whose
 * failures can be switched on. PutLog opens a stream, the stream hands each message to Receive,
 * and Receive either stores it or breaks the stream. The recorder's state is guarded by its own
 * mutex, the factory by another.
 */
#include "common/log/recorder.h"

namespace tulvo::log {

namespace {

std::mutex factoryMu;
LogRecorderClientFactory& Factory() {
  static LogRecorderClientFactory f;
  return f;
}

}  // namespace

void SetLogRecorderClientFactory(LogRecorderClientFactory f) {
  std::lock_guard<std::mutex> l(factoryMu);
  Factory() = std::move(f);
}

rt::Result<std::shared_ptr<LogRecorderClient>> NewLogRecorderClient(const std::string& serviceName) {
  LogRecorderClientFactory f;
  {
    std::lock_guard<std::mutex> l(factoryMu);
    // Copied so that the factory runs without the lock; one that sets a new factory would
    // otherwise deadlock.
    f = Factory();
  }
  if (!f) return rt::Unexpected(rt::Errorf("no client for service {}", serviceName.empty() ? "log" : serviceName));
  return f(serviceName.empty() ? "log" : serviceName);
}

class MemoryLogStream final : public LogStream {
 public:
  // The stream keeps a plain pointer, so the recorder must outlive it.
  explicit MemoryLogStream(MemoryLogRecorder* r) : r_(r) {}
  rt::Error Send(const LogMessage& message) override {
    if (broken_) return rt::Error::New("stream is broken");
    return r_->Receive(message, broken_);
  }
  rt::Error Close() override {
    broken_ = true;
    return {};
  }

 private:
  MemoryLogRecorder* r_;
  bool broken_ = false;
};

rt::Result<std::unique_ptr<LogStream>> MemoryLogRecorder::PutLog(const rt::Context&) {
  std::lock_guard<std::mutex> l(mu_);
  if (!reachable_) return rt::Unexpected(rt::Error::New("log service unreachable"));
  ++opened_;
  return std::unique_ptr<LogStream>(std::make_unique<MemoryLogStream>(this));
}

rt::Error MemoryLogRecorder::Receive(const LogMessage& m, bool& broken) {
  std::lock_guard<std::mutex> l(mu_);
  if (failSends_ > 0 || !reachable_) {
    // A failure also breaks its stream, whose later sends return before reaching this count. After
    // FailNextSends(2) the second failure therefore needs a second stream.
    if (failSends_ > 0) --failSends_;
    broken = true;
    return rt::Error::New("send failed");
  }
  records_.push_back(m);
  cv_.notify_all();
  return {};
}

void MemoryLogRecorder::SetReachable(bool reachable) {
  std::lock_guard<std::mutex> l(mu_);
  reachable_ = reachable;
}

void MemoryLogRecorder::FailNextSends(size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  failSends_ = n;
}

std::vector<LogMessage> MemoryLogRecorder::Records() const {
  std::lock_guard<std::mutex> l(mu_);
  return records_;
}

size_t MemoryLogRecorder::StreamsOpened() const {
  std::lock_guard<std::mutex> l(mu_);
  return opened_;
}

bool MemoryLogRecorder::WaitForRecords(size_t n, rt::Duration timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // Counts all stored records, not just those arriving during the wait.
  return cv_.wait_for(l, timeout, [&] { return records_.size() >= n; });
}

}  // namespace tulvo::log

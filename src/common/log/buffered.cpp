/*
 * Lines gather in pending_ under mu_; Drain swaps them into out_ and writes them with mu_
 * released, so writers go on while the inner output works. The flusher thread, Sync and the
 * destructor all hand over through Drain. Where both locks are held, drainMu_ is taken before mu_,
 * and the reverse order could deadlock.
 */
#include "common/log/buffered.h"

namespace tulvo::log {

BufferedSyncer::BufferedSyncer(std::shared_ptr<WriteSyncer> inner, BufferOptions opts)
    : inner_(std::move(inner)), opts_(opts), flusher_([this] { FlushLoop(); }) {}

BufferedSyncer::~BufferedSyncer() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // The flusher returns without draining once it sees the stop, so the last Drain comes after the
  // join.
  flusher_.join();
  std::lock_guard d(drainMu_);
  Drain();
}

rt::Error BufferedSyncer::Write(std::string_view line) {
  std::unique_lock l(mu_);
  // The size is checked before the append, so pending_ may pass maxBytes by one line: with a bound
  // of 256, 255 held and 10 added make 265.
  space_.wait(l, [&] { return pending_.size() < opts_.maxBytes || stop_; });
  const bool first = pending_.empty();
  pending_.append(line);
  if (first || pending_.size() >= opts_.batchBytes) wake_.notify_one();
  return std::exchange(err_, rt::Error{});
}

rt::Error BufferedSyncer::Sync() {
  std::lock_guard d(drainMu_);
  Drain();
  rt::Error err = inner_->Sync();
  std::lock_guard l(mu_);
  if (!err_.ok()) return std::exchange(err_, rt::Error{});
  return err;
}

void BufferedSyncer::FlushLoop() {
  std::unique_lock l(mu_);
  for (;;) {
    wake_.wait(l, [&] { return stop_ || !pending_.empty(); });
    if (stop_) return;
    // The first line of a batch waits at most flushEvery; a full batch goes at once.
    wake_.wait_for(l, opts_.flushEvery, [&] { return stop_ || pending_.size() >= opts_.batchBytes; });
    l.unlock();
    {
      std::lock_guard d(drainMu_);
      Drain();
    }
    l.lock();
  }
}

// Called with drainMu_ held.
void BufferedSyncer::Drain() {
  {
    std::lock_guard l(mu_);
    out_.swap(pending_);
  }
  space_.notify_all();
  if (out_.empty()) return;
  rt::Error err = inner_->Write(out_);
  out_.clear();
  if (err.ok()) return;
  std::lock_guard l(mu_);
  if (err_.ok()) err_ = err;
}

std::shared_ptr<WriteSyncer> Buffered(std::shared_ptr<WriteSyncer> inner, BufferOptions opts) {
  if (!inner) return inner;
  return std::make_shared<BufferedSyncer>(std::move(inner), opts);
}

}  // namespace tulvo::log

// An output that gathers lines in memory and hands them to another one in
// large writes from a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/log.h"

namespace tulvo::log {

struct BufferOptions {
  // The longest a line waits before it is handed on: what a killed process
  // loses at most.
  rt::Duration flushEvery = std::chrono::milliseconds(50);
  // Pending bytes that are handed on at once, without waiting for the timer.
  size_t batchBytes = 64 << 10;
  // Pending bytes beyond which a writer waits for the hand-over.
  size_t maxBytes = 1 << 20;
};

// Write appends the line and returns: it never waits on the inner output's
// system calls (only on a full buffer). Lines reach the inner output whole
// and in the order they were written, several per Write. An error of the
// inner output is returned by the next Write or Sync. Sync hands on what is
// pending, then syncs the inner output. Destruction hands on what is left.
class BufferedSyncer final : public WriteSyncer {
 public:
  BufferedSyncer(std::shared_ptr<WriteSyncer> inner, BufferOptions opts = {});
  ~BufferedSyncer() override;
  BufferedSyncer(const BufferedSyncer&) = delete;
  BufferedSyncer& operator=(const BufferedSyncer&) = delete;

  rt::Error Write(std::string_view line) override;
  rt::Error Sync() override;

 private:
  void FlushLoop();
  void Drain();

  std::shared_ptr<WriteSyncer> inner_;
  BufferOptions opts_;

  std::mutex mu_;
  std::condition_variable wake_;   // the flusher: a first line, a full batch or the stop
  std::condition_variable space_;  // writers waiting for room
  std::string pending_;            // guarded by mu_
  rt::Error err_;                  // guarded by mu_: the first unreported error
  bool stop_ = false;              // guarded by mu_

  std::mutex drainMu_;  // one hand-over at a time, so that batches keep their order
  std::string out_;     // guarded by drainMu_

  std::thread flusher_;
};

std::shared_ptr<WriteSyncer> Buffered(std::shared_ptr<WriteSyncer> inner, BufferOptions opts = {});

}  // namespace tulvo::log

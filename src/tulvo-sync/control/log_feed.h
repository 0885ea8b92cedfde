// The control server's log feed: an output of the process logger whose
// lines go to the "/logs" websocket clients, the newest 200 replayed to each
// client that connects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "tulvo-sync/control/ws_hub.h"

namespace tulvo::agent::control {

// The log pipe: Write never blocks the logger; one reader task takes the
// bytes written within kGather of each other at once, splits them into
// lines, broadcasts each to the log clients and keeps the newest 200. Lines
// longer than 64 KiB are cut.
class LogFeed : public log::WriteSyncer {
 public:
  static constexpr size_t kRecent = 200;
  static constexpr size_t kMaxLine = 64 * 1024;
  // Bytes waiting for the reader beyond which new writes are dropped.
  static constexpr size_t kMaxPending = 8 << 20;
  // How long the reader lets lines gather once the first one came.
  static constexpr std::chrono::milliseconds kGather{20};

  LogFeed();
  ~LogFeed() override;
  rt::Error Write(std::string_view bytes) override;
  rt::Error Sync() override { return {}; }

  // Lines go to this hub from now on (none: only collected).
  void SetHub(std::shared_ptr<WsHub> hub);
  // Sends the newest lines, oldest first, to a new log client and joins it
  // to the live feed, with no line lost or repeated in between.
  void Connect(const WsSessionPtr& s, const std::function<void()>& join);
  std::vector<std::string> Recent() const;
  // Waits until every byte written so far went through the reader (tests).
  void Flush();

 private:
  void Reader();
  void Emit(std::string line);

  mutable std::mutex mu_;  // the pipe: pending_, written_, read_, stop_
  std::condition_variable cv_;      // bytes to read, or stop
  std::condition_variable readCv_;  // read_ moved on
  std::string pending_;
  uint64_t written_ = 0, read_ = 0;
  int flushing_ = 0;  // callers of Flush waiting: no gathering meanwhile
  bool stop_ = false;
  mutable std::mutex emitMu_;  // the lines: partial_, recent_, hub_
  std::string partial_;
  std::deque<std::string> recent_;
  std::shared_ptr<WsHub> hub_;
  std::thread reader_;
};

}  // namespace tulvo::agent::control

// An output that keeps every line in memory, for tests and log viewers.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace tulvo::log {

class MemoryWriteSyncer : public WriteSyncer {
 public:
  rt::Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (const auto& s : lines_) out += s;
    return out;
  }
  // Whether a line holds text.
  bool Has(std::string_view text) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : lines_) {
      if (s.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (at most `timeout`) until a line holds text; false on time-out.
  bool WaitForText(std::string_view text, rt::Duration timeout) const {
    return WaitFor(
        [&](const std::vector<std::string>& lines) {
          for (const auto& s : lines) {
            if (s.find(text) != std::string::npos) return true;
          }
          return false;
        },
        timeout);
  }
  // Waits (at most `timeout`) until pred(lines) holds; false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred, rt::Duration timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return pred(lines_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tulvo::log

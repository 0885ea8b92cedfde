// Clean-up that runs on every way out of a scope, last added first.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace tulvo::rt {

class ScopeExit {
 public:
  ScopeExit() = default;
  explicit ScopeExit(std::function<void()> fn) { Add(std::move(fn)); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }

  void Add(std::function<void()> fn) { actions_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace tulvo::rt

// A backend that keeps the menu in memory: what a native backend would show,
// for tests of the layer and of its users.
#pragma once

#include <condition_variable>
#include <mutex>

#include "systray/systray.h"

namespace tulvo::systray {

class MemoryBackend : public Backend {
 public:
  rt::Error Loop(std::function<void()> ready) override;
  void Quit(std::function<void()> onExit) override;
  void Insert(size_t position, const ItemView& item) override;
  void Refresh(const ItemView& item) override;
  void Remove(int32_t id) override;
  void SetIconFile(const std::string& path) override;
  void SetTooltip(const std::string& text) override;

  std::vector<ItemView> Menu() const;
  std::string IconFile() const;
  std::vector<std::string> IconHistory() const;
  std::string Tooltip() const;
  int Calls() const;  // Insert, Refresh and Remove calls so far
  bool Quitted() const;
  // Waits up to `timeout` for pred(menu) to hold; true when it did.
  bool WaitFor(const std::function<bool(const MemoryBackend&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ItemView> menu_;
  std::vector<std::string> icons_;
  std::string tooltip_;
  int calls_ = 0;
  bool quit_ = false;
  uint64_t gen_ = 0;  // bumped on every change
};

}  // namespace tulvo::systray

#include "systray/memory_backend.h"

#include <algorithm>

namespace tulvo::systray {

rt::Error MemoryBackend::Loop(std::function<void()> ready) {
  if (ready) ready();
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return quit_; });
  return {};
}

void MemoryBackend::Quit(std::function<void()> onExit) {
  if (onExit) onExit();
  std::lock_guard<std::mutex> l(mu_);
  quit_ = true;
  ++gen_;
  cv_.notify_all();
}

void MemoryBackend::Insert(size_t position, const ItemView& item) {
  std::lock_guard<std::mutex> l(mu_);
  ++calls_;
  menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(std::min(position, menu_.size())), item);
  ++gen_;
  cv_.notify_all();
}

void MemoryBackend::Refresh(const ItemView& item) {
  std::lock_guard<std::mutex> l(mu_);
  ++calls_;
  for (auto& m : menu_)
    if (m.id == item.id) m = item;
  ++gen_;
  cv_.notify_all();
}

void MemoryBackend::Remove(int32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  ++calls_;
  std::erase_if(menu_, [id](const ItemView& m) { return m.id == id; });
  ++gen_;
  cv_.notify_all();
}

void MemoryBackend::SetIconFile(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  icons_.push_back(path);
  ++gen_;
  cv_.notify_all();
}

void MemoryBackend::SetTooltip(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  tooltip_ = text;
  ++gen_;
  cv_.notify_all();
}

std::vector<ItemView> MemoryBackend::Menu() const {
  std::lock_guard<std::mutex> l(mu_);
  return menu_;
}
std::string MemoryBackend::IconFile() const {
  std::lock_guard<std::mutex> l(mu_);
  return icons_.empty() ? std::string() : icons_.back();
}
std::vector<std::string> MemoryBackend::IconHistory() const {
  std::lock_guard<std::mutex> l(mu_);
  return icons_;
}
std::string MemoryBackend::Tooltip() const {
  std::lock_guard<std::mutex> l(mu_);
  return tooltip_;
}
int MemoryBackend::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}
bool MemoryBackend::Quitted() const {
  std::lock_guard<std::mutex> l(mu_);
  return quit_;
}

bool MemoryBackend::WaitFor(const std::function<bool(const MemoryBackend&)>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    uint64_t seen = gen_;
    l.unlock();
    bool ok = pred(*this);
    l.lock();
    if (ok) return true;
    if (!cv_.wait_until(l, deadline, [&] { return gen_ != seen; })) {
      l.unlock();
      return pred(*this);
    }
  }
}

}  // namespace tulvo::systray

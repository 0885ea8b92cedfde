/*
 * Keeps services in memory by name and version and tells watchers about changes to them. Register
 * and Deregister share one routine, which merges the nodes under the registry's lock and then
 * pushes an event to the queue of each live watcher whose name filter matches. Each queue has its
 * own lock and condition variable, so a reader waiting for an event does not block the registry.
 * The registry holds the queues weakly; the watcher is their owner, so dropping it ends the
 * subscription.
 */
#include "common/micro/rpc/registry.h"

#include <algorithm>

namespace tulvo::rpc {

RegistryOption Addrs(std::vector<std::string> addrs) {
  return [a = std::move(addrs)](RegistryOptions& o) { o.addrs = a; };
}
RegistryOption Timeout(rt::Duration d) {
  return [d](RegistryOptions& o) { o.timeout = d; };
}
RegistryOption Quorum(int n) {
  return [n](RegistryOptions& o) { o.quorum = n; };
}

const rt::Error& ErrServiceNotFound() {
  static const rt::Error e = rt::Error::New("service not found");
  return e;
}
const rt::Error& ErrWatcherStopped() {
  static const rt::Error e = rt::Error::New("watcher stopped");
  return e;
}

// A version is matched by name and version together. Removing one that is not in the list changes
// nothing.
void MergeService(std::vector<Service>& into, const Service& add, bool remove) {
  auto v = std::find_if(into.begin(), into.end(), [&](const Service& s) { return s.name == add.name && s.version == add.version; });
  if (v == into.end()) {
    if (remove) return;
    into.push_back(add);
    return;
  }
  for (const Node& n : add.nodes) {
    // Erasing before appending keeps ids unique but moves a replaced node to the back: [a, b]
    // merged with a new a becomes [b, a].
    std::erase_if(v->nodes, [&](const Node& o) { return o.id == n.id; });
    if (!remove) v->nodes.push_back(n);
  }
  // A removal leaves metadata and endpoints alone, so its caller needs to fill in only the name,
  // version and node ids.
  if (!remove) {
    v->metadata = add.metadata;
    v->endpoints = add.endpoints;
  }
  if (remove && v->nodes.empty()) into.erase(v);
}

bool WatchQueue::Push(RegistryEvent e) {
  std::lock_guard lk(mu);
  if (stopped) return false;
  events.push_back(std::move(e));
  cv.notify_all();
  return true;
}

namespace {

class queueWatcher final : public Watcher {
 public:
  queueWatcher(std::shared_ptr<WatchQueue> q, std::function<void()> onStop) : q_(std::move(q)), onStop_(std::move(onStop)) {}
  ~queueWatcher() override { Stop(); }
  rt::Result<RegistryEvent> Next() override {
    std::unique_lock lk(q_->mu);
    q_->cv.wait(lk, [&] { return q_->stopped || !q_->events.empty(); });
    // The stop flag is tested before the queue, so events still queued at the stop are not
    // delivered.
    if (q_->stopped) return rt::Unexpected(ErrWatcherStopped());
    RegistryEvent e = std::move(q_->events.front());
    q_->events.pop_front();
    return e;
  }
  void Stop() override {
    {
      std::lock_guard lk(q_->mu);
      // The destructor calls Stop again after an explicit one; this return keeps onStop_ from
      // running twice.
      if (q_->stopped) return;
      q_->stopped = true;
      q_->cv.notify_all();
    }
    // Runs with the queue's lock released, so the callback may take other locks or touch the queue
    // without deadlock.
    if (onStop_) onStop_();
  }

 private:
  std::shared_ptr<WatchQueue> q_;
  std::function<void()> onStop_;
};

class memoryRegistry final : public Registry {
 public:
  explicit memoryRegistry(const std::vector<RegistryOption>& opts) { (void)Init(opts); }  // a memory registry's options cannot fail

  rt::Error Init(const std::vector<RegistryOption>& opts) override {
    std::lock_guard lk(mu_);
    for (const auto& o : opts) o(opts_);
    return {};
  }
  RegistryOptions Options() const override {
    std::lock_guard lk(mu_);
    return opts_;
  }
  rt::Error Register(const Service& s) override { return change(s, false); }
  rt::Error Deregister(const Service& s) override { return change(s, true); }

  rt::Result<std::vector<Service>> GetService(const std::string& name) override {
    std::lock_guard lk(mu_);
    auto it = services_.find(name);
    if (it == services_.end() || it->second.empty()) return rt::Unexpected(ErrServiceNotFound());
    return it->second;
  }
  rt::Result<std::vector<Service>> ListServices() override {
    std::lock_guard lk(mu_);
    std::vector<Service> out;
    for (const auto& [name, versions] : services_) {
      for (const Service& v : versions) {
        Service s = v;
        s.nodes.clear();
        out.push_back(std::move(s));
      }
    }
    return out;
  }
  rt::Result<std::unique_ptr<Watcher>> Watch(const std::string& name) override {
    auto q = std::make_shared<WatchQueue>();
    q->name = name;
    std::lock_guard lk(mu_);
    // Queues of dropped watchers are swept out here; until the next Watch, change() just skips
    // them.
    std::erase_if(watchers_, [](const std::weak_ptr<WatchQueue>& w) { return w.expired(); });
    watchers_.push_back(q);
    return NewQueueWatcher(q);
  }
  std::string String() const override { return "memory"; }

 private:
  rt::Error change(const Service& s, bool remove) {
    if (s.name.empty()) return rt::Error::New("service name is empty");
    std::lock_guard lk(mu_);
    // This creates an empty entry even when an unknown service is removed; the erase below takes
    // it out again. The reference is dead after that erase.
    auto& versions = services_[s.name];
    // Must be worked out before the merge, which would add the version and turn every "create"
    // into an "update".
    bool existed = std::any_of(versions.begin(), versions.end(), [&](const Service& v) { return v.version == s.version; });
    MergeService(versions, s, remove);
    if (versions.empty()) services_.erase(s.name);
    RegistryEvent ev{remove ? "delete" : (existed ? "update" : "create"), s};
    // Pushing while mu_ is still held gives all watchers the events in the order of the changes.
    // The lock order is mu_, then the queue's.
    for (const auto& w : watchers_) {
      auto q = w.lock();
      if (q && (q->name.empty() || q->name == s.name)) q->Push(ev);
    }
    return {};
  }

  mutable std::mutex mu_;
  RegistryOptions opts_;
  std::map<std::string, std::vector<Service>> services_;
  std::vector<std::weak_ptr<WatchQueue>> watchers_;
};

}  // namespace

std::unique_ptr<Watcher> NewQueueWatcher(std::shared_ptr<WatchQueue> q, std::function<void()> onStop) {
  return std::make_unique<queueWatcher>(std::move(q), std::move(onStop));
}

RegistryPtr NewMemoryRegistry(const std::vector<RegistryOption>& opts) { return std::make_shared<memoryRegistry>(opts); }

}  // namespace tulvo::rpc

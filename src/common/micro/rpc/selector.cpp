/*
 * Picks nodes for a service from cached registry answers. Select looks the service up, pools the
 * nodes of all its versions and returns a function that walks through them in turn. A look-up uses
 * a fresh cache entry if there is one and otherwise asks the registry; a failed call reported
 * through Mark drops the entry. One mutex guards the options and the cache, but it is not held
 * during the registry call.
 */
#include "common/micro/rpc/selector.h"

#include <atomic>
#include <map>
#include <mutex>
#include <random>

namespace tulvo::rpc {

SelectorOption SelectorRegistry(RegistryPtr r) {
  return [r = std::move(r)](SelectorOptions& o) { o.registry = r; };
}
SelectorOption SelectorTTL(rt::Duration d) {
  return [d](SelectorOptions& o) { o.ttl = d; };
}

const rt::Error& ErrSelectorNotFound() {
  static const rt::Error e = rt::Error::New("not found");
  return e;
}
const rt::Error& ErrNoneAvailable() {
  static const rt::Error e = rt::Error::New("none available");
  return e;
}

namespace {

class cacheSelector final : public Selector {
 public:
  explicit cacheSelector(const std::vector<SelectorOption>& opts) { (void)Init(opts); }  // a selector's options cannot fail

  rt::Error Init(const std::vector<SelectorOption>& opts) override {
    std::lock_guard lk(mu_);
    for (const auto& o : opts) o(opts_);
    // Cached answers may have come from a registry that the new options replace.
    cache_.clear();
    return {};
  }
  SelectorOptions Options() const override {
    std::lock_guard lk(mu_);
    return opts_;
  }

  rt::Result<Next> Select(const std::string& service) override {
    auto services = lookup(service);
    if (!services) return rt::Unexpected(services.error());
    auto nodes = std::make_shared<std::vector<Node>>();
    for (const Service& s : *services) nodes->insert(nodes->end(), s.nodes.begin(), s.nodes.end());
    // Also keeps the modulo below from dividing by zero.
    if (nodes->empty()) return rt::Unexpected(ErrNoneAvailable());
    // Random first node, then round robin: callers spread over the nodes and
    // a retry goes to the next one.
    static std::atomic<uint64_t> seed{std::random_device{}()};
    auto i = std::make_shared<std::atomic<uint64_t>>(seed.fetch_add(0x9e3779b97f4a7c15ULL));
    // The list and counter are shared, so copies of the function continue one turn and do not
    // depend on the cache entry. With three nodes and a counter at 7, the indexes are 1, 2, 0.
    return Next([nodes, i]() -> rt::Result<Node> { return (*nodes)[i->fetch_add(1) % nodes->size()]; });
  }

  void Mark(const std::string& service, const Node&, const rt::Error& err) override {
    if (!err.ok()) Reset(service);
  }
  void Reset(const std::string& service) override {
    std::lock_guard lk(mu_);
    cache_.erase(service);
  }
  std::string String() const override { return "cache"; }

 private:
  struct Entry {
    std::vector<Service> services;
    rt::SteadyTime expiry;
  };

  rt::Result<std::vector<Service>> lookup(const std::string& service) {
    // The registry pointer is copied out so that the call can run unlocked; a slow registry then
    // does not hold up other services. Two threads that miss together may both ask it.
    RegistryPtr reg;
    {
      std::lock_guard lk(mu_);
      auto it = cache_.find(service);
      if (it != cache_.end() && rt::SteadyClock::now() < it->second.expiry) return it->second.services;
      reg = opts_.registry;
    }
    if (!reg) return rt::Unexpected(rt::Error::New("selector has no registry"));
    auto got = reg->GetService(service);
    std::lock_guard lk(mu_);
    if (!got) {
      // "Not found" is a real answer, so it removes the old entry, while other errors fall back on
      // it.
      if (got.error().Is(ErrServiceNotFound())) {
        cache_.erase(service);
        return rt::Unexpected(ErrSelectorNotFound());
      }
      // The expiry is not extended, so the next selection tries the registry again.
      if (auto it = cache_.find(service); it != cache_.end()) return it->second.services;
      return rt::Unexpected(got.error());
    }
    cache_[service] = Entry{*got, rt::SteadyClock::now() + opts_.ttl};
    return *got;
  }

  mutable std::mutex mu_;
  SelectorOptions opts_;
  std::map<std::string, Entry> cache_;
};

}  // namespace

SelectorPtr NewCacheSelector(const std::vector<SelectorOption>& opts) { return std::make_shared<cacheSelector>(opts); }

}  // namespace tulvo::rpc

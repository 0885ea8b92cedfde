// Client-side selection of a service's node, over a registry, with the
// registry's answers cached for a while.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/micro/rpc/registry.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::rpc {

// Hands out the nodes of one selection, in turn.
using Next = std::function<rt::Result<Node>()>;

struct SelectorOptions {
  RegistryPtr registry;
  rt::Duration ttl = std::chrono::minutes(1);  // of a cached answer
};
using SelectorOption = std::function<void(SelectorOptions&)>;
SelectorOption SelectorRegistry(RegistryPtr r);
SelectorOption SelectorTTL(rt::Duration d);

class Selector {
 public:
  virtual ~Selector() = default;
  virtual rt::Error Init(const std::vector<SelectorOption>& opts) = 0;
  virtual SelectorOptions Options() const = 0;
  // ErrSelectorNotFound() when the registry has no such service,
  // ErrNoneAvailable() when it has no node.
  virtual rt::Result<Next> Select(const std::string& service) = 0;
  // Reports the outcome of a call to a node; a failure drops the cached
  // answer, so the next selection asks the registry again.
  virtual void Mark(const std::string& service, const Node& node, const rt::Error& err) = 0;
  virtual void Reset(const std::string& service) = 0;
  virtual std::string String() const = 0;
};
using SelectorPtr = std::shared_ptr<Selector>;

const rt::Error& ErrSelectorNotFound();  // "not found"
const rt::Error& ErrNoneAvailable();     // "none available"

// Caches each service's answer for the time-to-live; when the registry
// fails after that, the stale answer is used rather than no node.
SelectorPtr NewCacheSelector(const std::vector<SelectorOption>& opts = {});

}  // namespace tulvo::rpc

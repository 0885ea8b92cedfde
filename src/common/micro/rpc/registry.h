// The service registry of the RPC framework: which nodes ("host:port") serve
// a service, by version, with watches of the changes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::rpc {

struct Node {
  std::string id;
  std::string address;  // host
  int port = 0;
  std::map<std::string, std::string> metadata;
};

struct Service {
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;
  std::vector<Node> nodes;
};

// "create", "update" or "delete" of one service version's nodes.
struct RegistryEvent {
  std::string action;
  Service service;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // The next change; ErrWatcherStopped() once stopped.
  virtual rt::Result<RegistryEvent> Next() = 0;
  virtual void Stop() = 0;
};

struct RegistryOptions {
  std::vector<std::string> addrs;
  rt::Duration timeout = std::chrono::seconds(1);  // of one look-up
  // A look-up ends once one version has this many nodes; 0 waits for the
  // time-out.
  int quorum = 0;
};
using RegistryOption = std::function<void(RegistryOptions&)>;
RegistryOption Addrs(std::vector<std::string> addrs);
RegistryOption Timeout(rt::Duration d);
RegistryOption Quorum(int n);

class Registry {
 public:
  virtual ~Registry() = default;
  virtual rt::Error Init(const std::vector<RegistryOption>& opts) = 0;
  virtual RegistryOptions Options() const = 0;
  // Adds the service's nodes (a node of the same id is replaced).
  virtual rt::Error Register(const Service& s) = 0;
  // Removes the service's nodes; a version left without nodes goes.
  virtual rt::Error Deregister(const Service& s) = 0;
  // Every version of the service; ErrServiceNotFound() when none.
  virtual rt::Result<std::vector<Service>> GetService(const std::string& name) = 0;
  // Every known service, without nodes.
  virtual rt::Result<std::vector<Service>> ListServices() = 0;
  // Changes of one service, or of all when name is empty.
  virtual rt::Result<std::unique_ptr<Watcher>> Watch(const std::string& name = {}) = 0;
  virtual std::string String() const = 0;
};
using RegistryPtr = std::shared_ptr<Registry>;

const rt::Error& ErrServiceNotFound();  // "service not found"
const rt::Error& ErrWatcherStopped();   // "watcher stopped"

// Adds the nodes of `add` to the list of versions in `into` (a node with the
// same id replaced); removes them when `remove` is set. Registries keep
// their records with it.
void MergeService(std::vector<Service>& into, const Service& add, bool remove);

// The queue behind a watcher: its registry pushes changes, which never
// waits for a slow reader.
struct WatchQueue {
  std::string name;  // of the service watched, empty for all
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RegistryEvent> events;
  bool stopped = false;
  // False once the watcher stopped.
  bool Push(RegistryEvent e);
};
// A watcher over the queue; onStop runs once, when it is stopped or dropped.
std::unique_ptr<Watcher> NewQueueWatcher(std::shared_ptr<WatchQueue> q, std::function<void()> onStop = {});

// A registry held in this process only.
RegistryPtr NewMemoryRegistry(const std::vector<RegistryOption>& opts = {});

}  // namespace tulvo::rpc

// The configuration object of a process: the document read from its
// sources, kept current by polling them, read and changed by path, watched
// by path.
//
// Nothing is read at construction; the first Get, Set, Del, Bytes or Watch
// (in the caller's task) or the first tick loads it, and from then on a
// failing source keeps the last good tree. Each poll reads and merges every
// source, installs a new tree and offers every watcher the value at its
// path without waiting: a watcher whose one-slot queue is full is skipped,
// and its Next drops values equal to the one it gave last. A change made
// with Set or Del lives in memory only, until the next good poll replaces
// the tree. A Value from Get shares nodes with the tree current when it was
// taken; values given to watchers are their own copies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/micro/rpc/client.h"
#include "os-config/source.h"
#include "os-config/values.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::osconfig {

inline constexpr rt::Duration DefaultPollInterval = std::chrono::seconds(30);

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Blocks until the value at the path differs from the last one given (at
  // first the value when the watch began); "watcher stopped" once stopped.
  virtual rt::Result<Value> Next() = 0;
  // Idempotent.
  virtual rt::Error Stop() = 0;
};

struct Options {
  rt::Duration PollInterval = DefaultPollInterval;
  // The JSON reader when absent.
  std::shared_ptr<osconfig::Reader> Reader;
  // Read in this order; one configuration-service source when empty.
  std::vector<std::shared_ptr<Source>> Sources;
  // For that source; the framework's default client when absent.
  rpc::ClientPtr Client;
};

class Config {
 public:
  virtual ~Config() = default;
  // The tree in compact JSON; empty when nothing could be loaded.
  virtual std::string Bytes() = 0;
  // Ends polling for good; reads still answer from the last tree and
  // watchers run on until stopped. Idempotent.
  virtual rt::Error Close() = 0;
  virtual void Del(const Path& path) = 0;
  // Never fails: a value holding nothing when the path leads nowhere.
  virtual Value Get(const Path& path) = 0;
  virtual const osconfig::Options& Options() const = 0;
  virtual void Set(const nlohmann::json& v, const Path& path) = 0;
  virtual void Set(const Value& v, const Path& path) = 0;
  // "os".
  virtual std::string String() const = 0;
  virtual rt::Result<std::unique_ptr<Watcher>> Watch(const Path& path) = 0;
  // Reads the sources now and installs what they hold, as each tick does.
  virtual void Sync() = 0;
};

std::shared_ptr<Config> NewOS(osconfig::Options opts = {});

}  // namespace tulvo::osconfig

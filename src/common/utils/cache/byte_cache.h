// A sharded in-memory byte cache: keys are hashed to 64 bits and spread over
// shards, each with its own lock; entries live for a time window and each
// shard keeps to its share of a hard size limit by dropping its oldest
// entries first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rt/chan.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::cache {

// Why an entry left the cache (given to OnRemove).
enum class RemoveReason { Expired, NoSpace, Deleted };

struct Config {
  int Shards = 1024;                    // number of shards, at least 1
  rt::Duration LifeWindow{0};           // an entry's life; 0: entries do not expire
  rt::Duration CleanWindow{0};          // pace of removing expired entries; 0: only when met
  int MaxEntriesInWindow = 600000;      // entries expected within a life window (sizing)
  int MaxEntrySize = 500;               // bytes expected per entry (sizing)
  bool Verbose = false;                 // log collisions and dropped entries
  int HardMaxCacheSize = 0;             // megabytes for all shards together; 0: no limit
  std::function<void(std::string_view)> Logger;                    // default: standard output
  std::function<uint64_t(std::string_view)> Hasher;                // default: 64-bit FNV-1a
  std::function<void(std::string_view key, std::string_view entry, RemoveReason)> OnRemove;  // may be empty
  std::function<rt::SteadyTime()> Clock;                           // default: the steady clock
};

// Logs with the date and time in front ("2006/01/02 15:04:05 message").
std::function<void(std::string_view)> StdoutLogger();
uint64_t Fnv64a(std::string_view key);

struct Stats {
  int64_t Hits = 0;
  int64_t Misses = 0;
  int64_t DelHits = 0;
  int64_t DelMisses = 0;
  int64_t Collisions = 0;  // a key looked up whose hash belongs to another key
};

struct EntryInfo {
  std::string Key;
  uint64_t Hash = 0;
  std::string Value;
  rt::SteadyTime Timestamp;
};

const rt::Error& ErrEntryNotFound();  // "Entry not found"

class ByteCache;

// Walks the entries shard by shard; each shard is copied when reached, so
// entries set meanwhile in shards not yet reached are seen.
class EntryInfoIterator {
 public:
  // Moves to the next entry; false at the end.
  bool SetNext();
  const EntryInfo& Value() const { return current_[pos_]; }

 private:
  friend class ByteCache;
  explicit EntryInfoIterator(const ByteCache* c) : cache_(c) {}
  const ByteCache* cache_;
  size_t shard_ = 0;
  std::vector<EntryInfo> current_;
  size_t pos_ = 0;
  bool started_ = false;
};

class ByteCache {
 public:
  // The config must be valid (see ValidateConfig); missing functions take
  // their defaults.
  explicit ByteCache(Config config);
  virtual ~ByteCache();
  ByteCache(const ByteCache&) = delete;
  ByteCache& operator=(const ByteCache&) = delete;

  static rt::Error ValidateConfig(const Config& config);

  // The entry, or ErrEntryNotFound().
  rt::Result<std::string> Get(std::string_view key);
  // Stores (or replaces) the entry; an entry larger than a shard may hold
  // is refused.
  virtual rt::Error Set(std::string_view key, std::string_view entry);
  // ErrEntryNotFound() when there was none.
  rt::Error Delete(std::string_view key);
  rt::Error Reset();
  // Number of entries.
  int Len() const;
  // Bytes the entries occupy: keys, values and a fixed header each.
  int Capacity() const;
  cache::Stats Stats() const;
  EntryInfoIterator Iterator() const { return EntryInfoIterator(this); }
  // Stops the clean-up task; the cache stays usable.
  void Close();

  const Config& config() const { return config_; }

 private:
  friend class EntryInfoIterator;
  struct Entry {
    uint64_t hash;
    std::string key;
    std::string value;
    rt::SteadyTime timestamp;
  };
  struct Removed {
    std::string key;
    std::string value;
    RemoveReason reason;
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> order;  // oldest first
    std::unordered_map<uint64_t, std::list<Entry>::iterator> index;
    size_t bytes = 0;
  };

  Shard& ShardFor(uint64_t hash) { return *shards_[hash % shards_.size()]; }
  bool Expired(const Entry& e, rt::SteadyTime now) const;
  void RemoveLocked(Shard& s, std::list<Entry>::iterator it, RemoveReason reason, std::vector<Removed>& out);
  void Notify(std::vector<Removed>& removed);
  void CleanUp();

  Config config_;
  size_t shardLimit_ = 0;  // bytes per shard, 0: none
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<int64_t> hits_{0}, misses_{0}, delHits_{0}, delMisses_{0}, collisions_{0};
  rt::Chan<rt::Unit> closeCleaner_;
  std::thread cleaner_;
  std::once_flag closeOnce_;
};

// A validated cache.
rt::Result<std::unique_ptr<ByteCache>> NewByteCache(Config config);

}  // namespace tulvo::cache

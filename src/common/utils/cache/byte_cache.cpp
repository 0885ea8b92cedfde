/*
 * Keeps entries in shards chosen by hash modulo the shard count. Each shard pairs a list in
 * insertion order with an index from hash to list position, and both change together under the
 * shard's mutex. Set appends with the current time, so the front is the oldest entry and both
 * expiry and size eviction work from there. Entries removed under a lock are gathered in a local
 * vector and passed to OnRemove by Notify once the lock is released. When both windows are set, a
 * thread runs CleanUp periodically until Close joins it.
 */
#include "common/utils/cache/byte_cache.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "rt/select.h"
#include "rt/timer.h"

namespace tulvo::cache {
namespace {

// What each entry costs beyond its key and value: timestamp, hash, key length.
constexpr size_t kHeaderBytes = 8 + 8 + 2;

// Adding and removing must use the same formula, or a shard's byte count drifts. "k1" with "v1"
// costs 18 + 2 + 2 = 22.
size_t Cost(std::string_view key, std::string_view value) { return kHeaderBytes + key.size() + value.size(); }

}  // namespace

const rt::Error& ErrEntryNotFound() {
  static const rt::Error e = rt::Error::New("Entry not found");
  return e;
}

uint64_t Fnv64a(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  // Reading bytes as unsigned char keeps those above 0x7f from being sign-extended before the XOR.
  // The multiplication wraps modulo 2^64, as the algorithm expects.
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::function<void(std::string_view)> StdoutLogger() {
  return [](std::string_view msg) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Fills a local struct, so threads logging at once do not share localtime's static buffer.
    localtime_r(&now, &tm);
    const std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msg);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

rt::Error ByteCache::ValidateConfig(const Config& c) {
  if (c.Shards < 1) return rt::Errorf("cache: shards must be at least 1, not {}", c.Shards);
  // Zero is allowed for both windows, as it turns expiry or the clean-up thread off.
  if (c.LifeWindow < rt::Duration(0) || c.CleanWindow < rt::Duration(0)) {
    return rt::Error::New("cache: life and clean-up windows cannot be negative");
  }
  if (c.MaxEntriesInWindow < 0 || c.MaxEntrySize < 0 || c.HardMaxCacheSize < 0) {
    return rt::Error::New("cache: sizes cannot be negative");
  }
  return {};
}

ByteCache::ByteCache(Config config) : config_(std::move(config)) {
  // Keeps the divisions below and the modulo in ShardFor away from zero when the constructor is
  // called without ValidateConfig.
  if (config_.Shards < 1) config_.Shards = 1;
  if (!config_.Hasher) config_.Hasher = Fnv64a;
  if (!config_.Logger) config_.Logger = StdoutLogger();
  if (!config_.Clock) config_.Clock = [] { return rt::SteadyClock::now(); };
  if (config_.HardMaxCacheSize > 0) {
    // Widening to size_t comes before the multiplication, which could overflow an int. 8 megabytes
    // over 64 shards gives 131,072 bytes each.
    shardLimit_ = static_cast<size_t>(config_.HardMaxCacheSize) * 1024 * 1024 / static_cast<size_t>(config_.Shards);
  }
  // Only presizes the index and caps nothing; the defaults give 600000 / 1024 = 585 per shard.
  const size_t perShard = config_.MaxEntriesInWindow > 0 ? static_cast<size_t>(config_.MaxEntriesInWindow) / config_.Shards : 0;
  shards_.reserve(config_.Shards);
  for (int i = 0; i < config_.Shards; ++i) {
    shards_.push_back(std::make_unique<Shard>());
    shards_.back()->index.reserve(perShard);
  }
  // Without a life window nothing expires, so a cleaner would have no work. The thread starts last
  // because CleanUp walks the shards built above.
  if (config_.CleanWindow > rt::Duration(0) && config_.LifeWindow > rt::Duration(0)) {
    closeCleaner_ = rt::Chan<rt::Unit>(0);
    cleaner_ = std::thread([this, close = closeCleaner_] {
      rt::Ticker ticker(config_.CleanWindow);
      for (;;) {
        // Wait gives the position of the ready case: 0 is the close channel, 1 the ticker.
        if (rt::Select().Recv(close).Recv(ticker.C()).Wait() == 0) return;
        CleanUp();
      }
    });
  }
}

ByteCache::~ByteCache() { Close(); }

void ByteCache::Close() {
  // The destructor calls Close again after an explicit call, so the body must run once. Joining
  // here ensures that CleanUp no longer touches the shards when they are destroyed.
  std::call_once(closeOnce_, [this] {
    closeCleaner_.Close();
    if (cleaner_.joinable()) cleaner_.join();
  });
}

bool ByteCache::Expired(const Entry& e, rt::SteadyTime now) const {
  // The comparison is strict: with a 10 s window, an entry exactly 10 s old is still alive.
  return config_.LifeWindow > rt::Duration(0) && now - e.timestamp > config_.LifeWindow;
}

// The caller holds s.mu. The cost is taken off before the key and value are moved out, because it
// depends on their lengths, and the list node goes last because the other steps read through it.
void ByteCache::RemoveLocked(Shard& s, std::list<Entry>::iterator it, RemoveReason reason, std::vector<Removed>& out) {
  s.bytes -= Cost(it->key, it->value);
  s.index.erase(it->hash);
  if (config_.OnRemove) out.push_back(Removed{std::move(it->key), std::move(it->value), reason});
  s.order.erase(it);
}

// Callbacks run outside the shard locks, so they may use the cache.
void ByteCache::Notify(std::vector<Removed>& removed) {
  // Without an OnRemove callback RemoveLocked collects nothing, so this loop never calls an empty
  // function.
  for (auto& r : removed) config_.OnRemove(r.key, r.value, r.reason);
  removed.clear();
}

rt::Result<std::string> ByteCache::Get(std::string_view key) {
  const uint64_t hash = config_.Hasher(key);
  Shard& s = ShardFor(hash);
  std::vector<Removed> removed;
  rt::Result<std::string> out = rt::Unexpected(ErrEntryNotFound());
  {
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.index.find(hash);
    if (it == s.index.end()) {
      misses_.fetch_add(1, std::memory_order_relaxed);
    } else if (it->second->key != key) {
      // The index knows only hashes, so the full key is compared before a value is handed out. A
      // collision also counts as a miss.
      collisions_.fetch_add(1, std::memory_order_relaxed);
      misses_.fetch_add(1, std::memory_order_relaxed);
      if (config_.Verbose) {
        config_.Logger(fmt::format("Collision detected. Both \"{}\" and \"{}\" have the same hash {:x}", key,
                                   it->second->key, hash));
      }
    } else if (Expired(*it->second, config_.Clock())) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      // Removing on sight lets expiry work even when no clean-up thread runs.
      RemoveLocked(s, it->second, RemoveReason::Expired, removed);
    } else {
      hits_.fetch_add(1, std::memory_order_relaxed);
      out = it->second->value;
    }
  }
  Notify(removed);
  return out;
}

rt::Error ByteCache::Set(std::string_view key, std::string_view entry) {
  const size_t cost = Cost(key, entry);
  // Refusing before anything is touched leaves an earlier entry under the same key in place. It
  // also guarantees that the eviction loop below can make enough room.
  if (shardLimit_ > 0 && cost > shardLimit_) {
    return rt::Errorf("entry is bigger than max shard size ({} > {} bytes)", cost, shardLimit_);
  }
  const uint64_t hash = config_.Hasher(key);
  Shard& s = ShardFor(hash);
  std::vector<Removed> removed;
  {
    std::lock_guard<std::mutex> l(s.mu);
    // Read under the lock, so that timestamps follow list order within the shard; the expiry loops
    // stop at the first live entry and rely on this.
    const rt::SteadyTime now = config_.Clock();
    // A replaced entry (or one whose hash this key now takes) goes silently.
    if (auto it = s.index.find(hash); it != s.index.end()) {
      // Done by hand because RemoveLocked would report the entry to OnRemove. Its bytes are
      // released first, so a replacement does not evict others for space it already held.
      s.bytes -= Cost(it->second->key, it->second->value);
      s.order.erase(it->second);
      s.index.erase(it);
    }
    while (!s.order.empty() && Expired(s.order.front(), now)) {
      RemoveLocked(s, s.order.begin(), RemoveReason::Expired, removed);
    }
    while (shardLimit_ > 0 && !s.order.empty() && s.bytes + cost > shardLimit_) {
      if (config_.Verbose) config_.Logger(fmt::format("Evicted \"{}\" to make room", s.order.front().key));
      RemoveLocked(s, s.order.begin(), RemoveReason::NoSpace, removed);
    }
    s.order.push_back(Entry{hash, std::string(key), std::string(entry), now});
    // List iterators stay valid while other nodes come and go, so the index can store them.
    s.index[hash] = std::prev(s.order.end());
    s.bytes += cost;
  }
  Notify(removed);
  return {};
}

rt::Error ByteCache::Delete(std::string_view key) {
  const uint64_t hash = config_.Hasher(key);
  Shard& s = ShardFor(hash);
  std::vector<Removed> removed;
  {
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.index.find(hash);
    // Expiry is not checked here: an expired entry still present counts as a delete hit and is
    // reported as Deleted.
    if (it == s.index.end() || it->second->key != key) {
      delMisses_.fetch_add(1, std::memory_order_relaxed);
      return ErrEntryNotFound();
    }
    delHits_.fetch_add(1, std::memory_order_relaxed);
    RemoveLocked(s, it->second, RemoveReason::Deleted, removed);
  }
  Notify(removed);
  return {};
}

rt::Error ByteCache::Reset() {
  // Clears one shard at a time without calling OnRemove, and leaves the statistics as they are.
  for (auto& s : shards_) {
    std::lock_guard<std::mutex> l(s->mu);
    s->order.clear();
    s->index.clear();
    s->bytes = 0;
  }
  return {};
}

void ByteCache::CleanUp() {
  std::vector<Removed> removed;
  const rt::SteadyTime now = config_.Clock();
  for (auto& s : shards_) {
    {
      std::lock_guard<std::mutex> l(s->mu);
      while (!s->order.empty() && Expired(s->order.front(), now)) {
        RemoveLocked(*s, s->order.begin(), RemoveReason::Expired, removed);
      }
    }
    // Runs after each shard's lock is released, so a slow callback holds up no shard.
    Notify(removed);
  }
}

int ByteCache::Len() const {
  size_t n = 0;
  // Shards are locked one after another, so with concurrent writers the sum is not a snapshot of a
  // single moment.
  for (const auto& s : shards_) {
    std::lock_guard<std::mutex> l(s->mu);
    n += s->order.size();
  }
  return static_cast<int>(n);
}

int ByteCache::Capacity() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard<std::mutex> l(s->mu);
    n += s->bytes;
  }
  return static_cast<int>(n);
}

// The return type is qualified because inside the class the name Stats means this method.
cache::Stats ByteCache::Stats() const {
  cache::Stats st;
  st.Hits = hits_.load(std::memory_order_relaxed);
  st.Misses = misses_.load(std::memory_order_relaxed);
  st.DelHits = delHits_.load(std::memory_order_relaxed);
  st.DelMisses = delMisses_.load(std::memory_order_relaxed);
  st.Collisions = collisions_.load(std::memory_order_relaxed);
  return st;
}

bool EntryInfoIterator::SetNext() {
  if (started_ && pos_ + 1 < current_.size()) {
    ++pos_;
    return true;
  }
  // The first call must look at shard 0, so the index advances only once started. Empty shards are
  // skipped. At the end current_ is empty, so Value() may be called only after a true result.
  if (started_) ++shard_;
  started_ = true;
  for (; shard_ < cache_->shards_.size(); ++shard_) {
    const auto& s = *cache_->shards_[shard_];
    current_.clear();
    pos_ = 0;
    {
      std::lock_guard<std::mutex> l(s.mu);
      for (const auto& e : s.order) current_.push_back(EntryInfo{e.key, e.hash, e.value, e.timestamp});
    }
    if (!current_.empty()) return true;
  }
  current_.clear();
  return false;
}

rt::Result<std::unique_ptr<ByteCache>> NewByteCache(Config config) {
  // Checked here because the constructor has no way to return an error.
  TULVO_RETURN_IF_ERROR(ByteCache::ValidateConfig(config));
  return std::make_unique<ByteCache>(std::move(config));
}

}  // namespace tulvo::cache

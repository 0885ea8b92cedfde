/*
 * Exercises the cache through its public methods: storing, collisions, expiry, the size limit,
 * iteration, configuration checks and use from several threads. Expiry tests replace the clock
 * with one moved by hand, and removal tests record what OnRemove receives. Several tests use a
 * single shard, because eviction and the expiry sweep in Set act only on the shard being written.
 */
#include "common/utils/cache/byte_cache.h"
#include "tests/testutil/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace tulvo::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock the test moves by hand.
struct FakeClock {
  // Shared, so the function copied into the cache's config sees later Advance calls; atomic,
  // because the clean-up thread reads it too.
  std::shared_ptr<std::atomic<int64_t>> nanos = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  std::function<rt::SteadyTime()> Fn() const {
    return [n = nanos] { return rt::SteadyTime(rt::Duration(n->load())); };
  }
  void Advance(rt::Duration d) const { *nanos += d.count(); }
};

// Leaves the life window and hard limit at zero, so nothing expires or is evicted unless a test
// asks for it.
Config Small(int shards = 4) {
  Config c;
  c.Shards = shards;
  c.MaxEntriesInWindow = 100;
  c.MaxEntrySize = 10;
  c.Logger = [](std::string_view) {};
  return c;
}

// The callback keeps a pointer to this object, so the log must be declared before the cache and
// outlive it.
struct RemovedLog {
  std::mutex mu;
  std::vector<std::pair<std::string, RemoveReason>> items;
  auto Fn() {
    return [this](std::string_view key, std::string_view, RemoveReason r) {
      std::lock_guard<std::mutex> l(mu);
      items.emplace_back(std::string(key), r);
    };
  }
};

TEST(ByteCache, StoresReplacesAndDeletes) {
  ByteCache c(Small());
  EXPECT_OK(c.Set("k1", "v1"));
  // The explicit length is needed because the data starts with a zero byte, which would end a
  // plain C string at once.
  EXPECT_OK(c.Set("k2", std::string("\0bin\xff", 5)));
  EXPECT_EQ(c.Get("k1").value(), "v1");
  EXPECT_EQ(c.Get("k2").value(), std::string("\0bin\xff", 5));
  EXPECT_OK(c.Set("k1", "v1-new"));
  EXPECT_EQ(c.Get("k1").value(), "v1-new");
  EXPECT_EQ(c.Len(), 2);
  // Two 18-byte headers, then "k1" with "v1-new" (2 + 6) and "k2" with its five bytes (2 + 5): 51
  // in all. The replaced "v1" must no longer count.
  EXPECT_EQ(c.Capacity(), 2 * 18 + 2 + 6 + 2 + 5);

  auto missing = c.Get("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrEntryNotFound()));
  EXPECT_OK(c.Delete("k1"));
  EXPECT_TRUE(c.Delete("k1").Is(ErrEntryNotFound()));
  EXPECT_FALSE(c.Get("k1").has_value());

  const Stats st = c.Stats();
  // The hits are k1, k2 and the replaced k1; the misses are "nope" and k1 after its deletion.
  EXPECT_EQ(st.Hits, 3);
  EXPECT_EQ(st.Misses, 2);
  EXPECT_EQ(st.DelHits, 1);
  EXPECT_EQ(st.DelMisses, 1);
  EXPECT_EQ(st.Collisions, 0);

  EXPECT_OK(c.Reset());
  EXPECT_EQ(c.Len(), 0);
  EXPECT_EQ(c.Capacity(), 0);
  EXPECT_FALSE(c.Get("k2").has_value());
}

TEST(ByteCache, CollidingKeysNeverReturnTheOthersValue) {
  Config cfg = Small();
  // With one hash for all keys, they share shard 42 % 4 = 2 and a single index slot.
  cfg.Hasher = [](std::string_view) { return uint64_t{42}; };
  ByteCache c(cfg);
  ASSERT_OK(c.Set("a", "A"));
  EXPECT_FALSE(c.Get("b").has_value());
  EXPECT_EQ(c.Stats().Collisions, 1);
  // The key comparison in Delete protects "a", which the next line still finds.
  EXPECT_TRUE(c.Delete("b").Is(ErrEntryNotFound()));
  EXPECT_EQ(c.Get("a").value(), "A");
  // The newer key takes the slot.
  ASSERT_OK(c.Set("b", "B"));
  EXPECT_EQ(c.Get("b").value(), "B");
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_EQ(c.Len(), 1);
}

TEST(ByteCache, EntriesExpireAfterTheLifeWindow) {
  FakeClock clock;
  RemovedLog removed;
  // One shard makes sure that setting "new" sweeps the list holding "young".
  Config cfg = Small(1);
  cfg.LifeWindow = seconds(10);
  cfg.Clock = clock.Fn();
  cfg.OnRemove = removed.Fn();
  ByteCache c(cfg);
  ASSERT_OK(c.Set("old", "1"));
  clock.Advance(seconds(6));
  ASSERT_OK(c.Set("young", "2"));
  clock.Advance(seconds(5));  // old is 11 s, young 5 s
  EXPECT_FALSE(c.Get("old").has_value());
  EXPECT_EQ(c.Get("young").value(), "2");
  // Brings "young" to 11 s, past the 10 s window.
  clock.Advance(seconds(6));
  ASSERT_OK(c.Set("new", "3"));  // drops the expired young on the way
  EXPECT_EQ(c.Len(), 1);
  std::lock_guard<std::mutex> l(removed.mu);
  EXPECT_EQ(removed.items, (std::vector<std::pair<std::string, RemoveReason>>{{"old", RemoveReason::Expired},
                                                                               {"young", RemoveReason::Expired}}));
}

TEST(ByteCache, CleanUpTaskRemovesExpiredEntries) {
  FakeClock clock;
  Config cfg = Small();
  cfg.LifeWindow = seconds(10);
  cfg.CleanWindow = milliseconds(5);
  cfg.Clock = clock.Fn();
  ByteCache c(cfg);
  for (int i = 0; i < 20; ++i) ASSERT_OK(c.Set("k" + std::to_string(i), "v"));
  clock.Advance(seconds(11));
  // Expiry follows the fake clock but the ticker runs in real time, so the test polls, with a real
  // deadline to keep a failure from hanging.
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (c.Len() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(c.Len(), 0);
  c.Close();
  // Closing twice must do no harm, and the destructor closes once more.
  c.Close();
}

TEST(ByteCache, HardLimitDropsTheOldestEntries) {
  RemovedLog removed;
  Config cfg = Small(1);
  cfg.HardMaxCacheSize = 1;  // 1 MiB in one shard
  cfg.OnRemove = removed.Fn();
  ByteCache c(cfg);
  // Each entry costs about 102,420 bytes, so ten take 1,024,200 of the 1,048,576 allowed and an
  // eleventh does not fit. After fifteen sets k5 to k14 remain and k0 to k4 were evicted, in that
  // order.
  const std::string value(100 * 1024, 'x');
  for (int i = 0; i < 15; ++i) ASSERT_OK(c.Set("k" + std::to_string(i), value));
  EXPECT_LE(c.Capacity(), 1024 * 1024);
  EXPECT_EQ(c.Len(), 10);
  EXPECT_FALSE(c.Get("k4").has_value());
  EXPECT_TRUE(c.Get("k5").has_value());
  EXPECT_TRUE(c.Get("k14").has_value());
  {
    std::lock_guard<std::mutex> l(removed.mu);
    ASSERT_EQ(removed.items.size(), 5u);
    EXPECT_EQ(removed.items.front(), (std::pair<std::string, RemoveReason>{"k0", RemoveReason::NoSpace}));
  }
  // An entry no shard can hold is refused and leaves the cache as it was.
  EXPECT_FALSE(c.Set("huge", std::string(1024 * 1024, 'y')).ok());
  EXPECT_EQ(c.Len(), 10);
}

TEST(ByteCache, IteratorVisitsEveryEntryOnce) {
  ByteCache c(Small(8));
  std::set<std::string> want;
  for (int i = 0; i < 50; ++i) {
    want.insert("key" + std::to_string(i));
    ASSERT_OK(c.Set("key" + std::to_string(i), "v" + std::to_string(i)));
  }
  std::set<std::string> got;
  auto it = c.Iterator();
  while (it.SetNext()) {
    const EntryInfo& e = it.Value();
    // Cutting off "key" leaves the number: "key7" must carry "v7".
    EXPECT_EQ(e.Value, "v" + e.Key.substr(3));
    EXPECT_EQ(e.Hash, Fnv64a(e.Key));
    EXPECT_TRUE(got.insert(e.Key).second) << "twice: " << e.Key;
  }
  EXPECT_EQ(got, want);
  // An exhausted iterator keeps answering false.
  EXPECT_FALSE(it.SetNext());

  ByteCache empty(Small());
  auto none = empty.Iterator();
  EXPECT_FALSE(none.SetNext());
}

TEST(ByteCache, RefusesInvalidConfigurations) {
  // One case for each check in ValidateConfig: the shard count, the windows and the sizes.
  for (auto mutate : std::vector<std::function<void(Config&)>>{
           [](Config& c) { c.Shards = 0; },
           [](Config& c) { c.LifeWindow = seconds(-1); },
           [](Config& c) { c.HardMaxCacheSize = -1; },
       }) {
    Config cfg = Small();
    mutate(cfg);
    EXPECT_FALSE(NewByteCache(cfg).has_value());
  }
  EXPECT_TRUE(NewByteCache(Small()).has_value());
}

TEST(ByteCache, ConcurrentUse) {
  Config cfg = Small(16);
  // Gives each of the 16 shards 65,536 bytes; an entry here costs at most 18 + 4 + 499 = 521, so
  // none is refused for size.
  cfg.HardMaxCacheSize = 1;
  ByteCache c(cfg);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        // All threads draw from the same 300 keys, so they meet on the same entries.
        const std::string key = "k" + std::to_string((i * 7 + t) % 300);
        if (i % 3 == 0) {
          (void)c.Set(key, std::string(static_cast<size_t>(i % 500), 'v'));  // only the absence of races is checked
        } else if (i % 3 == 1) {
          (void)c.Get(key);  // only the absence of races is checked
        } else {
          (void)c.Delete(key);  // only the absence of races is checked
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const Stats st = c.Stats();
  // Of 2000 rounds, 667 are sets; the other 1333 are lookups or deletes, each counted once as a
  // hit or a miss. Collisions stay out of the sum because they are misses already.
  EXPECT_EQ(st.Hits + st.Misses + st.DelHits + st.DelMisses, 4 * (2000 - 667));
  EXPECT_LE(c.Len(), 300);
}

}  // namespace
}  // namespace tulvo::cache

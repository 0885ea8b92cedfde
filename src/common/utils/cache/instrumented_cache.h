// A byte cache that reports to the metrics scope of its service: the bytes
// added, and every 30 s its capacity and lookup statistics.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/service/metrics/metrics.h"
#include "common/utils/cache/byte_cache.h"
#include "rt/chan.h"

namespace tulvo::cache {

// Names of what the cache reports.
inline constexpr std::string_view kGaugeCapacity = "cache_capacity_bytes";
inline constexpr std::string_view kGaugeHits = "cache_hits";
inline constexpr std::string_view kGaugeMisses = "cache_misses";
inline constexpr std::string_view kGaugeDelHits = "cache_delete_hits";
inline constexpr std::string_view kGaugeDelMisses = "cache_delete_misses";
inline constexpr std::string_view kGaugeCollisions = "cache_collisions";
inline constexpr std::string_view kCounterAddedBytes = "cache_added_bytes";

// The configuration used when none is given: 64 shards, entries living 30
// minutes, cleaned every 10, 38,400 entries of about 200 bytes expected, at
// most 8 MB, verbose on standard output, 64-bit FNV-1a keys.
Config DefaultInstrumentedConfig();

class InstrumentedCache : public ByteCache {
 public:
  InstrumentedCache(std::string serviceName, Config config);
  ~InstrumentedCache() override;

  // Counts the entry's bytes, then stores it.
  rt::Error Set(std::string_view key, std::string_view entry) override;
  // Stops the metrics reports.
  void Close();
  // One report of the gauges (what the 30 s task does).
  void ReportMetrics();

  const std::shared_ptr<metrics::Scope>& scope() const { return scope_; }

 private:
  std::shared_ptr<metrics::Scope> scope_;
  std::shared_ptr<metrics::Counter> addedBytes_;
  rt::Chan<rt::Unit> stop_;
  std::thread ticker_;
  std::once_flag closeOnce_;
};

// A cache for the service (tagged "service" = name), with `config` used
// whole when given. Fails only for an invalid configuration.
rt::Result<std::unique_ptr<InstrumentedCache>> NewInstrumentedCache(std::string serviceName,
                                                                    std::optional<Config> config = std::nullopt);

}  // namespace tulvo::cache

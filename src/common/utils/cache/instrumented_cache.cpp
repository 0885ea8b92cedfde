/*
 * Adds metrics to the byte cache: Set counts the bytes immediately, while a thread copies the
 * base's statistics into gauges at a fixed period. Close ends only that reporting thread; the base
 * destructor stops the clean-up thread afterwards.
 */
#include "common/utils/cache/instrumented_cache.h"

#include "rt/select.h"
#include "rt/timer.h"

namespace tulvo::cache {
namespace {
constexpr rt::Duration kReportPeriod = std::chrono::seconds(30);
}

Config DefaultInstrumentedConfig() {
  Config c;
  c.Shards = 64;
  c.LifeWindow = std::chrono::minutes(30);
  c.CleanWindow = std::chrono::minutes(10);
  // Comes to 600 expected entries for each of the 64 shards, whose share of the 8 megabytes is 128
  // KiB.
  c.MaxEntriesInWindow = 38400;
  c.MaxEntrySize = 200;
  c.Verbose = true;
  c.HardMaxCacheSize = 8;
  c.Logger = StdoutLogger();
  c.Hasher = Fnv64a;
  return c;
}

InstrumentedCache::InstrumentedCache(std::string serviceName, Config config)
    : ByteCache(std::move(config)),
      scope_(metrics::GetMetricsForService(serviceName)),
      addedBytes_(scope_->Counter(kCounterAddedBytes)),
      stop_(0) {
  // Started in the constructor body, after the scope and counter that reporting relies on are
  // initialised.
  ticker_ = std::thread([this, stop = stop_] {
    rt::Ticker ticker(kReportPeriod);
    for (;;) {
      if (rt::Select().Recv(stop).Recv(ticker.C()).Wait() == 0) return;
      ReportMetrics();
    }
  });
}

// The thread must be joined before the members and the base it reads are destroyed.
InstrumentedCache::~InstrumentedCache() { Close(); }

void InstrumentedCache::Close() {
  std::call_once(closeOnce_, [this] {
    stop_.Close();
    if (ticker_.joinable()) ticker_.join();
  });
}

rt::Error InstrumentedCache::Set(std::string_view key, std::string_view entry) {
  // Only the value's length counts, without key or header, and it is added before the base decides
  // whether the entry fits.
  addedBytes_->Inc(static_cast<int64_t>(entry.size()));
  return ByteCache::Set(key, entry);
}

void InstrumentedCache::ReportMetrics() {
  // These are running totals since construction, not changes since the last report.
  const cache::Stats st = Stats();
  scope_->Gauge(kGaugeCapacity)->Update(Capacity());
  scope_->Gauge(kGaugeHits)->Update(static_cast<double>(st.Hits));
  scope_->Gauge(kGaugeMisses)->Update(static_cast<double>(st.Misses));
  scope_->Gauge(kGaugeDelHits)->Update(static_cast<double>(st.DelHits));
  scope_->Gauge(kGaugeDelMisses)->Update(static_cast<double>(st.DelMisses));
  scope_->Gauge(kGaugeCollisions)->Update(static_cast<double>(st.Collisions));
}

rt::Result<std::unique_ptr<InstrumentedCache>> NewInstrumentedCache(std::string serviceName,
                                                                    std::optional<Config> config) {
  Config c = config ? std::move(*config) : DefaultInstrumentedConfig();
  TULVO_RETURN_IF_ERROR(ByteCache::ValidateConfig(c));
  return std::make_unique<InstrumentedCache>(std::move(serviceName), std::move(c));
}

}  // namespace tulvo::cache

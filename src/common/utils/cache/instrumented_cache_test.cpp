/*
 * Checks the default settings, the metrics reported for a service, and that a caller's
 * configuration replaces the defaults completely. Metrics are observed through a recording scope
 * installed process-wide, and reports are triggered by hand instead of waiting for the timer.
 */
#include "common/utils/cache/instrumented_cache.h"
#include "tests/testutil/status.h"

#include <gtest/gtest.h>

namespace tulvo::cache {
namespace {

TEST(InstrumentedCache, DefaultConfiguration) {
  const Config c = DefaultInstrumentedConfig();
  EXPECT_EQ(c.Shards, 64);
  EXPECT_EQ(c.LifeWindow, std::chrono::minutes(30));
  EXPECT_EQ(c.CleanWindow, std::chrono::minutes(10));
  EXPECT_EQ(c.MaxEntriesInWindow, 38400);
  EXPECT_EQ(c.MaxEntrySize, 200);
  EXPECT_EQ(c.HardMaxCacheSize, 8);
  EXPECT_TRUE(c.Verbose);
  ASSERT_TRUE(c.Hasher);
  EXPECT_EQ(c.Hasher("a"), 0xaf63dc4c8601ec8cull);  // 64-bit FNV-1a of "a"
  EXPECT_FALSE(c.OnRemove);
}

TEST(InstrumentedCache, ReportsToTheServiceScope) {
  auto rec = metrics::RecordingScope::New();
  // Must come before the cache is made, because its constructor fetches the scope it reports to.
  metrics::SetProcessScope(rec);
  auto made = NewInstrumentedCache("sync.test");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  InstrumentedCache& c = **made;
  EXPECT_EQ(c.config().Shards, 64);

  ASSERT_OK(c.Set("a", "12345"));
  ByteCache& base = c;  // counted through the base too
  ASSERT_OK(base.Set("b", "123"));
  ASSERT_TRUE(c.Get("a").has_value());
  ASSERT_FALSE(c.Get("zz").has_value());
  ASSERT_OK(c.Delete("b"));
  ASSERT_FALSE(c.Delete("b").ok());

  const metrics::Tags tags{{"service", "sync.test"}};
  // Five bytes for "12345" and three for "123"; keys are not counted.
  EXPECT_EQ(rec->CounterValue(kCounterAddedBytes, tags), 8);
  EXPECT_EQ(rec->GaugeValue(kGaugeHits, tags), std::nullopt);  // nothing before the first report
  c.ReportMetrics();
  EXPECT_EQ(rec->GaugeValue(kGaugeCapacity, tags), static_cast<double>(c.Capacity()));
  EXPECT_EQ(rec->GaugeValue(kGaugeHits, tags), 1.0);
  EXPECT_EQ(rec->GaugeValue(kGaugeMisses, tags), 1.0);
  // "b" was deleted twice: the first is the hit, the second the miss.
  EXPECT_EQ(rec->GaugeValue(kGaugeDelHits, tags), 1.0);
  EXPECT_EQ(rec->GaugeValue(kGaugeDelMisses, tags), 1.0);
  EXPECT_EQ(rec->GaugeValue(kGaugeCollisions, tags), 0.0);
  c.Close();
  c.Close();
  // The process scope is global, so it is reset to keep this recorder out of later tests.
  metrics::SetProcessScope(nullptr);
}

TEST(InstrumentedCache, GivenConfigurationIsUsedWhole) {
  Config cfg;
  cfg.Shards = 2;
  auto made = NewInstrumentedCache("svc", cfg);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->config().Shards, 2);
  // Zero and false are the plain Config values; a merge with the instrumented defaults would show
  // 8 and true.
  EXPECT_EQ((*made)->config().HardMaxCacheSize, 0);
  EXPECT_FALSE((*made)->config().Verbose);

  cfg.Shards = 0;
  // The factory refuses zero shards, although the constructor alone would raise them to one.
  EXPECT_FALSE(NewInstrumentedCache("svc", cfg).has_value());
}

}  // namespace
}  // namespace tulvo::cache

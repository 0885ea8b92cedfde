/*
 * Installs a recording scope as the process scope and reads back what service scopes report. It
 * restores the discard scope at the end because the slot outlives the test.
 */
#include "common/service/metrics/metrics.h"

#include <gtest/gtest.h>

namespace tulvo::metrics {
namespace {

TEST(Metrics, ServiceScopesAreTaggedWithTheName) {
  auto rec = RecordingScope::New();
  SetProcessScope(rec);
  auto a = GetMetricsForService("sync.tree");
  auto b = GetMetricsForService("other");
  a->Counter("bytes")->Inc(5);
  a->Counter("bytes")->Inc(7);
  b->Counter("bytes")->Inc(1);
  a->Tagged({{"shard", "1"}})->Gauge("size")->Update(3.5);
  // Two separate handles for one name and tag set add up: 5 + 7 = 12.
  EXPECT_EQ(rec->CounterValue("bytes", {{"service", "sync.tree"}}), 12);
  EXPECT_EQ(rec->CounterValue("bytes", {{"service", "other"}}), 1);
  // Without tags the lookup finds nothing, as it does not sum over tagged entries.
  EXPECT_EQ(rec->CounterValue("bytes"), std::nullopt);
  EXPECT_EQ(rec->GaugeValue("size", {{"service", "sync.tree"}, {"shard", "1"}}), 3.5);
  // Later tags override the scope's own.
  a->Tagged({{"service", "renamed"}})->Gauge("g")->Update(1);
  EXPECT_EQ(rec->GaugeValue("g", {{"service", "renamed"}}), 1.0);
  SetProcessScope(nullptr);  // back to discarding
  GetMetricsForService("x")->Counter("bytes")->Inc(1);
  EXPECT_EQ(rec->CounterValue("bytes", {{"service", "x"}}), std::nullopt);
}

}  // namespace
}  // namespace tulvo::metrics

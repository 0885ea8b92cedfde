/*
 * Provides two kinds of metrics scope and the process-wide slot that holds the current one.
 * Discard scopes hand out counters and gauges that do nothing. Recording scopes, their sub-scopes
 * and the handles made from them share one Store, where values are kept by name and full tag set
 * under a single mutex. GetMetricsForService tags whichever scope is in the slot at that moment.
 */
#include "common/service/metrics/metrics.h"

#include <tuple>
#include <utility>

namespace tulvo::metrics {
namespace {

class DiscardCounter final : public Counter {
 public:
  void Inc(int64_t) override {}
};

class DiscardGauge final : public Gauge {
 public:
  void Update(double) override {}
};

class DiscardScope final : public Scope, public std::enable_shared_from_this<DiscardScope> {
 public:
  // The member functions Counter and Gauge hide the types of the same name inside the class, so
  // the types need the metrics:: prefix.
  std::shared_ptr<metrics::Counter> Counter(std::string_view) override { return std::make_shared<DiscardCounter>(); }
  std::shared_ptr<metrics::Gauge> Gauge(std::string_view) override { return std::make_shared<DiscardGauge>(); }
  // Tags make no difference here, so the scope returns itself; shared_from_this requires that a
  // shared_ptr owns it, as NewDiscardScope ensures.
  std::shared_ptr<Scope> Tagged(const Tags&) override { return shared_from_this(); }
};

struct Key {
  std::string name;
  Tags tags;
  // Orders by name first and tags second, so equal names with different tags are separate map
  // entries.
  bool operator<(const Key& o) const { return std::tie(name, tags) < std::tie(o.name, o.tags); }
};

std::mutex& ProcessMutex() {
  static std::mutex mu;
  return mu;
}

// Hands out a reference to the slot itself, so callers must hold ProcessMutex for as long as they
// use it.
std::shared_ptr<Scope>& ProcessSlot() {
  static std::shared_ptr<Scope> s = NewDiscardScope();
  return s;
}

}  // namespace

struct RecordingScope::Store {
  mutable std::mutex mu;
  std::map<Key, int64_t> counters;
  std::map<Key, double> gauges;
};

namespace {

// Holds the store by shared_ptr, so a handle keeps working after the scope that made it is gone.
class RecordingCounter final : public Counter {
 public:
  RecordingCounter(std::shared_ptr<RecordingScope::Store> s, Key k) : store_(std::move(s)), key_(std::move(k)) {}
  void Inc(int64_t delta) override {
    std::lock_guard<std::mutex> l(store_->mu);
    // A missing key starts at 0, so even Inc(0) creates an entry that CounterValue then reports as
    // 0.
    store_->counters[key_] += delta;
  }

 private:
  std::shared_ptr<RecordingScope::Store> store_;
  Key key_;
};

class RecordingGauge final : public Gauge {
 public:
  RecordingGauge(std::shared_ptr<RecordingScope::Store> s, Key k) : store_(std::move(s)), key_(std::move(k)) {}
  void Update(double value) override {
    std::lock_guard<std::mutex> l(store_->mu);
    store_->gauges[key_] = value;
  }

 private:
  std::shared_ptr<RecordingScope::Store> store_;
  Key key_;
};

}  // namespace

std::shared_ptr<Scope> NewDiscardScope() { return std::make_shared<DiscardScope>(); }

std::shared_ptr<RecordingScope> RecordingScope::New() {
  // The constructor is private, which rules out make_shared for the scope itself.
  return std::shared_ptr<RecordingScope>(new RecordingScope(std::make_shared<Store>(), {}));
}

std::shared_ptr<metrics::Counter> RecordingScope::Counter(std::string_view name) {
  return std::make_shared<RecordingCounter>(store_, Key{std::string(name), tags_});
}

std::shared_ptr<metrics::Gauge> RecordingScope::Gauge(std::string_view name) {
  return std::make_shared<RecordingGauge>(store_, Key{std::string(name), tags_});
}

std::shared_ptr<Scope> RecordingScope::Tagged(const Tags& tags) {
  Tags merged = tags_;
  // Assignment, unlike insert, lets the new tag win: {service: a} tagged with {service: b} gives
  // {service: b}.
  for (const auto& [k, v] : tags) merged[k] = v;
  return std::shared_ptr<RecordingScope>(new RecordingScope(store_, std::move(merged)));
}

// Looks up exactly the given tags and does not add this scope's own, so a value reported through a
// sub-scope needs its full tag set. Nothing reported yet gives nullopt, not 0.
std::optional<int64_t> RecordingScope::CounterValue(std::string_view name, const Tags& tags) const {
  std::lock_guard<std::mutex> l(store_->mu);
  auto it = store_->counters.find(Key{std::string(name), tags});
  if (it == store_->counters.end()) return std::nullopt;
  return it->second;
}

std::optional<double> RecordingScope::GaugeValue(std::string_view name, const Tags& tags) const {
  std::lock_guard<std::mutex> l(store_->mu);
  auto it = store_->gauges.find(Key{std::string(name), tags});
  if (it == store_->gauges.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<Scope> ProcessScope() {
  std::lock_guard<std::mutex> l(ProcessMutex());
  return ProcessSlot();
}

// Null restores a discard scope, so the slot is never empty and callers can use ProcessScope
// without a check. Scopes and handles obtained earlier keep reporting to where they came from.
void SetProcessScope(std::shared_ptr<Scope> scope) {
  std::lock_guard<std::mutex> l(ProcessMutex());
  ProcessSlot() = scope ? std::move(scope) : NewDiscardScope();
}

std::shared_ptr<Scope> GetMetricsForService(std::string_view name) {
  return ProcessScope()->Tagged(Tags{{"service", std::string(name)}});
}

}  // namespace tulvo::metrics

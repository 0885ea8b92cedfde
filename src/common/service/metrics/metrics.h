// The process-wide metrics scope: counters and gauges in scopes tagged by
// name. The process starts with a scope that discards everything, and the
// agent never replaces it, so what the components report reaches no one;
// an embedder (or a test) may install a recording scope instead.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tulvo::metrics {

using Tags = std::map<std::string, std::string>;

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Inc(int64_t delta) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Update(double value) = 0;
};

class Scope {
 public:
  virtual ~Scope() = default;
  virtual std::shared_ptr<metrics::Counter> Counter(std::string_view name) = 0;
  virtual std::shared_ptr<metrics::Gauge> Gauge(std::string_view name) = 0;
  // A sub-scope with these tags added to (and overriding) this scope's own.
  virtual std::shared_ptr<Scope> Tagged(const Tags& tags) = 0;
};

// A scope that drops everything reported to it.
std::shared_ptr<Scope> NewDiscardScope();

// Keeps the last value of every gauge and the sum of every counter, by name
// and tags. Safe for concurrent use.
class RecordingScope : public Scope, public std::enable_shared_from_this<RecordingScope> {
 public:
  static std::shared_ptr<RecordingScope> New();

  std::shared_ptr<metrics::Counter> Counter(std::string_view name) override;
  std::shared_ptr<metrics::Gauge> Gauge(std::string_view name) override;
  std::shared_ptr<Scope> Tagged(const Tags& tags) override;

  // What was reported under the name with exactly these tags.
  std::optional<int64_t> CounterValue(std::string_view name, const Tags& tags = {}) const;
  std::optional<double> GaugeValue(std::string_view name, const Tags& tags = {}) const;

  struct Store;

 private:
  RecordingScope(std::shared_ptr<Store> store, Tags tags) : store_(std::move(store)), tags_(std::move(tags)) {}
  std::shared_ptr<Store> store_;
  Tags tags_;
};

// The process-wide scope (initially a discarding one).
std::shared_ptr<Scope> ProcessScope();
void SetProcessScope(std::shared_ptr<Scope> scope);

// The process-wide scope tagged "service" = name. Cannot fail.
std::shared_ptr<Scope> GetMetricsForService(std::string_view name);

}  // namespace tulvo::metrics

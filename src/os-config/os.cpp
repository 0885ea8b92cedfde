/*
 * Keeps a merged configuration tree in memory and refreshes it from its sources. A sync reads the
 * sources, has the reader parse and merge them, installs the tree under the lock and then offers
 * each watcher the value at its path. Syncs come from the poller thread on each tick and from
 * callers that find no tree yet. The lock guards the tree, its change set and the watcher map,
 * while each watcher's channels are shared with the config through a common state object.
 */
#include <atomic>
#include <map>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "common/log/log.h"
#include "os-config/config.h"
#include "rt/chan.h"
#include "rt/select.h"
#include "rt/timer.h"

namespace tulvo::osconfig {

namespace {

// The process's standard log: the logger once it is set up.
void StdLog(const std::string& line) { log::Logger(rt::Background()).Info(line); }

const rt::Error& ErrWatcherStopped() {
  static const rt::Error e = rt::Errorf("watcher stopped");
  return e;
}

// Shared by the watcher and the config's map, so an update in progress can still use it after the
// watcher is gone. Closing exit wakes a blocked Next; the one slot in updates lets the config send
// without waiting.
struct watchState {
  Path path;
  rt::Chan<rt::Unit> exit{0};
  rt::Chan<Value> updates{1};
  std::atomic<bool> stopped{false};
};

class osConfig;

class watcher final : public Watcher {
 public:
  watcher(std::shared_ptr<watchState> st, std::string last, std::weak_ptr<osConfig> owner, uint64_t id)
      : st_(std::move(st)), last_(std::move(last)), owner_(std::move(owner)), id_(id) {}
  ~watcher() override { (void)Stop(); }  // always succeeds

  rt::Result<Value> Next() override;
  rt::Error Stop() override;

 private:
  std::shared_ptr<watchState> st_;
  std::string last_;  // the encoding of the value given last
  // Weak, so a watcher does not keep the config alive and can still be stopped after the config is
  // destroyed.
  std::weak_ptr<osConfig> owner_;
  uint64_t id_;
};

class osConfig final : public Config, public std::enable_shared_from_this<osConfig> {
 public:
  // The defaults are filled in before the thread starts, because poll reads the interval and Sync
  // the reader and sources without a lock. An interval of zero or less becomes the default of 30
  // seconds.
  explicit osConfig(osconfig::Options opts) : opts_(std::move(opts)) {
    if (!opts_.Reader) opts_.Reader = NewJSONReader();
    if (opts_.PollInterval <= rt::Duration::zero()) opts_.PollInterval = DefaultPollInterval;
    if (opts_.Sources.empty()) opts_.Sources.push_back(NewSource({.Client = opts_.Client}));
    poller_ = std::jthread([this] { poll(); });
  }
  ~osConfig() override { (void)Close(); }  // always succeeds; the poller is joined next

  std::string Bytes() override {
    loadIfNeeded();
    std::unique_lock lk(mu_);
    return vals_ ? vals_->Bytes() : std::string();
  }
  rt::Error Close() override {
    exit_.Close();
    return {};
  }
  void Del(const Path& path) override {
    loadIfNeeded();
    std::unique_lock lk(mu_);
    if (vals_) vals_->Del(path);
  }
  Value Get(const Path& path) override {
    loadIfNeeded();
    // Exclusive even though this reads, because getLocked may install a tree.
    std::unique_lock lk(mu_);
    return getLocked(path);
  }
  const osconfig::Options& Options() const override { return opts_; }
  void Set(const nlohmann::json& v, const Path& path) override {
    loadIfNeeded();
    std::unique_lock lk(mu_);
    if (vals_) vals_->Set(v, path);
  }
  void Set(const Value& v, const Path& path) override {
    loadIfNeeded();
    std::unique_lock lk(mu_);
    if (vals_) vals_->Set(v, path);
  }
  std::string String() const override { return "os"; }

  rt::Result<std::unique_ptr<Watcher>> Watch(const Path& path) override {
    // Taken before the lock below, as Get locks the same non-recursive mutex. The text becomes the
    // watcher's baseline, so Next stays silent until the value differs from it.
    const std::string current = Get(path).Bytes();
    auto st = std::make_shared<watchState>();
    st->path = path;
    std::unique_lock lk(mu_);
    const uint64_t id = idx_++;
    watchers_[id] = st;
    return std::unique_ptr<Watcher>(std::make_unique<watcher>(std::move(st), current, weak_from_this(), id));
  }

  void Sync() override {
    if (opts_.Sources.empty()) {
      StdLog("Zero sources available to sync");
      return;
    }
    // Reads run without the lock, so a caller's sync may race the poller's:
    // the one that started later wins, whichever installs first.
    const uint64_t gen = ++started_;
    std::vector<ChangeSet> sets;
    sets.reserve(opts_.Sources.size());
    for (const auto& s : opts_.Sources) {
      rt::Result<ChangeSet> r = s->Read();
      if (!r.has_value()) {
        // Once a tree exists, one failing source abandons the whole sync, since merging the rest
        // would drop that source's keys. Before that, the sources that do answer are used.
        if (loaded()) return;  // keep the last good tree
        continue;
      }
      sets.push_back(std::move(*r));
    }
    std::vector<ChangeSet*> ptrs;
    for (ChangeSet& c : sets) ptrs.push_back(&c);
    rt::Result<ChangeSet> merged = opts_.Reader->Parse(ptrs);
    if (!merged.has_value()) {
      StdLog("Failed to parse ChangeSets " + merged.error().Message());
      return;
    }
    rt::Result<std::unique_ptr<Values>> vals = opts_.Reader->Values(&*merged);
    if (!vals.has_value()) {
      StdLog("Failed to read values " + vals.error().Message());
      return;
    }
    {
      std::unique_lock lk(mu_);
      // If syncs 4 and 5 overlap and 5 installs first, 4 finds 4 < 5 and leaves without touching
      // the tree or the watchers.
      if (gen < installed_) return;
      installed_ = gen;
      cset_ = std::move(*merged);
      vals_ = std::move(*vals);
    }
    // Called after the lock is released, because update takes it again.
    update();
  }

  void remove(uint64_t id) {
    std::unique_lock lk(mu_);
    watchers_.erase(id);
  }

 private:
  bool loaded() const {
    std::shared_lock lk(mu_);
    return vals_ != nullptr;
  }
  void loadIfNeeded() {
    if (!loaded()) Sync();
  }

  // The caller must hold mu_ exclusively. With no tree yet, it tries to build one and keeps it for
  // later calls.
  Value getLocked(const Path& path) {
    if (vals_) return vals_->Get(path);
    rt::Result<std::unique_ptr<Values>> v = opts_.Reader->Values(cset_ ? &*cset_ : nullptr);
    if (!v.has_value()) {
      StdLog("Failed to read values " + v.error().Message() + " trying again");
      if (!cset_ || cset_->data.empty()) {
        const ChangeSet fallback{.timestamp = rt::Now(), .data = "{}", .source = "os"};
        v = opts_.Reader->Values(&fallback);
      }
    }
    // Nothing is stored here, so the next call tries again. The empty path still gives an object,
    // other paths a value holding nothing.
    if (!v.has_value()) return path.empty() ? Value::FromJSON(nlohmann::json::object()) : Value();
    vals_ = std::move(*v);
    return vals_->Get(path);
  }

  // Offers every watcher its current value, changed or not; Next filters.
  void update() {
    // The list is copied so that the lock is not held across the sends; the shared pointers keep
    // each state alive if its watcher stops meanwhile.
    std::vector<std::shared_ptr<watchState>> ws;
    {
      std::shared_lock lk(mu_);
      ws.reserve(watchers_.size());
      for (const auto& [id, w] : watchers_) ws.push_back(w);
    }
    for (const auto& w : ws) {
      Value v;
      {
        std::shared_lock lk(mu_);
        // Cloned under the lock, as a later Set or Del may change the tree's nodes while the
        // watcher reads its value.
        if (vals_) v = vals_->Get(w->path).Clone();
      }
      (void)w->updates.TrySend(std::move(v));  // a full queue already holds a value for Next
    }
  }

  void poll() {
    rt::Ticker ticker(opts_.PollInterval);
    while (true) {
      // Case 0 is the ticker; closing exit_ makes the other case ready and ends the loop. The
      // first poll comes with the first tick, not at the start.
      if (rt::Select().Recv(ticker.C()).Recv(exit_).Wait() != 0) break;
      Sync();
    }
    ticker.Stop();
  }

  osconfig::Options opts_;
  rt::Chan<rt::Unit> exit_{0};
  mutable std::shared_mutex mu_;
  std::optional<ChangeSet> cset_;
  std::unique_ptr<Values> vals_;
  uint64_t idx_ = 0;
  std::map<uint64_t, std::shared_ptr<watchState>> watchers_;
  std::atomic<uint64_t> started_{0};
  uint64_t installed_ = 0;  // the generation of the tree installed, under mu_
  std::jthread poller_;     // last: joined before the rest goes
};

rt::Result<Value> watcher::Next() {
  while (true) {
    // Checked on each round so that a value still queued is not handed out after Stop.
    if (st_->stopped.load()) return rt::Unexpected(ErrWatcherStopped());
    std::optional<Value> v;
    // Wait has to run before v is tested, since it fills v; the left-to-right order of || ensures
    // that. Case 0 is the exit.
    if (rt::Select().Recv(st_->exit).Recv(st_->updates, v).Wait() == 0 || !v) {
      return rt::Unexpected(ErrWatcherStopped());
    }
    std::string b = v->Bytes();
    // With {"a":1} given last, a queued {"a":1} is dropped and the wait resumes; {"a":2} is
    // returned and becomes the new baseline.
    if (b == last_) continue;
    last_ = std::move(b);
    return std::move(*v);
  }
}

rt::Error watcher::Stop() {
  // The exchange lets one caller through, so exit is closed once even if Stop is called by hand
  // and again by the destructor.
  if (st_->stopped.exchange(true)) return {};
  st_->exit.Close();
  if (auto owner = owner_.lock()) owner->remove(id_);
  return {};
}

}  // namespace

std::shared_ptr<Config> NewOS(osconfig::Options opts) { return std::make_shared<osConfig>(std::move(opts)); }

}  // namespace tulvo::osconfig

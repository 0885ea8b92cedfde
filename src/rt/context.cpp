#include "rt/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "rt/timer.h"

namespace tulvo::rt {
namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  Chan<Unit> done{0};
  Error err;  // guarded by mu
  std::map<uint64_t, std::function<void()>> hooks;  // guarded by mu
  uint64_t nextId = 1;
  // The parent's registration of this state, removed when this one ends first.
  std::shared_ptr<CancelState> parent;
  uint64_t parentHook = 0;
  Timer deadlineTimer;
  std::optional<SteadyTime> deadline;
  // Held while hooks run, so that a hook's owner can wait for it.
  std::mutex running;
  std::atomic<std::thread::id> runningThread{};

  // Ends this context; removeFromParent is false when the parent itself is
  // ending (it drops its hooks anyway, and we must not lock it).
  void Cancel(const Error& e, bool removeFromParent) {
    std::map<uint64_t, std::function<void()>> toRun;
    Timer timer;
    std::unique_lock<std::mutex> r(running, std::defer_lock);
    {
      std::lock_guard<std::mutex> l(mu);
      if (!err.ok()) return;
      err = e;
      toRun.swap(hooks);
      timer = deadlineTimer;
      // Taken before mu is released: whoever sees err set and waits on
      // `running` then waits for these hooks.
      r.lock();
      runningThread = std::this_thread::get_id();
    }
    done.Close();
    timer.Stop();
    for (auto& [id, fn] : toRun) fn();
    runningThread = std::thread::id();
    r.unlock();
    if (removeFromParent && parent) parent->RemoveHook(parentHook);
  }

  // Registers fn; false when already ended (the caller then runs fn).
  bool AddHook(std::function<void()> fn, uint64_t* id) {
    std::lock_guard<std::mutex> l(mu);
    if (!err.ok()) return false;
    *id = nextId++;
    hooks.emplace(*id, std::move(fn));
    return true;
  }

  void RemoveHook(uint64_t id) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (hooks.erase(id) > 0) return;
      if (err.ok()) return;
    }
    // Taken by a cancellation that may be running it now: wait for it, unless
    // we are inside that very cancellation.
    if (runningThread == std::this_thread::get_id()) return;
    std::lock_guard<std::mutex> r(running);
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // set on cancellable nodes
  bool hasValue = false;
  std::string key;
  std::any value;
  bool detached = false;  // WithoutCancel: stops the search for cancel state
};

}  // namespace detail

struct ContextFactory {
  static Context Make(std::shared_ptr<const detail::ContextNode> n) { return Context(std::move(n)); }
};

namespace {

std::shared_ptr<detail::CancelState> NearestCancel(const detail::ContextNode* n) {
  for (; n; n = n->parent.get()) {
    if (n->cancel) return n->cancel;
    if (n->detached) return nullptr;
  }
  return nullptr;
}

CancelContext NewCancelContext(const Context& parent, std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<detail::CancelState>();
  auto parentState = NearestCancel(parent.node().get());
  // A child never outlives its parent's deadline. When it has the parent's,
  // the parent's timer ends both: a timer of its own could fire first and
  // leave the parent without its error for a moment.
  bool ownTimer = true;
  if (parentState && parentState->deadline && (!deadline || *parentState->deadline <= *deadline)) {
    deadline = parentState->deadline;
    ownTimer = false;
  }
  state->deadline = deadline;
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node();
  node->cancel = state;

  if (parentState) {
    std::weak_ptr<detail::CancelState> weak = state;
    uint64_t id = 0;
    // The hook runs inside the parent's Cancel, which set err on this thread.
    detail::CancelState* p = parentState.get();
    bool added = parentState->AddHook(
        [weak, p] {
          if (auto s = weak.lock()) s->Cancel(p->err, false);
        },
        &id);
    if (added) {
      state->parent = parentState;
      state->parentHook = id;
    } else {
      Error perr;
      {
        std::lock_guard<std::mutex> l(parentState->mu);
        perr = parentState->err;
      }
      state->Cancel(perr, false);
    }
  }
  if (deadline && ownTimer) {
    std::weak_ptr<detail::CancelState> weak = state;
    Duration left = *deadline - SteadyClock::now();
    if (left <= Duration::zero()) {
      state->Cancel(ErrDeadlineExceeded(), true);
    } else {
      auto t = Timer::AfterFunc(
          left, [weak] { if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded(), true); }, Timer::kDeadlineRank);
      std::lock_guard<std::mutex> l(state->mu);
      state->deadlineTimer = t;
      if (!state->err.ok()) t.Stop();
    }
  }
  std::weak_ptr<detail::CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled(), true);
  };
  return {ContextFactory::Make(node), std::move(cancel)};
}

}  // namespace

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void CancelHook::Release() {
  if (state_) {
    state_->RemoveHook(id_);
    state_.reset();
  }
}

Chan<Unit> Context::Done() const {
  auto s = NearestCancel(node_.get());
  return s ? s->done : Chan<Unit>();
}

Error Context::Err() const {
  auto s = NearestCancel(node_.get());
  if (!s) return {};
  std::lock_guard<std::mutex> l(s->mu);
  return s->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  auto s = NearestCancel(node_.get());
  return s ? s->deadline : std::nullopt;
}

const std::any* Context::Value(std::string_view key) const {
  for (const detail::ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->hasValue && n->key == key) return &n->value;
  }
  return nullptr;
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  auto s = NearestCancel(node_.get());
  if (!s) return {};
  uint64_t id = 0;
  if (!s->AddHook(fn, &id)) {
    fn();
    return {};
  }
  return CancelHook(s, id);
}

Context Background() {
  static const Context bg = ContextFactory::Make(std::make_shared<detail::ContextNode>());
  return bg;
}

Context TODO() { return Background(); }

CancelContext WithCancel(const Context& parent) { return NewCancelContext(parent, std::nullopt); }

CancelContext WithTimeout(const Context& parent, Duration timeout) {
  return NewCancelContext(parent, SteadyClock::now() + timeout);
}

CancelContext WithDeadline(const Context& parent, SteadyTime deadline) { return NewCancelContext(parent, deadline); }

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node();
  node->detached = true;
  return ContextFactory::Make(node);
}

Context WithValueAny(const Context& parent, std::string key, std::any value) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node();
  node->hasValue = true;
  node->key = std::move(key);
  node->value = std::move(value);
  return Context(node);
}

}  // namespace tulvo::rt

// Request contexts with Go's semantics: immutable and shared, carrying
// cancellation, a deadline and typed values down a call chain. A default
// constructed Context is the "null" context (no values, never done).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rt/chan.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::rt {

namespace detail {
struct ContextNode;
struct CancelState;
}  // namespace detail

// A typed key: values stored under it are read back with the same type.
// Keys compare by name, so two packages that name a key alike share it.
template <class T>
struct ContextKey {
  std::string_view name;
};

// Unregisters an OnCancel callback when destroyed; waits for it when it is
// running on another thread, so the callback may safely use the caller's
// stack.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(std::shared_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelHook(CancelHook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  CancelHook& operator=(CancelHook&& o) noexcept;
  ~CancelHook() { Release(); }
  void Release();

 private:
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context() = default;

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool IsNil() const noexcept { return node_ == nullptr; }

  // Closed when the context is cancelled or its deadline passes; absent for a
  // context that can never end.
  Chan<Unit> Done() const;
  // No error while running; ErrCanceled() or ErrDeadlineExceeded() once done.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;

  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* Value(ContextKey<T> key) const {
    const std::any* v = Value(key.name);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended). fn runs on the cancelling thread and must not block.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

  const std::shared_ptr<const detail::ContextNode>& node() const { return node_; }

 private:
  friend Context WithValueAny(const Context&, std::string key, std::any value);
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<const detail::ContextNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

struct CancelContext {
  Context ctx;
  CancelFunc cancel;
};

Context Background();
Context TODO();
CancelContext WithCancel(const Context& parent);
CancelContext WithTimeout(const Context& parent, Duration timeout);
CancelContext WithDeadline(const Context& parent, SteadyTime deadline);
// A context that keeps the parent's values but not its cancellation.
Context WithoutCancel(const Context& parent);

Context WithValueAny(const Context& parent, std::string key, std::any value);
template <class T>
Context WithValue(const Context& parent, ContextKey<T> key, T value) {
  return WithValueAny(parent, std::string(key.name), std::any(std::move(value)));
}

}  // namespace tulvo::rt

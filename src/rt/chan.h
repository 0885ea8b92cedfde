// Channels with Go's semantics, which the engine's hand-over points rely on:
// capacity 0 is a true rendezvous (a send returns once a receiver took the
// value), capacity n is a buffer. A send on a closed channel returns false
// instead of crashing, so late senders after a shutdown just stop. A default
// constructed Chan is "absent": operations on it block for ever and a select
// case on it never fires.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tulvo::rt {

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

namespace detail {

// One blocked thread: a plain channel operation or a whole select.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;           // guarded by m
  std::atomic<bool> claimed{false};  // the first channel to claim it wins
  int firedCase = -1;
  bool ok = false;

  bool TryClaim() {
    bool expected = false;
    return claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void Wake(int caseIndex, bool result) {
    firedCase = caseIndex;
    ok = result;
    std::lock_guard<std::mutex> l(m);
    woken = true;
    cv.notify_one();
  }
  void Park() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return woken; });
  }
};

// A waiter's place in one channel's queue.
struct Sudog {
  Waiter* w = nullptr;
  int caseIndex = 0;
  void* elem = nullptr;  // recv: std::optional<T>* to fill; send: T* to take from
};

// The type-independent part of a channel; typed storage comes from Chan<T>.
class ChanCore {
 public:
  explicit ChanCore(size_t cap) : cap_(cap) {}
  virtual ~ChanCore() = default;
  ChanCore(const ChanCore&) = delete;
  ChanCore& operator=(const ChanCore&) = delete;

  std::mutex mu;

  // All of these need mu held.
  bool closed() const { return closed_; }
  size_t cap() const { return cap_; }
  virtual size_t bufSize() const = 0;

  // Fast paths. They return true when the operation completed now.
  // recv: *dst (an std::optional<T>*) gets the value, or nullopt when closed; *ok tells which.
  bool TryRecvLocked(void* dst, bool* ok);
  // send: takes the value from *src (a T*); *ok is false when the channel is closed.
  bool TrySendLocked(void* src, bool* ok);
  void Enqueue(Sudog* s, bool isSend) { (isSend ? sendq_ : recvq_).push_back(s); }
  void Dequeue(Sudog* s, bool isSend) {
    auto& q = isSend ? sendq_ : recvq_;
    q.erase(std::remove(q.begin(), q.end(), s), q.end());
  }
  void CloseLocked();

 protected:
  virtual void MoveDirect(void* srcT, void* dstOpt) = 0;  // *dst = move(*src)
  virtual void PushFrom(void* srcT) = 0;
  virtual void PopInto(void* dstOpt) = 0;
  virtual void SetEmpty(void* dstOpt) = 0;

 private:
  Sudog* PopClaimable(std::deque<Sudog*>& q);

  size_t cap_;
  bool closed_ = false;
  std::deque<Sudog*> recvq_;
  std::deque<Sudog*> sendq_;
};

template <class T>
class TypedChanCore final : public ChanCore {
 public:
  explicit TypedChanCore(size_t cap) : ChanCore(cap) {}
  size_t bufSize() const override { return buf_.size(); }

 protected:
  void MoveDirect(void* src, void* dst) override { *static_cast<std::optional<T>*>(dst) = std::move(*static_cast<T*>(src)); }
  void PushFrom(void* src) override { buf_.push_back(std::move(*static_cast<T*>(src))); }
  void PopInto(void* dst) override {
    *static_cast<std::optional<T>*>(dst) = std::move(buf_.front());
    buf_.pop_front();
  }
  void SetEmpty(void* dst) override { static_cast<std::optional<T>*>(dst)->reset(); }

 private:
  std::deque<T> buf_;
};

// Blocking single operations shared by all element types.
bool BlockingRecv(ChanCore* c, void* dstOpt);
bool BlockingSend(ChanCore* c, void* srcT);
bool NonBlockingRecv(ChanCore* c, void* dstOpt, bool* ok);
bool NonBlockingSend(ChanCore* c, void* srcT);
void CloseChan(ChanCore* c);

}  // namespace detail

template <class T>
class Chan {
 public:
  Chan() = default;  // absent
  explicit Chan(size_t capacity) : core_(std::make_shared<detail::TypedChanCore<T>>(capacity)) {}

  explicit operator bool() const noexcept { return core_ != nullptr; }
  bool IsNil() const noexcept { return core_ == nullptr; }

  // Blocks until a receiver took the value (capacity 0) or it is buffered.
  // False when the channel is (or gets) closed; the value is then dropped.
  bool Send(T value) const {
    if (!core_) BlockForever();
    return detail::BlockingSend(core_.get(), &value);
  }
  // The next value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const {
    if (!core_) BlockForever();
    std::optional<T> out;
    detail::BlockingRecv(core_.get(), &out);
    return out;
  }
  // Sends only when that completes at once.
  bool TrySend(T value) const { return core_ && detail::NonBlockingSend(core_.get(), &value); }
  // Receives only when a value (or the close) is there at once. The outer
  // optional is empty when nothing was ready; the inner one when closed.
  std::optional<std::optional<T>> TryRecv() const {
    if (!core_) return std::nullopt;
    std::optional<T> out;
    bool ok = false;
    if (!detail::NonBlockingRecv(core_.get(), &out, &ok)) return std::nullopt;
    return out;
  }
  // Idempotent. Wakes every blocked receiver (nullopt) and sender (false).
  void Close() const {
    if (core_) detail::CloseChan(core_.get());
  }
  bool Closed() const {
    if (!core_) return false;
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->closed();
  }
  size_t Len() const {
    if (!core_) return 0;
    std::lock_guard<std::mutex> l(core_->mu);
    return core_->bufSize();
  }
  size_t Cap() const { return core_ ? core_->cap() : 0; }

  detail::ChanCore* core() const noexcept { return core_.get(); }
  friend bool operator==(const Chan& a, const Chan& b) noexcept { return a.core_ == b.core_; }

 private:
  [[noreturn]] static void BlockForever() {
    detail::Waiter w;
    for (;;) w.Park();
  }
  std::shared_ptr<detail::TypedChanCore<T>> core_;
};

template <class T>
Chan<T> MakeChan(size_t capacity = 0) {
  return Chan<T>(capacity);
}

}  // namespace tulvo::rt

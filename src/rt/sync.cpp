#include "rt/sync.h"

#include <deque>
#include <thread>

#include "rt/select.h"

namespace tulvo::rt {
namespace {

class Executor {
 public:
  static Executor& Get() {
    // Leaked on purpose: tasks may still run while statics are destroyed.
    static Executor* e = new Executor();
    return *e;
  }

  void Submit(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mu_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() > idle_) {
      l.unlock();
      std::thread([this] { Work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (tasks_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(l, std::chrono::seconds(60), [this] { return !tasks_.empty(); });
        --idle_;
        if (!got) return;
      }
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      fn();
      fn = nullptr;  // release captures before waiting again
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
};

}  // namespace

void Go(std::function<void()> fn) { Executor::Get().Submit(std::move(fn)); }

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  n_ += n;
  if (n_ <= 0) {
    n_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return n_ == 0; });
}

void WaitGroup::Go(std::function<void()> fn) {
  Add(1);
  rt::Go([this, fn = std::move(fn)]() mutable {
    fn();
    // The captures go before Done: who waits may then free what they point to.
    fn = nullptr;
    Done();
  });
}

void ResettableOnce::Do(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> l(mu_);
  if (done_) return;
  fn();
  done_ = true;
}

void ResettableOnce::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  done_ = false;
}

bool Semaphore::Acquire(const Context& ctx) {
  if (ctx.Err()) return false;
  return Select().Send(slots_, Unit{}).Done(ctx).Wait() == 0;
}

}  // namespace tulvo::rt

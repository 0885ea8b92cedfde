#include "rt/sync.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "rt/select.h"

namespace tulvo::rt {

Executor::Executor(size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : max_(std::max<size_t>(1, maxThreads)), idleTimeout_(idleTimeout) {}

Executor::~Executor() {
  std::list<std::jthread> workers;
  {
    std::unique_lock<std::mutex> l(mu_);
    stopping_ = true;
    cv_.notify_all();
    ended_.wait(l, [this] { return threads_ == 0; });
    workers.swap(workers_);
  }
  // Joined outside the lock: a worker still has to release it on its way out.
}

void Executor::reapLocked(std::vector<std::jthread>& out) {
  for (std::thread::id id : exited_) {
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (it->get_id() != id) continue;
      out.push_back(std::move(*it));
      workers_.erase(it);
      break;
    }
  }
  exited_.clear();
}

void Executor::Submit(std::function<void()> fn) {
  std::unique_lock<std::mutex> l(mu_);
  tasks_.push_back(std::move(fn));
  if (tasks_.size() <= idle_) {
    cv_.notify_one();
    return;
  }
  if (threads_ >= max_) {
    warnOnce("at its thread limit");
    return;
  }
  ++threads_;
  peak_ = std::max(peak_, threads_);
  std::vector<std::jthread> ended;
  reapLocked(ended);
  try {
    // Started under the lock so the worker is listed before it can end and ask to be reaped.
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // The task stays queued for a running thread, or for the next Submit.
    --threads_;
    warnOnce("refused a new thread by the system");
    if (threads_ == 0) ended_.notify_all();
  }
  l.unlock();
  ended.clear();  // joins the reaped workers, which are past their last use of the lock
}

Executor::Stats Executor::GetStats() const {
  std::lock_guard<std::mutex> l(mu_);
  return Stats{threads_, idle_, tasks_.size(), peak_};
}

void Executor::warnOnce(const char* what) {
  if (warned_) return;
  warned_ = true;
  std::fprintf(stderr, "rt: task executor %s (%zu threads, %zu tasks queued); tasks wait for a free thread\n", what,
               threads_, tasks_.size());
}

void Executor::work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = cv_.wait_for(l, idleTimeout_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!got) break;
      continue;
    }
    auto fn = std::move(tasks_.front());
    tasks_.pop_front();
    l.unlock();
    fn();
    fn = nullptr;  // release captures before waiting again
    l.lock();
  }
  if (!stopping_) exited_.push_back(std::this_thread::get_id());
  if (--threads_ == 0) ended_.notify_all();
}

namespace {

Executor& Process() {
  // Leaked on purpose: tasks may still run while statics are destroyed.
  static Executor* e = new Executor(kGoThreadLimit);
  return *e;
}

}  // namespace

void Go(std::function<void()> fn) { Process().Submit(std::move(fn)); }

Executor::Stats GoStats() { return Process().GetStats(); }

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
  if (!ctx.Err().ok()) return false;
  return Select().Send(slots_, Unit{}).Done(ctx).Wait() == 0;
}

}  // namespace tulvo::rt

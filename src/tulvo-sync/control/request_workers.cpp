#include "tulvo-sync/control/request_workers.h"

#include <algorithm>
#include <exception>

#include "common/log/log.h"

namespace tulvo::agent::control {

RequestWorkers::RequestWorkers(size_t workers, size_t queueLimit)
    : queueLimit_(queueLimit), workers_(std::max<size_t>(1, workers)) {
  running_ = workers_;
  threads_.reserve(workers_);
  for (size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
}

RequestWorkers::~RequestWorkers() { Stop(); }

bool RequestWorkers::TryPost(std::function<void()> job) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_ || requests_ >= workers_ + queueLimit_) return false;
  ++requests_;
  queue_.push_back(Job{std::move(job), true});
  cv_.notify_one();
  return true;
}

void RequestWorkers::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (running_ > 0) {
      queue_.push_back(Job{std::move(job), false});
      cv_.notify_one();
      return;
    }
  }
  job();
}

void RequestWorkers::Stop() {
  std::vector<std::thread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->request) {
        dropped.push_back(std::move(*it));
        it = queue_.erase(it);
        --requests_;
      } else {
        ++it;
      }
    }
    threads.swap(threads_);
    cv_.notify_all();
  }
  dropped.clear();  // outside the lock: a job's captures may hold connections
  for (auto& t : threads) t.join();
}

size_t RequestWorkers::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void RequestWorkers::work() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    try {
      job.fn();
    } catch (const std::exception& e) {
      log::Logger(rt::Background()).Error(std::string("A control server job failed: ") + e.what());
    } catch (...) {
      log::Logger(rt::Background()).Error("A control server job failed");
    }
    job.fn = nullptr;  // its captures go before the count does
    l.lock();
    if (job.request) --requests_;
  }
  --running_;
}

bool SerialJobs::Push(std::function<void()> job) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_all();
  return true;
}

void SerialJobs::Run() {
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return;
  running_ = true;
  for (;;) {
    cv_.wait(l, [this] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    job();
    job = nullptr;
    l.lock();
  }
  running_ = false;
  cv_.notify_all();
}

void SerialJobs::CloseAndWait() {
  std::unique_lock<std::mutex> l(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(l, [this] { return !running_; });
  // Left only when Run never started (and now never will): run here.
  std::deque<std::function<void()>> left;
  left.swap(jobs_);
  l.unlock();
  for (auto& job : left) job();
}

}  // namespace tulvo::agent::control

#include "common/sync/proc/upload_workers.h"

#include <algorithm>
#include <utility>

#include "rt/sync.h"

namespace tulvo::proc {

struct UploadWorkers::State {
  struct Job {
    std::function<void()> upload;
    std::function<void(const rt::Error&)> refuse;
  };
  std::mutex mu;
  std::deque<Job> waiting;
  size_t max = 1;
  size_t workers = 0;
  size_t running = 0;
  size_t peak = 0;
  bool closed = false;

  static void work(const std::shared_ptr<State>& st) {
    for (;;) {
      Job job;
      {
        std::lock_guard l(st->mu);
        if (st->waiting.empty()) {
          --st->workers;
          return;
        }
        job = std::move(st->waiting.front());
        st->waiting.pop_front();
        st->peak = std::max(st->peak, ++st->running);
      }
      job.upload();
      std::lock_guard l(st->mu);
      --st->running;
    }
  }
};

UploadWorkers::UploadWorkers(size_t workers) : st_(std::make_shared<State>()) { st_->max = std::max<size_t>(workers, 1); }

UploadWorkers::~UploadWorkers() {
  std::deque<State::Job> refused;
  {
    std::lock_guard l(st_->mu);
    st_->closed = true;
    refused.swap(st_->waiting);
  }
  const rt::Error why = rt::Error::New("the endpoint is closed");
  for (auto& job : refused) {
    if (job.refuse) job.refuse(why);
  }
}

void UploadWorkers::Submit(std::function<void()> upload, std::function<void(const rt::Error&)> refuse) {
  bool startWorker = false;
  {
    std::unique_lock l(st_->mu);
    if (st_->closed) {
      l.unlock();
      if (refuse) refuse(rt::Error::New("the endpoint is closed"));
      return;
    }
    st_->waiting.push_back({std::move(upload), std::move(refuse)});
    if (st_->workers < st_->max) {
      ++st_->workers;
      startWorker = true;
    }
  }
  if (startWorker) rt::Go([st = st_] { State::work(st); });
}

size_t UploadWorkers::Workers() const { return st_->max; }

size_t UploadWorkers::PeakRunning() const {
  std::lock_guard l(st_->mu);
  return st_->peak;
}

}  // namespace tulvo::proc

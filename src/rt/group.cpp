#include "rt/group.h"

#include <algorithm>

#include "rt/sync.h"

namespace tulvo::rt {

// Shared with the workers, so that a group left without joining (see
// joinOnDestroy) stays valid until its last worker ends.
struct Group::State {
  struct Job {
    Task fn;
    bool mustRun = false;
  };

  size_t maxWorkers = 1;
  size_t limit = 1;  // running and waiting tasks of Submit and TrySubmit
  CancelContext cc;

  mutable std::mutex mu;
  std::condition_variable changed;  // room, a stop, or the last worker gone
  std::deque<Job> waiting;
  size_t bounded = 0;  // Submit's and TrySubmit's, waiting or running
  size_t workers = 0;
  size_t running = 0;
  size_t peak = 0;
  bool stopped = false;
  Error first;
  CancelHook onCancel;  // last: released before what it touches goes

  // The tasks not yet started that a stop drops; they are destroyed by the
  // caller, outside the lock.
  std::deque<Job> takeDroppedLocked() {
    std::deque<Job> dropped;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->mustRun) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(*it));
      it = waiting.erase(it);
      --bounded;
    }
    changed.notify_all();
    return dropped;
  }

  static void work(const std::shared_ptr<State>& st) {
    std::unique_lock l(st->mu);
    for (;;) {
      if (st->waiting.empty()) break;
      Job job = std::move(st->waiting.front());
      st->waiting.pop_front();
      if (st->stopped && !job.mustRun) {
        // Stopped by the parent context: its hook cannot drop them itself.
        --st->bounded;
        st->changed.notify_all();
        l.unlock();
        job.fn = nullptr;
        l.lock();
        continue;
      }
      st->peak = std::max(st->peak, ++st->running);
      l.unlock();
      // The parent's end may reach a task before the hook that marks the
      // group stopped has run; the context is read outside the lock, which
      // its hook takes.
      Error e;
      if (job.mustRun || st->cc.ctx.Err().ok()) e = job.fn(st->cc.ctx);
      job.fn = nullptr;  // its captures go before the count does
      // Marked here too, so that the room this task leaves goes to no
      // submitter once the context ended.
      const bool ended = !st->cc.ctx.Err().ok();
      l.lock();
      if (ended) st->stopped = true;
      --st->running;
      if (!job.mustRun) --st->bounded;
      st->changed.notify_all();
      if (!e.ok() && st->first.ok()) {
        st->first = std::move(e);
        st->stopped = true;
        std::deque<Job> dropped = st->takeDroppedLocked();
        l.unlock();
        st->cc.cancel();
        dropped.clear();
        l.lock();
      }
    }
    --st->workers;
    st->changed.notify_all();
  }
};

Group::Group(Options opts, const Context& parent) : join_(opts.joinOnDestroy), st_(std::make_shared<State>()) {
  st_->maxWorkers = std::max<size_t>(1, opts.workers);
  st_->limit = opts.queue >= kUnbounded - st_->maxWorkers ? kUnbounded : st_->maxWorkers + opts.queue;
  st_->cc = WithCancel(parent);
  // Wakes the submitters waiting for room when the parent ends.
  st_->onCancel = st_->cc.ctx.OnCancel([st = st_.get()] {
    std::lock_guard l(st->mu);
    st->stopped = true;
    st->changed.notify_all();
  });
}

Group::~Group() {
  Stop();
  if (join_) (void)Wait();  // a failure was the caller's to read before it let the group go
}

bool Group::submit(Task task, Mode mode) {
  std::unique_lock l(st_->mu);
  if (mode == Mode::MustRun) {
    if (st_->stopped && st_->workers == 0) {
      l.unlock();
      (void)task(st_->cc.ctx);  // nobody is left to read a failure of a task run after the stop
      return true;
    }
  } else {
    if (mode == Mode::Wait) {
      st_->changed.wait(l, [this] { return st_->stopped || st_->bounded < st_->limit; });
    }
    if (st_->stopped || st_->bounded >= st_->limit) {
      l.unlock();
      task = nullptr;  // dropped here, outside the lock
      return false;
    }
    ++st_->bounded;
  }
  st_->waiting.push_back(State::Job{std::move(task), mode == Mode::MustRun});
  // Past the most workers, one takes it when done with its task.
  if (st_->workers >= st_->maxWorkers) return true;
  ++st_->workers;
  l.unlock();
  Go([st = st_] { State::work(st); });
  return true;
}

Error Group::Wait() {
  std::unique_lock l(st_->mu);
  st_->changed.wait(l, [this] { return st_->waiting.empty() && st_->running == 0 && st_->workers == 0; });
  return st_->first;
}

void Group::Stop() {
  std::deque<State::Job> dropped;
  {
    std::lock_guard l(st_->mu);
    st_->stopped = true;
    dropped = st_->takeDroppedLocked();
  }
  st_->cc.cancel();
}

const Context& Group::ctx() const { return st_->cc.ctx; }

size_t Group::Pending() const {
  std::lock_guard l(st_->mu);
  return st_->bounded;
}

size_t Group::PeakRunning() const {
  std::lock_guard l(st_->mu);
  return st_->peak;
}

bool Serial::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_all();
  return true;
}

void Serial::Run() {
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

void Serial::CloseAndWait() {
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

}  // namespace tulvo::rt

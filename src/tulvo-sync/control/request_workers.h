// Bounded workers of the agent's control side.
//
// RequestWorkers: a fixed set of threads for the control server's work off
// its network threads: the HTTP requests and what websocket clients send.
//
// HTTP requests wait in a queue of at most `queueLimit` once every worker is
// busy; past that TryPost refuses and the connection answers busy. The other
// jobs are always queued: each websocket session has at most one message in
// flight and sessions are capped, so they are bounded by their callers.
// Jobs run in the order they were queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tulvo::agent::control {

class RequestWorkers {
 public:
  RequestWorkers(size_t workers, size_t queueLimit);
  // Stop.
  ~RequestWorkers();
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // Queues an HTTP request's job; false when every worker is busy and
  // queueLimit requests already wait, or once a stop has begun.
  bool TryPost(std::function<void()> job);
  // Queues a job that must run: after a stop has begun it still runs (on
  // the caller's thread once the workers have ended).
  void Post(std::function<void()> job);
  // Drops the requests not yet started (their connections close with the
  // server), runs the other queued jobs, then waits for the workers to end.
  void Stop();

  // Requests being handled or waiting.
  size_t Requests() const;

 private:
  struct Job {
    std::function<void()> fn;
    bool request = false;
  };
  void work();

  const size_t queueLimit_;
  const size_t workers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t requests_ = 0;  // queued or running
  size_t running_ = 0;   // workers not yet ended
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// SerialJobs: the queue of one long-lived task (whoever calls Run), for work
// handed off by loops and timers that must never wait: Push only queues,
// and the jobs run one at a time in the order pushed.
class SerialJobs {
 public:
  // Queues a job; false (the job is dropped) once closed.
  bool Push(std::function<void()> job);
  // Runs the jobs until closed and every job pushed before is done.
  void Run();
  // Closes the queue and waits until what was queued has run: by Run, or
  // here when Run has not started (it then returns at once).
  void CloseAndWait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  bool running_ = false;
};

}  // namespace tulvo::agent::control

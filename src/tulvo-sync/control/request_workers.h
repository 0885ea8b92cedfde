// RequestWorkers: a bounded group of workers for the control server's work
// off its network threads: the HTTP requests and what websocket clients send.
//
// HTTP requests wait in a queue of at most `queueLimit` once every worker is
// busy; past that TryPost refuses and the connection answers busy. The other
// jobs are always queued: each websocket session has at most one message in
// flight and sessions are capped, so they are bounded by their callers.
// Jobs run in the order they were queued.
#pragma once

#include <cstddef>
#include <functional>

#include "rt/group.h"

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
  rt::Group group_;
};

}  // namespace tulvo::agent::control

#include "tulvo-sync/control/request_workers.h"

#include <exception>
#include <string>
#include <utility>

#include "common/log/log.h"

namespace tulvo::agent::control {

namespace {

// A job that throws must not take a worker down with it.
std::function<void()> Guarded(std::function<void()> job) {
  return [job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      log::Logger(rt::Background()).Error(std::string("A control server job failed: ") + e.what());
    } catch (...) {
      log::Logger(rt::Background()).Error("A control server job failed");
    }
  };
}

}  // namespace

RequestWorkers::RequestWorkers(size_t workers, size_t queueLimit) : group_({.workers = workers, .queue = queueLimit}) {}

RequestWorkers::~RequestWorkers() { Stop(); }

bool RequestWorkers::TryPost(std::function<void()> job) { return group_.TrySubmit(Guarded(std::move(job))); }

void RequestWorkers::Post(std::function<void()> job) { group_.Post(Guarded(std::move(job))); }

void RequestWorkers::Stop() {
  group_.Stop();
  (void)group_.Wait();  // the jobs report no failure to the group
}

size_t RequestWorkers::Requests() const { return group_.Pending(); }

}  // namespace tulvo::agent::control

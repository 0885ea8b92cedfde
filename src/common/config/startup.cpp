/*
 * Keeps one process-wide start state behind a mutex: the working folder or its error, and a flag
 * that holds waiting threads until it is set. The folder and the flag are independent, so
 * releasing does not require a successful start.
 */
#include "common/config/startup.h"

#include <condition_variable>
#include <mutex>

#include "common/config/workdir.h"

namespace tulvo::config {

namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  rt::Error startError;
  std::string dir;
  bool released = false;
};

State& St() {
  static auto* s = new State();
  return *s;
}

}  // namespace

rt::Error Startup() {
  State& s = St();
  std::lock_guard lock(s.mu);
  if (s.started) return s.startError;
  // Set before the folder is tried, so a failure is remembered and not tried again.
  s.started = true;
  auto dir = ApplicationWorkingDir();
  if (!dir.has_value()) {
    s.startError = dir.error();
    return s.startError;
  }
  s.dir = *dir;
  return {};
}

void ReleaseStartup() {
  State& s = St();
  {
    std::lock_guard lock(s.mu);
    s.released = true;
  }
  s.cv.notify_all();
}

void WaitStartup() {
  State& s = St();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.released; });
}

std::string DovraConfigDir() {
  State& s = St();
  std::lock_guard lock(s.mu);
  return s.dir;
}

}  // namespace tulvo::config

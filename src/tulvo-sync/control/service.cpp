/*
 * Runs each service's Serve in a task of its own and restarts it when it ends unasked, pausing all
 * restarts once a decaying failure count passes the threshold. Every end of a Serve goes through
 * Done, which decides under the state's mutex between erasing a removed entry, waking Stop,
 * restarting, or parking the entry until ExitBackoff. Removal and shutdown only set flags, ask the
 * service to stop and wait on the condition variable for Done to report. Tasks and the timer
 * callback reach the shared state by pointer, so it can outlive the supervisor object.
 */
#include "tulvo-sync/control/service.h"

#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "rt/sync.h"
#include "rt/timer.h"

namespace tulvo::agent::control {

struct ServiceSupervisor::State : std::enable_shared_from_this<State> {
  // Idle has no Serve task, either not started yet or ended; Waiting is a failed service that
  // ExitBackoff will start again.
  enum class Phase { Idle, Running, Waiting };
  struct Entry {
    std::shared_ptr<Service> svc;
    std::string name;
    Phase phase = Phase::Idle;
    // A running entry stays in the map with this flag until Done erases it; that erasure is what
    // waitRemoved looks for.
    bool removed = false;
  };

  Spec spec;
  mutable std::mutex mu;
  // Taken before mu is released, so lines reach the log in the order of the
  // events, without writing under mu.
  std::mutex orderMu;
  std::condition_variable cv;
  std::map<ServiceToken, Entry> entries;
  ServiceToken next = 1;
  bool serving = false;
  // stopping bars every further start; stopped comes later, once Stop has finished waiting, and
  // releases Serve and any other Stop call.
  bool stopping = false;
  bool stopped = false;
  std::vector<std::string> report;
  double failures = 0;
  rt::SteadyTime lastFail{};
  bool backoff = false;
  rt::Timer backoffTimer;

  // Serialises the log calls and ends them with Stop: a task that finishes
  // late must not log through an owner that may be gone.
  mutable std::mutex logMu;
  bool logClosed = false;

  rt::SteadyTime Now() const { return spec.Now ? spec.Now() : rt::SteadyClock::now(); }
  void Log(const std::string& s) {
    std::lock_guard<std::mutex> l(logMu);
    if (spec.Log && !logClosed) spec.Log(s);
  }
  void CloseLog() {
    std::lock_guard<std::mutex> l(logMu);
    logClosed = true;
  }

  // mu held.
  void StartLocked(ServiceToken token, Entry& e) {
    e.phase = Phase::Running;
    // The task owns both the state and the service, so a Serve that overruns its timeout still has
    // valid objects to work on.
    auto self = shared_from_this();
    auto svc = e.svc;
    rt::Go([self, token, svc] {
      rt::Error err;
      try {
        err = svc->Serve();
        // Even a clean return counts as a failure here; Done ignores the error when the entry was
        // removed or the tree is stopping.
        if (err.ok()) err = rt::Error::New("service returned unexpectedly");
      } catch (const std::exception& ex) {
        err = rt::Errorf("panic: {}", ex.what());
      } catch (...) {
        err = rt::Error::New("panic: unknown exception");
      }
      self->Done(token, err);
    });
  }

  void Done(ServiceToken token, const rt::Error& err) {
    std::vector<std::string> lines;
    std::unique_lock<std::mutex> ordered;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = entries.find(token);
      if (it == entries.end()) return;
      Entry& e = it->second;
      e.phase = Phase::Idle;
      // Checked before stopping, so a removal under way during a shutdown still has its entry
      // erased and its waiter woken.
      if (e.removed) {
        entries.erase(it);
        cv.notify_all();
        return;
      }
      if (stopping) {
        cv.notify_all();
        return;
      }
      rt::SteadyTime now = Now();
      double since = std::chrono::duration<double>(now - lastFail).count();
      // With a decay of 30 s, a count of 3 and 30 s since the last failure give 3 * 0.5 + 1 = 2.5.
      // Failures in quick succession barely fade: with a threshold of 5 the fifth reaches at most
      // 5 and the sixth starts the back-off.
      failures = failures > 0 ? failures * std::pow(0.5, since / spec.FailureDecay) + 1 : 1;
      lastFail = now;
      if (!backoff && failures > spec.FailureThreshold) {
        backoff = true;
        lines.push_back("Entering the backoff state.");
        // A fraction of 0.5 on a back-off of 15 s adds a quarter of it, for a wait of 18.75 s.
        double jitter = spec.Jitter ? spec.Jitter() : std::uniform_real_distribution<double>(0, 1)(Rng());
        auto wait = spec.FailureBackoff + std::chrono::duration_cast<rt::Duration>(spec.FailureBackoff * (jitter / 2));
        // The timer is a member of the state, so a strong pointer in its callback would let the
        // state keep itself alive.
        std::weak_ptr<State> weak = shared_from_this();
        backoffTimer = rt::Timer::AfterFunc(wait, [weak] {
          if (auto self = weak.lock()) rt::Go([self] { self->ExitBackoff(); });
        });
      }
      bool restart = !backoff;
      // Put in front, so the failure is logged before the back-off it caused.
      lines.insert(lines.begin(), fmt::format("{}: Failed service '{}' ({:f} failures of {:f}), restarting: {}, error: {}, stacktrace: {}",
                                              spec.Name, e.name, failures, spec.FailureThreshold, restart, err.Message(), ""));
      if (restart) StartLocked(token, e);
      else e.phase = Phase::Waiting;
      ordered = std::unique_lock<std::mutex>(orderMu);
    }
    for (const auto& line : lines) Log(line);
  }

  void ExitBackoff() {
    std::unique_lock<std::mutex> ordered;
    {
      std::lock_guard<std::mutex> l(mu);
      // The timer may already have fired when Stop cancels it; this check keeps that late call
      // from starting services.
      if (!backoff || stopping) return;
      // The failure count is not reset: a service failing right after a 15 s pause at count 6 gets
      // 6 * 0.707 + 1, about 5.24, and is past a threshold of 5 again.
      backoff = false;
      for (auto& [token, e] : entries) {
        if (e.phase == Phase::Waiting) StartLocked(token, e);
      }
      ordered = std::unique_lock<std::mutex>(orderMu);
    }
    Log("Exiting backoff state.");
  }

  static std::mt19937& Rng() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
  }
};

ServiceSupervisor::ServiceSupervisor(Spec spec) : st_(std::make_shared<State>()) { st_->spec = std::move(spec); }

ServiceSupervisor::~ServiceSupervisor() { Stop(); }

ServiceToken ServiceSupervisor::Add(std::shared_ptr<Service> service) {
  std::lock_guard<std::mutex> l(st_->mu);
  ServiceToken token = st_->next++;
  auto& e = st_->entries[token];
  e.name = service->String();
  e.svc = std::move(service);
  if (st_->serving && !st_->stopping) st_->StartLocked(token, e);
  return token;
}

// Erases an entry that is not running at once and returns a null pointer, leaving name unset. A
// running one is only flagged, and a second removal of its token gets "service not found" although
// Serve may not have ended.
rt::Result<std::shared_ptr<Service>> ServiceSupervisor::markRemoved(ServiceToken token, std::string* name) {
  std::lock_guard<std::mutex> l(st_->mu);
  auto it = st_->entries.find(token);
  if (it == st_->entries.end() || it->second.removed) return rt::Unexpected(rt::Error::New("service not found"));
  if (it->second.phase != State::Phase::Running) {
    st_->entries.erase(it);
    return std::shared_ptr<Service>();
  }
  it->second.removed = true;
  *name = it->second.name;
  return it->second.svc;
}

rt::Error ServiceSupervisor::waitRemoved(const std::shared_ptr<State>& st, ServiceToken token, const std::string& name, rt::Duration timeout) {
  std::unique_lock<std::mutex> l(st->mu);
  if (st->cv.wait_for(l, timeout, [&] { return st->entries.find(token) == st->entries.end(); })) return {};
  l.unlock();
  std::string text = fmt::format("{}: Service {} failed to terminate in a timely manner", st->spec.Name, name);
  st->Log(text);
  return rt::Error::New(text);
}

rt::Error ServiceSupervisor::Remove(ServiceToken token) {
  std::string name;
  auto svc = markRemoved(token, &name);
  if (!svc) return svc.error();
  if (!*svc) return {};
  // The background task holds the state itself, since the supervisor may be destroyed before the
  // service ends.
  auto st = st_;
  rt::Go([st, svc = *svc, token, name] {
    svc->Stop();
    // Logged by waitRemoved; nobody waits for this removal.
    (void)waitRemoved(st, token, name, st->spec.Timeout);  // waitRemoved logs its failures
  });
  return {};
}

// Stop runs on the caller's thread, so the timeout starts counting only after it has returned.
rt::Error ServiceSupervisor::RemoveAndWait(ServiceToken token) {
  std::string name;
  auto svc = markRemoved(token, &name);
  if (!svc) return svc.error();
  if (!*svc) return {};
  (*svc)->Stop();
  return waitRemoved(st_, token, name, st_->spec.Timeout);
}

void ServiceSupervisor::Serve() {
  std::unique_lock<std::mutex> l(st_->mu);
  // A second caller starts nothing and just waits for the end of the first run.
  if (st_->stopping || st_->serving) {
    st_->cv.wait(l, [&] { return st_->stopped; });
    return;
  }
  st_->serving = true;
  // Tokens only grow and the map is sorted by them, so this is the order of adding.
  for (auto& [token, e] : st_->entries) {
    if (e.phase == State::Phase::Idle) st_->StartLocked(token, e);
  }
  st_->cv.wait(l, [&] { return st_->stopped; });
}

std::vector<std::string> ServiceSupervisor::Stop() {
  std::vector<std::shared_ptr<Service>> running;
  {
    std::unique_lock<std::mutex> l(st_->mu);
    if (st_->stopping) {
      st_->cv.wait(l, [&] { return st_->stopped; });
      return st_->report;
    }
    // Set under mu before the list is made: from here on nothing new can start, so the list is
    // complete.
    st_->stopping = true;
    st_->backoffTimer.Stop();
    for (auto& [token, e] : st_->entries) {
      // Removed services already get their Stop from the removal, and their end is not waited for
      // here.
      if (e.phase == State::Phase::Running && !e.removed) running.push_back(e.svc);
    }
  }
  // Separate tasks keep a Stop that blocks from delaying the others or stretching the wait below.
  for (auto& svc : running) rt::Go([svc] { svc->Stop(); });
  std::vector<std::string> lines;
  {
    std::unique_lock<std::mutex> l(st_->mu);
    auto allEnded = [&] {
      for (const auto& [token, e] : st_->entries) {
        if (e.phase == State::Phase::Running && !e.removed) return false;
      }
      return true;
    };
    st_->cv.wait_for(l, st_->spec.Timeout, allEnded);
    for (const auto& [token, e] : st_->entries) {
      if (e.phase == State::Phase::Running && !e.removed) {
        st_->report.push_back(e.name);
        lines.push_back(fmt::format("{}: Service {} failed to terminate in a timely manner", st_->spec.Name, e.name));
      }
    }
    st_->stopped = true;
    st_->cv.notify_all();
  }
  for (const auto& line : lines) st_->Log(line);
  // A background removal may still time out after this; its line is then dropped.
  st_->CloseLog();
  return st_->report;
}

double ServiceSupervisor::Failures() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->failures;
}

bool ServiceSupervisor::InBackoff() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->backoff;
}

}  // namespace tulvo::agent::control

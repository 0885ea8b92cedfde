// Long-lived services of the agent and the tree that runs them: each
// service's Serve runs in a task of its own; one that returns or throws
// without having been removed is counted as a failure and started again,
// with a back-off when failures pile up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::agent::control {

class Service {
 public:
  virtual ~Service() = default;
  // Runs until Stop is called. Stop may come before Serve has started, and
  // Serve may be called again after it returned (a restart).
  virtual rt::Error Serve() = 0;
  // Asks Serve to end; may return before it has.
  virtual void Stop() = 0;
  // The name used in the tree's log lines.
  virtual std::string String() const { return "service"; }
};

using ServiceToken = uint64_t;

class ServiceSupervisor {
 public:
  struct Spec {
    std::string Name = "tulvo-sync";
    // The failure count halves every FailureDecay seconds; past
    // FailureThreshold, restarts wait FailureBackoff plus a random extra of
    // up to half of it.
    double FailureDecay = 30;
    double FailureThreshold = 5;
    rt::Duration FailureBackoff = std::chrono::seconds(15);
    // How long Stop (and Remove) wait for a service's Serve to end.
    rt::Duration Timeout = std::chrono::seconds(10);
    std::function<void(const std::string&)> Log;
    // Injectable for tests: the clock of the failure decay, and the random
    // fraction in [0, 1) of the back-off's extra.
    std::function<rt::SteadyTime()> Now;
    std::function<double()> Jitter;
  };

  explicit ServiceSupervisor(Spec spec);
  ~ServiceSupervisor();
  ServiceSupervisor(const ServiceSupervisor&) = delete;
  ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

  // Before serving: started when serving begins, in the order of adding.
  // While serving: started at once. After Stop: never started.
  ServiceToken Add(std::shared_ptr<Service> service);
  // Stops the service in the background (Stop, then at most Timeout for
  // Serve to end) and never restarts it. Returns at once.
  rt::Error Remove(ServiceToken token);
  // Removes like Remove, but returns once Serve has ended, or with an error
  // after Timeout ("<name>: Service <service> failed to terminate in a
  // timely manner").
  rt::Error RemoveAndWait(ServiceToken token);
  // Runs the services until Stop; returns at once after a Stop.
  void Serve();
  // Stops every running service at once and waits at most Timeout in all;
  // returns the names of the services whose Serve had not ended by then.
  std::vector<std::string> Stop();

  double Failures() const;
  bool InBackoff() const;

 private:
  struct State;
  // The service to stop (none when it was not running), or "service not found".
  rt::Result<std::shared_ptr<Service>> markRemoved(ServiceToken token, std::string* name);
  static rt::Error waitRemoved(const std::shared_ptr<State>& st, ServiceToken token, const std::string& name, rt::Duration timeout);
  std::shared_ptr<State> st_;
};

}  // namespace tulvo::agent::control

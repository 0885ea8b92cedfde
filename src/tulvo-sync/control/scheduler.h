// Periodic work of the tasks: per task, a ticker on its loop interval sends
// CmdLoop and one on its full-resync interval sends CmdResync, both to the
// task's topic. One scheduler serves all tasks; the supervisor replaces it
// after every task change.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/utils/schedule/schedule.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "tulvo-sync/config/config.h"
#include "tulvo-sync/control/bus.h"
#include "tulvo-sync/control/service.h"

namespace tulvo::agent::control {

class Scheduler : public Service {
 public:
  Scheduler(std::vector<config::Task> tasks, PubSub& bus);
  // Starts the tickers, then waits until stopped.
  rt::Error Serve() override;
  // Stops every ticker and lets Serve return. A scheduler is not served again.
  void Stop() override;
  std::string String() const override { return "Scheduler"; }

  size_t Tickers() const;

 private:
  std::vector<config::Task> tasks_;
  PubSub& bus_;
  rt::Context logCtx_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<schedule::Ticker>> tickers_;
  rt::Chan<rt::Unit> stop_{1};
  bool stopped_ = false;
};

std::shared_ptr<Scheduler> NewScheduler(std::vector<config::Task> tasks, PubSub& bus = GetBus());

}  // namespace tulvo::agent::control

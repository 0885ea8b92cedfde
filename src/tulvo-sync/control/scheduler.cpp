/*
 * Turns the ISO intervals of each task into tickers that publish a loop or full-resync command on
 * that task's topic. Serve creates the tickers under the mutex and then blocks on a channel; Stop
 * halts them and sets the stopped flag under the same mutex, then closes the channel so that Serve
 * can return. Sharing the mutex means that a Stop that wins the race leaves Serve with nothing to
 * start.
 */
#include "tulvo-sync/control/scheduler.h"

#include "common/log/log.h"
#include "common/service/context/context.h"
#include "rt/sync.h"
#include "tulvo-sync/control/commands.h"

namespace tulvo::agent::control {

Scheduler::Scheduler(std::vector<config::Task> tasks, PubSub& bus)
    : tasks_(std::move(tasks)),
      bus_(bus),
      logCtx_(servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "scheduler"), 32)) {}

std::shared_ptr<Scheduler> NewScheduler(std::vector<config::Task> tasks, PubSub& bus) {
  return std::make_shared<Scheduler>(std::move(tasks), bus);
}

rt::Error Scheduler::Serve() {
  auto logger = log::Logger(logCtx_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return {};
    // Keeps a repeated call from adding a second set of tickers, which would publish every command
    // twice.
    if (tickers_.empty()) {
      for (const auto& task : tasks_) {
        struct Interval {
          const std::string& text;
          const char* what;
          CommandMessage cmd;
        };
        for (const Interval& iv : {Interval{task.LoopInterval, "task loop", CmdLoop}, Interval{task.HardInterval, "task full resync", CmdResync}}) {
          if (iv.text.empty()) continue;
          auto sched = schedule::NewTickerScheduleFromISO(iv.text);
          if (!sched) {
            logger.Error("Cannot parse interval as duration :" + sched.error().Message());
            // A bad interval costs only its own ticker; the task's other interval and the other
            // tasks still get theirs.
            continue;
          }
          logger.Info(fmt::format("Starting a ticker for {} - {}", iv.what, task.Label));
          // The callback outlives this iteration, so it takes topic and command by value; the bus
          // must outlive the tickers.
          PubSub* bus = &bus_;
          auto topic = TaskTopic(task.Uuid);
          CommandMessage cmd = iv.cmd;
          auto ticker = std::make_unique<schedule::Ticker>(schedule::NewTicker(*sched, [bus, topic, cmd] {
            // On the ticker's own task; a publication never waits for a
            // subscriber (a full queue spills into its backlog).
            bus->Publish(cmd, topic);
            return rt::Error();
          }));
          ticker->Start();
          tickers_.push_back(std::move(ticker));
        }
      }
    }
  }
  // Waits with mu_ released, because Stop needs it to reach the tickers.
  stop_.Recv();
  return {};
}

void Scheduler::Stop() {
  auto logger = log::Logger(logCtx_);
  logger.Info("Stopping all tickers");
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& t : tickers_) {
      if (!t->Stopped()) t->Stop();
    }
    stopped_ = true;
  }
  logger.Info("Stopping scheduler");
  stop_.Close();
}

size_t Scheduler::Tickers() const {
  std::lock_guard<std::mutex> l(mu_);
  return tickers_.size();
}

}  // namespace tulvo::agent::control

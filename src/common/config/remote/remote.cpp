/*
 * Fetches one configuration entry with repeated, time-limited requests, and opens a stream of
 * later changes to the same entry. Read hands Retry a closure that makes one request and leaves
 * the decoded set in a local; Retry alone decides when the closure runs and when to stop. Watch
 * makes a single request with no retry, so a failure there goes straight back to the caller. An
 * empty entry name is replaced before the source is built, so both paths use the same id.
 */
#include "common/config/remote/remote.h"

#include <fmt/format.h>

#include <optional>

#include "common/micro/rpc/grpc/grpc.h"
#include "common/service/retry.h"
#include "config-srv/proto/config/clients.h"
#include "rt/context.h"
#include "rt/select.h"
#include "rt/timer.h"

namespace tulvo::config::remote {

namespace {

class remoteSource final : public osconfig::Source {
 public:
  remoteSource(osconfig::SourceOptions opts, internal::Pace pace) : opts_(std::move(opts)), pace_(pace) {}

  rt::Result<osconfig::ChangeSet> Read() override {
    std::optional<osconfig::ChangeSet> got;
    const rt::Error err = Retry(
        [&]() -> rt::Error {
          auto client = configsrv::NewConfigClient(osconfig::ConfigServiceName, rpc::DefaultClient());
          // The attempt's deadline starts from the background context, so the overall limit does
          // not cut short an attempt already under way.
          auto [ctx, cancel] = rt::WithTimeout(rt::Background(), pace_.attempt);
          configsrv::ReadRequest req;
          req.set_id(opts_.Name);
          rt::Result<configsrv::ReadResponse> rsp = client->Read(ctx, req);
          cancel();
          rt::Result<osconfig::ChangeSet> set =
              rsp.has_value() ? osconfig::FromReadAnswer(*rsp) : rt::Result<osconfig::ChangeSet>(rt::Unexpected(rsp.error()));
          if (!set.has_value()) {
            fmt::print("{}\n", set.error().Message());
            std::fflush(stdout);
            return set.error();
          }
          // Filled before the success return, so got holds a value whenever Retry gives no error
          // and Read can dereference it.
          got = std::move(*set);
          return {};
        },
        {pace_.tick, pace_.limit});
    if (!err.ok()) return rt::Unexpected(err);
    return std::move(*got);
  }

  std::string String() const override { return "dovra"; }

  rt::Result<std::unique_ptr<osconfig::SourceWatcher>> Watch() override {
    auto client = configsrv::NewConfigClient(osconfig::ConfigServiceName, nullptr);
    configsrv::WatchRequest req;
    req.set_id(opts_.Name);
    TULVO_ASSIGN_OR_RETURN(auto stream, client->Watch(rt::Background(), req));
    return osconfig::NewStreamWatcher(std::move(stream));
  }

 private:
  osconfig::SourceOptions opts_;
  internal::Pace pace_;
};

}  // namespace

// The limit is looked at only between calls of f. With a tick of 50 ms and a limit of 400 ms, a
// call begun at 350 ms that succeeds at 450 ms still counts as a success.
rt::Error Retry(const std::function<rt::Error()>& f, const std::vector<rt::Duration>& durations) {
  const service::RetryPace pace = service::RetryPaceOf(durations);
  // The limit as a deadline, so that a tick due at the same moment loses.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), pace.timeout);
  std::optional<rt::Ticker> ticker;
  rt::Chan<rt::Time> ticks;  // absent without a tick: never fires
  if (pace.tick > rt::Duration::zero()) {
    ticker.emplace(pace.tick);
    ticks = ticker->C();
  }
  while (true) {
    // Done is the first case, so index 0 means that the limit has passed.
    if (rt::Select().Done(ctx).Recv(ticks).Wait() == 0) break;
    if (f().ok()) {
      cancel();
      return {};
    }
  }
  cancel();
  return service::ErrTimeout();
}

std::shared_ptr<osconfig::Source> NewSource(osconfig::SourceOptions opts) { return internal::NewSourceWithPace(std::move(opts), {}); }

namespace internal {
std::shared_ptr<osconfig::Source> NewSourceWithPace(osconfig::SourceOptions opts, Pace pace) {
  if (opts.Name.empty()) opts.Name = osconfig::DefaultSourceName;
  return std::make_shared<remoteSource>(std::move(opts), pace);
}
}  // namespace internal

}  // namespace tulvo::config::remote

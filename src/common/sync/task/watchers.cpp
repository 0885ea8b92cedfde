// The watcher pipelines of a sync task: per watched endpoint a forwarding
// task from its watch object, which stamps echoes (two-way tasks), into a
// chain of selective roots filter (tasks with roots) and events batcher.
#include <utility>

#include "common/log/log.h"
#include "common/sync/filters/selective_roots.h"
#include "common/sync/task/sync.h"
#include "rt/select.h"
#include "rt/sync.h"

namespace tulvo::task {

void Sync::startWatchers(const rt::Context& ctx) {
  auto logger = log::Logger(ctx);
  auto source = model::AsPathSyncSource(Source);
  auto target = model::AsPathSyncTarget(Target);
  if (Direction != model::DirectionLeft && source && target) {
    if (auto stop = setupWatcher(ctx, source, target); stop) {
      std::lock_guard l(mu_);
      watchersChan.push_back(*stop);
    } else {
      logger.Error("Could not setup watcher on " + Source->GetEndpointInfo().URI, log::Err(stop.error()));
    }
  } else {
    report(Source, model::WatchConnected);
  }

  auto targetAsSource = model::AsPathSyncSource(Target);
  auto sourceAsTarget = model::AsPathSyncTarget(Source);
  if (Direction != model::DirectionRight && targetAsSource && sourceAsTarget) {
    if (auto stop = setupWatcher(ctx, targetAsSource, sourceAsTarget); stop) {
      std::lock_guard l(mu_);
      watchersChan.push_back(*stop);
    } else {
      logger.Error("Could not setup watcher on " + Target->GetEndpointInfo().URI, log::Err(stop.error()));
    }
  } else {
    report(Target, model::WatchConnected);
  }
}

rt::Result<rt::Chan<bool>> Sync::setupWatcher(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& watched,
                                              const std::shared_ptr<model::PathSyncTarget>& other) {
  auto wo = watched->Watch("");
  if (!wo || !*wo) {
    rt::Error err = wo ? rt::Error::New("no watch object") : wo.error();
    log::Logger(ctx).Error("Error While Setting up Watcher on source", model::ZapEndpoint("source", *watched), log::Err(err));
    return rt::Unexpected(err);
  }
  rt::Chan<model::EventInfo> in(0);
  rt::Chan<bool> stop(0);

  std::shared_ptr<filters::EchoFilter> echo;
  std::vector<std::string> roots, ignores;
  rt::Chan<model::Status> s;
  merger::DoneChan d;
  std::shared_ptr<model::Command> c;
  rt::Chan<std::shared_ptr<model::EndpointStatus>> wc;
  rt::Chan<merger::PatchPtr> patches;
  {
    std::lock_guard l(mu_);
    echo = echoFilter;
    roots = Roots;
    ignores = Ignores;
    s = statuses;
    d = runDone;
    c = cmd;
    wc = watchConn;
    patches = patchChan;
  }

  // The forwarder stamps the echoes itself: a stage of its own would cost
  // every event one more hand-over.
  rt::Chan<model::EventInfo> chain = in;
  if (!roots.empty()) chain = filters::NewSelectiveRootsFilter(roots)->Pipe(chain);

  auto batcher = filters::NewEventsBatcher(ctx, watched, other, ignores, Timing.Batcher);
  batcher->SetupChannels(s, d, c);
  if (wc) batcher->SetEndpointStatusChan(wc);
  batcher->SetReferenceHooks(referenceHooks());
  batcher->Batch(chain, patches);
  {
    std::lock_guard l(mu_);
    eventsBatchers.push_back(batcher);
  }

  auto self = shared_from_this();
  rt::Go([self, wo = *wo, in, stop, watched, echo] { self->forward(wo, in, stop, watched, echo); });

  if (!(*wo)->ConnectionInfo && wc) report(watched, model::WatchConnected);
  return stop;
}

void Sync::forward(std::shared_ptr<model::WatchObject> wo, rt::Chan<model::EventInfo> in, rt::Chan<bool> stop,
                   std::shared_ptr<model::PathSyncSource> watched, std::shared_ptr<filters::EchoFilter> echo) {
  auto logger = log::Logger(rt::Background());
  auto events = wo->EventInfoChan;
  auto errors = wo->ErrorChan;
  auto connection = wo->ConnectionInfo;
  auto end = [&] {
    // The endpoint takes the value when its watch still runs; closing the
    // done channel ends it too, and never waits on a watch already over.
    wo->DoneChan.TrySend(true);
    wo->DoneChan.Close();
    in.Close();
  };
  // Waits for d unless the watcher is stopped first; true when stopped.
  auto pause = [&](rt::Duration d) {
    rt::Select s;
    s.Recv(stop).After(d);
    return s.Wait() == 0;
  };

  for (;;) {
    std::optional<model::EventInfo> ev;
    std::optional<rt::Error> err;
    std::optional<model::WatchConnectionInfo> conn;
    rt::Select s;
    s.Recv(events, ev).Recv(errors, err).Recv(connection, conn).Recv(stop);
    switch (s.Wait()) {
      case 0: {
        if (!ev) {
          if (pause(Timing.ClosedEventsPoll)) return end();
          continue;
        }
        if (!ev->Source) ev->Source = watched;
        if (echo && ev->OperationId.empty()) echo->Stamp(*ev);
        rt::Select send;
        send.Send(in, std::move(*ev)).Recv(stop);
        if (send.Wait() == 1) return end();
        continue;
      }
      case 1: {
        if (!err) {
          if (pause(Timing.ClosedErrorsPoll)) return end();
          continue;
        }
        if (err->ok()) continue;
        logger.Error("Received error from watcher", log::Err(*err));
        if (err->Message() == ErrAPINotSupported) {
          logger.Error("Endpoint does not support watching with this config", log::Err(*err));
          report(watched, model::WatchDisconnected);
          return end();
        }
        // Events may be lost with it (an overflow): only a loop finds them.
        RequestLoop("the watcher reported an error");
        continue;
      }
      case 2:
        if (!conn) {
          // A closed connection channel is not listened to any more.
          connection = {};
          continue;
        }
        report(watched, *conn);
        continue;
      default:
        return end();
    }
  }
}

void Sync::stopWatchers() {
  std::vector<rt::Chan<bool>> stops;
  {
    std::lock_guard l(mu_);
    stops.swap(watchersChan);
  }
  for (const auto& s : stops) s.Close();
}

}  // namespace tulvo::task

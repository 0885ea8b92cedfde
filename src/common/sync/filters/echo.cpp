#include "common/sync/filters/echo.h"

#include <optional>

#include "common/log/log.h"
#include "rt/select.h"
#include "rt/sync.h"

namespace tulvo::filters {

namespace {

log::ZapLogger Logger() { return log::Logger(rt::Background()); }

std::string URIOf(const std::shared_ptr<model::PathSyncSource>& source) {
  return source ? source->GetEndpointInfo().URI : std::string();
}

}  // namespace

EchoFilter::EchoFilter() = default;

std::shared_ptr<EchoFilter> NewEchoFilter() { return std::make_shared<EchoFilter>(); }

void EchoFilter::Start() {
  listening_.store(true);
  auto self = shared_from_this();
  rt::Go([self] { self->listenLocks(); });
}

void EchoFilter::Stop() { locksChan.Close(); }

void EchoFilter::listenLocks() {
  for (;;) {
    std::optional<model::LockEvent> ev;
    std::optional<StampRequest> req;
    const int c = rt::Select().Recv(locksChan, ev).Recv(stampChan_, req).Wait();
    if (c == 0) {
      if (!ev) break;  // closed by Stop
      std::lock_guard l(mu_);
      applyLockEvent(*ev);
      applyBufferedLocks();  // a burst of locks in one turn
      continue;
    }
    if (!req) continue;
    {
      std::lock_guard l(mu_);
      applyBufferedLocks();
      filterEvent(*req->event);
    }
    req->done.Send(rt::Unit{});  // room for one: never waits
  }
  // From now on the forwarders stamp by themselves; a forwarder waiting to
  // hand an event over gets its send refused.
  stampChan_.Close();
}

void EchoFilter::stamp(model::EventInfo& event) {
  {
    // The echo of a write whose lock is applied already needs no hand-over.
    // The buffer is not drained here: the listener may hold a lock event
    // taken before those still in it.
    std::lock_guard l(mu_);
    if (filterEvent(event)) return;
  }
  if (listening_.load()) {
    rt::Chan<rt::Unit> done(1);
    if (stampChan_.Send(StampRequest{&event, done})) {
      done.Recv();
      return;
    }
  }
  std::lock_guard l(mu_);
  applyBufferedLocks();
  filterEvent(event);
}

void EchoFilter::applyLockEvent(const model::LockEvent& ev) {
  if (ev.Type == model::LockEventLock) {
    lockFileTo(ev.Source, ev.Path, ev.OperationId);
  } else {
    unlockFile(ev.Source, ev.Path);
  }
}

void EchoFilter::applyBufferedLocks() {
  // A lock whose send returned is in the buffer at the latest: it is applied
  // before any event handed over after it.
  while (auto next = locksChan.TryRecv()) {
    if (!*next) break;  // closed and drained
    applyLockEvent(**next);
  }
}

void EchoFilter::lockFileTo(const std::shared_ptr<model::PathSyncSource>& source, const std::string& path,
                            const std::string& operationId) {
  if (!source) return;  // an endpoint that cannot be watched reports no event to stamp
  auto logger = Logger();
  if (logger.Enabled(log::Level::Debug)) logger.Debug("Locking File " + path, log::String("source", URIOf(source)));
  sources[source][path] = operationId;
}

void EchoFilter::unlockFile(const std::shared_ptr<model::PathSyncSource>& source, const std::string& path) {
  auto it = sources.find(source);
  if (it == sources.end()) return;
  auto logger = Logger();
  if (logger.Enabled(log::Level::Debug)) logger.Debug("Unlocking File " + path, log::String("source", URIOf(source)));
  it->second.erase(path);
  if (it->second.empty()) sources.erase(it);
}

bool EchoFilter::filterEvent(model::EventInfo& event) {
  auto it = sources.find(event.Source);
  if (it == sources.end()) return false;
  auto p = it->second.find(event.Path);
  if (p == it->second.end()) return false;
  event.OperationId = p->second;
  if (auto logger = Logger(); logger.Enabled(log::Level::Debug)) {
    logger.Debug("Filter Event - Setting OperationId on event " + event.Path + " and unlocking");
  }
  it->second.erase(p);
  if (it->second.empty()) sources.erase(it);
  return true;
}

rt::Chan<model::EventInfo> EchoFilter::Pipe(rt::Chan<model::EventInfo> in) {
  rt::Chan<model::EventInfo> out(0);
  auto self = shared_from_this();
  rt::Go([self, in, out] { self->forward(in, out); });
  return out;
}

void EchoFilter::forward(rt::Chan<model::EventInfo> in, rt::Chan<model::EventInfo> out) {
  while (auto ev = in.Recv()) {
    if (ev->OperationId.empty()) stamp(*ev);
    // Handed on without the lock: see the header.
    out.Send(std::move(*ev));
  }
  out.Close();
}

size_t EchoFilter::LockedPaths(const std::shared_ptr<model::PathSyncSource>& source) {
  std::lock_guard l(mu_);
  auto it = sources.find(source);
  return it == sources.end() ? 0 : it->second.size();
}

size_t EchoFilter::LockedEndpoints() {
  std::lock_guard l(mu_);
  return sources.size();
}

}  // namespace tulvo::filters

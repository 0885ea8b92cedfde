// The echo filter of a two-way task: the processor locks each path it is
// about to write on an endpoint (LockEvent on the locks channel), and the
// first watch event that this endpoint then reports for exactly that path is
// stamped with the processor's operation id. The events batcher drops
// stamped events, so the task's own writes are not synced back.
//
//   auto echo = filters::NewEchoFilter();
//   processor->SetLocksChan(echo->GetLocksChan());
//   echo->Start();
//   auto out = echo->Pipe(watchEvents);   // once per watched endpoint
//   ...
//   echo->Stop();                          // closes the locks channel
//
// Design notes:
// - Locks are keyed by endpoint object identity (the shared pointer's
//   address), then by exact path: no normalisation, no prefix match.
// - A lock is in place for every event that reaches a forwarder after the
//   processor's lock send returned. The send returns as soon as the event is
//   in the channel's buffer (a rendezvous with the listener cost a transfer
//   about half a millisecond), before it is applied, and the processor
//   writes the path at once; a watcher that reports quickly (folders are reported
//   without delay) could otherwise see its event pass unstamped. So the
//   forwarders do not look the locks up themselves while the listener runs:
//   they hand each event that no applied lock covers to the listener, which
//   takes lock events and events in one sequence and stamps an event only
//   after every lock taken before it, and every lock still in the buffer, is
//   applied. An event an applied lock covers is stamped at once (the echo of
//   a write, in the common case): at worst an unlock on its way is taken as
//   a moment later. Once the listener has ended (Stop) or before it
//   starts, a forwarder stamps under the filter's lock itself.
// - The filter's lock is released before a stamped or plain event is handed
//   to the next stage. Holding it across that hand-over would let a blocked
//   next stage (batcher, then processor) hold up the processor's own lock
//   sends on the filter: a wait cycle. The stamp itself is still decided
//   atomically under the lock.
// - A late unlock after Stop finds the locks channel closed; the processor's
//   send then fails and the event is dropped.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "rt/chan.h"

namespace tulvo::filters {

class EchoFilter : public std::enable_shared_from_this<EchoFilter> {
 public:
  EchoFilter();
  EchoFilter(const EchoFilter&) = delete;
  EchoFilter& operator=(const EchoFilter&) = delete;

  // The channel the processor sends its lock events on. It is buffered, so a
  // send does not wait for the listener; a lock is still in place for every
  // event stamped after its send returned (the buffer is applied first).
  rt::Chan<model::LockEvent> GetLocksChan() const { return locksChan; }
  // Starts the lock listener; it ends when the locks channel closes.
  void Start();
  // Closes the locks channel. Idempotent.
  void Stop();
  // Starts a forwarding task from in to a new unbuffered output channel,
  // which it closes once in is closed.
  rt::Chan<model::EventInfo> Pipe(rt::Chan<model::EventInfo> in);
  // Stamps an event with no operation id yet as a pipe does, for a caller
  // that forwards events itself (it then counts as a forwarder).
  void Stamp(model::EventInfo& event) { stamp(event); }

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // ---- inner steps (the filter's lock must be held) ----
  void lockFileTo(const std::shared_ptr<model::PathSyncSource>& source, const std::string& path, const std::string& operationId);
  void unlockFile(const std::shared_ptr<model::PathSyncSource>& source, const std::string& path);
  // Stamps the event and consumes the lock when its endpoint holds one on
  // exactly its path; true when it did.
  bool filterEvent(model::EventInfo& event);

  // The number of paths locked on source (for tests and diagnostics).
  size_t LockedPaths(const std::shared_ptr<model::PathSyncSource>& source);
  size_t LockedEndpoints();

 private:
  // An event a forwarder hands to the listener to be stamped; done gets a
  // value once it was.
  struct StampRequest {
    model::EventInfo* event = nullptr;
    rt::Chan<rt::Unit> done;
  };

  void listenLocks();
  void forward(rt::Chan<model::EventInfo> in, rt::Chan<model::EventInfo> out);
  // Stamps the event in order with the lock events taken so far.
  void stamp(model::EventInfo& event);
  // Under mu_: one lock event; every lock event waiting in the buffer.
  void applyLockEvent(const model::LockEvent& ev);
  void applyBufferedLocks();

  std::mutex mu_;
  std::map<std::shared_ptr<model::PathSyncSource>, std::map<std::string, std::string>> sources;  // under mu_
  rt::Chan<model::LockEvent> locksChan{256};
  rt::Chan<StampRequest> stampChan_{0};  // closed when the listener ends
  std::atomic<bool> listening_{false};
};

std::shared_ptr<EchoFilter> NewEchoFilter();

}  // namespace tulvo::filters

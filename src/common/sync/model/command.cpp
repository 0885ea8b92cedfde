/*
 * Delivers each published command to the listeners subscribed when it is taken from the queue.
 * Publish fills input_, and one background task running FanOut empties it, offering the command to
 * one listener after another, so a slow reader delays those behind it. Subscribe and Stop share
 * listeners_ and stopped_ under listenersMu_, which is never held while a delivery waits.
 */
#include "common/sync/model/command.h"

#include <vector>

#include "rt/select.h"
#include "rt/sync.h"

namespace tulvo::model {

std::shared_ptr<Command> Command::NewCommand() {
  std::shared_ptr<Command> c(new Command());
  // The task holds its own shared reference, so the bus stays alive until FanOut returns, even if
  // the caller drops its pointer.
  rt::Go([c] { c->FanOut(); });
  return c;
}

void Command::Publish(SyncCmd cmd) { input_.Send(cmd); }

Command::Subscription Command::Subscribe() {
  Subscription sub{rt::Chan<SyncCmd>(0), rt::Chan<bool>(1)};
  Listener l{sub.commands, rt::Chan<rt::Unit>(0)};
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(listenersMu_);
    // After Stop nobody would close a new listener, so the subscriber gets a channel that is
    // already closed and is not registered.
    if (stopped_) {
      sub.commands.Close();
      return sub;
    }
    id = ++nextId_;
    listeners_.emplace(id, l);
  }
  // Removal never waits for a delivery in progress: the delivery gives up as
  // soon as `gone` is closed.
  std::weak_ptr<Command> weak = weak_from_this();
  rt::Go([weak, id, unsub = sub.unsubscribe, gone = l.gone] {
    unsub.Recv();
    gone.Close();
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> g(self->listenersMu_);
      self->listeners_.erase(id);
    }
  });
  return sub;
}

void Command::Stop() {
  std::map<uint64_t, Listener> toClose;
  {
    std::lock_guard<std::mutex> g(listenersMu_);
    if (stopped_) return;
    stopped_ = true;
    // Emptying the map under the lock lets the channels be closed after it is released.
    toClose.swap(listeners_);
  }
  done_.Close();
  for (auto& [id, l] : toClose) l.commands.Close();
}

size_t Command::ListenerCount() {
  std::lock_guard<std::mutex> g(listenersMu_);
  return listeners_.size();
}

void Command::FanOut() {
  for (;;) {
    std::optional<SyncCmd> cmd;
    int k = rt::Select().Recv(input_, cmd).Recv(done_).Wait();
    if (k == 1 || !cmd) break;
    // Delivery works on a copy, since a blocked send under the lock would also block Subscribe,
    // Stop and ListenerCount.
    std::vector<Listener> targets;
    {
      std::lock_guard<std::mutex> g(listenersMu_);
      for (auto& [id, l] : listeners_) targets.push_back(l);
    }
    for (auto& l : targets) {
      // A listener that stopped reading is skipped once it unsubscribes or
      // the bus stops.
      rt::Select().Send(l.commands, *cmd).Recv(l.gone).Recv(done_).Wait();
    }
  }
  input_.Close();
}

}  // namespace tulvo::model

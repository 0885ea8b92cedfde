/*
 * Fans each published message out to the queues attached to its topic. A subscriber is one record
 * shared by the lists of its topics, so its backlog and flags are common to them. Delivery tries
 * the queue first; when that is full the message goes to the backlog, and a background pump moves
 * it over in order. The hub's lock guards the topic lists and is taken before a subscriber's own
 * lock, which guards its backlog and flags.
 */
#include "tulvo-sync/control/bus.h"

#include <algorithm>
#include <deque>

#include "common/log/log.h"
#include "rt/sync.h"

namespace tulvo::agent::control {

struct PubSub::Sub {
  Queue q;
  std::mutex m;
  std::deque<BusMessage> backlog;
  bool pumping = false;
  bool closed = false;
  bool warned = false;
  bool mismatched = false;
  std::vector<std::string> topics;  // guarded by the hub's lock
};

PubSub::PubSub(size_t capacity) : capacity_(capacity) {}

PubSub::~PubSub() {
  std::map<std::string, std::vector<std::shared_ptr<Sub>>> topics;
  {
    std::lock_guard<std::mutex> l(mu_);
    topics.swap(topics_);
  }
  for (auto& [name, subs] : topics) {
    for (auto& s : subs) {
      std::lock_guard<std::mutex> l(s->m);
      s->closed = true;
      s->backlog.clear();
      s->q.close();
    }
  }
}

void PubSub::attach(Queue q, const std::vector<std::string>& topics) {
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<Sub> sub;
  for (auto& [name, subs] : topics_) {
    for (auto& s : subs) {
      // The queue's id identifies a subscriber, so a queue added to further topics keeps its one
      // record and one backlog, and order holds across topics. The new wrapper is then discarded.
      if (s->q.id == q.id) sub = s;
    }
  }
  if (!sub) {
    sub = std::make_shared<Sub>();
    sub->q = std::move(q);
  }
  for (const auto& t : topics) {
    auto& list = topics_[t];
    // Naming a topic twice must not list the subscriber twice, or it would get each message twice.
    if (std::find(list.begin(), list.end(), sub) == list.end()) list.push_back(sub);
    if (std::find(sub->topics.begin(), sub->topics.end(), t) == sub->topics.end()) sub->topics.push_back(t);
  }
}

void PubSub::publish(BusMessage msg, const std::string& topic) {
  // Delivery never blocks (a full queue spills into the subscriber's
  // backlog), so holding the hub's lock keeps one order for everybody.
  std::lock_guard<std::mutex> l(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return;
  for (const auto& s : it->second) Deliver(s, msg);
}

void PubSub::Deliver(const std::shared_ptr<Sub>& s, const BusMessage& msg) {
  std::lock_guard<std::mutex> l(s->m);
  if (s->closed) return;
  if (!s->q.accepts(msg)) {
    // Only a topic named twice with two types gets here: the types of the
    // named topics are checked when compiling.
    if (!s->mismatched) {
      s->mismatched = true;
      log::Logger(rt::Background()).Error("Bus subscriber cannot hold a message of its topic; dropping it");
    }
    return;
  }
  // The direct path is open only when nothing is waiting. An empty backlog is not enough: the pump
  // may hold a message it has popped but not yet sent, and this one would overtake it.
  if (!s->pumping && s->backlog.empty() && s->q.trySend(msg)) return;
  // With a queue of 1000, a stalled reader has 1000 messages queued, one in the pump's hands and
  // 100000 here before the next is dropped.
  if (s->backlog.size() >= kMaxBacklog) {
    if (!s->warned) {
      s->warned = true;
      log::Logger(rt::Background()).Warn("Bus subscriber is not reading; dropping its messages");
    }
    return;
  }
  s->backlog.push_back(msg);
  if (!s->pumping) {
    s->pumping = true;
    // The task owns a reference, so the record outlives a detach that happens while the pump is
    // waiting.
    rt::Go([s] { Pump(s); });
  }
}

// Feeds a subscriber's backlog into its queue, waiting while the queue is
// full, until the backlog is empty or the queue closed.
void PubSub::Pump(const std::shared_ptr<Sub>& s) {
  for (;;) {
    BusMessage next;
    {
      std::lock_guard<std::mutex> l(s->m);
      if (s->backlog.empty() || s->closed) {
        s->backlog.clear();
        s->pumping = false;
        // The stall is over, so the next one may warn again.
        s->warned = false;
        return;
      }
      next = std::move(s->backlog.front());
      s->backlog.pop_front();
    }
    // Sent without the lock, since this may wait long and publishers need the lock to add to the
    // backlog. False means the queue took nothing and the pump gives up.
    if (!s->q.send(std::move(next))) {
      std::lock_guard<std::mutex> l(s->m);
      s->backlog.clear();
      s->pumping = false;
      return;
    }
  }
}

void PubSub::detach(const void* id, const std::vector<std::string>& topics) {
  std::shared_ptr<Sub> sub;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = topics_.begin(); it != topics_.end();) {
      auto& list = it->second;
      // No topics given means all. For a queue on "sync" and "state", detaching "sync" leaves
      // "state" in its own list, so the queue stays open.
      bool drop = topics.empty() || std::find(topics.begin(), topics.end(), it->first) != topics.end();
      for (auto s = list.begin(); s != list.end();) {
        if ((*s)->q.id == id) {
          sub = *s;
          if (drop) {
            auto& st = sub->topics;
            st.erase(std::remove(st.begin(), st.end(), it->first), st.end());
            s = list.erase(s);
            continue;
          }
        }
        ++s;
      }
      // Topics without subscribers are removed, so names made per task do not pile up.
      it = list.empty() ? topics_.erase(it) : std::next(it);
    }
    if (!sub || !sub->topics.empty()) return;
  }
  std::lock_guard<std::mutex> l(sub->m);
  sub->closed = true;
  sub->backlog.clear();
  sub->q.close();
}

size_t PubSub::backlog(const void* id) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [name, subs] : topics_) {
    for (const auto& s : subs) {
      if (s->q.id == id) {
        std::lock_guard<std::mutex> sl(s->m);
        // Leaves out the message the pump is currently sending; an unknown queue gives 0.
        return s->backlog.size();
      }
    }
  }
  return 0;
}

PubSub& GetBus() {
  // Never destroyed: background tasks may publish while the process exits.
  static PubSub* bus = new PubSub(1000);
  return *bus;
}

}  // namespace tulvo::agent::control

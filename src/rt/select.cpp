/*
 * Waits on several channel operations at once. The builder methods append to cases_, and the index
 * there is the number Wait returns. Wait tries the cases under the locks of their channels, then
 * takes Default or queues itself on each channel and parks.
 */
#include "rt/select.h"

#include <algorithm>
#include <random>

#include "rt/clock.h"

namespace tulvo::rt {

Select::~Select() {
  for (auto& t : timers_) t.Stop();
}

Select& Select::Add(detail::ChanCore* ch, bool isSend, void* elem, bool priority) {
  cases_.push_back(Case{ch, isSend, elem, priority});
  return *this;
}

Select& Select::Done(const Context& ctx) {
  Chan<Unit> d = ctx.Done();
  // The case holds only a raw core pointer, so a channel handle is kept alongside it.
  keepUnit_.push_back(d);
  auto h = std::make_unique<Holder<std::optional<Unit>>>();
  void* elem = &h->v;
  holders_.push_back(std::move(h));
  return Add(d.core(), false, elem, true);
}

Select& Select::After(Duration d) { return After(d, RealClock()); }

Select& Select::After(Duration d, Clock& clock) {
  Chan<Time> c(1);
  keepTime_.push_back(c);
  // The buffer of one lets the callback leave its value without a receiver waiting.
  timers_.push_back(clock.AfterFunc(d, [c, &clock] { c.TrySend(clock.Now()); }));
  auto h = std::make_unique<Holder<std::optional<Time>>>();
  void* elem = &h->v;
  holders_.push_back(std::move(h));
  return Add(c.core(), false, elem, false);
}

Select& Select::Default() {
  default_ = static_cast<int>(cases_.size());
  // A placeholder that uses up a number; Wait skips it for its null channel.
  cases_.push_back(Case{nullptr, false, nullptr, false});
  return *this;
}

namespace {
std::mt19937& Rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}
}  // namespace

int Select::Wait() {
  std::vector<int> order;
  std::vector<int> others;
  for (int i = 0; i < static_cast<int>(cases_.size()); ++i) {
    if (!cases_[i].ch) continue;
    (cases_[i].priority ? order : others).push_back(i);
  }
  std::shuffle(others.begin(), others.end(), Rng());
  // With Recv, Recv, Done added, the order is 2, 0, 1 or 2, 1, 0.
  order.insert(order.end(), others.begin(), others.end());

  if (order.empty()) {
    if (default_ >= 0) return default_;
    detail::Waiter w;
    for (;;) w.Park();  // Go's empty select
  }

  std::vector<detail::ChanCore*> locks;
  for (int i : order) locks.push_back(cases_[i].ch);
  // Locking in address order keeps two selects over the same channels from deadlocking, and a
  // channel used in two cases must be locked just once.
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  auto lockAll = [&] { for (auto* c : locks) c->mu.lock(); };
  auto unlockAll = [&] { for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->mu.unlock(); };

  // Held from the first try until the waiters are queued, so no channel can become ready unnoticed
  // in between.
  lockAll();
  for (int i : order) {
    Case& c = cases_[i];
    bool ok = false;
    bool done = c.isSend ? c.ch->TrySendLocked(c.elem, &ok) : c.ch->TryRecvLocked(c.elem, &ok);
    if (done) {
      unlockAll();
      ok_ = ok;
      return i;
    }
  }
  if (default_ >= 0) {
    unlockAll();
    ok_ = false;
    return default_;
  }

  detail::Waiter w;
  // Sized up front, since the channels get pointers to the elements.
  std::vector<detail::Sudog> sudogs(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    Case& c = cases_[order[k]];
    sudogs[k] = detail::Sudog{&w, order[k], c.elem};
    c.ch->Enqueue(&sudogs[k], c.isSend);
  }
  unlockAll();
  w.Park();
  lockAll();
  // The losing cases must leave their queues too, before sudogs goes out of scope.
  for (size_t k = 0; k < order.size(); ++k) {
    Case& c = cases_[order[k]];
    c.ch->Dequeue(&sudogs[k], c.isSend);
  }
  unlockAll();
  ok_ = w.ok;
  return w.firedCase;
}

Error SleepCtx(const Context& ctx, Duration d) { return SleepCtx(ctx, d, RealClock()); }

Error SleepCtx(const Context& ctx, Duration d, Clock& clock) {
  // Done is added first, so case 0 means that the context ended.
  if (Select().Done(ctx).After(d, clock).Wait() == 0) return ctx.Err();
  return {};
}

}  // namespace tulvo::rt

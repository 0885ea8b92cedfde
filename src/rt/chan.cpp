/*
 * Completes channel operations under the channel's mu. A blocking call first tries to finish at
 * once, against a waiting partner, the buffer or the closed state. Failing that, it queues a
 * Sudog, releases mu and parks until another thread has claimed its Waiter and called Wake. The
 * claiming side moves the value or reports the close, so the woken thread only reads its result.
 */
#include "rt/chan.h"

namespace tulvo::rt::detail {

// Sudogs whose waiter was already claimed by another channel (a select that
// fired elsewhere) are stale: drop them on the way.
Sudog* ChanCore::PopClaimable(std::deque<Sudog*>& q) {
  while (!q.empty()) {
    Sudog* s = q.front();
    q.pop_front();
    if (s->w->TryClaim()) return s;
  }
  return nullptr;
}

bool ChanCore::TryRecvLocked(void* dst, bool* ok) {
  if (Sudog* s = PopClaimable(sendq_)) {
    if (cap_ == 0) {
      MoveDirect(s->elem, dst);
    } else {
      // The buffer is full: take its head, move the sender's value in.
      PopInto(dst);
      PushFrom(s->elem);
    }
    *ok = true;
    // Wake comes last: it lets the sender return, and in BlockingSend both s and its Waiter live
    // on that sender's stack.
    s->w->Wake(s->caseIndex, true);
    return true;
  }
  if (bufSize() > 0) {
    PopInto(dst);
    *ok = true;
    return true;
  }
  if (closed_) {
    SetEmpty(dst);
    *ok = false;
    return true;
  }
  return false;
}

bool ChanCore::TrySendLocked(void* src, bool* ok) {
  if (closed_) {
    *ok = false;
    return true;
  }
  if (Sudog* r = PopClaimable(recvq_)) {
    MoveDirect(src, r->elem);
    *ok = true;
    r->w->Wake(r->caseIndex, true);
    return true;
  }
  if (bufSize() < cap_) {
    PushFrom(src);
    *ok = true;
    return true;
  }
  return false;
}

void ChanCore::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  while (Sudog* r = PopClaimable(recvq_)) {
    SetEmpty(r->elem);
    r->w->Wake(r->caseIndex, false);
  }
  while (Sudog* s = PopClaimable(sendq_)) {
    s->w->Wake(s->caseIndex, false);
  }
}

bool BlockingRecv(ChanCore* c, void* dst) {
  std::unique_lock<std::mutex> l(c->mu);
  bool ok = false;
  if (c->TryRecvLocked(dst, &ok)) return ok;
  Waiter w;
  Sudog s{&w, 0, dst};
  // mu has been held since the failed try, so no send or close can slip in between and miss this
  // waiter.
  c->Enqueue(&s, false);
  l.unlock();
  w.Park();
  return w.ok;
}

bool BlockingSend(ChanCore* c, void* src) {
  std::unique_lock<std::mutex> l(c->mu);
  bool ok = false;
  if (c->TrySendLocked(src, &ok)) return ok;
  Waiter w;
  Sudog s{&w, 0, src};
  c->Enqueue(&s, true);
  l.unlock();
  w.Park();
  return w.ok;
}

bool NonBlockingRecv(ChanCore* c, void* dst, bool* ok) {
  std::lock_guard<std::mutex> l(c->mu);
  return c->TryRecvLocked(dst, ok);
}

bool NonBlockingSend(ChanCore* c, void* src) {
  std::lock_guard<std::mutex> l(c->mu);
  bool ok = false;
  // A closed channel counts as completed with ok false, so both must hold for a send.
  return c->TrySendLocked(src, &ok) && ok;
}

void CloseChan(ChanCore* c) {
  std::lock_guard<std::mutex> l(c->mu);
  c->CloseLocked();
}

}  // namespace tulvo::rt::detail

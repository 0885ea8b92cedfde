#include "common/sync/endpoints/filesystem/watch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "common/log/log.h"
#include "rt/path.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "rt/text.h"

namespace tulvo::filesystem {

bool isEventType(const EventKinds& list, uint32_t kind) {
  for (uint32_t k : list)
    if (k & kind) return true;
  return false;
}

std::string now() { return model::UTCMillisTime(rt::Now()); }

// ---- elastic queue ----------------------------------------------------------

namespace {

// The elastic buffer itself: a writer task moves what arrives on its input
// channel in here at once; Pop hands it out in order.
struct PipeBuffer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Notification> items;
  bool closed = false;

  // Waits for the next notification; none once the input was closed and
  // everything sent before has left.
  std::optional<Notification> Pop() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return closed || !items.empty(); });
    if (items.empty()) return std::nullopt;
    Notification n = std::move(items.front());
    items.pop_front();
    // A deque gives its blocks back as it drains, so a burst does not
    // keep its memory.
    if (items.empty()) items.shrink_to_fit();
    return n;
  }
};

// The input channel of a new buffer, whose writer task takes every
// notification at once, whatever the reader does.
std::shared_ptr<PipeBuffer> StartPipeBuffer(const rt::Chan<Notification>& in) {
  auto buf = std::make_shared<PipeBuffer>();
  rt::Go([in, buf] {
    while (auto n = in.Recv()) {
      std::lock_guard<std::mutex> l(buf->mu);
      buf->items.push_back(std::move(*n));
      buf->cv.notify_one();
    }
    std::lock_guard<std::mutex> l(buf->mu);
    buf->closed = true;
    buf->cv.notify_one();
  });
  return buf;
}

}  // namespace

PipeChanEnds PipeChan(size_t capacity) {
  PipeChanEnds ends{rt::Chan<Notification>(capacity), rt::Chan<Notification>(capacity)};
  auto buf = StartPipeBuffer(ends.in);
  // Reader: hands them on in order, waiting for the receiver as needed.
  rt::Go([out = ends.out, buf] {
    while (auto n = buf->Pop()) {
      if (!out.Send(std::move(*n))) break;
    }
    out.Close();
  });
  return ends;
}

// ---- conversion ------------------------------------------------------------------

rt::Result<model::EventInfo> notifyEventToEventInfo(const std::shared_ptr<FSClient>& c, const Notification& n,
                                                    std::optional<FileInfo>* seen) {
  // CanonicalPath would give the path back unchanged (its error is of no
  // use here), so the notification's path is taken as it is.
  std::string p = n.path;
  if (p.starts_with(c->RootPath)) p = p.substr(c->RootPath.size());
  std::string rel = normalize(p);
  model::EventInfo ev;
  if (!rt::ValidUTF8(rel)) {
    log::Logger(rt::Background()).Error("Skipping a file whose name is not valid UTF-8", log::String("path", rt::ToValidUTF8(n.path)));
    return ev;
  }
  if (isEventType(EventTypeCreate, n.kind) || isEventType(EventTypeWrite, n.kind)) {
    auto st = c->FS->Stat(rel);
    if (!st) {
      if (!rt::IsNotExist(st.error())) return rt::Unexpected(st.error());
      log::Logger(rt::Background()).Debug("Ignoring Create/Write event on non-existing file", log::String("path", rel));
      return ev;
    }
    if (seen) *seen = *st;
    ev.Type = model::EventCreate;
    ev.Time = now();
    ev.Size = st->size;
    ev.Folder = st->IsDir();
    ev.Path = rel;
    ev.Source = c;
    return ev;
  }
  if (isEventType(EventTypeRename, n.kind)) {
    auto st = c->FS->Stat(rel);
    if (!st) {
      if (!rt::IsNotExist(st.error())) return rt::Unexpected(st.error());
      ev.Type = model::EventRemove;
      ev.Time = now();
      ev.Path = rel;
      ev.Source = c;
      return ev;
    }
    if (seen) *seen = *st;
    ev.Type = model::EventRename;
    ev.Time = now();
    ev.Size = st->size;
    ev.Folder = st->IsDir();
    ev.Path = rel;
    ev.Source = c;
    return ev;
  }
  if (isEventType(EventTypeDelete, n.kind)) {
    ev.Type = model::EventRemove;
    ev.Time = now();
    ev.Path = rel;
    ev.Source = c;
  }
  return ev;
}

// ---- debouncing ---------------------------------------------------------------

FSEventDebouncer::FSEventDebouncer(std::shared_ptr<FileSystem> fs, rt::Chan<model::EventInfo> out, WatchTimings t)
    : fs_(std::move(fs)), out_(std::move(out)), t_(t) {}

void FSEventDebouncer::Input(const std::string& key, model::EventInfo ev, const std::optional<FileInfo>& seen) {
  bool removed = ev.Type == model::EventRemove;
  rt::Result<FileInfo> st = rt::Unexpected(rt::Error::New("not examined"));
  if (seen) {
    st = *seen;
  } else if (!removed) {
    st = fs_->Stat(ev.Path);
  }
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  auto now = rt::SteadyClock::now();
  // The worker sleeps until the earliest deadline; it needs waking only
  // when this event brings an earlier one (a new event's deadlines are
  // mostly later than those pending).
  const bool wake = heap_.empty() || now + std::min(t_.Quiet, t_.Max) < heap_.front().at;
  auto it = table_.find(key);
  if (it == table_.end()) {
    it = table_.emplace(key, Entry{}).first;
    it->second.id = ++ids_;
    it->second.maxAt = now + t_.Max;
  }
  Entry& e = it->second;
  ++e.gen;
  if (!st && rt::IsNotExist(st.error()) && !removed) {
    // Gone again before it settled: nothing of it is reported.
    table_.erase(it);
    if (wake) cv_.notify_one();
    return;
  }
  if (removed) dropBelow(key);
  e.current = std::move(ev);
  if (!removed && st) {
    e.size = st->size;
    e.mtime = st->modTime;
  }
  e.quietAt = now + t_.Quiet;
  push(key, e);
  if (wake) cv_.notify_one();
}

void FSEventDebouncer::Run() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopped_) {
    if (heap_.empty()) {
      cv_.wait(l);
      continue;
    }
    // A copy: the queue may grow while the wait lets go of the lock.
    if (const rt::SteadyTime at = heap_.front().at; rt::SteadyClock::now() < at) {
      cv_.wait_until(l, at);
      continue;
    }
    Due due = pop();
    auto it = table_.find(due.key);
    if (it == table_.end() || it->second.id != due.id) continue;
    Entry& e = it->second;
    if (due.at != e.next()) continue;  // superseded by a later event
    if (due.at == e.maxAt) {
      // Held back long enough: report what there is now.
      std::optional<model::EventInfo> ev = std::move(e.current);
      table_.erase(it);
      if (ev) Send(l, std::move(*ev));
      continue;
    }
    if (!e.current) {
      table_.erase(it);
      continue;
    }
    model::EventInfo ev = *e.current;
    uint64_t gen = e.gen, id = e.id;
    int64_t size = e.size;
    rt::Time mtime = e.mtime;
    l.unlock();
    auto st = fs_->Stat(ev.Path);
    l.lock();
    if (stopped_) break;
    it = table_.find(due.key);
    if (it == table_.end() || it->second.id != id || it->second.gen != gen) continue;  // a new event restarted it
    if (!st && rt::IsNotExist(st.error())) {
      table_.erase(it);
      if (ev.Type == model::EventRemove) Send(l, std::move(ev));
      continue;
    }
    if (st && (st->size != size || st->modTime > mtime)) {
      // Still changing.
      it->second.quietAt = rt::SteadyClock::now() + t_.Quiet;
      push(due.key, it->second);
      continue;
    }
    // Settled, or it cannot be examined: the engine gets to see it and its
    // own load reports what is wrong.
    table_.erase(it);
    Send(l, std::move(ev));
  }
}

void FSEventDebouncer::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  stopped_ = true;
  cv_.notify_all();
}

size_t FSEventDebouncer::QueuedDeadlines() {
  std::lock_guard<std::mutex> l(mu_);
  return heap_.size();
}

void FSEventDebouncer::dropBelow(const std::string& key) {
  const std::string prefix = key + "/";
  for (auto it = table_.lower_bound(prefix); it != table_.end() && it->first.starts_with(prefix);) it = table_.erase(it);
}

void FSEventDebouncer::push(const std::string& key, const Entry& e) {
  heap_.push_back(Due{e.next(), key, e.id});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

FSEventDebouncer::Due FSEventDebouncer::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), later);
  Due due = std::move(heap_.back());
  heap_.pop_back();
  // A burst's queue is given back once it has drained.
  if (heap_.empty()) heap_ = {};
  return due;
}

void FSEventDebouncer::Send(std::unique_lock<std::mutex>& l, model::EventInfo ev) {
  l.unlock();
  out_.Send(std::move(ev));  // false once the watch stopped: dropped
  l.lock();
}

namespace {

// Everything one watch shares between its tasks.
struct WatchState {
  std::shared_ptr<FSClient> client;
  std::shared_ptr<model::WatchObject> wo;
  // The notifier's channel, and the elastic buffer behind it that the event
  // loop reads itself (a reader task and a second channel would cost every
  // notification one more hand-over).
  rt::Chan<Notification> intake;
  std::shared_ptr<PipeBuffer> buffer;
  std::unique_ptr<TreeNotifier> notifier;
  FSEventDebouncer debouncer;
  std::atomic<bool> stopped{false};
  // Notifications that could not be examined (no descriptors left, say):
  // fed in again every second until they can be, one per path.
  std::mutex laterMu;
  std::map<std::string, Notification> later;
  rt::Chan<rt::Unit> quit{0};

  WatchState(std::shared_ptr<FSClient> c, std::shared_ptr<model::WatchObject> w, size_t capacity)
      : client(std::move(c)),
        wo(std::move(w)),
        intake(capacity),
        buffer(StartPipeBuffer(intake)),
        debouncer(client->FS, wo->EventInfoChan, client->GetWatchTimings()) {}
};

void EventLoop(const std::shared_ptr<WatchState>& s) {
  while (auto n = s->buffer->Pop()) {
    if (s->stopped.load()) continue;  // drain only
    if (!n->err.ok()) {
      s->wo->ErrorChan.Send(n->err);
      continue;
    }
    if (IsSyncTmpName(rt::path::Base(n->path))) continue;
    std::optional<FileInfo> seen;
    auto ev = notifyEventToEventInfo(s->client, *n, &seen);
    if (!ev) {
      bool first;
      {
        std::lock_guard l(s->laterMu);
        first = s->later.insert_or_assign(n->path, *n).second;
      }
      if (first) s->wo->ErrorChan.Send(ev.error());
      continue;
    }
    if (ev->Path.empty()) continue;
    if (ev->Folder) {
      s->wo->EventInfoChan.Send(std::move(*ev));
      continue;
    }
    s->debouncer.Input(n->path, std::move(*ev), seen);
  }
}

void RetryLoop(const std::shared_ptr<WatchState>& s) {
  for (;;) {
    rt::Select wait;
    wait.Recv(s->quit).After(std::chrono::seconds(1));
    if (wait.Wait() == 0) return;
    // A live patch leaves the folders it read open; a quiet second closes them.
    s->client->FS->ReleaseIdleHandles();
    std::map<std::string, Notification> again;
    {
      std::lock_guard l(s->laterMu);
      again.swap(s->later);
    }
    for (auto& [path, n] : again) {
      if (!s->intake.Send(std::move(n))) return;
    }
  }
}

}  // namespace

rt::Result<std::shared_ptr<model::WatchObject>> FSClient::Watch(const std::string& recursivePath) {
  auto wo = std::make_shared<model::WatchObject>();
  // Buffered: the debouncer's worker goes on with the next settled file
  // while the forwarder takes the last one (a rendezvous would park it for
  // each of the task's own writes during a large sync).
  wo->EventInfoChan = rt::Chan<model::EventInfo>(64);
  wo->ErrorChan = rt::Chan<rt::Error>(0);
  wo->DoneChan = rt::Chan<bool>(0);
  // No ConnectionInfo: a local folder has no connection state.
  auto state = std::make_shared<WatchState>(shared_from_this(), wo, 1000);
  std::string dir = rt::path::Join(RootPath, denormalize(recursivePath));
  auto notifier = TreeNotifier::Start(dir, NotifyAll, state->intake, IsSyncTmpName);
  if (!notifier) {
    state->intake.Close();
    return rt::Unexpected(notifier.error());
  }
  state->notifier = std::move(*notifier);
  // Stop waiter.
  rt::Go([state] {
    state->wo->DoneChan.Recv();
    state->stopped.store(true);
    state->notifier->Stop();
    state->wo->EventInfoChan.Close();
    state->wo->ErrorChan.Close();
    state->intake.Close();
    state->debouncer.Stop();
    state->quit.Close();
  });
  rt::Go([state] { EventLoop(state); });
  rt::Go([state] { RetryLoop(state); });
  rt::Go([state] { state->debouncer.Run(); });
  return wo;
}

}  // namespace tulvo::filesystem

/*
 * Narrows a stream of file events to those lying below a set of root folders. Pipe creates the
 * output and starts a task running start(), which takes one event at a time, lets filter() keep,
 * rewrite or drop it, and passes the kept ones on in arrival order. The done channel is part of
 * both waits, so closing it ends the task whether it is idle or holding an event.
 */
#include "common/sync/filters/selective_roots.h"

#include <optional>

#include "common/log/log.h"
#include "rt/select.h"
#include "rt/sync.h"

namespace tulvo::filters {

namespace {

std::string_view TrimLeadingSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

}  // namespace

SelectiveRootsFilter::SelectiveRootsFilter(const std::vector<std::string>& input) {
  for (const auto& r : input) {
    std::string_view t = TrimLeadingSlashes(r);
    if (!t.empty()) roots.emplace_back(t);
  }
}

std::shared_ptr<SelectiveRootsFilter> NewSelectiveRootsFilter(const std::vector<std::string>& roots) {
  return std::make_shared<SelectiveRootsFilter>(roots);
}

bool SelectiveRootsFilter::isOutside(const std::string& path) const {
  std::string_view p = TrimLeadingSlashes(path);
  for (const auto& r : roots) {
    // With root "docs", "docs/a" passes: it is longer than 4 and has '/' at index 4. "docsX/a"
    // fails on that character, and the size test keeps the index in range for "docs" itself.
    if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return false;
  }
  return true;
}

bool SelectiveRootsFilter::filter(model::EventInfo& ev) const {
  if (ev.Type == model::EventCreate || ev.Type == model::EventRemove || ev.Type == model::EventRename) {
    return !isOutside(ev.Path);
  }
  if (ev.Type != model::EventSureMove) return false;
  if (!ev.MoveSource || !ev.MoveTarget) {
    // Without both ends the move cannot be placed against the roots.
    log::Logger(rt::Background()).Error("Dropping move event without source or target", log::String("path", ev.Path));
    return false;
  }
  const bool sourceOut = isOutside(ev.MoveSource->path());
  const bool targetOut = isOutside(ev.MoveTarget->path());
  if (sourceOut && targetOut) return false;
  if (sourceOut) {
    ev.Type = model::EventCreate;
    ev.Path = ev.MoveTarget->path();
    ev.Etag = ev.MoveTarget->etag();
  } else if (targetOut) {
    ev.Type = model::EventRemove;
    ev.Path = ev.MoveSource->path();
    ev.Etag = ev.MoveSource->etag();
  }
  return true;
}

rt::Chan<model::EventInfo> SelectiveRootsFilter::Pipe(rt::Chan<model::EventInfo> input) {
  in = input;
  out = rt::Chan<model::EventInfo>(0);
  // The task holds its own reference, so the filter outlives the caller's handle. It must
  // therefore be owned by a shared_ptr before Pipe is called.
  auto self = shared_from_this();
  rt::Go([self] { self->start(); });
  return out;
}

void SelectiveRootsFilter::start() {
  for (;;) {
    std::optional<model::EventInfo> ev;
    rt::Select s;
    s.Recv(in, ev).Recv(done);
    // Case 1 is done; an empty ev means the input was closed.
    if (s.Wait() == 1 || !ev) break;
    if (!filter(*ev)) continue;
    // Close also ends a hand-over that the next stage never takes.
    rt::Select send;
    send.Send(out, std::move(*ev)).Recv(done);
    if (send.Wait() == 1) break;
  }
  out.Close();
}

}  // namespace tulvo::filters

// One stage of a watched endpoint's event pipeline for a task limited to some
// folders (its selective roots): passes the events below a root, turns a move
// across the roots' boundary into the creation or removal it amounts to
// inside them, and drops everything else.
//
//   auto roots = filters::NewSelectiveRootsFilter({"docs", "/photos/2020"});
//   auto out = roots->Pipe(in);   // closes out once in is closed (or Close)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/sync/model/events.h"
#include "rt/chan.h"

namespace tulvo::filters {

class SelectiveRootsFilter : public std::enable_shared_from_this<SelectiveRootsFilter> {
 public:
  // Leading "/" characters are cut from every root; roots that are then
  // empty are left out.
  explicit SelectiveRootsFilter(const std::vector<std::string>& roots);
  SelectiveRootsFilter(const SelectiveRootsFilter&) = delete;
  SelectiveRootsFilter& operator=(const SelectiveRootsFilter&) = delete;

  // Stores in, makes the unbuffered output and starts the filtering task.
  rt::Chan<model::EventInfo> Pipe(rt::Chan<model::EventInfo> in);
  rt::Chan<model::EventInfo> GetOutput() const { return out; }
  // Ends the filtering task, which closes its output. Idempotent.
  void Close() { done.Close(); }

  // True when path lies below none of the roots (a root itself is outside).
  bool isOutside(const std::string& path) const;
  // What becomes of one event: false when it is dropped.
  bool filter(model::EventInfo& event) const;
  const std::vector<std::string>& Roots() const { return roots; }

 private:
  void start();

  std::vector<std::string> roots;
  rt::Chan<bool> done{0};
  rt::Chan<model::EventInfo> in;
  rt::Chan<model::EventInfo> out;
};

std::shared_ptr<SelectiveRootsFilter> NewSelectiveRootsFilter(const std::vector<std::string>& roots);

}  // namespace tulvo::filters

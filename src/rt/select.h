// Go's select over channels of any element type:
//
//   std::optional<Event> ev;
//   switch (rt::Select().Recv(events, ev).Done(ctx).After(1s).Wait()) {
//     case 0: ...   // ev holds the value, or nullopt when events closed
//     case 1: ...   // ctx ended
//     case 2: ...   // a second without events
//   }
//
// Cases are numbered in the order they were added. When several are ready one
// is taken at random, except that context cases win over the others, so that a
// deadline beats a timer due at the same time. A case on an absent channel
// never fires; with a Default case, Wait never blocks.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "rt/chan.h"
#include "rt/context.h"
#include "rt/timer.h"

namespace tulvo::rt {

class Select {
 public:
  Select() = default;
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T>
  Select& Recv(const Chan<T>& ch, std::optional<T>& out) {
    return Add(ch.core(), false, &out, false);
  }
  // Receive and drop the value.
  template <class T>
  Select& Recv(const Chan<T>& ch) {
    auto h = std::make_unique<Holder<std::optional<T>>>();
    void* elem = &h->v;
    holders_.push_back(std::move(h));
    return Add(ch.core(), false, elem, false);
  }
  template <class T>
  Select& Send(const Chan<T>& ch, T value) {
    auto h = std::make_unique<Holder<T>>(std::move(value));
    void* elem = &h->v;
    holders_.push_back(std::move(h));
    return Add(ch.core(), true, elem, false);
  }
  Select& Done(const Context& ctx);
  Select& After(Duration d);
  // The same on `clock`.
  Select& After(Duration d, Clock& clock);
  Select& Default();

  // Blocks until a case fires (or takes Default) and returns its number.
  int Wait();
  // Of the case that fired: a receive got a value (not the close), a send was
  // delivered (the channel was not closed).
  bool Ok() const { return ok_; }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder : HolderBase {
    Holder() = default;
    explicit Holder(T x) : v(std::move(x)) {}
    T v;
  };
  struct Case {
    detail::ChanCore* ch;
    bool isSend;
    void* elem;
    bool priority;
  };
  Select& Add(detail::ChanCore* ch, bool isSend, void* elem, bool priority);

  std::vector<Case> cases_;
  std::vector<std::unique_ptr<HolderBase>> holders_;
  std::vector<Chan<Unit>> keepUnit_;
  std::vector<Chan<Time>> keepTime_;
  std::vector<Timer> timers_;
  int default_ = -1;
  bool ok_ = false;
};

// Sleeps for d unless ctx ends first; returns ctx.Err() in that case.
Error SleepCtx(const Context& ctx, Duration d);
Error SleepCtx(const Context& ctx, Duration d, Clock& clock);

}  // namespace tulvo::rt

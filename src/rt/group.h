// Bounded work: a group of at most n workers for tasks handed over one by
// one, and a serial executor for a long-lived task's queue.
//
//   rt::Group g({.workers = 4}, ctx);
//   for (const auto& item : items) {
//     if (!g.Submit([&item](const rt::Context& ctx) { return load(ctx, item); })) break;
//   }
//   if (rt::Error e = g.Wait(); !e.ok()) return e;
//
// Workers start as tasks arrive, are reused while tasks wait, and end when
// none is left, so an idle group holds no thread. Submit waits while the
// group is full (`workers` running and `queue` more waiting); the first task
// that fails, a Stop or the end of the parent context cancels the group's
// context, drops the tasks not yet started and refuses new ones, so a stop
// ends in time even while submitters wait for room. Wait joins and returns
// the first failure.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::rt {

class Group {
 public:
  using Task = std::function<Error(const Context&)>;

  // A queue with no bound: for callers that bound themselves (each waits
  // for its own task, or there are few of them).
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  struct Options {
    size_t workers = 1;
    size_t queue = 0;  // tasks waiting beside the running ones
    // False for tasks that end on their own after the owner goes: the
    // destructor then stops the group without waiting for them, and they
    // must hold whatever they use.
    bool joinOnDestroy = true;
  };

  explicit Group(Options opts, const Context& parent = Background());
  // Stop, then Wait (unless joinOnDestroy is false).
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Hands the task over, waiting while the group is full. False (the task is
  // dropped unrun) once the group stopped. A task must not Submit to its own
  // group (it could wait for itself): it uses TrySubmit.
  template <class F>
  [[nodiscard]] bool Submit(F&& f) {
    return submit(wrap(std::forward<F>(f)), Mode::Wait);
  }
  // Like Submit, but false at once when the group is full.
  template <class F>
  [[nodiscard]] bool TrySubmit(F&& f) {
    return submit(wrap(std::forward<F>(f)), Mode::Try);
  }
  // A task that must run: queued past the bound (its callers bound it), kept
  // in order with the others, never dropped by a stop, and run on the
  // caller's thread once the group stopped and its workers ended.
  template <class F>
  void Post(F&& f) {
    (void)submit(wrap(std::forward<F>(f)), Mode::MustRun);  // a must-run task is never refused
  }

  // Waits until nothing is queued or running and every worker ended; the
  // first task's failure, if any.
  Error Wait();
  // Cancels the group's context and drops the tasks not yet started (on
  // this thread, so what they hold goes now); running tasks see the context
  // end.
  void Stop();

  // Ends when the group stops; what the tasks are given.
  const Context& ctx() const;
  // Tasks handed over by Submit or TrySubmit, waiting or running.
  size_t Pending() const;
  // Most tasks running at once so far.
  size_t PeakRunning() const;

 private:
  enum class Mode { Wait, Try, MustRun };
  struct State;

  template <class F>
  static Task wrap(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_invocable_r_v<Error, Fn&, const Context&>) {
      return Task(std::forward<F>(f));
    } else if constexpr (std::is_invocable_v<Fn&, const Context&>) {
      return [fn = Fn(std::forward<F>(f))](const Context& ctx) mutable {
        fn(ctx);
        return Error();
      };
    } else if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
      return [fn = Fn(std::forward<F>(f))](const Context&) mutable {
        fn();
        return Error();
      };
    } else {
      return [fn = Fn(std::forward<F>(f))](const Context&) mutable -> Error { return fn(); };
    }
  }
  bool submit(Task task, Mode mode);

  const bool join_;
  std::shared_ptr<State> st_;
};

// The queue of one long-lived task (whoever calls Run), for work handed off
// by loops and timers that must never wait: Post only queues, and the jobs
// run one at a time in the order posted.
class Serial {
 public:
  // Queues a job; false (the job is dropped) once closed.
  bool Post(std::function<void()> job);
  // Runs the jobs until closed and every job posted before is done.
  void Run();
  // Closes the queue and waits until what was queued has run: by Run, or
  // here when Run has not started (it then returns at once).
  void CloseAndWait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  bool running_ = false;
};

}  // namespace tulvo::rt

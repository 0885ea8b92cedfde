// The two-way patch of a run: a BidirectionalPatch that, once the processor
// has finished it without errors, runs the snapshot capture the run left
// with it. A failed, interrupted or never processed patch captures nothing,
// so the snapshots keep the state the next run must compare against.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/sync/merger/bidir.h"

namespace tulvo::task {

class runPatch final : public merger::BidirectionalPatch {
 public:
  using merger::BidirectionalPatch::BidirectionalPatch;

  // Runs f in Done when the patch has no errors then; once.
  void OnApplied(std::function<void()> f) {
    std::lock_guard l(applyMu_);
    onApplied_ = std::move(f);
  }
  void Disarm() { OnApplied({}); }
  bool Armed() {
    std::lock_guard l(applyMu_);
    return static_cast<bool>(onApplied_);
  }

  // Runs f in Done, or when Finished is called without Done; once.
  void OnFinished(std::function<void()> f) {
    std::lock_guard l(applyMu_);
    onFinished_ = std::move(f);
  }
  void Finished() {
    std::function<void()> f;
    {
      std::lock_guard l(applyMu_);
      f = std::exchange(onFinished_, {});
    }
    if (f) f();
  }

  void Done(std::any info) override {
    std::function<void()> f;
    {
      std::lock_guard l(applyMu_);
      f = std::exchange(onApplied_, {});
    }
    if (f && !HasErrors().has) f();
    Finished();
    merger::BidirectionalPatch::Done(std::move(info));
  }

 private:
  std::mutex applyMu_;
  std::function<void()> onApplied_;
  std::function<void()> onFinished_;
};

}  // namespace tulvo::task

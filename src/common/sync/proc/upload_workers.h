// The uploads of an endpoint whose writers feed a request that runs while
// the caller writes (the content goes through a pipe): a fixed number of
// workers per endpoint take them in turn, instead of a task per write.
//
//   proc::UploadWorkers uploads(proc::kUploadWorkers);   // a member of the endpoint
//   uploads.Submit([=] { ... the request, reading the pipe ... },
//                  [=](const rt::Error& why) { ... fail the writer ... });
//
// Workers start with the first upload waiting for one and end when none is
// left, so an idle endpoint holds no thread. A caller whose upload still
// waits blocks in its first Write until a worker takes it (its Close never
// waits), so the uploads of more writers than workers run one after the
// other. Uploads still waiting when the workers go are refused with "the
// endpoint is closed".
#pragma once

#include <cstddef>
#include <functional>

#include "rt/error.h"
#include "rt/group.h"

namespace tulvo::proc {

// More than the processor's transfers at once, so that a patch never waits
// for a worker.
inline constexpr size_t kUploadWorkers = 8;

class UploadWorkers {
 public:
  explicit UploadWorkers(size_t workers = kUploadWorkers);
  // Refuses the uploads still waiting; running ones end on their own.
  ~UploadWorkers();
  UploadWorkers(const UploadWorkers&) = delete;
  UploadWorkers& operator=(const UploadWorkers&) = delete;

  // Runs upload on a worker, or refuse when the workers are gone first.
  void Submit(std::function<void()> upload, std::function<void(const rt::Error&)> refuse);

  size_t Workers() const;
  // Most uploads running at once so far.
  size_t PeakRunning() const;

 private:
  const size_t workers_;
  rt::Group group_;
};

}  // namespace tulvo::proc

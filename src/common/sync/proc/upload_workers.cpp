#include "common/sync/proc/upload_workers.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace tulvo::proc {

namespace {

// An upload handed over; refused when it goes unrun (the workers went, or
// the group was stopped before it was taken).
struct Handed {
  std::function<void()> upload;
  std::function<void(const rt::Error&)> refuse;
  Handed(std::function<void()> u, std::function<void(const rt::Error&)> r) : upload(std::move(u)), refuse(std::move(r)) {}
  Handed(const Handed&) = delete;
  Handed& operator=(const Handed&) = delete;
  ~Handed() {
    if (refuse) refuse(rt::Error::New("the endpoint is closed"));
  }
};

}  // namespace

// Running uploads read pipes that their writers, which may outlive the
// endpoint, feed and close: they end on their own.
UploadWorkers::UploadWorkers(size_t workers)
    : workers_(std::max<size_t>(workers, 1)),
      group_({.workers = workers_, .queue = rt::Group::kUnbounded, .joinOnDestroy = false}) {}

UploadWorkers::~UploadWorkers() = default;

void UploadWorkers::Submit(std::function<void()> upload, std::function<void(const rt::Error&)> refuse) {
  auto handed = std::make_shared<Handed>(std::move(upload), std::move(refuse));
  // Refused by Handed itself when the group is gone: it is dropped unrun.
  (void)group_.Submit([handed] {  // a refusal is Handed's to report
    handed->refuse = nullptr;
    handed->upload();
  });
}

size_t UploadWorkers::Workers() const { return workers_; }

size_t UploadWorkers::PeakRunning() const { return group_.PeakRunning(); }

}  // namespace tulvo::proc

// A writer that turns the bytes written through it into progress reports:
// a fraction on each new whole percent, the running byte count, and a
// completion flag once the expected size is reached.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rt/chan.h"
#include "rt/io.h"

namespace tulvo::net {

// Written by one reader at a time. Every send waits until the channel's
// reader takes it (a closed channel just drops it); absent channels are
// skipped.
class ProgressMonitor : public rt::Writer {
 public:
  ProgressMonitor(uint64_t expectedSize, rt::Chan<double> progressChan, rt::Chan<bool> doneChan)
      : expectedSize(expectedSize), progressChan(std::move(progressChan)), doneChan(std::move(doneChan)) {}

  // Counts the bytes and reports; always the full length and no error.
  rt::IOResult Write(std::span<const char> p) override;

  uint64_t ExpectedSize() const { return expectedSize; }
  uint64_t CurrentSize() const { return currentSize; }

  // Receives the running byte count after each write; may stay absent.
  rt::Chan<uint64_t> SizeChan;

 private:
  uint64_t expectedSize = 0;  // 0: no size known, so no progress nor completion
  uint64_t currentSize = 0;
  double currentPg = 0;       // last whole percentage reported
  bool doneSent = false;
  rt::Chan<double> progressChan;
  rt::Chan<bool> doneChan;
};

std::shared_ptr<ProgressMonitor> NewProgressMonitor(uint64_t expectedSize, rt::Chan<double> progressChan,
                                                    rt::Chan<bool> doneChan);

// A reader of an HTTP response body that feeds a ProgressMonitor with every
// byte read; the expected size is the response's content length when above
// 0, else unknown. Closing it closes the body.
std::shared_ptr<rt::ReadCloser> BodyWithProgressMonitor(std::shared_ptr<rt::ReadCloser> body, int64_t contentLength,
                                                        rt::Chan<double> progressChan, rt::Chan<bool> doneChan);

}  // namespace tulvo::net

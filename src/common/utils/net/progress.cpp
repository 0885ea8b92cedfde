/*
 * Counts the bytes of a response body as they are read and reports them over channels.
 * MonitoredBody passes each read to the real body, then hands the bytes received to its
 * ProgressMonitor, which only counts them. Sends happen inside the read, so a slow channel reader
 * slows the download.
 */
#include "common/utils/net/progress.h"

#include <algorithm>

namespace tulvo::net {

rt::IOResult ProgressMonitor::Write(std::span<const char> p) {
  currentSize += p.size();
  if (progressChan && expectedSize > 0) {
    // More bytes than announced do not push the report past 100 %.
    const uint64_t done = std::min(currentSize, expectedSize);
    // The product is taken in 128 bits because done * 100 can exceed 64. Integer division rounds
    // down: 4 of 300 bytes is 1 percent.
    const double pg = static_cast<double>(static_cast<unsigned __int128>(done) * 100 / expectedSize);
    // The whole percent only decides when to send; the value sent is the exact fraction. Nothing
    // is sent below 1 percent, since currentPg starts at 0.
    if (pg != currentPg) progressChan.Send(static_cast<double>(done) / static_cast<double>(expectedSize));
    currentPg = pg;
  }
  if (SizeChan) SizeChan.Send(currentSize);
  // Once, also when a write jumps past the expected size.
  if (doneChan && expectedSize > 0 && currentSize >= expectedSize && !doneSent) {
    doneSent = true;
    doneChan.Send(true);
  }
  return {p.size(), {}};
}

std::shared_ptr<ProgressMonitor> NewProgressMonitor(uint64_t expectedSize, rt::Chan<double> progressChan,
                                                    rt::Chan<bool> doneChan) {
  return std::make_shared<ProgressMonitor>(expectedSize, std::move(progressChan), std::move(doneChan));
}

namespace {

class MonitoredBody final : public rt::ReadCloser {
 public:
  MonitoredBody(std::shared_ptr<rt::ReadCloser> body, std::shared_ptr<ProgressMonitor> monitor)
      : body_(std::move(body)), monitor_(std::move(monitor)) {}

  rt::IOResult Read(std::span<char> p) override {
    rt::IOResult r = body_->Read(p);
    // Bytes are counted even if the same read also returns an error, and the body's result goes
    // back unchanged.
    if (r.n > 0) monitor_->Write(std::span<const char>(p.data(), r.n));
    return r;
  }
  rt::Error Close() override { return body_->Close(); }

 private:
  std::shared_ptr<rt::ReadCloser> body_;
  std::shared_ptr<ProgressMonitor> monitor_;
};

}  // namespace

std::shared_ptr<rt::ReadCloser> BodyWithProgressMonitor(std::shared_ptr<rt::ReadCloser> body, int64_t contentLength,
                                                        rt::Chan<double> progressChan, rt::Chan<bool> doneChan) {
  // A length of -1 cast directly would become a huge expected size, so anything not above 0 turns
  // into 0.
  const uint64_t expected = contentLength > 0 ? static_cast<uint64_t>(contentLength) : 0;
  return std::make_shared<MonitoredBody>(std::move(body),
                                         NewProgressMonitor(expected, std::move(progressChan), std::move(doneChan)));
}

}  // namespace tulvo::net

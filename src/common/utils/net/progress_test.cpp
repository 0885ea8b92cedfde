/*
 * Checks how a progress monitor turns written byte counts into channel reports, first by direct
 * writes and then through a reader that feeds the monitor. The direct tests give their channels
 * enough buffer for the expected reports, so one thread can write first and drain afterwards. The
 * streaming test uses channels without a buffer and therefore needs a second thread that receives
 * while the main one reads.
 */
#include "common/utils/net/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rt/select.h"
#include "tests/testutil/status.h"

namespace tulvo::net {
namespace {

// Takes what is ready without waiting. An empty outer optional ends the loop, and an empty inner
// one holds no value to dereference.
template <class T>
std::vector<T> Drain(const rt::Chan<T>& c) {
  std::vector<T> out;
  while (auto v = c.TryRecv()) {
    if (!*v) break;
    out.push_back(**v);
  }
  return out;
}

// A failed ASSERT leaves only this helper, the calling test goes on.
void WriteBytewise(ProgressMonitor& m, size_t n) {
  const char b = 'x';
  for (size_t i = 0; i < n; ++i) {
    rt::IOResult r = m.Write(std::span<const char>(&b, 1));
    ASSERT_EQ(r.n, 1u);
    ASSERT_OK(r.err);
  }
}

TEST(ProgressMonitor, ReportsOncePerWholePercent) {
  rt::Chan<double> progress(1000);
  rt::Chan<bool> done(10);
  auto m = NewProgressMonitor(200, progress, done);
  WriteBytewise(*m, 1);
  EXPECT_EQ(progress.Len(), 0u);  // 0.5 % is no whole percent yet
  WriteBytewise(*m, 1);
  ASSERT_EQ(progress.Len(), 1u);  // the first report, 1 %, with the second byte
  WriteBytewise(*m, 198);
  // Two of 200 bytes make one percent, so entry i holds (i + 1) / 100, from 0.01 up to 1.00.
  const std::vector<double> got = Drain(progress);
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], static_cast<double>(i + 1) / 100) << i;
  EXPECT_EQ(Drain(done), std::vector<bool>{true});
  EXPECT_EQ(m->CurrentSize(), 200u);
}

TEST(ProgressMonitor, UnknownSizeNeverReports) {
  rt::Chan<double> progress(1000);
  rt::Chan<bool> done(10);
  ProgressMonitor m(0, progress, done);
  m.SizeChan = rt::Chan<uint64_t>(1000);
  WriteBytewise(m, 300);
  EXPECT_EQ(progress.Len(), 0u);
  EXPECT_EQ(done.Len(), 0u);
  // The running count still goes out.
  const std::vector<uint64_t> sizes = Drain(m.SizeChan);
  ASSERT_EQ(sizes.size(), 300u);
  EXPECT_EQ(sizes.front(), 1u);
  EXPECT_EQ(sizes.back(), 300u);
}

TEST(ProgressMonitor, OvershootIsCappedAndCompletesOnce) {
  rt::Chan<double> progress(10);
  rt::Chan<bool> done(10);
  ProgressMonitor m(100, progress, done);
  const std::string chunk(60, 'x');
  m.Write(chunk);
  m.Write(chunk);
  m.Write(chunk);
  m.Write(std::span<const char>());
  // 60 of 100 bytes give 0.6, and 120 are reported as 1.0 rather than 1.2. The third write and the
  // empty one add neither a report nor a completion.
  EXPECT_EQ(Drain(progress), (std::vector<double>{0.6, 1.0}));
  EXPECT_EQ(Drain(done), std::vector<bool>{true});
}

TEST(ProgressMonitor, AbsentChannelsAreSkipped) {
  ProgressMonitor m(10, rt::Chan<double>(), rt::Chan<bool>());
  WriteBytewise(m, 20);  // would block for ever on an absent channel
  EXPECT_EQ(m.CurrentSize(), 20u);
}

TEST(BodyWithProgressMonitor, FeedsEveryByteReadAndWaitsForTheReceiver) {
  const std::string payload(1000, 'p');
  rt::Chan<double> progress(0);  // each report waits for the receiver
  rt::Chan<bool> done(0);
  auto body = std::make_shared<rt::NopCloser>(std::make_shared<rt::StringReader>(payload));
  auto reader = BodyWithProgressMonitor(body, static_cast<int64_t>(payload.size()), progress, done);

  std::vector<double> reports;
  bool completed = false;
  // With no buffer, a report sent during Read needs another thread to take it. The vector and the
  // flag need no lock because the main thread looks at them only after join.
  std::thread receiver([&] {
    for (;;) {
      std::optional<double> p;
      std::optional<bool> d;
      rt::Select sel;
      sel.Recv(progress, p).Recv(done, d);
      // Wait returns the index of the case that fired, in the order they were added: 0 is
      // progress, the other is done.
      if (sel.Wait() == 0) {
        if (!p) return;
        reports.push_back(*p);
      } else {
        completed = d.value_or(false);
        return;
      }
    }
  });
  // Small reads so that several percentages are crossed.
  std::string got;
  char buf[7];
  for (;;) {
    rt::IOResult r = reader->Read(buf);
    // Bytes are kept before the error is looked at, so data that arrives together with the end
    // would still count.
    got.append(buf, r.n);
    if (!r.err.ok()) {
      EXPECT_TRUE(r.err.Is(rt::ErrEOF()));
      break;
    }
  }
  receiver.join();
  EXPECT_EQ(got, payload);
  EXPECT_TRUE(completed);
  ASSERT_FALSE(reports.empty());
  EXPECT_DOUBLE_EQ(reports.back(), 1.0);
  // A read of at most 7 of 1000 bytes moves at most 0.7 %, so some reads cross no whole percent.
  // Strictly rising values show that none is reported twice.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1], reports[i]);
  EXPECT_OK(reader->Close());
}

TEST(BodyWithProgressMonitor, UnknownContentLength) {
  rt::Chan<double> progress(1000);
  rt::Chan<bool> done(10);
  // Both lengths mean "unknown". The rounds share the channels, so the checks after the loop cover
  // both.
  for (int64_t length : {-1, 0}) {
    auto body = std::make_shared<rt::NopCloser>(std::make_shared<rt::StringReader>(std::string(500, 'q')));
    auto reader = BodyWithProgressMonitor(body, length, progress, done);
    rt::ReadAllResult all = rt::ReadAll(*reader);
    EXPECT_OK(all.err);
    EXPECT_EQ(all.data.size(), 500u);
  }
  EXPECT_EQ(progress.Len(), 0u);
  EXPECT_EQ(done.Len(), 0u);
}

}  // namespace
}  // namespace tulvo::net

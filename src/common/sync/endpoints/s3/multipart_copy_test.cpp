/*
 * Checks the part arithmetic on its own, then runs the copy against an in-memory store whose
 * multipart core can be slowed or told to fail. The store's counters show how many parts ran at
 * once, how many were started and whether the upload was completed or aborted. Sources are
 * described by their size alone.
 */
#include <gtest/gtest.h>

#include "common/sync/endpoints/s3/memory_s3.h"
#include "common/sync/endpoints/s3/mockable.h"

namespace tulvo::s3 {
namespace {

using testing::MemoryS3;
constexpr int64_t MiB = int64_t{1} << 20;
constexpr int64_t GiB = int64_t{1} << 30;

TEST(S3MultipartCopy, PartPlans) {
  // The first row has one byte over 80 full parts. The 1024 GiB row is the one that needs a larger
  // part: 64 MiB parts would number 16384.
  struct Case {
    int64_t size, partSize, count, last;
  } cases[] = {
      {5 * GiB + 1, 64 * MiB, 81, 1},
      {6 * GiB, 64 * MiB, 96, 64 * MiB},
      {128 * MiB, 64 * MiB, 2, 64 * MiB},
      {1024 * GiB, 128 * MiB, 8192, 128 * MiB},
      {1, 64 * MiB, 1, 1},
  };
  for (const auto& k : cases) {
    auto p = PlanCopyParts(k.size);
    EXPECT_EQ(p.partSize, k.partSize) << k.size;
    EXPECT_EQ(p.partCount, k.count) << k.size;
    EXPECT_EQ(p.lastPartSize, k.last) << k.size;
    EXPECT_LE(p.partCount, 10000);
  }
}

// Never ends and counts the bytes asked for, leaving the buffer unfilled. The total matches the
// object's size only if no read asks beyond the part it reports.
struct CountingReader final : rt::Reader {
  int64_t total = 0;
  rt::IOResult Read(std::span<char> p) override {
    total += static_cast<int64_t>(p.size());
    return {p.size(), {}};
  }
};

TEST(S3MultipartCopy, AtMost15PartsInFlightAndPartsCompletedInOrder) {
  MemoryS3 mem;
  auto core = mem.core();
  // Slow parts overlap, which the check for a peak above 1 relies on.
  core->slowParts = true;
  s3client::ObjectInfo src;
  src.Size = 100 * 64 * MiB;
  auto progress = std::make_shared<CountingReader>();
  std::map<std::string, std::string> meta{{"X-Amz-Meta-Dovra-Node-Uuid", "u"}, {"Content-Type", "text/x"},
                                          {"X-Amz-Metadata-Directive", "REPLACE"}};
  ASSERT_TRUE(CopyObjectMultipart(rt::Background(), *core, src, "b", "s", "b", "d", &meta, progress).ok());
  EXPECT_LE(core->peak, 15);
  EXPECT_GT(core->peak, 1) << "parts run in parallel";
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i + 1;
  EXPECT_EQ(core->completedOrder, want);
  EXPECT_EQ(progress->total, src.Size);
  // The three entries are split up: the uuid stays metadata, the content type becomes an option
  // and the directive is dropped.
  EXPECT_EQ(core->initiateMeta, (std::map<std::string, std::string>{{"X-Amz-Meta-Dovra-Node-Uuid", "u"}}));
  EXPECT_EQ(core->initiateContentType, "text/x");
  EXPECT_EQ(mem.Get("d").Size(), src.Size);
  EXPECT_EQ(core->aborts, 0);
}

TEST(S3MultipartCopy, FailuresAbortTheUpload) {
  {
    MemoryS3 mem;
    auto core = mem.core();
    // With 200 parts and at most 15 in flight, plenty remain unstarted when part 3 fails.
    core->failParts = {3};
    core->slowParts = true;  // the other parts take long enough for the failure to be seen before they all ran
    s3client::ObjectInfo src;
    src.Size = 200 * 64 * MiB;
    auto err = CopyObjectMultipart(rt::Background(), *core, src, "b", "s", "b", "d", nullptr, nullptr);
    EXPECT_EQ(err.Message(), "part 3 of s failed");
    EXPECT_EQ(core->aborts, 1);
    EXPECT_EQ(core->completes, 0);
    EXPECT_LT(core->partCopies, 200) << "parts not started are skipped";
    EXPECT_FALSE(mem.Has("d"));
  }
  {
    MemoryS3 mem;
    auto core = mem.core();
    core->failComplete = true;
    s3client::ObjectInfo src;
    src.Size = 3 * 64 * MiB;
    // The caller sees the completion's error, even though an abort follows it.
    EXPECT_EQ(CopyObjectMultipart(rt::Background(), *core, src, "b", "s", "b", "d", nullptr, nullptr).Message(), "completion refused");
    EXPECT_EQ(core->aborts, 1) << "a failed completion aborts the upload";
  }
}

}  // namespace
}  // namespace tulvo::s3

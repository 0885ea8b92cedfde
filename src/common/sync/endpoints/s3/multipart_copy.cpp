/*
 * Copies an object inside S3 by splitting the source into byte ranges and having the server copy
 * each range as one part of a multipart upload. The plan fixes part size and count first; then a
 * group of workers draws part indexes from a shared counter and collects the finished parts under
 * one mutex. After all workers have ended, the upload is either completed with the parts in number
 * order or aborted, and the first error recorded is what the caller gets.
 */
#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/log/log.h"
#include "common/sync/endpoints/s3/mockable.h"
#include "rt/sync.h"
#include "rt/text.h"

namespace tulvo::s3 {

namespace {
constexpr int64_t kCopyPartUnit = int64_t{64} << 20;
constexpr size_t kCopyPartsInFlight = 15;

// Reports every byte as written, so that CopyN keeps reading until it has the full length.
class DiscardWriter final : public rt::Writer {
 public:
  rt::IOResult Write(std::span<const char> p) override { return {p.size(), {}}; }
};
}  // namespace

CopyPartPlan PlanCopyParts(int64_t size) {
  CopyPartPlan p;
  // The plan stays all zero, without any part; CopyObjectMultipart refuses such sizes before it
  // plans.
  if (size <= 0) return p;
  // For 1024 GiB, a ten-thousandth is about 1.64 units, rounded up to 2, which gives parts of 128
  // MiB and a count of 8192. Small sizes round to 0, and the max below lifts them to one unit,
  // which also keeps the divisor from being zero.
  const double perPart = std::ceil(static_cast<double>(size / 10000) / static_cast<double>(kCopyPartUnit));
  p.partSize = std::max<int64_t>(1, static_cast<int64_t>(perPart)) * kCopyPartUnit;
  // Division rounded up: 5 GiB + 1 byte gives 81 parts, the last of 1 byte. An exact multiple ends
  // in a full part, not an empty one.
  p.partCount = (size + p.partSize - 1) / p.partSize;
  p.lastPartSize = size - p.partSize * (p.partCount - 1);
  return p;
}

rt::Error CopyObjectMultipart(const rt::Context& ctx, MultipartCore& core, const s3client::ObjectInfo& src,
                              const std::string& srcBucket, const std::string& srcKey, const std::string& dstBucket,
                              const std::string& dstKey, const std::map<std::string, std::string>* metadata,
                              const std::shared_ptr<rt::Reader>& progress) {
  auto logger = log::Logger(ctx);
  logger.Debug("Entering MultipartUpload for COPY");
  if (src.Size <= 0) return rt::Errorf("cannot copy {} in parts: its size is {}", srcKey, src.Size);

  s3client::PutObjectOptions opts;
  if (metadata) {
    for (const auto& [k, v] : *metadata) {
      if (rt::EqualFold(k, "Content-Type")) {
        opts.ContentType = v;
      } else if (!rt::EqualFold(k, "X-Amz-Metadata-Directive")) {  // a new upload has no metadata to replace
        opts.UserMetadata[k] = v;
      }
    }
  }
  // Nothing exists to abort if this fails, so the error is returned directly.
  auto uploadID = core.NewMultipartUpload(ctx, dstBucket, dstKey, opts);
  if (!uploadID) {
    logger.Error("New Multipart Error", log::Err(uploadID.error()));
    return uploadID.error();
  }

  const CopyPartPlan plan = PlanCopyParts(src.Size);
  std::mutex mu;  // guards recorded, parts and the progress reader
  rt::Error recorded;
  std::vector<s3client::CompletePart> parts;
  parts.reserve(static_cast<size_t>(plan.partCount));

  // A fixed set of copiers takes the parts in index order: at most 15 part
  // copies are in flight, and none starts once one failed.
  std::atomic<int64_t> next{0};
  const size_t workers = static_cast<size_t>(std::min<int64_t>(kCopyPartsInFlight, plan.partCount));
  rt::WaitGroup wg;
  for (size_t w = 0; w < workers; ++w) {
    // The workers use this function's locals by reference, so it must not return before wg.Wait().
    wg.Go([&] {
      for (int64_t i; (i = next.fetch_add(1)) < plan.partCount;) {
        {
          std::lock_guard<std::mutex> l(mu);
          if (!recorded.ok()) return;
        }
        const int64_t offset = plan.partSize * i;
        const int64_t length = i == plan.partCount - 1 ? plan.lastPartSize : plan.partSize;
        logger.Debug("COPY PART", log::Int64("part", i), log::Int64("offset", offset), log::Int64("length", length));
        // Runs without the mutex, or the parts would be copied one after another. Part numbers
        // start at 1, indexes at 0.
        auto part = core.CopyObjectPart(ctx, srcBucket, srcKey, dstBucket, dstKey, *uploadID, static_cast<int>(i + 1), offset,
                                        length, {});
        std::lock_guard<std::mutex> l(mu);
        if (!part) {
          logger.Error("CopyObjectPart Error - other parts will be ignored", log::Err(part.error()));
          if (recorded.ok()) recorded = part.error();
          return;
        }
        if (progress) {
          DiscardWriter discard;
          (void)rt::CopyN(discard, *progress, length);  // the receiver's own errors never fail a copy
        }
        parts.push_back(*part);
      }
    });
  }
  wg.Wait();

  // The abort comes after the wait because a part still being copied could outlast it. No lock is
  // needed any more.
  if (!recorded.ok()) {
    (void)core.AbortMultipartUpload(ctx, dstBucket, dstKey, *uploadID);  // the copy's own failure is returned
    return recorded;
  }
  // Workers finish in any order, but S3 wants the list in ascending part numbers.
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.PartNumber < b.PartNumber; });
  logger.Debug("Finishing Multipart");
  if (rt::Error err = core.CompleteMultipartUpload(ctx, dstBucket, dstKey, *uploadID, parts); !err.ok()) {
    logger.Error("CompleteMultipart Error", log::Err(err));
    // Parts left behind are billed storage the user never sees.
    if (rt::Error ab = core.AbortMultipartUpload(ctx, dstBucket, dstKey, *uploadID); !ab.ok()) {
      logger.Error("Cannot abort the multipart copy after its failed completion", log::Err(ab));
    }
    return err;
  }
  return {};
}

}  // namespace tulvo::s3

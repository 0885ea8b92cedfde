#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

}  // namespace

void sortCompletedParts(std::vector<CompletePart>& parts) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const CompletePart& a, const CompletePart& b) { return a.PartNumber < b.PartNumber; });
}

std::pair<InitiateMultipartUploadResult, rt::Error> Client::initiateMultipartUpload(const rt::Context& ctx,
                                                                                   const std::string& bucketName,
                                                                                   const std::string& objectName,
                                                                                   const PutObjectOptions& opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {{}, e};
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.queryValues.Set("uploads", "");
  md.customHeader = opts.Header();
  auto r = executeMethod(ctx, "POST", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) return {{}, r.err};
  if (!r.resp) return {{}, ErrInvalidArgument("Response is empty.")};
  if (r.resp->StatusCode != 200) return {{}, httpRespToErrorResponse(r.resp.get(), bucketName, objectName)};
  InitiateMultipartUploadResult out;
  if (!r.resp->Body) return {out, rt::ErrEOF()};
  auto err = xmlDecoder(*r.resp->Body, "", [&](pugi::xml_node n) {
    out.Bucket = xmlChildText(n, "Bucket");
    out.Key = xmlChildText(n, "Key");
    out.UploadID = xmlChildText(n, "UploadId");
    return rt::Error();
  });
  return {out, err};
}

rt::Result<std::string> Client::newUploadID(const rt::Context& ctx, const std::string& bucketName,
                                            const std::string& objectName, const PutObjectOptions& opts) {
  auto [res, err] = initiateMultipartUpload(ctx, bucketName, objectName, opts);
  if (!err.ok()) return rt::Unexpected(err);
  return res.UploadID;
}

rt::Result<ObjectPart> Client::uploadPart(const rt::Context& ctx, const std::string& bucketName,
                                          const std::string& objectName, const std::string& uploadID,
                                          std::shared_ptr<rt::Reader> reader, int partNumber,
                                          const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                                          std::shared_ptr<encrypt::ServerSide> sse) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return rt::Unexpected(e);
  if (size > maxPartSize) return rt::Unexpected(ErrEntityTooLarge(size, maxPartSize, bucketName, objectName));
  if (size < 0) return rt::Unexpected(ErrEntityTooSmall(size, bucketName, objectName));
  if (partNumber <= 0) return rt::Unexpected(ErrInvalidArgument("Part number cannot be negative or equal to zero."));
  if (uploadID.empty()) return rt::Unexpected(ErrInvalidArgument("UploadID cannot be empty."));
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.queryValues.Set("partNumber", std::to_string(partNumber));
  md.queryValues.Set("uploadId", uploadID);
  if (sse && sse->Type() == encrypt::kSSEC) sse->Marshal(md.customHeader);
  md.contentBody = std::move(reader);
  md.contentLength = size;
  md.contentMD5Base64 = md5Base64;
  md.contentSHA256Hex = sha256Hex;
  auto r = executeMethod(ctx, "PUT", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) return rt::Unexpected(r.err);
  if (!r.resp) return rt::Unexpected(ErrInvalidArgument("Response is empty."));
  if (r.resp->StatusCode != 200) return rt::Unexpected(httpRespToErrorResponse(r.resp.get(), bucketName, objectName));
  ObjectPart p;
  p.PartNumber = partNumber;
  p.Size = size;
  p.ETag = trimEtag(r.resp->Header.Get("ETag"));
  return p;
}

std::pair<CompleteMultipartUploadResult, rt::Error> Client::completeMultipartUpload(
    const rt::Context& ctx, const std::string& bucketName, const std::string& objectName,
    const std::string& uploadID, const struct CompleteMultipartUpload& complete) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {{}, e};
  std::string doc = fmt::format("<CompleteMultipartUpload xmlns=\"{}\">", kS3Namespace);
  for (const auto& p : complete.Parts) {
    doc += fmt::format("<Part xmlns=\"{}\"><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", kS3Namespace,
                       p.PartNumber, xmlEscape(p.ETag));
  }
  doc += "</CompleteMultipartUpload>";
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.queryValues.Set("uploadId", uploadID);
  md.contentLength = static_cast<int64_t>(doc.size());
  md.contentSHA256Hex = sum256Hex(doc);
  md.contentBody = std::make_shared<rt::StringReader>(std::move(doc));
  auto r = executeMethod(ctx, "POST", std::move(md));
  ResponseReleaser release{r.resp};
  if (!r.err.ok()) return {{}, r.err};
  if (!r.resp) return {{}, ErrInvalidArgument("Response is empty.")};
  if (r.resp->StatusCode != 200) return {{}, httpRespToErrorResponse(r.resp.get(), bucketName, objectName)};
  auto all = r.resp->Body ? readBodyAtMost(*r.resp->Body) : rt::ReadAllResult{};
  if (!all.err.ok()) return {{}, all.err};
  CompleteMultipartUploadResult out;
  rt::StringReader first(all.data);
  auto err = xmlDecoder(first, "", [&](pugi::xml_node n) {
    out.Location = xmlChildText(n, "Location");
    out.Bucket = xmlChildText(n, "Bucket");
    out.Key = xmlChildText(n, "Key");
    out.ETag = xmlChildText(n, "ETag");
    return rt::Error();
  });
  if (!err.ok()) return {out, err};
  if (!out.Bucket.empty()) return {out, {}};
  ErrorResponse er;
  rt::StringReader second(all.data);
  auto eerr = decodeErrorXML(second, &er);
  if (!eerr.ok()) return {out, eerr};
  return {out, NewErrorResponse(std::move(er))};
}

}  // namespace tulvo::s3client

// ---- the upload strategies ----

namespace tulvo::s3client {
namespace {

// Holds a part read from a stream. It grows in fixed chunks as bytes arrive,
// so a small upload of unknown size never holds a whole part size, and it
// never copies itself to grow (no second part-sized block at any moment).
class partBuffer {
 public:
  static constexpr size_t kChunk = size_t{1} << 20;

  // Reads until limit bytes are held or the input ends; ErrEOF() when it
  // ended, another error when a read failed.
  rt::IOResult Fill(rt::Reader& r, int64_t limit) {
    size_ = 0;
    while (size_ < limit) {
      size_t chunk = static_cast<size_t>(size_ / static_cast<int64_t>(kChunk));
      size_t off = static_cast<size_t>(size_ % static_cast<int64_t>(kChunk));
      if (chunk == chunks_.size()) chunks_.push_back(std::make_unique<char[]>(kChunk));
      size_t want = std::min<int64_t>(static_cast<int64_t>(kChunk - off), limit - size_);
      auto got = r.Read(std::span<char>(chunks_[chunk].get() + off, want));
      size_ += static_cast<int64_t>(got.n);
      if (!got.err.ok()) return {static_cast<size_t>(size_), got.err};
    }
    return {static_cast<size_t>(size_), {}};
  }
  int64_t Size() const { return size_; }
  size_t CopyOut(int64_t at, std::span<char> p) const {
    size_t done = 0;
    while (done < p.size() && at < size_) {
      size_t chunk = static_cast<size_t>(at / static_cast<int64_t>(kChunk));
      size_t off = static_cast<size_t>(at % static_cast<int64_t>(kChunk));
      size_t n = std::min<int64_t>({static_cast<int64_t>(kChunk - off), size_ - at,
                                    static_cast<int64_t>(p.size() - done)});
      std::memcpy(p.data() + done, chunks_[chunk].get() + off, n);
      done += n;
      at += static_cast<int64_t>(n);
    }
    return done;
  }

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  int64_t size_ = 0;
};

// The bytes a partBuffer holds, rewindable so that the request layer may
// send them again.
class partBufferReader final : public rt::ReadSeeker {
 public:
  explicit partBufferReader(std::shared_ptr<const partBuffer> b) : b_(std::move(b)) {}
  rt::IOResult Read(std::span<char> p) override {
    if (p.empty()) return {};
    size_t n = b_->CopyOut(off_, p);
    off_ += static_cast<int64_t>(n);
    if (n == 0) return {0, rt::ErrEOF()};
    return {n, {}};
  }
  rt::Result<int64_t> Seek(int64_t offset, rt::Whence whence) override {
    int64_t base = whence == rt::SeekStart ? 0 : whence == rt::SeekCurrent ? off_ : b_->Size();
    if (base + offset < 0) return rt::Unexpected(rt::Error::New("Seek: invalid offset"));
    off_ = base + offset;
    return off_;
  }

 private:
  std::shared_ptr<const partBuffer> b_;
  int64_t off_ = 0;
};

// Hides every capability but Read, so that the request layer sends the body
// once and never "rewinds" a stream whose bytes are gone.
class oneShotReader final : public rt::Reader {
 public:
  explicit oneShotReader(std::shared_ptr<rt::Reader> r) : r_(std::move(r)) {}
  rt::IOResult Read(std::span<char> p) override { return r_->Read(p); }

 private:
  std::shared_ptr<rt::Reader> r_;
};

bool isMultipartRefused(const rt::Error& err) {
  auto er = ToErrorResponse(err);
  return er.Code == "AccessDenied" && rt::Contains(er.Message, "Access Denied");
}

// Aborts run even when the caller's context ended (that is often why the
// upload failed), but never wait long on a peer that is gone.
constexpr auto kAbortTimeout = std::chrono::seconds(30);

std::vector<CompletePart> completionList(const std::map<int, ObjectPart>& parts) {
  std::vector<CompletePart> out;
  out.reserve(parts.size());
  for (const auto& [n, p] : parts) out.push_back({p.PartNumber, p.ETag});
  sortCompletedParts(out);
  return out;
}

}  // namespace

// A part body read from a stream: sent once, never rewound.
std::shared_ptr<rt::Reader> streamBody(std::shared_ptr<rt::Reader> source, const std::shared_ptr<rt::Reader>& progress) {
  return std::make_shared<oneShotReader>(newHook(std::move(source), progress));
}

void Client::abortUpload(const rt::Context& ctx, const std::string& bucketName, const std::string& objectName,
                         const std::string& uploadID) {
  auto bounded = rt::WithTimeout(rt::WithoutCancel(ctx), kAbortTimeout);
  // The upload already failed with its own error, which is what the caller
  // needs; a failed abort only leaves parts for the removal of incomplete
  // uploads to collect.
  (void)abortMultipartUpload(bounded.ctx, bucketName, objectName, uploadID);  // the upload's own failure is returned
  bounded.cancel();
}

Client::MultipartOutcome Client::finishMultipart(const rt::Context& ctx, const std::string& bucketName,
                                                 const std::string& objectName, const std::string& uploadID,
                                                 const std::map<int, ObjectPart>& parts, int64_t n) {
  struct CompleteMultipartUpload complete;
  complete.Parts = completionList(parts);
  auto [res, err] = completeMultipartUpload(ctx, bucketName, objectName, uploadID, complete);
  if (!err.ok()) {
    abortUpload(ctx, bucketName, objectName, uploadID);
    return {n, err, true};
  }
  return {n, {}, true};
}

Client::MultipartOutcome Client::uploadBuffered(const rt::Context& ctx, const std::string& bucketName,
                                                const std::string& objectName, const std::shared_ptr<rt::Reader>& reader,
                                                const PutObjectOptions& opts, const MultipartPlan& plan,
                                                bool emptyFirstPart) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {0, e, false};
  auto id = newUploadID(ctx, bucketName, objectName, opts);
  if (!id) return {0, id.error(), false};
  auto fail = [&](int64_t n, rt::Error err) {
    abortUpload(ctx, bucketName, objectName, *id);
    return MultipartOutcome{n, std::move(err), true};
  };
  MultipartOutcome out;
  {
    auto buf = std::make_shared<partBuffer>();
    std::map<int, ObjectPart> parts;
    int64_t total = 0;
    bool ended = false;
    for (int64_t pn = 1; !ended; ++pn) {
      auto got = buf->Fill(*reader, plan.partSize);
      if (!got.err.ok() && got.err != rt::ErrEOF()) return fail(0, got.err);
      ended = !got.err.ok();
      if (got.n == 0 && ended && !(pn == 1 && emptyFirstPart)) break;
      total += buf->Size();
      // Input past what one upload can hold is refused, never cut off.
      if (total > plan.maxSize || pn > plan.totalPartsCount) {
        return fail(0, ErrEntityTooLarge(total, plan.maxSize, bucketName, objectName));
      }
      auto body = newHook(std::make_shared<partBufferReader>(buf), opts.Progress);
      auto part = uploadPart(ctx, bucketName, objectName, *id, std::move(body), static_cast<int>(pn), "", "",
                             buf->Size(), opts.ServerSideEncryption);
      if (!part) return fail(total - buf->Size(), part.error());
      parts[part->PartNumber] = *part;
    }
    out = finishMultipart(ctx, bucketName, objectName, *id, parts, total);
  }
  ::malloc_trim(0);  // a part-sized buffer is gone: hand its pages back
  return out;
}

Client::MultipartOutcome Client::uploadFromReadAt(const rt::Context& ctx, const std::string& bucketName,
                                                  const std::string& objectName,
                                                  const std::shared_ptr<rt::ReaderAt>& reader,
                                                  const PutObjectOptions& opts, const MultipartPlan& plan) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {0, e, false};
  auto id = newUploadID(ctx, bucketName, objectName, opts);
  if (!id) return {0, id.error(), false};

  // A fixed pool takes part numbers in order until they run out or one
  // fails; the parts' own context lets an early return stop those in flight.
  auto partsCtx = rt::WithCancel(ctx);
  struct uploadedPartRes {
    rt::Error Error;
    int PartNum = 0;
    int64_t Size = 0;
    ObjectPart Part;
  };
  std::mutex mu;
  std::condition_variable cv;
  int64_t next = 1;
  bool stop = false;
  std::vector<uploadedPartRes> results;
  auto work = [&] {
    for (;;) {
      int64_t pn = 0;
      {
        std::lock_guard lk(mu);
        if (stop || next > plan.totalPartsCount) return;
        pn = next++;
      }
      int64_t len = pn == plan.totalPartsCount ? plan.lastPartSize : plan.partSize;
      int64_t offset = (pn - 1) * plan.partSize;
      auto body = newHook(std::make_shared<SectionReader>(reader, offset, len), opts.Progress);
      auto part = uploadPart(partsCtx.ctx, bucketName, objectName, *id, std::move(body), static_cast<int>(pn), "",
                             "", len, opts.ServerSideEncryption);
      {
        std::lock_guard lk(mu);
        if (part) {
          results.push_back({{}, static_cast<int>(pn), len, *part});
        } else {
          results.push_back({part.error(), static_cast<int>(pn), len, {}});
          stop = true;
        }
      }
      cv.notify_all();
      if (!part) return;
    }
  };
  int64_t workers = std::min<int64_t>(opts.getNumThreads(), plan.totalPartsCount);
  std::vector<std::jthread> pool;
  pool.reserve(static_cast<size_t>(workers));
  for (int64_t i = 0; i < workers; ++i) pool.emplace_back(work);

  std::map<int, ObjectPart> parts;
  int64_t n = 0;
  rt::Error err;
  for (size_t taken = 0; taken < static_cast<size_t>(plan.totalPartsCount); ++taken) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return results.size() > taken; });
    const auto& r = results[taken];
    if (!r.Error.ok()) {
      err = r.Error;
      break;
    }
    n += r.Size;
    parts[r.PartNum] = r.Part;
  }
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  if (!err.ok()) partsCtx.cancel();
  pool.clear();  // joins: no worker touches the reader or the options after this
  partsCtx.cancel();
  if (!err.ok()) {
    abortUpload(ctx, bucketName, objectName, *id);
    return {n, err, true};
  }
  return finishMultipart(ctx, bucketName, objectName, *id, parts, n);
}

Client::MultipartOutcome Client::uploadStreamed(const rt::Context& ctx, const std::string& bucketName,
                                                const std::string& objectName, const std::shared_ptr<rt::Reader>& reader,
                                                const PutObjectOptions& opts, const MultipartPlan& plan) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {0, e, false};
  auto id = newUploadID(ctx, bucketName, objectName, opts);
  if (!id) return {0, id.error(), false};
  std::map<int, ObjectPart> parts;
  int64_t n = 0;
  for (int64_t pn = 1; pn <= plan.totalPartsCount; ++pn) {
    int64_t len = pn == plan.totalPartsCount ? plan.lastPartSize : plan.partSize;
    auto body = streamBody(std::make_shared<rt::LimitedReader>(reader, len), opts.Progress);
    auto part = uploadPart(ctx, bucketName, objectName, *id, std::move(body), static_cast<int>(pn), "", "", len,
                           opts.ServerSideEncryption);
    if (!part) {
      abortUpload(ctx, bucketName, objectName, *id);
      return {n, part.error(), true};
    }
    parts[part->PartNumber] = *part;
    n += len;
  }
  return finishMultipart(ctx, bucketName, objectName, *id, parts, n);
}

// ---- the strategies as the upload entry chooses them ----

namespace {

rt::Result<Client::MultipartPlan> planFor(int64_t size) {
  auto p = optimalPartInfo(size);
  if (!p) return rt::Unexpected(p.error());
  return Client::MultipartPlan{p->totalPartsCount, p->partSize, p->lastPartSize, maxMultipartPutObjectSize};
}

}  // namespace

Client::MultipartOutcome Client::bufferedUnknownSize(const rt::Context& ctx, const std::string& bucketName,
                                                     const std::string& objectName,
                                                     const std::shared_ptr<rt::Reader>& reader,
                                                     const PutObjectOptions& opts, bool emptyFirstPart) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {0, e, false};
  auto plan = planFor(-1);
  if (!plan) return {0, plan.error(), false};
  return uploadBuffered(ctx, bucketName, objectName, reader, opts, *plan, emptyFirstPart);
}

UploadResult Client::putObjectMultipartNoStream(const rt::Context& ctx, const std::string& bucketName,
                                                const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                                const PutObjectOptions& opts) {
  auto r = bufferedUnknownSize(ctx, bucketName, objectName, reader, opts, false);
  return {r.n, r.err};
}

UploadResult Client::putObjectMultipartStreamNoLength(const rt::Context& ctx, const std::string& bucketName,
                                                      const std::string& objectName,
                                                      std::shared_ptr<rt::Reader> reader,
                                                      const PutObjectOptions& opts) {
  auto r = bufferedUnknownSize(ctx, bucketName, objectName, reader, opts, true);
  return {r.n, r.err};
}

UploadResult Client::putObjectMultipartStreamFromReadAt(const rt::Context& ctx, const std::string& bucketName,
                                                        const std::string& objectName,
                                                        std::shared_ptr<rt::ReaderAt> reader, int64_t size,
                                                        const PutObjectOptions& opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {0, e};
  auto plan = planFor(size);
  if (!plan) return {0, plan.error()};
  auto r = uploadFromReadAt(ctx, bucketName, objectName, reader, opts, *plan);
  return {r.n, r.err};
}

UploadResult Client::putObjectMultipartStreamNoChecksum(const rt::Context& ctx, const std::string& bucketName,
                                                        const std::string& objectName,
                                                        std::shared_ptr<rt::Reader> reader, int64_t size,
                                                        const PutObjectOptions& opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {0, e};
  auto plan = planFor(size);
  if (!plan) return {0, plan.error()};
  auto r = uploadStreamed(ctx, bucketName, objectName, reader, opts, *plan);
  return {r.n, r.err};
}

UploadResult Client::multipartOrSingle(const rt::Context& ctx, const std::string& bucketName,
                                       const std::string& objectName, const std::shared_ptr<rt::Reader>& reader,
                                       int64_t size, const PutObjectOptions& opts, const MultipartOutcome& r) {
  // Only a refused start means the service takes no multipart uploads: an
  // upload that started and was then denied met a real refusal, and the
  // reader is no longer where the caller handed it over.
  if (r.err.ok() || r.started || !isMultipartRefused(r.err)) return {r.n, r.err};
  if (size > maxSinglePutObjectSize) {
    return {0, ErrEntityTooLarge(size, maxSinglePutObjectSize, bucketName, objectName)};
  }
  if (size < 0) return {0, r.err};  // one request needs a known size
  return putObjectNoChecksum(ctx, bucketName, objectName, reader, size, opts);
}

UploadResult Client::putObjectMultipart(const rt::Context& ctx, const std::string& bucketName,
                                        const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                        int64_t size, const PutObjectOptions& opts) {
  auto r = bufferedUnknownSize(ctx, bucketName, objectName, reader, opts, false);
  return multipartOrSingle(ctx, bucketName, objectName, reader, size, opts, r);
}

UploadResult Client::putObjectMultipartStream(const rt::Context& ctx, const std::string& bucketName,
                                              const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                              int64_t size, const PutObjectOptions& opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {0, e};
  auto plan = planFor(size);
  if (!plan) return {0, plan.error()};
  MultipartOutcome r;
  if (isReadAt(reader.get())) {
    r = uploadFromReadAt(ctx, bucketName, objectName, std::dynamic_pointer_cast<File>(reader), opts, *plan);
  } else {
    r = uploadStreamed(ctx, bucketName, objectName, reader, opts, *plan);
  }
  return multipartOrSingle(ctx, bucketName, objectName, reader, size, opts, r);
}

}  // namespace tulvo::s3client

// Tests' S3 operations: one in-memory bucket behind MockableS3, with request
// counters, scripted failures, a multipart core that records its requests
// (objects may claim a size larger than the bytes they hold, so the 5 GiB
// paths run without 5 GiB), and a notification feed the test writes to.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "common/sync/endpoints/s3/mockable.h"
#include "common/sync/model/endpoint.h"
#include "rt/header.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "s3client/errors.h"

namespace tulvo::s3::testing {

// Has the code and status S3 gives for an absent object, so callers can tell absence from other
// failures.
inline rt::Error NoSuchKey(const std::string& key) {
  s3client::ErrorResponse r;
  r.Code = "NoSuchKey";
  r.Message = "The specified key does not exist.";
  r.Key = key;
  r.StatusCode = 404;
  return s3client::NewErrorResponse(r);
}

// A stored object. The etag is kept without quotes; listing and stat add them, as S3 sends them.
struct MemObject {
  std::string data;
  // Negative means no claim, since 0 is a size an object can really have.
  int64_t size = -1;  // claimed size when >= 0
  std::string etag;
  std::string contentType;
  std::map<std::string, std::string> meta;  // canonical "X-Amz-Meta-..." keys
  rt::Time mtime{};
  int64_t Size() const { return size >= 0 ? size : static_cast<int64_t>(data.size()); }
};

class MemoryS3;

// The multipart side of the bucket. It adds up part lengths and never touches content; completion
// then puts an object with that claimed size into the bucket. Its state is guarded by its own
// mutex, and completion takes the bucket's mutex as well, in the order core, then bucket. Code
// that holds the bucket's mutex must therefore not call into the core.
class MemoryCore final : public MultipartCore {
 public:
  // Stores a plain reference, so a core obtained through core() must not complete an upload once
  // its bucket is gone.
  explicit MemoryCore(MemoryS3& s) : s_(s) {}
  rt::Result<std::string> NewMultipartUpload(const rt::Context&, const std::string&, const std::string& key,
                                             const s3client::PutObjectOptions& opts) override;
  rt::Result<s3client::CompletePart> CopyObjectPart(const rt::Context&, const std::string&, const std::string& srcKey,
                                                    const std::string&, const std::string& dstKey, const std::string& uploadID, int partID,
                                                    int64_t offset, int64_t length, const std::map<std::string, std::string>&) override;
  rt::Error CompleteMultipartUpload(const rt::Context&, const std::string&, const std::string& key, const std::string& uploadID,
                                    const std::vector<s3client::CompletePart>& parts) override;
  rt::Error AbortMultipartUpload(const rt::Context&, const std::string&, const std::string&, const std::string& uploadID) override;

  std::mutex mu;
  int inFlight = 0, peak = 0;
  // Kept in the order received, so a test can check that the parts were sorted even when their
  // copies ended out of order.
  std::vector<int> completedOrder;  // part numbers sent to the completion
  // Keyed by part number because parallel copies may finish in any order.
  std::map<int, int64_t> partLengths;
  std::set<int> failParts;           // part numbers that fail
  bool failComplete = false;
  int aborts = 0, completes = 0, initiates = 0, partCopies = 0;
  std::map<std::string, std::string> initiateMeta;
  std::string initiateContentType;
  // Atomic because CopyObjectPart reads it without holding mu.
  std::atomic<bool> slowParts{false};

 private:
  MemoryS3& s_;
  std::map<std::string, std::pair<std::string, int64_t>> uploads_;  // id -> key, bytes
  int nextID_ = 0;
};

class MemoryS3 final : public MockableS3 {
 public:
  // Passing *this this early works because the core's constructor only stores the reference. The
  // operations ignore the bucket name they are given and share one object map; which buckets exist
  // is told by the buckets list alone.
  explicit MemoryS3(std::string bucket = "bucket") : bucket_(std::move(bucket)), core_(std::make_shared<MemoryCore>(*this)) {}

  // Uploads reading their content now, and the most at once.
  std::atomic<int> putsRunning{0}, putsPeak{0};

  // ---- test controls ----
  void Put(const std::string& key, std::string data, std::map<std::string, std::string> meta = {}, std::string etag = {}) {
    std::lock_guard<std::mutex> l(mu);
    MemObject o;
    // The tag is computed before the next line moves the data away; the other way round it would
    // describe an emptied string.
    o.etag = etag.empty() ? model::StringContentToETag(data) : etag;
    o.data = std::move(data);
    o.meta = std::move(meta);
    o.mtime = rt::Now();
    objects[key] = std::move(o);
  }
  bool Has(const std::string& key) {
    std::lock_guard<std::mutex> l(mu);
    return objects.contains(key);
  }
  MemObject Get(const std::string& key) {
    std::lock_guard<std::mutex> l(mu);
    // Gives a copy, so a test can look at it without the lock. A missing key throws and so fails
    // the test.
    return objects.at(key);
  }
  std::vector<std::string> Keys() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> k;
    for (const auto& [key, o] : objects) k.push_back(key);
    return k;
  }
  int Count(const std::string& op) {
    std::lock_guard<std::mutex> l(mu);
    // An operation that was never called reads as 0.
    return counts[op];
  }
  void ResetCounts() {
    std::lock_guard<std::mutex> l(mu);
    counts.clear();
  }
  // The next calls of op on key (any key when empty) fail with err.
  void Fail(const std::string& op, const std::string& key, rt::Error err) {
    std::lock_guard<std::mutex> l(mu);
    // Operation and key are joined by a line break, so Fail("copy", "") is stored as "copy\n", the
    // entry that matches any key. An entry is not used up by a failure; it stays until it is
    // overwritten.
    failures[op + "\n" + key] = std::move(err);
  }
  // From here on Core() gives null, which stands for a client without multipart support.
  void NoCore() { core_.reset(); }
  // Notifications: what the test sends reaches the watch.
  rt::Chan<NotificationInfo> feed{0};
  std::string lastListenPrefix;
  std::vector<BucketInfo> buckets{{"bucket", rt::FromUnix(1600000000)}};

  // ---- MockableS3 ----
  rt::Error CopyObject(const rt::Context&, const s3client::DestinationInfo& dst, const s3client::SourceInfo& src) override {
    std::lock_guard<std::mutex> l(mu);
    // Counted before the failure check, so refused requests count as well.
    ++counts["copy"];
    // Copy failures are scripted by the source key, not by the destination.
    if (auto e = failure("copy", src.object); !e.ok()) return e;
    auto it = objects.find(src.object);
    if (it == objects.end()) return NoSuchKey(src.object);
    // Works on a copy, so the changes below do not reach the source object.
    MemObject o = it->second;
    // Sending any metadata counts as a replacement, and so does the explicit directive without
    // metadata.
    const bool replace = !dst.userMetadata.empty() || src.Headers->Get("X-Amz-Metadata-Directive") == "REPLACE";
    // S3 refuses such a copy too, so a client that forgets the replacement is caught here.
    if (dst.object == src.object && !replace) return rt::Error::New("InvalidRequest: copy onto itself without changing metadata");
    lastCopyMeta = dst.userMetadata;
    if (replace) {
      // A replacement starts from nothing: what the caller does not send is lost, the content type
      // included.
      o.meta.clear();
      o.contentType.clear();
      // "colour" and "x-amz-meta-colour" both end as "X-Amz-Meta-Colour", and "Content-Type" sets
      // the type. Other "x-amz-" names, such as the directive itself, are no metadata and are
      // dropped.
      for (const auto& [k, v] : dst.userMetadata) {
        if (rt::EqualFold(k, "Content-Type")) {
          o.contentType = v;
        } else if (!rt::HasPrefix(rt::ToLower(k), "x-amz-")) {
          o.meta[rt::CanonicalHeaderKey("X-Amz-Meta-" + k)] = v;
        } else if (rt::HasPrefix(rt::ToLower(k), "x-amz-meta-")) {
          o.meta[rt::CanonicalHeaderKey(k)] = v;
        }
      }
    }
    // A dash marks the tag of a multipart upload. A single copy writes the object in one piece, so
    // it gets a plain content tag again. Objects with a claimed size keep theirs, since their
    // bytes are not all there to hash.
    if (o.etag.find('-') != std::string::npos && o.size < 0) o.etag = model::StringContentToETag(o.data);
    o.mtime = rt::Now();
    objects[dst.object] = o;
    return {};
  }
  rt::Result<std::shared_ptr<rt::ReadCloser>> GetObject(const rt::Context&, const std::string&, const std::string& key,
                                                        const s3client::GetObjectOptions&) override {
    std::lock_guard<std::mutex> l(mu);
    ++counts["get"];
    // A scripted failure comes back from the call itself, while a missing key shows up only at the
    // first Read. Callers have to handle both.
    if (auto e = failure("get", key); !e.ok()) return rt::Unexpected(e);
    auto it = objects.find(key);
    if (it == objects.end()) return std::shared_ptr<rt::ReadCloser>(std::make_shared<FailingReader>(NoSuchKey(key)));
    // The reader owns a copy of the content, so later writes or removals do not disturb a read in
    // progress.
    return std::shared_ptr<rt::ReadCloser>(std::make_shared<DataReader>(it->second.data));
  }
  rt::Result<std::vector<BucketInfo>> ListBuckets(const rt::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    ++counts["buckets"];
    if (auto e = failure("buckets", ""); !e.ok()) return rt::Unexpected(e);
    return buckets;
  }
  rt::Chan<s3client::ObjectInfo> ListObjectsV2(const std::string&, const std::string& prefix, bool recursive,
                                               rt::Chan<rt::Unit> done, const rt::Context&) override {
    // The result is collected under the lock and sent later without it. A consumer can thus remove
    // or copy objects while it walks the listing; with the lock held, that would block for good.
    std::vector<s3client::ObjectInfo> items;
    {
      std::lock_guard<std::mutex> l(mu);
      ++counts["list"];
      if (auto e = failure("list", prefix); !e.ok()) {
        // The call returns only a channel, so a failure travels as an item with Err set.
        s3client::ObjectInfo bad;
        bad.Err = e;
        items.push_back(bad);
      } else {
        std::set<std::string> prefixes;
        for (const auto& [k, o] : objects) {
          if (!rt::HasPrefix(k, prefix)) continue;
          if (!recursive) {
            // Groups deeper keys by their next folder. With the prefix "a/", the key "a/b/c.txt"
            // has its next slash at index 3 and gives "a/b/". The set keeps one entry however many
            // objects lie below it.
            auto slash = k.find('/', prefix.size());
            if (slash != std::string::npos) {
              prefixes.insert(k.substr(0, slash + 1));
              continue;
            }
          }
          s3client::ObjectInfo i;
          i.Key = k;
          i.ETag = "\"" + o.etag + "\"";
          i.Size = o.Size();
          i.LastModified = o.mtime;
          items.push_back(i);
          // Counts objects only, after each one is added, so values from 1 up take effect. The
          // error item then ends the walk over the objects.
          if (failAfter >= 0 && static_cast<int>(items.size()) == failAfter) {
            s3client::ObjectInfo bad;
            bad.Err = rt::Error::New("listing failed");
            items.push_back(bad);
            break;
          }
        }
        // Folders carry only a key and come after the objects, so a listing that is not recursive
        // is not in overall key order.
        for (const auto& p : prefixes) {
          s3client::ObjectInfo i;
          i.Key = p;
          items.push_back(i);
        }
      }
    }
    rt::Chan<s3client::ObjectInfo> ch(1);
    rt::Go([ch, items = std::move(items), done] {
      for (const auto& i : items) {
        // Sending is given up when done closes; otherwise a consumer that stopped early would
        // leave this thread blocked forever.
        if (rt::Select().Send(ch, i).Recv(done).Wait() != 0) break;
      }
      // Reached after a full listing and after a stop alike, so a consumer's loop ends in both
      // cases.
      ch.Close();
    });
    return ch;
  }
  rt::Chan<NotificationInfo> ListenBucketNotification(const std::string&, const std::string& prefix, const std::string&,
                                                      const std::vector<std::string>&, rt::Chan<rt::Unit> done) override {
    {
      std::lock_guard<std::mutex> l(mu);
      lastListenPrefix = prefix;
    }
    rt::Chan<NotificationInfo> out(1);
    // Passes on the test's notifications until done closes, the feed closes or an error has gone
    // through. The error is delivered first and then ends the stream, so the watch sees why it
    // stopped.
    rt::Go([out, in = feed, done] {
      for (;;) {
        std::optional<NotificationInfo> v;
        if (rt::Select().Recv(in, v).Recv(done).Wait() != 0 || !v) break;
        if (rt::Select().Send(out, *v).Recv(done).Wait() != 0) break;
        if (!v->Err.ok()) break;
      }
      out.Close();
    });
    return out;
  }
  s3client::UploadResult PutObject(const rt::Context& ctx, const std::string&, const std::string& key,
                                   std::shared_ptr<rt::Reader> reader, int64_t, const s3client::PutObjectOptions& opts) override {
    {
      // Raises the peak without a lock. A failed exchange loads the current peak into p, so the
      // loop compares again and stops once another upload has recorded a value at least as high.
      const int now = ++putsRunning;
      for (int p = putsPeak; now > p && !putsPeak.compare_exchange_weak(p, now);) {
      }
    }
    // Read before the lock is taken, because the content may still be on its way from a writer.
    // Under the lock uploads would run one after another, and putsPeak would stay at 1.
    auto all = rt::ReadAll(*reader);
    --putsRunning;
    std::lock_guard<std::mutex> l(mu);
    ++counts["put"];
    // The three checks come before anything is stored, so a refused, broken or cancelled upload
    // leaves an existing object as it was. The scripted error comes first and hides the other two.
    if (auto e = failure("put", key); !e.ok()) return {0, e};
    if (!all.err.ok()) return {0, all.err};
    if (ctx && !ctx.Err().ok()) return {0, ctx.Err()};
    MemObject o;
    o.etag = model::StringContentToETag(all.data);
    o.data = std::move(all.data);
    o.contentType = opts.ContentType;
    for (const auto& [k, v] : opts.UserMetadata) o.meta[rt::CanonicalHeaderKey("X-Amz-Meta-" + k)] = v;
    o.mtime = rt::Now();
    // Taken before the object is moved into the map.
    const int64_t n = static_cast<int64_t>(o.data.size());
    objects[key] = std::move(o);
    return {n, {}};
  }
  rt::Error RemoveObject(const rt::Context&, const std::string&, const std::string& key) override {
    std::lock_guard<std::mutex> l(mu);
    ++counts["remove"];
    if (auto e = failure("remove", key); !e.ok()) return e;
    // Removing an absent key succeeds, as it does in S3.
    objects.erase(key);
    return {};
  }
  rt::Result<s3client::ObjectInfo> StatObject(const rt::Context&, const std::string&, const std::string& key,
                                              const s3client::StatObjectOptions&) override {
    std::lock_guard<std::mutex> l(mu);
    ++counts["stat"];
    if (auto e = failure("stat", key); !e.ok()) return rt::Unexpected(e);
    auto it = objects.find(key);
    if (it == objects.end()) return rt::Unexpected(NoSuchKey(key));
    s3client::ObjectInfo i;
    i.Key = key;
    // Quoted as in a real response, so the client's removal of the quotes is exercised.
    i.ETag = "\"" + it->second.etag + "\"";
    i.Size = it->second.Size();
    i.LastModified = it->second.mtime;
    i.ContentType = it->second.contentType;
    for (const auto& [k, v] : it->second.meta) i.Metadata.Set(k, v);
    if (!it->second.contentType.empty()) i.Metadata.Set("Content-Type", it->second.contentType);
    i.Metadata.Set("X-Amz-Request-Id", "req");  // a header that is no user metadata
    return i;
  }
  std::shared_ptr<MultipartCore> Core() override { return core_; }
  std::shared_ptr<MemoryCore> core() { return core_; }

  std::mutex mu;
  // Ordered by key, so listings come out sorted as in S3 and tests can compare Keys() with a fixed
  // sequence.
  std::map<std::string, MemObject> objects;
  // Requests per operation name: "copy", "get", "buckets", "list", "put", "remove" and "stat".
  std::map<std::string, int> counts;
  std::map<std::string, rt::Error> failures;
  std::map<std::string, std::string> lastCopyMeta;
  int failAfter = -1;  // a listing fails after this many objects

 private:
  friend class MemoryCore;
  struct DataReader final : rt::ReadCloser {
    explicit DataReader(std::string d) : r(std::move(d)) {}
    rt::IOResult Read(std::span<char> p) override { return r.Read(p); }
    rt::Error Close() override { return {}; }
    rt::StringReader r;
  };
  struct FailingReader final : rt::ReadCloser {
    explicit FailingReader(rt::Error e) : err(std::move(e)) {}
    rt::IOResult Read(std::span<char>) override { return {0, err}; }
    rt::Error Close() override { return {}; }
    rt::Error err;
  };
  // Expects mu to be held. An entry for the exact key is tried before the one for any key, so it
  // decides when both are set.
  rt::Error failure(const std::string& op, const std::string& key) {
    for (const auto& k : {op + "\n" + key, op + "\n"}) {
      if (auto it = failures.find(k); it != failures.end()) return it->second;
    }
    return {};
  }
  std::string bucket_;
  std::shared_ptr<MemoryCore> core_;
};

inline rt::Result<std::string> MemoryCore::NewMultipartUpload(const rt::Context&, const std::string&, const std::string& key,
                                                              const s3client::PutObjectOptions& opts) {
  std::lock_guard<std::mutex> l(mu);
  ++initiates;
  // Kept for the completion, which gets no options of its own. There is one slot for the whole
  // core, so the latest start decides what a completed object carries.
  initiateMeta = opts.UserMetadata;
  initiateContentType = opts.ContentType;
  std::string id = "upload-" + std::to_string(++nextID_);
  uploads_[id] = {key, 0};
  return id;
}

inline rt::Result<s3client::CompletePart> MemoryCore::CopyObjectPart(const rt::Context&, const std::string&, const std::string& srcKey,
                                                                     const std::string&, const std::string&, const std::string& uploadID,
                                                                     int partID, int64_t, int64_t length,
                                                                     const std::map<std::string, std::string>&) {
  {
    std::lock_guard<std::mutex> l(mu);
    ++partCopies;
    // Counted under the lock and before the pause below, so copies that overlap are seen together.
    peak = std::max(peak, ++inFlight);
  }
  bool failing;
  {
    std::lock_guard<std::mutex> l(mu);
    failing = failParts.contains(partID);
  }
  // Sleeps without the lock, or the copies could not overlap. A part set to fail skips the pause
  // and so tends to report while others are still running.
  if (slowParts && !failing) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widens the window in which copies overlap
  std::lock_guard<std::mutex> l(mu);
  // Lowered before the failure check, so a failed part does not stay counted as running.
  --inFlight;
  if (failParts.contains(partID)) return rt::Unexpected(rt::Errorf("part {} of {} failed", partID, srcKey));
  partLengths[partID] = length;
  // Only the length counts; the offset is ignored. 96 parts of 64 MiB add up to a claimed 6 GiB
  // without a byte being held.
  uploads_[uploadID].second += length;
  return s3client::CompletePart{partID, "etag-" + std::to_string(partID)};
}

inline rt::Error MemoryCore::CompleteMultipartUpload(const rt::Context&, const std::string&, const std::string& key,
                                                     const std::string& uploadID, const std::vector<s3client::CompletePart>& parts) {
  std::lock_guard<std::mutex> l(mu);
  ++completes;
  completedOrder.clear();
  for (const auto& p : parts) completedOrder.push_back(p.PartNumber);
  // The attempt and its part order are recorded already, and the upload stays registered, so an
  // abort can still follow.
  if (failComplete) return rt::Error::New("completion refused");
  // Taken while the core's own mutex is held; this is the one place where both are locked.
  std::lock_guard<std::mutex> sl(s_.mu);
  MemObject o;
  o.size = uploads_[uploadID].second;
  // Ends in a dash and the number of parts, as S3 tags multipart objects: 96 parts give "-96".
  // CopyObject looks for that dash.
  o.etag = "0123456789abcdef0123456789abcdef-" + std::to_string(parts.size());
  o.contentType = initiateContentType;
  // The prefix is added only where it is lacking, so names that arrive complete do not get it
  // twice.
  for (const auto& [k, v] : initiateMeta) o.meta[rt::CanonicalHeaderKey(rt::HasPrefix(rt::ToLower(k), "x-amz-meta-") ? k : "X-Amz-Meta-" + k)] = v;
  o.mtime = rt::Now();
  // Replaces what was under the key. The new object holds no bytes, only the claimed size.
  s_.objects[key] = o;
  uploads_.erase(uploadID);
  return {};
}

inline rt::Error MemoryCore::AbortMultipartUpload(const rt::Context&, const std::string&, const std::string&, const std::string& uploadID) {
  std::lock_guard<std::mutex> l(mu);
  ++aborts;
  // An unknown id is no error, but the call is still counted.
  uploads_.erase(uploadID);
  return {};
}

}  // namespace tulvo::s3::testing

// The multipart upload strategies against the scriptable peer, with small
// part sizes so that the cases stay fast.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::StreamOnly;
using testing::Pattern;
using testing::TempFile;
using testing::WithLocation;


int PartNumberOf(const FakeRequest& r) {
  auto at = r.query.find("partNumber=");
  return at == std::string::npos ? 0 : std::stoi(r.query.substr(at + 11));
}

// A peer that takes multipart uploads; parts named in failParts are answered
// with `failure`, and the completion with completeReply when it is set.
struct UploadPeer {
  std::mutex mu;
  std::set<int> failParts;
  FakeReply failure{400, {}, tulvo::testing::ErrorXML("InvalidPart", "One or more of the specified parts could not be found.")};
  std::optional<FakeReply> initiateReply;
  std::string completeReply;
  S3Fake fake{WithLocation("us-east-1", [this](const FakeRequest& r) { return Answer(r); })};

  FakeReply Answer(const FakeRequest& r) {
    std::lock_guard lk(mu);
    if (r.method == "POST" && r.query == "uploads=") {
      if (initiateReply) return *initiateReply;
      return FakeReply{200, {}, "<InitiateMultipartUploadResult><UploadId>u-1</UploadId></InitiateMultipartUploadResult>"};
    }
    if (r.method == "PUT" && PartNumberOf(r) > 0) {
      if (failParts.contains(PartNumberOf(r))) return failure;
      return FakeReply{200, {{"ETag", "\"e" + std::to_string(PartNumberOf(r)) + "\""}}, ""};
    }
    if (r.method == "POST") {
      if (!completeReply.empty()) return FakeReply{200, {}, completeReply};
      return FakeReply{200, {}, "<CompleteMultipartUploadResult><Bucket>bkt</Bucket><Key>obj</Key><ETag>\"x-2\"</ETag>"
                                "</CompleteMultipartUploadResult>"};
    }
    if (r.method == "DELETE") return FakeReply{204};
    return FakeReply{200, {{"ETag", "\"single\""}}, ""};
  }

  // Part bodies by number, what the completion listed, and whether the
  // upload was aborted (and nothing came after the abort).
  struct Seen {
    std::map<int, std::string> parts;
    std::string completion;
    bool aborted = false, completed = false, afterAbort = false;
    int singlePuts = 0;
  };
  Seen Look() const {
    Seen s;
    for (const auto& r : fake.Requests()) {
      if (r.query == "location=") continue;
      if (s.aborted) s.afterAbort = true;
      if (r.method == "PUT" && PartNumberOf(r) > 0) {
        s.parts[PartNumberOf(r)] = testing::Dechunked(r);
      } else if (r.method == "PUT") {
        s.singlePuts += 1;
      } else if (r.method == "POST" && r.query == "uploadId=u-1") {
        s.completed = true;
        s.completion = r.body;
      } else if (r.method == "DELETE" && r.query == "uploadId=u-1") {
        s.aborted = true;
      }
    }
    return s;
  }
};


// A small cut: parts of 10 bytes, at most 4 of them, 35 bytes at most.
constexpr Client::MultipartPlan kSmall{4, 10, 5, 35};

TEST(MultipartStrategies, BufferedCutsTheStreamAndRefusesInputPastTheLimit) {
  struct Case {
    std::string name;
    size_t size;
    bool emptyFirstPart;
    std::vector<size_t> parts;  // sizes sent
    bool ok;
  } cases[] = {
      {"empty, no part", 0, false, {}, true},
      {"empty, one empty part", 0, true, {0}, true},
      {"exactly one part", 10, true, {10}, true},
      {"one part and a byte", 11, true, {10, 1}, true},
      {"the largest upload", 35, true, {10, 10, 10, 5}, true},
      {"a byte too many", 36, true, {10, 10, 10}, false},
      {"far too many", 100, false, {10, 10, 10}, false},
  };
  for (const auto& k : cases) {
    UploadPeer peer;
    auto c = FakeClient(peer.fake);
    std::string data = Pattern(k.size);
    auto r = c->uploadBuffered(rt::Background(), "bkt", "obj", std::make_shared<StreamOnly>(data), {}, kSmall,
                               k.emptyFirstPart);
    auto seen = peer.Look();
    EXPECT_EQ(r.err.ok(), k.ok) << k.name << ": " << r.err;
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& [n, body] : seen.parts) {
      sizes.push_back(body.size());
      joined += body;
    }
    EXPECT_EQ(sizes, k.parts) << k.name;
    EXPECT_TRUE(joined == data.substr(0, joined.size())) << k.name;
    EXPECT_EQ(seen.completed, k.ok) << k.name;
    EXPECT_EQ(seen.aborted, !k.ok) << k.name;
    if (k.ok) {
      EXPECT_EQ(r.n, static_cast<int64_t>(k.size)) << k.name;
    } else {
      EXPECT_EQ(ToErrorResponse(r.err).Code, "EntityTooLarge") << k.name;
    }
  }
}

TEST(MultipartStrategies, FileInPartsByAFixedPool) {
  std::string data = Pattern(35);
  TempFile tf(data);
  for (unsigned threads : {1u, 3u, 16u}) {
    UploadPeer peer;
    auto c = FakeClient(peer.fake);
    auto f = *File::Open(tf.path);
    PutObjectOptions o;
    o.NumThreads = threads;
    auto r = c->uploadFromReadAt(rt::Background(), "bkt", "obj", f, o, kSmall);
    ASSERT_TRUE(r.err.ok()) << r.err;
    EXPECT_EQ(r.n, 35);
    auto seen = peer.Look();
    ASSERT_EQ(seen.parts.size(), 4u);
    EXPECT_TRUE(seen.parts[1] + seen.parts[2] + seen.parts[3] + seen.parts[4] == data);
    // Sorted by number, whatever order the workers finished in.
    EXPECT_TRUE(rt::Contains(seen.completion, "<PartNumber>1</PartNumber><ETag>e1</ETag></Part><Part xmlns=\"http://"
                                              "s3.amazonaws.com/doc/2006-03-01/\"><PartNumber>2</PartNumber>"))
        << seen.completion;
    EXPECT_FALSE(seen.aborted);
  }
}

TEST(MultipartStrategies, AFailingPartAbortsAfterTheWorkersStopped) {
  std::string data = Pattern(35);
  TempFile tf(data);
  for (const std::string how : {"file", "stream"}) {
    UploadPeer peer;
    peer.failParts = {3};
    auto c = FakeClient(peer.fake);
    PutObjectOptions o;
    o.NumThreads = 2;
    Client::MultipartOutcome r;
    if (how == "file") {
      r = c->uploadFromReadAt(rt::Background(), "bkt", "obj", *File::Open(tf.path), o, kSmall);
    } else {
      r = c->uploadStreamed(rt::Background(), "bkt", "obj", std::make_shared<StreamOnly>(data), o, kSmall);
    }
    EXPECT_EQ(ToErrorResponse(r.err).Code, "InvalidPart") << how;
    EXPECT_TRUE(r.started);
    auto seen = peer.Look();
    EXPECT_TRUE(seen.aborted) << how;
    EXPECT_FALSE(seen.completed) << how;
    EXPECT_FALSE(seen.afterAbort) << how << ": a part went out after the abort";
    if (how == "stream") {
      EXPECT_EQ(r.n, 20);
      EXPECT_FALSE(seen.parts.contains(4));
    } else {
      EXPECT_LE(r.n, 25);  // parts 1, 2 and 4 may all come in before part 3's failure
    }
  }
}

TEST(MultipartStrategies, AStreamedPartIsNeverSentTwice) {
  // A retried part would have to read its bytes again from a stream that no
  // longer holds them, and would send the next part's bytes in its place.
  UploadPeer peer;
  peer.failParts = {2};
  peer.failure = FakeReply{503, {}, tulvo::testing::ErrorXML("SlowDown", "Please reduce your request rate.")};
  auto c = FakeClient(peer.fake);
  std::string data = Pattern(35);
  PutObjectOptions o;
  o.Progress = std::make_shared<rt::StringReader>("");  // a seekable receiver must not make the body look rewindable
  auto r = c->uploadStreamed(rt::Background(), "bkt", "obj", std::make_shared<StreamOnly>(data), o, kSmall);
  EXPECT_EQ(ToErrorResponse(r.err).Code, "SlowDown");
  size_t part2 = 0;
  for (const auto& q : peer.fake.Requests()) part2 += PartNumberOf(q) == 2 ? 1 : 0;
  EXPECT_EQ(part2, 1u);
  EXPECT_TRUE(peer.Look().aborted);

  // From a buffer the same part is retried, and succeeds.
  UploadPeer flaky;
  std::atomic<int> failures{1};
  S3Fake once(WithLocation("us-east-1", [&](const FakeRequest& q) {
    if (PartNumberOf(q) == 2 && failures.fetch_sub(1) > 0) {
      return FakeReply{503, {}, tulvo::testing::ErrorXML("SlowDown", "Please reduce your request rate.")};
    }
    return flaky.Answer(q);
  }));
  auto b = FakeClient(once);
  auto rb = b->uploadBuffered(rt::Background(), "bkt", "obj", std::make_shared<StreamOnly>(data), {}, kSmall, true);
  ASSERT_TRUE(rb.err.ok()) << rb.err;
  std::map<int, std::string> bodies;
  for (const auto& q : once.Requests()) {
    if (PartNumberOf(q) > 0) bodies[PartNumberOf(q)] = testing::Dechunked(q);
  }
  EXPECT_TRUE(bodies[2] == data.substr(10, 10));
}

TEST(MultipartStrategies, CompletionWithAnErrorDocumentAborts) {
  UploadPeer peer;
  peer.completeReply = tulvo::testing::ErrorXML("InternalError", "We encountered an internal error.");
  auto c = FakeClient(peer.fake);
  auto r = c->uploadStreamed(rt::Background(), "bkt", "obj", std::make_shared<StreamOnly>(Pattern(35)), {}, kSmall);
  EXPECT_EQ(ToErrorResponse(r.err).Code, "InternalError");
  EXPECT_EQ(r.n, 35);
  auto seen = peer.Look();
  EXPECT_TRUE(seen.completed);
  EXPECT_TRUE(seen.aborted);
}

TEST(MultipartStrategies, CancelStopsPartsInFlightAndStillAborts) {
  std::string data = Pattern(35);
  TempFile tf(data);
  UploadPeer peer;
  auto c = FakeClient(peer.fake);
  auto cc = rt::WithCancel(rt::Background());
  // Cancels from inside the first part's body, while it is being sent.
  class CancelOnRead final : public rt::Reader {
   public:
    explicit CancelOnRead(rt::CancelFunc f) : f_(std::move(f)) {}
    rt::IOResult Read(std::span<char> p) override {
      f_();
      return {p.size(), {}};
    }

   private:
    rt::CancelFunc f_;
  };
  PutObjectOptions o;
  o.NumThreads = 2;
  o.Progress = std::make_shared<CancelOnRead>(cc.cancel);
  auto r = c->uploadFromReadAt(cc.ctx, "bkt", "obj", *File::Open(tf.path), o, kSmall);
  EXPECT_FALSE(r.err.ok());
  auto seen = peer.Look();
  EXPECT_FALSE(seen.completed);
  EXPECT_TRUE(seen.aborted) << "an upload ended by its caller is still aborted";
  EXPECT_FALSE(seen.afterAbort);
}

TEST(MultipartStrategies, OnlyARefusedStartFallsBackToOneRequest) {
  auto denied = FakeReply{403, {}, tulvo::testing::ErrorXML("AccessDenied", "Access Denied")};
  std::string data = Pattern(30);
  struct Case {
    std::string name;
    int64_t size;
    bool denyStart;
    std::string want;  // "" for success
    int singlePuts;
  } cases[] = {
      {"refused start, known size", 30, true, "", 1},
      {"refused start, unknown size", -1, true, "AccessDenied", 0},
      {"refused start, over 5 GiB", (int64_t{6} << 30), true, "EntityTooLarge", 0},
      {"refused part", 30, false, "AccessDenied", 0},
  };
  for (const auto& k : cases) {
    UploadPeer peer;
    if (k.denyStart) {
      peer.initiateReply = denied;
    } else {
      peer.failParts = {1};
      peer.failure = denied;
    }
    auto c = FakeClient(peer.fake);
    c->SetOverrideSignerType(credentials::SignatureV2);
    auto r = c->putObjectMultipart(rt::Background(), "bkt", "obj", std::make_shared<StreamOnly>(data), k.size, {});
    EXPECT_EQ(r.err.ok() ? "" : ToErrorResponse(r.err).Code, k.want) << k.name;
    auto seen = peer.Look();
    EXPECT_EQ(seen.singlePuts, k.singlePuts) << k.name;
    if (k.want.empty()) {
      EXPECT_EQ(r.n, 30);
      auto single = peer.fake.Requests().back();
      EXPECT_TRUE(single.body == data) << "sent from where the caller handed the stream over";
    }
    EXPECT_EQ(seen.aborted, !k.denyStart) << k.name;
  }
}

TEST(PutObject, SizesChooseTheStrategy) {
  // No byte is read before the start of an upload is answered, so a refused
  // start tells which way an upload went without sending 64 MiB.
  UploadPeer peer;
  peer.initiateReply = FakeReply{400, {}, tulvo::testing::ErrorXML("InvalidRequest", "no")};
  auto c = FakeClient(peer.fake);
  for (int64_t size : {int64_t{64} << 20, int64_t{-1}}) {
    auto r = c->PutObject("bkt", "obj", std::make_shared<StreamOnly>(""), size);
    EXPECT_EQ(ToErrorResponse(r.err).Code, "InvalidRequest") << size;
    EXPECT_EQ(peer.fake.Requests().back().query, "uploads=") << size;
  }
  EXPECT_EQ(peer.Look().singlePuts, 0);
}

}  // namespace
}  // namespace tulvo::s3client

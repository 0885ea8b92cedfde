// Object composition and part copies against the scriptable peer and moto.
#include <gtest/gtest.h>

#include <mutex>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/pkg/s3signer/digest.h"
#include "s3client/testhelpers.h"
#include "tests/fakes/s3fake/moto.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::kDate;
using testing::S3Fake;
using testing::WithLocation;

constexpr int64_t MiB = int64_t{1} << 20;

// The sizes sit on both sides of the part limit, where rounding and the spread of the remainder
// show. For 2 * copyPartSizeLimit + 1 bytes there are three parts and a remainder of 2, so the
// first two parts hold 366540530 bytes and the third 366540529.
TEST(Compose, EvenSplits) {
  EXPECT_EQ(copyPartSizeLimit, 549810794);
  EXPECT_EQ(partsRequired(0), 0);
  EXPECT_EQ(partsRequired(copyPartSizeLimit), 1);
  EXPECT_EQ(partsRequired(copyPartSizeLimit + 1), 2);
  struct Case {
    int64_t start, size;
    std::vector<int64_t> first, last;
  } cases[] = {
      {-1, 0, {}, {}},
      {100, 10, {100}, {109}},
      {-1, copyPartSizeLimit + 1, {0, 274905398}, {274905397, copyPartSizeLimit}},
      {-1, 2 * copyPartSizeLimit + 1, {0, 366540530, 733081060}, {366540529, 733081059, 2 * copyPartSizeLimit}},
  };
  for (const auto& k : cases) {
    auto src = NewSourceInfo("b", "o", nullptr);
    // A start of -1 leaves the source whole; SetRange would refuse it, and the empty range of the
    // size 0 case as well.
    if (k.start >= 0) {
      ASSERT_TRUE(src.SetRange(k.start, k.start + k.size - 1).ok());
    }
    auto s = calculateEvenSplits(k.size, src);
    EXPECT_EQ(s.startIndex, k.first) << k.size;
    EXPECT_EQ(s.endIndex, k.last) << k.size;
  }
}

// Objects by name with their sizes (bodies of that many bytes for HEAD);
// part copies answered with partReply when it is set.
struct ComposePeer {
  // Held by the handler for the whole of a request, as it reads sizes and partReply.
  std::mutex mu;
  // Keys are request paths with the bucket in front, such as /bkt/s1; a path that is not listed
  // gets a 404.
  std::map<std::string, int64_t> sizes;
  std::optional<FakeReply> partReply;
  // Declared after the members its handler uses, so it is built last and destroyed first, and the
  // handler does not outlive them. The order of the tests inside matters too: the narrow POST and
  // PUT matches must come before the general ones, or starting an upload would be answered as
  // completing it, and a part copy as a plain copy.
  S3Fake fake{WithLocation("us-east-1", [this](const FakeRequest& r) {
    std::lock_guard lk(mu);
    if (r.method == "HEAD") {
      auto it = sizes.find(r.path);
      if (it == sizes.end()) return FakeReply{404};
      // The ETag takes the last character of the path, so /bkt/s1 has "t1", and the Origin
      // metadata holds the path itself; a test can thus tell which source a header came from.
      return FakeReply{200, {{"ETag", "\"t" + r.path.substr(r.path.size() - 1) + "\""}, {"Last-Modified", kDate},
                             {"X-Amz-Meta-Origin", r.path}},
                       std::string(static_cast<size_t>(it->second), 'x')};
    }
    if (r.method == "POST" && r.query == "uploads=") {
      return FakeReply{200, {}, "<InitiateMultipartUploadResult><UploadId>u-1</UploadId></InitiateMultipartUploadResult>"};
    }
    if (r.method == "PUT" && rt::Contains(r.query, "partNumber=")) {
      // Replaces the answer to part copies alone, so an upload can still be started and aborted
      // around a failing part.
      if (partReply) return *partReply;
      // The offset 11 is the length of "partNumber=", so partNumber=3&uploadId=u-1 yields the ETag
      // "c3" and ties each answer to its part.
      return FakeReply{200, {}, "<CopyPartResult><ETag>\"c" + r.query.substr(11, r.query.find('&') - 11) +
                                    "\"</ETag><LastModified>2026-12-20T04:47:49.000Z</LastModified></CopyPartResult>"};
    }
    if (r.method == "PUT") {
      return FakeReply{200, {}, "<CopyObjectResult><ETag>\"s\"</ETag><LastModified>2026-12-20T04:47:49.000Z"
                                "</LastModified></CopyObjectResult>"};
    }
    if (r.method == "POST") {
      return FakeReply{200, {}, "<CompleteMultipartUploadResult><Bucket>bkt</Bucket><ETag>\"d-3\"</ETag>"
                                "</CompleteMultipartUploadResult>"};
    }
    if (r.method == "DELETE") return FakeReply{204};
    return FakeReply{400};
  })};
  // Leaves out the stats and the bucket location lookups, so that tests can index the requests of
  // a composition by position: the start first, then the parts, then the end.
  std::vector<FakeRequest> Writes() const {
    std::vector<FakeRequest> out;
    for (const auto& r : fake.Requests()) {
      if (r.method != "HEAD" && r.query != "location=") out.push_back(r);
    }
    return out;
  }
};

// Claims to fill whatever buffer it is given and adds up the sizes. The sum equals the bytes
// reported as copied because the copying side asks for no more than remains.
class CountingProgress final : public rt::Reader {
 public:
  rt::IOResult Read(std::span<char> p) override {
    n += static_cast<int64_t>(p.size());
    return {p.size(), {}};
  }
  int64_t n = 0;
};

// Three whole sources become three parts, the last a single byte, which is allowed in that place
// only. The second half checks where the line runs between an upload in parts and a plain copy.
TEST(Compose, PartCopiesInOrderWithTheirConditions) {
  ComposePeer peer;
  peer.sizes = {{"/bkt/s1", 5 * MiB}, {"/bkt/s2", 5 * MiB}, {"/bkt/s3", 1}};
  auto c = FakeClient(peer.fake);
  auto dst = *NewDestinationInfo("bkt", "dest", nullptr, {{"Color", "red"}});
  std::vector<SourceInfo> srcs = {NewSourceInfo("bkt", "s1", nullptr), NewSourceInfo("bkt", "s2", nullptr),
                                  NewSourceInfo("bkt", "s3", nullptr)};
  auto progress = std::make_shared<CountingProgress>();
  auto err = c->ComposeObjectWithProgress(dst, srcs, progress);
  ASSERT_TRUE(err.ok()) << err;
  // The sum of the three source sizes, reported part by part.
  EXPECT_EQ(progress->n, 10 * MiB + 1);
  auto w = peer.Writes();
  // One request to start the upload, three part copies and one to complete it.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0].query, "uploads=");
  // Metadata belongs to the request that starts the upload; the sources' own is not carried over
  // when there are several.
  EXPECT_EQ(w[0].Header("x-amz-meta-color"), "red");
  struct Want {
    std::string query, source, range, match;
  } want[] = {
      {"partNumber=1&uploadId=u-1", "bkt/s1", "bytes=0-5242879", "t1"},
      {"partNumber=2&uploadId=u-1", "bkt/s2", "bytes=0-5242879", "t2"},
      {"partNumber=3&uploadId=u-1", "bkt/s3", "bytes=0-0", "t3"},
  };
  // The index is shifted by one because w[0] started the upload. A range of 0-5242879 is 5 MiB
  // with an inclusive end, and 0-0 is one byte.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w[i + 1].query, want[i].query);
    EXPECT_EQ(w[i + 1].Header("x-amz-copy-source"), want[i].source);
    EXPECT_EQ(w[i + 1].Header("x-amz-copy-source-range"), want[i].range);
    EXPECT_EQ(w[i + 1].Header("x-amz-copy-source-if-match"), want[i].match);
  }
  // The part's quoted ETag must come back in the completing body; XML may write the quotes as
  // either entity, so both are accepted.
  EXPECT_TRUE(rt::Contains(w[4].body, "<PartNumber>1</PartNumber><ETag>&#34;c1&#34;</ETag>") ||
              rt::Contains(w[4].body, "<PartNumber>1</PartNumber><ETag>&quot;c1&quot;</ETag>"))
      << w[4].body;
  EXPECT_EQ(srcs[2].Headers->Get("X-Amz-Copy-Source-Range"), "bytes=0-0") << "the sources keep what was set";

  // A range of one source always goes in parts; a small whole source is one
  // plain copy, with the source's metadata when the destination has none.
  ComposePeer one;
  one.sizes = {{"/bkt/s1", 1000}};
  auto c1 = FakeClient(one.fake);
  auto ranged = NewSourceInfo("bkt", "s1", nullptr);
  ASSERT_TRUE(ranged.SetRange(0, 99).ok());
  auto plain = *NewDestinationInfo("bkt", "dest", nullptr, {});
  ASSERT_TRUE(c1->ComposeObject(plain, {ranged}).ok());
  auto w1 = one.Writes();
  // Start, one part and completion, although the 100 bytes would fit a plain copy: that request
  // would take the whole object.
  ASSERT_EQ(w1.size(), 3u);
  EXPECT_EQ(w1[0].Header("x-amz-meta-origin"), "/bkt/s1");
  EXPECT_EQ(w1[1].Header("x-amz-copy-source-range"), "bytes=0-99");
  // A fresh source is used because the ranged one still carries its range in its headers.
  ASSERT_TRUE(c1->ComposeObject(plain, {NewSourceInfo("bkt", "s1", nullptr)}).ok());
  EXPECT_EQ(one.Writes().back().query, "");
  EXPECT_EQ(one.Writes().back().Header("x-amz-copy-source"), "bkt/s1");
}

// Each case trips a different check of the planning loop or the count check before it, and the
// exact message shows which one refused.
TEST(Compose, PlanRefusalsComeBeforeAnyWrite) {
  ComposePeer peer;
  // The first size is one byte under the minimum for a source that is not last, the second exactly
  // on it.
  peer.sizes = {{"/bkt/small", 5 * MiB - 1}, {"/bkt/big", 5 * MiB}, {"/bkt/k", 100}};
  auto c = FakeClient(peer.fake);
  auto dst = *NewDestinationInfo("bkt", "dest", nullptr, {});
  auto src = [](const std::string& name) { return NewSourceInfo("bkt", name, nullptr); };
  auto rangedTo = [&](int64_t end) {
    auto s = src("k");
    EXPECT_TRUE(s.SetRange(0, end).ok());
    return s;
  };
  // Has its own headers, as NewSourceInfo makes a new set per call, so the key does not leak into
  // the other sources made from the same name.
  auto keyed = src("big");
  keyed.Headers->Set("X-Amz-Meta-X-Amz-Key", "k");
  struct Case {
    std::string name;
    std::vector<SourceInfo> srcs;
    std::string want;
  } cases[] = {
      {"none", {}, "There must be as least one and up to 10000 source objects."},
      {"too many", std::vector<SourceInfo>(10001, src("big")), "There must be as least one and up to 10000 source objects."},
      {"too small", {src("small"), src("big")}, "SourceInfo 0 is too small (5242879) and it is not the last part"},
      {"range past the end", {rangedTo(100)}, "SourceInfo 0 has invalid segment-to-copy [0, 100] (size is 100)"},
      {"client-side key", {src("big"), keyed}, "Client side encryption is used in source object bkt/big"},
  };
  for (const auto& k : cases) {
    auto err = c->ComposeObject(dst, k.srcs);
    EXPECT_EQ(err.ok() ? "" : err.Message(), k.want) << k.name;
  }
  // Sources are still stated during planning, but Writes leaves those requests out.
  EXPECT_EQ(peer.Writes().size(), 0u);
  // The counterpart of the range case above: byte 99 is the last of 100, so this plan goes
  // through. It has to follow the count of writes, since it makes some.
  EXPECT_TRUE(c->ComposeObject(dst, {rangedTo(99)}).ok());
}

// The same error document is sent with both statuses: under 500 the status check catches it, under
// 200 only the look into the body does. Either way the caller must see the server's code.
TEST(Compose, AFailedPartCopyFailsAndAbortsTheUpload) {
  for (int status : {200, 500}) {
    ComposePeer peer;
    peer.sizes = {{"/bkt/s1", 5 * MiB}, {"/bkt/s2", 10}};
    peer.partReply = FakeReply{status, {}, tulvo::testing::ErrorXML("InternalError", "We encountered an internal error.")};
    auto c = FakeClient(peer.fake);
    c->SetRetrySettings({1, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
    auto dst = *NewDestinationInfo("bkt", "dest", nullptr, {});
    auto err = c->ComposeObject(dst, {NewSourceInfo("bkt", "s1", nullptr), NewSourceInfo("bkt", "s2", nullptr)});
    EXPECT_EQ(ToErrorResponse(err).Code, "InternalError") << status;
    auto w = peer.Writes();
    ASSERT_FALSE(w.empty());
    // The abort comes last, after the failed part, and names the upload that was started.
    EXPECT_EQ(w.back().method, "DELETE") << status;
    EXPECT_EQ(w.back().query, "uploadId=u-1");
    // Completing uses a POST with the upload's id; none may be sent once a part has failed.
    for (const auto& r : w) EXPECT_FALSE(r.method == "POST" && r.query == "uploadId=u-1") << "completed";
  }
}

TEST(CopyObjectPartDo, RangesAndHeaders) {
  ComposePeer peer;
  auto c = FakeClient(peer.fake);
  auto ctx = rt::Background();
  auto p = c->copyObjectPartDo(ctx, "src", "a b", "bkt", "dest", "u-1", 4, 5, 0, {{"x-amz-meta-k", "v"}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->PartNumber, 4);
  // Quotes are kept here, unlike in copyObjectDo, which strips them.
  EXPECT_EQ(p->ETag, "\"c4\"");
  auto sent = peer.Writes().back();
  EXPECT_EQ(sent.Header("x-amz-copy-source-range"), "bytes=5-4");
  EXPECT_EQ(sent.Header("x-amz-copy-source"), "src/a%20b");
  EXPECT_EQ(sent.Header("x-amz-meta-k"), "v");
  // A length of -1 asks for the whole object, which is expressed by sending no range at all.
  ASSERT_TRUE(c->copyObjectPartDo(ctx, "src", "a", "bkt", "dest", "u-1", 1, 0, -1, {}));
  EXPECT_EQ(peer.Writes().back().Header("x-amz-copy-source-range"), "");
  size_t before = peer.fake.RequestCount();
  auto bad = c->copyObjectPartDo(ctx, "src", "a", "bkt", "dest", "u-1", 1, -1, 10, {});
  EXPECT_EQ(bad.error().Message(), "startOffset must be non-negative");
  // The offset is refused before a request is made, so the count stands still.
  EXPECT_EQ(peer.fake.RequestCount(), before);
}

TEST(Moto, ComposeFromPartCopies) {
  tulvo::testing::MotoServer moto;
  if (!moto.Available()) GTEST_SKIP() << moto.Reason();
  auto c = testing::MotoClientWithBucket(moto.Endpoint(), "tulvo-compose");
  ASSERT_TRUE(c);
  // Three bytes above the minimum, so this object may come before another one.
  std::string a = testing::Pattern(5 * MiB + 3), b = "tail of the object";
  ASSERT_TRUE(c->PutObject("tulvo-compose", "a", std::make_shared<rt::StringReader>(a), static_cast<int64_t>(a.size())).err.ok());
  ASSERT_TRUE(c->PutObject("tulvo-compose", "b", std::make_shared<rt::StringReader>(b), static_cast<int64_t>(b.size())).err.ok());
  auto dst = *NewDestinationInfo("tulvo-compose", "ab", nullptr, {});
  auto tail = NewSourceInfo("tulvo-compose", "b", nullptr);
  // Byte 5 is the first after "tail ", so the 13 bytes "of the object" are added and the result
  // must equal a + b.substr(5).
  ASSERT_TRUE(tail.SetRange(5, static_cast<int64_t>(b.size()) - 1).ok());
  auto err = c->ComposeObject(dst, {NewSourceInfo("tulvo-compose", "a", nullptr), tail});
  ASSERT_TRUE(err.ok()) << err;
  auto obj = *c->GetObject("tulvo-compose", "ab");
  auto back = rt::ReadAll(*obj);
  EXPECT_TRUE(back.err.ok()) << back.err;
  // Comparing digests keeps the 5 MiB contents out of a failure message.
  EXPECT_EQ(s3signer::SumMD5(back.data), s3signer::SumMD5(a + b.substr(5)));
  EXPECT_TRUE(obj->Close().ok());
}

}  // namespace
}  // namespace tulvo::s3client

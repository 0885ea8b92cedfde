/*
 * Checks the copy descriptors on their own, then whole copies against a fake server with fixed
 * answers. Each answer is run through both CopyObjectWithProgress and copyObjectDo, which must
 * agree on success or on the error code. A counting progress receiver shows that bytes are
 * reported after a success and not after a failure.
 */
#include "s3client/copy.h"

#include <gtest/gtest.h>

#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::WithLocation;

using testing::kDate;
// The ETag has two quotes on either side, so stripping just one pair would not give e9.
constexpr const char* kCopyResult =
    "<CopyObjectResult><LastModified>2026-12-20T04:47:49.000Z</LastModified><ETag>\"\"e9\"\"</ETag></CopyObjectResult>";

// Counts what a copy's progress receiver is asked for.
class CountingReader final : public rt::Reader {
 public:
  // Leaves the buffer as it is and claims it full, since the bytes are dropped anyway.
  rt::IOResult Read(std::span<char> p) override {
    n += p.size();
    return {p.size(), {}};
  }
  size_t n = 0;
};

TEST(CopyDescriptors, DestinationAndSource) {
  // The map sorts Color first, so the prefixed key is the one that finds its name taken.
  auto clash = NewDestinationInfo("bkt", "obj", nullptr, {{"X-Amz-Meta-Color", "a"}, {"Color", "b"}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(), "Cannot add both Color and x-amz-meta-Color keys as custom metadata");
  // Accepted, because color and Color differ once the prefix is gone.
  EXPECT_TRUE(NewDestinationInfo("bkt", "obj", nullptr, {{"x-amz-meta-color", "a"}, {"Color", "b"}}));
  EXPECT_FALSE(NewDestinationInfo("B_", "obj", nullptr, {}));

  auto none = *NewDestinationInfo("bkt", "obj", nullptr, {});
  EXPECT_EQ(none.getUserMetaHeadersMap(true), nullptr);
  auto some = *NewDestinationInfo("bkt", "obj", nullptr, {{"Color", "red"}, {"Content-Type", "text/x"}});
  auto m = some.getUserMetaHeadersMap(true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{
                    {"x-amz-metadata-directive", "REPLACE"}, {"x-amz-meta-Color", "red"}, {"Content-Type", "text/x"}}));

  auto src = NewSourceInfo("my bucket", "a b/c", nullptr);
  EXPECT_EQ(src.Headers->Get("X-Amz-Copy-Source"), "my%20bucket/a%20b/c");
  struct Case {
    int64_t start, end;
    bool ok;
  } ranges[] = {{5, 4, false}, {-1, 0, false}, {0, 0, true}};
  // The valid range comes last, so the start of 0 checked next was set by it and not by a refused
  // call.
  for (const auto& c : ranges) EXPECT_EQ(src.SetRange(c.start, c.end).ok(), c.ok) << c.start << "," << c.end;
  EXPECT_EQ(src.start, 0);
  EXPECT_EQ(src.SetMatchETagCond("").Message(), "ETag cannot be empty.");
  EXPECT_EQ(src.SetModifiedSinceCond(std::nullopt).Message(), "Input time cannot be 0.");
  auto shared = src;
  ASSERT_TRUE(shared.SetMatchETagCond("e1").ok());
  EXPECT_EQ(src.Headers->Get("X-Amz-Copy-Source-If-Match"), "e1");  // copies share the headers
}

TEST(CopyObject, Answers) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;  // "ok" or the error code
    size_t progress;   // bytes read from the progress receiver
  } cases[] = {
      {"copied", {200, {}, kCopyResult}, "ok", 10},
      {"refused", {403, {}, tulvo::testing::ErrorXML("AccessDenied", "Access Denied")}, "AccessDenied", 0},
      {"error in a 200 answer",
       {200, {}, tulvo::testing::ErrorXML("InternalError", "We encountered an internal error. Please try again.")},
       "InternalError", 0},
  };
  for (const auto& c : cases) {
    // The HEAD body is ten bytes long, which is where the expected progress of 10 comes from. The
    // stat succeeds in all cases, so a failure comes from the copy itself.
    S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest& r) {
      if (r.method == "HEAD") return FakeReply{200, {{"ETag", "\"e1\""}, {"Last-Modified", kDate}}, "0123456789"};
      return c.reply;
    }));
    auto cl = FakeClient(fake);
    auto dst = *NewDestinationInfo("bkt", "copy", nullptr, {{"Color", "red"}});
    auto progress = std::make_shared<CountingReader>();
    auto err = cl->CopyObjectWithProgress(dst, NewSourceInfo("bkt", "orig", nullptr), progress);
    EXPECT_EQ(err.ok() ? "ok" : ToErrorResponse(err).Code, c.want) << c.name;
    EXPECT_EQ(progress->n, c.progress) << c.name;
    // The stat for progress goes out before the copy, so the last request is the PUT. It must be
    // picked up before copyObjectDo below sends another.
    auto put = fake.Requests().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.Header("x-amz-copy-source"), "bkt/orig");
    EXPECT_EQ(put.Header("x-amz-metadata-directive"), "REPLACE");
    EXPECT_EQ(put.Header("x-amz-meta-color"), "red");

    auto low = cl->copyObjectDo(rt::Background(), "bkt", "orig", "bkt", "copy", {});
    EXPECT_EQ(low ? "ok" : ToErrorResponse(low.error()).Code, c.want) << c.name;
    if (low) {
      EXPECT_EQ(low->ETag, "e9");
      EXPECT_EQ(low->Key, "copy");
      // The same instant as 2026-12-20T04:47:49Z in kCopyResult, in Unix seconds.
      EXPECT_EQ(low->LastModified, rt::FromUnix(1797742069));
    }
  }
  // One answer for all requests will do, as a copy without a progress receiver does not stat its
  // source.
  S3Fake plain(WithLocation("us-east-1", [](const FakeRequest&) { return FakeReply{200, {}, kCopyResult}; }));
  auto cl = FakeClient(plain);
  ASSERT_TRUE(cl->CopyObject(*NewDestinationInfo("bkt", "copy", nullptr, {}), NewSourceInfo("bkt", "orig", nullptr)).ok());
  // Without metadata of its own the destination sends no directive, and the source's metadata is
  // kept.
  EXPECT_EQ(plain.Requests().back().Header("x-amz-metadata-directive"), "");
}

}  // namespace
}  // namespace tulvo::s3client

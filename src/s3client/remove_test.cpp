/*
 * Checks how the client deletes objects, buckets and unfinished multipart uploads, and how it
 * reports failures. The tests script a fake S3 server, point a client at it, and judge both the
 * returned errors and the requests the fake recorded. Bulk deletes run through RemoveAll, which
 * feeds names into one channel while draining reports from another. The last test talks to a Moto
 * server instead and is skipped when that is not available.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "rt/sync.h"
#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/testhelpers.h"
#include "s3client/utils.h"
#include "tests/fakes/s3fake/moto.h"

namespace tulvo::s3client {
namespace {

using testing::FakeClient;
using testing::FakeReply;
using testing::FakeRequest;
using testing::S3Fake;
using testing::WithLocation;

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Feeds names from another task and collects every report.
std::vector<RemoveObjectError> RemoveAll(Client& c, size_t names) {
  // With no buffer, a Send waits until RemoveObjects takes the name, which is why the names come
  // from a task of their own while this one drains the reports.
  rt::Chan<std::string> in(0);
  auto out = c.RemoveObjects("bkt", in);
  rt::WaitGroup wg;
  wg.Go([in, names] {
    for (size_t i = 0; i < names; ++i) in.Send("k" + std::to_string(i));
    in.Close();
  });
  std::vector<RemoveObjectError> got;
  while (auto e = out.Recv()) got.push_back(*e);
  // Waits only after the reports have run out; waiting first could hang if the client stopped
  // taking names until a report was read.
  wg.Wait();
  return got;
}

std::vector<FakeRequest> Deletes(const S3Fake& fake) {
  std::vector<FakeRequest> out;
  for (auto& r : fake.Requests()) {
    if (r.method == "POST") out.push_back(r);
  }
  return out;
}

// 2500 names must go out as 1000, 1000 and 500, exactly 1000 must not be followed by an empty
// request, and no names must mean no request at all. The empty reply stands for full success,
// since quiet mode lists failures only.
TEST(RemoveObjects, BatchesOfAThousand) {
  struct Case {
    size_t names;
    std::vector<size_t> batches;
  } cases[] = {{2500, {1000, 1000, 500}}, {1000, {1000}}, {0, {}}};
  for (const auto& c : cases) {
    S3Fake fake(WithLocation("us-east-1", [](const FakeRequest&) {
      return FakeReply{200, {}, "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></DeleteResult>"};
    }));
    auto got = RemoveAll(*FakeClient(fake), c.names);
    EXPECT_TRUE(got.empty()) << c.names;
    auto reqs = Deletes(fake);
    std::vector<size_t> sizes;
    for (const auto& r : reqs) {
      sizes.push_back(Count(r.body, "<Object><Key>"));
      EXPECT_EQ(r.query, "delete=");
      EXPECT_TRUE(rt::HasPrefix(r.body, "<Delete><Quiet>true</Quiet><Object><Key>")) << r.body.substr(0, 60);
      EXPECT_EQ(r.Header("content-md5"), sumMD5Base64(r.body));
    }
    EXPECT_EQ(sizes, c.batches) << c.names;
    if (c.names == 2500) {
      EXPECT_TRUE(rt::Contains(reqs[2].body, "<Key>k2499</Key></Object></Delete>"));
    }
  }
}

// Three kinds of failure: errors listed for single names, a refused batch, and a reply that cannot
// be parsed. The last two are reported once with an empty object name, although three names were
// sent.
TEST(RemoveObjects, FailuresAreReported) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::vector<std::string> want;  // "name|code|message"
  } cases[] = {
      {"two errors",
       {200, {},
        "<DeleteResult><Deleted><Key>k0</Key></Deleted><Error><Key>k1</Key><Code>AccessDenied</Code>"
        "<Message>Access Denied</Message></Error><Error><Key>k2</Key><Code>InternalError</Code><Message>oops"
        "</Message></Error></DeleteResult>"},
       {"k1|AccessDenied|Access Denied", "k2|InternalError|oops"}},
      {"forbidden batch", {403, {}, tulvo::testing::ErrorXML("AccessDenied", "Access Denied")}, {"|AccessDenied|Access Denied"}},
      {"not xml", {200, {}, "<DeleteResult>"}, {"|"}},
  };
  for (const auto& c : cases) {
    S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return c.reply; }));
    auto got = RemoveAll(*FakeClient(fake), 3);
    std::vector<std::string> flat;
    for (const auto& e : got) {
      auto er = ToErrorResponse(e.Err);
      // An error that carries no server code is flattened to the name and one bar, so the
      // unparsable reply yields just "|".
      flat.push_back(er.Code.empty() ? e.ObjectName + "|" : e.ObjectName + "|" + er.Code + "|" + er.Message);
      EXPECT_FALSE(e.Err.ok()) << c.name;
    }
    EXPECT_EQ(flat, c.want) << c.name;
  }
}

// Input that is refused up front must still give a channel that yields one error and then closes,
// so a caller's receive loop ends.
TEST(RemoveObjects, BadInputClosesWithOneReport) {
  S3Fake fake([](const FakeRequest&) { return FakeReply{200}; });
  auto c = FakeClient(fake);
  // Nothing is sent on this channel and it is not closed, so the call has to report the bad bucket
  // name without waiting for an object name.
  auto a = c->RemoveObjects("B_", rt::Chan<std::string>(1));
  auto first = a.Recv();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Err.ok());
  EXPECT_FALSE(a.Recv());
  auto b = c->RemoveObjects("bkt", rt::Chan<std::string>());
  EXPECT_EQ(b.Recv()->Err.Message(), "Objects channel cannot be nil");
  EXPECT_FALSE(b.Recv());
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST(RemoveObject, Statuses) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "ok" or the code
  } cases[] = {{204, "", "ok"}, {200, "", "ok"}, {403, tulvo::testing::ErrorXML("AccessDenied"), "AccessDenied"}};
  for (const auto& c : cases) {
    S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{c.status, {}, c.body}; }));
    auto err = FakeClient(fake)->RemoveObject("bkt", "missing");
    EXPECT_EQ(err.ok() ? "ok" : ToErrorResponse(err).Code, c.want) << c.status;
    // The DELETE is looked for at the back of the recording because a location lookup may come
    // before it.
    EXPECT_EQ(fake.Requests().back().method, "DELETE");
    EXPECT_EQ(fake.Requests().back().Header("x-amz-content-sha256"), emptySHA256Hex);
  }
}

TEST(RemoveBucket, CacheDroppedOnlyOnSuccess) {
  for (int status : {204, 409}) {
    S3Fake fake([&](const FakeRequest&) { return FakeReply{status, {}, status == 204 ? "" : tulvo::testing::ErrorXML("BucketNotEmpty")}; });
    auto c = FakeClient(fake);
    // The cache is seeded by hand because this fake answers every request with the same status, so
    // a location lookup would get it too.
    c->BucketLocCache().Set("bkt", "us-east-1");
    auto err = c->RemoveBucket("bkt");
    EXPECT_EQ(err.ok(), status == 204) << err;
    // The entry must go after a 204 and stay after a 409, when the bucket still exists.
    EXPECT_EQ(c->BucketLocCache().Get("bkt").found, status != 204);
  }
}

// A 404 on an abort is turned into NoSuchUpload although the body says "Other"; the request and
// host ids come from the reply's headers, and StatusCode stays 0.
TEST(AbortMultipartUpload, MissingUploadIsNoSuchUpload) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest& r) {
    if (r.query == "uploadId=gone") {
      return FakeReply{404, {{"x-amz-request-id", "rq9"}, {"x-amz-id-2", "h9"}}, tulvo::testing::ErrorXML("Other")};
    }
    return FakeReply{204};
  }));
  auto c = FakeClient(fake);
  EXPECT_TRUE(c->abortMultipartUpload(rt::Background(), "bkt", "obj", "live").ok());
  auto er = ToErrorResponse(c->abortMultipartUpload(rt::Background(), "bkt", "obj", "gone"));
  EXPECT_EQ(er.Code, "NoSuchUpload");
  EXPECT_EQ(er.Message, "The specified multipart upload does not exist.");
  EXPECT_EQ(er.RequestID, "rq9");
  EXPECT_EQ(er.HostID, "h9");
  EXPECT_EQ(er.StatusCode, 0);
}

// Two uploads are listed for the same key and aborts are refused, so a single recorded DELETE, for
// u1, proves that u2 was not tried.
TEST(RemoveIncompleteUpload, TheFirstFailedAbortEndsIt) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest& r) {
    if (r.method == "GET") {
      return FakeReply{200, {}, "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                                "<Upload><Key>a.txt</Key><UploadId>u1</UploadId></Upload>"
                                "<Upload><Key>a.txt</Key><UploadId>u2</UploadId></Upload></ListMultipartUploadsResult>"};
    }
    return FakeReply{403, {}, tulvo::testing::ErrorXML("AccessDenied", "Access Denied")};
  }));
  auto c = FakeClient(fake);
  EXPECT_EQ(ToErrorResponse(c->RemoveIncompleteUpload("bkt", "a.txt")).Code, "AccessDenied");
  std::vector<std::string> aborted;
  for (const auto& r : fake.Requests()) {
    if (r.method == "DELETE") aborted.push_back(r.query);
  }
  EXPECT_EQ(aborted, std::vector<std::string>{"uploadId=u1"});
}

// Against a real server: a failed upload leaves nothing behind, and the
// incomplete uploads of one object are removed without touching another's.
TEST(Moto, FailedUploadsAbortAndIncompleteUploadsAreRemoved) {
  tulvo::testing::MotoServer moto;
  if (!moto.Available()) GTEST_SKIP() << moto.Reason();
  auto c = testing::MotoClientWithBucket(moto.Endpoint(), "tulvo-incomplete");
  ASSERT_TRUE(c);
  auto ctx = rt::Background();

  // Two parts of 5 MiB planned, a stream that ends 3 MiB early: the second
  // part fails, and the upload is gone with no object made.
  constexpr int64_t part = int64_t{5} << 20;
  auto r = c->uploadStreamed(ctx, "tulvo-incomplete", "short", std::make_shared<testing::StreamOnly>(testing::Pattern(7 << 20)),
                             {}, {2, part, part, 2 * part});
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.n, part);
  auto left = c->findUploadIDs("tulvo-incomplete", "short");
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->empty()) << "the failed upload was not aborted";
  EXPECT_FALSE(c->StatObject("tulvo-incomplete", "short"));

  // The key a.txt gets two uploads, and a.txt.bak begins with the same text, so a removal that
  // matched by prefix would take one too many.
  for (const std::string key : {"a.txt", "a.txt", "a.txt.bak"}) ASSERT_TRUE(c->newUploadID(ctx, "tulvo-incomplete", key, {}));
  ASSERT_TRUE(c->RemoveIncompleteUpload("tulvo-incomplete", "a.txt").ok());
  EXPECT_TRUE(c->findUploadIDs("tulvo-incomplete", "a.txt")->empty());
  EXPECT_EQ(c->findUploadIDs("tulvo-incomplete", "a.txt.bak")->size(), 1u);
  // A name without uploads is no error, but an empty name is.
  EXPECT_TRUE(c->RemoveIncompleteUpload("tulvo-incomplete", "none").ok());
  EXPECT_FALSE(c->RemoveIncompleteUpload("tulvo-incomplete", "").ok());
}

}  // namespace
}  // namespace tulvo::s3client

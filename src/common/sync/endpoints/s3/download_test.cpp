// Downloads from an S3 peer on loopback into a real folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/s3/client.h"
#include "rt/io.h"
#include "s3client/client.h"
#include "tests/fakes/s3fake/s3fake.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::s3 {
namespace {

using tulvo::testing::FakeReply;
using tulvo::testing::FakeRequest;
using tulvo::testing::S3Fake;

TEST(S3Download, ABodyLongerThanTheListedSizeFailsTheFileAndLeavesNothing) {
  // The object was listed at 5 bytes; its body never ends.
  S3Fake peer([](const FakeRequest& r) {
    FakeReply reply;
    if (r.method == "GET" && r.path == "/bucket/root/f.txt") {
      reply.headers = {{"Last-Modified", "Mon, 28 Dec 2026 10:00:00 GMT"}, {"ETag", "\"0123\""}};
      reply.body = "a chunk of an endless body\n";
      reply.endless = true;
    } else if (r.path == "/bucket/root/error.txt") {
      // An error answer whose body never ends.
      reply.status = 403;
      reply.body = "<Error>";
      reply.endless = true;
    } else {
      reply.status = 404;
      reply.body = tulvo::testing::ErrorXML("NoSuchKey");
    }
    return reply;
  });
  auto mc = s3client::Client::New(peer.Endpoint(), "key", "secret", false);
  ASSERT_TRUE(mc) << mc.error().String();
  (*mc)->BucketLocCache().Set("bucket", "us-east-1");
  auto bucket = NewClientOver(rt::Background(), *mc, peer.Endpoint(), "bucket", "root", {});
  testutil::TempDir dir;
  auto folder = filesystem::NewFSClient(dir.path(), {});
  ASSERT_TRUE(folder) << folder.error().String();

  for (int64_t listed : {int64_t(5), int64_t(4096)}) {
    auto reader = bucket->GetReaderOn("f.txt");
    ASSERT_TRUE(reader) << reader.error().String();
    auto writer = (*folder)->GetWriterOn(rt::Background(), "f.txt", listed);
    ASSERT_TRUE(writer) << writer.error().String();
    rt::CopyResult copied = rt::Copy(*writer->out, **reader);
    (void)(*reader)->Close();
    EXPECT_THAT(copied.err.Message(), ::testing::HasSubstr("more than the " + std::to_string(listed) + " bytes it listed"));
    EXPECT_LE(copied.written, listed);
    // Closed as if nothing had gone wrong, it still places nothing.
    EXPECT_FALSE(writer->out->Close().ok());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing under the final name, no temporary file";
  }
  // An error answer is not drained to its end, which never comes.
  auto refused = bucket->GetReaderOn("error.txt");
  if (refused) {
    char buf[64];
    EXPECT_FALSE((*refused)->Read(buf).err.ok());
    (void)(*refused)->Close();
  }
}

}  // namespace
}  // namespace tulvo::s3

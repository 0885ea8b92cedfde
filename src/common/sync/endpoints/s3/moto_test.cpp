// The endpoint over the real S3 client against moto_server; boto3 sets the
// bucket up and checks it from outside.
#include <gtest/gtest.h>

#include "common/sync/endpoints/s3/client.h"
#include "rt/text.h"
#include "tests/fakes/s3fake/boto.h"
#include "tests/fakes/s3fake/moto.h"

namespace tulvo::s3 {
namespace {

using tulvo::testing::Boto;
using tulvo::testing::MotoServer;

// Each test builds its own server and bucket. A setup that cannot be completed is reported through
// skip rather than as a failure, and c is then still null, so a test has to look at skip before it
// touches c.
struct MotoBucket {
  // Declared before c, so the client is destroyed while the server object still exists.
  MotoServer moto;
  std::string skip;
  std::shared_ptr<Client> c;
  explicit MotoBucket(const std::string& root = "root") {
    if (!moto.Available()) {
      skip = moto.Reason();
      return;
    }
    auto made = Boto(moto.Endpoint(), "tulvo", "s3.create_bucket(Bucket=bucket)");
    if (made.rc != 0) {
      skip = "cannot make the bucket: " + made.out;
      return;
    }
    c = *NewClient(rt::Background(), moto.Endpoint(), "testkey", "testsecret", "tulvo", root, false, {});
  }
  // Runs a script against the same bucket. A non-zero exit is recorded as a non-fatal failure,
  // with the script's output as its message, and the test goes on. Trimming drops the newline that
  // print adds, so results compare with plain strings.
  std::string Py(const std::string& script) {
    auto r = Boto(moto.Endpoint(), "tulvo", script);
    EXPECT_EQ(r.rc, 0) << r.out;
    return rt::TrimSpace(r.out);
  }
};

TEST(S3Moto, WritesReadsFoldersAndUuids) {
  MotoBucket b;
  if (!b.skip.empty()) GTEST_SKIP() << b.skip;
  auto w = b.c->GetWriterOn(rt::Background(), "dir/a.txt", 5);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->out->Write(std::string_view("hello")).err.ok());
  ASSERT_TRUE(w->out->Close().ok());
  // A finished upload yields no value on either channel; the cancelled upload at the end of this
  // test does yield one on writeErr.
  EXPECT_FALSE(w->writeDone.Recv().has_value());
  EXPECT_FALSE(w->writeErr.Recv().has_value());
  // The endpoint's paths are relative to its root: "dir/a.txt" is stored under the key
  // root/dir/a.txt.
  EXPECT_EQ(b.Py("print(s3.get_object(Bucket=bucket, Key='root/dir/a.txt')['Body'].read().decode())"), "hello");

  auto node = b.c->LoadNode(rt::Background(), "dir/a.txt");
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  EXPECT_EQ((*node)->etag(), model::StringContentToETag("hello"));
  EXPECT_EQ((*node)->size(), 5);
  auto rd = b.c->GetReaderOn("dir/a.txt");
  ASSERT_TRUE(rd.has_value());
  EXPECT_EQ(rt::ReadAll(**rd).data, "hello");

  auto missing = b.c->LoadNode(rt::Background(), "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(rt::IsNotExist(missing.error())) << missing.error().Message();

  // S3 has no folders, so a folder's identity is kept in an object named .dovra below it, whose
  // body is the uuid. Loading "dir" afterwards has to return that same uuid.
  auto folder = std::make_shared<::tree::Node>();
  folder->set_path("dir");
  folder->set_type(::tree::COLLECTION);
  folder->set_uuid("0b7c5e8e-0000-4000-8000-000000000001");
  ASSERT_TRUE(b.c->CreateNode(rt::Background(), folder, false).ok());
  EXPECT_EQ(b.Py("print(s3.get_object(Bucket=bucket, Key='root/dir/.dovra')['Body'].read().decode())"), folder->uuid());
  auto loaded = b.c->LoadNode(rt::Background(), "dir");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ((*loaded)->uuid(), folder->uuid());

  // This object is put from outside and carries no uuid. Giving it one must leave the content type
  // and the foreign colour entry as they were, although S3 cannot edit the metadata of a stored
  // object in place.
  b.Py("s3.put_object(Bucket=bucket, Key='root/dir/m.txt', Body=b'meta', ContentType='text/markdown', Metadata={'colour': 'blue'})");
  auto m = std::make_shared<::tree::Node>();
  m->set_path("dir/m.txt");
  m->set_type(::tree::LEAF);
  auto up = b.c->UpdateNodeUuid(rt::Background(), m);
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  // The expected text also shows that the call filled in m: with an empty uuid it would end in a
  // space, which the trimmed output cannot.
  EXPECT_EQ(b.Py("h = s3.head_object(Bucket=bucket, Key='root/dir/m.txt'); print(h['ContentType'], h['Metadata'].get('colour'), "
                 "h['Metadata'].get('dovra-node-uuid'))"),
            "text/markdown blue " + m->uuid());
  auto again = b.c->LoadNode(rt::Background(), "dir/m.txt");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->uuid(), m->uuid());

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto cw = b.c->GetWriterOn(ctx, "dir/cancelled.txt", 4);
  ASSERT_TRUE(cw.has_value());
  // The context ends after the writer was opened for 4 bytes but before any were written, so Close
  // must not turn this into a stored object.
  cancel();
  (void)cw->out->Close();  // cancelled: the test checks what the bucket kept
  auto e = cw->writeErr.Recv();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(b.Py("print(s3.list_objects_v2(Bucket=bucket, Prefix='root/dir/cancelled')['KeyCount'])"), "0");
}

// The ETag of a multipart object is not the MD5 of its content, so the endpoint has to obtain the
// digest another way. The data is 256 * 40961 = 10486016 bytes, sent as one part of 5 MiB, the
// least S3 takes for a part that is not the last, and one of 5 MiB + 256 bytes.
TEST(S3Moto, ChecksumOfAMultipartObjectBySelfCopy) {
  MotoBucket b("");
  if (!b.skip.empty()) GTEST_SKIP() << b.skip;
  const std::string digest = b.Py(
      "data = bytes(range(256)) * (40 * 1024 + 1)\n"
      "u = s3.create_multipart_upload(Bucket=bucket, Key='mp.bin', Metadata={'dovra-node-uuid': 'u-mp'}, ContentType='image/png')\n"
      "parts = []\n"
      "for i, chunk in enumerate([data[:5 * 1024 * 1024], data[5 * 1024 * 1024:]]):\n"
      "    r = s3.upload_part(Bucket=bucket, Key='mp.bin', UploadId=u['UploadId'], PartNumber=i + 1, Body=chunk)\n"
      "    parts.append({'PartNumber': i + 1, 'ETag': r['ETag']})\n"
      "s3.complete_multipart_upload(Bucket=bucket, Key='mp.bin', UploadId=u['UploadId'], MultipartUpload={'Parts': parts})\n"
      "print(hashlib.md5(data).hexdigest())");
  auto node = b.c->LoadNode(rt::Background(), "mp.bin");
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  ASSERT_TRUE(model::NodeRequiresChecksum(**node)) << (*node)->etag();
  ASSERT_TRUE(b.c->ComputeChecksum(*node).ok());
  EXPECT_EQ((*node)->etag(), digest);
  // The stored object now has the plain digest as its ETag, and its content type and uuid must
  // have survived being rewritten.
  EXPECT_EQ(b.Py("h = s3.head_object(Bucket=bucket, Key='mp.bin'); print(h['ETag'].strip('\"'), h['ContentType'], "
                 "json.dumps(h['Metadata'], sort_keys=True))"),
            digest + " image/png {\"dovra-node-uuid\": \"u-mp\"}");
}

TEST(S3Moto, WalkDeleteAndMoveThroughListings) {
  MotoBucket b("root");
  if (!b.skip.empty()) GTEST_SKIP() << b.skip;
  // The keys are chosen for their order: "-" sorts before "/", so root/d-2/z.txt is listed ahead
  // of everything in root/d/. The prefix "root/d" without a slash would match both folders, and
  // outside.txt lies beyond the root.
  b.Py("for k in ['root/a.txt', 'root/d/x.txt', 'root/d/e/y.txt', 'root/d-2/z.txt', 'outside.txt']:\n"
       "    s3.put_object(Bucket=bucket, Key=k, Body=k.encode())");
  auto root = b.c->LoadNode(rt::Background(), "/");
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ((*root)->type(), ::tree::COLLECTION);

  std::vector<std::string> paths;
  std::map<std::string, std::string> uuids;
  ASSERT_TRUE(b.c->Walk(
                   [&](const std::string& p, const model::NodePtr& n, const rt::Error&) {
                     paths.push_back(p);
                     if (n->type() == ::tree::COLLECTION) uuids[p] = n->uuid();
                   },
                   "/", true)
                  .ok());
  // No folder has an object of its own at the start, so d, d/e and d-2 can only be derived from
  // the keys below them. Each must be reported once, however many keys share it.
  for (const std::string want : {"a.txt", "d", "d/e", "d/e/y.txt", "d/x.txt", "d-2", "d-2/z.txt"}) {
    EXPECT_EQ(std::count(paths.begin(), paths.end(), want), 1) << want;
  }
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "outside.txt"), 0);
  // The uuid the walk reported for a folder is also the one stored in the bucket, so later loads
  // find the same identity.
  EXPECT_EQ(b.Py("print(s3.get_object(Bucket=bucket, Key='root/d/e/.dovra')['Body'].read().decode())"), uuids["d/e"]);

  ASSERT_TRUE(b.c->MoveNode(rt::Background(), "d", "moved/d").ok());
  // Both .dovra objects travel with the contents of d, while the similarly named d-2 stays where
  // it was.
  EXPECT_EQ(b.Py("print(' '.join(o['Key'] for o in s3.list_objects_v2(Bucket=bucket, Prefix='root/')['Contents']))"),
            "root/.dovra root/a.txt root/d-2/.dovra root/d-2/z.txt root/moved/d/.dovra root/moved/d/e/.dovra root/moved/d/e/y.txt "
            "root/moved/d/x.txt");
  auto moved = b.c->LoadNode(rt::Background(), "moved/d/e");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ((*moved)->uuid(), uuids["d/e"]) << "a moved folder keeps its identity";

  // "moved" has no .dovra of its own, as the listing above shows, yet deleting it removes
  // everything below it. Deleting the root is refused.
  ASSERT_TRUE(b.c->DeleteNode(rt::Background(), "moved").ok());
  EXPECT_FALSE(b.c->DeleteNode(rt::Background(), "/").ok());
  EXPECT_EQ(b.Py("print(' '.join(o['Key'] for o in s3.list_objects_v2(Bucket=bucket)['Contents']))"),
            "outside.txt root/.dovra root/a.txt root/d-2/.dovra root/d-2/z.txt");
}

TEST(S3Moto, CopyInPartsKeepsContentAndMetadata) {
  MotoBucket b("");
  if (!b.skip.empty()) GTEST_SKIP() << b.skip;
  // The source has 256 * 24583 = 6293248 bytes, less than one 64 MiB part, so the plan is a single
  // part whose length is lastPartSize.
  const std::string digest = b.Py(
      "data = bytes(range(256)) * (24 * 1024 + 7)\n"
      "s3.put_object(Bucket=bucket, Key='src.bin', Body=data)\n"
      "print(hashlib.md5(data).hexdigest())");
  auto core = std::static_pointer_cast<MockableS3>(b.c->Mc)->Core();
  ASSERT_TRUE(core);
  auto st = b.c->Mc->StatObject(rt::Background(), "tulvo", "src.bin", {});
  ASSERT_TRUE(st.has_value());
  // The source was put without metadata, so what the copy shows can only come from this map.
  // Content-Type becomes the object's type and the X-Amz-Meta- entry reads back without its
  // prefix.
  std::map<std::string, std::string> meta{{"X-Amz-Meta-Dovra-Node-Uuid", "u-copy"}, {"Content-Type", "image/png"}};
  ASSERT_TRUE(CopyObjectMultipart(rt::Background(), *core, *st, "tulvo", "src.bin", "tulvo", "dst.bin", &meta, nullptr).ok());
  EXPECT_EQ(b.Py("h = s3.head_object(Bucket=bucket, Key='dst.bin'); d = s3.get_object(Bucket=bucket, Key='dst.bin')['Body'].read(); "
                 "print(hashlib.md5(d).hexdigest(), h['ContentType'], h['Metadata'].get('dovra-node-uuid'))"),
            digest + " image/png u-copy");
  // A completed copy leaves no open upload behind.
  EXPECT_EQ(b.Py("print(len(s3.list_multipart_uploads(Bucket=bucket).get('Uploads', [])))"), "0");
}

}  // namespace
}  // namespace tulvo::s3

/*
 * Checks uploads from the option headers and the part arithmetic up to whole round trips. Most
 * tests build an S3Fake around a reply handler, drive a client against it, then inspect the
 * recorded requests; comparing the request count before and after a group of calls shows that bad
 * input was refused before anything was sent. The last test runs against a Moto server instead,
 * and is skipped where none is available. There the steps depend on each other: later ones copy,
 * stat and remove the objects that earlier ones stored, and the bucket goes last.
 */
#include "s3client/put.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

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
using testing::S3Fake;
using testing::StreamOnly;
using testing::Pattern;
using testing::TempFile;
using testing::WithLocation;

constexpr int64_t MiB = int64_t{1} << 20;


// Records what it is handed, then scribbles over it: an upload that shared
// its own buffer with the receiver would send the scribbles.
class ScribblingProgress final : public rt::Reader {
 public:
  // The span holds bytes already read from the source, so this takes data in instead of filling a
  // buffer. The copy into seen must come before the fill, or seen would hold only X characters.
  // The full size is returned as if all of it had been read.
  rt::IOResult Read(std::span<char> p) override {
    seen.append(p.data(), p.size());
    std::fill(p.begin(), p.end(), 'X');
    return {p.size(), {}};
  }
  std::string seen;
};


// Plain metadata keys gain the X-Amz-Meta- prefix, while keys that already carry it in any case,
// or that name an Amazon header such as x-amz-acl, go out without a second prefix. With no
// ContentType set, the header falls back to application/octet-stream.
TEST(PutObjectOptions, HeaderAndValidate) {
  PutObjectOptions o;
  o.UserMetadata = {{"color", "blue"}, {"X-AMZ-META-Shade", "dark"}, {"x-amz-acl", "private"}};
  o.StorageClass = "STANDARD_IA";
  auto h = o.Header();
  EXPECT_EQ(h.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(h.Get("X-Amz-Meta-Color"), "blue");
  EXPECT_EQ(h.Get("X-Amz-Meta-Shade"), "dark");
  EXPECT_FALSE(h.Has("X-Amz-Meta-X-Amz-Meta-Shade"));
  EXPECT_EQ(h.Get("X-Amz-Acl"), "private");
  EXPECT_EQ(h.Get("X-Amz-Storage-Class"), "STANDARD_IA");
  EXPECT_TRUE(o.validate().ok());

  // want is the whole error message, and an empty want means the pair is accepted. Line feed and
  // DEL are refused in a value, but a tab passes. Name errors quote the key, value errors quote
  // the value.
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {"Content-Type", "x", "Content-Type unsupported user defined metadata name"},
      {"x-amz-storage-class", "x", "x-amz-storage-class unsupported user defined metadata name"},
      {"has space", "x", "has space unsupported user defined metadata name"},
      {"X-Amz-Server-Side-Encryption", "x", "X-Amz-Server-Side-Encryption unsupported user defined metadata name"},
      {"ok", "line\nfeed", "line\nfeed unsupported user defined metadata value"},
      {"ok", std::string("del\x7f"), "del\x7f unsupported user defined metadata value"},
      {"ok", "tab\there", ""},
  };
  for (const auto& c : cases) {
    PutObjectOptions bad;
    bad.UserMetadata = {{c.key, c.value}};
    auto err = bad.validate();
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.want) << c.key;
    if (!err.ok()) {
      EXPECT_EQ(ToErrorResponse(err).Code, "InvalidArgument");
    }
  }
  // The key is 32 bytes long, as AES-256 needs. The same encryption object is given to upload and
  // read options, since an object stored under a customer key can only be read by sending that key
  // again.
  auto sse = *encrypt::NewSSEC(std::string(32, 'k'));
  o.ServerSideEncryption = sse;
  EXPECT_EQ(o.Header().Get("X-Amz-Server-Side-Encryption-Customer-Algorithm"), "AES256");
  GetObjectOptions g;
  g.ServerSideEncryption = sse;
  EXPECT_EQ(g.Header().Get("X-Amz-Server-Side-Encryption-Customer-Algorithm"), "AES256");
  EXPECT_EQ(StatObjectOptions(g).Header(), g.Header());
}

// Part sizes are multiples of 64 MiB, raised until 10000 parts suffice. For 5 TiB, a
// ten-thousandth is about 524.3 MiB, which rounds up to 576 MiB; 9102 full parts cover 5242752 of
// the 5242880 MiB, leaving 128 MiB for part 9103. A size of -1 gives the same plan.
TEST(OptimalPartInfo, Table) {
  constexpr int64_t TiB5 = maxMultipartPutObjectSize;
  struct Case {
    int64_t size, parts, partSize, last;
  } cases[] = {
      {-1, 9103, 576 * MiB, 128 * MiB},
      {TiB5, 9103, 576 * MiB, 128 * MiB},
      {64 * MiB, 1, 64 * MiB, 64 * MiB},
      {64 * MiB + 1, 2, 64 * MiB, 1},
      {int64_t{5} << 30, 80, 64 * MiB, 64 * MiB},
      {10000 * 64 * MiB, 10000, 64 * MiB, 64 * MiB},
      {10000 * 64 * MiB + 10000, 5001, 128 * MiB, 10000},
      // The service takes at most 10000 parts.
      {10000 * 64 * MiB + 1, 5001, 128 * MiB, 1},
  };
  for (const auto& c : cases) {
    auto p = optimalPartInfo(c.size);
    ASSERT_TRUE(p) << c.size;
    EXPECT_EQ(p->totalPartsCount, c.parts) << c.size;
    EXPECT_EQ(p->partSize, c.partSize) << c.size;
    EXPECT_EQ(p->lastPartSize, c.last) << c.size;
    EXPECT_LE(p->totalPartsCount, maxPartsCount) << c.size;
  }
  // 5 TiB itself is still accepted above; one byte more is the first size refused.
  EXPECT_EQ(ToErrorResponse(optimalPartInfo(TiB5 + 1).error()).Code, "EntityTooLarge");
}

TEST(PutObject, SingleRequestAndRefusals) {
  // The handler captures this by reference, so assigning to it later changes the ETag of the
  // replies that follow without building a new fake.
  std::vector<std::pair<std::string, std::string>> etagHeader = {{"ETag", "\"abc\""}};
  S3Fake fake(WithLocation("us-east-1", [&](const FakeRequest&) { return FakeReply{200, etagHeader, ""}; }));
  auto c = FakeClient(fake);
  auto put = [&](std::shared_ptr<rt::Reader> r, int64_t size, PutObjectOptions o = {}) {
    return c->PutObject("bkt", "obj", std::move(r), size, std::move(o));
  };
  std::string data = Pattern(1024);
  auto progress = std::make_shared<ScribblingProgress>();
  PutObjectOptions o;
  o.Progress = progress;
  o.UserMetadata = {{"color", "blue"}};
  // StreamOnly stands for a source that can only be read forward, so the body has to come from
  // plain reads and not from positioned ones.
  auto r = put(std::make_shared<StreamOnly>(data), 1024, o);
  ASSERT_TRUE(r.err.ok()) << r.err;
  EXPECT_EQ(r.n, 1024);
  auto sent = fake.Requests().back();
  EXPECT_EQ(sent.method, "PUT");
  // The body is taken out of its chunked framing before the comparison. Using == inside
  // EXPECT_TRUE keeps a mismatch from printing the whole kilobyte.
  EXPECT_TRUE(testing::Dechunked(sent) == data) << "the progress receiver changed the upload";
  EXPECT_TRUE(progress->seen == data);
  EXPECT_EQ(sent.Header("x-amz-meta-color"), "blue");
  EXPECT_EQ(sent.Header("content-type"), "application/octet-stream");

  // The ETag comes back without its surrounding quotes, and one that the server sent without
  // quotes is left as it is.
  auto st = c->putObjectDo(rt::Background(), "bkt", "obj", std::make_shared<rt::StringReader>("x"), "", "", 1, {});
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->ETag, "abc");
  etagHeader = {{"ETag", "plain"}};
  st = c->putObjectDo(rt::Background(), "bkt", "obj", std::make_shared<rt::StringReader>("x"), "", "", 1, {});
  EXPECT_EQ(st->ETag, "plain");

  // The calls from here to the next count check must all fail on their arguments alone, so the
  // number of requests may not move.
  size_t before = fake.RequestCount();
  auto tooLarge = put(std::make_shared<StreamOnly>(""), maxMultipartPutObjectSize + 1);
  EXPECT_EQ(ToErrorResponse(tooLarge.err).Code, "EntityTooLarge");
  // The message has to name both the size asked for, 5 TiB plus one byte, and the limit of 5 TiB.
  EXPECT_TRUE(rt::Contains(tooLarge.err.Message(), "5497558138881")) << tooLarge.err;
  EXPECT_TRUE(rt::Contains(tooLarge.err.Message(), "5497558138880")) << tooLarge.err;
  // An unknown size is an error at this level, because a single request must state its length.
  // PutObject itself does take -1, as the Moto test shows.
  auto small = c->putObjectNoChecksum(rt::Background(), "bkt", "obj", std::make_shared<StreamOnly>(""), -1, {});
  EXPECT_EQ(ToErrorResponse(small.err).Code, "EntityTooSmall");
  PutObjectOptions badMeta;
  badMeta.UserMetadata = {{"Content-Type", "x"}};
  EXPECT_FALSE(put(std::make_shared<StreamOnly>("x"), 1, badMeta).err.ok());
  EXPECT_EQ(fake.RequestCount(), before);
  // A size that needs parts starts an upload before anything is read; this
  // peer's empty answer to the start is no upload.
  auto parts = put(std::make_shared<StreamOnly>(""), 64 * MiB);
  EXPECT_FALSE(parts.err.ok());
  EXPECT_EQ(parts.n, 0);
  // Only the request that starts the upload went out: no part followed it, and no abort either, as
  // there was no upload ID to abort.
  EXPECT_EQ(fake.RequestCount(), before + 1);
  EXPECT_EQ(fake.Requests().back().query, "uploads=");

  etagHeader.clear();
  // A refusal by the server must keep its own error code and report zero bytes uploaded, even
  // though the source held one.
  S3Fake refusing(WithLocation("us-east-1", [](const FakeRequest&) {
    return FakeReply{403, {}, tulvo::testing::ErrorXML("AccessDenied", "Access Denied")};
  }));
  auto denied = FakeClient(refusing)->PutObject("bkt", "obj", std::make_shared<StreamOnly>("x"), 1);
  EXPECT_EQ(ToErrorResponse(denied.err).Code, "AccessDenied");
  EXPECT_EQ(denied.n, 0);
}

// An open file is uploaded from its current position, not from its start: after 100 bytes are
// read, a size of 50 sends bytes 100 to 149.
TEST(PutObject, OpenFileSendsFromItsPosition) {
  std::string data = Pattern(300);
  TempFile tf(data);
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest&) { return FakeReply{200}; }));
  auto c = FakeClient(fake);
  auto f = *File::Open(tf.path);
  std::string skip(100, '\0');
  ASSERT_EQ(f->Read(skip).n, 100u);
  auto r = c->PutObject("bkt", "obj", f, 50);
  ASSERT_TRUE(r.err.ok()) << r.err;
  EXPECT_TRUE(testing::Dechunked(fake.Requests().back()) == data.substr(100, 50));
  EXPECT_EQ(*f->Seek(0, rt::SeekCurrent), 100);  // positioned reads leave the file alone

  // The descriptor belongs to an ordinary file and only the name says standard input, so this pins
  // down that isReadAt judges by the name.
  int fd = ::open(tf.path.c_str(), O_RDONLY | O_CLOEXEC);
  File stdinLike(fd, "/dev/stdin");
  EXPECT_FALSE(isReadAt(&stdinLike));
  EXPECT_TRUE(isReadAt(f.get()));
  rt::StringReader notFile("x");
  EXPECT_FALSE(isReadAt(&notFile));
}

// A hooked reader offers Seek whatever its source can do. If the source cannot seek, the call
// reports position 0 without an error, and the read that follows still returns all three bytes.
TEST(HookReader, SeekFallsBack) {
  auto both = newHook(std::make_shared<StreamOnly>("abc"), std::make_shared<StreamOnly>(""));
  auto* s = dynamic_cast<rt::Seeker*>(both.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s->Seek(2, rt::SeekStart), 0);
  std::string buf(3, '\0');
  EXPECT_EQ(both->Read(buf).n, 3u);  // nothing moved
  // Here only the hook lacks Seek, which must not stop the source from moving to position 2.
  auto seekable = newHook(std::make_shared<rt::StringReader>("abc"), std::make_shared<StreamOnly>(""));
  EXPECT_EQ(*dynamic_cast<rt::Seeker*>(seekable.get())->Seek(2, rt::SeekStart), 2);
  auto plain = std::make_shared<StreamOnly>("abc");
  // Without a hook the very same pointer comes back, so no wrapper is added.
  EXPECT_EQ(newHook(plain, nullptr), plain);
}

TEST(FPutObject, ContentTypeByExtensionAndRefusals) {
  S3Fake fake(WithLocation("us-east-1", [](const FakeRequest&) { return FakeReply{200}; }));
  auto c = FakeClient(fake);
  // The process ID in the name keeps test processes running at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / ("tulvo-fput-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "v1.2");
  // An empty contentType leaves the choice to the file extension, whose case does not matter. The
  // last row shows that a type set by the caller wins over the extension.
  struct Case {
    std::string name, contentType, want;
  } cases[] = {
      {"notes.txt", "", "text/plain"},
      {"NOTES.TXT", "", "text/plain"},
      {"README", "", "application/octet-stream"},
      {"v1.2/README", "", "application/octet-stream"},  // a dot in a folder name is no extension
      {"data.json", "", "application/json"},
      {"notes.txt", "text/markdown", "text/markdown"},
  };
  for (const auto& k : cases) {
    auto path = (dir / k.name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload opens it.
    std::ofstream(path, std::ios::binary) << "hello";
    PutObjectOptions o;
    o.ContentType = k.contentType;
    auto r = c->FPutObject("bkt", "obj", path, o);
    ASSERT_TRUE(r.err.ok()) << k.name << ": " << r.err;
    EXPECT_EQ(r.n, 5);
    auto sent = fake.Requests().back();
    EXPECT_EQ(sent.Header("content-type"), k.want) << k.name;
    EXPECT_EQ(testing::Dechunked(sent), "hello");
  }
  // Opening the stream for writing is enough to create the file with no bytes in it. An empty file
  // must still produce a PUT, since an object of size zero is a valid object.
  std::ofstream((dir / "empty").string(), std::ios::binary);
  auto empty = c->FPutObject("bkt", "obj", (dir / "empty").string());
  ASSERT_TRUE(empty.err.ok()) << empty.err;
  EXPECT_EQ(empty.n, 0);
  EXPECT_EQ(fake.Requests().back().method, "PUT");

  // A missing file, a folder, bad metadata and an empty object name must each fail before a
  // request is made.
  size_t before = fake.RequestCount();
  auto missing = c->FPutObject("bkt", "obj", (dir / "missing").string());
  EXPECT_TRUE(rt::Contains(missing.err.Message(), "No such file")) << missing.err;
  auto folder = c->FPutObject("bkt", "obj", (dir / "v1.2").string());
  EXPECT_TRUE(rt::Contains(folder.err.Message(), "is a directory")) << folder.err;
  PutObjectOptions badMeta;
  badMeta.UserMetadata = {{"Content-Type", "x"}};
  EXPECT_FALSE(c->FPutObject("bkt", "obj", (dir / "README").string(), badMeta).err.ok());
  EXPECT_FALSE(c->FPutObject("bkt", "", (dir / "README").string()).err.ok());
  EXPECT_EQ(fake.RequestCount(), before);
  std::filesystem::remove_all(dir);
}

// Against a real S3 server: sizes at the single-request limits round-trip by
// MD5, with stat, existence and removal on the way.
TEST(Moto, PutStatReadRemoveRoundTrip) {
  tulvo::testing::MotoServer moto;
  if (!moto.Available()) GTEST_SKIP() << moto.Reason();
  auto c = testing::MotoClientWithBucket(moto.Endpoint(), "tulvo-put");
  ASSERT_TRUE(c);
  // The fallback is the opposite of the expected answer, so a call that fails with an error also
  // fails the check.
  EXPECT_EQ(c->BucketExists("tulvo-put").value_or(false), true);
  EXPECT_EQ(c->BucketExists("tulvo-none").value_or(true), false);

  // One byte below minPartSize is the largest body still sent in a single request. The smaller
  // cases are prefixes of the same data.
  std::string big = Pattern(64 * MiB - 1);
  TempFile tf(big);
  struct Case {
    std::string key;
    int64_t size;
    bool fromFile;
  } cases[] = {{"empty", 0, false}, {"kib", 1024, false}, {"limit", 64 * MiB - 1, true}};
  for (const auto& k : cases) {
    std::shared_ptr<rt::Reader> src;
    if (k.fromFile) {
      src = *File::Open(tf.path);
    } else {
      src = std::make_shared<StreamOnly>(big.substr(0, k.size));
    }
    auto r = c->PutObject("tulvo-put", k.key, src, k.size);
    ASSERT_TRUE(r.err.ok()) << k.key << ": " << r.err;
    EXPECT_EQ(r.n, k.size);
    auto st = c->StatObject("tulvo-put", k.key);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->Size, k.size);
    auto obj = *c->GetObject("tulvo-put", k.key);
    auto back = rt::ReadAll(*obj);
    EXPECT_TRUE(back.err.ok()) << back.err;
    // Comparing digests keeps a failure message short where the bodies run to 64 MiB.
    EXPECT_EQ(s3signer::SumMD5(back.data), s3signer::SumMD5(big.substr(0, k.size))) << k.key;
    EXPECT_TRUE(obj->Close().ok());
  }
  {
    TempFile target("");
    ASSERT_TRUE(c->FGetObject("tulvo-put", "kib", target.path).ok());
    std::ifstream in(target.path, std::ios::binary);
    std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(got == big.substr(0, 1024));
  }

  // In parts: a file of 100 MiB (64 MiB and 36 MiB, read by position), and a
  // stream of unknown size.
  {
    // The string is released once the file holds the data, so that source and downloaded copy are
    // not both in memory. The check below builds the pattern anew, which works because Pattern
    // gives the same bytes for the same length.
    std::string hundred = Pattern(100 * MiB);
    TempFile file(hundred);
    hundred.clear();
    hundred.shrink_to_fit();
    auto r = c->FPutObject("tulvo-put", "hundred", file.path);
    ASSERT_TRUE(r.err.ok()) << r.err;
    EXPECT_EQ(r.n, 100 * MiB);
    auto st = c->StatObject("tulvo-put", "hundred");
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->Size, 100 * MiB);
    // The ETag of an object uploaded in parts ends in a dash and the number of parts, here two.
    EXPECT_TRUE(rt::HasSuffix(st->ETag, "-2")) << st->ETag;
    auto obj = *c->GetObject("tulvo-put", "hundred");
    auto back = rt::ReadAll(*obj);
    EXPECT_TRUE(back.err.ok()) << back.err;
    EXPECT_EQ(s3signer::SumMD5(back.data), s3signer::SumMD5(Pattern(100 * MiB)));
    EXPECT_TRUE(obj->Close().ok());
    EXPECT_TRUE(c->RemoveObject("tulvo-put", "hundred").ok());

    std::string some = Pattern(3000);
    // With -1 the length is found by reading to the end of the stream, so the result must report
    // the 3000 bytes really sent.
    auto u = c->PutObject("tulvo-put", "unknown", std::make_shared<StreamOnly>(some), -1);
    ASSERT_TRUE(u.err.ok()) << u.err;
    EXPECT_EQ(u.n, 3000);
    auto ub = *c->GetObject("tulvo-put", "unknown");
    EXPECT_TRUE(rt::ReadAll(*ub).data == some);
    EXPECT_TRUE(ub->Close().ok());
    EXPECT_TRUE(c->RemoveObject("tulvo-put", "unknown").ok());
  }

  // The space in the new key checks that object names are escaped in the request. The metadata
  // given here must show up on the copy.
  auto dst = *NewDestinationInfo("tulvo-put", "kib copy", nullptr, {{"Color", "red"}});
  ASSERT_TRUE(c->CopyObject(dst, NewSourceInfo("tulvo-put", "kib", nullptr)).ok());
  auto copied = c->StatObject("tulvo-put", "kib copy");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->Size, 1024);
  EXPECT_EQ(copied->Metadata.Get("X-Amz-Meta-Color"), "red");
  EXPECT_TRUE(c->RemoveObject("tulvo-put", "kib copy").ok());
  EXPECT_TRUE(c->RemoveObject("tulvo-put", "empty").ok());
  EXPECT_EQ(ToErrorResponse(c->StatObject("tulvo-put", "empty").error()).Code, "NoSuchKey");
  // The remover collects names until it has a full batch or the channel closes. Without the Close
  // below it would keep waiting, and the loop that drains out would never end.
  rt::Chan<std::string> in(2);
  auto out = c->RemoveObjects("tulvo-put", in);
  in.Send("kib");
  in.Send("limit");
  in.Close();
  size_t failures = 0;
  while (auto e = out.Recv()) failures += 1;
  EXPECT_EQ(failures, 0u);
  EXPECT_FALSE(c->StatObject("tulvo-put", "limit"));
  // S3 refuses to delete a bucket that still holds objects, so this also confirms that every
  // object stored above is gone.
  EXPECT_TRUE(c->RemoveBucket("tulvo-put").ok());
  EXPECT_EQ(c->BucketExists("tulvo-put").value_or(true), false);
}

}  // namespace
}  // namespace tulvo::s3client

#include <gtest/gtest.h>

#include "rt/io.h"
#include "rt/text.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/pkg/s3signer/testreq.h"

namespace tulvo::s3client::s3signer {
namespace {

using testing::ExampleTime;
using testing::kAccess;
using testing::kSecret;
using testing::Req;

std::string ReadAllSmall(rt::Reader& r, size_t step) {
  std::string out, buf(step, '\0');
  while (true) {
    auto res = r.Read(buf);
    out.append(buf.data(), res.n);
    if (!res.err.ok()) {
      EXPECT_EQ(res.err, rt::ErrEOF());
      return out;
    }
  }
}

// The published 66,560-byte streaming upload: a 64 KiB chunk, a 1 KiB chunk
// and the final chunk, each signature chained to the one before.
TEST(StreamingSignV4, PublishedExample) {
  auto r = Req("PUT", "http://s3.amazonaws.com/examplebucket/chunkObject.txt");
  r.Header.Set("X-Amz-Storage-Class", "REDUCED_REDUNDANCY");
  r.Header.Set("Content-Encoding", "aws-chunked");
  r.Header.Set("Content-Length", "66824");
  r.Body = std::make_shared<rt::StringReader>(std::string(66560, 'a'));
  StreamingSignV4(r, kAccess, kSecret, "", "us-east-1", 66560, ExampleTime());

  EXPECT_EQ(r.ContentLength, 66824);
  EXPECT_EQ(r.Header.Get("X-Amz-Decoded-Content-Length"), "66560");
  EXPECT_EQ(r.Header.Get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;"
            "x-amz-decoded-content-length;x-amz-storage-class,"
            "Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9");
  std::string body = ReadAllSmall(*r.Body, 1000);
  std::string expected = "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\n" +
                         std::string(65536, 'a') + "\r\n" +
                         "400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497\r\n" +
                         std::string(1024, 'a') + "\r\n" +
                         "0;chunk-signature=b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9\r\n\r\n";
  EXPECT_EQ(body.size(), 66824u);
  EXPECT_TRUE(body == expected);
}

TEST(StreamingSignV4, LengthsAndFraming) {
  struct Case {
    int64_t len;
    int64_t framed;
    std::vector<int64_t> chunks;
  } cases[] = {
      {1, 173, {1, 0}},
      {65536, (65536 + 5 + 85) + 86, {65536, 0}},
      {65537, (65536 + 5 + 85) + (1 + 1 + 85) + 86, {65536, 1, 0}},
      {5 * 1024 * 1024, 80 * (65536 + 5 + 85) + 86, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetStreamLength(c.len, kPayloadChunkSize), c.framed) << c.len;
    if (c.chunks.empty()) continue;
    auto r = Req("PUT", "http://127.0.0.1:9000/b/o");
    r.Body = std::make_shared<rt::StringReader>(std::string(c.len, 'x'));
    StreamingSignV4(r, kAccess, kSecret, "tok", "us-east-1", c.len, ExampleTime());
    EXPECT_EQ(r.ContentLength, c.framed);
    EXPECT_EQ(r.Header.Get("X-Amz-Security-Token"), "tok");
    std::string body = ReadAllSmall(*r.Body, 7);  // small reads frame one chunk at a time
    EXPECT_EQ(static_cast<int64_t>(body.size()), c.framed) << c.len;
    size_t pos = 0;
    for (int64_t n : c.chunks) {
      auto semi = body.find(';', pos);
      ASSERT_NE(semi, std::string::npos);
      EXPECT_EQ(std::stoll(body.substr(pos, semi - pos), nullptr, 16), n);
      pos = body.find("\r\n", semi) + 2 + n + 2;
    }
    EXPECT_EQ(pos, body.size());
  }
  EXPECT_EQ(GetStreamLength(0, kPayloadChunkSize), 0);
}

TEST(StreamingSignV4, EmptyPayloadHasALengthAndTheFinalChunk) {
  auto r = Req("PUT", "http://127.0.0.1:9000/b/o");
  StreamingSignV4(r, kAccess, kSecret, "", "us-east-1", 0, ExampleTime());
  EXPECT_EQ(r.ContentLength, 86);
  ASSERT_TRUE(r.Body);
  std::string body = ReadAllSmall(*r.Body, 4096);
  EXPECT_EQ(body.size(), 86u);
  EXPECT_TRUE(rt::HasPrefix(body, "0;chunk-signature="));
  EXPECT_TRUE(rt::HasSuffix(body, "\r\n\r\n"));
}

TEST(StreamingSignV4, ShortOrLongBodyEndsWithUnexpectedEOF) {
  for (int64_t actual : {10, 30}) {
    auto r = Req("PUT", "http://127.0.0.1:9000/b/o");
    r.Body = std::make_shared<rt::StringReader>(std::string(actual, 'x'));
    StreamingSignV4(r, kAccess, kSecret, "", "us-east-1", 20, ExampleTime());
    std::string buf(4096, '\0');
    rt::Error last;
    for (int i = 0; i < 10 && last.ok(); ++i) last = r.Body->Read(buf).err;
    EXPECT_EQ(last, rt::ErrUnexpectedEOF()) << actual;
  }
}

TEST(StreamingSignV4, SignedHeadersAndChainedSignatures) {
  auto r = Req("PUT", "http://127.0.0.1:9000/b/o");
  r.Header.Set("Content-Type", "text/plain");
  r.Header.Set("User-Agent", "ua");
  r.Body = std::make_shared<rt::StringReader>(std::string(65536 * 2, 'z'));
  StreamingSignV4(r, kAccess, kSecret, "", "us-east-1", 65536 * 2, ExampleTime());
  EXPECT_TRUE(rt::Contains(r.Header.Get("Authorization"),
                           "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-decoded-content-length,"));
  std::string body = ReadAllSmall(*r.Body, 65536);
  auto first = body.substr(body.find('=') + 1, 64);
  auto second = body.substr(body.find('=', 65536) + 1, 64);
  EXPECT_NE(first, second);  // identical data, different signatures
}

}  // namespace
}  // namespace tulvo::s3client::s3signer

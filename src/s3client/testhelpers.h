// Shared pieces of the S3 client's tests: a client on the fake peer and
// small request helpers.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "rt/io.h"
#include "s3client/client.h"
#include "tests/fakes/s3fake/s3fake.h"

namespace tulvo::rt {
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.String(); }
}  // namespace tulvo::rt

namespace tulvo::s3client::testing {

using tulvo::testing::FakeReply;
using tulvo::testing::FakeRequest;
using tulvo::testing::S3Fake;

// An HTTP date the fakes answer with: 1797742069 seconds after the epoch.
inline constexpr const char* kDate = "Sun, 20 Dec 2026 04:47:49 GMT";

// Answers location requests with `region` and hands the rest to next.
inline S3Fake::Handler WithLocation(std::string region, S3Fake::Handler next) {
  return [region, next](const FakeRequest& r) {
    if (r.query == "location=") {
      return FakeReply{200, {}, "<LocationConstraint>" + region + "</LocationConstraint>"};
    }
    return next(r);
  };
}

inline std::shared_ptr<Client> FakeClient(const S3Fake& fake, const std::string& ak = "AKEXAMPLE",
                                          const std::string& sk = "secret") {
  auto c = Client::New(fake.Endpoint(), ak, sk, false);
  EXPECT_TRUE(c.has_value());
  (*c)->SetRetrySettings({10, std::chrono::milliseconds(1), std::chrono::milliseconds(4)});
  return *c;
}

inline std::string BodyOf(http::Response& r) {
  if (!r.Body) return {};
  return rt::ReadAll(*r.Body).data;
}

// One request through executeMethod: its status (0 on an error, which the
// test reports) and its body; the response is released.
struct Exchanged {
  int status = 0;
  std::string body;
};
inline Exchanged Exchange(Client& cl, const std::string& method, RequestMetadata md) {
  auto r = cl.executeMethod(rt::Background(), method, std::move(md));
  EXPECT_TRUE(r.err.ok()) << r.err.String();
  if (!r.resp) return {};
  Exchanged out{r.resp->StatusCode, BodyOf(*r.resp)};
  closeResponse(r.resp.get());
  return out;
}

inline RequestMetadata ObjectRequest(std::string bucket, std::string object, std::string content = {},
                                     bool withBody = false) {
  RequestMetadata md;
  md.bucketName = std::move(bucket);
  md.objectName = std::move(object);
  if (withBody) {
    md.contentLength = static_cast<int64_t>(content.size());
    md.contentBody = std::make_shared<rt::StringReader>(std::move(content));
  }
  return md;
}

// The payload of a body sent in signed chunks ("size;chunk-signature=...");
// any other body unchanged.
inline std::string Dechunked(const FakeRequest& r) {
  if (r.Header("x-amz-decoded-content-length").empty()) return r.body;
  std::string out;
  size_t pos = 0;
  while (pos < r.body.size()) {
    size_t eol = r.body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(r.body.substr(pos, r.body.find(';', pos) - pos), nullptr, 16);
    out += r.body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
    if (n == 0) break;
  }
  return out;
}

// A client of a moto server (any keys pass) with a new bucket; null (and a
// failure reported) when the bucket cannot be made.
inline std::shared_ptr<Client> MotoClientWithBucket(const std::string& endpoint, const std::string& bucket) {
  auto c = *Client::New(endpoint, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", false);
  auto mk = ObjectRequest(bucket, "");
  mk.bucketLocation = "us-east-1";
  auto made = Exchange(*c, "PUT", mk);
  EXPECT_EQ(made.status, 200) << made.body;
  return made.status == 200 ? c : nullptr;
}

// A reader that cannot seek, like a pipe.
class StreamOnly final : public rt::Reader {
 public:
  explicit StreamOnly(std::string s) : r_(std::move(s)) {}
  rt::IOResult Read(std::span<char> p) override { return r_.Read(p); }

 private:
  rt::StringReader r_;
};

// Bytes that differ along the way, so that a misplaced run shows.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// A file holding data, removed at the end of the scope.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& data) {
    path = (std::filesystem::temp_directory_path() / ("tulvo-s3test-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(this))))
               .string();
    std::ofstream(path, std::ios::binary) << data;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

}  // namespace tulvo::s3client::testing

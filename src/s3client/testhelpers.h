// Shared pieces of the S3 client's tests: a client on the fake peer and
// small request helpers.
#pragma once

#include <gtest/gtest.h>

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

// A reader that cannot seek, like a pipe.
class StreamOnly final : public rt::Reader {
 public:
  explicit StreamOnly(std::string s) : r_(std::move(s)) {}
  rt::IOResult Read(std::span<char> p) override { return r_.Read(p); }

 private:
  rt::StringReader r_;
};

}  // namespace tulvo::s3client::testing

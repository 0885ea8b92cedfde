// Request fixtures for the signer tests.
#pragma once

#include <string>

#include "rt/time.h"
#include "rt/url.h"
#include "s3client/http/message.h"

namespace tulvo::s3client::s3signer::testing {

inline constexpr const char* kAccess = "AKIAIOSFODNN7EXAMPLE";
inline constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

inline http::Request Req(std::string method, const std::string& url) {
  http::Request r;
  r.Method = std::move(method);
  r.URL = *rt::url::Parse(url);
  return r;
}

// 2013-05-24T00:00:00Z, the date of the published example requests.
inline rt::Time ExampleTime() { return rt::FromUnix(1369353600); }

}  // namespace tulvo::s3client::s3signer::testing

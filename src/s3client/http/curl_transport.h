// The default transport: libcurl over HTTP/1.1 (and HTTPS), with connections
// shared through one share handle, bodies pulled through callbacks and
// responses read on demand, so a large object is never held in memory. No
// other protocol is spoken, not even after a redirect.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "s3client/http/message.h"

namespace tulvo::s3client::http {

struct CurlOptions {
  long connectTimeoutSeconds = 30;
  // An exchange that waits this long without a byte received or sent fails
  // ("idle time-out: ..."); time the caller spends away from the body does
  // not count.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  long keepAliveSeconds = 30;
  long expect100TimeoutMs = 1000;
  long idleConnectionSeconds = 90;
  long maxIdleConnections = 100;
  // Extra trusted CA file for HTTPS (tests with their own certificate).
  std::string caFile;
};

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts = {});
// One process-wide transport with the default settings.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace tulvo::s3client::http

// The agent's own small HTTP client for its requests to servers (token
// refresh, server information): libcurl, HTTP/1.1, one request at a time per
// call, always bounded by a time-out and by the caller's context.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::agent::config {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool insecureSkipVerify = false;  // no check of the server's certificate
  rt::Duration timeout = std::chrono::seconds(30);  // the whole exchange
};

struct HttpAnswer {
  int status = 0;
  std::string statusText;  // "200 OK": the code and the server's reason
  std::string body;
};

// Answers of any status are answers; an error means no answer (transport,
// time-out "... timed out after ...", or the context's error). Redirects are
// not followed: a token request is never sent on to another place.
rt::Result<HttpAnswer> HttpDo(const rt::Context& ctx, const HttpCall& call);

}  // namespace tulvo::agent::config

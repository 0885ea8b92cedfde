// Pieces shared by the control server's files: request and answer types and
// the error answer of the HTTP routes.
#pragma once

#include <map>
#include <string>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::agent::control::http_internal {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Beast's texts as standard views.
inline std::string_view SV(boost::beast::string_view s) { return {s.data(), s.size()}; }

Response TextResponse(const Request& req, http::status status, std::string body,
                      std::string contentType = "text/plain; charset=utf-8");
Response JsonResponse(const Request& req, http::status status, const nlohmann::ordered_json& body);
// Status 500 with {"error": text} and, when the error wraps another, "stack"
// (its text and the chain of causes, ending with a newline). Logged as
// "Request error :<text>".
Response WriteError(const rt::Context& ctx, const Request& req, const rt::Error& err);

}  // namespace tulvo::agent::control::http_internal

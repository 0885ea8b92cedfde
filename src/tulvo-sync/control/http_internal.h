// Pieces shared by the control server's files: request and answer types, the
// error answer of the HTTP routes, and one Serve's network side.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/sync.h"
#include "tulvo-sync/control/http_server.h"
#include "tulvo-sync/control/ws_hub.h"

namespace tulvo::agent::control::http_internal {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Beast's texts as standard views.
inline std::string_view SV(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The path of a request target, without its query or fragment.
inline std::string PathOf(std::string_view target) { return std::string(target.substr(0, target.find_first_of("?#"))); }

Response TextResponse(const Request& req, http::status status, std::string body,
                      std::string contentType = "text/plain; charset=utf-8");
Response JsonResponse(const Request& req, http::status status, const nlohmann::ordered_json& body);
// Status 500 with {"error": text} and, when the error wraps another, "stack"
// (its text and the chain of causes, ending with a newline). Logged as
// "Request error :<text>".
Response WriteError(const rt::Context& ctx, const Request& req, const rt::Error& err);

}  // namespace tulvo::agent::control::http_internal

namespace tulvo::agent::control {

// One Serve's network side: the context, its threads and the requests in
// flight (waited for before the context goes away).
struct HttpServer::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::string address;
  rt::WaitGroup inflight;
  std::shared_ptr<WsHub> statusHub, logHub;
  std::function<http_internal::Response(const http_internal::Request&)> route;
  // Accept errors (no descriptors left): the wait before the next attempt,
  // zero while accepting works.
  std::optional<boost::asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
};

namespace http_internal {

// Accepts connections on impl's listening socket until it closes; each
// connection reads requests, hands the websocket upgrades of "/status" and
// "/logs" to their hubs and answers the others through impl->route.
void StartAccepting(HttpServer::Impl* impl);

}  // namespace http_internal

// Routes of the HTTP side (http_handlers.cpp).
http_internal::Response RouteRequest(HttpServer& server, const HttpServerOptions& opts, config::Global& cfg, PubSub& bus,
                                     const rt::Context& ctx, const http_internal::Request& req);

}  // namespace tulvo::agent::control

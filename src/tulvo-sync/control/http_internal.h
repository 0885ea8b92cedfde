// Pieces shared by the control server's files: request and answer types, the
// error answer of the HTTP routes, one Serve's network side, and the
// server's state and steps behind HttpServer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/sync.h"
#include "tulvo-sync/control/http_server.h"
#include "tulvo-sync/control/own_user.h"
#include "tulvo-sync/control/request_workers.h"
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

// One Serve's network side: the context, its threads and the workers of
// the requests and websocket messages (stopped before the context goes away).
struct ServeNet {
  boost::asio::io_context io;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::string address;
  std::optional<RequestWorkers> workers;
  // Set while requests are refused for want of a worker: said once a spell.
  std::atomic<bool> busy{false};
  std::shared_ptr<WsHub> statusHub, logHub;
  std::function<http_internal::Response(const http_internal::Request&)> route;
  // Accept errors (no descriptors left): the wait before the next attempt,
  // zero while accepting works.
  std::optional<boost::asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  // Only connections of the agent's own user are served.
  std::optional<OwnUserOnly> ownUser;
};

namespace http_internal {

// Accepts connections on net's listening socket until it closes; each
// connection reads requests, hands the websocket upgrades of "/status" and
// "/logs" to their hubs and answers the others through net->route on
// net->workers, one request of a connection at a time (a pipelined one waits
// in the connection's buffer), or 503 when the workers' queue is full.
void StartAccepting(ServeNet* net);

}  // namespace http_internal

// What the status listener reads: the "state" and "update" topics.
using StatusFeedMessage = std::variant<common::SyncState, common::UpdateMessage>;

// The server's state and its steps, shared by its files.
struct HttpServer::Impl {
  explicit Impl(HttpServerOptions opts);

  // Lifecycle (http_server.cpp).
  rt::Error Serve();
  void Stop();
  std::string Address() const;
  bool WaitListening(rt::Duration limit) const;
  void InitHandlers();

  // Routes of the HTTP side (http_handlers.cpp).
  http_internal::Response RouteRequest(const http_internal::Request& req);

  // What status clients send (status_protocol.cpp).
  struct StatusProtocol;
  void HandleStatusMessage(const WsSessionPtr& from, const std::string& frame);
  // Publications that must not hold up the sender's next message.
  void Background(std::function<void()> fn);

  // Bus and configuration listeners (status_listeners.cpp).
  void ListenStatus(rt::Chan<StatusFeedMessage> ch, rt::Chan<bool> done);
  void ListenAuthorities(rt::Chan<config::Notice> ch);
  void SendAuthorities(const WsSessionPtr& to);
  std::string AuthoritiesFrame();
  void OnState(const common::SyncState& s);

  HttpServerOptions opts_;
  config::Global& cfg_;
  PubSub& bus_;
  rt::Context ctx_;
  std::shared_ptr<LogFeed> feed_;
  std::shared_ptr<ServeNet> net_;  // while Serve runs

  std::mutex mu_;
  std::condition_variable statesCv_;
  std::shared_ptr<WsHub> statusHub_;
  std::shared_ptr<WsHub> logHub_;
  rt::Chan<bool> done_;
  rt::Chan<config::Notice> authWatch_;
  // Per task: the previous state seen (for the progress filter), how many
  // states were sent, and whether the next one must be sent whatever the
  // filter says (a client asked for the states).
  std::map<std::string, StateMark> lastStates_;
  std::map<std::string, uint64_t> sentStates_;
  std::set<std::string> forceNext_;
  std::vector<std::thread> listeners_;
  bool stopped_ = false;
  mutable std::mutex addrMu_;
  std::string address_;
  std::atomic<bool> listening_{false};
  // Set while a service action runs: one at a time.
  std::shared_ptr<std::atomic<bool>> serviceBusy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tulvo::agent::control

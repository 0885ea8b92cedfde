// The control server's Beast transport: the HTTP connections, the accept
// loop with its back-off, the hand-over of websocket upgrades to their hubs,
// and the plain answers shared by the routes.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log/log.h"
#include "rt/text.h"
#include "tulvo-sync/app/ux/ux.h"
#include "tulvo-sync/control/http_internal.h"

namespace tulvo::agent::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ojson = nlohmann::ordered_json;
using namespace http_internal;
using rt::EqualFold;

// ---- HTTP answers ----------------------------------------------------------

namespace http_internal {

Response TextResponse(const Request& req, http::status status, std::string body, std::string contentType) {
  Response res{status, req.version()};
  res.set(http::field::content_type, contentType);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response JsonResponse(const Request& req, http::status status, const ojson& body) {
  return TextResponse(req, status, body.dump(-1, ' ', false, ojson::error_handler_t::replace),
                      "application/json; charset=utf-8");
}

Response WriteError(const rt::Context& ctx, const Request& req, const rt::Error& err) {
  std::string text = !err.ok() ? err.Message() : std::string("unknown error");
  log::Logger(ctx).Error("Request error :" + text);
  ojson body = ojson::object();
  body["error"] = text;
  if (!err.ok() && !err.Unwrap().ok()) {
    std::string stack = text + "\n";
    for (rt::Error e = err.Unwrap(); !e.ok(); e = e.Unwrap()) stack += "caused by: " + e.Message() + "\n";
    body["stack"] = stack;
  }
  return JsonResponse(req, http::status::internal_server_error, body);
}

}  // namespace http_internal

namespace {

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  // The connection lives in the handlers of net's network context, which
  // goes away only after every connection's handlers.
  HttpConn(tcp::socket s, ServeNet* net, const std::function<Response(const Request&)>* route)
      : stream_(std::move(s)), net_(net), route_(route) {}

  void Start() { DoRead(); }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->body_limit(8 << 20);
    stream_.expires_after(std::chrono::seconds(60));
    auto self = shared_from_this();
    http::async_read(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec) return self->Shutdown();
      self->OnRequest(self->parser_->release());
    });
  }

  void OnRequest(Request req) {
    stream_.expires_never();
    auto* net = net_;
    std::string path = PathOf(SV(req.target()));
    bool wsRoute = req.method() == http::verb::get && (path == "/status" || path == "/logs");
    // "/logs" is also a page of the web interface: a plain GET loads it.
    if (wsRoute && path == "/logs" && !websocket::is_upgrade(req)) wsRoute = false;
    // Static files come before the host check; the websocket routes after it.
    if (wsRoute && !ux::ServeStatic(SV(req.method_string()), SV(req.target())) &&
        EqualFold(SV(req[http::field::host]), net->address)) {
      std::string_view origin = SV(req[http::field::origin]);
      if (!websocket::is_upgrade(req)) {
        return Reply(TextResponse(req, http::status::bad_request, "Bad Request\n"));
      }
      // Only the agent's own pages and clients without an Origin (the tray).
      if (!origin.empty() && !EqualFold(origin, "http://" + net->address)) {
        return Reply(TextResponse(req, http::status::forbidden, "Forbidden\n"));
      }
      auto hub = path == "/status" ? net->statusHub : net->logHub;
      if (!hub) return Reply(TextResponse(req, http::status::service_unavailable, "Service Unavailable\n"));
      hub->Accept(stream_.release_socket(), std::move(req));
      return;
    }
    auto self = shared_from_this();
    auto shared = std::make_shared<Request>(std::move(req));
    bool queued = net->workers->TryPost([self, shared] {
      auto res = std::make_shared<Response>((*self->route_)(*shared));
      asio::post(self->stream_.get_executor(), [self, res] { self->Write(res); });
    });
    if (!queued) {
      if (!net->busy.exchange(true)) {
        log::Logger(rt::Background()).Warn("Refusing requests: every request worker is busy",
                                           log::Int64("requests", static_cast<int64_t>(net->workers->Requests())));
      }
      return Reply(TextResponse(*shared, http::status::service_unavailable, "Service Unavailable\n"));
    }
    net->busy = false;
  }

  void Reply(Response res) { Write(std::make_shared<Response>(std::move(res))); }

  void Write(std::shared_ptr<Response> res) {
    auto self = shared_from_this();
    stream_.expires_after(std::chrono::seconds(10));
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      if (ec || res->need_eof()) return self->Shutdown();
      self->DoRead();
    });
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  ServeNet* net_;
  const std::function<Response(const Request&)>* route_;
};

void AcceptLoop(ServeNet* net) {
  net->acceptor->async_accept(asio::make_strand(net->io), [net](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !net->acceptor->is_open()) return;
    if (!ec) {
      if (net->acceptBackoff.count() > 0) log::Logger(rt::Background()).Info("HttpServer accepts connections again");
      net->acceptBackoff = std::chrono::milliseconds(0);
      // Closed unanswered: nothing of this interface is another user's.
      if (net->ownUser->Allows(s.native_handle())) {
        std::make_shared<HttpConn>(std::move(s), net, &net->route)->Start();
      } else {
        beast::error_code ignored;
        s.close(ignored);
      }
      return AcceptLoop(net);
    }
    // The pending connection stays queued, so retrying at once would spin:
    // wait, longer each time, and say so once per failing spell.
    if (net->acceptBackoff.count() == 0) {
      log::Logger(rt::Background()).Error("HttpServer cannot accept connections, retrying: " + ec.message());
      net->acceptBackoff = std::chrono::milliseconds(10);
    } else {
      net->acceptBackoff = std::min(net->acceptBackoff * 2, std::chrono::milliseconds(1000));
    }
    net->acceptRetry->expires_after(net->acceptBackoff);
    net->acceptRetry->async_wait([net](beast::error_code wec) {
      if (wec || !net->acceptor->is_open()) return;
      AcceptLoop(net);
    });
  });
}

}  // namespace

namespace http_internal {

void StartAccepting(ServeNet* net) { AcceptLoop(net); }

}  // namespace http_internal

}  // namespace tulvo::agent::control

// Test clients of the agent's control server: one HTTP request at a time, and
// a websocket client that collects the text messages it receives. Header
// only (Beast); everything runs on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tulvo::testing {

struct HttpResult {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;
  std::string error;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request to 127.0.0.1:port. `host` defaults to "localhost:<port>".
inline HttpResult HttpDo(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                         const std::map<std::string, std::string>& headers = {}, std::string host = "") {
  namespace beast = boost::beast;
  namespace http = beast::http;
  HttpResult out;
  try {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, host.empty() ? "localhost:" + std::to_string(port) : host);
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buf, parser);
    auto res = parser.release();
    out.status = res.result_int();
    out.body = res.body();
    for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
    beast::error_code ec;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

class WsClient {
 public:
  // Connects to ws://localhost:<port><path>. Extra handshake headers (such as
  // "Origin") may be given. On failure returns null and sets `err` (a
  // refused upgrade reads "... 403 ..." with the answer's status).
  static std::unique_ptr<WsClient> Connect(uint16_t port, const std::string& path,
                                           const std::map<std::string, std::string>& headers = {},
                                           std::string* err = nullptr) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    auto c = std::unique_ptr<WsClient>(new WsClient());
    try {
      c->ws_.next_layer().connect(
          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
      c->ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
      c->ws_.read_message_max(64 << 20);
      websocket::response_type res;
      c->ws_.handshake(res, "localhost:" + std::to_string(port), path);
    } catch (const beast::system_error& e) {
      if (err) *err = e.what();
      return nullptr;
    }
    c->Run();
    return c;
  }

  ~WsClient() {
    Close();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Sends one text frame (queued on the client's thread).
  void Send(std::string text) {
    boost::asio::post(io_, [this, text = std::move(text)]() mutable {
      out_.push_back(std::move(text));
      if (out_.size() == 1) WriteNext();
    });
  }

  // The next text message, waiting at most `limit`; nothing once the
  // connection is closed and every message was taken.
  std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, limit, [&] { return !in_.empty() || closed_; });
    if (in_.empty()) return std::nullopt;
    std::string m = std::move(in_.front());
    in_.pop_front();
    return m;
  }

  // Waits until the server ended the connection.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return closed_; });
  }

  void Close() {
    boost::asio::post(io_, [this] {
      boost::beast::error_code ec;
      ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      ws_.next_layer().close(ec);
    });
  }

 private:
  WsClient() : ws_(io_) {}

  void Run() {
    ReadNext();
    thread_ = std::thread([this] { io_.run(); });
  }

  void ReadNext() {
    ws_.async_read(buf_, [this](boost::beast::error_code ec, size_t) {
      std::lock_guard<std::mutex> l(mu_);
      if (ec) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      if (ws_.got_text()) in_.push_back(boost::beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      cv_.notify_all();
      ReadNext();
    });
  }

  void WriteNext() {
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(out_.front()), [this](boost::beast::error_code ec, size_t) {
      out_.pop_front();
      if (ec) return;
      if (!out_.empty()) WriteNext();
    });
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  bool closed_ = false;
};

}  // namespace tulvo::testing

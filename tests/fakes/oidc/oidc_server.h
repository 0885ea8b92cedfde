// An in-test server standing for a document server's login routes: the boot
// configuration ("/a/frontend/bootconf") and the OpenID Connect token route
// ("/oidc/oauth2/token"). It records every request it gets and answers with
// what the test scripted. Header only (Beast), plain HTTP on 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tulvo::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;
  std::chrono::system_clock::time_point wallAt;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
};

class OidcServer {
 public:
  OidcServer() : acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~OidcServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    {
      // A blocking accept does not see the acceptor close: wake it.
      boost::asio::ip::tcp::socket wake(io_);
      wake.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
    }
    thread_.join();
    acceptor_.close(ec);
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> l(mu_);
      conns.swap(conns_);
      // Connections kept alive by a client would wait for its next request.
      for (auto& s : socks_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& t : conns) t.join();
  }

  uint16_t port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answer to GET /a/frontend/bootconf.
  void SetBootconf(ScriptedAnswer a) {
    std::lock_guard<std::mutex> l(mu_);
    bootconf_ = std::move(a);
  }
  // Answers to the token route, used in order; once they are used up each
  // request gets fresh tokens "access-<n>", "refresh-<n>" that live
  // `expiresIn` seconds.
  void QueueToken(ScriptedAnswer a) {
    std::lock_guard<std::mutex> l(mu_);
    tokenQueue_.push_back(std::move(a));
  }
  void SetExpiresIn(int seconds) {
    std::lock_guard<std::mutex> l(mu_);
    expiresIn_ = seconds;
  }

  std::vector<RecordedRequest> Requests(const std::string& path = "") const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
      if (path.empty() || r.target == path) out.push_back(r);
    }
    return out;
  }
  // Waits until `n` requests reached `path`; false after `timeout`.
  bool WaitFor(const std::string& path, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      size_t c = 0;
      for (const auto& r : requests_) c += r.target == path;
      return c >= n;
    });
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      socks_.push_back(sock);
      conns_.emplace_back([this, sock] { Serve(*sock); });
    }
  }

  void Serve(boost::asio::ip::tcp::socket& sock) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body(),
                          std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
      for (const auto& f : req) rec.headers[std::string(f.name_string())] = std::string(f.value());
      ScriptedAnswer answer = AnswerFor(rec);
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(rec);
      }
      cv_.notify_all();
      if (answer.delay.count() > 0) {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, answer.delay, [this] { return stopping_.load(); });
      }
      if (stopping_) return;
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = answer.body;
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  ScriptedAnswer AnswerFor(const RecordedRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    // Routed like a server that cleans its paths ("//oidc/..." is the token
    // route); the record keeps the target as sent.
    std::string path = r.target;
    while (path.starts_with("//")) path.erase(0, 1);
    if (path == "/a/frontend/bootconf") return bootconf_;
    if (path == "/oidc/oauth2/token" && r.method == "POST") {
      if (!tokenQueue_.empty()) {
        ScriptedAnswer a = tokenQueue_.front();
        tokenQueue_.pop_front();
        return a;
      }
      int n = ++issued_;
      std::string body = "{\"access_token\":\"access-" + std::to_string(n) + "\",\"id_token\":\"id-" + std::to_string(n) +
                         "\",\"refresh_token\":\"refresh-" + std::to_string(n) + "\",\"expires_in\":" + std::to_string(expiresIn_) +
                         ",\"token_type\":\"bearer\"}";
      return {200, body};
    }
    return {404, "{\"error\":\"not found\"}"};
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> socks_;
  std::vector<RecordedRequest> requests_;
  ScriptedAnswer bootconf_{404, "{}"};
  std::deque<ScriptedAnswer> tokenQueue_;
  int expiresIn_ = 3600;
  int issued_ = 0;
};

}  // namespace tulvo::testing

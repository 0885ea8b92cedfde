// A scriptable plain-HTTP server for tests, on 127.0.0.1 at a free port:
// every request is recorded and answered by the test's handler. Header only
// (Beast); one thread per connection, which is fine for a test peer.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tulvo::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  // One value per name: when a request repeats a header, the last one stays.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  // In an ordinary answer a repeated name replaces the earlier value; in an endless one every pair
  // is written out as given.
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;  // no announced length
  // The body sent as chunks over and over until the client goes: an answer
  // that never ends.
  bool endless = false;
};

class HttpFake {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  // The acceptor is bound and listening before the thread starts, so a client may connect as soon
  // as the constructor returns. Port 0 lets the system choose, and the real port is read back.
  explicit HttpFake(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: stop and join the accept thread first, so that no connection can be added
  // afterwards, then shut down the sockets and join their threads. It waits for any handler still
  // running.
  ~HttpFake() {
    boost::system::error_code ec;
    // Must be set before the wake-up connection, since AcceptLoop looks at it again right after
    // accept returns.
    stopping_ = true;
    {
      // A blocking accept is woken by a connection, not by a close from
      // another thread.
      boost::asio::ip::tcp::socket wake(io_);
      wake.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
      thread_.join();
    }
    acceptor_.close(ec);
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The threads are moved out and joined without the lock, because Serve takes mu_ to record a
      // request and would deadlock against a join made under it.
      conns.swap(conns_);
      // Ends reads and writes that block in Serve, including an endless answer, so the joins below
      // can finish.
      for (auto& s : socks_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& t : conns) t.join();
  }
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  uint16_t port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<FakeRequest> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      std::lock_guard<std::mutex> l(mu_);
      // The socket is shared between its thread and this list, so the destructor can still reach
      // it.
      socks_.push_back(sock);
      conns_.emplace_back([this, sock] { Serve(*sock); });
    }
  }

  void Serve(boost::asio::ip::tcp::socket& sock) {
    namespace http = boost::beast::http;
    // Lives across requests because a read may take in bytes of the next request on the same
    // connection.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      FakeRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) {
        std::string name(f.name_string());
        // The cast matters: tolower is undefined for negative char values.
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        rec.headers[name] = std::string(f.value());
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        // Recorded before the handler runs and with the lock released again, so a handler may call
        // Requests() and find its own request there. Handlers of different connections can run at
        // the same time.
        requests_.push_back(rec);
      }
      FakeAnswer a = handler_(rec);
      if (a.endless) return WriteForEver(sock, a);
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      for (const auto& [k, v] : a.headers) res.set(k, v);
      res.body() = a.body;
      if (a.chunked) {
        res.chunked(true);
      } else {
        // Sets Content-Length from the body, so it must come after the body is assigned.
        res.prepare_payload();
      }
      res.keep_alive(req.keep_alive());
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  // Written by hand because http::write sends a message that ends. The body must not be empty: a
  // chunk of size zero marks the end of a chunked message.
  static void WriteForEver(boost::asio::ip::tcp::socket& sock, const FakeAnswer& a) {
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    char size[32];
    // Chunk sizes are hexadecimal: a body of 26 bytes gives "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", a.body.size());
    std::string chunk = size + a.body + "\r\n";
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(head), ec);
    while (!ec) boost::asio::write(sock, boost::asio::buffer(chunk), ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> socks_;
  std::vector<FakeRequest> requests_;
};

}  // namespace tulvo::testing

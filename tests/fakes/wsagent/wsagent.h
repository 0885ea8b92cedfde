// A scriptable stand-in for the agent's status websocket: accepts websocket
// clients on 127.0.0.1 at "/status" (plain, or over TLS with a certificate
// from MakeTestCert), records the text frames they send, answers through a
// script and broadcasts frames; it can drop every client or vanish. Header
// only (Beast), one network thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tulvo::testing {

// A self-signed certificate and its key, as PEM files.
struct TestCert {
  std::string cert, key;
  std::string error;  // empty when both files were made
};

// Makes a self-signed certificate in dir naming `names` (a subjectAltName
// value) with the openssl command.
inline TestCert MakeTestCert(const std::string& dir, const std::string& names = "DNS:localhost,IP:127.0.0.1") {
  TestCert c{dir + "/cert.pem", dir + "/key.pem", ""};
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=tulvo-test-agent "
                    "-addext subjectAltName=" + names + " -keyout '" + c.key + "' -out '" + c.cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) c.error = "openssl could not make a test certificate";
  return c;
}

class FakeAgent {
 public:
  // Given a received frame, the frames to answer that client with.
  using Script = std::function<std::vector<std::string>(const std::string&)>;

  explicit FakeAgent(Script script = nullptr, uint16_t port = 0) : FakeAgent(std::move(script), port, nullptr) {}
  // Serves "wss" with the certificate (throws when its files cannot be read).
  FakeAgent(Script script, const TestCert& tls) : FakeAgent(std::move(script), 0, &tls) {}
  ~FakeAgent() {
    boost::asio::post(io_, [this] { StopOnThread(); });
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  uint16_t Port() const { return port_; }

  // The next frame any client sent, waiting at most `limit`.
  std::optional<std::string> Received(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, limit, [&] { return !in_.empty(); });
    if (in_.empty()) return std::nullopt;
    std::string m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  // Waits for a frame containing `needle`, dropping the others.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto m = Received(left);
      if (!m) return false;
      if (m->find(needle) != std::string::npos) return true;
    }
  }
  // Completed websocket handshakes so far.
  int Connections() {
    std::lock_guard<std::mutex> l(mu_);
    return connections_;
  }
  bool WaitConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return connections_ >= n; });
  }
  void Broadcast(std::string text) {
    boost::asio::post(io_, [this, text = std::move(text)] {
      for (const auto& s : sessions_) s->Send(text);
    });
  }
  // Ends every client's connection; new ones are still accepted.
  void DropAll() {
    boost::asio::post(io_, [this] {
      for (const auto& s : sessions_) s->Kill();
      sessions_.clear();
    });
  }
  // Stops listening and drops every client: the agent is gone.
  void Vanish() {
    std::promise<void> done;
    boost::asio::post(io_, [this, &done] {
      StopOnThread();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  FakeAgent(Script script, uint16_t port, const TestCert* tls) : script_(std::move(script)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    if (tls) {
      tls_.emplace(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(tls->cert);
      tls_->use_private_key_file(tls->key, boost::asio::ssl::context::pem);
    }
    ip::tcp::endpoint ep(ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  struct SessionBase {
    virtual ~SessionBase() = default;
    virtual void Send(std::string text) = 0;
    virtual void Kill() = 0;
  };

  // Next: the socket, or a TLS stream over it.
  template <class Next>
  struct Session : SessionBase, std::enable_shared_from_this<Session<Next>> {
    template <class... A>
    Session(FakeAgent& a, A&&... next) : agent(a), ws(std::forward<A>(next)...) {}
    FakeAgent& agent;
    boost::beast::websocket::stream<Next> ws;
    boost::beast::flat_buffer buf;
    boost::beast::http::request<boost::beast::http::string_body> req;
    std::deque<std::string> out;
    bool dead = false;

    void Start() {
      auto self = this->shared_from_this();
      if constexpr (std::is_same_v<Next, boost::asio::ip::tcp::socket>) {
        Upgrade();
      } else {
        ws.next_layer().async_handshake(boost::asio::ssl::stream_base::server, [self](boost::beast::error_code ec) {
          if (ec) return self->Kill();
          self->Upgrade();
        });
      }
    }
    void Upgrade() {
      auto self = this->shared_from_this();
      boost::beast::http::async_read(ws.next_layer(), buf, req, [self](boost::beast::error_code ec, size_t) {
        if (ec || self->req.target() != "/status" || !boost::beast::websocket::is_upgrade(self->req)) return self->Kill();
        self->ws.async_accept(self->req, [self](boost::beast::error_code ec2) {
          if (ec2) return self->Kill();
          // Counted once listed, so a DropAll after WaitConnections sees it.
          self->agent.sessions_.insert(self);
          {
            std::lock_guard<std::mutex> l(self->agent.mu_);
            ++self->agent.connections_;
          }
          self->agent.cv_.notify_all();
          self->Read();
        });
      });
    }
    void Read() {
      auto self = this->shared_from_this();
      buf.clear();
      ws.async_read(buf, [self](boost::beast::error_code ec, size_t) {
        if (ec) {
          self->agent.sessions_.erase(self);
          return;
        }
        std::string text = boost::beast::buffers_to_string(self->buf.data());
        {
          std::lock_guard<std::mutex> l(self->agent.mu_);
          self->agent.in_.push_back(text);
        }
        self->agent.cv_.notify_all();
        if (self->agent.script_)
          for (auto& r : self->agent.script_(text)) self->Send(std::move(r));
        self->Read();
      });
    }
    void Send(std::string text) override {
      if (dead) return;
      out.push_back(std::move(text));
      if (out.size() == 1) WriteNext();
    }
    void WriteNext() {
      auto self = this->shared_from_this();
      ws.text(true);
      ws.async_write(boost::asio::buffer(out.front()), [self](boost::beast::error_code ec, size_t) {
        if (ec) return;
        self->out.pop_front();
        if (!self->out.empty()) self->WriteNext();
      });
    }
    void Kill() override {
      dead = true;
      boost::beast::error_code ec;
      auto& sock = boost::beast::get_lowest_layer(ws);
      sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  };

  void Accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      if (tls_)
        std::make_shared<Session<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>>(*this, std::move(s), *tls_)->Start();
      else
        std::make_shared<Session<boost::asio::ip::tcp::socket>>(*this, std::move(s))->Start();
      Accept();
    });
  }
  void StopOnThread() {
    boost::beast::error_code ec;
    acceptor_.close(ec);
    for (const auto& s : sessions_) s->Kill();
    sessions_.clear();
  }

  Script script_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ssl::context> tls_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{boost::asio::make_work_guard(io_)};
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::set<std::shared_ptr<SessionBase>> sessions_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  int connections_ = 0;
};

}  // namespace tulvo::testing

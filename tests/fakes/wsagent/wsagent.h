// A scriptable stand-in for the agent's status websocket: accepts websocket
// clients on 127.0.0.1 at "/status", records the text frames they send,
// answers through a script and broadcasts frames; it can drop every client
// or vanish. Header only (Beast), one network thread.
#pragma once

#include <chrono>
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
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tulvo::testing {

class FakeAgent {
 public:
  // Given a received frame, the frames to answer that client with.
  using Script = std::function<std::vector<std::string>(const std::string&)>;

  explicit FakeAgent(Script script = nullptr, uint16_t port = 0) : script_(std::move(script)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    ip::tcp::endpoint ep(ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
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
  struct Session : std::enable_shared_from_this<Session> {
    Session(FakeAgent& a, boost::asio::ip::tcp::socket s) : agent(a), ws(std::move(s)) {}
    FakeAgent& agent;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
    boost::beast::flat_buffer buf;
    boost::beast::http::request<boost::beast::http::string_body> req;
    std::deque<std::string> out;
    bool dead = false;

    void Start() {
      auto self = shared_from_this();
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
      auto self = shared_from_this();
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
    void Send(std::string text) {
      if (dead) return;
      out.push_back(std::move(text));
      if (out.size() == 1) WriteNext();
    }
    void WriteNext() {
      auto self = shared_from_this();
      ws.text(true);
      ws.async_write(boost::asio::buffer(out.front()), [self](boost::beast::error_code ec, size_t) {
        if (ec) return;
        self->out.pop_front();
        if (!self->out.empty()) self->WriteNext();
      });
    }
    void Kill() {
      dead = true;
      boost::beast::error_code ec;
      ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      ws.next_layer().close(ec);
    }
  };

  void Accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(*this, std::move(s))->Start();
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
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{boost::asio::make_work_guard(io_)};
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::set<std::shared_ptr<Session>> sessions_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  int connections_ = 0;
};

}  // namespace tulvo::testing

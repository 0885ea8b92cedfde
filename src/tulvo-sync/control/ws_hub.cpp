/*
 * Serves websocket sessions with Beast and fans broadcasts out to them. The hub admits a
 * connection and starts a WsConn, which after the handshake runs a read loop, a chain of writes
 * and timers for pings, silence and slow writes; the pending handlers keep it alive. Senders touch
 * just the queue and flags, under the session's mutex, and post the socket work to the socket's
 * executor. Errors, timeouts and Close all end in Fail. Broadcast locks the hub's mutex and then a
 * session's, so a session must release its own before it calls the hub.
 */
#include "tulvo-sync/control/ws_hub.h"

#include <atomic>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log/log.h"
#include "rt/sync.h"

namespace tulvo::agent::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class WsConn : public WsSession, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(tcp::socket socket, std::shared_ptr<WsHub> hub)
      : ws_(std::move(socket)),
        hub_(std::move(hub)),
        pingTimer_(ws_.get_executor()),
        idleTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()) {}
  // Balances the ++live_ in WsHub::Accept. A failed session counts towards maxSessions until the
  // last handler or caller holding it lets go.
  ~WsConn() override { hub_->Ended(); }

  void Start(beast::http::request<beast::http::string_body> req) {
    const WsSettings& s = hub_->settings();
    // The websocket stream gets its own timeouts below; a deadline of the TCP stream would run
    // beside them and could cut a healthy session.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    // Beast's idle limit counts from the start of each read of a message and
    // ignores the pongs received meanwhile: a client answering every ping but
    // sending nothing else was closed each idleTimeout. Ours counts every frame.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;  // our own pings, every pingPeriod
    ws_.set_option(t);
    // Runs inside the session's reads (on its strand) for pings and pongs.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { Heard(); });
    ws_.read_message_max(s.maxMessage);
    ws_.auto_fragment(false);
    auto self = shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) {
      if (ec) return self->Fail();
      self->Opened();
    });
  }

  bool Send(std::string msg) override { return SendShared(std::make_shared<const std::string>(std::move(msg))); }

  bool SendShared(std::shared_ptr<const std::string> msg) override {
    std::lock_guard<std::mutex> l(mu_);
    const WsSettings& s = hub_->settings();
    // The frame being written still counts: with a limit of 256, one in flight and 255 waiting,
    // the next message is dropped but the session stays open.
    if (closed_ || queue_.size() >= s.queueLimit) return false;
    // With an 8 MiB limit, 5 MiB queued and a 4 MiB message make 9 MiB, which ends the session. An
    // empty queue takes a message of whatever size, so a single large one can still go out.
    if (!queue_.empty() && queuedBytes_ + msg->size() > s.queueBytes) {
      // A client this far behind would hold memory for every broadcast to come.
      if (!dropping_) {
        dropping_ = true;
        log::Logger(rt::Background()).Warn("Closing a websocket session that does not read its messages",
                                           log::Int64("queuedBytes", static_cast<int64_t>(queuedBytes_)));
        // Posted rather than called: mu_ is held here, and so is the hub's mutex during a
        // broadcast, and Fail locks both.
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Fail(); });
      }
      return false;
    }
    queuedBytes_ += msg->size();
    queue_.push_back(std::move(msg));
    // One chain of writes at a time, as Beast allows a single pending async_write. While writing_
    // is set, the running chain picks up the new message.
    if (!writing_) {
      writing_ = true;
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->DoWrite(); });
    }
    return true;
  }

  void Close() override {
    // Join calls this with the hub's mutex held, so Fail, which locks it again through Leave, has
    // to run later.
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Fail(); });
  }

 private:
  void Opened() {
    auto self = shared_from_this();
    auto join = [self] { self->hub_->Join(self); };
    if (const auto& onConnect = hub_->handlers().onConnect) {
      onConnect(self, join);
    } else {
      join();
    }
    // Must come before WatchIdle, which counts its deadline from lastHeard_; the unset value would
    // lie far in the past.
    Heard();
    SchedulePing();
    WatchIdle();
    DoRead();
  }

  void Heard() { lastHeard_ = std::chrono::steady_clock::now(); }

  // Closes the session once nothing came from the client for idleTimeout.
  void WatchIdle() {
    auto self = shared_from_this();
    // Frames don't touch the timer, they just move lastHeard_. With 60 s, a pong heard at 54 s
    // makes the wait ending at 60 s find 6 s of silence and wait again until 114 s.
    idleTimer_.expires_at(lastHeard_ + hub_->settings().idleTimeout);
    idleTimer_.async_wait([self](beast::error_code ec) {
      if (ec || self->Closed()) return;
      if (std::chrono::steady_clock::now() - self->lastHeard_ >= self->hub_->settings().idleTimeout) {
        log::Logger(rt::Background()).Info("Closing a websocket session that answered no ping in time");
        return self->Fail();
      }
      self->WatchIdle();
    });
  }

  void DoRead() {
    if (Closed()) return;
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) {
      if (ec) return self->Fail();
      self->Heard();
      if (!self->ws_.got_text()) {  // binary frames are ignored
        self->buf_.consume(self->buf_.size());
        return self->DoRead();
      }
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      const auto& onMessage = self->hub_->handlers().onMessage;
      if (!onMessage) return self->DoRead();
      // The handler may wait (bus, configuration file): off the network threads.
      const auto& spawn = self->hub_->handlers().spawn;
      auto run = [self, msg = std::move(msg)] {
        self->hub_->handlers().onMessage(self, msg);
        // The handler ran on another thread, while the stream may be used just from its executor.
        // This post is what continues the read loop, so a spawn that discards its function stops
        // the reading.
        asio::post(self->ws_.get_executor(), [self] { self->DoRead(); });
      };
      if (spawn) {
        spawn(std::move(run));
      } else {
        rt::Go(std::move(run));
      }
    });
  }

  void DoWrite() {
    std::shared_ptr<const std::string> front;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The empty check and the reset of writing_ share one lock with SendShared: a message is
      // either seen here or finds writing_ false and starts a new chain.
      if (closed_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      front = queue_.front();  // stays queued until popped below
    }
    auto self = shared_from_this();
    writeTimer_.expires_after(hub_->settings().writeTimeout);
    writeTimer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->Fail();  // the frame was not written in time
    });
    ws_.text(true);
    // The buffer only points at the bytes; the captured front keeps them alive until the write
    // completes.
    ws_.async_write(asio::buffer(*front), [self, front](beast::error_code ec, size_t) {
      self->writeTimer_.cancel();
      {
        // The frame being written stayed queued until now, also when the
        // session failed meanwhile: the write still used its bytes.
        std::lock_guard<std::mutex> l(self->mu_);
        // Relies on Fail leaving the first entry in place while writing_ is set; otherwise this
        // would pop from an empty queue.
        self->queue_.pop_front();
        self->queuedBytes_ -= front->size();
        if (self->closed_ || ec) {
          self->writing_ = false;
          if (self->closed_) {
            self->queue_.clear();
            self->queuedBytes_ = 0;
            return;
          }
        }
      }
      if (ec) return self->Fail();
      self->DoWrite();
    });
  }

  void SchedulePing() {
    auto self = shared_from_this();
    pingTimer_.expires_after(hub_->settings().pingPeriod);
    pingTimer_.async_wait([self](beast::error_code ec) {
      if (ec || self->Closed()) return;
      // Beast allows a ping beside a pending read and write. Its result is ignored, since the idle
      // timer ends a session that stays silent; pingPeriod must therefore be shorter than
      // idleTimeout.
      self->ws_.async_ping({}, [](beast::error_code) {});
      self->SchedulePing();
    });
  }

  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  // Ends the session once: it leaves the hub and its socket is closed.
  void Fail() {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Several handlers can fail for the same cause; the first one does the work and onDisconnect
      // runs once. That includes a failed handshake, for which onConnect never ran.
      if (closed_) return;
      closed_ = true;
      // A frame being written stays until its write completes.
      if (writing_ && !queue_.empty()) {
        // With 100, 200 and 300 bytes queued, the 100 stay and queuedBytes_ becomes 100, which the
        // write's completion takes back to 0.
        queue_.erase(queue_.begin() + 1, queue_.end());
        queuedBytes_ = queue_.front()->size();
      } else {
        queue_.clear();
        queuedBytes_ = 0;
      }
    }
    auto self = shared_from_this();
    hub_->Leave(self);
    pingTimer_.cancel();
    idleTimer_.cancel();
    writeTimer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Closing makes the pending read and write complete with an error, which releases their hold
    // on the session.
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (const auto& onDisconnect = hub_->handlers().onDisconnect) onDisconnect(self);
  }

  // Has to stay declared before the timers, which take their executor from it during construction.
  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<WsHub> hub_;
  beast::flat_buffer buf_;
  asio::steady_timer pingTimer_;
  asio::steady_timer idleTimer_;
  asio::steady_timer writeTimer_;
  std::chrono::steady_clock::time_point lastHeard_;  // on the session's strand
  std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  bool dropping_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

WsHub::WsHub(Handlers h, WsSettings s) : h_(std::move(h)), settings_(s) {}

void WsHub::Accept(tcp::socket socket, beast::http::request<beast::http::string_body> req) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;  // the socket closes as it goes out of scope
    if (live_ >= settings_.maxSessions) {
      // One warning for each time the hub fills up; Ended clears the flag when a place is free
      // again.
      if (!full_) {
        full_ = true;
        log::Logger(rt::Background()).Warn("Refusing websocket sessions: too many are open",
                                           log::Int64("sessions", static_cast<int64_t>(live_)));
      }
      beast::http::response<beast::http::string_body> res{beast::http::status::service_unavailable, req.version()};
      res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Too many sessions\n";
      res.prepare_payload();
      beast::error_code ignored;
      // A short answer fits the socket's buffer: written at once.
      beast::http::write(socket, res, ignored);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    // Counted before the handshake, so live_ can exceed the number of joined sessions that
    // Sessions reports.
    ++live_;
  }
  std::make_shared<WsConn>(std::move(socket), shared_from_this())->Start(std::move(req));
}

void WsHub::Ended() {
  std::lock_guard<std::mutex> l(mu_);
  if (live_ > 0) --live_;
  full_ = false;
}

void WsHub::Broadcast(const std::string& msg) {
  auto shared = std::make_shared<const std::string>(msg);
  std::lock_guard<std::mutex> l(mu_);
  // Holding the lock for the whole loop gives concurrent broadcasts the same order in all
  // sessions. SendShared just queues, so no client's network speed delays the loop.
  for (const auto& s : sessions_) s->SendShared(shared);
}

void WsHub::Close() {
  std::set<WsSessionPtr> sessions;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    // Set together with closed_ under one lock, so a session still in its handshake is closed by
    // Join instead of slipping in. The swapped set is released after the lock, because a session's
    // destructor locks mu_ in Ended.
    sessions.swap(sessions_);
  }
  for (const auto& s : sessions) s->Close();
}

size_t WsHub::Sessions() const {
  std::lock_guard<std::mutex> l(mu_);
  return sessions_.size();
}

void WsHub::Join(const WsSessionPtr& s) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) {
    s->Close();
    return;
  }
  sessions_.insert(s);
}

void WsHub::Leave(const WsSessionPtr& s) {
  std::lock_guard<std::mutex> l(mu_);
  // The caller's pointer keeps the session alive past the lock; were this the last one, its
  // destructor would call Ended and lock mu_ a second time.
  sessions_.erase(s);
}

}  // namespace tulvo::agent::control

/*
 * Keeps the tray connected over a websocket to the agent on the same machine, and turns the
 * agent's messages into status changes and sorted task lists. Each connection has an io thread
 * that queues received frames; a reader takes them off and passes them to handle, which updates
 * tasks_ and sends on Tasks. When the connection ends, the reader starts Reconnect, which loops
 * over Connect and attempt. mu_ guards conn_ and tasks_, while closing_ and closeCtx_ stop the
 * loops.
 */
#include "tulvo-sync/app/tray/client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/log/log.h"
#include "rt/select.h"
#include "rt/url.h"
#include "tulvo-sync/app/tray/trayctx.h"

namespace tulvo::agent::tray {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ip = boost::asio::ip;
namespace ssl = boost::asio::ssl;

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

rt::Result<std::string> StatusURL(const std::string& uxUrl) {
  auto u = rt::url::Parse(uxUrl);
  if (!u) return std::unexpected(u.error());
  if (u->Scheme != "http" && u->Scheme != "https")
    return std::unexpected(rt::Error::New(fmt::format("agent URL {}: scheme must be http or https", uxUrl)));
  if (u->User) return std::unexpected(rt::Error::New(fmt::format("agent URL {}: no user may be given", uxUrl)));
  std::string host = u->Hostname();
  if (host != "localhost" && host != "127.0.0.1" && host != "::1")
    return std::unexpected(rt::Error::New(fmt::format("agent URL {}: the agent must be on this machine (localhost)", uxUrl)));
  std::string port = u->Port();
  if (port.empty()) port = u->Scheme == "https" ? "443" : "80";
  std::string h = host == "::1" ? "[::1]" : host;
  return fmt::format("{}://{}:{}/status", u->Scheme == "https" ? "wss" : "ws", h, port);
}

// Either plain or secure is set, never both. Asynchronous stream operations start on the io
// thread, so other threads post to io; mu covers what that thread hands to the reader: frames,
// ended and endError.
struct Client::Conn {
  boost::asio::io_context io;
  // Without it io.run() could return for lack of work before the first handler is posted.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{boost::asio::make_work_guard(io)};
  std::optional<ssl::context> tls;  // outlives the stream that uses it
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<SecureWs> secure;
  beast::flat_buffer buf;
  std::thread th;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;  // received text frames
  bool ended = false;
  std::string endError;
  bool closedByUs = false;

  struct Out {
    std::string text;
    std::shared_ptr<std::promise<beast::error_code>> done;
  };
  std::deque<Out> out;  // io thread only

  explicit Conn(std::optional<ssl::context> ctx) : tls(std::move(ctx)) {
    if (tls) secure = std::make_unique<SecureWs>(io, *tls);
    else plain = std::make_unique<PlainWs>(io);
    th = std::thread([this] { io.run(); });
  }
  ~Conn() {
    boost::asio::post(io, [this] { Shut(); });
    guard.reset();
    io.stop();
    // Handlers hold a plain pointer to this object, so the thread must end before the members go.
    // The io thread cannot join itself and must not drop the last reference.
    if (th.joinable()) th.join();
  }
  // Runs f on whichever websocket this connection has.
  template <class F>
  decltype(auto) Ws(F&& f) {
    return secure ? f(*secure) : f(*plain);
  }
  beast::tcp_stream& Tcp() { return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain); }
  // Runs on the io thread. Closing the socket makes pending operations complete with an error,
  // which is how a blocked read, write or dial is ended; no websocket close frame is sent.
  void Shut() {
    beast::error_code ec;
    Tcp().socket().shutdown(ip::tcp::socket::shutdown_both, ec);
    Tcp().socket().close(ec);
  }
  void End(const std::string& err) {
    std::lock_guard<std::mutex> l(mu);
    if (ended) return;
    ended = true;
    endError = err;
    cv.notify_all();
  }
  // Each completed read starts the next, so one read is outstanding at a time. An error ends the
  // chain and goes to End; binary messages are dropped.
  void ReadNext() {
    buf.clear();
    Ws([this](auto& ws) {
      ws.async_read(buf, [this, &ws](beast::error_code ec, size_t) {
        if (ec) return End(ec.message());
        if (ws.got_text()) {
          std::lock_guard<std::mutex> l(mu);
          frames.push_back(beast::buffers_to_string(buf.data()));
          cv.notify_all();
        }
        ReadNext();
      });
    });
  }
  // Beast allows one write at a time, so the front of out is the frame in flight and its
  // completion starts the next. The buffer only refers to the text; a deque keeps its elements in
  // place when others are appended, so Write may queue more meanwhile.
  void WriteNext() {
    Ws([this](auto& ws) {
      ws.text(true);
      ws.async_write(boost::asio::buffer(out.front().text), [this](beast::error_code ec, size_t) {
        out.front().done->set_value(ec);
        out.pop_front();
        // After a failure nothing more is written, and the frames still queued fail with the same
        // error so that their callers stop waiting.
        if (ec) {
          for (auto& o : out) o.done->set_value(ec);
          out.clear();
          return;
        }
        if (!out.empty()) WriteNext();
      });
    });
  }
  // Writes one frame; false when it failed or did not finish in time.
  bool Write(std::string text, rt::Duration limit) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    boost::asio::post(io, [this, text = std::move(text), done]() mutable {
      out.push_back({std::move(text), done});
      if (out.size() == 1) WriteNext();
    });
    // The write may finish after this call has given up, hence the shared promise. Shutting the
    // socket also ends the read, so the reader sees a lost connection. On the io thread this would
    // wait for itself.
    if (fut.wait_for(limit) != std::future_status::ready) {
      boost::asio::post(io, [this] { Shut(); });
      return false;
    }
    return !fut.get();
  }
};

Client::Client(std::string uxUrl, ClientOptions options)
    : uxUrl_(std::move(uxUrl)), opts_(options), closeCtx_(rt::WithCancel(rt::Background())) {}

Client::~Client() {
  Close();
  // The reader, Reconnect and the halt timer use this object. A reader waiting in Tasks.Send
  // returns once the list is taken or the channel is closed.
  wg_.Wait();
  std::lock_guard<std::mutex> l(mu_);
  conn_.reset();
}

bool Client::Connected() const {
  auto* self = const_cast<Client*>(this);
  std::lock_guard<std::mutex> l(self->mu_);
  return conn_ != nullptr;
}

namespace {

// Peer verification against the given PEM file, else the system's trusted
// roots (which honour SSL_CERT_FILE and SSL_CERT_DIR).
rt::Result<ssl::context> TrustContext(const std::string& trusted) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(rt::Error::New(fmt::format("cannot read the trusted certificates {}: {}", trusted.empty() ? "of the system" : trusted, why)));
  };
  // OpenSSL's own text for an unreadable file is only "asio.ssl error".
  if (!trusted.empty() && ::access(trusted.c_str(), R_OK) != 0) return fail(std::strerror(errno));
  ssl::context ctx(ssl::context::tls_client);
  beast::error_code ec;
  ctx.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (trusted.empty()) ctx.set_default_verify_paths(ec);
    else ctx.load_verify_file(trusted, ec);
  }
  if (ec) return fail(ec.message());
  return ctx;
}

// The certificate must name the host the URL names: an address is checked
// against the certificate's IP entries, a name against its DNS entries.
void ExpectPeer(SSL* s, const std::string& host) {
  beast::error_code ec;
  (void)ip::make_address(host, ec);  // ec says whether it is an address
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  } else {
    // "localhost" takes this branch. The name is also sent as SNI, which carries host names but
    // not addresses.
    SSL_set1_host(s, host.c_str());
    SSL_set_tlsext_host_name(s, host.c_str());
  }
}

std::string TlsFailure(SSL* s, const beast::error_code& ec) {
  std::string why = ec.message();
  long verify = SSL_get_verify_result(s);
  if (verify != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  return "TLS handshake with the agent failed: " + why;
}

}  // namespace

// One try, from URL check to open websocket. The dial and handshakes run as chained callbacks on
// the new connection's io thread while this thread waits on a future; a failure leaves conn_ as it
// was.
rt::Error Client::attempt() {
  auto logger = log::Logger(TrayCtx());
  auto target = StatusURL(uxUrl_);
  rt::Error err;
  std::shared_ptr<Conn> conn;
  if (!target) {
    err = target.error();
  } else {
    auto u = *rt::url::Parse(*target);
    std::string host = u.Hostname(), port = u.Port();
    std::optional<ssl::context> tls;
    if (u.Scheme == "wss") {
      // Read again at each attempt, so a certificate file replaced in between is used by the next
      // retry.
      auto ctx = TrustContext(opts_.TrustedCerts);
      if (ctx) tls.emplace(std::move(*ctx));
      else err = ctx.error();
    }
    if (err.ok()) {
      std::vector<ip::tcp::endpoint> eps;
      auto p = static_cast<unsigned short>(std::stoi(port));
      // localhost is not resolved: it means both loopback addresses, tried with IPv4 first.
      if (host == "localhost" || host == "127.0.0.1") eps.emplace_back(ip::make_address("127.0.0.1"), p);
      if (host == "localhost" || host == "::1") eps.emplace_back(ip::make_address("::1"), p);
      conn = std::make_shared<Conn>(std::move(tls));
      if (conn->secure) ExpectPeer(conn->secure->next_layer().native_handle(), host);
      // Empty when the websocket is open, else why not.
      auto done = std::make_shared<std::promise<std::string>>();
      auto fut = done->get_future();
      std::string hostHeader = u.Host;
      Conn* c = conn.get();
      boost::asio::post(c->io, [c, eps, done, hostHeader] {
        // This timer runs on through the TLS handshake and the upgrade. It is cleared once the
        // upgrade ends, since an idle connection would otherwise be cut when the 30 s are over.
        c->Tcp().expires_after(std::chrono::seconds(30));
        c->Tcp().async_connect(eps, [c, done, hostHeader](beast::error_code ec, const ip::tcp::endpoint&) {
          if (ec) return done->set_value(ec.message());
          auto upgrade = [c, done, hostHeader] {
            c->Ws([&](auto& ws) {
              ws.async_handshake(hostHeader, "/status", [c, done](beast::error_code ec2) {
                c->Tcp().expires_never();
                done->set_value(ec2 ? ec2.message() : std::string());
              });
            });
          };
          if (!c->secure) return upgrade();
          c->secure->next_layer().async_handshake(ssl::stream_base::client, [c, done, upgrade](beast::error_code ec2) {
            if (ec2) return done->set_value(TlsFailure(c->secure->next_layer().native_handle(), ec2));
            upgrade();
          });
        });
      });
      if (fut.wait_for(opts_.DialTimeout) != std::future_status::ready) {
        boost::asio::post(c->io, [c] { c->Shut(); });
        // The callbacks hold a plain pointer to conn, so wait for the aborted step to report; its
        // error becomes the reason.
        fut.wait();
      }
      if (auto why = fut.get(); !why.empty()) err = rt::Error::New(why);
    }
  }
  if (!err.ok()) {
    logger.Info("Error while opening WS Connection " + err.Message());
    return err;
  }
  // 64 << 20 is 67,108,864 bytes (64 MiB). Set before the first read is posted, so it holds for
  // every message.
  conn->Ws([](auto& ws) { ws.read_message_max(64 << 20); });
  boost::asio::post(conn->io, [c = conn.get()] { c->ReadNext(); });
  // bindConn: the connection becomes current, its reader starts, then PING.
  {
    std::lock_guard<std::mutex> l(mu_);
    // Replacing the old connection can destroy it and so join its io thread with mu_ held; io
    // handlers must therefore not take mu_.
    conn_ = conn;
  }
  wg_.Go([this, conn] { reader(conn); });
  // The PONG that answers it makes handle clear the old tasks.
  send(common::NewMessage(common::MsgPing));
  Status.Send(StatusConnected);
  logger.Info("Opened WS Connection");
  return {};
}

rt::Error Client::Connect() {
  // Retry: one attempt at once, then one per tick until the time-out.
  auto deadline = rt::WithTimeout(closeCtx_.ctx, opts_.RetryTimeout);
  // With a 5 s time-out, a 2 s tick and attempts that fail at once, tries start at about 0, 2, 4
  // and 5 s. A running attempt is not cut short.
  while (true) {
    if (closing_) return rt::Error::New("client closed");
    if (attempt().ok()) return {};
    int which = rt::Select().Done(deadline.ctx).After(opts_.RetryTick).Wait();
    if (which == 0) {
      // An attempt due exactly at the deadline still runs.
      if (!closing_ && attempt().ok()) return {};
      return rt::Error::New("timeout");
    }
  }
}

void Client::Reconnect() {
  if (reconnecting_.exchange(true)) return;
  auto logger = log::Logger(TrayCtx());
  bool ok = Connect().ok();
  while (!ok && !closing_) {
    if (!rt::SleepCtx(closeCtx_.ctx, opts_.ReconnectEvery).ok()) break;
    logger.Info("Trying to reconnect...");
    ok = Connect().ok();
  }
  reconnecting_ = false;
}

void Client::reader(std::shared_ptr<Conn> conn) {
  auto logger = log::Logger(TrayCtx());
  while (true) {
    std::string frame;
    std::string endError;
    bool ended = false;
    {
      std::unique_lock<std::mutex> l(conn->mu);
      conn->cv.wait(l, [&] { return !conn->frames.empty() || conn->ended; });
      // Frames received before the end are handled first; the end is reported when the queue is
      // empty.
      if (!conn->frames.empty()) {
        frame = std::move(conn->frames.front());
        conn->frames.pop_front();
      } else {
        ended = true;
        endError = conn->endError;
      }
    }
    if (closing_) break;
    if (ended) {
      logger.Info("Got Error: " + endError);
      Status.Send(StatusConnectionLost);
      wg_.Go([this] { Reconnect(); });
      break;
    }
    handle(frame);
  }
  logger.Info("Closing bindConn listener");
}

// A PONG starts a fresh picture: the tasks are cleared, an empty list is sent and later states
// fill it again. The reader holds no lock here, so frames keep queueing while Tasks.Send waits.
void Client::handle(const std::string& frame) {
  auto logger = log::Logger(TrayCtx());
  common::Message msg = common::MessageFromData(frame);
  if (msg.Type == common::MsgPong) {
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.clear();
    }
    SendOrderedTasks();
  } else if (msg.Type == common::MsgError) {
    logger.Error("Could not parse message");
  } else if (msg.Type == common::MsgState) {
    const auto* st = msg.As<common::ConcreteSyncState>();
    if (!st || st->UUID.empty()) return;
    auto state = std::make_shared<const common::ConcreteSyncState>(*st);
    std::string label = st->Config ? st->Config->Label : std::string();
    std::string key = st->Config ? st->Config->Uuid : std::string();
    logger.Debug(fmt::format("Got state for sync {} - Status {}", label, static_cast<int>(st->Status)));
    auto connected = [](const common::ConcreteSyncState& s, bool left) {
      const auto& info = left ? s.LeftInfo : s.RightInfo;
      return info && info->Connected;
    };
    TaskState prev;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = tasks_.find(key);
      if (it != tasks_.end()) prev = it->second;
      if (st->Status == model::TaskStatusRemoved && prev) tasks_.erase(key);
      else tasks_[key] = state;
    }
    // A state that changes neither the status nor either side's connection is stored without
    // sending a list.
    if (prev && prev->Status == st->Status && connected(*prev, true) == connected(*st, true) &&
        connected(*prev, false) == connected(*st, false))
      return;
    SendOrderedTasks();
  }
}

void Client::SendOrderedTasks() {
  std::vector<TaskState> list;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [k, v] : tasks_) list.push_back(v);
  }
  auto label = [](const TaskState& s) { return s->Config ? s->Config->Label : std::string(); };
  std::stable_sort(list.begin(), list.end(), [&](const TaskState& a, const TaskState& b) { return label(a) < label(b); });
  // Waits while the previous list has not been taken; a closed channel
  // (the tray has gone) drops it.
  Tasks.Send(std::move(list));
}

bool Client::send(const common::Message& msg) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The copy keeps the connection alive during the write, which can take 10 s and must not hold
    // mu_.
    conn = conn_;
  }
  return conn && conn->Write(msg.Bytes(), std::chrono::seconds(10));
}

void Client::Poll() {
  if (closing_) return;
  (void)send(common::NewMessage(common::MsgPing));  // a failed poll is retried by the next sighting
}

void Client::Close() {
  // Set before the cancel, so that loops woken by it find closing_ true. Later calls do nothing.
  if (closing_.exchange(true)) return;
  closeCtx_.cancel();
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> l(mu_);
    conn = conn_;
  }
  if (conn) {
    log::Logger(TrayCtx()).Info("Closing WS Connection...");
    boost::asio::post(conn->io, [c = conn.get()] { c->Shut(); });
  }
}

// The command is not queued: without a connection, or when the write fails or times out, it is
// logged and lost.
void Client::SendCmd(const common::CmdContent& cmd) {
  common::Message m{std::string(common::MsgCmd), cmd};
  if (!send(m)) log::Logger(TrayCtx()).Error("No active connection for sending message");
}

void Client::SendRoute(const std::string& route) {
  if (!send(common::NewMessage(common::MsgWebviewRoute, route)))
    log::Logger(TrayCtx()).Error("No active connection for sending message");
}

// quit is called at most once: after the delay when the message was sent, or at once when it could
// not be.
void Client::SendHalt(const std::function<void()>& endWebView, std::function<void()> quit) {
  auto logger = log::Logger(TrayCtx());
  if (endWebView) endWebView();
  if (Connected()) {
    logger.Info("Sending 'quit' message to websocket");
    if (send(common::Message{std::string(common::MsgCmd), common::CmdContent{"", "quit"}})) {
      // Waits in the background for HaltDelay, giving the agent time to end this process; Close
      // cancels the wait.
      wg_.Go([this, quit = std::move(quit)] {
        // A tray already closing needs no second quit.
        if (!rt::SleepCtx(closeCtx_.ctx, opts_.HaltDelay).ok()) return;
        log::Logger(TrayCtx()).Error("Process should have been closed by parent, quitting now");
        if (quit) quit();
      });
      return;
    }
  }
  logger.Error("Could not send 'quit' message, quitting now");
  if (quit) quit();
}

}  // namespace tulvo::agent::tray

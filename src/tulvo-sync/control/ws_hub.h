// Websocket sessions of the control server and the hubs that group them
// ("/status", "/logs"). A session reads frames in order and hands each text
// frame to its hub's message handler off the network threads (through the
// hub's spawn, the control server's request workers), reading the next
// frame only once the handler returned: one client's messages are handled
// one at a time and in order, several clients in parallel, and a slow
// handler never holds up the network threads.
//
// Settings peers notice: incoming messages of at most `maxMessage` bytes (a
// larger one ends the session), a frame must be written within 10 s, a ping
// every 54 s and a session that sent nothing for 60 s is closed; each
// session queues at most 256 outgoing messages, a message finding the queue
// full is dropped for that session. A session whose queued messages would
// pass `queueBytes` reads too slowly and is closed; a broadcast is queued
// once for all sessions. At most `maxSessions` sessions are open at once,
// further upgrades are answered 503. Messages go out as text frames.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

namespace tulvo::agent::control {

class WsSession;
using WsSessionPtr = std::shared_ptr<WsSession>;

struct WsSettings {
  size_t maxMessage = 1 << 20;
  size_t queueLimit = 256;
  size_t queueBytes = 8 << 20;
  size_t maxSessions = 256;
  std::chrono::milliseconds writeTimeout{10000};
  std::chrono::milliseconds pingPeriod{54000};
  std::chrono::milliseconds idleTimeout{60000};
};

class WsHub : public std::enable_shared_from_this<WsHub> {
 public:
  struct Handlers {
    // Runs when a session is open. It must call `join` to add the session
    // to the hub's broadcasts (without a handler the hub joins it): what it
    // sends before that reaches the session before any broadcast does.
    std::function<void(const WsSessionPtr&, const std::function<void()>& join)> onConnect;
    std::function<void(const WsSessionPtr&)> onDisconnect;
    // One text frame of the session.
    std::function<void(const WsSessionPtr&, const std::string&)> onMessage;
    // Runs a message handler off the network threads (default rt::Go).
    std::function<void(std::function<void()>)> spawn;
  };

  WsHub(Handlers h, WsSettings s = {});

  // Takes over an accepted connection whose upgrade request was read.
  void Accept(boost::asio::ip::tcp::socket socket, boost::beast::http::request<boost::beast::http::string_body> req);
  // Queues the message for every session (dropped where a queue is full).
  void Broadcast(const std::string& msg);
  // Closes every session; later connections are refused.
  void Close();
  size_t Sessions() const;

  // Joining and leaving; used by the sessions. Ended is called once by each
  // accepted connection as it goes away.
  void Join(const WsSessionPtr& s);
  void Leave(const WsSessionPtr& s);
  void Ended();
  const Handlers& handlers() const { return h_; }
  const WsSettings& settings() const { return settings_; }

 private:
  Handlers h_;
  WsSettings settings_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool full_ = false;  // refusing sessions since the last one ended
  size_t live_ = 0;    // accepted connections not yet ended
  std::set<WsSessionPtr> sessions_;
};

class WsSession {
 public:
  virtual ~WsSession() = default;
  // Queues one text message; false when it was dropped (queue full, closed).
  virtual bool Send(std::string msg) = 0;
  // The same for a message shared with other sessions.
  virtual bool SendShared(std::shared_ptr<const std::string> msg) { return Send(*msg); }
  virtual void Close() = 0;
};

}  // namespace tulvo::agent::control

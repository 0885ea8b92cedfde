// The tray's one connection to the agent: a websocket client of "/status"
// that keeps the latest state of every task, hands ordered task lists and
// connection changes over channels, sends commands and reconnects.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/sync.h"
#include "rt/time.h"
#include "tulvo-sync/common/messages.h"

namespace tulvo::agent::tray {

using StatusMessage = int;
inline constexpr StatusMessage StatusConnected = 0;
inline constexpr StatusMessage StatusConnectionLost = 1;

// A state is never changed once stored, so lists may share it.
using TaskState = std::shared_ptr<const common::ConcreteSyncState>;

struct ClientOptions {
  // One attempt at once, then one every RetryTick, for at most RetryTimeout.
  rt::Duration RetryTick = std::chrono::seconds(6);
  rt::Duration RetryTimeout = std::chrono::seconds(30);
  // After a loss whose first series failed: one series every ReconnectEvery.
  rt::Duration ReconnectEvery = std::chrono::seconds(60);
  // How long SendHalt waits for the agent to end the tray.
  rt::Duration HaltDelay = std::chrono::seconds(3);
  rt::Duration DialTimeout = std::chrono::seconds(10);
  // PEM file of the certificates an "https" agent is checked against; empty:
  // the system's trusted roots. The certificate must also name the URL's host.
  std::string TrustedCerts;
};

// The status socket's address for the agent's base URL: "ws" (or "wss" for
// "https"), the same host and port, path "/status". Only the agent on this
// machine is accepted: the host must be "localhost", "127.0.0.1" or "::1".
rt::Result<std::string> StatusURL(const std::string& uxUrl);

class Client {
 public:
  explicit Client(std::string uxUrl, ClientOptions options = {});
  // Closes and waits for the client's tasks.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  rt::Chan<StatusMessage> Status{10};
  rt::Chan<std::vector<TaskState>> Tasks{1};

  // Connects, retrying; returns after the first success, or "timeout".
  rt::Error Connect();
  // Connect at once, then again every ReconnectEvery until connected.
  void Reconnect();
  // "PING" when connected and not closing; a failed send is ignored.
  void Poll();
  // No reconnection follows; the reader ends without reporting a loss.
  void Close();
  // Puts the current task list, sorted by label (byte order), on Tasks.
  void SendOrderedTasks();
  void SendCmd(const common::CmdContent& cmd);
  void SendRoute(const std::string& route);
  // Sends "quit" to the agent, then calls quit HaltDelay later (the agent
  // normally ends the tray first), or at once when it cannot be sent.
  // endWebView runs first.
  void SendHalt(const std::function<void()>& endWebView, std::function<void()> quit);
  bool Connected() const;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  struct Conn;
  rt::Error attempt();
  void reader(std::shared_ptr<Conn> conn);
  void handle(const std::string& frame);
  bool send(const common::Message& msg);

  const std::string uxUrl_;
  const ClientOptions opts_;
  rt::CancelContext closeCtx_;
  std::mutex mu_;  // tasks_ and conn_
  std::shared_ptr<Conn> conn_;
  std::map<std::string, TaskState> tasks_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> reconnecting_{false};
  rt::WaitGroup wg_;
};

}  // namespace tulvo::agent::tray

// The agent's local control interface, on "localhost:<port>" (the first free
// port of 3636 to 3666): the embedded web interface, the status websocket
// "/status" carrying the control messages between the agent and its clients
// (tray, web interface), the log websocket "/logs", and the HTTP routes of
// folder browsing ("/default", "/tree"), patch lists ("/patches/...") and
// settings ("/config").
//
// It is also a log output: every line the agent logs passes through it, and
// the last 200 are replayed to each log client that connects.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/sync/merger/patch.h"
#include "common/sync/model/endpoint.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "tulvo-sync/common/messages.h"
#include "tulvo-sync/config/config.h"
#include "tulvo-sync/control/bus.h"
#include "tulvo-sync/control/service.h"
#include "tulvo-sync/control/ws_hub.h"

namespace tulvo::agent::control {

// The log pipe: Write never blocks the logger; one reader task splits the
// bytes into lines, broadcasts each to the log clients and keeps the newest
// 200. Lines longer than 64 KiB are cut.
class LogFeed : public log::WriteSyncer {
 public:
  static constexpr size_t kRecent = 200;
  static constexpr size_t kMaxLine = 64 * 1024;
  // Bytes waiting for the reader beyond which new writes are dropped.
  static constexpr size_t kMaxPending = 8 << 20;

  LogFeed();
  ~LogFeed() override;
  rt::Error Write(std::string_view bytes) override;
  rt::Error Sync() override { return {}; }

  // Lines go to this hub from now on (none: only collected).
  void SetHub(std::shared_ptr<WsHub> hub);
  // Sends the newest lines, oldest first, to a new log client and joins it
  // to the live feed, with no line lost or repeated in between.
  void Connect(const WsSessionPtr& s, const std::function<void()>& join);
  std::vector<std::string> Recent() const;
  // Waits until every byte written so far went through the reader (tests).
  void Flush();

 private:
  void Reader();
  void Emit(std::string line);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::string partial_;
  uint64_t written_ = 0, read_ = 0;
  bool stop_ = false;
  std::deque<std::string> recent_;
  std::shared_ptr<WsHub> hub_;
  std::thread reader_;
};

// What one task state looked like, for the progress filter.
struct StateMark {
  int status = 0;
  bool hasLast = false;
  float progress = 0;
};

// The progress filter: a state is dropped only when the same task's
// previous state and this one are both processing, this one has a last
// process status with a progress strictly between 0 and 1, the previous one
// had a progress above 0, and the progress grew by at most 0.001 (or fell).
bool DropState(const std::optional<StateMark>& previous, const StateMark& next);

// Hides the secret key of an endpoint URI ("s3://key:xxxxx@host/bucket").
std::string MaskURI(const std::string& uri);
// The URI a client sends back after editing: a masked secret is replaced by
// the stored URI's one when both name the same key and host.
std::string UnmaskURI(const std::string& edited, const std::string& stored);
config::Task MaskTask(config::Task t);

// TreeResponse: the answer of the folder routes.
struct TreeResponse {
  model::NodePtr Node;
  std::vector<model::NodePtr> Children;
};
// {"Children": [...] (only when there are children), "Node": {...} (only when
// set)}; node objects "Etag", "MTime", "MetaStore", "Path", "Size", "Type"
// ("LEAF" or "COLLECTION"), "Uuid".
nlohmann::ordered_json MarshalJSON(const TreeResponse& r);

// The settings answer: the configuration with blank tokens and masked
// secrets.
nlohmann::ordered_json SettingsJSON(const config::GlobalData& g);

// The patch list answer, as JSON text: stamp seconds (decimal text, byte
// order) to the patch's JSON form. Patches of the same second are all
// written, each under the shared key, in the journal's order.
std::string PatchListJSON(const std::vector<merger::PatchPtr>& patches);

struct HttpServerOptions {
  config::Global* cfg = nullptr;  // default: config::Default()
  PubSub* bus = nullptr;          // default: GetBus()
  // Default: config::GetHttpAddress().
  std::function<config::HttpAddress()> address;
  // Builds the short-lived endpoint of a folder request (browse-only).
  // Default: the endpoint factory.
  std::function<rt::Result<std::shared_ptr<model::Endpoint>>(const std::string& uri)> browseEndpoint;
  std::function<std::string(const std::string& uri)> defaultDirForURI;
  // Reads one page of the journal that a task published on "store<uuid>";
  // nothing when the value is not a journal. Default: the patch journal.
  std::function<std::optional<rt::Result<std::vector<merger::PatchPtr>>>(const std::any& store, int offset, int limit)>
      loadPatches;
  // How long a patch request waits for the task's journal (250 ms).
  rt::Duration storeWait = std::chrono::milliseconds(250);
  // How long a PING waits for the tasks' states before the authorities (1 s).
  rt::Duration pingStatesWait = std::chrono::seconds(1);
  // Runs a "SERVICE" word ("start", "stop", "restart", "install",
  // "uninstall"). Default: the agent's user service.
  std::function<rt::Error(const std::string& action)> controlService;
  // Register the log feed as an output of the process logger.
  bool registerLogOutput = true;
  WsSettings ws;
  // Network threads.
  int threads = 2;
};

class HttpServer : public Service, public std::enable_shared_from_this<HttpServer> {
 public:
  explicit HttpServer(HttpServerOptions opts = {});
  ~HttpServer() override;

  // Serves until Stop. Without a free port, or when listening fails, it logs
  // "Cannot start server: <error>" and returns the error.
  rt::Error Serve() override;
  // Ends the status and authorities listeners, closes every session and the
  // listening socket; Serve then returns (once the requests being handled
  // have ended). After Stop, Serve returns at once.
  void Stop() override;
  std::string String() const override { return "HttpServer"; }

  const std::shared_ptr<LogFeed>& Logs() const { return feed_; }
  // The address served ("localhost:3636"), empty before Serve found it.
  std::string Address() const;
  // Set once the socket listens (tests).
  bool WaitListening(rt::Duration limit) const;

  // Handles one text frame of a status client (the hub's message handler).
  void HandleStatusMessage(const WsSessionPtr& from, const std::string& frame);

  struct Impl;

 private:
  void InitHandlers();
  void ListenStatus(rt::Chan<Message> ch, rt::Chan<bool> done);
  void ListenAuthorities(rt::Chan<config::Notice> ch);
  void SendAuthorities(const WsSessionPtr& to);
  std::string AuthoritiesFrame();
  void OnState(const common::SyncState& s);
  void Background(std::function<void()> fn);

  HttpServerOptions opts_;
  config::Global& cfg_;
  PubSub& bus_;
  rt::Context ctx_;
  std::shared_ptr<LogFeed> feed_;
  std::shared_ptr<Impl> impl_;

  std::mutex mu_;
  std::condition_variable statesCv_;
  std::shared_ptr<WsHub> statusHub_;
  std::shared_ptr<WsHub> logHub_;
  rt::Chan<bool> done_;
  rt::Chan<config::Notice> authWatch_;
  // Per task: the previous state seen (for the progress filter), how many
  // states were sent, and whether the next one must be sent whatever the
  // filter says (a client asked for the states).
  std::map<std::string, StateMark> lastStates_;
  std::map<std::string, uint64_t> sentStates_;
  std::set<std::string> forceNext_;
  std::vector<std::thread> listeners_;
  bool stopped_ = false;
  mutable std::mutex addrMu_;
  std::string address_;
  std::atomic<bool> listening_{false};
  // Set while a service action runs: one at a time.
  std::shared_ptr<std::atomic<bool>> serviceBusy_ = std::make_shared<std::atomic<bool>>(false);

  friend struct Impl;
};

std::shared_ptr<HttpServer> NewHttpServer(HttpServerOptions opts = {});

}  // namespace tulvo::agent::control

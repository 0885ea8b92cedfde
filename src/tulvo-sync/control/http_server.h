// The agent's local control interface, on "localhost:<port>" (the first free
// port of 3636 to 3666): the embedded web interface, the status websocket
// "/status" carrying the control messages between the agent and its clients
// (tray, web interface), the log websocket "/logs", and the HTTP routes of
// folder browsing ("/default", "/tree"), patch lists ("/patches/...") and
// settings ("/config").
//
// It is also a log output: every line the agent logs passes through it, and
// the last 200 are replayed to each log client that connects.
//
// Its files by job: http_server.cpp (lifecycle), http_transport.cpp (Beast
// connections and accepting), http_handlers.cpp (HTTP routes),
// status_protocol.cpp (what status clients send), status_listeners.cpp (bus
// and configuration listeners), log_feed.* and redaction.*.
#pragma once

#include <functional>
#include <memory>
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
#include "tulvo-sync/control/log_feed.h"
#include "tulvo-sync/control/redaction.h"
#include "tulvo-sync/control/service.h"
#include "tulvo-sync/control/ws_hub.h"

namespace tulvo::agent::control {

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

// TreeResponse: the answer of the folder routes.
struct TreeResponse {
  model::NodePtr Node;
  std::vector<model::NodePtr> Children;
};
// {"Children": [...] (only when there are children), "Node": {...} (only when
// set)}; node objects "Etag", "MTime", "MetaStore", "Path", "Size", "Type"
// ("LEAF" or "COLLECTION"), "Uuid".
nlohmann::ordered_json MarshalJSON(const TreeResponse& r);

// The patch list answer, as JSON text: stamp seconds (decimal text, byte
// order) to the patch's JSON form. Patches of the same second are all
// written, each under the shared key, in the journal's order.
std::string PatchListJSON(const std::vector<merger::PatchPtr>& patches);

struct HttpServerOptions {
  config::Global* cfg = nullptr;  // default: config::Default()
  PubSub* bus = nullptr;          // default: GetBus()
  // Default: config::GetHttpAddress(), whose listening socket (listener,
  // config::TakeHttpListener) the server adopts; when the port was lost to
  // another program meanwhile, nextAddress (config::NextHttpAddress) gives
  // the next free one.
  std::function<config::HttpAddress()> address;
  std::function<int()> listener;
  std::function<config::HttpAddress(const std::string& lost)> nextAddress;
  // Builds the short-lived endpoint of a folder request (browse-only).
  // Default: the endpoint factory.
  std::function<rt::Result<std::shared_ptr<model::Endpoint>>(const std::string& uri)> browseEndpoint;
  std::function<std::string(const std::string& uri)> defaultDirForURI;
  // Reads one page of the journal that a task published on "store<uuid>";
  // nothing when there is no journal. Default: the patch journal.
  std::function<std::optional<rt::Result<std::vector<merger::PatchPtr>>>(const StoreMessage& store, int offset, int limit)>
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
  // Workers of the HTTP requests and websocket messages, and how many more
  // requests may wait for one; past that a request is answered 503
  // "Service Unavailable".
  int requestWorkers = 8;
  size_t requestQueue = 256;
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

  const std::shared_ptr<LogFeed>& Logs() const;
  // The address served ("localhost:3636"), empty before Serve found it.
  std::string Address() const;
  // Set once the socket listens (tests).
  bool WaitListening(rt::Duration limit) const;

  // Handles one text frame of a status client (the hub's message handler).
  void HandleStatusMessage(const WsSessionPtr& from, const std::string& frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<HttpServer> NewHttpServer(HttpServerOptions opts = {});

}  // namespace tulvo::agent::control

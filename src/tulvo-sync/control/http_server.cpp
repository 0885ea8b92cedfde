#include "rt/uuid.h"
#include "tulvo-sync/control/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/service/context/context.h"
#include "platform/service.h"
#include "rt/jsonfield.h"
#include "rt/text.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "rt/url.h"
#include "tulvo-sync/app/ux/ux.h"
#include "tulvo-sync/control/commands.h"
#include "tulvo-sync/control/http_internal.h"
#include "tulvo-sync/endpoint/endpoint_factory.h"
#include "tulvo-sync/endpoint/task_roots.h"
#include "tulvo-sync/endpoint/patch_store.h"

namespace tulvo::agent::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ojson = nlohmann::ordered_json;
using namespace http_internal;

// ---- log feed --------------------------------------------------------------

LogFeed::LogFeed() : reader_([this] { Reader(); }) {}

LogFeed::~LogFeed() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  reader_.join();
}

rt::Error LogFeed::Write(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The logger must never wait for us: past the limit, lines are dropped.
    if (pending_.size() + bytes.size() > kMaxPending) return {};
    pending_.append(bytes);
    written_ += bytes.size();
  }
  cv_.notify_all();
  return {};
}

void LogFeed::SetHub(std::shared_ptr<WsHub> hub) {
  std::lock_guard<std::mutex> l(mu_);
  hub_ = std::move(hub);
}

void LogFeed::Connect(const WsSessionPtr& s, const std::function<void()>& join) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& line : recent_) s->Send(line);
  join();
}

std::vector<std::string> LogFeed::Recent() const {
  std::lock_guard<std::mutex> l(mu_);
  return {recent_.begin(), recent_.end()};
}

void LogFeed::Flush() {
  std::unique_lock<std::mutex> l(mu_);
  uint64_t target = written_;
  cv_.wait(l, [&] { return read_ >= target || stop_; });
}

// Called with mu_ held. An overlong line goes out in pieces.
void LogFeed::Emit(std::string line) {
  for (size_t at = 0; at < line.size() || at == 0; at += kMaxLine) {
    std::string piece = line.size() <= kMaxLine ? std::move(line) : line.substr(at, kMaxLine);
    if (hub_) hub_->Broadcast(piece);
    if (recent_.size() >= kRecent) recent_.pop_front();
    recent_.push_back(std::move(piece));
    if (line.empty()) break;
  }
}

void LogFeed::Reader() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !pending_.empty(); });
    if (stop_) return;
    std::string chunk;
    chunk.swap(pending_);
    uint64_t n = chunk.size();
    size_t start = 0;
    for (;;) {
      size_t nl = chunk.find('\n', start);
      if (nl == std::string::npos) {
        partial_.append(chunk, start, std::string::npos);
        break;
      }
      partial_.append(chunk, start, nl - start);
      Emit(std::exchange(partial_, {}));
      start = nl + 1;
    }
    while (partial_.size() >= kMaxLine) {
      Emit(partial_.substr(0, kMaxLine));
      partial_.erase(0, kMaxLine);
    }
    read_ += n;
    cv_.notify_all();
  }
}

// ---- pure helpers ----------------------------------------------------------

bool DropState(const std::optional<StateMark>& previous, const StateMark& next) {
  if (!previous) return false;
  constexpr int kProcessing = model::TaskStatusProcessing;
  if (previous->status != kProcessing || next.status != kProcessing) return false;
  if (!next.hasLast || !(next.progress > 0 && next.progress < 1)) return false;
  float before = previous->hasLast ? previous->progress : 0;
  if (!(before > 0)) return false;
  return next.progress - before <= 0.001f;
}

namespace {

using rt::EqualFold;

constexpr std::string_view kMask = "xxxxx";

using config::URIPasswordSpan;

}  // namespace

std::string MaskURI(const std::string& uri) {
  auto span = URIPasswordSpan(uri);
  if (!span) return uri;
  return uri.substr(0, span->first) + std::string(kMask) + uri.substr(span->second);
}

std::string UnmaskURI(const std::string& edited, const std::string& stored) {
  auto e = URIPasswordSpan(edited);
  if (!e || edited.substr(e->first, e->second - e->first) != kMask) return edited;
  auto s = URIPasswordSpan(stored);
  if (!s) return edited;
  // Same text around the secret: same key, host, bucket and path.
  if (edited.substr(0, e->first) != stored.substr(0, s->first) || edited.substr(e->second) != stored.substr(s->second)) {
    return edited;
  }
  return stored;
}

config::Task MaskTask(config::Task t) {
  t.LeftURI = MaskURI(t.LeftURI);
  t.RightURI = MaskURI(t.RightURI);
  return t;
}

ojson SettingsJSON(const config::GlobalData& g) {
  config::GlobalData copy = g;
  for (auto& t : copy.Tasks) t = MaskTask(t);
  for (auto& a : copy.Authorities) a = config::BeforeSave(a);
  return config::ToJson(copy);
}

// ---- HTTP answers ----------------------------------------------------------

namespace http_internal {

Response TextResponse(const Request& req, http::status status, std::string body, std::string contentType) {
  Response res{status, req.version()};
  res.set(http::field::content_type, contentType);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response JsonResponse(const Request& req, http::status status, const ojson& body) {
  return TextResponse(req, status, body.dump(-1, ' ', false, ojson::error_handler_t::replace),
                      "application/json; charset=utf-8");
}

Response WriteError(const rt::Context& ctx, const Request& req, const rt::Error& err) {
  std::string text = err ? err.Message() : std::string("unknown error");
  log::Logger(ctx).Error("Request error :" + text);
  ojson body = ojson::object();
  body["error"] = text;
  if (err && err.Unwrap()) {
    std::string stack = text + "\n";
    for (rt::Error e = err.Unwrap(); e; e = e.Unwrap()) stack += "caused by: " + e.Message() + "\n";
    body["stack"] = stack;
  }
  return JsonResponse(req, http::status::internal_server_error, body);
}

}  // namespace http_internal

// ---- server ----------------------------------------------------------------

namespace {

std::string PathOf(std::string_view target) { return std::string(target.substr(0, target.find_first_of("?#"))); }

// Hides token values and URI secrets in a JSON text that goes to the log.
ojson Redacted(ojson j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if ((k == "id_token" || k == "access_token" || k == "refresh_token") && v.is_string() && !v.get<std::string>().empty()) {
        v = std::string(kMask);
      } else if (v.is_string()) {
        v = MaskURI(v.get<std::string>());
      } else {
        v = Redacted(v);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = Redacted(v);
  }
  return j;
}

std::string FrameForLog(const std::string& frame) {
  auto j = ojson::parse(frame, nullptr, false);
  if (j.is_discarded()) return frame;
  return Redacted(std::move(j)).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// A task coming from a client must name its sides with URIs of a kind this
// agent can make; the endpoints themselves are built by the task's syncer.
// A new task must be of a kind the agent can make now; an edited one only of
// a known kind (its syncer reports what it cannot build).
rt::Error CheckTaskURIs(const config::Task& t, bool creating) {
  for (const auto& [side, uri] : {std::pair<const char*, const std::string*>{"left", &t.LeftURI}, {"right", &t.RightURI}}) {
    auto u = rt::url::Parse(*uri);
    if (!u) return rt::Errorf("invalid {} endpoint URI: {}", side, u.error().Message());
    const endpoint::SchemeEntry* entry = nullptr;
    for (const auto& s : endpoint::Schemes()) {
      if (s.scheme == u->Scheme) entry = &s;
    }
    if (!entry) return rt::Errorf("invalid {} endpoint URI \"{}\": unsupported scheme \"{}\"", side, MaskURI(*uri), u->Scheme);
    if (creating && !entry->make) {
      return rt::Errorf("invalid {} endpoint URI \"{}\": endpoint scheme \"{}\" is not supported yet", side, MaskURI(*uri),
                        u->Scheme);
    }
  }
  return {};
}

}  // namespace

// One Serve's network side: the context, its threads and the requests in
// flight (waited for before the context goes away).
struct HttpServer::Impl {
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::string address;
  rt::WaitGroup inflight;
  std::shared_ptr<WsHub> statusHub, logHub;
  std::function<Response(const Request&)> route;
  // Accept errors (no descriptors left): the wait before the next attempt,
  // zero while accepting works.
  std::optional<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
};

namespace {

// Routes of the HTTP side; defined in http_handlers.cpp.
}  // namespace

Response RouteRequest(HttpServer& server, const HttpServerOptions& opts, config::Global& cfg, PubSub& bus,
                      const rt::Context& ctx, const Request& req);

namespace {

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  // The connection lives in the handlers of impl's network context, which
  // goes away only after every connection's handlers.
  HttpConn(tcp::socket s, HttpServer::Impl* impl, const std::function<Response(const Request&)>* route)
      : stream_(std::move(s)), impl_(impl), route_(route) {}

  void Start() { DoRead(); }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->body_limit(8 << 20);
    stream_.expires_after(std::chrono::seconds(60));
    auto self = shared_from_this();
    http::async_read(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec) return self->Shutdown();
      self->OnRequest(self->parser_->release());
    });
  }

  void OnRequest(Request req) {
    stream_.expires_never();
    auto* impl = impl_;
    std::string path = PathOf(SV(req.target()));
    bool wsRoute = req.method() == http::verb::get && (path == "/status" || path == "/logs");
    // "/logs" is also a page of the web interface: a plain GET loads it.
    if (wsRoute && path == "/logs" && !websocket::is_upgrade(req)) wsRoute = false;
    // Static files come before the host check; the websocket routes after it.
    if (wsRoute && !ux::ServeStatic(SV(req.method_string()), SV(req.target())) &&
        EqualFold(SV(req[http::field::host]), impl->address)) {
      std::string_view origin = SV(req[http::field::origin]);
      if (!websocket::is_upgrade(req)) {
        return Reply(TextResponse(req, http::status::bad_request, "Bad Request\n"));
      }
      // Only the agent's own pages and clients without an Origin (the tray).
      if (!origin.empty() && !EqualFold(origin, "http://" + impl->address)) {
        return Reply(TextResponse(req, http::status::forbidden, "Forbidden\n"));
      }
      auto hub = path == "/status" ? impl->statusHub : impl->logHub;
      if (!hub) return Reply(TextResponse(req, http::status::service_unavailable, "Service Unavailable\n"));
      hub->Accept(stream_.release_socket(), std::move(req));
      return;
    }
    auto self = shared_from_this();
    impl->inflight.Go([self, req = std::move(req)] {
      auto res = std::make_shared<Response>((*self->route_)(req));
      asio::post(self->stream_.get_executor(), [self, res] { self->Write(res); });
    });
  }

  void Reply(Response res) { Write(std::make_shared<Response>(std::move(res))); }

  void Write(std::shared_ptr<Response> res) {
    auto self = shared_from_this();
    stream_.expires_after(std::chrono::seconds(10));
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      if (ec || res->need_eof()) return self->Shutdown();
      self->DoRead();
    });
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpServer::Impl* impl_;
  const std::function<Response(const Request&)>* route_;
};

void AcceptLoop(HttpServer::Impl* impl) {
  impl->acceptor->async_accept(asio::make_strand(impl->io), [impl](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !impl->acceptor->is_open()) return;
    if (!ec) {
      if (impl->acceptBackoff.count() > 0) log::Logger(rt::Background()).Info("HttpServer accepts connections again");
      impl->acceptBackoff = std::chrono::milliseconds(0);
      std::make_shared<HttpConn>(std::move(s), impl, &impl->route)->Start();
      return AcceptLoop(impl);
    }
    // The pending connection stays queued, so retrying at once would spin:
    // wait, longer each time, and say so once per failing spell.
    if (impl->acceptBackoff.count() == 0) {
      log::Logger(rt::Background()).Error("HttpServer cannot accept connections, retrying: " + ec.message());
      impl->acceptBackoff = std::chrono::milliseconds(10);
    } else {
      impl->acceptBackoff = std::min(impl->acceptBackoff * 2, std::chrono::milliseconds(1000));
    }
    impl->acceptRetry->expires_after(impl->acceptBackoff);
    impl->acceptRetry->async_wait([impl](beast::error_code wec) {
      if (wec || !impl->acceptor->is_open()) return;
      AcceptLoop(impl);
    });
  });
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions opts)
    : opts_(std::move(opts)),
      cfg_(opts_.cfg ? *opts_.cfg : config::Default()),
      bus_(opts_.bus ? *opts_.bus : GetBus()),
      ctx_(servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "http-server"), 32)),
      feed_(std::make_shared<LogFeed>()) {
  if (!opts_.address) opts_.address = [] { return config::GetHttpAddress(); };
  if (!opts_.browseEndpoint) {
    opts_.browseEndpoint = [](const std::string& uri) { return endpoint::EndpointFromURI(uri, "", true); };
  }
  if (!opts_.controlService) {
    opts_.controlService = [](const std::string& action) {
      auto svc = platform::GetAppService();
      return platform::ControlAppService(*svc, action);
    };
  }
  if (!opts_.defaultDirForURI) opts_.defaultDirForURI = [](const std::string& uri) { return endpoint::DefaultDirForURI(uri); };
  if (!opts_.loadPatches) {
    opts_.loadPatches = [](const std::any& store, int offset,
                           int limit) -> std::optional<rt::Result<std::vector<merger::PatchPtr>>> {
      const auto* journal = std::any_cast<std::shared_ptr<endpoint::PatchStore>>(&store);
      if (!journal || !*journal) return std::nullopt;
      return (*journal)->Load(offset, limit);
    };
  }
  if (opts_.registerLogOutput) log::RegisterWriteSyncer(feed_);
}

HttpServer::~HttpServer() { Stop(); }

std::shared_ptr<HttpServer> NewHttpServer(HttpServerOptions opts) { return std::make_shared<HttpServer>(std::move(opts)); }

std::string HttpServer::Address() const {
  std::lock_guard<std::mutex> l(addrMu_);
  return address_;
}

bool HttpServer::WaitListening(rt::Duration limit) const {
  auto end = rt::SteadyClock::now() + limit;
  while (rt::SteadyClock::now() < end) {
    if (listening_) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void HttpServer::InitHandlers() {
  Impl* impl = impl_.get();
  auto spawn = [impl](std::function<void()> fn) { impl->inflight.Go(std::move(fn)); };
  WsHub::Handlers status;
  status.onMessage = [this](const WsSessionPtr& from, const std::string& frame) { HandleStatusMessage(from, frame); };
  status.spawn = spawn;
  WsHub::Handlers logs;
  logs.onConnect = [feed = feed_](const WsSessionPtr& s, const std::function<void()>& join) { feed->Connect(s, join); };
  logs.spawn = spawn;  // what log clients send is ignored
  impl->statusHub = std::make_shared<WsHub>(status, opts_.ws);
  impl->logHub = std::make_shared<WsHub>(logs, opts_.ws);
  {
    std::lock_guard<std::mutex> l(mu_);
    statusHub_ = impl->statusHub;
    logHub_ = impl->logHub;
    lastStates_.clear();
  }
  feed_->SetHub(impl->logHub);

  done_ = rt::Chan<bool>(0);
  auto states = bus_.Subscribe({std::string(TopicState), std::string(TopicUpdate)});
  authWatch_ = cfg_.Watch();
  listeners_.emplace_back([this, states, done = done_] { ListenStatus(states, done); });
  listeners_.emplace_back([this, ch = authWatch_] { ListenAuthorities(ch); });
}

rt::Error HttpServer::Serve() {
  auto logger = log::Logger(ctx_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return {};
  }
  config::HttpAddress addr = opts_.address();
  if (addr.err) {
    logger.Error("Cannot start server: " + addr.err.Message());
    return addr.err;
  }
  auto impl = std::make_shared<Impl>();
  impl->address = addr.address;
  {
    std::lock_guard<std::mutex> l(addrMu_);
    address_ = addr.address;
  }
  std::atomic_store(&impl_, impl);
  InitHandlers();

  impl->route = [this](const Request& req) {
    try {
      return RouteRequest(*this, opts_, cfg_, bus_, ctx_, req);
    } catch (const std::exception& e) {
      // A failing handler: 500, and the server goes on.
      std::fprintf(stderr, "http-server: recovered from a failing handler for %s: %s\n", std::string(SV(req.target())).c_str(), e.what());
      return WriteError(ctx_, req, rt::Error::Wrap(rt::Error::New(e.what()), "handler failed on " + PathOf(SV(req.target()))));
    } catch (...) {
      std::fprintf(stderr, "http-server: recovered from a failing handler for %s\n", std::string(SV(req.target())).c_str());
      return WriteError(ctx_, req, rt::Error::Wrap(rt::Error::New("unknown failure"), "handler failed on " + PathOf(SV(req.target()))));
    }
  };

  logger.Info("Starting HttpServer on " + addr.address);
  rt::Error err;
  {
    std::string port = addr.address.substr(addr.address.rfind(':') + 1);
    beast::error_code ec;
    impl->acceptor.emplace(impl->io);
    impl->acceptRetry.emplace(impl->io);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(std::stoi(port)));
    impl->acceptor->open(ep.protocol(), ec);
    if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor->bind(ep, ec);
    if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec && port == "0") {
      // Port 0 (tests): the system's choice becomes the address.
      impl->address = "localhost:" + std::to_string(impl->acceptor->local_endpoint().port());
      std::lock_guard<std::mutex> l(addrMu_);
      address_ = impl->address;
    }
    if (ec) {
      err = rt::Errorf("listen tcp 127.0.0.1:{}: {}", port, ec.message());
      logger.Error("Cannot start server: " + err.Message());
    }
  }
  bool run = !err;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) run = false;
  }
  if (run) {
    AcceptLoop(impl.get());
    listening_ = true;
    std::vector<std::thread> threads;
    for (int i = 1; i < std::max(1, opts_.threads); ++i) threads.emplace_back([impl] { impl->io.run(); });
    impl->io.run();
    for (auto& t : threads) t.join();
  }

  // Tear down in order: no more broadcasts, no more sessions, then wait for
  // the requests being handled before the network context goes away (which
  // closes the remaining connections).
  listening_ = false;
  feed_->SetHub(nullptr);
  done_.Close();
  cfg_.Unwatch(authWatch_);
  for (auto& t : listeners_) t.join();
  listeners_.clear();
  {
    std::lock_guard<std::mutex> l(mu_);
    statusHub_.reset();
    logHub_.reset();
  }
  impl->statusHub->Close();
  impl->logHub->Close();
  beast::error_code ignored;
  impl->acceptor->close(ignored);
  impl->acceptRetry->cancel();
  impl->io.restart();
  impl->io.poll();  // the sessions' closes
  impl->inflight.Wait();
  impl->io.poll();
  impl->statusHub.reset();
  impl->logHub.reset();
  std::atomic_store(&impl_, std::shared_ptr<Impl>());
  return err;
}

void HttpServer::Stop() {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    impl = std::atomic_load(&impl_);
  }
  if (impl) impl->io.stop();
}

// ---- status listener -------------------------------------------------------

void HttpServer::ListenStatus(rt::Chan<Message> ch, rt::Chan<bool> done) {
  for (;;) {
    std::optional<Message> msg;
    bool stop = false;
    rt::Select sel;
    sel.Recv(ch, msg).Recv(done);
    int which = sel.Wait();
    if (which == 1) stop = true;
    if (which == 0 && !msg) stop = true;  // unsubscribed elsewhere
    if (stop) break;
    if (const auto* st = std::any_cast<common::SyncState>(&*msg)) {
      OnState(*st);
    } else if (auto update = common::UpdateMessageJson(*msg)) {
      std::lock_guard<std::mutex> l(mu_);
      if (statusHub_) statusHub_->Broadcast(common::NewMessage(common::MsgUpdate, *update).Bytes());
    }
  }
  bus_.Unsubscribe(ch);
}

void HttpServer::OnState(const common::SyncState& s) {
  StateMark mark;
  mark.status = s.Status;
  mark.hasLast = s.LastProcessStatus.has_value();
  mark.progress = s.LastProcessStatus ? s.LastProcessStatus->Progress() : 0;
  common::SyncState shown = s;
  if (shown.Config) shown.Config = MaskTask(*shown.Config);
  std::string frame = common::NewMessage(common::MsgState, common::ToJson(shown)).Bytes();

  std::lock_guard<std::mutex> l(mu_);
  std::optional<StateMark> previous;
  if (auto it = lastStates_.find(s.UUID); it != lastStates_.end()) previous = it->second;
  bool forced = forceNext_.erase(s.UUID) > 0;
  lastStates_[s.UUID] = mark;
  if (!forced && DropState(previous, mark)) return;
  if (statusHub_) statusHub_->Broadcast(frame);
  ++sentStates_[s.UUID];
  statesCv_.notify_all();
}

void HttpServer::ListenAuthorities(rt::Chan<config::Notice> ch) {
  while (auto notice = ch.Recv()) {
    if (!std::holds_alternative<config::AuthChange>(*notice)) continue;
    std::string frame = AuthoritiesFrame();
    std::lock_guard<std::mutex> l(mu_);
    if (statusHub_) statusHub_->Broadcast(frame);
  }
}

std::string HttpServer::AuthoritiesFrame() {
  auto pub = cfg_.PublicAuthorities();
  ojson list = nullptr;
  if (!pub.empty()) {
    list = ojson::array();
    for (const auto& a : pub) list.push_back(config::ToJson(a));
  }
  return common::NewMessage(common::MsgAuthorities, list).Bytes();
}

void HttpServer::SendAuthorities(const WsSessionPtr& to) { to->Send(AuthoritiesFrame()); }

// ---- status messages -------------------------------------------------------

// Publications that must not hold up the sender's next message; counted
// with the requests in flight, so that Serve waits for them.
void HttpServer::Background(std::function<void()> fn) {
  if (auto impl = std::atomic_load(&impl_)) {
    impl->inflight.Go(std::move(fn));
  } else {
    fn();
  }
}

void HttpServer::HandleStatusMessage(const WsSessionPtr& from, const std::string& frame) {
  auto logger = log::Logger(ctx_);
  common::Message m = common::MessageFromData(frame);

  if (m.Type == common::MsgCmd) {
    const auto* c = m.As<common::CmdContent>();
    if (!c) return;
    auto code = MessageFromString(c->Cmd);
    if (!code) return;
    CommandMessage cmd = *code;
    if (!c->UUID.empty()) {
      std::string topic = TaskTopic(c->UUID);
      Background([this, cmd, topic] { bus_.Publish(cmd, topic); });
    } else if (cmd == CmdExit || cmd == CmdRestart) {
      bus_.Publish(cmd, std::string(TopicCmd));
    } else {
      Background([this, cmd] { bus_.Publish(cmd, std::string(TopicSync)); });
    }
    return;
  }

  if (m.Type == common::MsgPing) {
    from->Send(common::NewMessage(common::MsgPong, "Hello new client!").Bytes());
    auto tasks = cfg_.Tasks();
    if (!tasks.empty()) {
      // Every task answers with its state; the next state of each is sent
      // whatever the progress filter says, and the authorities follow once
      // they all arrived (or the wait is over).
      std::map<std::string, uint64_t> before;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (const auto& t : tasks) {
          forceNext_.insert(t.Uuid);
          before[t.Uuid] = sentStates_[t.Uuid];
        }
      }
      bus_.Publish(CmdStateRequest, std::string(TopicSync));
      std::unique_lock<std::mutex> l(mu_);
      statesCv_.wait_for(l, opts_.pingStatesWait, [&] {
        for (const auto& [uuid, n] : before) {
          if (sentStates_[uuid] <= n) return false;
        }
        return true;
      });
    } else {
      from->Send(common::NewMessage(common::MsgState).Bytes());
    }
    SendAuthorities(from);
    return;
  }

  if (m.Type == common::MsgConfig) {
    const auto* c = m.As<common::ConfigContent>();
    if (!c) return;
    if (c->Task) {
      config::Task t = *c->Task;
      if (c->Cmd == "create" || c->Cmd == "edit") {
        if (c->Cmd == "edit") {
          for (const auto& stored : cfg_.Tasks()) {
            if (stored.Uuid != t.Uuid) continue;
            t.LeftURI = UnmaskURI(t.LeftURI, stored.LeftURI);
            t.RightURI = UnmaskURI(t.RightURI, stored.RightURI);
          }
        }
        rt::Error err = CheckTaskURIs(t, c->Cmd == "create");
        if (err.ok()) err = endpoint::CheckTaskRoots(t.LeftURI, t.RightURI, cfg_.DataDir());
        if (!err.ok()) {
          logger.Error("Cannot " + c->Cmd + " task: " + err.Message());
          from->Send(common::NewMessage(common::MsgError, "cannot " + c->Cmd + " task: " + err.Message()).Bytes());
          return;
        }
      }
      rt::Error err;
      if (c->Cmd == "create") {
        t.Uuid = rt::NewUUID();
        err = cfg_.CreateTask(t);
      } else if (c->Cmd == "edit") {
        err = cfg_.UpdateTask(t);
      } else if (c->Cmd == "delete") {
        err = cfg_.RemoveTask(t);
      }
      if (err) logger.Error("Cannot " + c->Cmd + " task: " + err.Message());
    } else if (c->Authority) {
      rt::Error err;
      if (c->Cmd == "create") {
        err = cfg_.CreateAuthority(*c->Authority);
      } else if (c->Cmd == "edit") {
        err = cfg_.UpdateAuthority(*c->Authority, false);
      } else if (c->Cmd == "delete") {
        err = cfg_.RemoveAuthority(*c->Authority);
      } else if (c->Cmd == "list") {
        SendAuthorities(from);
      }
      if (err) logger.Error("Cannot " + c->Cmd + " authority: " + err.Message());
    }
    return;
  }

  if (m.Type == common::MsgUpdate) {
    if (const auto* check = m.As<common::UpdateCheckRequest>()) {
      if (check->Check) {
        common::UpdateCheckRequest r = *check;
        Background([this, r] { bus_.Publish(r, std::string(TopicUpdate)); });
      } else if (check->Version) {
        from->Send(common::NewMessage(common::MsgUpdate, common::ToJson(common::CurrentVersion())).Bytes());
      }
    } else if (const auto* apply = m.As<common::UpdateApplyRequest>()) {
      common::UpdateApplyRequest r = *apply;
      Background([this, r] { bus_.Publish(r, std::string(TopicUpdate)); });
    }
    return;
  }

  if (m.Type == common::MsgService) {
    const auto* word = m.As<ojson>();
    // Anything else was reported by the decoder.
    if (!word || !word->is_string() || !common::AllowedServiceCmd(word->get<std::string>())) return;
    std::string action = word->get<std::string>();
    logger.Debug("Controlling service with command:" + action);
    if (serviceBusy_->exchange(true)) {
      logger.Error("Cannot " + action + " the service: another service command is running");
      return;
    }
    // Detached from the server: stopping the service may stop this very
    // agent, whose Stop must not wait for the command that stops it.
    rt::Go([control = opts_.controlService, busy = serviceBusy_, action, logger] {
      rt::Error err = control ? control(action) : rt::Error::New("no service control");
      busy->store(false);
      if (!err.ok()) logger.Error(err.Message());
    });
    return;
  }

  if (m.Type == common::MsgWebviewRoute) {
    std::lock_guard<std::mutex> l(mu_);
    if (statusHub_) statusHub_->Broadcast(frame);
    return;
  }

  logger.Error("Cannot read message " + FrameForLog(frame));
}

}  // namespace tulvo::agent::control

// The control server's lifecycle: its defaults, the status and log hubs of
// one Serve, the listening socket, and the ordered tear-down.
#include "tulvo-sync/control/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "common/service/context/context.h"
#include "platform/service.h"
#include "tulvo-sync/control/commands.h"
#include "tulvo-sync/control/http_internal.h"
#include "tulvo-sync/endpoint/endpoint_factory.h"
#include "tulvo-sync/endpoint/patch_store.h"

namespace tulvo::agent::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace http_internal;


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
    opts_.loadPatches = [](const StoreMessage& journal, int offset,
                           int limit) -> std::optional<rt::Result<std::vector<merger::PatchPtr>>> {
      if (!journal) return std::nullopt;
      return journal->Load(offset, limit);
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
  auto states = bus_.Subscribe<StatusFeedMessage>(TopicState, TopicUpdate);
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
    StartAccepting(impl.get());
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

}  // namespace tulvo::agent::control

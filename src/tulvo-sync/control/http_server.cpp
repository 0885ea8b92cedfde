// The control server's lifecycle: its defaults, the status and log hubs of
// one Serve, the listening socket, and the ordered tear-down.
#include "tulvo-sync/control/http_server.h"

#include <unistd.h>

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

namespace {

// Listens on 127.0.0.1:port: on the socket given (already listening there)
// when there is one, else on a new one.
beast::error_code Listen(tcp::acceptor& acc, uint16_t port, int given) {
  // With a descriptor given, port goes unused: the acceptor adopts that socket. A negative given
  // means there is none, and a new socket is bound to the loopback address only.
  beast::error_code ec;
  // Serve calls again with the same acceptor after losing a port, so the socket of the failed
  // attempt is closed first, and the result of that close is discarded.
  if (acc.is_open()) acc.close(ec);
  ec = {};
  if (given >= 0) {
    acc.assign(tcp::v4(), given, ec);
    // A failed assign leaves the descriptor with this function, which must close it. After a
    // successful one the acceptor owns it, and closing it here too would be a double close.
    if (ec) {
      ::close(given);
      return ec;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acc.open(ep.protocol(), ec);
  // Each step runs only while ec is clear, so the caller gets the first failure, such as
  // address_in_use from bind, which Serve tests for.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

// cfg_ and bus_ are set from opts_, not from the moved-from parameter, which relies on opts_ being
// declared before them in Impl. Both are references, so a configuration or bus passed in must
// outlive the server.
HttpServer::Impl::Impl(HttpServerOptions opts)
    : opts_(std::move(opts)),
      cfg_(opts_.cfg ? *opts_.cfg : config::Default()),
      bus_(opts_.bus ? *opts_.bus : GetBus()),
      ctx_(servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "http-server"), 32)),
      feed_(std::make_shared<LogFeed>()) {
  // The default listener and nextAddress come only with the default address. A caller that
  // supplies just its own address gets a freshly bound socket, and a taken port then ends Serve
  // with an error.
  if (!opts_.address) {
    opts_.address = [] { return config::GetHttpAddress(); };
    if (!opts_.listener) opts_.listener = [] { return config::TakeHttpListener(); };
    if (!opts_.nextAddress) opts_.nextAddress = [](const std::string& lost) { return config::NextHttpAddress(lost); };
  }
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
      // A missing journal gives nullopt, which callers can tell apart from a Load that failed or
      // found no patches.
      if (!journal) return std::nullopt;
      return journal->Load(offset, limit);
    };
  }
  if (opts_.registerLogOutput) log::RegisterWriteSyncer(feed_);
}

HttpServer::HttpServer(HttpServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
HttpServer::~HttpServer() { Stop(); }
rt::Error HttpServer::Serve() { return impl_->Serve(); }
void HttpServer::Stop() { impl_->Stop(); }
const std::shared_ptr<LogFeed>& HttpServer::Logs() const { return impl_->feed_; }
std::string HttpServer::Address() const { return impl_->Address(); }
bool HttpServer::WaitListening(rt::Duration limit) const { return impl_->WaitListening(limit); }
void HttpServer::HandleStatusMessage(const WsSessionPtr& from, const std::string& frame) { impl_->HandleStatusMessage(from, frame); }

std::shared_ptr<HttpServer> NewHttpServer(HttpServerOptions opts) { return std::make_shared<HttpServer>(std::move(opts)); }

std::string HttpServer::Impl::Address() const {
  std::lock_guard<std::mutex> l(addrMu_);
  return address_;
}

// Polls every 2 ms. The flag is read only while time remains, so a limit of zero gives false, and
// so does a server that has already begun its tear-down.
bool HttpServer::Impl::WaitListening(rt::Duration limit) const {
  auto end = rt::SteadyClock::now() + limit;
  while (rt::SteadyClock::now() < end) {
    if (listening_) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Needs net_ and its workers to be in place, and must run before connections are accepted, since
// those are handed to the hubs made here.
void HttpServer::Impl::InitHandlers() {
  ServeNet* net = net_.get();
  // Captures the plain pointer: net owns the hubs that receive this function, so a shared pointer
  // held there would form a cycle and keep net alive.
  auto spawn = [net](std::function<void()> fn) { net->workers->Post(std::move(fn)); };
  WsHub::Handlers status;
  status.onMessage = [this](const WsSessionPtr& from, const std::string& frame) { HandleStatusMessage(from, frame); };
  status.spawn = spawn;
  WsHub::Handlers logs;
  logs.onConnect = [feed = feed_](const WsSessionPtr& s, const std::function<void()>& join) { feed->Connect(s, join); };
  logs.spawn = spawn;  // what log clients send is ignored
  net->statusHub = std::make_shared<WsHub>(status, opts_.ws);
  net->logHub = std::make_shared<WsHub>(logs, opts_.ws);
  {
    std::lock_guard<std::mutex> l(mu_);
    statusHub_ = net->statusHub;
    logHub_ = net->logHub;
    // Without a previous state for a task, the progress filter cannot drop the first one seen in
    // this Serve.
    lastStates_.clear();
  }
  feed_->SetHub(net->logHub);

  // Made anew for each Serve, because the tear-down closes it.
  done_ = rt::Chan<bool>(0);
  auto states = bus_.Subscribe<StatusFeedMessage>(TopicState, TopicUpdate);
  authWatch_ = cfg_.Watch();
  listeners_.emplace_back([this, states, done = done_] { ListenStatus(states, done); });
  listeners_.emplace_back([this, ch = authWatch_] { ListenAuthorities(ch); });
}

rt::Error HttpServer::Impl::Serve() {
  auto logger = log::Logger(ctx_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return {};
  }
  config::HttpAddress addr = opts_.address();
  if (!addr.err.ok()) {
    logger.Error("Cannot start server: " + addr.err.Message());
    return addr.err;
  }
  auto net = std::make_shared<ServeNet>();
  net->address = addr.address;
  net->ownUser.emplace(ctx_, "HttpServer");
  net->workers.emplace(static_cast<size_t>(std::max(1, opts_.requestWorkers)), opts_.requestQueue);
  {
    std::lock_guard<std::mutex> l(addrMu_);
    address_ = addr.address;
  }
  // Stored atomically because Stop may load it from another thread.
  std::atomic_store(&net_, net);
  InitHandlers();

  net->route = [this](const Request& req) {
    try {
      return RouteRequest(req);
    } catch (const std::exception& e) {
      // A failing handler: 500, and the server goes on.
      std::fprintf(stderr, "http-server: recovered from a failing handler for %s: %s\n", std::string(SV(req.target())).c_str(), e.what());
      // Wrapped so that the answer also carries the "stack" field. The message names the path
      // alone: a failure on "/tree?a=b" reads "handler failed on /tree".
      return WriteError(ctx_, req, rt::Error::Wrap(rt::Error::New(e.what()), "handler failed on " + PathOf(SV(req.target()))));
    } catch (...) {
      std::fprintf(stderr, "http-server: recovered from a failing handler for %s\n", std::string(SV(req.target())).c_str());
      return WriteError(ctx_, req, rt::Error::Wrap(rt::Error::New("unknown failure"), "handler failed on " + PathOf(SV(req.target()))));
    }
  };

  rt::Error err;
  net->acceptor.emplace(net->io);
  net->acceptRetry.emplace(net->io);
  // Only a port lost to another program, with a next address available, goes round again. Every
  // other outcome leaves the loop, and failures still pass through the tear-down because the
  // listener threads are already running.
  for (;;) {
    // "localhost:3636" gives "3636". Without a colon, npos + 1 wraps to 0 and the whole text is
    // taken.
    std::string port = addr.address.substr(addr.address.rfind(':') + 1);
    beast::error_code ec = Listen(*net->acceptor, static_cast<uint16_t>(std::stoi(port)), opts_.listener ? opts_.listener() : -1);
    if (ec == asio::error::address_in_use && opts_.nextAddress) {
      // Another program took the port since it was found free.
      logger.Warn("The control port " + port + " is taken, trying the next one");
      auto next = opts_.nextAddress(addr.address);
      if (next.err.ok()) {
        addr = next;
        net->address = addr.address;
        std::lock_guard<std::mutex> l(addrMu_);
        address_ = addr.address;
        continue;
      }
      err = next.err;
      logger.Error("Cannot start server: " + err.Message());
      break;
    }
    if (!ec && port == "0") {
      // Port 0 (tests): the system's choice becomes the address.
      net->address = "localhost:" + std::to_string(net->acceptor->local_endpoint().port());
      std::lock_guard<std::mutex> l(addrMu_);
      address_ = net->address;
    }
    if (ec) {
      err = rt::Errorf("listen tcp 127.0.0.1:{}: {}", port, ec.message());
      logger.Error("Cannot start server: " + err.Message());
    } else {
      logger.Info("Starting HttpServer on " + net->address);
    }
    break;
  }
  // A Stop that came before net_ was stored is caught by this check. A later one stops the context
  // itself, and run then returns at once even if it had not started yet.
  bool run = err.ok();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) run = false;
  }
  if (run) {
    // Must come before run, which returns immediately when the context has no work.
    StartAccepting(net.get());
    listening_ = true;
    std::vector<std::thread> threads;
    // Counts from 1 because the thread calling Serve is a network thread too: with threads at 2,
    // one more is started.
    for (int i = 1; i < std::max(1, opts_.threads); ++i) threads.emplace_back([net] { net->io.run(); });
    net->io.run();
    for (auto& t : threads) t.join();
  }

  // Tear down in order: no more broadcasts, no more sessions, then wait for
  // the requests being handled (those still queued are dropped) before the
  // network context goes away (which closes the remaining connections).
  listening_ = false;
  feed_->SetHub(nullptr);
  // Closing done_ and ending the watch must precede the joins, which otherwise would wait on
  // listeners with no reason to finish.
  done_.Close();
  cfg_.Unwatch(authWatch_);
  for (auto& t : listeners_) t.join();
  listeners_.clear();
  {
    std::lock_guard<std::mutex> l(mu_);
    statusHub_.reset();
    logHub_.reset();
  }
  net->statusHub->Close();
  net->logHub->Close();
  beast::error_code ignored;
  net->acceptor->close(ignored);
  net->acceptRetry->cancel();
  // A stopped context runs no handlers until restarted, so without this the polls below would do
  // nothing.
  net->io.restart();
  net->io.poll();  // the sessions' closes
  net->workers->Stop();
  // Runs what the last requests left on the context while the workers were stopping.
  net->io.poll();
  net->statusHub.reset();
  net->logHub.reset();
  std::atomic_store(&net_, std::shared_ptr<ServeNet>());
  return err;
}

void HttpServer::Impl::Stop() {
  std::shared_ptr<ServeNet> net;
  {
    // Setting stopped_ before loading net_ closes the gap with Serve, which stores net_ first and
    // checks stopped_ afterwards: at least one side sees the other.
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    net = std::atomic_load(&net_);
  }
  if (net) net->io.stop();
}

}  // namespace tulvo::agent::control

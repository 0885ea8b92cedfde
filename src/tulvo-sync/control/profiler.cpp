/*
 * Serves plain-text pages about the running process over HTTP on the loopback address, with
 * contents read from /proc at each request. Serve sets up the listener and runs the event loop on
 * its caller's thread. Accept starts a Session for each connection that passes the user check, and
 * the Session reads one request, has Handle build the answer and shuts the connection down after
 * writing it. Stop ends the loop, or the wait after a failed bind, through the State it shares
 * with Serve.
 */
#include "tulvo-sync/control/profiler.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log/log.h"
#include "common/service/context/context.h"
#include "tulvo-sync/control/own_user.h"

namespace tulvo::agent::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Reads to the end of the stream instead of asking for a size first, as /proc files report a size
// of zero. A file that cannot be opened gives an empty string.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ThreadIds() {
  std::vector<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Skips "." and "..", which leaves one name per thread.
      if (e->d_name[0] != '.') ids.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return ids;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Threads() {
  auto ids = ThreadIds();
  std::string out = fmt::format("threads: {}\n\n", ids.size());
  for (const auto& id : ids) {
    std::string base = "/proc/self/task/" + id;
    std::string stat = ReadSmallFile(base + "/stat");
    // "tid (comm) S ...": the state follows the closing parenthesis.
    auto close = stat.rfind(')');
    // The name may itself hold a parenthesis, hence the search from the end: in "12 (a) b) S 1"
    // the last one is at 8 and the state at 10. A thread that ended after the listing gives an
    // empty text and shows as '?'.
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    out += fmt::format("thread {} [{}] {}\n", id, state, Trim(ReadSmallFile(base + "/comm")));
  }
  return out;
}

std::string Memory() {
  std::istringstream in(ReadSmallFile("/proc/self/status"));
  std::string out, line;
  while (std::getline(in, line)) {
    for (const char* key : {"VmPeak:", "VmSize:", "VmHWM:", "VmRSS:", "VmData:", "VmStk:", "Threads:"}) {
      // Searching backwards from position 0 can match only there, which makes this a prefix test.
      if (line.rfind(key, 0) == 0) out += line + "\n";
    }
  }
  return out;
}

std::string CommandLine() {
  std::string raw = ReadSmallFile("/proc/self/cmdline");
  for (char& c : raw) {
    // The kernel ends each argument with a NUL byte, so this puts one argument on a line.
    if (c == '\0') c = '\n';
  }
  return raw;
}

http::response<http::string_body> Handle(const http::request<http::string_body>& req) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(false);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  std::string target(req.target());
  // "/debug/pprof/heap?debug=1" is matched as "/debug/pprof/heap"; without a '?' find returns npos
  // and the whole target is kept.
  std::string path = target.substr(0, target.find('?'));
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.body() = "405 method not allowed\n";
  } else if (path == "/debug/pprof/" || path == "/debug/pprof") {
    res.result(http::status::ok);
    res.body() = fmt::format(
        "/debug/pprof/\n\nProfiles of process {}:\n\n"
        "{:>6}  threads   /debug/pprof/goroutine   the threads with their state and name\n"
        "        memory    /debug/pprof/heap        the process's memory use\n"
        "        cmdline   /debug/pprof/cmdline     the command line\n",
        ::getpid(), ThreadIds().size());
  } else if (path == "/debug/pprof/goroutine" || path == "/debug/pprof/threads") {
    res.result(http::status::ok);
    res.body() = Threads();
  } else if (path == "/debug/pprof/heap") {
    res.result(http::status::ok);
    res.body() = Memory();
  } else if (path == "/debug/pprof/cmdline") {
    res.result(http::status::ok);
    res.body() = CommandLine();
  } else {
    res.result(http::status::not_found);
    res.body() = "404 page not found\n";
  }
  // Must come before prepare_payload, which sets the Content-Length from the body as it then
  // stands.
  if (req.method() == http::verb::head) res.body().clear();
  res.prepare_payload();
  return res;
}

// One connection with one request. The pending handlers hold the shared_ptr that keeps the stream,
// buffer and messages alive; once the last handler is gone, the session is destroyed and its
// socket closes.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::response<http::string_body> res;

  void Start() {
    // Set once, so the ten seconds cover reading the request and writing the answer together.
    stream.expires_after(std::chrono::seconds(10));
    auto self = shared_from_this();
    http::async_read(stream, buf, req, [self](beast::error_code ec, size_t) {
      if (ec) return;
      self->res = Handle(self->req);
      http::async_write(self->stream, self->res, [self](beast::error_code, size_t) {
        beast::error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
  }
};

// Both references point to locals of Serve, so the handler may run only inside Serve's io.run(). A
// refused socket closes when the handler returns, since nothing has moved it away.
void Accept(tcp::acceptor& acc, OwnUserOnly& ownUser) {
  acc.async_accept([&acc, &ownUser](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acc.is_open()) return;
    // The pages show the process's command line and threads: its user's alone.
    if (!ec && ownUser.Allows(s.native_handle())) std::make_shared<Session>(std::move(s))->Start();
    Accept(acc, ownUser);
  });
}

}  // namespace

// mu guards stopped, which is never reset: after a Stop, a later Serve does not serve again. bound
// is atomic so that Port can read it without the lock.
struct Profiler::State {
  uint16_t port;
  asio::io_context io{1};
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::atomic<uint16_t> bound{0};
};

Profiler::Profiler(uint16_t port)
    : st_(std::make_shared<State>()),
      logCtx_(servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "profiler"), 36)) {
  st_->port = port;
}

Profiler::~Profiler() { Stop(); }

rt::Error Profiler::Serve() {
  log::Logger(logCtx_).Info(fmt::format("Exposing debug profiles for process {} on port {}\n", ::getpid(), st_->port));
  // Has to precede the check of stopped below. A Stop that came earlier has its io.stop() undone
  // here, but the flag still ends Serve; one that comes after the check leaves the context
  // stopped, and run() returns at once.
  st_->io.restart();
  tcp::acceptor acc(st_->io);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), st_->port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // The agent runs on without the debug pages.
    log::Logger(logCtx_).Error(fmt::format("Cannot expose debug profiles on port {}: {}", st_->port, ec.message()));
    std::unique_lock<std::mutex> l(st_->mu);
    st_->cv.wait(l, [&] { return st_->stopped; });
    return {};
  }
  // Asks the socket instead of copying the configured port, because with port 0 the system picks
  // one.
  st_->bound = acc.local_endpoint().port();
  OwnUserOnly ownUser(logCtx_, "Profiler");
  Accept(acc, ownUser);
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (st_->stopped) return {};
  }
  st_->io.run();
  acc.close(ec);
  st_->bound = 0;
  return {};
}

void Profiler::Stop() {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (st_->stopped) return;
    st_->stopped = true;
    st_->cv.notify_all();
  }
  log::Logger(logCtx_).Info("Stopping profiler");
  st_->io.stop();
}

uint16_t Profiler::Port() const { return st_->bound; }

}  // namespace tulvo::agent::control

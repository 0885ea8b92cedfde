// One connection's bytes to the agent's control server, as a local client
// (or a web page the user visits) may send them: parsed by the server's HTTP
// transport and taken through its router to the handlers (Host and Origin
// checks, folder, patch and settings routes, websocket upgrades). The
// server runs once for the whole run, on a free loopback port;
// "localhost:3636" in an input stands for its address. Folder requests reach
// a memory endpoint, so no input creates folders on this machine.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/log/log.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "tests/testutil/controlserver.h"

namespace {

namespace control = tulvo::agent::control;
tulvo::testutil::ControlServer* server = nullptr;

// The whole answer to bytes sent on a new connection, the sending side
// closed after them.
std::string Exchange(uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) __builtin_trap();
  // Closing first leaves each connection's port waiting for a minute: at
  // hundreds of inputs a second one source address runs out of ports, so
  // connections come from 127.0.1.0 to 127.0.1.255 in turn.
  static uint32_t next = 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000100u | (next++ & 0xFFu));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) __builtin_trap();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timers interrupt calls: an interrupted connect goes on
  // by itself, its outcome read once the socket is writable.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) {
    std::perror("connect to the control server");
    __builtin_trap();
  }
  // The server may answer and close before reading everything: a failed
  // send ends the sending, not the exchange.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Millions of requests: their log lines would only fill memory.
  tulvo::log::GetSettings().LogLevel = tulvo::log::Level::Fatal;
  server = new tulvo::testutil::ControlServer([](control::HttpServerOptions& o) {
    o.browseEndpoint = [](const std::string&) -> tulvo::rt::Result<std::shared_ptr<tulvo::model::Endpoint>> {
      return std::shared_ptr<tulvo::model::Endpoint>(tulvo::memory::NewMemDB());
    };
    o.defaultDirForURI = [](const std::string&) { return std::string("Sync"); };
    o.storeWait = std::chrono::milliseconds(1);  // no task answers here
  });
  if (server->port == 0) __builtin_trap();
  std::atexit([] { delete server; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string placeholder = "localhost:3636", address = "localhost:" + std::to_string(server->port);
  for (size_t at = bytes.find(placeholder); at != std::string::npos; at = bytes.find(placeholder, at + address.size())) {
    bytes.replace(at, placeholder.size(), address);
  }
  const std::string answer = Exchange(server->port, bytes);
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) __builtin_trap();
  return 0;
}

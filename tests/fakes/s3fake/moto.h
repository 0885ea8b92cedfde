// Starts moto_server on a free loopback port for one test and stops it
// again; Available() is false (with the reason) when moto_server is absent
// or does not start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/fakes/s3fake/child.h"

namespace tulvo::testing {

class MotoServer {
 public:
  MotoServer() {
    std::string exe = Which("moto_server");
    if (exe.empty()) {
      reason_ = "moto_server is not on PATH";
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "moto-log-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      reason_ = "cannot make moto_server's log file";
      return;
    }
    ::close(fd);
    log_ = tmpl;
    // Port 0: the server binds a free port itself and names it. A port picked
    // here and handed over could be taken by another test meanwhile, which
    // then answers in its place.
    if (!child_.Start(exe, {"-H", "127.0.0.1", "-p", "0"}, false, log_)) {
      reason_ = "moto_server did not start";
      return;
    }
    // Python start-up is slow on a loaded machine: wait generously.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      port_ = AnnouncedPort();
      if (port_ > 0 && Connects()) return;
      if (child_.Exited()) {
        reason_ = "moto_server exited at start: " + ReadLog();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reason_ = "moto_server did not listen within 60 s: " + ReadLog();
  }
  ~MotoServer() {
    if (!log_.empty()) ::unlink(log_.c_str());
  }
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  bool Available() const { return reason_.empty(); }
  const std::string& Reason() const { return reason_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string Which(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string cand = (dir.empty() ? "." : dir) + "/" + name;
      if (access(cand.c_str(), X_OK) == 0) return cand;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return {};
  }
  std::string ReadLog() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The port of the server's " * Running on http://127.0.0.1:<port>" line,
  // once the whole line is written.
  int AnnouncedPort() const {
    const std::string text = ReadLog(), mark = "Running on http://127.0.0.1:";
    auto at = text.find(mark);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + mark.size());
  }
  bool Connects() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  std::string reason_;
  std::string log_;  // the server's stderr
  int port_ = 0;
  ChildProcess child_;
};

}  // namespace tulvo::testing

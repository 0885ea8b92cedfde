// Debian's nats-server on 127.0.0.1 and a free port, started and stopped by
// the test that needs it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/tempdir.h"

extern char** environ;

namespace tulvo::fakes {

class NatsServer {
 public:
  // The server program, or "" when it is not installed.
  static std::string Program() {
    for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return {};
  }

  NatsServer() = default;
  // With more command-line options, such as "--user", "u", "--pass", "p".
  explicit NatsServer(std::vector<std::string> extra) : extra_(std::move(extra)) {}
  ~NatsServer() { Stop(); }

  // Starts the server and waits (generously) for the port it chose; a
  // restart after Stop listens on the same port again.
  bool Start() {
    std::string prog = Program();
    if (prog.empty() || dir_.path().empty()) return false;
    std::string log = dir_.Join("nats.log");
    std::string port = url_.empty() ? "-1" : url_.substr(url_.rfind(':') + 1);
    std::vector<std::string> args{prog, "-a", "127.0.0.1", "-p", port, "--ports_file_dir", dir_.path(), "-l", log};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, prog.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return false;
    }
    const std::string ports = dir_.Join("nats-server_" + std::to_string(pid_) + ".ports");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
      if (auto url = readURL(ports)) {
        url_ = *url;
        return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  // "nats://127.0.0.1:<port>"
  const std::string& URL() const { return url_; }

 private:
  // The ports file is JSON with the client URLs under "nats"; it may be
  // read half-written, so only a complete URL counts.
  static std::optional<std::string> readURL(const std::string& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    auto at = s.find("nats://");
    if (at == std::string::npos) return std::nullopt;
    auto end = s.find('"', at);
    if (end == std::string::npos) return std::nullopt;
    return s.substr(at, end - at);
  }

  std::vector<std::string> extra_;
  testutil::TempDir dir_{"tulvo-nats"};
  pid_t pid_ = 0;
  std::string url_;
};

}  // namespace tulvo::fakes

// The real agent as process-level tests start it: headless, in a fresh home
// folder, its control server found and checked to be its own, and the
// websocket helpers that read its frames.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/wsclient/wsclient.h"
#include "tests/testutil/agent.h"
#include "tests/testutil/files.h"

namespace tulvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using tulvo::testing::HttpDo;
using tulvo::testing::WsClient;
using tulvo::testutil::ReadText;

inline const std::string kAgent = TULVO_SYNC_EXE;

struct HomeDir {
  HomeDir() {
    std::string tmpl = (fs::temp_directory_path() / "e2e-control-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~HomeDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path data() const { return fs::path(path) / ".config/Dovra/tulvo-sync"; }
  fs::path config() const { return data() / "config.json"; }
  std::string path;
};

// A headless agent with its control server found and checked to be its own
// (agents of parallel tests compete for the same ports: one that lost the
// race reports "Cannot start server" and is started again).
class RunningAgent {
 public:
  // openFiles: the agent's open-file limit, soft and hard (0: inherited).
  explicit RunningAgent(const HomeDir& home, rlim_t openFiles = 0)
      : home_(home),
        process_({.executable = kAgent,
                  .home = home.path,
                  .output = fs::path(home.path) / "agent.out",
                  .privateKeyringOnly = true,
                  .openFiles = openFiles}) {
    for (int attempt = 0; attempt < 10 && port_ == 0; ++attempt) {
      process_.Start();
      if (!FindPort()) {
        process_.Kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1) + ::getpid() % 37));
      }
    }
  }
  uint16_t port() const { return port_; }
  std::string output() const { return process_.Output(); }
  // Waits for the process to end by itself; its exit code, -1 on time-out.
  int WaitExit(std::chrono::milliseconds limit) { return process_.WaitExit(limit); }
  bool Alive() { return process_.Alive(); }
  pid_t pid() const { return process_.pid(); }

 private:
  bool FindPort() {
    std::regex started("Starting HttpServer on localhost:([0-9]+)");
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      std::string out = output();
      if (out.find("Cannot start server") != std::string::npos) return false;
      std::smatch m;
      if (std::regex_search(out, m, started)) {
        auto port = static_cast<uint16_t>(std::stoi(m[1]));
        auto r = HttpDo(port, "GET", "/config");
        if (r.status == 200 && r.body.find(home_.path) != std::string::npos) {
          port_ = port;
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const HomeDir& home_;
  testutil::AgentProcess process_;
  uint16_t port_ = 0;
};

inline std::unique_ptr<WsClient> Connect(uint16_t port, const std::string& path, const std::map<std::string, std::string>& headers = {}) {
  std::string err;
  auto c = WsClient::Connect(port, path, headers, &err);
  EXPECT_TRUE(c) << path << ": " << err;
  return c;
}

// Reads frames until one satisfies pred (STATE frames of running tasks come
// in between); none when the time runs out.
template <class Pred>
std::optional<ojson> ReadUntil(WsClient& c, Pred pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto frame = c.Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!frame) return std::nullopt;
    auto j = ojson::parse(*frame, nullptr, false);
    if (j.is_object() && pred(j)) return j;
  }
  return std::nullopt;
}

inline bool IsType(const ojson& j, const std::string& type) { return j.value("Type", "") == type; }

}  // namespace tulvo::e2e

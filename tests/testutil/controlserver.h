// The agent's control server on a free loopback port, with a configuration
// folder of its own and its own bus; the start-up shortcut and the user
// service are stood in for, so nothing of the user's session is touched.
// Shared by the control server's tests and its request fuzz target.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync/endpoints/filesystem/client.h"
#include "rt/url.h"
#include "tests/fakes/wsclient/wsclient.h"
#include "tests/testutil/logcapture.h"
#include "tests/testutil/tempdir.h"
#include "tulvo-sync/config/config.h"
#include "tulvo-sync/control/http_server.h"

namespace tulvo::testutil {

struct ControlServer {
  explicit ControlServer(const std::function<void(agent::control::HttpServerOptions&)>& adjust = {}) {
    testutil::CapturedLog();
    // The start-up shortcut and the service are stood in for by a file of
    // the test's folder and a recorder: nothing of the user's session is touched.
    cfg = agent::config::Global::Load(dir.path(), agent::config::LoadOptions{[this] { return std::filesystem::exists(shortcut()); }});
    cfg->SetAutoStartInstaller([this](bool on) -> rt::Error {
      if (on) {
        std::ofstream(shortcut()) << "[Desktop Entry]\n";
      } else if (!std::filesystem::remove(shortcut())) {
        return rt::Error::New("no shortcut");
      }
      return {};
    });
    agent::control::HttpServerOptions o;
    o.controlService = [this](const std::string& action) {
      std::unique_lock<std::mutex> l(serviceMu);
      serviceActions.push_back(action);
      serviceCv.notify_all();
      serviceCv.wait(l, [&] { return !holdService; });
      ++serviceDone;
      serviceCv.notify_all();
      return serviceAnswer;
    };
    o.cfg = cfg.get();
    o.bus = &bus;
    o.address = [] { return agent::config::HttpAddress{"localhost:0", {}}; };
    o.registerLogOutput = false;
    // Loaded test machines answer slowly; the wait ends as soon as every task answered.
    o.pingStatesWait = std::chrono::seconds(10);
    o.browseEndpoint = [](const std::string& uri) -> rt::Result<std::shared_ptr<model::Endpoint>> {
      auto u = rt::url::Parse(uri);
      if (!u) return rt::Unexpected(u.error());
      if (u->Scheme == "boom") throw std::runtime_error("factory blew up");
      if (u->Scheme != "fs") return rt::Unexpected(rt::Error::New("unsupported scheme " + u->Scheme));
      model::EndpointOptions eo;
      eo.BrowseOnly = true;
      auto c = filesystem::NewFSClient(u->Path, eo);
      if (!c) return rt::Unexpected(c.error());
      return std::shared_ptr<model::Endpoint>(*c);
    };
    if (adjust) adjust(o);
    server = agent::control::NewHttpServer(o);
    serving = std::thread([this] { served = server->Serve(); });
    EXPECT_TRUE(server->WaitListening(std::chrono::seconds(10)));
    std::string addr = server->Address();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  ~ControlServer() {
    {
      // Service actions run detached from the server and call into this
      // fixture: none may outlive it.
      std::unique_lock<std::mutex> l(serviceMu);
      holdService = false;
      serviceCv.notify_all();
      serviceCv.wait_for(l, std::chrono::seconds(20), [&] { return serviceDone == serviceActions.size(); });
    }
    server->Stop();
    serving.join();
  }
  std::unique_ptr<testing::WsClient> Status(const std::map<std::string, std::string>& headers = {}) {
    std::string err;
    auto c = testing::WsClient::Connect(port, "/status", headers, &err);
    EXPECT_TRUE(c) << err;
    return c;
  }
  // A status client that receives broadcasts: its session answers only once
  // it has joined the hub.
  std::unique_ptr<testing::WsClient> JoinedStatus() {
    auto c = Status();
    if (!c) return c;
    c->Send(R"({"Type":"CONFIG","Content":{"Cmd":"list","Authority":{}}})");
    auto answer = c->Read();
    EXPECT_TRUE(answer && answer->find("\"AUTHORITIES\"") != std::string::npos) << answer.value_or("");
    return c;
  }
  testing::HttpResult Do(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::map<std::string, std::string>& headers = {}) {
    return testing::HttpDo(port, method, target, body, headers);
  }

  std::string shortcut() const { return dir.Join("TulvoSync.desktop"); }
  // Waits until the service control was called n times; its actions.
  std::vector<std::string> ServiceActions(size_t n, rt::Duration limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(serviceMu);
    serviceCv.wait_for(l, limit, [&] { return serviceActions.size() >= n; });
    return serviceActions;
  }
  void HoldService(bool hold) {
    std::lock_guard<std::mutex> l(serviceMu);
    holdService = hold;
    serviceCv.notify_all();
  }

  TempDir dir{"tulvo-control"};
  std::mutex serviceMu;
  std::condition_variable serviceCv;
  std::vector<std::string> serviceActions;
  bool holdService = false;
  size_t serviceDone = 0;
  rt::Error serviceAnswer;
  std::unique_ptr<agent::config::Global> cfg;
  agent::control::PubSub bus{1000};
  std::shared_ptr<agent::control::HttpServer> server;
  std::thread serving;
  rt::Error served;
  uint16_t port = 0;
};

}  // namespace tulvo::testutil

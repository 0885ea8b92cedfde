// One member of a unique service's group, in a process of its own:
//
//   raft_member <service> <node> [--registry-address URL] [--election-ms N]
//               [--heartbeat-ms N] [--ping-ms N] [--prune-ms N] [--join-ms N]
//               [--lookup-ms N]
//
// It finds the other members through the bus registry (the records of
// <service>, gathered for --lookup-ms), joins, then registers itself there so
// that later members find it. Standard output gets one line per event:
// "joined", "leader" at each leadership signal, "members <id>,<id>..." when
// the group's configuration changes, "closed" once the node has shut down
// (the group removed it), "left" after SIGTERM or SIGINT made it leave, and
// "log <level> <message>" for every log entry; whoever reads them must keep
// reading, since the lines are written as they come (a full pipe holds the
// member up). It ends with its parent.
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "common/micro/micro.h"
#include "common/micro/rpc/nats/nats.h"
#include "raft-bus/cluster.h"
#include "raft-bus/outlines.h"

using namespace tulvo;

namespace {

void Say(std::string_view s) { raftbus::PrintLine(s); }

class Lines final : public log::Core {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Write(const log::Entry& e, const std::vector<log::Field>&, const std::vector<log::Field>&) override {
    static constexpr const char* kNames[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
    Say(std::string("log ") + kNames[static_cast<int>(e.level) + 1] + " " + e.message);
  }
};

int Usage() {
  std::fputs("usage: raft_member <service> <node> [--registry-address URL] [--election-ms N] [--heartbeat-ms N]\n"
             "                   [--ping-ms N] [--prune-ms N] [--join-ms N] [--lookup-ms N]\n",
             stderr);
  return 2;
}

std::string Servers(const raftbus::GroupConfiguration& c) {
  std::vector<std::string> ids;
  for (const auto& s : c.servers) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string service = argv[1], node = argv[2];
  std::map<std::string, std::string> flags{{"--registry-address", "nats://127.0.0.1:4222"}};
  for (int i = 3; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  if ((argc - 3) % 2 != 0) return Usage();
  bool badFlag = false;
  auto millis = [&](const char* name, rt::Duration dflt) -> rt::Duration {
    auto it = flags.find(name);
    if (it == flags.end()) return dflt;
    char* end = nullptr;
    long long n = std::strtoll(it->second.c_str(), &end, 10);
    badFlag = badFlag || end == it->second.c_str() || *end != '\0' || n <= 0;
    return std::chrono::milliseconds(n);
  };

  // Signals are taken by sigtimedwait below, not by handlers; every thread
  // made from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string address = flags["--registry-address"];
  micro::SetSetting("registry_address", address);
  // A look-up gathers every member's answer for its whole time-out, as a
  // clustered server's start-up registry does.
  auto registry = rpc::NewNatsRegistry(
      {rpc::Addrs({address}), rpc::Timeout(millis("--lookup-ms", std::chrono::seconds(4))), rpc::Quorum(0)});
  micro::SetDefaultStartupRegistry(registry);

  raftbus::ClusterOptions o;
  o.logger = log::ZapLogger(std::make_shared<Lines>());
  o.settings.electionTimeout = millis("--election-ms", o.settings.electionTimeout);
  o.settings.heartbeatTimeout = millis("--heartbeat-ms", o.settings.heartbeatTimeout);
  o.pingTimeout = millis("--ping-ms", o.pingTimeout);
  o.pruneEvery = millis("--prune-ms", o.pruneEvery);
  o.joinTimeout = millis("--join-ms", o.joinTimeout);
  if (badFlag) return Usage();
  auto cluster = raftbus::NewRaftNatsCluster(service, o);

  const rt::Chan<bool> leadership = cluster->LeadershipAcquired();
  std::thread signals([leadership] {
    while (auto v = leadership.Recv()) {
      if (*v) Say("leader");
    }
  });

  // The cluster is gone, so nothing sends any more; the reader ends.
  auto shutDown = [&] {
    cluster.reset();
    leadership.Close();
    signals.join();
  };
  if (rt::Error e = cluster->Join(node); !e.ok()) {
    Say("join failed: " + e.Message());
    shutDown();
    return 1;
  }
  Say("joined");
  rpc::Service self{.name = service, .version = "latest"};
  self.nodes.push_back({.id = service + "-" + node, .address = "127.0.0.1"});
  if (rt::Error e = registry->Register(self); !e.ok()) Say("register failed: " + e.Message());

  std::string last;
  for (;;) {
    timespec slice{0, 50'000'000};
    int sig = sigtimedwait(&stopSignals, nullptr, &slice);
    if (sig == SIGTERM || sig == SIGINT) break;
    auto c = cluster->Configuration();
    std::string now = c ? "members " + Servers(*c) : "closed";
    if (now != last) Say(now);
    last = now;
  }
  (void)registry->Deregister(self);  // the registry forgets a process that ends anyway
  if (rt::Error e = cluster->Leave(); !e.ok()) Say("leave failed: " + e.Message());
  Say("left");
  shutDown();
  return 0;
}

// Figures of the consensus groups over a real nats-server (a plain program):
//   tulvo_raft_bench failover [runs]   three raft_member processes with the
//       default timings; the leader is SIGKILLed and the time to the first
//       "leader" line of another member is taken, per run, with the median,
//       best and worst (default 12 runs).
//   tulvo_raft_bench churn [cycles]    three raft_member processes stay; a
//       member of this process joins and leaves, a new node each cycle
//       (default 10,000); the members' and this process's RSS every 1,000.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raft-bus/cluster.h"
#include "tests/fakes/natsserver/natsserver.h"
#include "tests/testutil/child.h"

namespace {

using namespace tulvo;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kWait = std::chrono::seconds(60);

bool Saw(testutil::Child& c, const std::string& line) {
  return c.ReadUntil([&](const std::string& l) { return l == line; }, kWait);
}

std::unique_ptr<testutil::Child> Member(const fakes::NatsServer& nats, const std::string& service,
                                        const std::string& node, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{service, node, "--registry-address", nats.URL(), "--lookup-ms", "300"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<testutil::Child>(TULVO_RAFT_MEMBER, args);
}

// VmRSS of pid ("self" for this process), in KiB.
long RssKiB(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int Failover(fakes::NatsServer& nats, int runs) {
  std::vector<double> secs;
  for (int run = 0; run < runs; ++run) {
    const std::string svc = "failover" + std::to_string(run);
    std::vector<std::unique_ptr<testutil::Child>> m;
    m.push_back(Member(nats, svc, "a", {"--ping-ms", "1000"}));
    if (!Saw(*m[0], "leader")) return std::fprintf(stderr, "run %d: no first leader\n", run), 1;
    for (const char* n : {"b", "c"}) {
      m.push_back(Member(nats, svc, n, {"--ping-ms", "1000"}));
      if (!Saw(*m.back(), "joined")) return std::fprintf(stderr, "run %d: %s did not join\n", run, n), 1;
    }
    const std::string all = "members " + svc + "-a," + svc + "-b," + svc + "-c";
    if (!Saw(*m[0], all)) return std::fprintf(stderr, "run %d: no group of three\n", run), 1;
    const auto killed = Clock::now();
    m[0]->Kill();
    bool found = false;
    while (!found && Clock::now() - killed < kWait) {
      for (size_t i = 1; i < m.size() && !found; ++i) {
        found = m[i]->ReadUntil([](const std::string& l) { return l == "leader"; }, milliseconds(5));
      }
    }
    if (!found) return std::fprintf(stderr, "run %d: no new leader\n", run), 1;
    secs.push_back(std::chrono::duration<double>(Clock::now() - killed).count());
    std::printf("run %2d: %.2f s\n", run + 1, secs.back());
    std::fflush(stdout);
  }
  std::sort(secs.begin(), secs.end());
  const size_t n = secs.size();
  const double median = n % 2 ? secs[n / 2] : (secs[n / 2 - 1] + secs[n / 2]) / 2;
  std::printf("leader killed to new leader's signal, %zu runs: median %.2f s, best %.2f s, worst %.2f s\n", n, median,
              secs.front(), secs.back());
  return 0;
}

int Churn(fakes::NatsServer& nats, int cycles) {
  // Short timings, or the cycles would take hours; the log and snapshot
  // settings stay the defaults.
  const std::vector<std::string> quick{"--election-ms", "300", "--heartbeat-ms", "30", "--ping-ms", "1000"};
  std::vector<std::unique_ptr<testutil::Child>> m;
  m.push_back(Member(nats, "churn", "a", quick));
  if (!Saw(*m[0], "leader")) return std::fprintf(stderr, "no leader\n"), 1;
  for (const char* n : {"b", "c"}) {
    m.push_back(Member(nats, "churn", n, quick));
    if (!Saw(*m.back(), "joined")) return std::fprintf(stderr, "%s did not join\n", n), 1;
  }
  // Time spent in each step since the last report.
  double joinSecs = 0, leaveSecs = 0, closeSecs = 0;
  // The members print a line per change and block once their pipe is full.
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) {
      for (auto& c : m) c->ReadUntil([](const std::string&) { return false; }, milliseconds(20));
    }
  });
  auto report = [&](int done, double secs, int per) {
    std::printf("%6d cycles %7.1f s (join %.0f ms, leave %.0f ms, destroy %.0f ms)  RSS KiB: a %ld  b %ld  c %ld  joiner %ld\n",
                done, secs, joinSecs * 1000 / per, leaveSecs * 1000 / per, closeSecs * 1000 / per,
                RssKiB(std::to_string(m[0]->Pid())), RssKiB(std::to_string(m[1]->Pid())),
                RssKiB(std::to_string(m[2]->Pid())), RssKiB("self"));
    std::fflush(stdout);
    joinSecs = leaveSecs = closeSecs = 0;
  };
  auto since = [](Clock::time_point& t) {
    auto now = Clock::now();
    double d = std::chrono::duration<double>(now - t).count();
    t = now;
    return d;
  };
  raftbus::ClusterOptions o;
  o.busAddress = nats.URL();
  o.settings.electionTimeout = milliseconds(300);
  o.settings.heartbeatTimeout = milliseconds(30);
  o.members = [] { return std::vector<std::string>{"churn-a", "churn-b", "churn-c"}; };
  const auto start = Clock::now();
  report(0, 0, 1);
  int failed = 0;
  const int every = std::max(1, std::min(cycles / 10, 1000));
  for (int i = 1; i <= cycles; ++i) {
    auto t = Clock::now();
    auto c = raftbus::NewRaftNatsCluster("churn", o);
    if (rt::Error e = c->Join("j" + std::to_string(i)); !e.ok()) {
      std::fprintf(stderr, "cycle %d: %s\n", i, e.Message().c_str());
      ++failed;
    }
    joinSecs += since(t);
    (void)c->Leave();  // always succeeds
    leaveSecs += since(t);
    c.reset();
    closeSecs += since(t);
    if (i % every == 0) report(i, std::chrono::duration<double>(Clock::now() - start).count(), every);
  }
  stop = true;
  drain.join();
  std::printf("%d joins failed\n", failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "failover" && mode != "churn") {
    std::fprintf(stderr, "usage: tulvo_raft_bench failover [runs] | churn [cycles]\n");
    return 2;
  }
  fakes::NatsServer nats;
  if (!nats.Start()) return std::fprintf(stderr, "nats-server did not start\n"), 1;
  const int n = argc > 2 ? std::atoi(argv[2]) : (mode == "failover" ? 12 : 10000);
  return mode == "failover" ? Failover(nats, n) : Churn(nats, n);
}

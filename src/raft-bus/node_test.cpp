// Members of one group in this process, over a real nats-server: election,
// membership changes, a leader that goes away and a member the group removes.
#include "raft-bus/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "raft-bus/connect.h"
#include "tests/fakes/natsserver/natsserver.h"

namespace tulvo::raftbus {
namespace {

using std::chrono::milliseconds;
// Upper bound of each wait, not its usual length: the loops and condition waits below end as soon
// as what they look for holds.
constexpr auto kWait = std::chrono::seconds(20);

// Short timings keep the elections quick.
NodeSettings Quick() {
  NodeSettings s;
  // Six heartbeats of 50 ms fit into one election time-out, so a single late one need not start an
  // election.
  s.electionTimeout = milliseconds(300);
  s.heartbeatTimeout = milliseconds(50);
  return s;
}

// A node and what its observer reported; mu guards acquired and leader, which the loop thread
// writes while a test waits on cv.
struct Member {
  std::unique_ptr<Node> node;
  std::mutex mu;
  std::condition_variable cv;
  int acquired = 0;
  bool leader = false;
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fakes::NatsServer::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
    ASSERT_TRUE(server_.Start());
  }

  // Starts a member on a bus connection of its own, since a layer closes the connection it was
  // given. It returns even when set-up failed, with node left null, so the tests check node first.
  Member& Add(const std::string& id, NodeSettings settings = Quick()) {
    auto m = std::make_unique<Member>();
    // The observer and the tests keep this address; the Member sits behind a unique_ptr, so it
    // stays put when members_ grows.
    Member* raw = m.get();
    auto conn = ConnectBus(server_.URL());
    EXPECT_TRUE(conn) << conn.error().Message();
    auto n = NewNode(id, conn ? *conn : nullptr, std::chrono::seconds(1), settings, nullptr, [raw](bool leader) {
      std::lock_guard g(raw->mu);
      raw->leader = leader;
      raw->acquired += leader ? 1 : 0;
      raw->cv.notify_all();
    });
    EXPECT_TRUE(n) << n.error().Message();
    if (n) m->node = std::move(*n);
    members_.push_back(std::move(m));
    return *raw;
  }

  // The one member that leads, once exactly one does.
  Member* WaitForLeader() {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      Member* found = nullptr;
      int leaders = 0;
      for (auto& m : members_) {
        // Closed members stay in members_, so Running is asked first. During a handover two may
        // claim to lead; the count is then 2 and the search goes on.
        if (m->node && m->node->Running() && m->node->IsLeader()) {
          found = m.get();
          ++leaders;
        }
      }
      if (leaders == 1) return found;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return nullptr;
  }

  static size_t Voters(Node& n) {
    auto c = n.Configuration();
    if (!c) return 0;
    size_t v = 0;
    for (const auto& s : c->servers) v += s.voter ? 1 : 0;
    return v;
  }

  fakes::NatsServer server_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(NodeTest, ABootstrappedMemberLeadsAndTheOthersJoinAsVoters) {
  Member& a = Add("svc-a");
  ASSERT_TRUE(a.node);
  EXPECT_FALSE(a.node->IsLeader());  // outside any group, nobody is elected
  ASSERT_TRUE(a.node->Bootstrap().ok());
  EXPECT_FALSE(a.node->Bootstrap().ok());
  {
    std::unique_lock g(a.mu);
    ASSERT_TRUE(a.cv.wait_for(g, kWait, [&] { return a.acquired == 1; }));
  }
  for (std::string id : {"svc-b", "svc-c"}) {
    Member& m = Add(id);
    ASSERT_TRUE(m.node);
    rt::Error e = m.node->AddVoter("svc-a", "svc-a", std::chrono::seconds(1));
    EXPECT_EQ(e.Message(), "node is not the leader");
    e = a.node->AddVoter(id, id, kWait);
    ASSERT_TRUE(e.ok()) << e.Message();
  }
  EXPECT_EQ(Voters(*a.node), 3u);
  EXPECT_EQ(a.node->LeaderAddress().value_or(""), "svc-a");
  EXPECT_EQ(WaitForLeader(), &a);
  std::lock_guard g(a.mu);
  // Still 1: the two joins did not make svc-a lose its leadership and win it back.
  EXPECT_EQ(a.acquired, 1);
}

TEST_F(NodeTest, AfterTheLeaderGoesTheOthersElectOneThatRemovesItAndARemovedMemberCloses) {
  Member& a = Add("svc-a");
  ASSERT_TRUE(a.node && a.node->Bootstrap().ok());
  ASSERT_EQ(WaitForLeader(), &a);
  // With svc-a that makes four voters, whose majority is three: once svc-a closes, the remaining
  // three are just enough to elect a leader and commit the removal.
  for (std::string id : {"svc-b", "svc-c", "svc-d"}) {
    ASSERT_TRUE(Add(id).node);
    rt::Error e = a.node->AddVoter(id, id, kWait);
    ASSERT_TRUE(e.ok()) << e.Message();
  }
  a.node->Close();
  EXPECT_FALSE(a.node->Running());
  Member* next = WaitForLeader();
  ASSERT_NE(next, nullptr);
  ASSERT_NE(next, &a);
  auto c = next->node->Configuration();
  ASSERT_TRUE(c);
  // An index other than the current one is refused and changes nothing, so c->index still serves
  // for the next call.
  EXPECT_EQ(next->node->RemoveServer("svc-a", c->index + 1, kWait).Message(),
            "raft-bus: the configuration changed meanwhile");
  rt::Error e = next->node->RemoveServer("svc-a", c->index, kWait);
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ(Voters(*next->node), 3u);

  // The leader removing itself closes its node; a member that led before is
  // signalled again when it leads again.
  Member* removed = next;
  // The removal above gave the configuration a new index, so it is read anew.
  c = removed->node->Configuration();
  ASSERT_TRUE(c);
  e = removed->node->RemoveServer(removed->node->LocalId(), c->index, kWait);
  ASSERT_TRUE(e.ok()) << e.Message();
  for (auto until = std::chrono::steady_clock::now() + kWait;
       removed->node->Running() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_FALSE(removed->node->Running());
  // Of the three voters two are left, and a majority of two needs both.
  Member* last = WaitForLeader();
  ASSERT_NE(last, nullptr);
  EXPECT_NE(last, removed);
  EXPECT_EQ(Voters(*last->node), 2u);
}

TEST_F(NodeTest, AJoinerThatCatchesUpFromASnapshotStays) {
  // Snapshots every few entries, so that a later joiner's log starts with
  // one, whose configuration predates it.
  NodeSettings s = Quick();
  s.snapshotThreshold = 4;
  s.snapshotTrailing = 1;
  Member& a = Add("svc-a", s);
  ASSERT_TRUE(a.node && a.node->Bootstrap().ok());
  ASSERT_EQ(WaitForLeader(), &a);
  // Four rounds of one addition and one removal ask for eight configuration changes, twice the
  // threshold of 4.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "svc-x" + std::to_string(i);
    Member& x = Add(id, s);
    ASSERT_TRUE(x.node);
    ASSERT_TRUE(a.node->AddVoter(id, id, kWait).ok());
    ASSERT_TRUE(a.node->RemoveServer(id, 0, kWait).ok());
    x.node->Close();
  }
  Member& d = Add("svc-d", s);
  ASSERT_TRUE(d.node);
  rt::Error e = a.node->AddVoter("svc-d", "svc-d", kWait);
  ASSERT_TRUE(e.ok()) << e.Message();
  // AddVoter answers for the leader; the joiner's own configuration may lag, so its view is polled
  // until it shows svc-a and itself.
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    if (Voters(*d.node) == 2) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(Voters(*d.node), 2u);
  // An older configuration without svc-d, met while catching up, must not pass for a removal.
  EXPECT_TRUE(d.node->Running());
}

}  // namespace
}  // namespace tulvo::raftbus

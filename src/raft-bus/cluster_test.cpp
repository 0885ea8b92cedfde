// Members of one service's group in this process, over a real nats-server:
// joining through the leader, refusals, a leader that dies, leaving, and the
// control subjects fed malformed requests by a raw bus client.
#include "raft-bus/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "raft-bus/connect.h"
#include "tests/fakes/natsserver/natsserver.h"

namespace tulvo::raftbus {
namespace {

using std::chrono::milliseconds;
constexpr auto kWait = std::chrono::seconds(20);

class Messages final : public log::Core {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Write(const log::Entry& e, const std::vector<log::Field>&, const std::vector<log::Field>&) override {
    std::lock_guard g(mu_);
    got_.push_back(e.message);
  }
  int Count(const std::string& m) {
    std::lock_guard g(mu_);
    return static_cast<int>(std::count(got_.begin(), got_.end(), m));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fakes::NatsServer::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
    ASSERT_TRUE(server_.Start());
  }

  struct Member {
    std::shared_ptr<Messages> log = std::make_shared<Messages>();
    std::unique_ptr<RaftNatsCluster> cluster;
  };

  // Member "svc-<node>", asking the members listed, in order.
  Member& Join(const std::string& node, std::vector<std::string> members,
               rt::Duration joinTimeout = std::chrono::seconds(2)) {
    auto m = std::make_unique<Member>();
    ClusterOptions o;
    o.logger = log::ZapLogger(m->log);
    o.busAddress = server_.URL();
    o.settings.electionTimeout = milliseconds(300);
    o.settings.heartbeatTimeout = milliseconds(50);
    o.members = [members] { return members; };
    o.joinTimeout = joinTimeout;
    o.pingTimeout = milliseconds(300);
    o.pruneEvery = milliseconds(500);
    m->cluster = NewRaftNatsCluster("svc", o);
    rt::Error e = m->cluster->Join(node);
    EXPECT_TRUE(e.ok()) << e.Message();
    members_.push_back(std::move(m));
    return *members_.back();
  }

  static bool Signalled(Member& m) {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (auto v = m.cluster->LeadershipAcquired().TryRecv(); v && *v) return **v;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  static std::vector<std::string> Servers(Member& m) {
    std::vector<std::string> out;
    if (auto c = m.cluster->Configuration()) {
      for (const auto& s : c->servers) out.push_back(s.id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static bool WaitFor(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  static bool WaitForServers(Member& m, std::vector<std::string> want) {
    return WaitFor([&] { return Servers(m) == want; });
  }

  // A raw request to subject, its reply or "" when none came.
  std::string Ask(const std::string& subject, const std::string& body) {
    auto conn = ConnectBus(server_.URL());
    if (!conn) return "";
    natsMsg* reply = nullptr;
    if (natsConnection_RequestString(&reply, conn->get(), subject.c_str(), body.c_str(), 2000) != NATS_OK) return "";
    std::string out(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return out;
  }

  fakes::NatsServer server_;
  std::vector<std::unique_ptr<Member>> members_;
};

const std::string kAcquired = "[raft] #### Leadership Acquired for service svc ####";

TEST_F(ClusterTest, MembersJoinThroughTheLeaderAndAFollowerRefers) {
  Member& a = Join("a", {});
  ASSERT_TRUE(Signalled(a));
  Member& b = Join("b", {"svc-a"});
  // The follower refuses; the joiner goes on to the leader.
  Member& c = Join("c", {"svc-b", "svc-a"});
  EXPECT_TRUE(WaitForServers(a, {"svc-a", "svc-b", "svc-c"}));
  EXPECT_EQ(Ask("svc-b.join", R"({"id":"svc-x","leave":false})"), R"({"error":"node is not the leader","ok":false})");
  EXPECT_EQ(Ask("svc-c.ping", "{}"), R"({"ok":true})");

  // Malformed and stray requests are refused and the member goes on.
  const struct {
    std::string body;
    std::string reply;
  } bad[] = {
      {"not json", R"({"error":"malformed join request","ok":false})"},
      {R"({"id":7,"leave":false})", R"({"error":"malformed join request","ok":false})"},
      {R"({"id":"svc-x"})", R"({"error":"malformed join request","ok":false})"},
      {R"({"id":"svc-x","leave":true})", R"({"error":"no such server","ok":false})"},
  };
  for (const auto& t : bad) EXPECT_EQ(Ask("svc-a.join", t.body), t.reply) << t.body;
  // A member already in the group gets no answer.
  EXPECT_EQ(Ask("svc-a.join", R"({"id":"svc-b","leave":false})"), "");
  EXPECT_TRUE(WaitForServers(a, {"svc-a", "svc-b", "svc-c"}));

  EXPECT_TRUE(b.cluster->Leave().ok());
  EXPECT_TRUE(WaitForServers(a, {"svc-a", "svc-c"}));
  EXPECT_EQ(Ask("svc-b.ping", "{}"), "");
  // The removal is never sent to the member removed; the leader tells it
  // when it next hears from it, and its node shuts down.
  EXPECT_TRUE(WaitFor([&] { return !b.cluster->Configuration().has_value(); }));
  EXPECT_EQ(a.log->Count(kAcquired), 1);
  EXPECT_EQ(c.log->Count(kAcquired), 0);
}

TEST_F(ClusterTest, AfterTheLeaderDiesANewOneIsSignalledAndPrunesIt) {
  Member& a = Join("a", {});
  ASSERT_TRUE(Signalled(a));
  Join("b", {"svc-a"});
  Join("c", {"svc-a"});
  ASSERT_TRUE(WaitForServers(a, {"svc-a", "svc-b", "svc-c"}));
  members_.front().reset();  // without leaving
  Member* next = nullptr;
  for (auto until = std::chrono::steady_clock::now() + kWait; !next && std::chrono::steady_clock::now() < until;) {
    for (size_t i = 1; i < members_.size(); ++i) {
      auto v = members_[i]->cluster->LeadershipAcquired().TryRecv();
      if (v && *v && **v) next = members_[i].get();
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(WaitForServers(*next, {"svc-b", "svc-c"}));
  EXPECT_EQ(next->log->Count(kAcquired), 1);
}

// Threads of this process.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ClusterTest, MembersThatComeAndGoLeaveNoThreadsBehind) {
  Member& a = Join("a", {});
  ASSERT_TRUE(Signalled(a));
  auto cycle = [&](int i) {
    Member& m = Join("j" + std::to_string(i), {"svc-a"});
    ASSERT_TRUE(WaitForServers(a, {"svc-a", "svc-j" + std::to_string(i)}));
    EXPECT_TRUE(m.cluster->Leave().ok());
    ASSERT_TRUE(WaitForServers(a, {"svc-a"}));
    members_.pop_back();
  };
  ASSERT_NO_FATAL_FAILURE(cycle(0));
  const size_t before = Threads();
  for (int i = 1; i <= 12; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  // The bus client ends a closed connection's threads a little later.
  EXPECT_TRUE(WaitFor([&] { return Threads() <= before + 2; })) << before << " threads before, " << Threads() << " after";
}

TEST_F(ClusterTest, DestroyingALeaderEndsInTimeWhileAJoinWaits) {
  constexpr auto kJoinTimeout = std::chrono::seconds(30);
  Join("a", {}, kJoinTimeout);
  ASSERT_TRUE(Signalled(*members_.front()));
  // A joiner with no node behind it: it is added, but never catches up to
  // become a voter, so the join handler waits (until the library gives up
  // on it, some seconds later, or the join time-out).
  auto conn = ConnectBus(server_.URL());
  ASSERT_TRUE(conn);
  ASSERT_EQ(natsConnection_PublishRequestString(conn->get(), "svc-a.join", "_INBOX.ghost",
                                                R"({"id":"svc-ghost","leave":false})"),
            NATS_OK);
  ASSERT_TRUE(WaitForServers(*members_.front(), {"svc-a", "svc-ghost"}));
  const auto start = std::chrono::steady_clock::now();
  members_.front().reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tulvo::raftbus

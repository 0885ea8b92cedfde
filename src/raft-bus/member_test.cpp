// Members of one group as processes of their own (raft_member) over a real
// nats-server, with the default election timings: a leader killed where it
// stands, a member that leaves and comes back, and one the group removed
// while it was stopped. Each test has a service of its own, so one server
// serves the whole binary.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rt/time.h"
#include "tests/fakes/natsserver/natsserver.h"
#include "tests/testutil/child.h"

namespace tulvo::raftbus {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A new leader is elected within a few election time-outs (2 s, randomised
// up to twice that, with a pre-vote round first); the rest is room for a
// loaded machine.
constexpr auto kElection = std::chrono::seconds(30);
constexpr auto kWait = std::chrono::seconds(30);

class MemberTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (fakes::NatsServer::Program().empty()) return;
    server_ = new fakes::NatsServer();
    if (!server_->Start()) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (fakes::NatsServer::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
    ASSERT_NE(server_, nullptr) << "nats-server did not start";
    service_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The member <service>-<node>, with short pings so that pruning is quick.
  std::unique_ptr<testutil::Child> Start(const std::string& node) {
    return std::make_unique<testutil::Child>(
        TULVO_RAFT_MEMBER, std::vector<std::string>{service_, node, "--registry-address", server_->URL(),
                                                    "--lookup-ms", "300", "--ping-ms", "500", "--prune-ms", "1000"});
  }

  static bool Saw(testutil::Child& c, const std::string& line, rt::Duration within = kWait) {
    return c.ReadUntil([&](const std::string& l) { return l == line; },
                       std::chrono::duration_cast<milliseconds>(within));
  }

  // The first of members to print line, or null when none does in time.
  static testutil::Child* First(const std::vector<testutil::Child*>& members, const std::string& line,
                                rt::Duration within) {
    for (auto until = Clock::now() + within; Clock::now() < until;) {
      for (auto* m : members) {
        if (m->ReadUntil([&](const std::string& l) { return l == line; }, milliseconds(20))) return m;
      }
    }
    return nullptr;
  }

  std::string Members(std::initializer_list<const char*> nodes) {
    std::string out = "members ";
    for (const char* n : nodes) out += (out.size() > 8 ? "," : "") + service_ + "-" + n;
    return out;
  }

  // A leader "a" and two followers, "b" and "c".
  void StartThree() {
    a_ = Start("a");
    ASSERT_TRUE(Saw(*a_, "leader", kElection));
    b_ = Start("b");
    ASSERT_TRUE(Saw(*b_, "joined"));
    c_ = Start("c");
    ASSERT_TRUE(Saw(*c_, "joined"));
    ASSERT_TRUE(Saw(*a_, Members({"a", "b", "c"})));
  }

  static inline fakes::NatsServer* server_ = nullptr;
  std::string service_;
  std::unique_ptr<testutil::Child> a_, b_, c_;
};

TEST_F(MemberTest, AKilledLeaderIsFollowedByANewOneThatPrunesIt) {
  ASSERT_NO_FATAL_FAILURE(StartThree());
  a_->Kill();
  testutil::Child* next = First({b_.get(), c_.get()}, "leader", kElection);
  ASSERT_NE(next, nullptr) << "no new leader";
  // Its pings to the dead member fail, and it removes it; the other follows.
  EXPECT_TRUE(Saw(*next, Members({"b", "c"})));
  EXPECT_TRUE(Saw(next == b_.get() ? *c_ : *b_, Members({"b", "c"})));
}

TEST_F(MemberTest, AMemberThatLeavesIsRemovedAndCanJoinAgain) {
  ASSERT_NO_FATAL_FAILURE(StartThree());
  ASSERT_TRUE(b_->Signal(SIGTERM));
  EXPECT_TRUE(Saw(*b_, "left"));
  EXPECT_EQ(b_->Wait(std::chrono::duration_cast<milliseconds>(kWait)), 0);
  EXPECT_TRUE(Saw(*a_, Members({"a", "c"})));
  EXPECT_TRUE(Saw(*c_, Members({"a", "c"})));

  b_ = Start("b");
  ASSERT_TRUE(Saw(*b_, "joined"));
  EXPECT_TRUE(Saw(*a_, Members({"a", "b", "c"})));
  EXPECT_TRUE(Saw(*b_, Members({"a", "b", "c"})));
}

TEST_F(MemberTest, AMemberRemovedWhileStoppedShutsDownOnceItRuns) {
  ASSERT_NO_FATAL_FAILURE(StartThree());
  ASSERT_TRUE(c_->Signal(SIGSTOP));
  // Its pings go unanswered, so the leader removes it, and nothing of the
  // removal reaches it while it is stopped.
  EXPECT_TRUE(Saw(*a_, Members({"a", "b"})));
  ASSERT_TRUE(c_->Signal(SIGCONT));
  EXPECT_TRUE(Saw(*c_, "closed"));
  EXPECT_TRUE(Saw(*b_, Members({"a", "b"})));
}

}  // namespace
}  // namespace tulvo::raftbus

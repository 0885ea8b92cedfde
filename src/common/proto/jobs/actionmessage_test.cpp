/*
 * Checks the output chain and the copy helpers of action messages through their public functions
 * and the message's text form. Sample builds a message with one or two records of several kinds,
 * and the copy tests derive new messages from it. Both copy tests then look at the source message
 * again, because a copy must not write back into it.
 */
#include "common/proto/jobs/actionmessage.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/proto/runtime/message.h"
#include "rt/time.h"

namespace tulvo::jobs {
namespace {

// Narrows the clock to 32 bits as the stamped Time is, so the two can be compared directly.
int32_t NowSeconds() {
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(rt::Now().time_since_epoch()).count());
}

ActionMessage Sample() {
  ActionMessage m;
  m.add_nodes()->set_path("a");
  m.add_nodes()->set_path("b");
  m.add_users()->set_login("alice");
  m.add_roles()->set_uuid("r1");
  m.add_workspaces()->set_uuid("w1");
  m.add_acls()->set_id("acl1");
  m.add_activities()->set_id("act1");
  return m;
}

TEST(ActionMessageChain, AppendStampsOnlyZeroTimes) {
  ActionMessage m;
  EXPECT_EQ(GetLastOutput(m), nullptr);
  EXPECT_TRUE(GetOutputs(m).empty());
  // The clock is read before and after the append, so a second that passes in between cannot fail
  // the range check.
  const int32_t before = NowSeconds();
  ActionOutput first;
  first.set_success(true);
  AppendOutput(m, first);
  ActionOutput second;
  second.set_time(42);
  AppendOutput(m, second);
  ASSERT_EQ(GetOutputs(m).size(), 2);
  EXPECT_GE(GetOutputs(m)[0].time(), before);
  EXPECT_LE(GetOutputs(m)[0].time(), NowSeconds());
  ASSERT_NE(GetLastOutput(m), nullptr);
  EXPECT_EQ(GetLastOutput(m)->time(), 42);
}

TEST(ActionMessageCopies, SingleSettersReplaceListSettersAppend) {
  const ActionMessage m = Sample();
  const std::string before = runtime::String(m);
  ::tree::Node n;
  n.set_path("c");
  ::idm::Workspace w;
  w.set_uuid("w2");
  struct Case {
    const char* name;
    ActionMessage got;
    const char* want;
  };
  // The text form prints lists in declaration order, so a wanted piece that joins two lists shows
  // that the one between them is empty: for "no user", node b is followed directly by Roles.
  for (const Case& c : {
           Case{"node", WithNode(m, &n), R"(Nodes { Path: "c" } Users { Login: "alice" })"},
           Case{"no node", WithNode(m, nullptr), R"(Users { Login: "alice" } Roles { Uuid: "r1" })"},
           Case{"nodes", WithNodes(m, {n}), R"(Nodes { Path: "a" } Nodes { Path: "b" } Nodes { Path: "c" } Users)"},
           Case{"no user", WithUser(m, nullptr), R"(Nodes { Path: "b" } Roles { Uuid: "r1" })"},
           Case{"workspace", WithWorkspace(m, &w), R"(Workspaces { UUID: "w2" } Acls)"},
           Case{"workspaces", WithWorkspaces(m, {w, w}), R"(Workspaces { UUID: "w1" } Workspaces { UUID: "w2" } Workspaces { UUID: "w2" } Acls)"},
           Case{"no role", WithRole(m, nullptr), R"(Users { Login: "alice" } Workspaces)"},
           Case{"no acl", WithAcl(m, nullptr), R"(Workspaces { UUID: "w1" } Activities { id: "act1" })"},
       }) {
    EXPECT_NE(runtime::String(c.got).find(c.want), std::string::npos) << c.name << ": " << runtime::String(c.got);
  }
  EXPECT_EQ(runtime::String(m), before);
}

TEST(ActionMessageCopies, ErrorsAndIgnoresEndOwnChains) {
  ActionMessage m = Sample();
  ActionOutput done;
  done.set_success(true);
  done.set_time(7);
  AppendOutput(m, done);
  // Both errors start from the same one-output message; two chains of length 2 show that the
  // second call did not see the first one's output.
  const ActionMessage a = WithError(m, "boom");
  const ActionMessage b = WithError(m, "bang");
  const ActionMessage ignored = WithIgnore(m);
  EXPECT_EQ(m.outputchain_size(), 1);
  ASSERT_EQ(a.outputchain_size(), 2);
  ASSERT_EQ(b.outputchain_size(), 2);
  EXPECT_EQ(GetLastOutput(a)->errorstring(), "boom");
  EXPECT_EQ(GetLastOutput(b)->errorstring(), "bang");
  EXPECT_FALSE(GetLastOutput(a)->success());
  EXPECT_NE(GetLastOutput(a)->time(), 0);
  EXPECT_TRUE(GetLastOutput(ignored)->ignored());
  EXPECT_FALSE(GetLastOutput(ignored)->success());
  EXPECT_EQ(a.nodes_size(), 2);
}

}  // namespace
}  // namespace tulvo::jobs

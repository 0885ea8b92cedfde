// The owner of a connection's other end, for connections of this process and
// of another user's process.
#include "platform/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/testutil/otheruser.h"
#include "tests/testutil/ports.h"
#include "tests/testutil/status.h"

namespace tulvo::platform {
namespace {

TEST(SocketOwners, FindsTheUserOfThisProcessAndOfAnotherOne) {
  testutil::ListeningPort l;
  int dialled = l.Dial();
  int accepted = l.Accept(10000);
  ASSERT_GE(accepted, 0);
  SocketOwners owners;
  auto own = owners.PeerOf(accepted);
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_EQ(*own, ::geteuid());
  auto fromProc = SocketOwners::PeerFromProc(accepted);
  ASSERT_TRUE(fromProc.has_value()) << fromProc.error().Message();
  EXPECT_EQ(*fromProc, ::geteuid());
  // Once the peer's socket is gone (closed and reset), nobody owns it.
  linger hard{1, 0};
  ::setsockopt(dialled, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(dialled);
  auto gone = owners.PeerOf(accepted);
  EXPECT_FALSE(gone.has_value());
  ::close(accepted);

  if (auto why = testutil::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::thread other([&] { testutil::OtherUserGet("http://127.0.0.1:" + std::to_string(l.Port()) + "/"); });
  int theirs = l.Accept(10000);
  ASSERT_GE(theirs, 0);
  auto owner = owners.PeerOf(theirs);
  auto ownerFromProc = SocketOwners::PeerFromProc(theirs);
  ::close(theirs);  // curl ends at once
  other.join();
  ASSERT_TRUE(owner.has_value()) << owner.error().Message();
  EXPECT_EQ(*owner, 65534u);
  ASSERT_TRUE(ownerFromProc.has_value()) << ownerFromProc.error().Message();
  EXPECT_EQ(*ownerFromProc, 65534u);
}

}  // namespace
}  // namespace tulvo::platform

/*
 * Checks the private networks at their edges, then the CIDR parser on its own with good and
 * malformed text.
 */
#include "common/utils/net/private_blocks.h"

#include <gtest/gtest.h>

namespace tulvo::net {
namespace {

bool IsPrivate(const char* ip) {
  auto a = ParseIPv4(ip);
  // EXPECT does not stop the function, so the loop tests `a` again before using it.
  EXPECT_TRUE(a.has_value()) << ip;
  for (const IPNet& n : privateBlocks()) {
    if (a && n.Contains(*a)) return true;
  }
  return false;
}

TEST(PrivateBlocks, TheThreeNetworks) {
  // Must hold before the blocks are indexed.
  ASSERT_EQ(privateBlocks().size(), 3u);
  EXPECT_EQ(privateBlocks()[0].String(), "10.0.0.0/8");
  EXPECT_EQ(privateBlocks()[1].String(), "172.16.0.0/12");
  EXPECT_EQ(privateBlocks()[2].String(), "192.168.0.0/16");
  struct Case {
    const char* ip;
    bool want;
  };
  // The /12 block fixes only the top four bits of the second octet, so it runs from 172.16 to
  // 172.31; 172.15 and 172.32 lie just outside.
  const Case cases[] = {
      {"10.0.0.1", true},      {"10.255.255.255", true}, {"11.0.0.1", false},   {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},   {"172.15.255.255", false}, {"192.168.0.1", true},
      {"192.169.0.1", false},  {"8.8.8.8", false},       {"127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivate(c.ip), c.want) << c.ip;
}

TEST(ParseCIDR, ClearsHostBitsAndRefusesMalformedInput) {
  auto n = ParseCIDR("192.168.7.9/16");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->String(), "192.168.0.0/16");
  EXPECT_EQ(ParseCIDR("0.0.0.0/0")->mask, 0u);
  EXPECT_EQ(ParseCIDR("1.2.3.4/32")->String(), "1.2.3.4/32");
  // The list covers a missing or empty part, values out of range, leading zeros and trailing text.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0/8", "10.0.0.256/8", "010.0.0.0/8", "10.0.0.0/08",
                          "10.0.0.0/", "/8", "a.b.c.d/8", "10.0.0.0/8/1", "", "10..0.0/8"}) {
    EXPECT_FALSE(ParseCIDR(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tulvo::net

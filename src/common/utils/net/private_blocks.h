// IPv4 networks, and the private address blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace tulvo::net {

struct IPNet {
  uint32_t ip = 0;    // the network address, host bits cleared
  uint32_t mask = 0;
  int bits = 0;       // prefix length

  bool Contains(uint32_t addr) const { return (addr & mask) == ip; }
  std::string String() const;  // "10.0.0.0/8"
};

// A dotted-quad IPv4 address ("192.168.1.10"); no leading zeros.
rt::Result<uint32_t> ParseIPv4(std::string_view s);
// "a.b.c.d/n" with n from 0 to 32.
rt::Result<IPNet> ParseCIDR(std::string_view s);

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, parsed once.
const std::vector<IPNet>& privateBlocks();

}  // namespace tulvo::net

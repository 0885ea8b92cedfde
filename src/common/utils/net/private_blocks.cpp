/*
 * Parses dotted IPv4 addresses and CIDR networks into 32-bit integers, first octet in the highest
 * byte, so that membership is one mask and compare. ParseCIDR builds on ParseIPv4, and both take
 * their numbers through ParseDecimal, so octets and prefix lengths follow the same strict rules.
 */
#include "common/utils/net/private_blocks.h"

#include <charconv>

#include <fmt/format.h>

#include "rt/text.h"

namespace tulvo::net {
namespace {

// Three digits at most means no overflow. "0" passes but "08" does not, and the end check refuses
// "1a". `out` may have been written even when the result is false, as for 256 against a maximum of
// 255.
bool ParseDecimal(std::string_view s, unsigned max, unsigned& out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

}  // namespace

std::string IPNet::String() const {
  return fmt::format("{}.{}.{}.{}/{}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255, bits);
}

rt::Result<uint32_t> ParseIPv4(std::string_view s) {
  const std::vector<std::string> parts = rt::Split(s, ".");
  uint32_t addr = 0;
  unsigned octet = 0;
  if (parts.size() != 4) return rt::Unexpected(rt::Errorf("invalid IPv4 address {}", rt::Quote(s)));
  for (const auto& part : parts) {
    if (!ParseDecimal(part, 255, octet)) return rt::Unexpected(rt::Errorf("invalid IPv4 address {}", rt::Quote(s)));
    addr = addr << 8 | octet;
  }
  return addr;
}

rt::Result<IPNet> ParseCIDR(std::string_view s) {
  const rt::CutResult cut = rt::Cut(s, "/");
  unsigned bits = 0;
  // A missing slash becomes a failed address, so both cases end in the same error below.
  auto addr = cut.found ? ParseIPv4(cut.before) : rt::Result<uint32_t>(rt::Unexpected(rt::Error{}));
  if (!addr || !ParseDecimal(cut.after, 32, bits)) {
    return rt::Unexpected(rt::Errorf("invalid CIDR address: {}", s));
  }
  IPNet n;
  n.bits = static_cast<int>(bits);
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly. For /12 the shift is
  // 20 and the mask 0xFFF00000.
  n.mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  // Contains compares masked addresses with ip, so host bits left here would make it fail for
  // every address.
  n.ip = *addr & n.mask;
  return n;
}

const std::vector<IPNet>& privateBlocks() {
  static const std::vector<IPNet> blocks = [] {
    std::vector<IPNet> out;
    for (std::string_view cidr : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
      if (auto n = ParseCIDR(cidr)) out.push_back(*n);  // one that does not parse is left out
    }
    return out;
  }();
  return blocks;
}

}  // namespace tulvo::net

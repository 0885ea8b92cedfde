/*
 * Finds the user at the far end of a local TCP connection by looking up the peer's own socket in
 * the kernel's tables. PeerOf takes both addresses from the descriptor, asks over netlink, and
 * searches /proc when that gives no owner; PeerFromProc goes straight to /proc. Both ways bring
 * the kernel's answer into the form of End, so that a plain comparison decides. The netlink socket
 * and its sequence number are shared by all callers of one SocketOwners and used under its mutex.
 */
#include "platform/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>


namespace tulvo::platform {

namespace {

// One end of the connection, in the kernel's own layout: the address as
// four 32-bit words in network order (IPv4 in the first), the port in host
// order.
struct End {
  std::array<uint32_t, 4> addr{};
  uint16_t port = 0;
  friend bool operator==(const End&, const End&) = default;
};

// Expects a fresh End: IPv4 fills only the first word, and the other three must stay zero for the
// comparison to hold. Families other than IPv4 and IPv6 give false.
bool Read(const sockaddr_storage& ss, int family, End* e) {
  if (family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(ss);
    e->addr[0] = s.sin_addr.s_addr;
    e->port = ntohs(s.sin_port);
    return true;
  }
  if (family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e->addr.data(), &s.sin6_addr, sizeof s.sin6_addr);
    e->port = ntohs(s.sin6_port);
    return true;
  }
  return false;
}

// The peer's socket is the one whose own address is our peer's and whose
// remote address is ours.
rt::Result<uid_t> ByNetlink(int nl, uint32_t seq, int family, const End& peer, const End& local) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the request asks for the one socket with these addresses and ports, not
  // for a list.
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // End keeps ports in host order and the request wants network order; the addresses are in
  // network order already and are copied as they are.
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(local.port);
  std::memcpy(msg.req.id.idiag_src, peer.addr.data(), sizeof msg.req.id.idiag_src);
  std::memcpy(msg.req.id.idiag_dst, local.addr.data(), sizeof msg.req.id.idiag_dst);
  // The socket's cookie is not known here, so the kernel is told to match without it.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  // The port id stays zero, which addresses the kernel itself.
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return rt::Unexpected(rt::Errorf("netlink request: {}", std::strerror(errno)));
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    // The kernel answers at once; the wait only guards against one that never does.
    pollfd p{nl, POLLIN, 0};
    // A time-out (0) and a failed poll (-1) both end the look-up. The second of waiting starts
    // anew after an answer that was skipped.
    if (::poll(&p, 1, 1000) != 1) return rt::Unexpected(rt::Error::New("netlink: no answer"));
    ssize_t got = ::recv(nl, buf, sizeof buf, 0);
    if (got < 0) return rt::Unexpected(rt::Errorf("netlink answer: {}", std::strerror(errno)));
    int len = static_cast<int>(got);
    // The kernel's NLMSG_OK compares its unsigned length with our int.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
#pragma GCC diagnostic pop
      if (h->nlmsg_seq != seq) continue;  // the late answer of an earlier look-up
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The kernel sends errno negated. ENOENT gets its own text because the system's wording
        // speaks of a file or directory.
        int e = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        return rt::Unexpected(rt::Errorf("netlink: {}", e == ENOENT ? "no such socket" : std::strerror(e)));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* d = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      End src, dst;
      std::memcpy(src.addr.data(), d->id.idiag_src, sizeof d->id.idiag_src);
      std::memcpy(dst.addr.data(), d->id.idiag_dst, sizeof d->id.idiag_dst);
      src.port = ntohs(d->id.idiag_sport);
      dst.port = ntohs(d->id.idiag_dport);
      // Only the first word means anything for IPv4; the rest is cleared to match what Read leaves
      // in peer and local.
      if (family == AF_INET) src.addr[1] = src.addr[2] = src.addr[3] = dst.addr[1] = dst.addr[2] = dst.addr[3] = 0;
      // The look-up falls back to listeners; only the connected socket counts.
      if (src == peer && dst == local && d->idiag_state != TCP_LISTEN) return static_cast<uid_t>(d->idiag_uid);
      return rt::Unexpected(rt::Error::New("netlink: no such socket"));
    }
  }
}

// "0100007F:0E34": the words as the kernel prints them (each in host
// order of its network-order value), then the port.
bool ParseEnd(const std::string& text, End* e) {
  auto colon = text.find(':');
  // Each word is eight hex digits, so the colon stands at 8 for IPv4 (one word) and at 32 for IPv6
  // (four words).
  if (colon == std::string::npos || (colon != 8 && colon != 32)) return false;
  // std::stoul throws on text that is not a number or is out of range; the caller sees false
  // either way.
  try {
    for (size_t i = 0; i * 8 < colon; ++i) e->addr[i] = static_cast<uint32_t>(std::stoul(text.substr(i * 8, 8), nullptr, 16));
    e->port = static_cast<uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  } catch (...) {
    return false;
  }
  return true;
}

rt::Result<uid_t> ByProc(int family, const End& peer, const End& local) {
  const char* file = family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(file);
  if (!in) return rt::Unexpected(rt::Errorf("cannot read {}", file));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, own, remote, state, queues, timer, retransmits;
    uid_t uid = 0;
    // The columns before the uid are read mainly to get past them; a line too short to have one is
    // skipped.
    if (!(fields >> slot >> own >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    End a, b;
    // State 0A is TCP_LISTEN (10) in hex; listeners are left out here as in ByNetlink.
    if (ParseEnd(own, &a) && ParseEnd(remote, &b) && a == peer && b == local && state != "0A") return uid;
  }
  return rt::Unexpected(rt::Errorf("no socket of {} is at the other end", file));
}


struct Connection {
  int family = 0;
  End peer, local;
};

rt::Result<Connection> Addresses(int fd) {
  sockaddr_storage own{}, remote{};
  socklen_t ownLen = sizeof own, remoteLen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) {
    return rt::Unexpected(rt::Errorf("the connection's addresses: {}", std::strerror(errno)));
  }
  Connection c;
  c.family = own.ss_family;
  // Both ends must be of one IP family, so a Unix socket, for example, ends here with an error.
  if (remote.ss_family != c.family || !Read(own, c.family, &c.local) || !Read(remote, c.family, &c.peer)) {
    return rt::Unexpected(rt::Error::New("not a TCP connection over IP"));
  }
  return c;
}

}  // namespace

// A failure to open the socket is not reported here: netlink_ is then -1 and PeerOf relies on
// /proc.
SocketOwners::SocketOwners() : netlink_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

SocketOwners::~SocketOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

rt::Result<uid_t> SocketOwners::PeerOf(int fd) {
  auto c = Addresses(fd);
  if (!c) return rt::Unexpected(c.error());
  // This error stands if the netlink socket could not be opened.
  rt::Result<uid_t> owner = rt::Unexpected(rt::Error::New("netlink: no socket"));
  {
    std::lock_guard l(mu_);
    // The lock covers the request and its answer, since two look-ups on one socket could take each
    // other's answers. The new number tells this answer from one that came after its own look-up
    // gave up.
    if (netlink_ >= 0) owner = ByNetlink(netlink_, ++seq_, c->family, c->peer, c->local);
  }
  if (owner) return owner;
  // Runs after the lock is released, so reading /proc does not hold up other look-ups.
  auto fromProc = ByProc(c->family, c->peer, c->local);
  if (fromProc) return fromProc;
  // Both reasons are kept, as in "netlink: no such socket; no socket of /proc/net/tcp is at the
  // other end".
  return rt::Unexpected(rt::Errorf("{}; {}", owner.error().Message(), fromProc.error().Message()));
}

rt::Result<uid_t> SocketOwners::PeerFromProc(int fd) {
  auto c = Addresses(fd);
  if (!c) return rt::Unexpected(c.error());
  return ByProc(c->family, c->peer, c->local);
}

}  // namespace tulvo::platform

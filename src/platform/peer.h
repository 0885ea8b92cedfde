// Who is at the other end of a TCP connection made on this machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "rt/error.h"

namespace tulvo::platform {

// The users owning the peers' sockets of accepted TCP connections, read from
// the kernel's socket diagnostics (netlink sock_diag, by a connection's two
// addresses), or from /proc/net/tcp and /proc/net/tcp6 where netlink cannot
// answer. The netlink socket is opened once and kept, so that a look-up
// needs no descriptor of its own when a process runs out of them. Safe for
// concurrent use.
class SocketOwners {
 public:
  SocketOwners();
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // The owner of the peer's socket of the accepted connection fd. An error
  // says why none was found: the peer is not on this machine, or its socket
  // is already gone.
  rt::Result<uid_t> PeerOf(int fd);
  // The fallback alone: the owner as /proc/net/tcp{,6} lists it.
  static rt::Result<uid_t> PeerFromProc(int fd);

 private:
  std::mutex mu_;
  int netlink_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace tulvo::platform

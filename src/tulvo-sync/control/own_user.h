// The control server and the debug pages serve the agent's own user alone:
// every accepted connection passes this check before a byte of it is read.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/peer.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::agent::control {

class OwnUserOnly {
 public:
  // server names the listener in the log ("HttpServer", "Profiler").
  OwnUserOnly(rt::Context logCtx, std::string server);

  // Whether the peer of the accepted socket fd runs as this process's user
  // (its socket's owner, as the kernel knows it). A connection of another
  // user, or one whose owner cannot be found, is refused; the first refusal
  // of a spell is logged with the uid or the reason, the next ones are not
  // until a connection is served again.
  bool Allows(int fd);

 private:
  rt::Context logCtx_;
  std::string server_;
  uid_t own_;
  platform::SocketOwners owners_;
  std::atomic<bool> refusing_{false};
};

}  // namespace tulvo::agent::control

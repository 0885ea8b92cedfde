// The bus connection of a consensus group's member.
#pragma once

#include <string>

#include "raft-bus/stream.h"

namespace tulvo::raftbus {

// Connects to the bus at address (one or several "host:port" or URLs,
// separated by ","; credentials in a URL, "nats://user:password@host:port"
// or "nats://token@host:port", are presented to the server, so that its own
// authorisation decides who may join, leave or dial). Connecting waits at
// most 1 s; once connected the client reconnects by itself (up to 60 times,
// 2 s apart, keeping up to 8 MiB of what is published meanwhile), pings every
// 2 min (2 unanswered end the connection), and delivers each subscription on
// a thread of its own. Errors name the servers without their credentials.
rt::Result<BusConn> ConnectBus(const std::string& address);

}  // namespace tulvo::raftbus

// Ordered byte streams between two members of a consensus group, carried by
// the message bus instead of direct connections.
//
// Set-up: the dialler sends one request, {"id": <its address>, "inbox": <its
// data subject>}, to "raft.<peer>.accept"; the accepting side answers
// {"inbox": <its data subject>}. From then on each side publishes its bytes to
// the other's data subject ("raft.<receiver>.request.<token>"), cut at the
// bus's maximum payload, and an empty message closes the stream.
//
// Threads: the bus connection handed to the layer should deliver each
// subscription on its own thread (not the library's shared pool): a stream's
// incoming message waits there until its reader has taken the bytes, so a
// stream nobody reads holds up only itself. Any thread may read, write or
// close a stream; one reader and one writer at a time per stream.
//
// Errors and log lines carry the tag "raft-bus: ". A read past its deadline
// fails with ErrTimeout() and loses nothing: the bytes that arrive later are
// what the next read returns.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <functional>

#include <nats/nats.h>

#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"

namespace tulvo::raftbus {

// The name of the bus as a network, beside the members' addresses.
inline constexpr std::string_view kNetwork = "nats";

// One line of the layer's log, starting with its level ("[ERR] ", "[WARN] ").
using Logger = std::function<void(std::string_view line)>;

// A bus connection; the layer closes it when it closes.
using BusConn = std::shared_ptr<natsConnection>;

// "natslog: read timeout"
const rt::Error& ErrTimeout();

class Stream {
 public:
  virtual ~Stream() = default;
  // "read from closed conn" once either side closed.
  virtual rt::IOResult Read(std::span<char> p) = 0;
  // "write to closed conn" once either side closed; an empty p publishes
  // nothing. On a bus error: the bytes published before it, and the error.
  virtual rt::IOResult Write(std::span<const char> p) = 0;
  // Closes this side and tells the other; a failed unsubscribe leaves the
  // stream open, to be closed again.
  virtual rt::Error Close() = 0;
  virtual const std::string& LocalAddr() const = 0;
  virtual const std::string& RemoteAddr() const = 0;
  // Reads wait at most until t; a default SteadyTime means no deadline.
  virtual void SetDeadline(rt::SteadyTime t) = 0;
  virtual void SetReadDeadline(rt::SteadyTime t) = 0;
  // Writes do not wait for the other side, so there is nothing to bound.
  virtual void SetWriteDeadline(rt::SteadyTime t) = 0;
};

class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  // A stream to the member at peer. Every request and flush waits at most the
  // layer's time-out, whatever timeout says.
  virtual rt::Result<std::shared_ptr<Stream>> Dial(const std::string& peer, rt::Duration timeout) = 0;
  // The next stream a peer dialled; malformed connect requests are logged and
  // skipped. Fails once the layer is closed.
  virtual rt::Result<std::shared_ptr<Stream>> Accept() = 0;
  // Closes every open stream, telling the peers, and the bus connection.
  virtual rt::Error Close() = 0;
  virtual const std::string& Addr() const = 0;
};

// The layer of the member at localAddr. Requests and flushes wait at most
// timeout, and never more than 2 s.
rt::Result<std::shared_ptr<StreamLayer>> NewStreamLayer(std::string localAddr, BusConn conn, rt::Duration timeout,
                                                        Logger logger);

}  // namespace tulvo::raftbus

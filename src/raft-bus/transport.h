// Framed consensus messages between members, over the stream layer.
//
// A frame is a 4-byte big-endian length and that many bytes. Sending never
// waits for the bus: each peer has a queue of its own (bounded; a full queue
// drops the frame, which the consensus protocol sends again) and one sender
// thread that dials the peer on first use, keeps that stream, and dials
// again after a failure, so the frames to one peer keep their order and a
// peer that cannot be reached holds up only its own queue. Each accepted
// stream has a reader thread; at most kMaxStreamsPerPeer streams from one
// peer are kept, the oldest closed for a newer one.
//
// Close stops every thread within the layer's time-out and closes the layer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "raft-bus/stream.h"

namespace tulvo::raftbus {

inline constexpr int kMaxStreamsPerPeer = 3;
inline constexpr size_t kQueuedFramesPerPeer = 256;
// A longer frame is refused on sending and ends the stream on receiving.
inline constexpr size_t kMaxFrame = 64 << 20;

class Transport {
 public:
  // Called on a reader thread with the address of the member that sent it.
  using Receiver = std::function<void(const std::string& from, std::string frame)>;

  virtual ~Transport() = default;
  // Queues frame for peer; false when it is dropped (queue full, frame too
  // long, transport closed).
  virtual bool Send(const std::string& peer, std::string frame) = 0;
  // Drops the queues and sender threads of every peer outside keep (members
  // that left the group), without waiting for them; a later Send to such a
  // peer starts afresh.
  virtual void Retain(const std::vector<std::string>& keep) = 0;
  virtual const std::string& LocalAddr() const = 0;
  virtual void Close() = 0;
};

// The transport of the member at localAddr; requests and flushes of its
// layer wait at most timeout (capped at 2 s).
rt::Result<std::unique_ptr<Transport>> NewNATSTransportWithLogger(std::string localAddr, BusConn conn,
                                                                  rt::Duration timeout, Logger logger,
                                                                  Transport::Receiver receiver);

}  // namespace tulvo::raftbus

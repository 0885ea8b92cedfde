// A member of a consensus group whose state stays in memory and whose
// messages travel over the bus transport.
//
// One loop thread owns the consensus library's state: the library's timer,
// the messages the transport delivers and every call below are posted to it,
// so nothing else touches the library. Delivered messages wait in a bounded
// queue; a full queue holds up the stream they came from, not memory. Calls
// that wait for the group (membership changes) wait at most their time-out,
// one change at a time.
//
// A member starts outside any group: it joins one when a leader adds it, or
// Bootstrap makes it the only server of a new one. Once the committed
// configuration lacks it, the member closes its node (it takes no part in
// elections any more). Close stops the loop and the transport in time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raft-bus/stream.h"

namespace tulvo::raftbus {

struct NodeSettings {
  rt::Duration electionTimeout = std::chrono::milliseconds(2000);
  rt::Duration heartbeatTimeout = std::chrono::milliseconds(200);
  unsigned snapshotThreshold = 8192;
  unsigned snapshotTrailing = 10240;
};

struct GroupServer {
  std::string id;
  std::string address;
  bool voter = false;
};

struct GroupConfiguration {
  uint64_t index = 0;  // of the entry that holds it; 0 before any
  std::vector<GroupServer> servers;
};

class Node {
 public:
  // Called on the loop thread at each change of leadership (true: this
  // member became leader) and with false when the node closes; it must not
  // wait.
  using LeadershipObserver = std::function<void(bool leader)>;

  virtual ~Node() = default;

  virtual const std::string& LocalId() const = 0;
  virtual bool IsLeader() = 0;
  // False once the node has closed (removed, or Close).
  virtual bool Running() = 0;
  // The group's latest configuration, committed or not.
  virtual rt::Result<GroupConfiguration> Configuration() = 0;
  // The leader's address, or none when no leader is known.
  virtual std::optional<std::string> LeaderAddress() = 0;

  // Fails when the member already belongs to a group.
  virtual rt::Error Bootstrap() = 0;
  // On the leader: id becomes a voter at address, once it has caught up.
  virtual rt::Error AddVoter(const std::string& id, const std::string& address, rt::Duration timeout) = 0;
  // On the leader: removes id. prevIndex, unless 0, is the configuration's
  // index the caller read; a newer configuration fails the removal.
  virtual rt::Error RemoveServer(const std::string& id, uint64_t prevIndex, rt::Duration timeout) = 0;

  virtual void Close() = 0;
};

// The member localId (also its address on the bus); conn goes to its
// transport, whose requests wait at most busTimeout.
rt::Result<std::unique_ptr<Node>> NewNode(std::string localId, BusConn conn, rt::Duration busTimeout,
                                          NodeSettings settings, Logger logger, Node::LeadershipObserver observer);

}  // namespace tulvo::raftbus

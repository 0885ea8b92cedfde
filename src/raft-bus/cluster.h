// The group of one unique service over the message bus.
//
// Control traffic is request and reply on the members' own subjects:
// "<member>.join" takes {"id", "leave"} and answers {"ok", "error"},
// "<member>.ping" answers {"ok": true}. A member is the service name, "-" and
// its node's id. Join asks the members the registry lists, in order, and
// forms a group of its own when none takes it in; only the leader adds and
// removes members. The leader pings the others at each acquisition and
// every 30 s and removes those that do not answer.
//
// The bus connection presents the credentials that "registry_address"
// carries, so the bus's own authorisation decides who may join, leave or
// dial; without credentials any bus client may.
//
// One thread per cluster watches the leadership and prunes; the handlers run
// on the bus's delivery threads. Destroying the cluster stops them, each
// within the longest of its request time-outs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/registry/cluster.h"
#include "raft-bus/node.h"

namespace tulvo::raftbus {

struct ClusterOptions {
  log::ZapLogger logger;
  NodeSettings settings;
  // The bus; "registry_address" when empty.
  std::string busAddress;
  // The members to ask, in order; those of the service's first record in
  // the start-up registry when unset.
  std::function<std::vector<std::string>()> members;
  rt::Duration joinTimeout = std::chrono::seconds(10);
  rt::Duration pingTimeout = std::chrono::seconds(10);
  rt::Duration pruneEvery = std::chrono::seconds(30);
};

class RaftNatsCluster : public registry::Cluster {
 public:
  // The group's latest configuration as this member knows it.
  virtual rt::Result<GroupConfiguration> Configuration() = 0;
};

std::unique_ptr<RaftNatsCluster> NewRaftNatsCluster(std::string serviceName, ClusterOptions options);

}  // namespace tulvo::raftbus

// A group of the nodes hosting one service that must run only once: the
// service starts on the node that holds the group's leadership.
#pragma once

#include <string>

#include "rt/chan.h"
#include "rt/error.h"

namespace tulvo::registry {

class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual rt::Error Close() = 0;
  // Joins the group as the member of node nodeId, or forms a new group when
  // no member takes it in.
  virtual rt::Error Join(const std::string& nodeId) = 0;
  // Receives true after each acquisition of the leadership; an acquisition
  // nobody has taken yet is kept, never waited for.
  virtual rt::Chan<bool> LeadershipAcquired() = 0;
  // Leaves the group and stops answering its requests.
  virtual rt::Error Leave() = 0;
};

}  // namespace tulvo::registry

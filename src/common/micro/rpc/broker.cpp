/*
 * Builds the option that overwrites a broker's address list.
 */
#include "common/micro/rpc/broker.h"

namespace tulvo::rpc {

BrokerOption BrokerAddrs(std::vector<std::string> addrs) {
  return [a = std::move(addrs)](BrokerOptions& o) { o.addrs = a; };
}

}  // namespace tulvo::rpc

// A broker wrapper whose Disconnect first runs checks that may refuse it.
#pragma once

#include <functional>
#include <vector>

#include "common/micro/rpc/broker.h"

namespace tulvo::micro::broker {

using Check = std::function<rt::Error()>;

struct Options {
  std::vector<Check> beforeDisconnect;  // run in order
};
using Option = std::function<void(Options&)>;
// Appends a check to run before disconnecting.
Option BeforeDisconnect(Check c);

// Every operation goes to b; Disconnect runs the checks first and stops at
// the first error, leaving b connected.
rpc::BrokerPtr NewBrokerWrap(rpc::BrokerPtr b, const std::vector<Option>& opts = {});

}  // namespace tulvo::micro::broker

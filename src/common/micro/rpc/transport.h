// How a client reaches a node; the gRPC kind is the one the framework has.
#pragma once

#include <memory>
#include <string>

namespace tulvo::rpc {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string String() const = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace tulvo::rpc

// The message broker of the RPC framework: publish and subscribe on topics.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rt/error.h"

namespace tulvo::rpc {

struct BrokerMessage {
  std::map<std::string, std::string> header;
  std::string body;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual std::string Topic() const = 0;
  virtual rt::Error Unsubscribe() = 0;
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

// Runs on the broker's delivery thread; keep it short.
using BrokerHandler = std::function<rt::Error(const std::string& topic, const BrokerMessage& m)>;

struct BrokerOptions {
  std::vector<std::string> addrs;
};
using BrokerOption = std::function<void(BrokerOptions&)>;
BrokerOption BrokerAddrs(std::vector<std::string> addrs);

class Broker {
 public:
  virtual ~Broker() = default;
  virtual BrokerOptions Options() const = 0;
  virtual std::string Address() const = 0;
  virtual rt::Error Connect() = 0;
  virtual rt::Error Disconnect() = 0;
  virtual rt::Error Init(const std::vector<BrokerOption>& opts) = 0;
  virtual rt::Error Publish(const std::string& topic, const BrokerMessage& m) = 0;
  // queue: subscribers of one queue share the messages; empty for all.
  virtual rt::Result<SubscriberPtr> Subscribe(const std::string& topic, BrokerHandler h, const std::string& queue = {}) = 0;
  virtual std::string String() const = 0;
};
using BrokerPtr = std::shared_ptr<Broker>;

}  // namespace tulvo::rpc

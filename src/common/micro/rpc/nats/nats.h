// The framework's NATS plugins: a registry in which every process answers
// look-ups for the services it registered, and a broker. Both connect when
// first needed; an unreachable NATS server is the error of the operation
// that needed it (the next operation tries again), never the end of the
// process.
#pragma once

#include <string>
#include <vector>

#include "common/micro/rpc/broker.h"
#include "common/micro/rpc/registry.h"

namespace tulvo::rpc {

// Subjects of the registry's messages.
inline constexpr std::string_view NatsQuerySubject = "micro.registry.query";
inline constexpr std::string_view NatsWatchSubject = "micro.registry.watch";

// "nats://" put in front of addresses that lack a scheme; no non-empty
// address gives nats://127.0.0.1:4222. Entries may hold several addresses
// separated by ",".
std::vector<std::string> NatsURLs(const std::vector<std::string>& addrs);

// Look-ups publish a query and gather the answers of every registering
// process until the time-out, or until one version has `quorum` nodes.
// Records travel as JSON {"name","version","metadata","endpoints","nodes":
// [{"id","address","port","metadata"}]}.
RegistryPtr NewNatsRegistry(const std::vector<RegistryOption>& opts = {});

// Messages carry the header as NATS headers and the body as the payload.
BrokerPtr NewNatsBroker(const std::vector<BrokerOption>& opts = {});

}  // namespace tulvo::rpc

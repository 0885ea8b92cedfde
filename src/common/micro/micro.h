// The process's own layer over the RPC framework: how its clients and
// servers are made, the options that the Enable set-ups register for them,
// and the wrapper that explains calls that could not reach a node.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/micro/rpc/client.h"
#include "common/micro/rpc/grpc/grpc.h"
#include "common/micro/rpc/registry.h"

namespace tulvo::micro {

// A gRPC client with, in this order: a pool of 1 channel per node, a 600 s
// request time-out, the network-error wrapper (outermost), the span wrapper,
// every registered client option, then opts (so the caller's win).
rpc::ClientPtr NewClient(const std::vector<rpc::ClientOption>& opts = {});
// A gRPC server with opts first, then every registered server option (so
// the registered ones win).
rpc::ServerPtr NewServer(const std::vector<rpc::ServerOption>& opts = {});

// Call errors of the client layer, and errors whose detail says that gRPC
// had no usable connection, come back with the request's method and service
// and the nodes that the default registry has for the service appended to
// their detail. Every other operation passes through.
rpc::ClientPtr NetworkClientWrapper(rpc::ClientPtr c);

// Each entry yields one option at every NewClient / NewServer; entries are
// never removed.
void RegisterClientOption(std::function<rpc::ClientOption()> f);
void RegisterServerOption(std::function<rpc::ServerOption()> f);

// The process-wide settings of text values ("registry_address",
// "registry_cluster_routes", "broker_address"); unset ones read as empty.
std::string Setting(std::string_view key);
void SetSetting(std::string key, std::string value);

// The registry for look-ups made while services start; the framework's
// default registry when none was set.
rpc::RegistryPtr DefaultStartupRegistry();
void SetDefaultStartupRegistry(rpc::RegistryPtr r);

}  // namespace tulvo::micro

// Makes the process's RPC clients and servers find each other through the
// NATS registry at the setting "registry_address".
#pragma once

namespace tulvo::micro::registrynats {

// The registry, a start-up registry (4 s look-ups; a quorum of 1 node, or
// of 0 when "registry_cluster_routes" is set, so that those look-ups wait
// for the whole cluster), a caching selector over the registry, the server
// and client options that use them, and the rebuilt default server and
// client. Nothing is reported: an unreachable NATS server is the error of
// the later calls and look-ups.
void Enable();

}  // namespace tulvo::micro::registrynats

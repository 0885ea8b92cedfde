// Makes the process's RPC clients and servers publish through the NATS
// broker at the setting "broker_address".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rt/error.h"

namespace tulvo::micro::brokernats {

// The services the process's service registry lists as running. The broker
// refuses to disconnect while it lists any. Until a lister is set, none run.
using RunningServices = std::function<rt::Result<std::vector<std::string>>()>;
void SetRunningServices(RunningServices f);

// The wrapped broker, the server and client options that use it, the
// rebuilt defaults; the broker is connected at once, and a connection error
// is left to the later publications and subscriptions.
void Enable();

}  // namespace tulvo::micro::brokernats

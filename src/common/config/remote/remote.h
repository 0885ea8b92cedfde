// The remote source ("dovra"): the configuration document of a cluster,
// read from the configuration service "dovra.grpc.config" through the
// framework's default client, retrying until the service answers. Each read
// attempt makes its own client and gives up after 10 s, printing its error
// on standard output; a Read that never succeeds ends with "timeout" after
// 30 s. Watch streams the sets the service sends, as the
// configuration-service source does.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "os-config/source.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::config::remote {

// Name is the entry to read (osconfig::DefaultSourceName when empty); the
// options' client is not used.
std::shared_ptr<osconfig::Source> NewSource(osconfig::SourceOptions opts = {});

// Calls f one tick after the start and on each tick after, until it
// succeeds (no error) or the limit passes ("timeout"). No duration: a tick
// of 1 s and a limit of 30 s; one: the tick; two: the tick and the limit. A
// tick of 0 or less never calls f.
rt::Error Retry(const std::function<rt::Error()>& f, const std::vector<rt::Duration>& durations = {});

namespace internal {
// The same source on a shorter pace, for tests that cannot wait 30 s.
struct Pace {
  rt::Duration tick = std::chrono::seconds(1);
  rt::Duration limit = std::chrono::seconds(30);
  rt::Duration attempt = std::chrono::seconds(10);
};
std::shared_ptr<osconfig::Source> NewSourceWithPace(osconfig::SourceOptions opts, Pace pace);
}  // namespace internal

}  // namespace tulvo::config::remote

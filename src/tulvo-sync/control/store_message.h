// The answer to CmdStoreRequest: a task's syncer publishes its patch
// journal on StoreTopic(uuid) for the control server's patch routes. Both
// sides go through these two functions, so the type carried on the bus is
// named in one place and cannot drift apart between them.
#pragma once

#include <memory>
#include <string_view>

#include "tulvo-sync/control/bus.h"
#include "tulvo-sync/control/commands.h"

namespace tulvo::agent::endpoint {
class PatchStore;
}

namespace tulvo::agent::control {

inline void PublishStore(PubSub& bus, std::string_view uuid, std::shared_ptr<endpoint::PatchStore> journal) {
  bus.Publish(Message(std::move(journal)), StoreTopic(uuid));
}

// The journal a StoreTopic message carries; null when it carries none.
inline std::shared_ptr<endpoint::PatchStore> StoreFromMessage(const Message& m) {
  const auto* journal = std::any_cast<std::shared_ptr<endpoint::PatchStore>>(&m);
  return journal ? *journal : nullptr;
}

}  // namespace tulvo::agent::control

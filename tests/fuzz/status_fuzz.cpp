// One websocket frame of a status client (CMD, CONFIG, STATE, UPDATE,
// SERVICE...) through the decoder the control server runs on every frame:
// any bytes give a message, and a message sent on decodes to the same type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tulvo-sync/common/messages.h"

namespace common = tulvo::agent::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::Message m = common::MessageFromData(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string sent = m.Bytes();
  if (sent.empty() || common::MessageFromData(sent).Type != m.Type) __builtin_trap();
  return 0;
}

// config.json as the agent reads it at start: any bytes another program left
// in the file either decode or give an error, and what decodes saves and
// reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tulvo-sync/config/config.h"

namespace config = tulvo::agent::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = config::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded.has_value()) return 0;
  const std::string saved = config::Encode(*decoded);
  auto again = config::Decode(saved);
  if (!again.has_value() || config::Encode(*again) != saved) std::abort();
  return 0;
}

// One stored operation of the patch journal, as read back from a file other
// programs or a crash may have spoiled: it is read or refused, and what is
// read writes out to a text that reads back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/sync/merger/operation.h"

namespace merger = tulvo::merger;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto op = merger::OperationFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!op.has_value()) return 0;
  const std::string stored = merger::OperationToJSON(*op);
  auto back = merger::OperationFromJSON(stored);
  if (!back.has_value() || merger::OperationToJSON(*back) != stored) __builtin_trap();
  return 0;
}

// Ignore globs and selective roots as the user types them, against paths as
// endpoints list them: the input is "pattern\npath". Matching must end in
// time whatever the pattern, checked or not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/sync/model/endpoint.h"

namespace model = tulvo::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  const std::string_view pattern = in.substr(0, cut);
  const std::string path(cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1));
  (void)model::ValidateGlob(pattern);  // only survival counts
  (void)model::GlobMatch(pattern, path);  // only survival counts
  (void)model::IsIgnoredFile(path, {std::string(pattern)});  // only survival counts
  return 0;
}

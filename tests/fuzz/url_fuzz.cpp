// Endpoint URIs as tasks name their sides ("fs:///a", "router://host/ws"),
// through the URL parser every endpoint kind starts from, and what a parsed
// URL is asked for afterwards.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rt/url.h"

namespace url = tulvo::rt::url;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)url::ParseQuery(raw);  // only survival counts
  (void)url::QueryUnescape(raw);  // only survival counts
  (void)url::PathUnescape(raw);  // only survival counts
  auto u = url::Parse(raw);
  if (!u.has_value()) return 0;
  (void)u->Hostname();  // only survival counts
  (void)u->Port();  // only survival counts
  (void)u->Query();  // only survival counts
  (void)u->RequestURI();  // only survival counts
  (void)u->Redacted();  // only survival counts
  (void)url::Parse(u->String());  // only survival counts
  return 0;
}

// A login as a server hands it over: the server's URI and the ID token whose
// claims name the user ("uri\ntoken"). The identity is read from them, and a
// password found in a URI lies within it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tulvo-sync/config/config.h"

namespace config = tulvo::agent::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  config::Authority a;
  a.URI = std::string(in.substr(0, cut));
  if (cut != std::string_view::npos) a.IdToken = std::string(in.substr(cut + 1));
  config::LoadIdentity(a);
  (void)config::AuthorityKey(a);  // only survival counts
  for (const std::string* uri : {&a.URI, &a.Id}) {
    if (auto span = config::URIPasswordSpan(*uri); span && !(span->first <= span->second && span->second <= uri->size())) {
      __builtin_trap();
    }
  }
  return 0;
}

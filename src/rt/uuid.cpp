#include "rt/uuid.h"

#include <uuid/uuid.h>

namespace tulvo::rt {

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

}  // namespace tulvo::rt

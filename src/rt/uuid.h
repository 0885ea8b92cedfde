// Random identifiers for nodes, patches, sessions and tasks.
#pragma once

#include <string>

namespace tulvo::rt {

// A new random (version 4) UUID in its 36-character lower-case form.
std::string NewUUID();

}  // namespace tulvo::rt

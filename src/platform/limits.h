// Process resource limits.
#pragma once

#include "rt/error.h"

namespace tulvo::platform {

// Raises the soft limit of open files to the hard limit: every watched
// folder, open transfer and client connection holds a descriptor, and the
// usual soft limit (1024) is far below what the system allows.
rt::Error RaiseOpenFileLimit();

}  // namespace tulvo::platform

// Checks of where a task's local folders lie: a task must never sync the
// agent's own files, nor a folder into itself.
#pragma once

#include <string>

#include "rt/error.h"

namespace tulvo::agent::endpoint {

// An error when a local-folder side ("fs" URI) of the task is, holds or lies
// inside dataDir, or when the two sides are local folders and one is, holds
// or lies inside the other. Folders are compared lexically and, where they
// exist, as resolved through links. Other schemes and URIs that do not parse
// pass (the endpoint factory reports those).
rt::Error CheckTaskRoots(const std::string& leftURI, const std::string& rightURI, const std::string& dataDir);

}  // namespace tulvo::agent::endpoint

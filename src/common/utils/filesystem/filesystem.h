// The two system functions of the local-folder endpoint. Paths are POSIX:
// there are no drive letters to normalise and no hidden attribute (a name
// starting with a dot is what hides a file).
#pragma once

#include <string>
#include <string_view>

#include "rt/error.h"

namespace tulvo::filesystem {

struct CanonicalResult {
  std::string path;
  rt::Error err;
};

// The path as the endpoint keeps it. The path itself is returned unchanged
// (an absolute root stays absolute, a symbolic link is not replaced by its
// target), but it must resolve: a path whose links or components cannot be
// resolved comes back with the resolver's error. The empty path is returned
// as is, without error.
CanonicalResult CanonicalPath(std::string_view path);

// Dot-files are hidden already; there is no attribute to set or clear, so
// this succeeds without effect once the file exists, and gives the status
// error otherwise.
rt::Error SetHidden(std::string_view path, bool hidden);

}  // namespace tulvo::filesystem

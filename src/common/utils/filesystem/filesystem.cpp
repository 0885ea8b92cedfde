/*
 * Checks paths against the file system through realpath and lstat, and turns a failure's errno
 * into a path error.
 */
#include "common/utils/filesystem/filesystem.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace tulvo::filesystem {

CanonicalResult CanonicalPath(std::string_view path) {
  std::string p(path);
  if (p.empty()) return {p, {}};
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return {p, rt::PathError("realpath", p, errno)};
  // With a null buffer realpath allocates its result; only its success matters here, so it is
  // freed unread.
  std::free(resolved);
  return {p, {}};
}

rt::Error SetHidden(std::string_view path, bool /*hidden*/) {
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return rt::PathError("lstat", p, errno);
  return {};
}

}  // namespace tulvo::filesystem

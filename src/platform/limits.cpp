/*
 * Lifts the process's soft limit of open descriptors to its hard limit, which needs no privilege,
 * and sets nothing when they already match.
 */
#include "platform/limits.h"

#include <sys/resource.h>

#include <cerrno>

namespace tulvo::platform {

rt::Error RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return rt::SyscallError("getrlimit", errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return rt::SyscallError("setrlimit", errno);
  return {};
}

}  // namespace tulvo::platform

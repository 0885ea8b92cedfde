/*
 * Compares the owner of an accepted socket's peer with the effective user id taken once at
 * construction, and logs only the first of consecutive refusals.
 */
#include "tulvo-sync/control/own_user.h"

#include <unistd.h>

#include "common/log/log.h"

namespace tulvo::agent::control {

OwnUserOnly::OwnUserOnly(rt::Context logCtx, std::string server)
    : logCtx_(std::move(logCtx)), server_(std::move(server)), own_(::geteuid()) {}

bool OwnUserOnly::Allows(int fd) {
  auto owner = owners_.PeerOf(fd);
  if (owner && *owner == own_) {
    refusing_ = false;
    return true;
  }
  // exchange returns the earlier value, so refusals arriving together do not each write a warning.
  if (!refusing_.exchange(true)) {
    auto logger = log::Logger(logCtx_);
    if (owner) {
      logger.Warn(server_ + " refuses connections of other users of this machine", log::Int64("uid", int64_t(*owner)));
    } else {
      logger.Warn(server_ + " refuses connections whose user cannot be found: " + owner.error().Message());
    }
  }
  return false;
}

}  // namespace tulvo::agent::control

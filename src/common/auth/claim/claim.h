// The identity claims of a logged-in user, as carried along a request
// context. Logging and metadata forwarding read its string fields.
#pragma once

#include <string>

#include "rt/context.h"

namespace tulvo::claim {

struct Claims {
  std::string Name;       // the user's login
  std::string Subject;    // the user's uuid
  std::string GroupPath;
  std::string Profile;
  std::string Roles;
};

// Stored under the plain key "dovra-claims", shared with the services that
// put claims into a context.
inline constexpr rt::ContextKey<Claims> ContextKey{"dovra-claims"};

inline rt::Context WithClaims(const rt::Context& ctx, Claims c) { return rt::WithValue(ctx, ContextKey, std::move(c)); }
// The claims of the context, or null.
inline const Claims* FromContext(const rt::Context& ctx) { return ctx ? ctx.Value(ContextKey) : nullptr; }

}  // namespace tulvo::claim

// Request metadata: a map of names to values that travels with a context,
// is sent to services as call metadata and, for object-store calls, as HTTP
// headers. One immutable map per context: every change attaches a new map,
// so a parent's map is never touched by its children.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rt/context.h"

namespace tulvo::metadata {

using Metadata = std::map<std::string, std::string>;

// The user name, under a plain string key of its own.
inline constexpr std::string_view ContextUserKeyName = "X-Dovra-User";
inline constexpr rt::ContextKey<std::string> ContextUserKey{ContextUserKeyName};

// Entry names known to this package.
inline constexpr std::string_view HeaderClaims = "x-dovra-claims";
inline constexpr std::string_view HeaderUser = "X-Dovra-User";

// The context's metadata map; null when it has none.
std::shared_ptr<const Metadata> ContextMetadata(const rt::Context& ctx);
// Attaches md as the context's metadata, replacing the map it had.
rt::Context WithMetadata(const rt::Context& ctx, Metadata md);

// The value of `name`, looked up as written, then in lower case.
std::optional<std::string> CanonicalMeta(const rt::Context& ctx, std::string_view name);
// A copy of the context's metadata with every entry of `add` set on it.
rt::Context WithAdditionalMetadata(const rt::Context& ctx, const Metadata& add);
// A copy of the context's metadata (empty when none), so that later changes
// never reach the parent's map.
rt::Context WithMetaCopy(const rt::Context& ctx);

// The user name stored under "X-Dovra-User".
rt::Context WithUser(const rt::Context& ctx, std::string user);

// What may be forwarded to the object store: every entry with a valid header
// name and value except the claims, plus the context's user name. `found` is
// true when the map is not empty.
struct S3Meta {
  Metadata meta;
  bool found = false;
};
S3Meta S3MetaFromContext(const rt::Context& ctx);

// Sets one request header (the key is already in canonical form), replacing
// earlier values of it.
using HeaderSetter = std::function<void(const std::string& canonicalKey, const std::string& value)>;
// Copies the forwardable metadata into request headers; "Authorization" is
// never forwarded.
void AppendTulvoMetaFromContext(const rt::Context& ctx, const HeaderSetter& setHeader);

}  // namespace tulvo::metadata

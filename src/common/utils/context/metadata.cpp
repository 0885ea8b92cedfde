/*
 * Carries a metadata map and a user inside a context and turns them into outgoing headers.
 * Attached maps are never modified: each change copies the current map and attaches the copy to a
 * derived context. For sending, S3MetaFromContext filters the entries and adds the user, and
 * AppendTulvoMetaFromContext passes the result to a header setter.
 */
#include "common/utils/context/metadata.h"

#include "rt/header.h"
#include "rt/text.h"

namespace tulvo::metadata {

namespace {

// The map sits behind a pointer to const, so nobody can change an attached
// map in place.
using Stored = std::shared_ptr<const Metadata>;
constexpr rt::ContextKey<Stored> kMetadataKey{"tulvo.metadata"};

}  // namespace

std::shared_ptr<const Metadata> ContextMetadata(const rt::Context& ctx) {
  if (!ctx) return nullptr;
  const Stored* s = ctx.Value(kMetadataKey);
  return s ? *s : nullptr;
}

rt::Context WithMetadata(const rt::Context& ctx, Metadata md) {
  return rt::WithValue(ctx, kMetadataKey, Stored(std::make_shared<const Metadata>(std::move(md))));
}

std::optional<std::string> CanonicalMeta(const rt::Context& ctx, std::string_view name) {
  auto md = ContextMetadata(ctx);
  if (!md) return std::nullopt;
  // The exact spelling wins, then the lower-case one. Asking for "X-Id" finds a stored "x-id", but
  // not the reverse.
  if (auto it = md->find(std::string(name)); it != md->end()) return it->second;
  if (auto it = md->find(rt::ToLower(name)); it != md->end()) return it->second;
  return std::nullopt;
}

rt::Context WithAdditionalMetadata(const rt::Context& ctx, const Metadata& add) {
  Metadata md;
  if (auto cur = ContextMetadata(ctx)) md = *cur;
  // On equal keys the added value wins; the original context keeps its own map.
  for (const auto& [k, v] : add) md[k] = v;
  return WithMetadata(ctx, std::move(md));
}

rt::Context WithMetaCopy(const rt::Context& ctx) {
  // With no metadata attached, the new context still gets an empty map, not a null one.
  Metadata md;
  if (auto cur = ContextMetadata(ctx)) md = *cur;
  return WithMetadata(ctx, std::move(md));
}

rt::Context WithUser(const rt::Context& ctx, std::string user) {
  return rt::WithValue(ctx, ContextUserKey, std::move(user));
}

S3Meta S3MetaFromContext(const rt::Context& ctx) {
  S3Meta out;
  if (auto md = ContextMetadata(ctx)) {
    for (const auto& [k, v] : *md) {
      if (rt::ToLower(k) == HeaderClaims) continue;
      // An entry that cannot form a valid header is dropped silently instead of failing the whole
      // call.
      if (!rt::ValidHeaderFieldName(k) || !rt::ValidHeaderFieldValue(v)) continue;
      out.meta[k] = v;
    }
  }
  if (ctx) {
    if (const std::string* user = ctx.Value(ContextUserKey)) {
      // Headers are case-insensitive: an entry spelt otherwise must not
      // override the context's own user once turned into a header.
      std::erase_if(out.meta, [](const auto& kv) { return rt::ToLower(kv.first) == "x-dovra-user"; });
      out.meta[std::string(HeaderUser)] = *user;
    }
  }
  // Set from the filtered result, so it is false when every entry was dropped and there is no
  // user.
  out.found = !out.meta.empty();
  return out;
}

void AppendTulvoMetaFromContext(const rt::Context& ctx, const HeaderSetter& setHeader) {
  S3Meta m = S3MetaFromContext(ctx);
  if (!m.found || !setHeader) return;
  for (const auto& [k, v] : m.meta) {
    // Credentials are held back here only; S3MetaFromContext still returns them.
    if (rt::ToLower(k) == "authorization") continue;
    // Still needed after the filter above, because the user's value joins the map without that
    // check.
    if (!rt::ValidHeaderFieldName(k) || !rt::ValidHeaderFieldValue(v)) continue;
    setHeader(rt::CanonicalHeaderKey(k), v);
  }
}

}  // namespace tulvo::metadata

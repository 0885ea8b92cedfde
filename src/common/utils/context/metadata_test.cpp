/*
 * Checks how a metadata map passes from context to context and what is let through to the object
 * store. Each test builds contexts with WithMetadata, WithUser or the copying helpers, then reads
 * them back through ContextMetadata, CanonicalMeta or the forwarding functions. The forwarding
 * tests compare whole maps, so an extra entry fails them as surely as a missing one.
 */
#include "common/utils/context/metadata.h"

#include <gtest/gtest.h>

namespace tulvo::metadata {
namespace {

TEST(Metadata, ChangesNeverTouchTheParentMap) {
  rt::Context parent = WithMetadata(rt::Background(), {{"a", "1"}});
  rt::Context child = WithAdditionalMetadata(parent, {{"a", "2"}, {"b", "3"}});
  rt::Context copy = WithMetaCopy(parent);

  EXPECT_EQ(*ContextMetadata(parent), (Metadata{{"a", "1"}}));
  EXPECT_EQ(*ContextMetadata(child), (Metadata{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(*ContextMetadata(copy), (Metadata{{"a", "1"}}));
  // Equal contents would not show that the two contexts share one map, so the addresses are
  // compared as well.
  EXPECT_NE(ContextMetadata(copy).get(), ContextMetadata(parent).get());

  EXPECT_EQ(ContextMetadata(rt::Background()), nullptr);
  EXPECT_EQ(ContextMetadata(rt::Context()), nullptr);
  // No metadata reads as null, but a copy of nothing is an attached, empty map; callers can tell
  // the two apart.
  auto empty = ContextMetadata(WithMetaCopy(rt::Background()));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
}

TEST(Metadata, CanonicalMetaTriesExactThenLowerCase) {
  struct Case {
    Metadata md;
    std::string name;
    std::optional<std::string> want;
  };
  // Only two spellings are tried, so an all-caps entry matches neither "X-Dovra-Session" nor
  // "x-dovra-session". When both of those exist, the exact one wins.
  const Case cases[] = {
      {{{"x-dovra-session", "low"}}, "X-Dovra-Session", "low"},
      {{{"X-DOVRA-SESSION", "caps"}}, "X-Dovra-Session", std::nullopt},
      {{{"X-Dovra-Session", "exact"}, {"x-dovra-session", "low"}}, "X-Dovra-Session", "exact"},
      {{}, "X-Dovra-Session", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalMeta(WithMetadata(rt::Background(), c.md), c.name), c.want) << c.name;
  }
  EXPECT_EQ(CanonicalMeta(rt::Background(), "X-Dovra-Session"), std::nullopt);
}

TEST(Metadata, S3MetaFiltersClaimsAndInvalidEntries) {
  // Claims must go whatever their case. A space is not allowed in a header name, nor a line break
  // in a value, so none of these four entries may survive.
  rt::Context ctx = WithMetadata(rt::Background(), {
      {"X-Dovra-Claims", "{\"Name\":\"admin\"}"},
      {"x-dovra-claims", "lower"},
      {"bad name", "v"},
      {"X-Bad-Value", "line\nbreak"},
  });
  ctx = WithUser(ctx, "admin");
  S3Meta m = S3MetaFromContext(ctx);
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.meta, (Metadata{{"X-Dovra-User", "admin"}}));

  S3Meta none = S3MetaFromContext(rt::Background());
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.meta.empty());

  // A metadata entry spelt differently cannot stand in for the user.
  S3Meta spoof = S3MetaFromContext(WithUser(WithMetadata(rt::Background(), {{"x-dovra-user", "root"}}), "alice"));
  EXPECT_EQ(spoof.meta, (Metadata{{"X-Dovra-User", "alice"}}));
}

TEST(Metadata, AppendTulvoMetaSetsCanonicalHeadersButNeverAuthorization) {
  rt::Context ctx = WithMetadata(rt::Background(), {
      {"authorization", "Bearer secret"},
      {"AUTHORIZATION", "Bearer secret"},
      {"x-dovra-session", "s1"},
      {"x-amz-meta-x", "y"},
  });
  // Keyed by the name the setter receives, so a key passed on in its stored lower-case spelling
  // would fail the comparison.
  std::map<std::string, std::string> headers;
  AppendTulvoMetaFromContext(WithUser(ctx, "bob"), [&](const std::string& k, const std::string& v) { headers[k] = v; });
  EXPECT_EQ(headers, (std::map<std::string, std::string>{
                         {"X-Dovra-Session", "s1"}, {"X-Amz-Meta-X", "y"}, {"X-Dovra-User", "bob"}}));

  int calls = 0;
  AppendTulvoMetaFromContext(rt::Background(), [&](const std::string&, const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tulvo::metadata

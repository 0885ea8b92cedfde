/*
 * Checks the context values, their defaults, and the metadata that outgoing calls get from them.
 * Whole metadata maps are compared, so an unexpected extra entry fails as well as a missing one.
 * The colour counter is process-wide state and is therefore tested in a child process, while the
 * other tests build their own contexts and share nothing.
 */
#include "common/service/context/context.h"

#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/utils/context/metadata.h"

namespace tulvo::servicecontext {
namespace {

using metadata::Metadata;

TEST(ServiceContext, ColorCounterStartsAt31InAFreshProcess) {
  // The counter is process-wide: run in a fresh process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test binary again for this statement, so no other test has
  // taken a colour yet. The child reports through its exit code and stderr, since values set in it
  // never reach the parent.
  EXPECT_EXIT(
      {
        uint64_t a = GetServiceColor(WithServiceColor(rt::Background()));
        uint64_t b = GetServiceColor(WithServiceColor(rt::Background()));
        std::fprintf(stderr, "colors %llu %llu\n", (unsigned long long)a, (unsigned long long)b);
        std::_Exit(a == 31 && b == 32 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "colors 31 32");
}

// Covers set values and both kinds of absence: a context without the value, and a null context,
// which must give 0 and not be dereferenced.
TEST(ServiceContext, ValuesAndTheirAbsence) {
  rt::Context ctx = WithServiceName(WithServiceColor(rt::Background(), ServiceColorGrpc), "sync-task");
  EXPECT_EQ(GetServiceName(ctx), "sync-task");
  EXPECT_EQ(GetServiceColor(ctx), 35u);
  EXPECT_EQ(GetServiceName(rt::Background()), "");
  EXPECT_EQ(GetServiceColor(rt::Context()), 0u);

  auto op = GetOperationID(WithOperationID(rt::Background(), "op-1"));
  EXPECT_EQ(op.id, "op-1");
  // An operation stored without a label reads back with an empty one.
  EXPECT_EQ(op.label, "");
  op = GetOperationID(WithOperationID(rt::Background(), "op-2", "Sync"));
  EXPECT_EQ(op.id, "op-2");
  EXPECT_EQ(op.label, "Sync");
  op = GetOperationID(rt::Background());
  EXPECT_EQ(op.id, "");
  EXPECT_EQ(op.label, "");
}

TEST(ServiceContext, NewSpanIsATimeBasedUuid) {
  Span a = NewSpan();
  Span b = NewSpan();
  ASSERT_EQ(a.SpanId.size(), 36u);
  // In the 8-4-4-4-12 layout the version digit follows 8 + 1 + 4 + 1 = 14 characters, hence index
  // 14.
  EXPECT_EQ(a.SpanId[14], '1');  // version nibble
  EXPECT_NE(a.SpanId, b.SpanId);
  EXPECT_TRUE(a.ParentId.empty());
  EXPECT_TRUE(a.RootParentId.empty());
}

// An empty root id writes no root header. The parent context is read again after WithSpan to show
// that its metadata did not change.
TEST(ServiceContext, WithSpanWritesIdsIntoACopyOfTheMetadata) {
  rt::Context parent = metadata::WithMetadata(rt::Background(), {{"x-other", "1"}});
  rt::Context noRoot = WithSpan(parent, Span{"s1", "p1", ""});
  EXPECT_EQ(*metadata::ContextMetadata(noRoot), (Metadata{{"x-other", "1"}, {"x-dovra-span-id", "s1"}}));
  EXPECT_EQ(*metadata::ContextMetadata(parent), (Metadata{{"x-other", "1"}}));
  auto span = SpanFromContext(noRoot);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->SpanId, "s1");
  EXPECT_EQ(span->ParentId, "p1");

  rt::Context withRoot = WithSpan(rt::Background(), Span{"s2", "p2", "r2"});
  // The parent id "p2" is missing here on purpose: it stays in the span and is not sent.
  EXPECT_EQ(*metadata::ContextMetadata(withRoot), (Metadata{{"x-dovra-span-id", "s2"}, {"x-dovra-span-root-id", "r2"}}));
  EXPECT_FALSE(SpanFromContext(rt::Background()));
}

TEST(ServiceContext, PrepareSpanCall) {
  // No span: a new one is made and announced.
  rt::Context fresh = PrepareSpanCall(rt::Background());
  auto span = SpanFromContext(fresh);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->SpanId.size(), 36u);
  // Without an operation id, the span id is the only entry.
  EXPECT_EQ(*metadata::ContextMetadata(fresh), (Metadata{{"x-dovra-span-id", span->SpanId}}));

  // An existing span is kept; present metadata stays, the operation id is
  // overwritten.
  rt::Context ctx = WithSpan(rt::Background(), Span{"s1", "", "r1"});
  // "old" stands in for an id that came in with earlier metadata; the context's own "op-9" must
  // replace it, while the session entry survives.
  ctx = metadata::WithAdditionalMetadata(ctx, {{"x-dovra-operation-id", "old"}, {"X-Dovra-Session", "sess"}});
  ctx = WithOperationID(ctx, "op-9", "Label");
  rt::Context out = PrepareSpanCall(ctx);
  EXPECT_EQ(SpanFromContext(out)->SpanId, "s1");
  // The label "Label" is not forwarded, and no new span id replaces "s1".
  EXPECT_EQ(*metadata::ContextMetadata(out), (Metadata{{"X-Dovra-Session", "sess"},
                                                       {"x-dovra-operation-id", "op-9"},
                                                       {"x-dovra-span-id", "s1"},
                                                       {"x-dovra-span-root-id", "r1"}}));
  // Without an operation id, an existing one is left alone.
  rt::Context keep = PrepareSpanCall(WithSpan(metadata::WithMetadata(rt::Background(), {{"x-dovra-operation-id", "up"}}), Span{"s3", "", ""}));
  // "up" is present only as metadata, not as a context value, so PrepareSpanCall has nothing to
  // overwrite it with.
  EXPECT_EQ(metadata::ContextMetadata(keep)->at("x-dovra-operation-id"), "up");
}

}  // namespace
}  // namespace tulvo::servicecontext

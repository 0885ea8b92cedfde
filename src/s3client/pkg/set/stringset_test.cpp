/*
 * Tests the string set through its public methods: sorted output, set algebra, and JSON input
 * including documents that must be rejected. Contents are compared through ToSlice, whose fixed
 * order keeps hash order out of the expectations.
 */
#include "s3client/pkg/set/stringset.h"

#include <gtest/gtest.h>

namespace tulvo::s3client::set {
namespace {

TEST(StringSet, ListsInByteOrderUpperCaseFirst) {
  StringSet s{"b", "a", "B"};
  // Byte order puts B (0x42) ahead of a (0x61).
  EXPECT_EQ(s.ToSlice(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(s.String(), "[B a b]");
  EXPECT_EQ(s.MarshalJSON(), R"(["B","a","b"])");
  EXPECT_EQ(StringSet{}.String(), "[]");
  EXPECT_EQ(StringSet{}.MarshalJSON(), "[]");
  EXPECT_TRUE(StringSet{}.ToSlice().empty());
}

TEST(StringSet, AlgebraLeavesOperandsUnchanged) {
  StringSet a{"x", "y", "z"}, b{"y", "w"};
  EXPECT_EQ(a.Intersection(b).ToSlice(), (std::vector<std::string>{"y"}));
  EXPECT_EQ(a.Difference(b).ToSlice(), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(a.Union(b).ToSlice(), (std::vector<std::string>{"w", "x", "y", "z"}));
  EXPECT_EQ(a.Size(), 3u);
  EXPECT_EQ(b.Size(), 2u);
  EXPECT_TRUE(StringSet{}.Equals(StringSet{}));
  EXPECT_FALSE(a.Equals(StringSet{"x", "y"}));
  // Same size but one differing member, so the size comparison alone cannot settle this case.
  EXPECT_FALSE(a.Equals(StringSet{"x", "y", "q"}));
  EXPECT_TRUE(a.Equals(StringSet{"z", "y", "x"}));
  a.Remove("x");
  // Removing an absent member is a no-op.
  a.Remove("absent");
  EXPECT_FALSE(a.Contains("x"));
  // Both remaining members, y and z, map to one text and merge.
  EXPECT_EQ(a.ApplyFunc([](const std::string&) { return std::string("same"); }).ToSlice(),
            (std::vector<std::string>{"same"}));
  auto prefixed = StringSet{"s3:Put", "s3:Get", "other"}.FuncMatch(
      [](const std::string& m, const std::string& p) { return m.rfind(p, 0) == 0; }, "s3:");
  EXPECT_EQ(prefixed.ToSlice(), (std::vector<std::string>{"s3:Get", "s3:Put"}));
}

TEST(StringSet, UnmarshalArrayStringNullAndFailure) {
  StringSet s;
  // The repeated x is stored once.
  ASSERT_TRUE(s.UnmarshalJSON(R"(["x","x","y"])").ok());
  EXPECT_EQ(s.ToSlice(), (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(s.UnmarshalJSON(R"("x")").ok());
  EXPECT_EQ(s.ToSlice(), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(s.UnmarshalJSON("12").ok());
  EXPECT_FALSE(s.UnmarshalJSON("[1]").ok());
  EXPECT_FALSE(s.UnmarshalJSON("{").ok());
  // After three rejected inputs the set still holds the member from the last successful call.
  EXPECT_EQ(s.ToSlice(), (std::vector<std::string>{"x"}));
  ASSERT_TRUE(s.UnmarshalJSON("null").ok());
  EXPECT_TRUE(s.IsEmpty());
}

}  // namespace
}  // namespace tulvo::s3client::set

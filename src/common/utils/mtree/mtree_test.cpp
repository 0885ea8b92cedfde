/*
 * Checks the shared-folder search, path navigation and the fraction encoding, mostly through
 * tables of input and expected result. The encoding is tested from two sides: fixed unreduced
 * fractions pin down NewFractionFromMaterializedPath, and SetMPath and MPath::Rat are then
 * compared with it. A change to the formula therefore has to be made in both computations.
 */
#include "common/utils/mtree/mtree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulvo::mtree {
namespace {

TEST(CommonPrefix, DeepestSharedFolder) {
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  // Order matters in these cases: the shorter path comes first in one and second in another, so
  // both the cut to the other's length and the plain mismatch are used. "abc" and "abd" share
  // bytes but no folder, hence "".
  const Case cases[] = {
      {{}, ""},
      {{"a//b/"}, "a/b"},
      {{"a/./b/../c"}, "a/c"},
      {{""}, "."},
      {{"a/b/c", "a/b/d"}, "a/b"},
      {{"a/b", "a/b/c"}, "a/b"},
      {{"a/b/c", "a/b"}, "a/b"},
      {{"a/x", "b/y"}, ""},
      {{"abc", "abd"}, ""},
      {{"a/bc/x", "a/bd/y"}, "a"},   // cut at the folder, not inside a name
      {{"a/b", "a/b"}, "a/b"},
      {{"a/b/c/d", "a/b/c/e", "a/b/x"}, "a/b"},
      {{"a/b/c", "a/b/c/d", "a"}, "a"},
      {{"a/b/c", "a//b/./c/d/"}, "a/b/c"},
      {{"/a/b", "/a/c"}, "/a"},
      {{"dir/é1", "dir/é2"}, "dir"},  // bytes, not characters
  };
  for (const auto& c : cases) {
    // The inputs are printed on failure because the cases have no names.
    EXPECT_EQ(CommonPrefix('/', c.paths), c.want) << ::testing::PrintToString(c.paths);
  }
}

TEST(MPath, TextAndNavigation) {
  const MPath p{1, 2, 10};
  EXPECT_EQ(p.String(), "1.2.10");
  EXPECT_EQ(p.Index(), 10u);
  EXPECT_EQ(p.Sibling(), (MPath{1, 2, 11}));
  EXPECT_EQ(p.Parent(), (MPath{1, 2}));
  EXPECT_EQ(p.Parents(), (std::vector<MPath>{MPath{1}, MPath{1, 2}}));
  EXPECT_TRUE(MPath{7}.Parents().empty());

  // Navigation of the empty path stays empty rather than failing.
  const MPath root;
  EXPECT_EQ(root.String(), "");
  EXPECT_EQ(root.Index(), 0u);
  EXPECT_TRUE(root.Sibling().empty());
  EXPECT_TRUE(root.Parent().empty());
  EXPECT_TRUE(root.Parents().empty());
}

TEST(MPath, HashIsFnv1aOfTheText) {
  EXPECT_EQ(MPath{}.Hash(), 2166136261u);  // the offset basis
  EXPECT_EQ((MPath{1, 2, 10}).Hash(), 0xfb48d77fu);
  // Both paths have the digits 1210 and differ only in where the dots fall, so hashing without
  // separators would make them equal.
  EXPECT_NE((MPath{1, 2, 10}).Hash(), (MPath{1, 21, 0}).Hash());
}

TEST(MPath, CommonRootStopsAtTheFirstDifference) {
  struct Case {
    MPath a, b, want;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 4}, {1, 2}},
      {{1, 2, 3}, {1, 5, 3}, {1}},  // the 3s agree by chance: not an ancestor
      {{1, 2}, {1, 2, 3}, {1, 2}},
      {{4}, {5}, {}},
      {{}, {1}, {}},
  };
  // The path texts are printed to identify the failing pair.
  for (const auto& c : cases) EXPECT_EQ(c.a.CommonRoot(c.b), c.want) << c.a.String() << " " << c.b.String();
}

TEST(Fraction, NestedIntervalValues) {
  struct Case {
    std::vector<uint64_t> path;
    long n, d;  // unreduced
  };
  // For {1, 2}: 2/1 turns into 1/2, plus 1 is 3/2, turned over 2/3, and 1 + 2/3 is 5/3. Numerator
  // and denominator are checked apart, since equal values could hide a different unreduced form.
  const Case cases[] = {
      {{}, 0, 1},
      {{7}, 7, 1},
      {{0}, 0, 1},
      {{1, 2}, 5, 3},      // 1 + 1/(1 + 1/2)
      {{2, 1}, 5, 2},      // 2 + 1/(1 + 1/1)
      {{1, 2, 3}, 26, 15},  // 3/1, then (2·4 + 3)/4 = 11/4, then (1·15 + 11)/15
      {{2, 0}, 2, 1},      // a last index of 0 adds nothing
  };
  for (const auto& c : cases) {
    const Fraction f = NewFractionFromMaterializedPath(c.path);
    EXPECT_EQ(f.Num(), c.n) << ::testing::PrintToString(c.path);
    EXPECT_EQ(f.Den(), c.d) << ::testing::PrintToString(c.path);
  }
}

TEST(Fraction, StaysUnreducedUntilDecimal) {
  // 6/4 must keep its parts here and become 3/2 only in Decimal.
  const Fraction f = NewFraction(6, 4);
  EXPECT_EQ(f.Num(), 6);
  EXPECT_EQ(f.Den(), 4);
  auto q = f.Decimal();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->get_num(), 3);
  EXPECT_EQ(q->get_den(), 2);
  EXPECT_FALSE(NewFraction(1, 0).Decimal().has_value());  // infinite, no crash
}

TEST(Rat, SetMPathAgreesWithTheFraction) {
  // The pair of largest 64-bit indices would expose a conversion that loses bits or treats them as
  // signed; the zeros cover the places where a reciprocal would be infinite.
  const std::vector<std::vector<uint64_t>> paths = {
      {1, 2},
      {1, 2, 10},
      {5},
      {3, 0},  // last index 0: no division by zero
      {0, 0, 0},
      {4, 0, 2, 0},
      {18446744073709551615ull, 18446744073709551615ull},
      {9, 8, 7, 6, 5, 4, 3, 2, 1},
  };
  for (const auto& p : paths) {
    Rat r;
    r.SetMPath(p);
    auto want = NewFractionFromMaterializedPath(p).Decimal();
    // Stops before the dereference below if the fraction has no finite value.
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(r, *want) << ::testing::PrintToString(p);
    EXPECT_EQ(MPath(p).Rat(), *want) << ::testing::PrintToString(p);
  }
  Rat r;
  EXPECT_EQ(r.SetMPath({1, 2}), mpq_class(5, 3));
  EXPECT_EQ(r.SetMPath({}), mpq_class(5, 3));  // empty path: unchanged
  // The sum is an unevaluated GMP expression, so it is turned into a Rat before comparing: 5/3 + 1
  // = 8/3.
  EXPECT_EQ(Rat(r + rat1()), mpq_class(8, 3));
}

TEST(Rat, SiblingsOrderByValueAtTheTopLevel) {
  // Deeper positions sit between their parent and the parent's next sibling.
  for (uint64_t x = 0; x < 5; ++x) {
    const Rat parent = MPath{x}.Rat();
    // The child adds v/(v + 1), which is above 0 and below 1 for v = 3: with x = 0 the three
    // values are 0, 3/4 and 1. A child index of 0 would add nothing and equal its parent.
    const Rat child = MPath{x, 3}.Rat();
    const Rat next = MPath{x + 1}.Rat();
    EXPECT_LT(parent, child);
    EXPECT_LT(child, next);
  }
}

// Numerator and denominator are checked separately because the encoding starts from exactly these
// pairs.
TEST(Constants, BaseValues) {
  EXPECT_EQ(baseF0().Num(), 0);
  EXPECT_EQ(baseF0().Den(), 1);
  EXPECT_EQ(baseF1().Num(), 1);
  EXPECT_EQ(baseF1().Den(), 1);
  EXPECT_EQ(rat1(), 1);
}

}  // namespace
}  // namespace tulvo::mtree

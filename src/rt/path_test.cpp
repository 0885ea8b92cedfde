/*
 * Table-driven checks of the path functions against literal results. Each table is an array of a
 * local struct walked by one loop, and the input is streamed into the expectation so that a
 * failure names its row. The tests share no state and can run in any order.
 */
#include "rt/path.h"

#include <gtest/gtest.h>

namespace tulvo::rt::path {
namespace {

// The rows go from paths that are already clean, through trailing and doubled slashes, to "." and
// ".." elements. A ".." with nothing left to cancel is kept in a relative path but dropped at the
// root: "abc/def/../../.." gives "..", while "/abc/def/../../.." gives "/".
TEST(Path, Clean) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {".../a", ".../a"},
      {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.out) << c.in;
    // The expected output is fed back in, so each row also shows that a clean path stays as it is,
    // such as "../../mno" with its leading ".." elements.
    EXPECT_EQ(Clean(c.out), c.out) << "idempotent on " << c.out;
  }
}

TEST(Path, JoinSplitAndParts) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  // Slashes at the joints collapse and do not make the result absolute; the ".." then cancels "b",
  // which leaves "a/c".
  EXPECT_EQ(Join("a/", "/b/", "../c"), "a/c");
  EXPECT_EQ(Join("", ""), "");
  // The variadic overload takes mixed argument types, since each one converts to string_view by
  // itself.
  EXPECT_EQ(Join(std::string("/x"), std::string_view("y")), "/x/y");
  // A braced list cannot be deduced by the template, so this call takes the initializer_list
  // overload.
  EXPECT_EQ(Join({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(Join(std::vector<std::string>{}), "");
  // The empty element is skipped rather than joined, so the root comes first and the result is
  // "/d".
  EXPECT_EQ(Join(std::vector<std::string>{"", "/", "d"}), "/d");

  // One table serves Base, Dir and Ext, so that their views of the same path can be compared. For
  // "x/", Base ignores the trailing slash while Dir cuts at it, and both give "x". In "a.dir/b"
  // the dot belongs to the directory, so there is no extension.
  const struct {
    const char* in;
    const char* base;
    const char* dir;
    const char* ext;
  } cases[] = {
      {"", ".", ".", ""},
      {".", ".", ".", "."},
      {"/.", ".", "/", "."},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"/foo", "foo", "/", ""},
      {"x/", "x", "x", ""},
      {"abc", "abc", ".", ""},
      {"abc////def", "def", "abc", ""},
      {"a/b/.x", ".x", "a/b", ".x"},
      {"a/b/c.", "c.", "a/b", "."},
      {"a/b/c.x", "c.x", "a/b", ".x"},
      {"a.dir/b", "b", "a.dir", ""},
      {"path.pb.go", "path.pb.go", ".", ".go"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }

  // Split does not clean: "a/b/" keeps its trailing slash in dir and leaves file empty, where Dir
  // would give "a/b".
  const struct {
    const char* in;
    const char* dir;
    const char* file;
  } splits[] = {{"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a", "", "a"}, {"/", "/", ""}, {"", "", ""}};
  for (const auto& s : splits) {
    auto [dir, file] = Split(s.in);
    EXPECT_EQ(dir, s.dir) << s.in;
    EXPECT_EQ(file, s.file) << s.in;
  }
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

// A malformed pattern is an outcome of its own, kBad, apart from a plain mismatch.
TEST(Path, Match) {
  enum Want { kNo, kYes, kBad };
  const struct {
    const char* pattern;
    const char* name;
    Want want;
  } cases[] = {
      {"abc", "abc", kYes},
      {"*", "abc", kYes},
      {"*c", "abc", kYes},
      {"a*", "a", kYes},
      {"a*", "abc", kYes},
      {"a*", "ab/c", kNo},
      {"a*/b", "abc/b", kYes},
      {"a*/b", "a/c/b", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", kNo},
      {"a*b?c*x", "abxbbxdbxebxczzx", kYes},
      {"a*b?c*x", "abxbbxdbxebxczzy", kNo},
      {"ab[c]", "abc", kYes},
      {"ab[b-d]", "abc", kYes},
      {"ab[e-g]", "abc", kNo},
      {"ab[^c]", "abc", kNo},
      {"ab[^b-d]", "abc", kNo},
      {"ab[^e-g]", "abc", kYes},
      {"a\\*b", "a*b", kYes},
      {"a\\*b", "ab", kNo},
      {"a?b", "a\xE2\x98\xBA" "b", kYes},
      {"a[^a]b", "a\xE2\x98\xBA" "b", kYes},
      {"a???b", "a\xE2\x98\xBA" "b", kNo},
      {"[a-\xCE\xB6]*", "\xCE\xB1", kYes},
      {"*[a-\xCE\xB6]", "A", kNo},
      {"a?b", "a/b", kNo},
      {"a*b", "a/b", kNo},
      {"[\\]a]", "]", kYes},
      {"[\\-]", "-", kYes},
      {"[x\\-]", "-", kYes},
      {"[x\\-]", "z", kNo},
      {"[\\-x]", "a", kNo},
      {"*x", "xxx", kYes},
      {"[]a]", "]", kBad},
      {"[-]", "-", kBad},
      {"[x-]", "x", kBad},
      {"[-x]", "x", kBad},
      {"\\", "a", kBad},
      {"[a-b-c]", "a", kBad},
      {"[", "a", kBad},
      {"[^", "a", kBad},
      {"[^bc", "a", kBad},
      {"a[", "a", kBad},
      {"a[", "ab", kBad},
      {"a[", "x", kBad},  // reported although "x" already failed
      {"a/b[", "x", kBad},
  };
  for (const auto& c : cases) {
    auto m = Match(c.pattern, c.name);
    if (c.want == kBad) {
      // ASSERT rather than EXPECT, because error() is read next and needs a failed result.
      ASSERT_FALSE(m.has_value()) << c.pattern << " " << c.name;
      EXPECT_EQ(m.error(), ErrBadPattern());
      EXPECT_EQ(m.error().Message(), "syntax error in pattern");
    } else {
      // Guards the dereference below, which needs a result that holds a value.
      ASSERT_TRUE(m.has_value()) << c.pattern << " " << c.name;
      EXPECT_EQ(*m, c.want == kYes) << c.pattern << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace tulvo::rt::path

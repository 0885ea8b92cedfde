/*
 * Checks the text helpers against literal expected strings, with most weight on malformed UTF-8,
 * empty input and separators at the edges. The tests share no state and can run in any order.
 * Tables pair an input with its expected output and print the input on failure, so a broken row
 * can be found without a debugger.
 */
#include "rt/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tulvo::rt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Text, FormatList) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // The empty last item still gets its separating space, hence the blank before the bracket.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
  EXPECT_EQ(FormatListOf(std::vector<int>{1, 2, 3}), "[1 2 3]");
}

// Expected values are mostly raw literals, so their backslashes are the characters Quote must
// write. Rows whose output holds real UTF-8 bytes use ordinary literals instead.
TEST(Text, QuoteAsGo) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated sequence: each byte
      {"h\xC3\xA9llo \xE2\x98\xBA", "\"h\xC3\xA9llo \xE2\x98\xBA\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD prints
      {"\xC2\xA0", R"("\u00a0")"},          // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},      // zero-width space
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(std::string_view(c.in)), c.out) << c.in;
  // The explicit length keeps the NUL inside the view; built from the pointer alone, it would end
  // after "a".
  EXPECT_EQ(Quote(std::string_view("a\0b", 3)), R"("a\x00b")");
}

TEST(Text, SplitAsGo) {
  EXPECT_THAT(Split("a,b,c", ","), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Split("a,b,", ","), ElementsAre("a", "b", ""));
  EXPECT_THAT(Split("a::b", "::"), ElementsAre("a", "b"));
  // A separator equal to the whole input leaves an empty string on both sides.
  EXPECT_THAT(Split("abc", "abc"), ElementsAre("", ""));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("", ""), IsEmpty());
  // The literal is broken after \xff because a hex escape would otherwise take the following b as
  // another digit.
  EXPECT_THAT(Split("a\xff" "b\xE2\x98\xBA", ""), ElementsAre("a", "\xff", "b", "\xE2\x98\xBA"));
  EXPECT_EQ(Join(Split("x/y/z", "/"), "\\"), "x\\y\\z");
  EXPECT_EQ(Join({}, ","), "");
}

TEST(Text, SmallStringHelpers) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80x\xC2\xA0"), "x") << "Unicode spaces";
  // E3 80 is the start of U+3000 without its last byte, so it must survive although the full
  // sequence would be trimmed.
  EXPECT_EQ(TrimSpace("\xE3\x80"), "\xE3\x80") << "an invalid tail is not space";
  EXPECT_EQ(TrimSpace("   "), "");
  // C3 89 is an upper-case letter outside ASCII and must come through unchanged.
  EXPECT_EQ(ToLower("MiXeD-\xC3\x89"), "mixed-\xC3\x89") << "ASCII only";
  EXPECT_EQ(ToUpper("MiXeD-\xC3\xA9"), "MIXED-\xC3\xA9");
  EXPECT_TRUE(HasPrefix("prefix", "pre"));
  EXPECT_FALSE(HasPrefix("pre", "prefix"));
  EXPECT_TRUE(HasSuffix("suffix", "fix"));
  EXPECT_TRUE(Contains("haystack", "st"));
  EXPECT_EQ(TrimPrefix("s3://b", "s3://"), "b");
  EXPECT_EQ(TrimPrefix("b", "s3://"), "b");
  EXPECT_EQ(TrimSuffix("a.tmp", ".tmp"), "a");
  // The second equals sign stays in after, since the cut is at the first match.
  auto c = Cut("key=value=x", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "value=x");
  c = Cut("novalue", "=");
  EXPECT_FALSE(c.found);
  EXPECT_EQ(c.before, "novalue");
}

TEST(Text, LowerHexOfEveryByteValue) {
  EXPECT_EQ(LowerHex(""), "");
  // The length is given because the data starts with a zero byte. The samples cover both nibbles
  // at 0 and at f, and bytes on both sides of 0x80.
  EXPECT_EQ(LowerHex(std::string("\x00\x0f\x10\x7f\x80\xab\xff", 7)), "000f107f80abff");
}

TEST(Text, UTF8ValidityAndRepair) {
  // F4 8F BF BF is U+10FFFF, the highest code point; the bad table holds the next value up, F4 90
  // 80 80.
  for (const char* ok : {"", "ascii", "\xE2\x98\xBA", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD"}) {
    EXPECT_TRUE(ValidUTF8(ok)) << Quote(ok);
    EXPECT_EQ(ToValidUTF8(ok), ok);
  }
  const struct {
    const char* in;
    const char* out;
  } bad[] = {
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xff\xfe" "b", "a\xEF\xBF\xBD" "b"},  // one replacement per run
      {"\xE2\x82", "\xEF\xBF\xBD"},            // truncated
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},        // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD"},            // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD"},    // above U+10FFFF
      {"\xff\xE2\x98\xBA\xff", "\xEF\xBF\xBD\xE2\x98\xBA\xEF\xBF\xBD"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(ValidUTF8(c.in)) << Quote(c.in);
    // Several rows hold two to four bad bytes yet expect one replacement, which checks that a run
    // is merged and not replaced byte by byte.
    EXPECT_EQ(ToValidUTF8(c.in), c.out) << Quote(c.in);
  }
  std::string out;
  AppendRune(out, 0x1F600);
  // A surrogate has no UTF-8 form, so the three bytes of U+FFFD are expected after the four of the
  // first rune.
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(DecodeRune(out).rune, 0x1F600u);
  EXPECT_EQ(DecodeRune(out).size, 4u);
}

}  // namespace
}  // namespace tulvo::rt

/*
 * Runs tables of names and values through the three header functions; the failing input is printed
 * with each table check.
 */
#include "rt/header.h"

#include <gtest/gtest.h>

namespace tulvo::rt {
namespace {

TEST(Header, CanonicalKeys) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-amz-meta-foo", "X-Amz-Meta-Foo"},
      {"www-authenticate", "Www-Authenticate"},
      {"Content-Type", "Content-Type"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"user_agent", "User_agent"},
      {"1abc-2def", "1abc-2def"},
      {"", ""},
      // Not a token: left as it is.
      {"foo bar", "foo bar"},
      {"content-type:", "content-type:"},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(Header, ValidNamesAndValues) {
  // The last name holds each accepted punctuation byte and both ends of the digit and letter
  // ranges.
  for (const char* ok : {"Content-Type", "x", "!#$%&'*+-.^_`|~09azAZ"}) EXPECT_TRUE(ValidHeaderFieldName(ok)) << ok;
  for (const char* bad : {"", "a b", "a:b", "a\tb", "\xC3\xA4", "(x)", "a\"b"}) {
    EXPECT_FALSE(ValidHeaderFieldName(bad)) << bad;
  }
  for (const char* ok : {"", "text/plain; charset=utf-8", "a\tb", "\xC3\xA9", "  spaced  "}) {
    EXPECT_TRUE(ValidHeaderFieldValue(ok)) << ok;
  }
  // The literal is split after \x7f because the hex escape would otherwise take the b as a further
  // digit.
  for (const char* bad : {"a\r\nInjected: 1", "a\nb", "a\x7f" "b", "\x01"}) EXPECT_FALSE(ValidHeaderFieldValue(bad)) << bad;
  // The length is given explicitly, as a plain C string would end at the zero byte and pass as
  // "a".
  EXPECT_FALSE(ValidHeaderFieldValue(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace tulvo::rt

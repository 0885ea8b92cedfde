// Go-compatible text helpers that logs, peers and files rely on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tulvo::rt {

// Go's "%v" of a list of strings: "[a b c]", "[]" when empty.
std::string FormatList(const std::vector<std::string>& items);
template <class T>
std::string FormatListOf(const std::vector<T>& items) {
  std::vector<std::string> s;
  s.reserve(items.size());
  for (const auto& i : items) s.push_back(fmt::format("{}", i));
  return FormatList(s);
}

// Go's strconv.Quote: a double-quoted literal with Go escapes.
std::string Quote(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);  // Go's strings.Split
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII
// Unicode simple lower-case mapping, as a user's file system shows names;
// bytes that are not valid UTF-8 are kept.
std::string ToLowerUnicode(std::string_view s);
// Equal regardless of ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToUpper(std::string_view s);  // ASCII
// Each byte as two lower-case hexadecimal digits (how checksums are shown).
std::string LowerHex(std::string_view bytes);
// Valid UTF-8 (the check protobuf strings and JSON output need).
bool ValidUTF8(std::string_view s);
// Each run of invalid bytes replaced by one U+FFFD (Go's strings.ToValidUTF8
// with "\uFFFD").
std::string ToValidUTF8(std::string_view s);

bool Contains(std::string_view s, std::string_view sub);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Go's strings.Cut: the text before and after the first `sep`.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);

// UTF-8 decoding with Go's rules (no overlong forms, surrogates or values
// above U+10FFFF): an invalid or truncated sequence decodes as U+FFFD of
// size 1, empty input as U+FFFD of size 0.
inline constexpr char32_t kRuneError = 0xFFFD;
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for surrogates and out-of-range values).
void AppendRune(std::string& out, char32_t r);

}  // namespace tulvo::rt

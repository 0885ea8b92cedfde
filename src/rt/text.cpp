/*
 * Decodes, encodes, quotes, splits, trims and case-maps byte strings that should hold UTF-8 but
 * may not. Most rune-wise loops share one pattern: DecodeRune reads the front of a string_view and
 * the caller drops the returned size. That size also tells a broken byte (U+FFFD, size 1) from a
 * real U+FFFD in the text (size 3), so quoting, validation and repair depend on it. No state is
 * kept between calls. Trimming a given prefix or suffix and cutting return views into the caller's
 * buffer, while the other text results are new strings.
 */
#include "rt/text.h"

#include <utf8proc.h>

#include <algorithm>

namespace tulvo::rt {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The default range is a plain continuation byte. DecodeRune passes narrower limits for the second
// byte where the lead byte would otherwise admit overlong, surrogate or too large values.
bool IsCont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; }

// Unicode white space as Go's unicode.IsSpace sees it.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable for quoting purposes. Without the full Unicode tables this
// escapes what matters in logs and error texts: controls, spaces other than
// U+0020, format characters, private use and non-characters. Unassigned code
// points print as they are.
bool IsPrintRune(char32_t r) {
  // Controls and DEL go first so that the next line can accept the rest of ASCII at once.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD || r == 0x61C || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask drops the lowest bit and the plane number, so one test covers the last two code
  // points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters U+xFFFE/U+xFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags, variation selectors supplement
  if (r >= 0xF0000) return false;                  // supplementary private use
  return true;
}

// Writes the highest digit first, pads with zeros and drops bits of v above the given digits: 0x85
// with 4 digits gives 0085.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kLowerHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

// Callers advance by the returned size. It is 0 just for empty input, so a loop over non-empty
// text makes progress even on broken bytes.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  const size_t n = s.size();
  // C0 and C1 are left out because they could only spell values below 0x80 in overlong form. They
  // and stray continuation bytes reach the last return.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n >= 2 && IsCont(p[1])) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0, a second byte below A0 would be overlong (a value under 0x800). After ED, one
    // above 9F would give a surrogate, 0xD800 or higher.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    // The length test comes first, so the short circuit keeps p[1] and p[2] inside the view.
    if (n >= 3 && IsCont(p[1], lo, hi) && IsCont(p[2])) {
      return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
    }
    return {kRuneError, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 with a second byte below 90 would be overlong (under 0x10000), and F4 with one above 8F
    // would pass 0x10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && IsCont(p[1], lo, hi) && IsCont(p[2]) && IsCont(p[3])) {
      return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
    }
    return {kRuneError, 1};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Items are not quoted, so the single item "a b" and the two items "a" and "b" both give [a b].
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto [r, size] = DecodeRune(s);
    if (size == 1 && r == kRuneError) {
      out += "\\x";
      // The input byte itself is written, not the replacement rune, so the literal shows what the
      // string really held.
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(size);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// Removes one occurrence at most. The result points into the caller's buffer, which must outlive
// it.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// Both parts are views into s. An empty sep is found at 0, giving an empty before and the whole of
// s as after.
CutResult Cut(std::string_view s, std::string_view sep) {
  const size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

// A non-empty sep found k times gives k + 1 elements, empty ones included, so an empty s yields
// one empty string.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty sep needs its own path: find would match at 0 each time and the loop below would not
  // advance.
  if (sep.empty()) {
    // One element per UTF-8 sequence; an invalid byte stands alone.
    while (!s.empty()) {
      const size_t n = std::max<size_t>(1, DecodeRune(s).size);
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  for (;;) {
    const size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Trims whole runes from the front, then from the back. An invalid byte decodes as U+FFFD, which
// is not a space, so trimming stops there.
std::string TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto [r, n] = DecodeRune(s);
    if (!IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last sequence (at most 4 bytes back).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto [r, n] = DecodeRune(s.substr(start));
    // The decoded rune must end exactly at the end of s. For E3 80 80 80 the search goes back to
    // E3, which decodes as U+3000 with size 3, and the stray last byte must stop the trimming.
    if (start + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return std::string(s);
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // A rejected byte is copied and skipped alone, so decoding resumes at the very next byte.
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte sequences lie outside A to Z, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string LowerHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable makes bytes from 0x80 up index the table with 8 to 15 instead of a
  // negative number.
  for (unsigned char b : bytes) {
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0xF]);
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // ASCII is taken out first because DecodeRune reports size 1 for it too, which below means
    // invalid.
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const auto [r, n] = DecodeRune(s);
    if (n == 1) return false;  // a valid multi-byte sequence is never 1 byte
    s.remove_prefix(n);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool invalid = false;  // the previous byte belonged to an invalid run
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      s.remove_prefix(1);
      invalid = false;
      continue;
    }
    const size_t n = DecodeRune(s).size;
    if (n == 1) {
      // Later bytes of the same run add nothing, so FF FE gives one U+FFFD. A valid rune or ASCII
      // byte in between clears the flag and starts a new run.
      if (!invalid) out += "\xEF\xBF\xBD";
      invalid = true;
      s.remove_prefix(1);
      continue;
    }
    invalid = false;
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the length, so different sizes settle the answer. Other bytes must
  // match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tulvo::rt

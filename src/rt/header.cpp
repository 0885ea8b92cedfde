/*
 * Checks and rewrites header names and values byte by byte, by ASCII ranges and without the
 * locale. IsTokenByte decides both which names are valid and which keys get a canonical form, so a
 * change to it moves both.
 */
#include "rt/header.h"

namespace tulvo::rt {

namespace {

bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    // Set after every byte, '-' included, so "a--b" becomes "A--B".
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would otherwise compare below ' ' and UTF-8 values
    // would be refused.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < ' ' && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace tulvo::rt

// Sixteen raw bytes for the 32 lower-case hex digits of an MD5 ETag or a
// canonical uuid: the compact forms of the merger's trees and operations.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tulvo::merger::hex16 {

inline constexpr std::initializer_list<size_t> kUuidDashes = {8, 13, 18, 23};
inline constexpr std::initializer_list<size_t> kNoDashes = {};

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case would not come back the same
}

// Lower-case hex digits into raw, with dashes at the given offsets of text;
// false (raw partly written) for any other text.
inline bool Pack(std::string_view text, std::initializer_list<size_t> dashes, uint8_t* raw) {
  size_t k = 0;
  auto dash = dashes.begin();
  for (size_t i = 0; i < text.size();) {
    if (dash != dashes.end() && i == *dash) {
      if (text[i] != '-') return false;
      ++dash;
      ++i;
      continue;
    }
    const int hi = hexValue(text[i]);
    const int lo = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || k >= 16) return false;
    raw[k++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return k == 16;
}

inline std::string Unpack(const uint8_t* raw, std::initializer_list<size_t> dashes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32 + dashes.size());
  auto dash = dashes.begin();
  for (int k = 0; k < 16; ++k) {
    if (dash != dashes.end() && out.size() == *dash) {
      out.push_back('-');
      ++dash;
    }
    out.push_back(kHex[raw[k] >> 4]);
    out.push_back(kHex[raw[k] & 15]);
  }
  return out;
}

// How a uuid or an ETag is held: in 16 raw bytes when it has the canonical
// form, else as text that the holder keeps itself (FormText).
enum Form : uint8_t { FormEmpty, FormRaw, FormMinusOne, FormText };

// The form of a uuid, packed into raw when it is canonical.
inline Form PackUuid(std::string_view u, uint8_t* raw) {
  if (u.empty()) return FormEmpty;
  return u.size() == 36 && Pack(u, kUuidDashes, raw) ? FormRaw : FormText;
}

// The form of an ETag ("-1" is a folder's), packed into raw when it is an MD5.
inline Form PackEtag(std::string_view e, uint8_t* raw) {
  if (e.empty()) return FormEmpty;
  if (e == "-1") return FormMinusOne;
  return e.size() == 32 && Pack(e, kNoDashes, raw) ? FormRaw : FormText;
}

// The text of any form but FormText.
inline std::string Unpacked(Form f, const uint8_t* raw, std::initializer_list<size_t> dashes) {
  switch (f) {
    case FormRaw: return Unpack(raw, dashes);
    case FormMinusOne: return "-1";
    default: return {};
  }
}

}  // namespace tulvo::merger::hex16

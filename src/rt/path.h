// Slash-separated paths with Go's path package semantics. Paths are POSIX, so
// these serve file paths as well as keys and URL paths.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rt/error.h"

namespace tulvo::rt::path {

// The shortest equivalent path: repeated slashes, "." elements and "x/.."
// pairs removed, ".." at the root dropped; "" becomes ".".
std::string Clean(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinList(std::span<const std::string_view> elems);
inline std::string Join(std::initializer_list<std::string_view> elems) {
  return JoinList(std::span<const std::string_view>(elems.begin(), elems.size()));
}
std::string Join(const std::vector<std::string>& elems);
template <class... S>
  requires(sizeof...(S) > 0 && (std::is_convertible_v<const S&, std::string_view> && ...))
std::string Join(const S&... elems) {
  const std::string_view list[] = {std::string_view(elems)...};
  return JoinList(list);
}

// The last element ("/" for a root, "." for ""), trailing slashes ignored.
std::string Base(std::string_view p);
// All but the last element, cleaned.
std::string Dir(std::string_view p);
// The extension of the last element including the dot, or "".
std::string Ext(std::string_view p);
// Split just after the last slash: dir + file == p.
struct SplitResult {
  std::string dir;
  std::string file;
};
SplitResult Split(std::string_view p);
bool IsAbs(std::string_view p);

// "syntax error in pattern"
const Error& ErrBadPattern();
// Shell pattern matching of the whole name: '*' (no '/'), '?', '[...]' with
// ranges and '^' negation, '\\' escapes. A malformed pattern gives
// ErrBadPattern, also when the name already failed to match.
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace tulvo::rt::path

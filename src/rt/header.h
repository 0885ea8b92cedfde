// HTTP header field names and values as Go's net/http treats them.
#pragma once

#include <string>
#include <string_view>

namespace tulvo::rt {

// The canonical form of a header key: the first letter and every letter after
// a '-' upper case, the rest lower case ("content-type" -> "Content-Type").
// A key holding a byte that is not a token character (a space, ':', non-ASCII)
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);
// A non-empty token (RFC 7230 tchar: letters, digits and !#$%&'*+-.^_`|~).
bool ValidHeaderFieldName(std::string_view name);
// No control characters other than horizontal tab, and no DEL.
bool ValidHeaderFieldValue(std::string_view value);

}  // namespace tulvo::rt

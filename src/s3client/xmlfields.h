// Typed fields of decoded XML records, read by local element name with the
// rules every answer of the service follows: numbers and booleans are
// trimmed and empty means zero (false); a time must be RFC 3339 whenever its
// element is present; an absent element leaves the field as it was.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::s3client {

// The first child with this local name (empty when there is none).
pugi::xml_node xmlChild(pugi::xml_node n, std::string_view localName);
// Every child with this local name, in document order.
std::vector<pugi::xml_node> xmlChildren(pugi::xml_node n, std::string_view localName);

rt::Error xmlInt64(pugi::xml_node parent, std::string_view localName, int64_t* out);
rt::Error xmlInt(pugi::xml_node parent, std::string_view localName, int* out);
rt::Error xmlBool(pugi::xml_node parent, std::string_view localName, bool* out);
rt::Error xmlTime(pugi::xml_node parent, std::string_view localName, rt::Time* out);

}  // namespace tulvo::s3client

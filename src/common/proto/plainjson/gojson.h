// JSON as Go's encoding/json writes it, for the formats whose bytes follow
// it (the query envelope's own JSON, the server configuration file): map
// keys in byte order, record members in their given order, "<", ">" and "&"
// as \u003c \u003e \u0026 (and U+2028, U+2029 escaped), invalid UTF-8 as
// \ufffd, and floating-point numbers in their shortest form, with an
// exponent only from 1e21 up or below 1e-6 ("1e+21", "1e-7").
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rt/error.h"

namespace tulvo::plainjson {

struct GoJSONOptions {
  // Compact when empty; else each member on its own line, indented by this
  // text per level, as Go's MarshalIndent with an empty prefix.
  std::string indent;
};

// A json value's keys come out sorted (it keeps its objects in byte order);
// an ordered_json keeps the order its members were added in, as a Go struct
// does. Fails, as Go does, on a number that is not finite.
rt::Result<std::string> GoMarshal(const nlohmann::json& j, const GoJSONOptions& opts = {});
rt::Result<std::string> GoMarshal(const nlohmann::ordered_json& j, const GoJSONOptions& opts = {});

// The pieces, for writers that walk values of their own.
void AppendGoString(std::string& out, std::string_view s);
rt::Error AppendGoFloat(std::string& out, double d);

}  // namespace tulvo::plainjson

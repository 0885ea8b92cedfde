// Reading records from JSON objects the way the agent's peers write them:
// a key matches a field name exactly first, then regardless of ASCII case;
// absent and null members are both skipped; a member of the wrong type is an
// error in the decoder's words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::rt::jsonfield {

using json = nlohmann::json;

// The member for a field, or null when absent or null.
const json* Member(const json& obj, std::string_view key);
// "json: cannot unmarshal <kind> into field "<field>" of type <want>".
Error TypeError(std::string_view field, std::string_view want, const json& got);

// Each leaves out untouched when the member is absent or null.
Error GetString(const json& obj, std::string_view key, std::string& out);
Error GetBool(const json& obj, std::string_view key, bool& out);
Error GetInt(const json& obj, std::string_view key, int64_t& out);
// An RFC 3339 text.
Error GetTime(const json& obj, std::string_view key, Time& out);

}  // namespace tulvo::rt::jsonfield

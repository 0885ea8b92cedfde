/*
 * Looks up members of a JSON object and converts them to C++ values. Each getter goes through
 * Member, returns success without a value when it yields null, and otherwise checks the JSON type
 * before assigning, so a failed call leaves out unchanged.
 */
#include "rt/jsonfield.h"

#include <cstdint>

#include "rt/text.h"

namespace tulvo::rt::jsonfield {

const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (EqualFold(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  // A null under the exact key ends the search, and a key in another case is not tried. The
  // returned pointer points into obj and lives no longer than it.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error TypeError(std::string_view field, std::string_view want, const json& got) {
  return Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", got.type_name(), field, want);
}

Error GetString(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(key, "string", *v);
  out = v->get<std::string>();
  return {};
}

Error GetBool(const json& obj, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return TypeError(key, "bool", *v);
  out = v->get<bool>();
  return {};
}

Error GetInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  // The parser stores non-negative integers as unsigned, so this branch takes -5 and the next one
  // takes 5. 9223372036854775808 is above INT64_MAX and 1.5 is no integer, so both end in the type
  // error.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return TypeError(key, "int", *v);
}

Error GetTime(const json& obj, std::string_view key, Time& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(key, "time", *v);
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Errorf("parsing time \"{}\" of field \"{}\": not an RFC 3339 time", v->get<std::string>(), key);
  out = *t;
  return {};
}

}  // namespace tulvo::rt::jsonfield

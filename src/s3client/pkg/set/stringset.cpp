/*
 * Implements a set of unique strings over a hash table. The set operations build and return a new
 * set and leave their operands alone, while UnmarshalJSON replaces the members in place. Text and
 * JSON output both go through ToSlice, which sorts, so equal sets print the same whatever their
 * hash order.
 */
#include "s3client/pkg/set/stringset.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tulvo::s3client::set {

std::vector<std::string> StringSet::ToSlice() const {
  std::vector<std::string> out(items_.begin(), items_.end());
  std::sort(out.begin(), out.end());
  return out;
}

StringSet StringSet::FuncMatch(const std::function<bool(const std::string&, const std::string&)>& pred,
                               const std::string& match) const {
  StringSet out;
  for (const auto& m : items_)
    if (pred(m, match)) out.Add(m);
  return out;
}

// Results that coincide merge into one member, so the returned set can be smaller than this one.
StringSet StringSet::ApplyFunc(const std::function<std::string(const std::string&)>& fn) const {
  StringSet out;
  for (const auto& m : items_) out.Add(fn(m));
  return out;
}

bool StringSet::Equals(const StringSet& other) const {
  if (items_.size() != other.items_.size()) return false;
  // Members are unique, so once the sizes match a one-way containment check is enough.
  return std::all_of(items_.begin(), items_.end(), [&](const std::string& m) { return other.Contains(m); });
}

StringSet StringSet::Intersection(const StringSet& other) const {
  StringSet out;
  for (const auto& m : items_)
    if (other.Contains(m)) out.Add(m);
  return out;
}

StringSet StringSet::Difference(const StringSet& other) const {
  StringSet out;
  for (const auto& m : items_)
    if (!other.Contains(m)) out.Add(m);
  return out;
}

StringSet StringSet::Union(const StringSet& other) const {
  StringSet out = *this;
  for (const auto& m : other.items_) out.Add(m);
  return out;
}

std::string StringSet::String() const {
  std::string out = "[";
  bool first = true;
  for (const auto& m : ToSlice()) {
    if (!first) out += ' ';
    first = false;
    out += m;
  }
  return out + "]";
}

std::string StringSet::MarshalJSON() const {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return nlohmann::json(ToSlice()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

rt::Error StringSet::UnmarshalJSON(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    if (j.is_null()) {
      items_.clear();
      return {};
    }
    // An empty array passes this test and yields an empty set; a single non-string element rejects
    // the whole array.
    if (j.is_array() && std::all_of(j.begin(), j.end(), [](const nlohmann::json& e) { return e.is_string(); })) {
      StringSet next;
      for (const auto& e : j) next.Add(e.get<std::string>());
      *this = std::move(next);
      return {};
    }
    if (j.is_string()) {
      StringSet next;
      next.Add(j.get<std::string>());
      *this = std::move(next);
      return {};
    }
    return rt::Errorf("json: cannot unmarshal {} into Go value of type string", j.type_name());
  }
  return rt::Error::New("invalid JSON for a string set");
}

}  // namespace tulvo::s3client::set

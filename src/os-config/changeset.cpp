/*
 * Builds one change set out of many by folding parsed documents into a single JSON object, and
 * converts a peer's message into the local form.
 */
#include "os-config/changeset.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/proto/plainjson/gojson.h"
#include "osconfig/source.pb.h"

namespace tulvo::osconfig {

rt::Result<ChangeSet> MergeChangeSets(const std::vector<ChangeSet*>& sets) {
  // No set at all merges to null, as an object that never read anything.
  nlohmann::json result = sets.empty() ? nlohmann::json() : nlohmann::json::object();
  for (ChangeSet* set : sets) {
    if (set == nullptr) return std::unexpected(rt::Errorf("changeset is nil"));
    if (set->data.empty()) set->data = "{}";
    nlohmann::json doc = nlohmann::json::parse(set->data, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::unexpected(rt::Errorf("invalid character in JSON: {}", set->data.substr(0, 64)));
    // Skipping null leaves the result an object, so a lone "null" merges to "{}".
    if (doc.is_null()) continue;
    if (!doc.is_object()) {
      return std::unexpected(rt::Errorf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", doc.type_name()));
    }
    for (auto& [key, value] : doc.items()) {
      if (value.is_null()) continue;
      // Presence alone decides, whatever is there already: {"a":1} followed by {"a":{"x":2}} keeps
      // 1, while a following {"a":[2]} would replace it.
      if (value.is_object() && result.contains(key)) continue;
      result[key] = std::move(value);
    }
  }
  rt::Result<std::string> encoded = plainjson::GoMarshal(result);
  if (!encoded.has_value()) return std::unexpected(encoded.error());
  ChangeSet out;
  out.timestamp = rt::Now();
  out.data = std::move(encoded).value();
  // Hashes the parsed tree rather than the text, so key order and spacing do not count. Written in
  // hexadecimal: a hash of 255 gives "ff".
  out.checksum = fmt::format("{:x}", static_cast<uint64_t>(std::hash<nlohmann::json>{}(result)));
  out.source = "json";
  return out;
}

ChangeSet FromMessage(const ::dovra::config::source::ChangeSet& m) {
  ChangeSet c;
  c.timestamp = rt::FromUnix(m.timestamp());
  c.data = m.data();
  c.checksum = m.checksum();
  c.source = m.source();
  return c;
}

}  // namespace tulvo::osconfig

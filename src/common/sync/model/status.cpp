/*
 * Writes a status as JSON and reads it back. MarshalJSON builds a value and AppendJSON writes text
 * directly, with the same members in the same order, so a change to one belongs in the other.
 * Reading text parses it and hands over to the overload for parsed values, which changes only the
 * fields it finds and skips progress.
 */
#include "common/sync/model/status.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "common/proto/plainjson/plainjson.h"

namespace tulvo::model {
namespace {

// The shortest text of the 32-bit value, as peers print it (0.1, not
// 0.10000000149011612); none when zero or less, or not finite.
std::optional<double> writtenProgress(float pg) {
  // The negated test also catches NaN, for which every comparison is false.
  if (!(pg > 0)) return std::nullopt;
  double shortest = std::stod(fmt::format("{}", pg));
  if (!std::isfinite(shortest)) return std::nullopt;
  return shortest;
}

}  // namespace

const std::string& ProcessingStatus::noURI() {
  // Static, because the caller gets a reference that must outlive the call.
  static const std::string none;
  return none;
}

const NodePtr& ProcessingStatus::noNode() {
  static const NodePtr none;
  return none;
}

nlohmann::ordered_json ProcessingStatus::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!EndpointURI().empty()) j["EndpointURI"] = EndpointURI();
  j["IsError"] = IsError();
  if (Node()) j["Node"] = plainjson::ToPlainJSON(*Node());
  if (auto p = writtenProgress(pg_)) j["Progress"] = *p;
  j["StatusString"] = s_;
  return j;
}

void ProcessingStatus::AppendJSON(std::string& out) const {
  out += '{';
  if (!EndpointURI().empty()) {
    out += "\"EndpointURI\":";
    plainjson::AppendString(out, EndpointURI());
    // IsError is written in any case, so the endpoint can end with a comma while later members
    // begin with one.
    out += ',';
  }
  out += IsError() ? "\"IsError\":true" : "\"IsError\":false";
  if (Node()) {
    out += ",\"Node\":";
    plainjson::AppendPlainJSON(out, *Node());
  }
  if (auto p = writtenProgress(pg_)) {
    out += ",\"Progress\":";
    plainjson::AppendNumber(out, *p);
  }
  out += ",\"StatusString\":";
  plainjson::AppendString(out, s_);
  out += '}';
}

rt::Error ProcessingStatus::UnmarshalJSON(std::string_view text) {
  auto parsed = plainjson::Parse(text);
  if (!parsed) return parsed.error();
  return UnmarshalJSON(nlohmann::json(*parsed));
}

rt::Error ProcessingStatus::UnmarshalJSON(const nlohmann::json& j) {
  if (!j.is_object()) return rt::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into status object");
  if (auto it = j.find("StatusString"); it != j.end() && it->is_string()) s_ = it->get<std::string>();
  // Needs s_ set first, as the error takes its text. A false or missing flag leaves an earlier
  // error in place.
  if (auto it = j.find("IsError"); it != j.end() && it->is_boolean() && it->get<bool>()) e_ = rt::Error::New(s_);
  if (auto it = j.find("EndpointURI"); it != j.end() && it->is_string()) SetEndpoint(it->get<std::string>());
  if (auto it = j.find("Node"); it != j.end() && it->is_object()) {
    auto n = std::make_shared<::tree::Node>();
    // If the node cannot be read, the old one stays, but the fields above are already updated.
    TULVO_RETURN_IF_ERROR(plainjson::FromPlainJSON(*it, n.get()));
    SetNode(std::move(n));
  }
  return {};
}

}  // namespace tulvo::model

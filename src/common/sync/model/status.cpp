#include "common/sync/model/status.h"

#include <cmath>

#include <fmt/format.h>

#include "common/proto/plainjson/plainjson.h"

namespace tulvo::model {

nlohmann::ordered_json ProcessingStatus::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!uri_.empty()) j["EndpointURI"] = uri_;
  j["IsError"] = IsError();
  if (node_) j["Node"] = plainjson::ToPlainJSON(*node_);
  if (pg_ > 0) {
    // The shortest text of the 32-bit value, as peers print it (0.1, not
    // 0.10000000149011612); a non-finite value is never written.
    double shortest = std::stod(fmt::format("{}", pg_));
    if (std::isfinite(shortest)) j["Progress"] = shortest;
  }
  j["StatusString"] = s_;
  return j;
}

rt::Error ProcessingStatus::UnmarshalJSON(std::string_view text) {
  auto parsed = plainjson::Parse(text);
  if (!parsed) return parsed.error();
  return UnmarshalJSON(nlohmann::json(*parsed));
}

rt::Error ProcessingStatus::UnmarshalJSON(const nlohmann::json& j) {
  if (!j.is_object()) return rt::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into status object");
  if (auto it = j.find("StatusString"); it != j.end() && it->is_string()) s_ = it->get<std::string>();
  if (auto it = j.find("IsError"); it != j.end() && it->is_boolean() && it->get<bool>()) e_ = rt::Error::New(s_);
  if (auto it = j.find("EndpointURI"); it != j.end() && it->is_string()) uri_ = it->get<std::string>();
  if (auto it = j.find("Node"); it != j.end() && it->is_object()) {
    auto n = std::make_shared<::tree::Node>();
    if (auto err = plainjson::FromPlainJSON(*it, n.get())) return err;
    node_ = std::move(n);
  }
  return {};
}

}  // namespace tulvo::model

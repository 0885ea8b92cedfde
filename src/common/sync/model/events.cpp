/*
 * Builds change events and carries them, with their nodes and metadata, through JSON.
 * NodeToEventInfo stamps an event with the current time and the context's metadata; CreateContext
 * later puts that metadata back into a context for the work the event causes. Reading is tolerant:
 * an unusable member is left at its default while the rest of the event is kept. Endpoint statuses
 * are only written here, on top of the JSON of their EndpointInfo.
 */
#include "common/sync/model/events.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/proto/plainjson/plainjson.h"
#include "common/utils/context/metadata.h"

namespace tulvo::model {
namespace {

nlohmann::ordered_json NodeJSON(const NodePtr& n) {
  return n ? plainjson::ToPlainJSON(*n) : nlohmann::ordered_json(nullptr);
}

NodePtr NodeFromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return nullptr;
  auto n = std::make_shared<::tree::Node>();
  // A node that cannot be parsed becomes null, just like an absent one, so it does not fail the
  // whole event.
  if (!plainjson::FromPlainJSON(j, n.get()).ok()) return nullptr;
  return n;
}

}  // namespace

std::string UTCMillisTime(rt::Time t) {
  int64_t ns = rt::UnixNano(t);
  time_t sec = static_cast<time_t>(rt::Unix(t));
  // The remainder of a negative number is negative in C++, so a second is added and the remainder
  // taken again. For -1 ns this goes from -1 to 999999999 and gives 999 ms; for times after 1970
  // the extra step changes nothing.
  int millis = static_cast<int>(((ns % 1000000000) + 1000000000) % 1000000000 / 1000000);
  struct tm tm {};
  gmtime_r(&sec, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, millis);
}

rt::Context EventInfo::CreateContext(const rt::Context& ctx) const {
  rt::Context c = ctx ? ctx : rt::Background();
  // Only absent metadata leaves the context alone; a present but empty map still goes through
  // WithMetadata.
  if (!Metadata) return c;
  return metadata::WithMetadata(c, *Metadata);
}

void to_json(nlohmann::ordered_json& j, const EventInfo& e) {
  j = nlohmann::ordered_json::object();
  j["Time"] = e.Time;
  j["Size"] = e.Size;
  j["Etag"] = e.Etag;
  j["Folder"] = e.Folder;
  j["Path"] = e.Path;
  j["Type"] = e.Type;
  j["Host"] = e.Host;
  j["Port"] = e.Port;
  j["UserAgent"] = e.UserAgent;
  j["OperationId"] = e.OperationId;
  j["ScanEvent"] = e.ScanEvent;
  j["ScanSourceNode"] = NodeJSON(e.ScanSourceNode);
  j["Metadata"] = e.Metadata ? nlohmann::ordered_json(*e.Metadata) : nlohmann::ordered_json(nullptr);
  j["MoveSource"] = NodeJSON(e.MoveSource);
  j["MoveTarget"] = NodeJSON(e.MoveTarget);
}

void from_json(const nlohmann::ordered_json& j, EventInfo& e) {
  e = EventInfo{};
  if (!j.is_object()) return;
  auto str = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto boolean = [&](const char* k, bool& out) {
    if (auto it = j.find(k); it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  str("Time", e.Time);
  // A number beyond int64 (1e300, 2^64) is no size: converting it would be
  // undefined, so it is left out like a member of the wrong type.
  if (auto it = j.find("Size"); it == j.end()) {
  } else if (it->is_number_unsigned()) {
    // The comparison is made in uint64_t before the cast: 9223372036854775807 is accepted and
    // 9223372036854775808 leaves Size at 0.
    if (it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) e.Size = static_cast<int64_t>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    // is_number_integer is also true for unsigned values, so the unsigned branch has to come
    // first; what arrives here already fits int64_t.
    e.Size = it->get<int64_t>();
  } else if (it->is_number_float() && std::abs(it->get<double>()) < 0x1p63) {
    // The fraction is cut off, so 12.9 gives 12. The bound is strict because 2^63 itself does not
    // fit.
    e.Size = static_cast<int64_t>(it->get<double>());
  }
  str("Etag", e.Etag);
  boolean("Folder", e.Folder);
  str("Path", e.Path);
  str("Type", e.Type);
  str("Host", e.Host);
  str("Port", e.Port);
  str("UserAgent", e.UserAgent);
  str("OperationId", e.OperationId);
  boolean("ScanEvent", e.ScanEvent);
  if (auto it = j.find("ScanSourceNode"); it != j.end()) e.ScanSourceNode = NodeFromJSON(*it);
  if (auto it = j.find("Metadata"); it != j.end() && it->is_object()) {
    // An object, even an empty one, makes the metadata present, while null leaves it absent.
    // Values that are not strings are dropped one by one.
    MetadataMap m;
    for (auto& [k, v] : it->items())
      if (v.is_string()) m[k] = v.get<std::string>();
    e.Metadata = std::move(m);
  }
  if (auto it = j.find("MoveSource"); it != j.end()) e.MoveSource = NodeFromJSON(*it);
  if (auto it = j.find("MoveTarget"); it != j.end()) e.MoveTarget = NodeFromJSON(*it);
}

EventInfo NodeToEventInfo(const rt::Context& ctx, const std::string& path, const NodePtr& node, const EventType& eventType) {
  EventInfo e;
  e.Time = UTCMillisTime(rt::Now());
  // Without a node the type is unknown, and the event counts as a folder.
  e.Folder = !node || node->type() != ::tree::LEAF;
  e.Path = path;
  e.Type = eventType;
  e.ScanEvent = true;
  e.ScanSourceNode = node;
  if (auto md = metadata::ContextMetadata(ctx)) {
    e.Metadata = *md;
  } else {
    // An empty map rather than none makes CreateContext hide the metadata of whatever context it
    // is later given.
    e.Metadata = MetadataMap{};
  }
  return e;
}

void to_json(nlohmann::ordered_json& j, const EndpointStatus& s) {
  // This call replaces j with a fresh object, so it must run before the keys below are added, or
  // they would be lost.
  to_json(j, s.Info);
  j["WatchConnection"] = static_cast<int>(s.WatchConnection);
  j["Stats"] = s.Stats ? nlohmann::ordered_json(*s.Stats) : nlohmann::ordered_json(nullptr);
}

}  // namespace tulvo::model

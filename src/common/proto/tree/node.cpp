/*
 * Reads and writes a node's metadata store, where a namespace maps to JSON text, and derives the
 * legacy, log and search-index views from it. Writes end in SetMetaText after encoding; typed
 * reads go through GetMeta, which leaves its target alone when there is no text. The views build
 * on those reads, so a missing or bad value becomes null or an empty string rather than an error.
 * MemLoad joins these steps and consumes the store at the end. The functions in the last namespace
 * connect the plain JSON form to nlohmann conversions.
 */
#include "common/proto/tree/node.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>


#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "rt/text.h"

namespace tulvo::tree {
namespace {

// Seconds to a time point through a 64-bit nanosecond count with explicit
// two's-complement wrapping: exact inside the representable range, never
// undefined outside it.
rt::Time WrappingUnix(int64_t sec) {
  // Multiplying as unsigned makes overflow wrap modulo 2^64, where a signed product would be
  // undefined. For 9223372037 seconds the result is -9223372036709551616 ns.
  const uint64_t ns = static_cast<uint64_t>(sec) * uint64_t{1'000'000'000};
  return rt::Time(rt::Duration(static_cast<int64_t>(ns)));
}

// Seconds to a time point, clamped to the representable range.
rt::Time SaturatingUnix(int64_t sec) {
  // The division truncates to 9223372036, the largest whole second whose nanosecond count fits;
  // one second more in either direction takes the clamped value.
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000;
  if (sec > kMax) return rt::Time(rt::Duration(INT64_MAX));
  if (sec < -kMax) return rt::Time(rt::Duration(INT64_MIN));
  return rt::FromUnix(sec);
}

// The text of the first non-finite number in j ("NaN", "+Inf", "-Inf"), or
// "" when every number is finite: JSON cannot hold them.
std::string NonFinite(const nlohmann::ordered_json& j) {
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return {};
  }
  // Depth-first through arrays and object values, so the first bad number in iteration order is
  // the one reported.
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (auto t = NonFinite(v); !t.empty()) return t;
    }
  }
  return {};
}


// The extension of the last path element (from its last dot), "" when none.
std::string_view Ext(std::string_view name) {
  // Scans backwards with i one past the character, which lets the unsigned index stop at 0.
  // "a.tar.GZ" gives ".GZ"; "dir.d/notes" meets the slash first and gives "".
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

nlohmann::ordered_json MetaStoreJSON(const Node& n) {
  // A protobuf map has no defined iteration order, so the entries are sorted to make the log
  // output repeatable.
  std::vector<std::pair<std::string, std::string>> entries(n.metastore().begin(), n.metastore().end());
  std::sort(entries.begin(), entries.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [k, v] : entries) out[rt::ToValidUTF8(k)] = rt::ToValidUTF8(v);
  return out;
}

}  // namespace

namespace detail {

// The pointer refers into n's own map and is valid only until that entry is changed or removed.
const std::string* MetaText(const Node& n, std::string_view ns) {
  auto it = n.metastore().find(std::string(ns));
  if (it == n.metastore().end() || it->second.empty()) return nullptr;
  return &it->second;
}

void SetMetaText(Node& n, std::string_view ns, std::string text) {
  (*n.mutable_metastore())[std::string(ns)] = std::move(text);
}

}  // namespace detail

bool IsReservedMetaKey(std::string_view key) { return rt::HasPrefix(key, kReservedMetaPrefix); }

Node Clone(const Node& n) { return Node(n); }

bool IsLeaf(const Node& n) { return n.type() == LEAF; }

int IsLeafInt(const Node& n) { return IsLeaf(n) ? 1 : 0; }

rt::Time GetModTime(const Node& n) { return WrappingUnix(n.mtime()); }

bool HasSource(const Node& n) { return HasMetaKey(n, kMetaDataSourceName); }

rt::Error SetMetaJSON(Node& n, std::string_view ns, const nlohmann::ordered_json& v) {
  // This test comes before anything is stored. On failure the old value is still replaced, by a
  // text that GetMeta treats as absent while HasMetaKey keeps returning true.
  if (auto bad = NonFinite(v); !bad.empty()) {
    detail::SetMetaText(n, ns, "");
    return rt::Errorf("json: unsupported value: {}", bad);
  }
  detail::SetMetaText(n, ns, plainjson::Dump(v));
  return {};
}

std::string GetStringMeta(const Node& n, std::string_view ns) {
  nlohmann::json v;
  // GetMeta also succeeds when nothing is stored; v is then still null, and the is_string test
  // turns that into the empty result.
  if (!GetMeta(n, ns, v).ok() || !v.is_string()) return {};
  return v.get<std::string>();
}

bool HasMetaKey(const Node& n, std::string_view key) { return n.metastore().contains(std::string(key)); }

MetaMap AllMetaDeserialized(const Node& n, const std::set<std::string, std::less<>>& excludes) {
  MetaMap out;
  for (const auto& [k, text] : n.metastore()) {
    if (IsReservedMetaKey(k) || excludes.contains(k)) continue;
    nlohmann::json v;  // null unless the text decodes
    if (!GetMeta(n, k, v).ok()) v = nullptr;
    out[k] = std::move(v);
  }
  return out;
}

Node WithoutReservedMetas(const Node& n) {
  Node c = Clone(n);
  auto* ms = c.mutable_metastore();
  for (auto it = ms->begin(); it != ms->end();) {
    // erase returns the following element, so the iterator is advanced only when nothing was
    // removed.
    if (IsReservedMetaKey(it->first)) it = ms->erase(it);
    else ++it;
  }
  return c;
}

void LegacyMeta(const Node& n, MetaMap& meta) {
  meta["uuid"] = n.uuid();
  meta["bytesize"] = n.size();
  meta["wexlo_modiftime"] = n.mtime();
  meta["etag"] = n.etag();
  const std::string& path = n.path();
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string name = GetStringMeta(n, "name");
  // When the names are equal, a "text" entry already in meta stays. With path "docs/a.txt" and no
  // name, "" differs from "a.txt" and an empty text is written.
  if (base != name) meta["text"] = std::move(name);
}

void MarshalLogObject(const Node* n, log::ObjectEncoder& enc) {
  if (!n) return;
  if (!n->uuid().empty()) enc.AddString("Uuid", n->uuid());
  if (!n->path().empty()) enc.AddString("Path", n->path());
  if (!n->etag().empty()) enc.AddString("Etag", n->etag());
  if (n->mtime() > 0) enc.AddTime("MTime", GetModTime(*n));
  if (n->size() > 0) enc.AddInt64("Size", n->size());
  // A generated map is never absent, so the store is always written.
  enc.AddReflected("MetaStore", MetaStoreJSON(*n));
}

void MarshalLogObject(const ChangeLog* c, log::ObjectEncoder& enc) {
  if (!c) return;
  if (!c->uuid().empty()) enc.AddString("Uuid", c->uuid());
  if (!c->description().empty()) enc.AddString("Description", c->description());
  if (!c->owneruuid().empty()) enc.AddString("OwnerUuid", c->owneruuid());
  if (c->mtime() > 0) enc.AddTime("MTime", WrappingUnix(c->mtime()));
  if (c->size() > 0) enc.AddInt64("Size", c->size());
  if (c->has_event()) enc.AddReflected("Event", plainjson::ToPlainJSON(c->event()));
}

log::Field Zap(const Node* n, std::string key) {
  // The closure may run after the caller has changed or freed the node, so it owns a snapshot.
  // Copies of the closure share that one constant node, and a null input ends as an empty object.
  std::shared_ptr<const Node> copy = n ? std::make_shared<const Node>(*n) : nullptr;
  return log::Object(std::move(key), [copy](log::ObjectEncoder& enc) { MarshalLogObject(copy.get(), enc); });
}

std::vector<log::Field> Zaps(const Node* n, std::string key) {
  std::vector<log::Field> out;
  out.reserve(3);
  out.push_back(ZapUuid(n));
  out.push_back(ZapPath(n));
  out.push_back(Zap(n, std::move(key)));
  return out;
}

log::Field ZapPath(const Node* n) { return log::String("NodePath", n ? std::string_view(n->path()) : ""); }

log::Field ZapUuid(const Node* n) { return log::String("NodeUuid", n ? std::string_view(n->uuid()) : ""); }

log::Field Zap(const ChangeLog* c) {
  std::shared_ptr<const ChangeLog> copy = c ? std::make_shared<const ChangeLog>(*c) : nullptr;
  return log::Object("ChangeLog", [copy](log::ObjectEncoder& enc) { MarshalLogObject(copy.get(), enc); });
}

// The text is rendered during this call, so no copy of the event is needed.
log::Field Zap(const NodeChangeEvent* e) { return log::String("NodeChangeEvent", e ? runtime::String(*e) : ""); }

// Everything here reads the metadata before the last statement clears it. A second call without
// refilling the store would therefore leave Meta and Basename empty.
void IndexableNode::MemLoad() {
  Meta = AllMetaDeserialized(Node);
  ModifTime = SaturatingUnix(Node.mtime());
  Basename = GetStringMeta(Node, "name");
  if (IsLeaf(Node)) {
    NodeType = "file";
    std::string_view ext = Ext(Basename);
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    Extension = rt::ToLowerUnicode(ext);
  } else {
    NodeType = "folder";
  }
  nlohmann::json geo;
  if (GetMeta(Node, "GeoLocation", geo).ok()) {
    // geo is null both for a stored null and for no text at all; MetaText tells them apart, so a
    // missing location keeps the existing points.
    if (geo.is_null() && detail::MetaText(Node, "GeoLocation")) {
      GeoPoint.clear();  // an explicit null empties the map
    } else if (geo.is_object()) {
      // Merges key by key: entries of GeoPoint that the stored object does not name are kept.
      for (auto& [k, v] : geo.items()) GeoPoint[k] = v;
    }
  }
  Node.clear_metastore();
}

}  // namespace tulvo::tree

namespace tree {

void ToJSONValue(nlohmann::ordered_json& j, const google::protobuf::Message& m) {
  j = tulvo::plainjson::ToPlainJSON(m);
}

void FromJSONValue(const nlohmann::ordered_json& j, google::protobuf::Message& m) {
  // nlohmann conversions have no return value for errors, so the decoder's error is passed on as
  // an exception.
  if (auto err = tulvo::plainjson::FromPlainJSON(j, &m); !err.ok()) throw std::invalid_argument(err.Message());
}

void FromJSONValue(const nlohmann::json& j, google::protobuf::Message& m) {
  if (auto err = tulvo::plainjson::FromPlainJSON(j, &m); !err.ok()) throw std::invalid_argument(err.Message());
}

}  // namespace tree

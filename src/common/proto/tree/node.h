// Hand-written operations of the node record and of the records it carries:
// deep copy, type tests, the metadata store (namespace -> JSON text), the
// reserved-key filter, the legacy metadata view, log encoders, and the form in
// which a node is handed to an in-memory search index.
//
// None of these lock anything: a node shared between tasks is cloned first.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/field.h"
#include "common/proto/tree/types.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::tree {

// Metadata keys with this prefix belong to the system.
inline constexpr std::string_view kReservedMetaPrefix = "dovra:";
// Names the node's data source.
inline constexpr std::string_view kMetaDataSourceName = "dovra:meta-data-source-name";

// Decoded metadata: key -> generic JSON value.
using MetaMap = std::map<std::string, nlohmann::json>;

bool IsReservedMetaKey(std::string_view key);

// Deep copy: lists, map and nested records are copied.
Node Clone(const Node& n);
bool IsLeaf(const Node& n);
int IsLeafInt(const Node& n);
// MTime seconds after the epoch, through a 64-bit nanosecond count: exact for
// 1677-09-21 to 2262-04-11 (UTC), wrapping (not undefined) beyond.
rt::Time GetModTime(const Node& n);
// True when the metadata names a data source.
bool HasSource(const Node& n);

namespace detail {
// The stored text of a namespace; null when missing or empty.
const std::string* MetaText(const Node& n, std::string_view ns);
void SetMetaText(Node& n, std::string_view ns, std::string text);
template <class T>
struct IsJson : std::false_type {};
template <>
struct IsJson<nlohmann::json> : std::true_type {};
template <>
struct IsJson<nlohmann::ordered_json> : std::true_type {};
}  // namespace detail

// Decodes the JSON text stored under ns into out. A missing key or an empty
// text decodes nothing and is no error; only decoding errors are reported,
// in the decoder's words.
template <class T>
rt::Error GetMeta(const Node& n, std::string_view ns, T& out) {
  const std::string* text = detail::MetaText(n, ns);
  if (!text) return {};
  try {
    if constexpr (detail::IsJson<T>::value) {
      out = T::parse(*text);
    } else if constexpr (requires(const nlohmann::ordered_json& j, T& o) { j.get_to(o); }) {
      nlohmann::ordered_json::parse(*text).get_to(out);
    } else {
      nlohmann::json::parse(*text).get_to(out);
    }
    return {};
  } catch (const std::exception& e) {
    return rt::Error::New(e.what());
  }
}

// Stores the JSON text of v under ns, replacing any previous value. When v
// cannot be encoded (a non-finite number, a failing conversion), the empty
// text is stored and the encoder's error returned.
rt::Error SetMetaJSON(Node& n, std::string_view ns, const nlohmann::ordered_json& v);

template <class T>
rt::Error SetMeta(Node& n, std::string_view ns, const T& v) {
  nlohmann::ordered_json j;
  try {
    if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
      j = nlohmann::ordered_json(v);
    } else {
      j = nlohmann::ordered_json(nlohmann::json(v));
    }
  } catch (const std::exception& e) {
    detail::SetMetaText(n, ns, "");
    return rt::Error::New(e.what());
  }
  return SetMetaJSON(n, ns, j);
}

// The value under ns decoded as a JSON string; empty when missing, empty,
// invalid or not a string.
std::string GetStringMeta(const Node& n, std::string_view ns);
// True when the key is in the store, whatever its value (even empty).
bool HasMetaKey(const Node& n, std::string_view key);
// Every non-reserved, non-excluded value decoded; an empty or undecodable
// text gives null. Numbers keep the decoder's integer/float distinction, so
// they print back as they were stored.
MetaMap AllMetaDeserialized(const Node& n, const std::set<std::string, std::less<>>& excludes = {});
// A deep copy without the reserved keys; n is not changed.
Node WithoutReservedMetas(const Node& n);
// Adds "uuid", "bytesize", "wexlo_modiftime", "etag", and "text" (the "name"
// metadata) when that name differs from the path's base name.
void LegacyMeta(const Node& n, MetaMap& meta);

// Log objects. An absent record writes nothing.
void MarshalLogObject(const Node* n, log::ObjectEncoder& enc);
void MarshalLogObject(const ChangeLog* c, log::ObjectEncoder& enc);

// The node as an object field (default key "Node"). The field holds its own
// copy, so it may outlive the node.
log::Field Zap(const Node* n, std::string key = "Node");
inline log::Field Zap(const Node& n, std::string key = "Node") { return Zap(&n, std::move(key)); }
// "NodeUuid", "NodePath" and the object field of Zap.
std::vector<log::Field> Zaps(const Node* n, std::string key = "Node");
inline std::vector<log::Field> Zaps(const Node& n, std::string key = "Node") { return Zaps(&n, std::move(key)); }
log::Field ZapPath(const Node* n);  // "NodePath"
inline log::Field ZapPath(const Node& n) { return ZapPath(&n); }
log::Field ZapUuid(const Node* n);  // "NodeUuid"
inline log::Field ZapUuid(const Node& n) { return ZapUuid(&n); }
// Object field "ChangeLog".
log::Field Zap(const ChangeLog* c);
inline log::Field Zap(const ChangeLog& c) { return Zap(&c); }
// Field "NodeChangeEvent" holding the event's compact text form.
log::Field Zap(const NodeChangeEvent* e);
inline log::Field Zap(const NodeChangeEvent& e) { return Zap(&e); }

// A node as a document of an in-memory search index (documents of type
// "node"). ReloadCore, ReloadNs and TextContent are never set here.
struct IndexableNode {
  tree::Node Node;
  bool ReloadCore = false;
  bool ReloadNs = false;
  rt::Time ModifTime{};
  std::string Basename;
  std::string NodeType;
  std::string Extension;
  std::string TextContent;
  MetaMap GeoPoint;
  MetaMap Meta;

  // Decodes the metadata into Meta, fills the derived fields and empties the
  // node's MetaStore (Meta replaces it in the document).
  void MemLoad();
  static std::string DocumentType() { return "node"; }
};

}  // namespace tulvo::tree

// The plain JSON form of tree records for nlohmann conversions
// (`ordered_json j = node;`, `j.get_to(node)`), found by argument-dependent
// lookup. Writing goes to ordered_json only: the keys' declaration order
// would be lost in nlohmann::json. Reading throws std::invalid_argument on a
// malformed record, as nlohmann conversions do.
namespace tree {
void ToJSONValue(nlohmann::ordered_json& j, const google::protobuf::Message& m);
void FromJSONValue(const nlohmann::ordered_json& j, google::protobuf::Message& m);
void FromJSONValue(const nlohmann::json& j, google::protobuf::Message& m);

template <class M>
  requires std::is_base_of_v<google::protobuf::Message, M>
void to_json(nlohmann::ordered_json& j, const M& m) {
  ToJSONValue(j, m);
}
template <class J, class M>
  requires(std::is_base_of_v<google::protobuf::Message, M> && tulvo::tree::detail::IsJson<J>::value)
void from_json(const J& j, M& m) {
  FromJSONValue(j, m);
}
}  // namespace tree

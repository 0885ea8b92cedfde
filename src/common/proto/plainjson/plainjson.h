// JSON forms of protobuf records.
//
// The plain form is what the system's ordinary JSON encoder gives a record:
// keys are the protocol field names in declaration order (not field-number
// order), zero values are left out, enums are numbers, 64-bit integers are
// JSON numbers, bytes are base64 text, maps are objects with their keys in
// byte order, a oneof is one key (its name) holding null or an object with the
// set member. Statuses, tree snapshots, patches and captures carry nodes in
// this form.
//
// The canonical form is the Protocol Buffers JSON mapping (json_name keys,
// int64 as strings, enum names), written by our own walk in declaration
// order (the library's writer uses field-number order) and read by the
// library, with hooks for types that have a JSON form of their own. Nothing
// throws.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "rt/error.h"

namespace tulvo::plainjson {

// The plain form of a record. Never fails: invalid UTF-8 in strings is
// replaced by U+FFFD, non-finite floating-point values become null.
nlohmann::ordered_json ToPlainJSON(const google::protobuf::Message& m);

// Reads the plain form into m, merging into what m holds (lists are replaced,
// map entries added or replaced, nested records merged), as the ordinary JSON
// decoder does. Unknown keys are ignored; keys match field names exactly, or
// else ignoring ASCII case. null leaves a scalar unchanged and clears a
// record, list, map or oneof. On error m may be partly filled.
rt::Error FromPlainJSON(const nlohmann::ordered_json& j, google::protobuf::Message* m);
rt::Error FromPlainJSON(const nlohmann::json& j, google::protobuf::Message* m);

// Text helpers over the two functions above.
std::string ToPlainJSONString(const google::protobuf::Message& m, int indent = -1);
rt::Error FromPlainJSONString(std::string_view text, google::protobuf::Message* m);

// Dumps JSON without ever throwing: invalid UTF-8 is replaced by U+FFFD
// (nlohmann's own dump throws on it by default), NaN and infinities are
// written as null.
std::string Dump(const nlohmann::ordered_json& j, int indent = -1);
std::string Dump(const nlohmann::json& j, int indent = -1);

// Writers of the same text as Dump gives for the matching JSON value, that
// append to `out` without building the value first: for records encoded by
// the hundred thousand (journal entries). AppendPlainJSON writes
// Dump(ToPlainJSON(m)); AppendString a string (invalid UTF-8 replaced as
// Dump does); AppendNumber a double (null when not finite).
void AppendPlainJSON(std::string& out, const google::protobuf::Message& m);
void AppendString(std::string& out, std::string_view s);
void AppendNumber(std::string& out, double d);

// A finite number as protoc's printers write it (text and canonical JSON):
// the shorter of %.15g and %.17g (%.6g and %.9g for a float) that reads back
// as the same value ("0.1", "1e+21").
void AppendProtoDouble(std::string& out, double d);
void AppendProtoFloat(std::string& out, float f);

// Parses JSON text; the parser's message as the error.
rt::Result<nlohmann::ordered_json> Parse(std::string_view text);

struct ProtoJSONOptions {
  bool emit_unpopulated = false;   // also write fields at their zero value
  bool enums_as_ints = false;      // enum numbers instead of names
  bool proto_names = false;        // protocol names instead of json_names
  // Keys of every record in declaration order, as peers print them. Off, the
  // protobuf library writes the text itself: field-number order, and no
  // type's own codec.
  bool declaration_order = true;
  bool pretty = false;
};

// Canonical protobuf JSON of m: json_names (or protocol names), zero values
// left out, 64-bit integers as quoted decimals, enums by name (a number
// without a name as the number), bytes as base64, maps as objects in key
// order, an Any as its packed message's object after an "@type" member, the
// well-known types in their own forms. A type with its own codec (below) is
// written by it, at any depth. Fails on an Any whose type is not linked in or
// whose bytes do not parse, on a well-known value out of its range, and when
// a codec fails.
rt::Result<std::string> ToProtoJSON(const google::protobuf::Message& m, const ProtoJSONOptions& opts = {});
// Parses canonical protobuf JSON into m. Keys may be the json_names or the
// protocol names, enums names or numbers; unknown keys are an error unless
// ignore_unknown_fields. A type with its own codec is read by it, at any
// depth (also inside an Any). On error m is left cleared.
rt::Error FromProtoJSON(std::string_view text, google::protobuf::Message* m, bool ignore_unknown_fields = false);

// A message type's own canonical JSON form, which ToProtoJSON and
// FromProtoJSON use in place of the generated one wherever they meet the
// type: marshal gives the JSON text of a message, unmarshal reads one into a
// message of the type. Registered at start-up, before any JSON is read or
// written; a second registration for a type replaces the first.
struct JSONCodec {
  std::function<rt::Result<std::string>(const google::protobuf::Message&)> marshal;
  std::function<rt::Error(std::string_view json, google::protobuf::Message* m)> unmarshal;
};
void RegisterJSONCodec(const google::protobuf::Descriptor* type, JSONCodec codec);

// Go's CamelCase of a protocol name ("list_nodes" -> "ListNodes"): the key
// of oneofs and oneof members in the plain form.
std::string GoCamelCase(std::string_view s);

}  // namespace tulvo::plainjson

// The tree protocol records ("tree.proto", package tree) and their
// hand-written operations: the node operations (node.h), validation
// (validate.h), the log object of VersioningPolicy, the date bound of Query,
// and the text forms of records and enums.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/log/field.h"
#include "common/proto/tree/node.h"
#include "common/proto/tree/types.h"
#include "common/proto/tree/validate.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::tree {

// The compact text form of a record.
std::string String(const google::protobuf::Message& m);
// An enum's name, or the decimal digits of a number without a name.
std::string String(NodeType t);
std::string String(NodeChangeEvent_EventType t);
std::string String(SyncChange_Type t);

// Parses the binary form into m (cleared first). Unlike the library's own
// parser, which keeps a known field sent with the wrong wire type as an
// unknown field, this reports it as a decoding error, at any depth.
rt::Error Unmarshal(std::string_view data, google::protobuf::Message* m);

// Log object of a versioning policy; an absent policy writes nothing.
void MarshalLogObject(const VersioningPolicy* p, log::ObjectEncoder& enc);
// Object field "VersioningPolicy" holding its own copy of the policy.
log::Field Zap(const VersioningPolicy* p);
inline log::Field Zap(const VersioningPolicy& p) { return Zap(&p); }

// Turns DurationDate ("<7d", ">2h30m") into an absolute bound: the reference
// time (ref, else now) minus the duration, as Unix seconds, in MinDate for
// "<" (changed within the last ...) or MaxDate for ">" (changed more than ...
// ago). An empty DurationDate changes nothing. On error neither bound is
// changed.
rt::Error ParseDurationDate(Query& q, std::optional<rt::Time> ref = std::nullopt);

}  // namespace tulvo::tree

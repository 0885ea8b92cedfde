// The tree protocol records ("tree.proto", package tree) and their
// hand-written operations: the node operations (node.h), validation
// (validate.h), the log object of VersioningPolicy, the date bound of Query,
// and the text forms of records and enums.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/log/field.h"
#include "common/proto/runtime/message.h"
#include "common/proto/tree/node.h"
#include "common/proto/tree/types.h"
#include "common/proto/tree/validate.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::tree {

// The message runtime's forms (common/proto/runtime/message.h): String of a
// record (compact text in declaration order) or of an enum (its name, or the
// decimal digits of a number without a name), and Unmarshal, which drops
// unknown fields and refuses a known field with the wrong wire type.
using runtime::String;
using runtime::Unmarshal;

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

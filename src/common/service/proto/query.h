// The hand-written operations of schema "service" (proto/service/
// service.proto): the query envelope's own JSON form and the reduction of
// its sub-queries' results, which every query matcher uses. The generated
// types are written in full (::service::Query): tulvo::service is the
// service framework's namespace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "service/service.pb.h"

namespace tulvo::service {

// The query's own JSON form, for a JSON mapping that lets a message replace
// the canonical one; the canonical writer and reader (plainjson) never call
// it. One compact object with the members "SubQueries", "Operation" (its
// number), "Offset", "Limit" and "groupBy" in that order, each left out when
// empty or 0; the ResourcePolicyQuery is not written. A packed
// ActionOutputQuery or SourceSingleQuery is written as {"Name": its type
// name, "Data": the message in the plain form}; any other sub-query as the
// Any in the plain form ({"type_url": ..., "value": base64}). Text is
// escaped as Go's encoding/json does ("<" as \u003c).
rt::Result<std::string> MarshalJSONPB(const ::service::Query& q);

// Reads that form. Members are matched without regard to case, others are
// ignored; the query's numbers are set, its sub-queries replaced, its
// ResourcePolicyQuery kept. A sub-query named ActionOutputQuery or
// SourceSingleQuery is read from its Data (member names without regard to
// case) and packed; one in the plain Any form is read back as that Any; an
// element that reads as neither is skipped, and so is a typed one whose Data
// does not fit its message. Text that is not a JSON object, or a top-level
// member of the wrong JSON type, is refused with the reader's error (the
// query is left cleared): a malformed query never reads as an empty one,
// which would select everything.
rt::Error UnmarshalJSONPB(std::string_view text, ::service::Query* q);

// The results of a query's sub-queries, in order, combined by its
// operation: AND is true when all are (true for none), any other operation
// true when one is (false for none).
bool ReduceQueryBooleans(const std::vector<bool>& results, ::service::OperationType operation);

}  // namespace tulvo::service

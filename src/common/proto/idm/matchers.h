// In-memory matching of the identity single queries against records at hand,
// as job selectors filter the users, roles, workspaces and ACLs of their
// input. Each query matches records of one kind only (RoleSingleQuery a
// Role, UserSingleQuery a User, WorkspaceSingleQuery a Workspace,
// ACLSingleQuery an ACL): any other object, or none, does not match, `not`
// or not. Otherwise the criteria the query sets are combined with AND (a
// query setting none matches every record of its kind) and `not` inverts
// the result. Matching changes neither side, so one query may be matched
// from several threads at once.
//
// Text criteria marked "pattern" compare with a leading and/or trailing
// "*": "*x*" contains, "x*" begins with, "*x" ends with, all of them
// ignoring case (Unicode lower case); without a star the text must be equal,
// with case. A star inside the text is an ordinary character.
#pragma once

#include <google/protobuf/message.h>

#include "common/proto/idm/types.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::idm {

// Role: Uuid in the list, Label (pattern), HasAutoApply (AutoApplies not
// empty), IsTeam, IsGroupRole, IsUserRole.
bool Matches(const RoleSingleQuery& q, const google::protobuf::Message* idmObject);

// User: Uuid, Login (exact, with case), NodeType (USER: not a group; GROUP:
// a group), GroupPath (pattern), FullPath (pattern over the cleaned
// GroupPath + GroupLabel), HasRole (a role's Uuid), ConnectedSince (a time
// condition on LastConnected, when that is set and the condition parses),
// then the attribute: HasProfile stands for AttributeName "profile" with its
// value; AttributeAnyValue asks only that the attribute exists.
// `now` is the instant time conditions are measured from.
bool Matches(const UserSingleQuery& q, const google::protobuf::Message* idmObject, rt::Time now);
inline bool Matches(const UserSingleQuery& q, const google::protobuf::Message* idmObject) {
  return Matches(q, idmObject, rt::Now());
}

// Workspace: uuid (exact), label, slug, description (patterns), scope (ANY
// is no criterion), the attribute (the Attributes JSON object has the key
// HasAttribute, or, when AttributeName and AttributeValue are both set, the
// string AttributeValue under AttributeName), LastUpdated (a time condition,
// as ConnectedSince).
bool Matches(const WorkspaceSingleQuery& q, const google::protobuf::Message* idmObject, rt::Time now);
inline bool Matches(const WorkspaceSingleQuery& q, const google::protobuf::Message* idmObject) {
  return Matches(q, idmObject, rt::Now());
}

// ACL: WorkspaceID, RoleID, NodeID in their lists, and the action one of
// Actions: the same Name and, where the listed Value is set, a Value
// matching it as a pattern.
bool Matches(const ACLSingleQuery& q, const google::protobuf::Message* idmObject);

// Any of the four single queries against a record; false for a query of
// another type.
bool Matches(const google::protobuf::Message& query, const google::protobuf::Message* idmObject, rt::Time now);

// A time condition: "<" or ">" then a duration ("36h", "1h30m") or a number
// of days ("2d"), blanks around it ignored. ">" (lt) asks that the record's
// time lies within the last d, "<" that it lies more than d in the past;
// equal instants match neither.
struct TimeCondition {
  bool lt = false;
  rt::Duration d{0};
  rt::Error e;
};
// Fails with "please start with < or > character" for an empty text or
// another first character, else with the number's or the duration's parse
// error; a day count beyond the nanosecond range is a parse error.
TimeCondition ParseTimeCondition(std::string_view text);
inline TimeCondition ParseLastUpdated(const WorkspaceSingleQuery& q) { return ParseTimeCondition(q.lastupdated()); }
inline TimeCondition ParseLastConnected(const UserSingleQuery& q) { return ParseTimeCondition(q.connectedsince()); }

}  // namespace tulvo::idm

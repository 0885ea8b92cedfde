// Hand-written operations of the identity records: their log forms, the
// public copy of a user, and the JSON form of a policy condition.
#pragma once

#include <string>
#include <string_view>

#include "common/log/field.h"
#include "common/proto/idm/types.h"
#include "rt/error.h"

namespace tulvo::idm {

// The members a record writes into a log object, in a fixed order; an
// absent record writes none. Users never write Password, OldPassword or
// LastConnected, policies no effect; a workspace writes RootUUIDs and
// RootNodes only when they are not empty; an ACL without an action writes
// "Action" as an empty object. Times are the records' Unix seconds; enums
// by name (a number without one as its digits); lists, maps and nested
// records reflected in the plain JSON form.
void MarshalLogObject(const Role* r, log::ObjectEncoder& enc);
void MarshalLogObject(const User* u, log::ObjectEncoder& enc);
void MarshalLogObject(const Workspace* w, log::ObjectEncoder& enc);
void MarshalLogObject(const ACL* a, log::ObjectEncoder& enc);
void MarshalLogObject(const ACLAction* a, log::ObjectEncoder& enc);
void MarshalLogObject(const Policy* p, log::ObjectEncoder& enc);
void MarshalLogObject(const PolicyGroup* g, log::ObjectEncoder& enc);

// Log fields: the record as an object ("Role", "User", "Workspace", "Acl",
// "Policy", "PolicyGroup"), or one of its identifiers as text ("RoleUuid",
// "UserUuid", "UserName" for the login, "WorkspaceUuid", "AclId",
// "PolicyId", "PolicyGroupUuid"); empty for an absent record.
log::Field Zap(const Role* r);
log::Field ZapUuid(const Role* r);
log::Field Zap(const User* u);
log::Field ZapUuid(const User* u);
log::Field ZapLogin(const User* u);
log::Field Zap(const Workspace* w);
log::Field ZapUuid(const Workspace* w);
log::Field Zap(const ACL* a);
log::Field ZapId(const ACL* a);
log::Field Zap(const Policy* p);
log::Field ZapId(const Policy* p);
log::Field Zap(const PolicyGroup* g);
log::Field ZapUuid(const PolicyGroup* g);

// A copy of u that other users may see: no passwords, no "dovra:"
// attributes, PoliciesContextEditable set to the argument. Unless the caller
// may edit the user's policies, only "displayName", "avatar", "profile" and
// "hasEmail" ("true" in place of any "email") are kept. u is not changed.
User WithPublicData(const User& u, bool policiesContextEditable);

// The JSON form of a policy condition that the canonical JSON mapping uses:
// {"jsonOptions": the text, "options": the text parsed (null when it is not
// a JSON object), "type": ...} in that order, compact, the two option members
// only when jsonOptions is set. Never fails.
std::string MarshalJSONPB(const PolicyCondition& c);
// Reads it: "type" must be a string; "options", when present (null
// included), becomes jsonOptions as compact JSON with sorted keys and
// numbers read as doubles; else a "jsonOptions" string is taken as it is.
// On error c is unchanged.
rt::Error UnmarshalJSONPB(std::string_view text, PolicyCondition* c);

// Makes the canonical JSON writer and reader (plainjson) use the policy
// condition's own form at any depth. Called once at start-up by programs
// that read or write identity records as JSON, before they do.
void RegisterJSONCodecs();

}  // namespace tulvo::idm

/*
 * Pins the shape of idm.proto as other programs and stored data see it: message and enum order,
 * field numbers, JSON names, text forms and length limits. The schema tests compare descriptors
 * and the runtime registry with literal lists, so a change to the schema has to be repeated here.
 * Others send small messages through the text, JSON and wire forms to show what those numbers and
 * names lead to. The validation tests build messages from the Bytes helper and compare the full
 * error text, including the path to a nested field.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proto/idm/types.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "common/proto/runtime/registry.h"
#include "common/proto/runtime/validate.h"
#include "tests/testutil/protoschema.h"
#include "tests/testutil/status.h"

namespace tulvo::idm {
namespace {

namespace pb = google::protobuf;

// The position in this list is the message's index in the file, and the descriptor path is checked
// against it. Inserting a message in the middle therefore shifts the path of each one after it,
// including the parents of the nested enums checked further down.
TEST(IdmSchema, MessagesInOrderWithTheirNumbers) {
  const std::vector<std::string> names = {
      "CreateRoleRequest", "CreateRoleResponse", "DeleteRoleRequest", "DeleteRoleResponse", "SearchRoleRequest",
      "SearchRoleResponse", "Role", "RoleSingleQuery", "CreateUserRequest", "CreateUserResponse", "BindUserRequest",
      "BindUserResponse", "DeleteUserRequest", "DeleteUserResponse", "SearchUserRequest", "SearchUserResponse",
      "CountUserResponse", "User", "UserSingleQuery", "CreateWorkspaceRequest", "CreateWorkspaceResponse",
      "DeleteWorkspaceRequest", "DeleteWorkspaceResponse", "SearchWorkspaceRequest", "SearchWorkspaceResponse", "Workspace",
      "WorkspaceSingleQuery", "CreateACLRequest", "CreateACLResponse", "ExpireACLRequest", "ExpireACLResponse",
      "DeleteACLRequest", "DeleteACLResponse", "SearchACLRequest", "SearchACLResponse", "ACLAction", "ACL", "ACLSingleQuery",
      "UserMeta", "UserMetaNamespace", "UpdateUserMetaRequest", "UpdateUserMetaResponse", "SearchUserMetaRequest",
      "SearchUserMetaResponse", "UpdateUserMetaNamespaceRequest", "UpdateUserMetaNamespaceResponse",
      "ListUserMetaNamespaceRequest", "ListUserMetaNamespaceResponse", "ChangeEvent", "PolicyEngineRequest",
      "PolicyEngineResponse", "PolicyCondition", "Policy", "PolicyGroup", "StorePolicyGroupRequest",
      "StorePolicyGroupResponse", "DeletePolicyGroupRequest", "DeletePolicyGroupResponse", "ListPolicyGroupsRequest",
      "ListPolicyGroupsResponse"};
  // Any message of the file would do to reach its descriptor; User is just the way in.
  const pb::FileDescriptor* f = User::descriptor()->file();
  EXPECT_EQ(f->package(), "idm");
  EXPECT_EQ(runtime::RegisteredName(f), "idm.proto");
  EXPECT_EQ(runtime::FindFile("idm.proto"), f);
  // Stops the test on a mismatch, because the loop runs to the descriptor's count and indexes
  // names with it.
  ASSERT_EQ(f->message_type_count(), static_cast<int>(names.size()));
  for (int i = 0; i < f->message_type_count(); ++i) {
    EXPECT_EQ(f->message_type(i)->name(), names[static_cast<size_t>(i)]);
    EXPECT_EQ(runtime::FindMessage("idm." + names[static_cast<size_t>(i)]), f->message_type(i));
    EXPECT_EQ(runtime::Descriptor(f->message_type(i)).path, std::vector<int>{i});
  }

  // Where the declaration order leaves the numbers' order, and the one JSON
  // name of its own.
  const std::vector<std::pair<const pb::Descriptor*, std::string>> fields = {
      {Role::descriptor(),
       "Role: Uuid=1 Label=2 IsTeam=3 GroupRole=4 UserRole=5 LastUpdated=6 AutoApplies=7 Policies=8 PoliciesContextEditable=9 "
       "ForceOverride=10"},
      {User::descriptor(),
       "User: Uuid=1 GroupPath=2 Attributes=3 Roles=4 Login=5 Password=6 OldPassword=11 IsGroup=7 GroupLabel=8 LastConnected=12 "
       "Policies=9 PoliciesContextEditable=10"},
      {UserSingleQuery::descriptor(),
       "UserSingleQuery: Uuid=11 Login=1 Password=2 GroupPath=3 Recursive=4 FullPath=12 AttributeName=5 AttributeValue=6 "
       "AttributeAnyValue=7 HasRole=8 NodeType=9 HasProfile=13 ConnectedSince=14 not=10"},
      {Workspace::descriptor(),
       "Workspace: UUID=1 Label=2 Description=3 Slug=4 Scope=5 LastUpdated=6 Policies=7 Attributes=8 RootUUIDs=9 RootNodes=11 "
       "PoliciesContextEditable=12"},
      {WorkspaceSingleQuery::descriptor(),
       "WorkspaceSingleQuery: uuid=1 label=2 description=3 slug=4 scope=5 LastUpdated=7 HasAttribute=8 AttributeName=9 "
       "AttributeValue=10 not=6"},
      {ACLSingleQuery::descriptor(), "ACLSingleQuery: Actions=1 RoleIDs=2 WorkspaceIDs=3 NodeIDs=4 not=5"},
      {UpdateUserMetaRequest::descriptor(), "UpdateUserMetaRequest: Operation=1 MetaDatas=3"},
      {UpdateUserMetaResponse::descriptor(), "UpdateUserMetaResponse: MetaDatas=3"},
      {ChangeEvent::descriptor(),
       "ChangeEvent: jsonType=1/@type Type=2 User=3 Role=4 Workspace=5 Acl=6 MetaNamespace=8 Attributes=7"},
      {Policy::descriptor(), "Policy: id=1 description=2 subjects=3 resources=4 actions=5 effect=6 conditions=7"},
      {PolicyGroup::descriptor(),
       "PolicyGroup: Uuid=1 Name=2 Description=3 OwnerUuid=4 ResourceGroup=5 LastUpdated=6 Policies=7"},
  };
  // A signature lists fields in declaration order as name=number. In User, OldPassword=11
  // therefore stands between 6 and 7, and "jsonType=1/@type" adds a JSON name that differs from
  // the field's own.
  for (const auto& [d, want] : fields) EXPECT_EQ(testutil::FieldSignature(d), want);
  // Number 10 lies in the gap between RootUUIDs=9, RootNodes=11 and PoliciesContextEditable=12,
  // and must stay without a field.
  EXPECT_EQ(Workspace::descriptor()->FindFieldByNumber(10), nullptr);
}

// Enumerator names are part of the JSON and text forms, so the lower-case ones (allow, oidc) must
// not be brought into line with the upper-case ones.
TEST(IdmSchema, EnumsKeepTheirCase) {
  const pb::FileDescriptor* f = User::descriptor()->file();
  const std::vector<std::string> want = {
      "idm.NodeType: UNKNOWN=0 USER=1 GROUP=2",
      "idm.WorkspaceScope: ANY=0 ADMIN=1 ROOM=2 LINK=3",
      "idm.ChangeEventType: CREATE=0 READ=1 UPDATE=2 DELETE=3 LOGIN=4 LOGOUT=5",
      "idm.PolicyEffect: unknown=0 deny=1 allow=2",
      "idm.PolicyResourceGroup: rest=0 acl=1 oidc=2",
  };
  ASSERT_EQ(f->enum_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < f->enum_type_count(); ++i) {
    EXPECT_EQ(testutil::EnumSignature(f->enum_type(i)), want[static_cast<size_t>(i)]);
    // A round trip: the name an enum is registered under must lead back to the same descriptor.
    EXPECT_EQ(runtime::FindEnum(runtime::RegisteredName(f->enum_type(i))), f->enum_type(i));
    EXPECT_EQ(runtime::EnumDescriptor(f->enum_type(i)).path, std::vector<int>{i});
  }
  // An enum nested in a message is registered with an underscore between the two names, not a dot.
  EXPECT_EQ(runtime::FindEnum("idm.UpdateUserMetaRequest_UserMetaOp"), ::idm::UpdateUserMetaRequest_UserMetaOp_descriptor());
  // The path is the parent's index among the messages, then the enum's index inside that parent:
  // UpdateUserMetaNamespaceRequest is entry 44 of the list in the first test, counted from 0, and
  // this is its first enum.
  EXPECT_EQ(runtime::EnumDescriptor(::idm::UpdateUserMetaNamespaceRequest_UserMetaNsOp_descriptor()).path, (std::vector<int>{44, 0}));
  EXPECT_EQ(runtime::EnumDescriptor(::idm::UpdateUserMetaRequest_UserMetaOp_descriptor()).path, (std::vector<int>{40, 0}));
  EXPECT_EQ(runtime::String(::idm::allow), "allow");
  EXPECT_EQ(runtime::String(::idm::oidc), "oidc");
  EXPECT_EQ(runtime::String(::idm::ROOM), "ROOM");
  // A value without an enumerator is printed as its digits.
  EXPECT_EQ(runtime::String(static_cast<::idm::PolicyEffect>(7)), "7");

  PolicyGroup g;
  // The reader has to accept the lower-case names as well, at the top level and inside a nested
  // policy.
  ASSERT_OK(plainjson::FromProtoJSON(R"({"ResourceGroup":"oidc","Policies":[{"effect":"allow"}]})", &g));
  EXPECT_EQ(g.resourcegroup(), ::idm::oidc);
  EXPECT_EQ(g.policies(0).effect(), ::idm::allow);
}

// OldPassword (11) must come before IsGroup (7), and LastConnected (12) before Policies (9): both
// forms follow the declaration, not the numbers. Passwords do appear here, since these general
// forms do not apply the omissions of the log form.
TEST(IdmSchema, TextAndJSONFollowTheDeclarationOrder) {
  User u;
  u.set_uuid("u1");
  u.set_password("p");
  u.set_oldpassword("o");
  u.set_isgroup(true);
  u.set_lastconnected(12);
  u.add_policies()->set_subject("s");
  EXPECT_EQ(runtime::String(u), R"(Uuid: "u1" Password: "p" OldPassword: "o" IsGroup: true LastConnected: 12 Policies { Subject: "s" })");
  auto j = plainjson::ToProtoJSON(u);
  ASSERT_OK(j);
  EXPECT_EQ(*j, R"({"Uuid":"u1","Password":"p","OldPassword":"o","IsGroup":true,"LastConnected":12,"Policies":[{"Subject":"s"}]})");

  UserSingleQuery q;
  q.set_uuid("x");
  q.set_login("l");
  q.set_fullpath("/a");
  // The setter has a trailing underscore because "not" is a reserved word in C++; the field is
  // still called "not" in text and JSON.
  q.set_not_(true);
  EXPECT_EQ(runtime::String(q), R"(Uuid: "x" Login: "l" FullPath: "/a" not: true)");
  j = plainjson::ToProtoJSON(q);
  ASSERT_OK(j);
  EXPECT_EQ(*j, R"({"Uuid":"x","Login":"l","FullPath":"/a","not":true})");
  EXPECT_EQ(plainjson::ToPlainJSONString(q), R"({"Uuid":"x","Login":"l","FullPath":"/a","not":true})");
}

TEST(IdmSchema, ChangeEventTypeKey) {
  ChangeEvent ev;
  ev.set_jsontype("idm.change");
  ev.set_type(::idm::LOGIN);
  auto j = plainjson::ToProtoJSON(ev);
  ASSERT_OK(j);
  EXPECT_EQ(*j, R"({"@type":"idm.change","Type":"LOGIN"})");
  // The reader takes the JSON name "@type" as well as the field's own name jsonType, and the enum
  // by name or by number, where 5 is LOGOUT.
  for (const std::string text : {R"({"@type":"t","Type":"LOGOUT"})", R"({"jsonType":"t","Type":5})"}) {
    ChangeEvent back;
    ASSERT_OK(plainjson::FromProtoJSON(text, &back)) << text;
    EXPECT_EQ(back.jsontype(), "t") << text;
    EXPECT_EQ(back.type(), ::idm::LOGOUT) << text;
  }
}

TEST(IdmSchema, MetaDatasTravelUnderNumberThree) {
  UpdateUserMetaRequest req;
  req.set_operation(::idm::UpdateUserMetaRequest_UserMetaOp_DELETE);
  req.add_metadatas()->set_uuid("m");
  const std::string bytes = req.SerializeAsString();
  // Operation (field 1, varint 1), then field 3, length-delimited.
  ASSERT_GE(bytes.size(), 3u);
  // A key byte is the field number times 8 plus the wire type: 1*8+0 is 0x08, and 3*8+2 is 0x1a.
  // The 0x01 between them is the value of DELETE. Numbering the list 2 would change the last byte
  // to 0x12.
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x08\x01\x1a", 3));
  UpdateUserMetaNamespaceRequest other;  // its list is number 2: it sees nothing of field 3
  // Parsing succeeds although field 3 means nothing to this message, so a sender using the wrong
  // number would lose its list without an error.
  ASSERT_OK(runtime::Unmarshal(bytes, &other));
  EXPECT_EQ(other.namespaces_size(), 0);
}

// Appends whole units until at least n bytes are there, so the length is exactly n only when n is
// a multiple of the unit's size: 500 with a two-byte unit gives 250 characters, while 499 would
// also give 500 bytes. The unit must not be empty, or the loop would not end.
std::string Bytes(size_t n, const std::string& unit = "a") {
  std::string s;
  while (s.size() < n) s += unit;
  return s;
}
// Builds the expected message word for word, with the whole rejected value in it, so the wording
// has to match the validator's exactly.
std::string TooLong(const std::string& v, int limit) {
  return "value '" + v + "' must length be less than '" + std::to_string(limit) + "'";
}

TEST(IdmValidation, WorkspaceLimitsAndTheNestedWalks) {
  // The limits are exclusive: 500 bytes already fail for Label and Slug and 1000 for Description,
  // while 499 and 999 pass.
  const std::string l500 = Bytes(500), l1000 = Bytes(1000);
  struct Case {
    std::string name;
    // A factory returning the base class lets one table hold different message types, each built
    // only when its row runs.
    std::function<std::unique_ptr<pb::Message>()> make;
    std::string want;  // "" when it validates
  };
  auto ws = [](std::string label, std::string desc, std::string slug) {
    Workspace w;
    w.set_label(std::move(label));
    w.set_description(std::move(desc));
    w.set_slug(std::move(slug));
    return w;
  };
  // The two-byte row shows that bytes are counted and not characters, since 250 characters are
  // refused. With Label and Slug both too long, only Label is reported. A failure in a nested
  // workspace gets its field name in front, as in "Workspace.Label", and an unset workspace
  // passes.
  const Case cases[] = {
      {"just under every limit", [&] { return std::make_unique<Workspace>(ws(Bytes(499), Bytes(999), Bytes(499))); }, ""},
      {"Label of 500 bytes", [&] { return std::make_unique<Workspace>(ws(l500, "", "")); }, "invalid field Label: " + TooLong(l500, 500)},
      {"Label of 250 two-byte characters", [&] { return std::make_unique<Workspace>(ws(Bytes(500, "\xc3\xa9"), "", "")); },
       "invalid field Label: " + TooLong(Bytes(500, "\xc3\xa9"), 500)},
      {"Description of 1000 bytes", [&] { return std::make_unique<Workspace>(ws("", l1000, "")); },
       "invalid field Description: " + TooLong(l1000, 1000)},
      {"Label before Slug", [&] { return std::make_unique<Workspace>(ws(l500, "", l500)); }, "invalid field Label: " + TooLong(l500, 500)},
      {"a creation request without a workspace", [] { return std::make_unique<CreateWorkspaceRequest>(); }, ""},
      {"inside a creation request",
       [&] {
         auto r = std::make_unique<CreateWorkspaceRequest>();
         *r->mutable_workspace() = ws(l500, "", "");
         return r;
       },
       "invalid field Workspace.Label: " + TooLong(l500, 500)},
      {"inside a search response",
       [&] {
         auto r = std::make_unique<SearchWorkspaceResponse>();
         *r->mutable_workspace() = ws("", "", l500);
         return r;
       },
       "invalid field Workspace.Slug: " + TooLong(l500, 500)},
      {"an event's workspace after a valid user",
       [&] {
         auto e = std::make_unique<ChangeEvent>();
         e->mutable_user()->set_login("u");
         // A long text deep inside the user, which has no limit of its own. The walk must get past
         // the user and still find the workspace's Slug, the only error expected.
         e->mutable_user()->add_roles()->add_policies()->set_jsonconditions(l1000);
         *e->mutable_workspace() = ws("", "", l500);
         (*e->mutable_attributes())["k"] = l1000;
         return e;
       },
       "invalid field Workspace.Slug: " + TooLong(l500, 500)},
      {"a user whose roles and policies hold anything",
       [&] {
         // Both texts are 1000 bytes long and still pass: the Label limit belongs to Workspace,
         // not to Role.
         auto u = std::make_unique<User>();
         u->add_roles()->set_label(l1000);
         u->add_policies()->set_subject(l1000);
         return u;
       },
       ""},
      {"the root nodes of a workspace are not examined",
       [&] {
         // Map values are set up here with an overlong path to show that validation does not go
         // into RootNodes.
         auto w = std::make_unique<Workspace>();
         (*w->mutable_rootnodes())["n"].set_path(l1000);
         return w;
       },
       ""},
  };
  for (const Case& c : cases) {
    // The message is a temporary destroyed at the end of this statement, so err is read below
    // after the message is gone.
    rt::Error err = runtime::Validate(*c.make());
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.want) << c.name;
  }
  EXPECT_TRUE(runtime::HasValidate(Workspace::descriptor()));
  // A type without validation, from another package, shows that HasValidate can also answer no.
  EXPECT_FALSE(runtime::HasValidate(::service::Query::descriptor()));
}

TEST(IdmValidation, ARequestReadFromJSONNamesTheNestedField) {
  CreateWorkspaceRequest req;
  const std::string label = Bytes(500, "\xc3\xa9");
  // Reading JSON does not apply the limits: the overlong label is accepted here and refused only
  // by the Validate call that follows.
  ASSERT_OK(plainjson::FromProtoJSON(R"({"Workspace":{"Label":")" + label + R"("}})", &req));
  rt::Error err = runtime::Validate(req);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "invalid field Workspace.Label: " + TooLong(label, 500));
  // The error also carries the path as separate elements, outermost field first; the message joins
  // the same elements with dots.
  const runtime::FieldError* fe = runtime::AsFieldError(err);
  // Checked with ASSERT because the pointer is followed on the next line; a null means the error
  // carries no field details.
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Path, (std::vector<std::string>{"Workspace", "Label"}));
}

}  // namespace
}  // namespace tulvo::idm

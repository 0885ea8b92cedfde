/*
 * Compares whole dumped strings, so member order and left-out members count as much as the values.
 * The log tests pass Zap fields through testutil::LoggedFields and dump the resulting object. The
 * public-copy test reads attributes back through a sorted map, and the policy condition is tested
 * first by its own two functions and then deep inside a request. That last path needs
 * RegisterJSONCodecs to have run before plainjson is used.
 */
#include "common/proto/idm/records.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log/encoder.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"
#include "tests/testutil/loglines.h"
#include "tests/testutil/status.h"

namespace tulvo::idm {
namespace {

TEST(IdmLog, UsersWriteNoPassword) {
  User u;
  u.set_uuid("u1");
  u.set_login("alice");
  // Both passwords contain "secret", so one search of the line below covers the two fields.
  u.set_password("secret-1");
  u.set_oldpassword("secret-0");
  // Non-zero, so its absence from the line can't be put down to a default value being skipped.
  u.set_lastconnected(99);
  (*u.mutable_attributes())["b"] = "2";
  (*u.mutable_attributes())["a"] = "1";
  // The nested role comes out as {"Uuid":"r1"} without its empty members, while the user itself
  // writes empty ones such as "GroupPath":"". Only the top record has the fixed member list.
  u.add_roles()->set_uuid("r1");
  const std::string line = testutil::LoggedFields({Zap(&u), ZapUuid(&u), ZapLogin(&u)}).dump();
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_EQ(line.find("LastConnected"), std::string::npos) << line;
  EXPECT_EQ(line,
            R"({"User":{"Uuid":"u1","Login":"alice","GroupPath":"","GroupLabel":"","IsGroup":false,"Attributes":{"a":"1","b":"2"},)"
            R"("PoliciesContextEditable":false,"Roles":[{"Uuid":"r1"}],"Policies":[]},"UserUuid":"u1","UserName":"alice"})");
}

TEST(IdmLog, RecordsAndAbsentOnes) {
  Workspace w;
  w.set_uuid("w1");
  w.set_scope(::idm::ROOM);
  w.set_attributes("{}");
  // RootUUIDs and RootNodes must be missing here because both are empty. The unset LastUpdated is
  // 0 seconds, hence the 1970 time.
  EXPECT_EQ(testutil::LoggedFields({Zap(&w)}).dump(),
            R"({"Workspace":{"UUID":"w1","Label":"","Description":"","Slug":"","Scope":"ROOM","LastUpdated":"1970-01-01T00:00:00Z",)"
            R"("Attributes":"{}","PoliciesContextEditable":false,"Policies":[]}})");
  w.add_rootuuids("n1");
  (*w.mutable_rootnodes())["n1"].set_path("a");
  const nlohmann::ordered_json rooted = testutil::LoggedFields({Zap(&w)})["Workspace"];
  EXPECT_EQ(rooted["RootUUIDs"].dump(), R"(["n1"])");
  EXPECT_EQ(rooted["RootNodes"].dump(), R"({"n1":{"Path":"a"}})");

  Policy p;
  p.set_id("p1");
  // Set to a value other than the default, so the exact text below proves that the effect is left
  // out on purpose.
  p.set_effect(::idm::allow);
  (*p.mutable_conditions())["c"].set_type("X");
  EXPECT_EQ(testutil::LoggedFields({Zap(&p), ZapId(&p)}).dump(),
            R"({"Policy":{"Id":"p1","Description":"","Resources":[],"Actions":[],"Subjects":[],"Conditions":{"c":{"type":"X"}}},"PolicyId":"p1"})");

  PolicyGroup g;
  // No enumerator has the value 9. The message keeps the number, and the log shows it as the
  // string "9".
  g.set_resourcegroup(static_cast<::idm::PolicyResourceGroup>(9));
  EXPECT_EQ(testutil::LoggedFields({Zap(&g)})["PolicyGroup"]["ResourceGroup"], "9");

  ACL a;
  a.set_id("a1");
  EXPECT_EQ(testutil::LoggedFields({Zap(&a)}).dump(), R"({"Acl":{"ID":"a1","NodeID":"","WorkspaceID":"","RoleID":"","Action":{}}})");
  // Once an action exists, its empty Value is written too, unlike the defaults dropped from the
  // nested role in the user test.
  a.mutable_action()->set_name("read");
  EXPECT_EQ(testutil::LoggedFields({Zap(&a)})["Acl"]["Action"].dump(), R"({"Name":"read","Value":""})");

  // The pointer needs a type: a bare nullptr would fit several Zap overloads and not compile.
  const Role* none = nullptr;
  EXPECT_EQ(testutil::LoggedFields({Zap(none), ZapUuid(none), Zap(static_cast<const User*>(nullptr))}).dump(), R"({"Role":{},"RoleUuid":"","User":{}})");
}

TEST(IdmPublicData, AttributesKeptAndDropped) {
  User u;
  u.set_password("p");
  u.set_oldpassword("o");
  u.set_login("alice");
  // One key for each rule: displayName and profile stay in both copies, email turns into hasEmail
  // in the restricted one, locks survives only in the editable one, and the "dovra:" key survives
  // in neither.
  for (const char* k : {"displayName", "email", "profile", "locks", "dovra:secret"}) (*u.mutable_attributes())[k] = "v";
  // Protobuf maps have no fixed iteration order, so the attributes are copied into a sorted map
  // that can be compared with ==.
  auto keys = [](const User& x) {
    std::map<std::string, std::string> m(x.attributes().begin(), x.attributes().end());
    return m;
  };
  const User before = u;
  const User pub = WithPublicData(u, false);
  EXPECT_EQ(keys(pub), (std::map<std::string, std::string>{{"displayName", "v"}, {"hasEmail", "true"}, {"profile", "v"}}));
  EXPECT_FALSE(pub.policiescontexteditable());
  const User editable = WithPublicData(u, true);
  EXPECT_EQ(keys(editable),
            (std::map<std::string, std::string>{{"displayName", "v"}, {"email", "v"}, {"locks", "v"}, {"profile", "v"}}));
  EXPECT_TRUE(editable.policiescontexteditable());
  for (const User* x : {&pub, &editable}) {
    EXPECT_EQ(x->password(), "");
    EXPECT_EQ(x->oldpassword(), "");
    EXPECT_EQ(x->login(), "alice");
  }
  // The source user must come through both calls unchanged, passwords and "dovra:" attribute
  // included.
  EXPECT_EQ(runtime::String(u), runtime::String(before));

  // The presence of the email key decides, not its value: an empty email still gives hasEmail
  // "true", and a user without the key gets no hasEmail.
  User empty;
  (*empty.mutable_attributes())["email"] = "";
  EXPECT_EQ(keys(WithPublicData(empty, false)), (std::map<std::string, std::string>{{"hasEmail", "true"}}));
  EXPECT_TRUE(WithPublicData(User(), false).attributes().empty());
}

TEST(PolicyConditionJSON, WritingAndReading) {
  PolicyCondition c;
  c.set_type("StringMatchCondition");
  EXPECT_EQ(MarshalJSONPB(c), R"({"type":"StringMatchCondition"})");
  c.set_jsonoptions(R"({"matches":"a"})");
  EXPECT_EQ(MarshalJSONPB(c), R"({"jsonOptions":"{\"matches\":\"a\"}","options":{"matches":"a"},"type":"StringMatchCondition"})");
  // Valid JSON, but an array and not an object, so "options" is null while the text itself is
  // still written unchanged.
  c.set_jsonoptions("[1]");
  EXPECT_EQ(MarshalJSONPB(c), R"({"jsonOptions":"[1]","options":null,"type":"StringMatchCondition"})");
  c.set_jsonoptions("{not json");
  EXPECT_EQ(MarshalJSONPB(c), R"({"jsonOptions":"{not json","options":null,"type":"StringMatchCondition"})");

  struct Case {
    std::string text;
    std::string options;  // jsonOptions read, when it reads
    bool ok;
  };
  // In the first row "options" wins over "jsonOptions" and its keys are sorted. Numbers pass
  // through a double: 1.0 is written as 1, and 9007199254740993 (2^53 + 1) has no exact double and
  // becomes 9007199254740992. A row with neither option member reads successfully and leaves
  // jsonOptions empty.
  const Case cases[] = {
      {R"({"type":"X","options":{"b":2,"a":"y"},"jsonOptions":"ignored"})", R"({"a":"y","b":2})", true},
      {R"({"type":"X","jsonOptions":"{\"b\":2}"})", R"({"b":2})", true},
      {R"({"type":"X","options":null})", "null", true},
      {R"({"type":"X","options":{"f":1.0,"big":9007199254740993}})", R"({"big":9007199254740992,"f":1})", true},
      {R"({"type":"X","options":{"h":"<&>"}})", R"({"h":"\u003c\u0026\u003e"})", true},
      {R"({"type":"X","other":1})", "", true},
      {R"({"options":{}})", "", false},
      {R"({"type":5})", "", false},
      {R"({"type":"X","jsonOptions":5})", "", false},
      {"[]", "", false},
      {"{", "", false},
  };
  for (const Case& k : cases) {
    PolicyCondition got;
    // The old value tells the two outcomes apart: a successful read must replace it, even with an
    // empty string, and a failed one must leave it.
    got.set_jsonoptions("before");
    rt::Error err = UnmarshalJSONPB(k.text, &got);
    EXPECT_EQ(err.ok(), k.ok) << k.text << ": " << err.Message();
    EXPECT_EQ(got.jsonoptions(), k.ok ? k.options : "before") << k.text;
    if (k.ok) {
      EXPECT_EQ(got.type(), "X") << k.text;
    }
  }
}

TEST(PolicyConditionJSON, TheCanonicalMappingUsesIt) {
  // Must come before the conversions below, which otherwise would not use the condition's own JSON
  // form.
  RegisterJSONCodecs();
  StorePolicyGroupRequest req;
  Policy* p = req.mutable_policygroup()->add_policies();
  p->set_id("p1");
  p->set_effect(::idm::allow);
  PolicyCondition& c = (*p->mutable_conditions())["ip"];
  c.set_type("CIDRCondition");
  // The space after the colon is deliberate. Writing keeps it in "jsonOptions" but not in the
  // parsed "options"; reading prefers "options", so the space is gone after the round trip.
  c.set_jsonoptions(R"({"cidr": "10.0.0.0/8"})");
  auto j = plainjson::ToProtoJSON(req);
  ASSERT_OK(j);
  EXPECT_EQ(*j, R"({"PolicyGroup":{"Policies":[{"id":"p1","effect":"allow","conditions":{"ip":)"
                R"({"jsonOptions":"{\"cidr\": \"10.0.0.0/8\"}","options":{"cidr":"10.0.0.0/8"},"type":"CIDRCondition"}}}]}})");
  StorePolicyGroupRequest back;
  ASSERT_OK(plainjson::FromProtoJSON(*j, &back));
  const PolicyCondition& b = back.policygroup().policies(0).conditions().at("ip");
  EXPECT_EQ(b.type(), "CIDRCondition");
  EXPECT_EQ(b.jsonoptions(), R"({"cidr":"10.0.0.0/8"})");  // normalised
  EXPECT_EQ(back.policygroup().policies(0).effect(), ::idm::allow);
}

}  // namespace
}  // namespace tulvo::idm

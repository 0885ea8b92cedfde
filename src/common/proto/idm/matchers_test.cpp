/*
 * Checks the matchers and the time condition parser mostly through tables: each row names a case,
 * fills a fresh query through a callback and states the expected answer. Records are built by
 * small helpers, and their times are counted back from one fixed instant that is also passed as
 * `now`, so results do not depend on the clock. Rows for criteria that should be ignored use
 * records that would fail if the criterion were applied, where such a record exists. The row's
 * name or text is printed on failure.
 */
#include "common/proto/idm/matchers.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tulvo::idm {
namespace {

// Passed as `now` wherever a time condition is judged; the overloads that read the clock would
// make the edge cases unstable.
const rt::Time kNow = rt::FromUnix(1'700'000'000);
constexpr int32_t kDay = 86'400;
// A record time that many seconds before kNow: Ago(kDay) is 1'699'913'600. The cast fits because
// record times are int32 seconds.
int32_t Ago(int32_t seconds) { return static_cast<int32_t>(rt::Unix(kNow)) - seconds; }

// The uuid is derived from the label, so R("x") can be looked up as "r-x" without setting it
// apart.
Role R(const std::string& label) {
  Role r;
  r.set_uuid("r-" + label);
  r.set_label(label);
  return r;
}

TEST(RoleMatcher, PatternsAndFlags) {
  struct Case {
    std::string name;
    // A callback rather than a ready query keeps each row down to the fields it sets.
    std::function<void(RoleSingleQuery&)> query;
    Role role;
    bool want;
  };
  // Has the team flag and an auto-apply entry but no group role flag, so one record serves both
  // the matching and the failing flag rows.
  Role team = R("t");
  team.set_isteam(true);
  team.add_autoapplies("standard");
  // Rows come in pairs around each rule, such as "Doc*" against "documents" and "My Doc". In the
  // Unicode row the letters are two-byte UTF-8, which lowering ASCII alone would leave different.
  // The negated group role row shows a single false criterion turning into a match.
  const Case cases[] = {
      {"no criterion", [](RoleSingleQuery&) {}, R("x"), true},
      {"not alone", [](RoleSingleQuery& q) { q.set_not_(true); }, R("x"), false},
      {"* matches an empty label", [](RoleSingleQuery& q) { q.set_label("*"); }, R(""), true},
      {"Doc* begins, any case", [](RoleSingleQuery& q) { q.set_label("Doc*"); }, R("documents"), true},
      {"Doc* on DOC 1", [](RoleSingleQuery& q) { q.set_label("Doc*"); }, R("DOC 1"), true},
      {"Doc* not inside", [](RoleSingleQuery& q) { q.set_label("Doc*"); }, R("My Doc"), false},
      {"*doc ends", [](RoleSingleQuery& q) { q.set_label("*doc"); }, R("My Doc"), true},
      {"*oc* contains", [](RoleSingleQuery& q) { q.set_label("*oc*"); }, R("DOCS"), true},
      {"**oc** is *oc*", [](RoleSingleQuery& q) { q.set_label("**oc**"); }, R("DOCS"), true},
      {"a star inside is a character", [](RoleSingleQuery& q) { q.set_label("a*b"); }, R("a*b"), true},
      {"a star inside is not a wildcard", [](RoleSingleQuery& q) { q.set_label("a*b"); }, R("axb"), false},
      {"no star is exact", [](RoleSingleQuery& q) { q.set_label("Doc"); }, R("Doc"), true},
      {"no star keeps case", [](RoleSingleQuery& q) { q.set_label("Doc"); }, R("doc"), false},
      {"Unicode lower case", [](RoleSingleQuery& q) { q.set_label("\xc3\x89T\xc3\x89*"); }, R("\xc3\xa9t\xc3\xa9 1"), true},
      {"uuid in list", [](RoleSingleQuery& q) { q.add_uuid("a"), q.add_uuid("r-x"); }, R("x"), true},
      {"uuid not in list", [](RoleSingleQuery& q) { q.add_uuid("a"); }, R("x"), false},
      {"team and auto-applied", [](RoleSingleQuery& q) { q.set_isteam(true), q.set_hasautoapply(true); }, team, true},
      {"not a group role", [](RoleSingleQuery& q) { q.set_isgrouprole(true); }, team, false},
      {"not a group role, negated", [](RoleSingleQuery& q) { q.set_isgrouprole(true), q.set_not_(true); }, team, true},
      {"not auto-applied", [](RoleSingleQuery& q) { q.set_hasautoapply(true); }, R("x"), false},
  };
  for (const Case& c : cases) {
    // A new query per row, so no criterion leaks into the next one.
    RoleSingleQuery q;
    c.query(q);
    EXPECT_EQ(Matches(q, &c.role), c.want) << c.name;
  }
}

TEST(Matchers, RecordsOfAnotherKindNeverMatch) {
  User u;
  Role r;
  // Run with and without `not`: a record of the wrong kind must not become a match by inversion.
  for (bool no : {false, true}) {
    RoleSingleQuery rq;
    rq.set_not_(no);
    UserSingleQuery uq;
    uq.set_not_(no);
    WorkspaceSingleQuery wq;
    wq.set_not_(no);
    ACLSingleQuery aq;
    aq.set_not_(no);
    EXPECT_FALSE(Matches(rq, &u));
    // A dynamic_cast of null gives null, so no record takes the same way out as a wrong one.
    EXPECT_FALSE(Matches(rq, nullptr));
    EXPECT_FALSE(Matches(uq, &r, kNow));
    EXPECT_FALSE(Matches(wq, &u, kNow));
    EXPECT_FALSE(Matches(aq, &u));
    EXPECT_FALSE(Matches(r, &u, kNow));  // a Role is no query
    // The cast forces the overload on a plain Message, which must find the user matcher itself.
    // The query sets no criterion, so the answer is true without `not` and false with it.
    EXPECT_EQ(Matches(static_cast<const google::protobuf::Message&>(uq), &u, kNow), !no);
  }
}

TEST(UserMatcher, Criteria) {
  // The callback runs after the defaults, so a row can replace the uuid or login as well as add to
  // them.
  auto user = [](std::function<void(User&)> f) {
    User u;
    u.set_uuid("u1");
    u.set_login("admin");
    f(u);
    return u;
  };
  // Path and label stay separate arguments because the full path rows depend on where the slash
  // sits.
  auto group = [](const std::string& path, const std::string& label) {
    User u;
    u.set_isgroup(true);
    u.set_grouppath(path);
    u.set_grouplabel(label);
    return u;
  };
  // Shared by the role, attribute and time rows. It has two attributes, so a row can tell whether
  // the profile or the named attribute was consulted.
  User profiled = user([](User& u) {
    (*u.mutable_attributes())["profile"] = "shared";
    (*u.mutable_attributes())["email"] = "a@b";
    u.add_roles()->set_uuid("r1");
    // One day back: inside the two days of ">2d", and too recent for "< 36h".
    u.set_lastconnected(Ago(kDay));
  });
  struct Case {
    std::string name;
    std::function<void(UserSingleQuery&)> query;
    User record;
    bool want;
  };
  // In the profile rows the query also names "email" with a value that differs, yet matches,
  // because HasProfile takes the place of that pair. The "/a" + "b" row fails because joining adds
  // no slash and gives "/ab". The user who never connected passes "<1h" because a time of 0 drops
  // the criterion.
  const Case cases[] = {
      {"login keeps case", [](UserSingleQuery& q) { q.set_login("Admin"); }, user([](User&) {}), false},
      {"login", [](UserSingleQuery& q) { q.set_login("admin"); }, user([](User&) {}), true},
      {"GROUP is not a user", [](UserSingleQuery& q) { q.set_nodetype(::idm::GROUP); }, user([](User&) {}), false},
      {"USER is not a group", [](UserSingleQuery& q) { q.set_nodetype(::idm::USER); }, group("/", "g"), false},
      {"GROUP", [](UserSingleQuery& q) { q.set_nodetype(::idm::GROUP); }, group("/", "g"), true},
      {"UNKNOWN is no criterion", [](UserSingleQuery& q) { q.set_nodetype(::idm::UNKNOWN); }, group("/", "g"), true},
      {"a node type without a name", [](UserSingleQuery& q) { q.set_nodetype(static_cast<::idm::NodeType>(7)); }, group("/", "g"), false},
      {"full path /a/ + b", [](UserSingleQuery& q) { q.set_fullpath("/a/b"); }, group("/a/", "b"), true},
      {"full path /a + /b", [](UserSingleQuery& q) { q.set_fullpath("/a/b"); }, group("/a", "/b"), true},
      {"full path /a + b is /ab", [](UserSingleQuery& q) { q.set_fullpath("/a/b"); }, group("/a", "b"), false},
      {"full path of nothing is empty", [](UserSingleQuery& q) { q.set_fullpath("*"); }, group("", ""), true},
      {"group path pattern", [](UserSingleQuery& q) { q.set_grouppath("/A*"); }, group("/a/b", "c"), true},
      {"has role", [](UserSingleQuery& q) { q.set_hasrole("r1"); }, profiled, true},
      {"has no such role", [](UserSingleQuery& q) { q.set_hasrole("r2"); }, profiled, false},
      {"profile stands in for the attribute",
       [](UserSingleQuery& q) { q.set_hasprofile("shared"), q.set_attributename("email"), q.set_attributevalue("x"); }, profiled, true},
      {"profile value differs", [](UserSingleQuery& q) { q.set_hasprofile("admin"); }, profiled, false},
      {"any value of the profile",
       [](UserSingleQuery& q) { q.set_hasprofile("other"), q.set_attributename("email"), q.set_attributeanyvalue(true); }, profiled, true},
      {"attribute value", [](UserSingleQuery& q) { q.set_attributename("email"), q.set_attributevalue("a@b"); }, profiled, true},
      {"attribute missing", [](UserSingleQuery& q) { q.set_attributename("phone"), q.set_attributeanyvalue(true); }, profiled, false},
      {"connected within 2 days", [](UserSingleQuery& q) { q.set_connectedsince(">2d"); }, profiled, true},
      {"connected more than 36h ago", [](UserSingleQuery& q) { q.set_connectedsince("< 36h"); }, profiled, false},
      {"never connected: no time criterion", [](UserSingleQuery& q) { q.set_connectedsince("<1h"); }, user([](User&) {}), true},
      {"password and recursive take no part", [](UserSingleQuery& q) { q.set_password("x"), q.set_recursive(true); }, profiled, true},
  };
  for (const Case& c : cases) {
    UserSingleQuery q;
    c.query(q);
    // A copy taken before matching; the serialized bytes are compared afterwards to show that the
    // query was left as it was.
    const UserSingleQuery before = q;
    EXPECT_EQ(Matches(q, &c.record, kNow), c.want) << c.name;
    EXPECT_EQ(q.SerializeAsString(), before.SerializeAsString()) << c.name;
  }
}

TEST(WorkspaceMatcher, Criteria) {
  // Varies only the attribute text and the time; the rest is fixed for the label, slug, scope and
  // uuid rows.
  auto ws = [](const std::string& attrs, int32_t lastUpdated) {
    Workspace w;
    w.set_uuid("w1");
    w.set_label("Common Files");
    w.set_slug("common-files");
    // Not ANY, so the ANY row passes only if that scope is skipped instead of compared.
    w.set_scope(::idm::ADMIN);
    w.set_attributes(attrs);
    w.set_lastupdated(lastUpdated);
    return w;
  };
  struct Case {
    std::string name;
    std::function<void(WorkspaceSingleQuery&)> query;
    Workspace record;
    bool want;
  };
  // The two rows at exactly 2 days have reference and record time equal, and both strict
  // comparisons fail. "<200000d" is beyond the 106751 days that fit; if it were judged, a change
  // one day old would fail it, so true shows that it was dropped. The same holds for a time of 0
  // with ">2d". In the name-wins row the record has "A" but not "B", so only looking at "B" gives
  // false.
  const Case cases[] = {
      {"changed a day ago, within 2 days", [](WorkspaceSingleQuery& q) { q.set_lastupdated(">2d"); }, ws("", Ago(kDay)), true},
      {"changed 3 days ago, within 2 days", [](WorkspaceSingleQuery& q) { q.set_lastupdated(">2d"); }, ws("", Ago(3 * kDay)), false},
      {"changed a day ago, before 2 days", [](WorkspaceSingleQuery& q) { q.set_lastupdated("<2d"); }, ws("", Ago(kDay)), false},
      {"changed 3 days ago, before 2 days", [](WorkspaceSingleQuery& q) { q.set_lastupdated("<2d"); }, ws("", Ago(3 * kDay)), true},
      {"exactly 2 days: neither >", [](WorkspaceSingleQuery& q) { q.set_lastupdated(">2d"); }, ws("", Ago(2 * kDay)), false},
      {"exactly 2 days: nor <", [](WorkspaceSingleQuery& q) { q.set_lastupdated("<2d"); }, ws("", Ago(2 * kDay)), false},
      {"never changed: not judged", [](WorkspaceSingleQuery& q) { q.set_lastupdated(">2d"); }, ws("", 0), true},
      {"unparsable condition: not judged", [](WorkspaceSingleQuery& q) { q.set_lastupdated(">later"); }, ws("", Ago(3 * kDay)), true},
      {"huge day count: not judged", [](WorkspaceSingleQuery& q) { q.set_lastupdated("<200000d"); }, ws("", Ago(kDay)), true},
      {"has attribute, empty text", [](WorkspaceSingleQuery& q) { q.set_hasattribute("ALLOW_SYNC"); }, ws("", 0), false},
      {"has attribute, {}", [](WorkspaceSingleQuery& q) { q.set_hasattribute("ALLOW_SYNC"); }, ws("{}", 0), false},
      {"has attribute, any value", [](WorkspaceSingleQuery& q) { q.set_hasattribute("ALLOW_SYNC"); }, ws(R"({"ALLOW_SYNC":true})", 0), true},
      {"attribute value: boolean is no string",
       [](WorkspaceSingleQuery& q) { q.set_attributename("ALLOW_SYNC"), q.set_attributevalue("true"); }, ws(R"({"ALLOW_SYNC":true})", 0), false},
      {"attribute value: string",
       [](WorkspaceSingleQuery& q) { q.set_attributename("ALLOW_SYNC"), q.set_attributevalue("true"); }, ws(R"({"ALLOW_SYNC":"true"})", 0), true},
      {"attribute name wins over has",
       [](WorkspaceSingleQuery& q) { q.set_hasattribute("A"), q.set_attributename("B"), q.set_attributevalue("1"); }, ws(R"({"A":"1"})", 0), false},
      {"not JSON", [](WorkspaceSingleQuery& q) { q.set_hasattribute("A"); }, ws("{A", 0), false},
      {"label and slug patterns", [](WorkspaceSingleQuery& q) { q.set_label("common*"), q.set_slug("*files"); }, ws("", 0), true},
      {"scope", [](WorkspaceSingleQuery& q) { q.set_scope(::idm::ROOM); }, ws("", 0), false},
      {"scope ANY is no criterion", [](WorkspaceSingleQuery& q) { q.set_scope(::idm::ANY); }, ws("", 0), true},
      {"uuid exact", [](WorkspaceSingleQuery& q) { q.set_uuid("W1"); }, ws("", 0), false},
  };
  for (const Case& c : cases) {
    WorkspaceSingleQuery q;
    c.query(q);
    EXPECT_EQ(Matches(q, &c.record, kNow), c.want) << c.name;
  }
}

TEST(ACLMatcher, Actions) {
  // With an empty name the action is not created at all, which gives the record without an action
  // used below.
  auto acl = [](const std::string& name, const std::string& value) {
    ACL a;
    a.set_roleid("r");
    if (!name.empty()) {
      a.mutable_action()->set_name(name);
      a.mutable_action()->set_value(value);
    }
    return a;
  };
  // Two alternatives: "read" with no value asked, and "write" only with the value "1".
  ACLSingleQuery readOrWrite1;
  readOrWrite1.add_actions()->set_name("read");
  auto* w = readOrWrite1.add_actions();
  w->set_name("write");
  w->set_value("1");
  ACLSingleQuery anyWrite;
  anyWrite.add_actions()->set_name("write");
  // A star alone accepts every value, unlike "1" above, which must be equal.
  anyWrite.mutable_actions(0)->set_value("*");
  anyWrite.add_roleids("r");
  // Differs from anyWrite in the role only, so its failure comes from the role list and not from
  // the action.
  ACLSingleQuery otherRole = anyWrite;
  otherRole.set_roleids(0, "q");

  // acl() returns a temporary, whose address cannot be taken directly. The cast to a const
  // reference makes that possible, and the temporary lives until the whole expression is done.
  EXPECT_TRUE(Matches(readOrWrite1, &static_cast<const ACL&>(acl("read", "anything"))));
  EXPECT_TRUE(Matches(readOrWrite1, &static_cast<const ACL&>(acl("write", "1"))));
  EXPECT_FALSE(Matches(readOrWrite1, &static_cast<const ACL&>(acl("write", "0"))));
  // The absent action reads as an empty name, which equals neither "read" nor "write".
  EXPECT_FALSE(Matches(readOrWrite1, &static_cast<const ACL&>(acl("", ""))));
  EXPECT_TRUE(Matches(anyWrite, &static_cast<const ACL&>(acl("write", "0"))));
  // The action matches here; the role "r" is not in the list {"q"}, and AND makes the whole query
  // fail.
  EXPECT_FALSE(Matches(otherRole, &static_cast<const ACL&>(acl("write", "0"))));
}

TEST(TimeConditions, Parse) {
  struct Case {
    std::string text;
    // Expected on failing rows too: true wherever the text begins with ">", since the sign is read
    // before the rest.
    bool lt;
    rt::Duration d;
    std::string err;  // a part of the error's text; "" for none
  };
  // The rows at 106751 and 106752 days sit on both sides of what int64 nanoseconds hold, and the
  // negative one checks the lower end. ">-1d" is valid and gives a negative span, which puts the
  // reference after `now`. ">soon" does not end in "d" and reaches the duration parser, while
  // ">xd" fails as a day count.
  const Case cases[] = {
      {">2d", true, std::chrono::hours(48), ""},
      {"< 36h", false, std::chrono::hours(36), ""},
      {"> 1d", true, std::chrono::hours(24), ""},
      {">1h30m", true, std::chrono::minutes(90), ""},
      {"<0", false, rt::Duration(0), ""},
      {">-1d", true, -std::chrono::hours(24), ""},
      {"=2d", false, rt::Duration(0), "please start with < or > character"},
      {"", false, rt::Duration(0), "please start with < or > character"},
      {">soon", true, rt::Duration(0), "invalid duration"},
      {">xd", true, rt::Duration(0), "invalid syntax"},
      {">106751d", true, std::chrono::hours(24) * 106751, ""},
      {">106752d", true, rt::Duration(0), "out of range"},
      {">-106752d", true, rt::Duration(0), "out of range"},
  };
  for (const Case& c : cases) {
    WorkspaceSingleQuery q;
    q.set_lastupdated(c.text);
    // Goes through the workspace wrapper, so its choice of field is tested along with the parser.
    TimeCondition tc = ParseLastUpdated(q);
    EXPECT_EQ(tc.lt, c.lt) << c.text;
    // Failing rows expect zero here: no partly parsed span may be left behind with the error.
    EXPECT_EQ(tc.d, c.d) << c.text;
    if (c.err.empty()) {
      EXPECT_TRUE(tc.e.ok()) << c.text << ": " << tc.e.Message();
    } else {
      // Only a part of the message is compared, so wording around it may change.
      EXPECT_NE(tc.e.Message().find(c.err), std::string::npos) << c.text << ": " << tc.e.Message();
    }
  }
  // The user wrapper reads another field; one value is enough, as the parsing behind it is the
  // same.
  UserSingleQuery u;
  u.set_connectedsince(">2d");
  EXPECT_EQ(ParseLastConnected(u).d, std::chrono::hours(48));
}

}  // namespace
}  // namespace tulvo::idm

/*
 * Decides whether an identity record meets a single query. Each typed overload casts the record
 * down, gives up on another kind, then collects one bool per criterion that applies and hands them
 * to reduce(). A criterion that is unset or cannot be judged gets no entry, so it cannot sway the
 * result. Time texts pass through ParseTimeCondition and then timeCriterion, measured from the
 * caller's `now`. The overload on a plain Message only picks the typed one by the query's dynamic
 * type.
 */
#include "common/proto/idm/matchers.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rt/path.h"
#include "rt/text.h"

namespace tulvo::idm {

namespace {

// Both flags are read before the stars are stripped. A lone "*" sets both and leaves an empty
// text, which is found in every string, even an empty one.
bool compareStrings(std::string_view ref, std::string_view search) {
  const bool left = search.starts_with('*');
  const bool right = search.ends_with('*');
  while (search.starts_with('*')) search.remove_prefix(1);
  while (search.ends_with('*')) search.remove_suffix(1);
  if (!left && !right) return ref == search;
  const std::string r = rt::ToLowerUnicode(ref);
  const std::string s = rt::ToLowerUnicode(search);
  if (left && right) return r.find(s) != std::string::npos;
  if (right) return r.starts_with(s);
  return r.ends_with(s);
}

// Exact and with case. Callers ask only when the list has entries, since an empty list would match
// nothing.
template <class List>
bool sliceContains(const List& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// All criteria together, then `not`.
bool reduce(const std::vector<bool>& criteria, bool negate) {
  // all_of over no entries is true, so an empty query matches and, with `not`, does not. `not`
  // turns the whole conjunction: {true, false} negated is true.
  const bool all = std::all_of(criteria.begin(), criteria.end(), [](bool b) { return b; });
  return negate ? !all : all;
}

// The record's time (Unix seconds) against (now - d), in 128 bits: a span
// near the ends of the nanosecond range cannot wrap around.
bool timeCriterion(const TimeCondition& c, int32_t recordSeconds, rt::Time now) {
  // With now at 1'700'000'000 s and d two days (172'800 s), the reference is 1'699'827'200 s. A
  // record from 1'699'913'600 s lies after it and meets ">2d".
  const __int128 reference = static_cast<__int128>(rt::UnixNano(now)) - c.d.count();
  const __int128 t = static_cast<__int128>(recordSeconds) * 1'000'000'000;
  return c.lt ? reference < t : reference > t;
}

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool workspaceAttribute(const WorkspaceSingleQuery& q, const Workspace& w) {
  // Broken or empty text gives a discarded value instead of an exception, and the object check
  // below turns that into no match.
  const nlohmann::json attrs = nlohmann::json::parse(w.attributes(), nullptr, /*allow_exceptions=*/false);
  if (!attrs.is_object()) return false;
  if (!q.attributename().empty()) {
    auto it = attrs.find(q.attributename());
    // The type is tested first because get_ref throws on another type; a boolean true therefore
    // does not equal the text "true".
    return it != attrs.end() && it->is_string() && it->get_ref<const std::string&>() == q.attributevalue();
  }
  return attrs.contains(q.hasattribute());
}

}  // namespace

// Failures come back in `e` with d still zero, so callers must test e.ok() before using d.
TimeCondition ParseTimeCondition(std::string_view text) {
  TimeCondition c;
  if (text.empty() || (text.front() != '<' && text.front() != '>')) {
    c.e = rt::Errorf("please start with < or > character");
    return c;
  }
  // Set before the rest is parsed, so it holds even when an error follows. The name fits the test
  // in timeCriterion: reference < record time.
  c.lt = text.front() == '>';
  std::string_view rest = trimSpace(text.substr(1));
  if (rest.ends_with('d')) {
    while (rest.starts_with('d')) rest.remove_prefix(1);
    while (rest.ends_with('d')) rest.remove_suffix(1);
    // from_chars accepts no leading "+", so it is dropped here, while `rest` keeps it for the
    // error text.
    std::string_view digits = rest;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The number must use up the whole text: "1d2d" is stripped to "1d2", stops at the inner "d"
    // and fails. The last test refuses "+-1", which dropping the plus would let through.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || (digits.front() == '-' && rest.starts_with('+'))) {
      c.e = rt::Errorf("strconv.ParseInt: parsing {}: {}", rt::Quote(rest), ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
      return c;
    }
    constexpr int64_t kDay = int64_t{86'400} * 1'000'000'000;
    // Checked by division before multiplying, so the product cannot overflow: 106751 days fit,
    // 106752 do not.
    if (n > std::numeric_limits<int64_t>::max() / kDay || n < std::numeric_limits<int64_t>::min() / kDay) {
      c.e = rt::Errorf("day count {} out of range", n);
      return c;
    }
    c.d = rt::Duration(n * kDay);
    return c;
  }
  auto d = rt::ParseDurationOrError(rest);
  if (!d) {
    c.e = d.error();
    return c;
  }
  c.d = *d;
  return c;
}

bool Matches(const RoleSingleQuery& q, const google::protobuf::Message* idmObject) {
  const auto* r = dynamic_cast<const Role*>(idmObject);
  if (!r) return false;
  std::vector<bool> c;
  if (q.uuid_size() > 0) c.push_back(sliceContains(q.uuid(), r->uuid()));
  if (!q.label().empty()) c.push_back(compareStrings(r->label(), q.label()));
  // A flag counts only when true; false means not asked. Roles without a flag are reached through
  // `not`, which also inverts the other criteria.
  if (q.hasautoapply()) c.push_back(r->autoapplies_size() > 0);
  if (q.isteam()) c.push_back(r->isteam());
  if (q.isgrouprole()) c.push_back(r->grouprole());
  if (q.isuserrole()) c.push_back(r->userrole());
  return reduce(c, q.not_());
}

bool Matches(const UserSingleQuery& q, const google::protobuf::Message* idmObject, rt::Time now) {
  const auto* u = dynamic_cast<const User*>(idmObject);
  if (!u) return false;
  std::vector<bool> c;
  if (!q.uuid().empty()) c.push_back(u->uuid() == q.uuid());
  if (!q.login().empty()) c.push_back(u->login() == q.login());
  if (q.nodetype() != ::idm::UNKNOWN) {
    // A node type other than USER or GROUP, such as 7, matches neither users nor groups.
    c.push_back(q.nodetype() == ::idm::USER ? !u->isgroup() : q.nodetype() == ::idm::GROUP && u->isgroup());
  }
  if (!q.grouppath().empty()) c.push_back(compareStrings(u->grouppath(), q.grouppath()));
  if (!q.fullpath().empty()) {
    // The parts are joined without a separator: "/a/" and "b" give "/a/b", but "/a" and "b" give
    // "/ab". An empty result skips Clean and stays empty.
    const std::string joined = u->grouppath() + u->grouplabel();
    c.push_back(compareStrings(joined.empty() ? "" : rt::path::Clean(joined), q.fullpath()));
  }
  if (!q.hasrole().empty()) {
    c.push_back(std::any_of(u->roles().begin(), u->roles().end(), [&](const Role& r) { return r.uuid() == q.hasrole(); }));
  }
  if (!q.connectedsince().empty() && u->lastconnected() > 0) {
    // A condition that does not parse is dropped, so it does not exclude the user.
    if (TimeCondition tc = ParseLastConnected(q); tc.e.ok()) c.push_back(timeCriterion(tc, u->lastconnected(), now));
  }
  const bool profile = !q.hasprofile().empty();
  // The conditional yields a temporary string here, kept alive by the reference; `value` below
  // refers straight into the query.
  const std::string& name = profile ? std::string("profile") : q.attributename();
  const std::string& value = profile ? q.hasprofile() : q.attributevalue();
  if (!name.empty()) {
    auto it = u->attributes().find(name);
    c.push_back(it != u->attributes().end() && (q.attributeanyvalue() || it->second == value));
  }
  return reduce(c, q.not_());
}

bool Matches(const WorkspaceSingleQuery& q, const google::protobuf::Message* idmObject, rt::Time now) {
  const auto* w = dynamic_cast<const Workspace*>(idmObject);
  if (!w) return false;
  std::vector<bool> c;
  if (!q.uuid().empty()) c.push_back(w->uuid() == q.uuid());
  if (!q.label().empty()) c.push_back(compareStrings(w->label(), q.label()));
  if (!q.slug().empty()) c.push_back(compareStrings(w->slug(), q.slug()));
  if (!q.description().empty()) c.push_back(compareStrings(w->description(), q.description()));
  if (q.scope() != ::idm::ANY) c.push_back(w->scope() == q.scope());
  // Both ways of asking share one entry. An attribute name without a value is no criterion by
  // itself.
  if (!q.hasattribute().empty() || (!q.attributename().empty() && !q.attributevalue().empty())) c.push_back(workspaceAttribute(q, *w));
  if (!q.lastupdated().empty() && w->lastupdated() > 0) {
    if (TimeCondition tc = ParseLastUpdated(q); tc.e.ok()) c.push_back(timeCriterion(tc, w->lastupdated(), now));
  }
  return reduce(c, q.not_());
}

bool Matches(const ACLSingleQuery& q, const google::protobuf::Message* idmObject) {
  const auto* a = dynamic_cast<const ACL*>(idmObject);
  if (!a) return false;
  std::vector<bool> c;
  if (q.workspaceids_size() > 0) c.push_back(sliceContains(q.workspaceids(), a->workspaceid()));
  if (q.roleids_size() > 0) c.push_back(sliceContains(q.roleids(), a->roleid()));
  if (q.nodeids_size() > 0) c.push_back(sliceContains(q.nodeids(), a->nodeid()));
  if (q.actions_size() > 0) {
    const ACLAction& have = a->action();  // an absent action reads as empty name and value
    // One listed action is enough. The name must be equal with case; an empty wanted value accepts
    // whatever value the ACL has.
    c.push_back(std::any_of(q.actions().begin(), q.actions().end(), [&](const ACLAction& want) {
      return have.name() == want.name() && (want.value().empty() || compareStrings(have.value(), want.value()));
    }));
  }
  return reduce(c, q.not_());
}

bool Matches(const google::protobuf::Message& query, const google::protobuf::Message* idmObject, rt::Time now) {
  // *q has the exact query type here, so overload resolution takes the typed function and this one
  // does not call itself.
  if (const auto* q = dynamic_cast<const RoleSingleQuery*>(&query)) return Matches(*q, idmObject);
  if (const auto* q = dynamic_cast<const UserSingleQuery*>(&query)) return Matches(*q, idmObject, now);
  if (const auto* q = dynamic_cast<const WorkspaceSingleQuery*>(&query)) return Matches(*q, idmObject, now);
  if (const auto* q = dynamic_cast<const ACLSingleQuery*>(&query)) return Matches(*q, idmObject);
  return false;
}

}  // namespace tulvo::idm

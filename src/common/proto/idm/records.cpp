/*
 * Gives identity records their forms for output: structured log fields, copies with private data
 * removed, and the JSON of policy conditions. Zap() wraps a copy of a record in a log field whose
 * callback runs the matching MarshalLogObject, and the helpers at the top turn lists and maps into
 * JSON with a stable key order. WithPublicData works on its own copy. The two policy condition
 * functions are inverse directions of one codec, which takes effect for plainjson after
 * RegisterJSONCodecs has been called.
 */
#include "common/proto/idm/records.h"

#include <map>

#include <nlohmann/json.hpp>

#include "common/proto/plainjson/gojson.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/proto/runtime/message.h"

namespace tulvo::idm {

namespace {

using ojson = nlohmann::ordered_json;

// An empty list gives [], not null, because the array is created before the loop.
template <class List>
ojson strings(const List& l) {
  ojson a = ojson::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

template <class List>
ojson records(const List& l) {
  ojson a = ojson::array();
  for (const auto& m : l) a.push_back(plainjson::ToPlainJSON(m));
  return a;
}

// Keys in byte order: the generated maps keep none.
ojson stringMap(const google::protobuf::Map<std::string, std::string>& m) {
  // ojson keeps insertion order, so inserting from a sorted map fixes the output: "b", "a" goes
  // out as "a", "b".
  const std::map<std::string, std::string> sorted(m.begin(), m.end());
  ojson o = ojson::object();
  for (const auto& [k, v] : sorted) o[k] = v;
  return o;
}

template <class V>
ojson recordMap(const google::protobuf::Map<std::string, V>& m) {
  // Sorts pointers instead of copying the records; they stay valid because m is not changed during
  // the call.
  std::map<std::string, const V*> sorted;
  for (const auto& [k, v] : m) sorted.emplace(k, &v);
  ojson o = ojson::object();
  for (const auto& [k, v] : sorted) o[k] = plainjson::ToPlainJSON(*v);
  return o;
}

// The field may be encoded after the caller has changed or freed the record, so the callback owns
// a copy, shared between copies of the callback. A null record stays null and is encoded as an
// object without keys.
template <class T>
log::Field object(std::string key, const T* r) {
  std::shared_ptr<const T> copy = r ? std::make_shared<const T>(*r) : nullptr;
  return log::Object(std::move(key), [copy](log::ObjectEncoder& enc) { MarshalLogObject(copy.get(), enc); });
}

// Numbers as doubles, as a reader into untyped values takes them.
void toDoubles(nlohmann::json& j) {
  // 3 becomes 3.0, and integers beyond 2^53 may lose their last digits: 9007199254740993 becomes
  // 9007199254740992.
  if (j.is_number_integer() || j.is_number_unsigned()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    for (auto& v : j) toDoubles(v);
  }
}

}  // namespace

// As in the other overloads, null writes nothing. The key texts are what readers of the log search
// for, so renaming one changes the output.
void MarshalLogObject(const Role* r, log::ObjectEncoder& enc) {
  if (!r) return;
  enc.AddString("Uuid", r->uuid());
  enc.AddString("Label", r->label());
  enc.AddBool("IsTeam", r->isteam());
  enc.AddBool("GroupRole", r->grouprole());
  enc.AddBool("UserRole", r->userrole());
  enc.AddBool("ForceOverride", r->forceoverride());
  enc.AddTime("LastUpdated", rt::FromUnix(r->lastupdated()));
  enc.AddBool("PoliciesContextEditable", r->policiescontexteditable());
  enc.AddReflected("AutoApplies", strings(r->autoapplies()));
  enc.AddReflected("Policies", records(r->policies()));
}

// Neither password is written. A field added to User reaches the log only when it is added here.
void MarshalLogObject(const User* u, log::ObjectEncoder& enc) {
  if (!u) return;
  enc.AddString("Uuid", u->uuid());
  enc.AddString("Login", u->login());
  enc.AddString("GroupPath", u->grouppath());
  enc.AddString("GroupLabel", u->grouplabel());
  enc.AddBool("IsGroup", u->isgroup());
  enc.AddReflected("Attributes", stringMap(u->attributes()));
  enc.AddBool("PoliciesContextEditable", u->policiescontexteditable());
  enc.AddReflected("Roles", records(u->roles()));
  enc.AddReflected("Policies", records(u->policies()));
}

void MarshalLogObject(const Workspace* w, log::ObjectEncoder& enc) {
  if (!w) return;
  enc.AddString("UUID", w->uuid());
  enc.AddString("Label", w->label());
  enc.AddString("Description", w->description());
  enc.AddString("Slug", w->slug());
  enc.AddString("Scope", runtime::String(w->scope()));
  enc.AddTime("LastUpdated", rt::FromUnix(w->lastupdated()));
  // This is already JSON text and goes out as one string, not as a nested object.
  enc.AddString("Attributes", w->attributes());
  enc.AddBool("PoliciesContextEditable", w->policiescontexteditable());
  // Root lists appear only when they have entries, whereas Policies is written even when empty.
  if (w->rootuuids_size() > 0) enc.AddReflected("RootUUIDs", strings(w->rootuuids()));
  if (!w->rootnodes().empty()) enc.AddReflected("RootNodes", recordMap(w->rootnodes()));
  enc.AddReflected("Policies", records(w->policies()));
}

void MarshalLogObject(const ACL* a, log::ObjectEncoder& enc) {
  if (!a) return;
  enc.AddString("ID", a->id());
  enc.AddString("NodeID", a->nodeid());
  enc.AddString("WorkspaceID", a->workspaceid());
  enc.AddString("RoleID", a->roleid());
  // has_action() tells an absent action from an empty one: absent gives an "Action" object without
  // keys, empty gives Name and Value as empty texts.
  const ACLAction* action = a->has_action() ? &a->action() : nullptr;
  enc.AddObject("Action", [action](log::ObjectEncoder& e) { MarshalLogObject(action, e); });
}

void MarshalLogObject(const ACLAction* a, log::ObjectEncoder& enc) {
  if (!a) return;
  enc.AddString("Name", a->name());
  enc.AddString("Value", a->value());
}

void MarshalLogObject(const Policy* p, log::ObjectEncoder& enc) {
  if (!p) return;
  enc.AddString("Id", p->id());
  enc.AddString("Description", p->description());
  enc.AddReflected("Resources", strings(p->resources()));
  enc.AddReflected("Actions", strings(p->actions()));
  enc.AddReflected("Subjects", strings(p->subjects()));
  enc.AddReflected("Conditions", recordMap(p->conditions()));
}

void MarshalLogObject(const PolicyGroup* g, log::ObjectEncoder& enc) {
  if (!g) return;
  enc.AddString("Uuid", g->uuid());
  enc.AddString("Name", g->name());
  enc.AddString("Description", g->description());
  enc.AddString("OwnerUuid", g->owneruuid());
  enc.AddString("ResourceGroup", runtime::String(g->resourcegroup()));
  enc.AddReflected("Policies", records(g->policies()));
  enc.AddTime("LastUpdated", rt::FromUnix(g->lastupdated()));
}

log::Field Zap(const Role* r) { return object("Role", r); }
// The short fields keep their key for a null record and carry an empty text.
log::Field ZapUuid(const Role* r) { return log::String("RoleUuid", r ? r->uuid() : ""); }
log::Field Zap(const User* u) { return object("User", u); }
log::Field ZapUuid(const User* u) { return log::String("UserUuid", u ? u->uuid() : ""); }
log::Field ZapLogin(const User* u) { return log::String("UserName", u ? u->login() : ""); }
log::Field Zap(const Workspace* w) { return object("Workspace", w); }
log::Field ZapUuid(const Workspace* w) { return log::String("WorkspaceUuid", w ? w->uuid() : ""); }
log::Field Zap(const ACL* a) { return object("Acl", a); }
log::Field ZapId(const ACL* a) { return log::String("AclId", a ? a->id() : ""); }
log::Field Zap(const Policy* p) { return object("Policy", p); }
log::Field ZapId(const Policy* p) { return log::String("PolicyId", p ? p->id() : ""); }
log::Field Zap(const PolicyGroup* g) { return object("PolicyGroup", g); }
log::Field ZapUuid(const PolicyGroup* g) { return log::String("PolicyGroupUuid", g ? g->uuid() : ""); }

// The flag is stored in the copy and also decides how much is kept: true leaves the attributes
// that pass the prefix test, false cuts them to four known keys.
User WithPublicData(const User& u, bool policiesContextEditable) {
  User c = u;
  c.set_policiescontexteditable(policiesContextEditable);
  c.clear_password();
  c.clear_oldpassword();
  auto& attrs = *c.mutable_attributes();
  for (auto it = attrs.begin(); it != attrs.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = std::string_view(it->first).starts_with("dovra:") ? attrs.erase(it) : std::next(it);
  }
  if (policiesContextEditable) return c;
  // Must come before the loop below, which would drop "email" unseen. {email: "a@b", phone: "1",
  // avatar: "x"} becomes {avatar: "x", hasEmail: "true"}.
  if (attrs.erase("email") > 0) attrs["hasEmail"] = "true";
  for (auto it = attrs.begin(); it != attrs.end();) {
    const std::string& k = it->first;
    const bool keep = k == "displayName" || k == "avatar" || k == "profile" || k == "hasEmail";
    it = keep ? std::next(it) : attrs.erase(it);
  }
  return c;
}

// Options go out twice, parsed and as their original text. Type "T" with options {"a":1} gives
// {"jsonOptions":"{\"a\":1}","options":{"a":1},"type":"T"}.
std::string MarshalJSONPB(const PolicyCondition& c) {
  nlohmann::json out = nlohmann::json::object();  // keys in byte order
  out["type"] = c.type();
  if (!c.jsonoptions().empty()) {
    nlohmann::json parsed = nlohmann::json::parse(c.jsonoptions(), nullptr, /*allow_exceptions=*/false);
    // Text that is broken or not an object, such as [1], gives null here, while jsonOptions still
    // carries it unchanged.
    out["options"] = parsed.is_object() ? parsed : nlohmann::json(nullptr);
    out["jsonOptions"] = c.jsonoptions();
  }
  auto text = plainjson::GoMarshal(out);
  // A parsed object holds only finite numbers, the one thing Go's writer
  // refuses; should that ever change, the options go out as null.
  if (!text) {
    out["options"] = nullptr;
    text = plainjson::GoMarshal(out);
  }
  return text ? *text : std::string("{}");
}

// c is written only after every check has passed, so an error leaves it as it was.
rt::Error UnmarshalJSONPB(std::string_view text, PolicyCondition* c) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return rt::Errorf("policy condition: invalid JSON");
  if (!j.is_object()) return rt::Errorf("policy condition: JSON object expected");
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return rt::Errorf("policy condition: \"type\" must be a string");
  std::string options;
  // "options" wins when both keys are present. It is written out anew, so spacing and key order of
  // the input are not kept.
  if (auto o = j.find("options"); o != j.end()) {
    nlohmann::json v = *o;
    toDoubles(v);
    auto written = plainjson::GoMarshal(v);
    if (!written) return written.error();
    options = std::move(*written);
  } else if (auto s = j.find("jsonOptions"); s != j.end()) {
    // Reached only without "options"; the text is stored as it stands and not parsed. With neither
    // key the options become empty.
    if (!s->is_string()) return rt::Errorf("policy condition: \"jsonOptions\" must be a string");
    options = s->get<std::string>();
  }
  c->set_type(type->get<std::string>());
  c->set_jsonoptions(std::move(options));
  return {};
}

void RegisterJSONCodecs() {
  // The casts in both callbacks are unchecked, so this pair may be registered under
  // PolicyCondition's descriptor only.
  plainjson::RegisterJSONCodec(PolicyCondition::descriptor(),
                               {[](const google::protobuf::Message& m) -> rt::Result<std::string> {
                                  return MarshalJSONPB(static_cast<const PolicyCondition&>(m));
                                },
                                [](std::string_view json, google::protobuf::Message* m) {
                                  return UnmarshalJSONPB(json, static_cast<PolicyCondition*>(m));
                                }});
}

}  // namespace tulvo::idm

/*
 * Turns websocket frames into typed messages and messages back into JSON text. MessageFromData
 * parses the envelope, stores the content as a generic value and then swaps in a record when the
 * type word and the shape of the content allow it. Message::Bytes goes the other way through the
 * ToJson overloads. The FromJson helpers stop at their first error and log nothing themselves;
 * MessageFromData decides what to do with it. Records are written through ordered_json, so keys
 * leave in the order in which the code sets them.
 */
#include "tulvo-sync/common/messages.h"


#include "common/log/log.h"
#include "rt/jsonfield.h"
#include "tulvo-sync/common/version.h"

namespace tulvo::agent::common {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

using rt::jsonfield::Member;

// For a value that is wrong as a whole, such as a list in place of a record; FieldError is for one
// member inside it.
rt::Error RecordError(std::string_view record, const json& got) {
  return rt::Errorf("json: cannot unmarshal {} into value of type {}", got.type_name(), record);
}

rt::Error FieldError(std::string_view record, std::string_view field, std::string_view want, const json& got) {
  return rt::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", got.type_name(), record, field, want);
}

// When Member finds nothing, out is left as it was, so a missing field is no error and the
// record's default stands.
rt::Error GetString(const json& obj, std::string_view record, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return FieldError(record, key, "string", *v);
  out = v->get<std::string>();
  return {};
}

// Follows GetString's rule for missing fields. Only a JSON boolean fits: 1 or "true" gives an
// error and is not converted.
rt::Error GetBool(const json& obj, std::string_view record, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return FieldError(record, key, "bool", *v);
  out = v->get<bool>();
  return {};
}

// A record decodes from an object; null gives the empty record.
rt::Error ExpectRecord(const json& j, std::string_view record) {
  if (j.is_null() || j.is_object()) return {};
  return RecordError(record, j);
}

rt::Result<CmdContent> CmdContentFromJson(const json& j) {
  TULVO_RETURN_IF_ERROR(ExpectRecord(j, "CmdContent"));
  CmdContent c;
  // Returned before any lookup, so Member is only called on an object.
  if (j.is_null()) return c;
  rt::Error err;
  // The chain stops at the first failing field, so err holds that field's error and the partly
  // filled record is dropped.
  if (!(err = GetString(j, "CmdContent", "UUID", c.UUID)).ok() || !(err = GetString(j, "CmdContent", "Cmd", c.Cmd)).ok()) {
    return rt::Unexpected(err);
  }
  return c;
}

rt::Result<ConfigContent> ConfigContentFromJson(const json& j) {
  TULVO_RETURN_IF_ERROR(ExpectRecord(j, "ConfigContent"));
  ConfigContent c;
  if (j.is_null()) return c;
  TULVO_RETURN_IF_ERROR(GetString(j, "ConfigContent", "Cmd", c.Cmd));
  // An error in either nested record fails the whole content, so the receiver never gets a change
  // with only some of its parts decoded.
  if (const json* t = Member(j, "Task")) {
    auto task = config::TaskFromJson(*t);
    if (!task) return rt::Unexpected(task.error());
    c.Task = std::move(*task);
  }
  if (const json* a = Member(j, "Authority")) {
    auto auth = config::AuthorityFromJson(*a);
    if (!auth) return rt::Unexpected(auth.error());
    c.Authority = std::move(*auth);
  }
  return c;
}

// Unknown keys are no error, so a status such as {"CheckStatus":"checking"} also decodes here,
// with both flags false. Success alone does not make it a check request; the caller has to look at
// the flags.
rt::Result<UpdateCheckRequest> CheckRequestFromJson(const json& j) {
  TULVO_RETURN_IF_ERROR(ExpectRecord(j, "UpdateCheckRequest"));
  UpdateCheckRequest r;
  if (j.is_null()) return r;
  rt::Error err;
  if (!(err = GetBool(j, "UpdateCheckRequest", "Check", r.Check)).ok() ||
      !(err = GetBool(j, "UpdateCheckRequest", "Version", r.Version)).ok()) {
    return rt::Unexpected(err);
  }
  return r;
}

rt::Result<UpdateApplyRequest> ApplyRequestFromJson(const json& j) {
  TULVO_RETURN_IF_ERROR(ExpectRecord(j, "UpdateApplyRequest"));
  UpdateApplyRequest r;
  if (j.is_null()) return r;
  if (const json* p = Member(j, "Package")) {
    // Any object is accepted, even {}, and kept as it is; the fields inside a package are not
    // checked at this point.
    if (!p->is_object()) return rt::Unexpected(FieldError("UpdateApplyRequest", "Package", "Package", *p));
    r.Package = ojson(*p);
  }
  TULVO_RETURN_IF_ERROR(GetBool(j, "UpdateApplyRequest", "DryRun", r.DryRun));
  return r;
}

// An indent of -1 keeps the text on one line. The replace handler puts U+FFFD in place of invalid
// UTF-8, where the default handler would throw.
std::string Dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

log::ZapLogger Logger() { return log::Logger(rt::Background()); }

}  // namespace

// Filled by position in the field order of UpdateVersion, so the revision comes before the build
// stamp, the reverse of the VersionBanner arguments.
UpdateVersion CurrentVersion() { return UpdateVersion{PackageType, Version, BuildRevision, BuildStamp}; }

// A braced list of pairs that each start with a text becomes a JSON object, not a list of lists.
ojson ToJson(const CmdContent& c) { return ojson{{"UUID", c.UUID}, {"Cmd", c.Cmd}}; }

ojson ToJson(const ConfigContent& c) {
  ojson j = ojson::object();
  j["Cmd"] = c.Cmd;
  // An unset Task or Authority is written as null, so the three keys are present in every
  // ConfigContent.
  j["Task"] = c.Task ? config::ToJson(*c.Task) : ojson(nullptr);
  j["Authority"] = c.Authority ? config::ToJson(*c.Authority) : ojson(nullptr);
  return j;
}

ojson ToJson(const UpdateCheckRequest& r) { return ojson{{"Check", r.Check}, {"Version", r.Version}}; }

ojson ToJson(const UpdateApplyRequest& r) {
  ojson j = ojson::object();
  j["Package"] = r.Package ? *r.Package : ojson(nullptr);
  j["DryRun"] = r.DryRun;
  return j;
}

ojson ToJson(const UpdateCheckStatus& s) {
  ojson j = ojson::object();
  j["CheckStatus"] = s.CheckStatus;
  // An empty list goes out as null, not as [], so a reader has to accept both null and a list
  // here.
  if (s.Binaries.empty()) {
    j["Binaries"] = nullptr;
  } else {
    j["Binaries"] = ojson(s.Binaries);
  }
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

ojson ToJson(const UpdateApplyStatus& s) {
  ojson j = ojson::object();
  j["ApplyStatus"] = s.ApplyStatus;
  j["Package"] = s.Package ? *s.Package : ojson(nullptr);
  // The shortest text of the 32-bit value (0.1, not 0.10000000149011612).
  j["Progress"] = std::stod(fmt::format("{}", s.Progress));
  j["Error"] = s.Error;
  return j;
}

ojson ToJson(const UpdateVersion& v) {
  return ojson{{"PackageName", v.PackageName}, {"Version", v.Version}, {"Revision", v.Revision}, {"BuildStamp", v.BuildStamp}};
}

ojson ToJson(const UpdateMessage& m) {
  // Each alternative needs its own ToJson overload: a record without one would convert back to
  // UpdateMessage and call this function again without end.
  return std::visit([](const auto& record) { return ToJson(record); }, m);
}

Message NewMessage(std::string_view type, ojson content) { return Message{std::string(type), std::move(content)}; }

std::string Message::Bytes() const {
  try {
    ojson env = ojson::object();
    env["Type"] = Type;
    env["Content"] = std::visit(
        [](const auto& c) -> ojson {
          using T = std::decay_t<decltype(c)>;
          // The generic value already is JSON and passes through unchanged; the other alternatives
          // are converted by their overload.
          if constexpr (std::is_same_v<T, ojson>) {
            return c;
          } else {
            return ToJson(c);
          }
        },
        Content);
    return Dump(env);
  } catch (const std::exception& e) {
    Logger().Info(std::string("CANNOT JSON-ENCODE MESSAGE!") + e.what());
    return {};
  }
}

Message MessageFromData(std::string_view data) {
  json j;
  try {
    j = json::parse(data);
  } catch (const json::exception& e) {
    // The parser's text becomes the content, so an empty or cut-off frame still gives the caller a
    // message to handle.
    return NewMessage(MsgError, e.what());
  }
  Message m;
  // A frame that is just null passes as a message with an empty Type and null Content, which
  // matches no branch below.
  if (!j.is_null()) {
    if (!j.is_object()) return NewMessage(MsgError, RecordError("Message", j).Message());
    if (const json* t = Member(j, "Type")) {
      if (!t->is_string()) return NewMessage(MsgError, FieldError("Message", "Type", "string", *t).Message());
      m.Type = t->get<std::string>();
    }
    if (const json* c = Member(j, "Content")) m.Content = ojson(*c);
  }
  // Only the generic alternative can be held up to here, so this get cannot throw. The reference
  // points into m.Content and is invalid once a record is assigned there, so every branch must
  // finish with it before assigning.
  const ojson& generic = std::get<ojson>(m.Content);

  // The typed records, or the generic value with an error line.
  auto decode = [&](auto parse, std::string_view record) {
    // The parser works on a converted copy, so generic stays intact and a failed decode can still
    // log it.
    auto parsed = parse(json(generic));
    if (parsed) {
      m.Content = std::move(*parsed);
    } else {
      Logger().Error(fmt::format("Cannot unmarshal {}: {}:{}", record, parsed.error().Message(), Dump(generic)));
    }
  };

  if (m.Type == MsgCmd) {
    decode(CmdContentFromJson, "CmdContent");
  } else if (m.Type == MsgConfig) {
    decode(ConfigContentFromJson, "ConfigContent");
  } else if (m.Type == MsgState) {
    decode([](const json& v) { return ConcreteSyncStateFromJson(v); }, "ConcreteSyncState");
  } else if (m.Type == MsgUpdate) {
    // One copy serves both attempts. Their errors are not logged as errors, because a status
    // fitting neither request is an expected case.
    json content(generic);
    // A check request first, then an apply request; statuses coming back
    // from the agent are neither and stay generic.
    if (auto check = CheckRequestFromJson(content); check && (check->Check || check->Version)) {
      // The flags win over a package: {"Check":true,"Package":{}} becomes a check request and the
      // package is dropped.
      m.Content = *check;
    } else if (auto apply = ApplyRequestFromJson(content); apply && apply->Package) {
      m.Content = std::move(*apply);
    } else {
      Logger().Debug("Ignoring Update Message (probably a response):" + Dump(generic));
    }
  } else if (m.Type == MsgService) {
    // Only checked here: the receiver runs the word (decoding a frame must
    // never act on the system).
    if (!generic.is_string() || !AllowedServiceCmd(generic.get<std::string>())) {
      // The message is returned all the same, with its type and content, so a receiver has to test
      // the word with AllowedServiceCmd before running it.
      Logger().Error("Could not recognize service command!");
    }
  }
  return m;
}

// Compared byte for byte, so "Restart" or a word with a trailing space does not pass.
bool AllowedServiceCmd(std::string_view cmd) {
  return cmd == "start" || cmd == "stop" || cmd == "restart" || cmd == "install" || cmd == "uninstall";
}

}  // namespace tulvo::agent::common

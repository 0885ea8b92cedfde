/*
 * Converts the state of a sync task, and of each of its two sides, to ordered JSON and back.
 * Writing goes through the to_json overloads, which ToJson wraps, and the key order is simply the
 * order of the assignments. Reading starts from text or from a parsed value, goes through small
 * helpers that each fill one field, and stops at the first error. A reader fills a local record
 * and returns it only when every field was read, so a failure never hands out a half-filled state.
 */
#include "tulvo-sync/common/sync_state.h"

#include <cctype>
#include <cstdint>
#include <exception>

#include "common/proto/plainjson/plainjson.h"
#include "rt/jsonfield.h"
#include "rt/text.h"

namespace tulvo::agent::common {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

using rt::EqualFold;
using rt::jsonfield::GetBool;
using rt::jsonfield::GetInt;
using rt::jsonfield::GetString;
using rt::jsonfield::GetTime;
using rt::jsonfield::Member;
using rt::jsonfield::TypeError;

// A missing or null key leaves out untouched and counts as success. The record is built in a local
// and moved to out last, so a failed read does not change the caller's field. Errors from the
// model's reader are wrapped with the key, because three fields share this helper.
rt::Error GetStatus(const json& obj, std::string_view key, std::optional<model::ProcessingStatus>& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_object()) return TypeError(key, "ProcessingStatus", *v);
  model::ProcessingStatus s;
  if (auto err = s.UnmarshalJSON(*v); !err.ok()) return rt::Error::Wrap(err, std::string(key));
  // The model's reader leaves the progress alone; a client wants to show it.
  if (const json* pg = Member(*v, "Progress")) {
    // Any JSON number will do, whole or fractional; the kind is checked first because get<float>()
    // throws on a text.
    if (!pg->is_number()) return TypeError("Progress", "float32", *pg);
    s.SetProgress(pg->get<float>());
  }
  out = std::move(s);
  return {};
}

rt::Result<model::EndpointRootStat> RootStatFromJson(const json& j) {
  model::EndpointRootStat s;
  if (!j.is_object()) return rt::Unexpected(TypeError("Stats", "EndpointRootStat", j));
  rt::Error err;
  // The || chain stops at the first failing field, so err still holds that field's error when it
  // is returned.
  if (!(err = GetBool(j, "HasChildrenInfo", s.HasChildrenInfo)).ok() || !(err = GetBool(j, "HasSizeInfo", s.HasSizeInfo)).ok() ||
      !(err = GetInt(j, "Size", s.Size)).ok() || !(err = GetInt(j, "Folders", s.Folders)).ok() || !(err = GetInt(j, "Files", s.Files)).ok()) {
    return rt::Unexpected(err);
  }
  return s;
}

rt::Error GetInfo(const json& obj, std::string_view key, std::optional<EndpointInfo>& out) {
  const json* v = Member(obj, key);
  if (!v) return {};
  auto info = EndpointInfoFromJson(*v);
  if (!info) return info.error();
  out = std::move(*info);
  return {};
}

}  // namespace

void to_json(ojson& j, const EndpointInfo& info) {
  j = ojson::object();
  if (info.Stats) {
    ojson s;
    model::to_json(s, *info.Stats);
    j["Stats"] = std::move(s);
  } else {
    // Unknown stats are written as an explicit null rather than dropped, so the key is present in
    // both cases.
    j["Stats"] = nullptr;
  }
  j["Connected"] = info.Connected;
  j["WatcherActive"] = info.WatcherActive;
  j["LastConnection"] = rt::FormatRFC3339Nano(info.LastConnection);
}

void to_json(ojson& j, const SyncState& state) {
  j = ojson::object();
  j["UUID"] = state.UUID;
  j["Config"] = state.Config ? config::ToJson(*state.Config) : ojson(nullptr);
  j["Status"] = static_cast<int>(state.Status);
  j["LastSyncTime"] = rt::FormatRFC3339Nano(state.LastSyncTime);
  j["LastOpsTime"] = rt::FormatRFC3339Nano(state.LastOpsTime);
  if (state.LastProcessStatus) j["LastProcessStatus"] = state.LastProcessStatus->MarshalJSON();
  if (state.LeftProcessStatus) j["LeftProcessStatus"] = state.LeftProcessStatus->MarshalJSON();
  if (state.RightProcessStatus) j["RightProcessStatus"] = state.RightProcessStatus->MarshalJSON();
  j["LeftInfo"] = state.LeftInfo ? ToJson(*state.LeftInfo) : ojson(nullptr);
  j["RightInfo"] = state.RightInfo ? ToJson(*state.RightInfo) : ojson(nullptr);
}

ojson ToJson(const EndpointInfo& info) {
  ojson j;
  to_json(j, info);
  return j;
}

ojson ToJson(const SyncState& state) {
  ojson j;
  to_json(j, state);
  return j;
}

rt::Result<EndpointInfo> EndpointInfoFromJson(const json& j) {
  EndpointInfo info;
  // A null document is a valid empty record, not an error; this test must come before the object
  // check, which would refuse it.
  if (j.is_null()) return info;
  if (!j.is_object()) return rt::Unexpected(TypeError("EndpointInfo", "EndpointInfo", j));
  // Exceptions thrown while reading are turned into an error result here, so callers only have the
  // Result to look at.
  try {
    if (const json* s = Member(j, "Stats")) {
      auto st = RootStatFromJson(*s);
      if (!st) return rt::Unexpected(st.error());
      info.Stats = *st;
    }
    rt::Error err;
    if (!(err = GetBool(j, "Connected", info.Connected)).ok() || !(err = GetBool(j, "WatcherActive", info.WatcherActive)).ok() ||
        !(err = GetTime(j, "LastConnection", info.LastConnection)).ok()) {
      return rt::Unexpected(err);
    }
  } catch (const std::exception& e) {
    return rt::Unexpected(rt::Error::New(e.what()));
  }
  return info;
}

rt::Result<ConcreteSyncState> ConcreteSyncStateFromJson(const json& j) {
  ConcreteSyncState st;
  if (j.is_null()) return st;
  if (!j.is_object()) return rt::Unexpected(TypeError("SyncState", "ConcreteSyncState", j));
  try {
    rt::Error err;
    if (!(err = GetString(j, "UUID", st.UUID)).ok()) return rt::Unexpected(err);
    if (const json* c = Member(j, "Config")) {
      auto t = config::TaskFromJson(*c);
      if (!t) return rt::Unexpected(t.error());
      st.Config = std::move(*t);
    }
    // Read into 64 bits first so that the range can be checked before the cast: 2147483648 is
    // refused instead of being narrowed to another number.
    int64_t status = 0;
    if (!(err = GetInt(j, "Status", status)).ok()) return rt::Unexpected(err);
    if (status < INT32_MIN || status > INT32_MAX) return rt::Unexpected(rt::Error::New("json: task status out of range"));
    st.Status = static_cast<model::TaskStatus>(status);
    if (!(err = GetTime(j, "LastSyncTime", st.LastSyncTime)).ok() || !(err = GetTime(j, "LastOpsTime", st.LastOpsTime)).ok() ||
        !(err = GetStatus(j, "LastProcessStatus", st.LastProcessStatus)).ok() ||
        !(err = GetStatus(j, "LeftProcessStatus", st.LeftProcessStatus)).ok() ||
        !(err = GetStatus(j, "RightProcessStatus", st.RightProcessStatus)).ok() || !(err = GetInfo(j, "LeftInfo", st.LeftInfo)).ok() ||
        !(err = GetInfo(j, "RightInfo", st.RightInfo)).ok()) {
      return rt::Unexpected(err);
    }
  } catch (const std::exception& e) {
    return rt::Unexpected(rt::Error::New(e.what()));
  }
  return st;
}

rt::Result<ConcreteSyncState> ParseConcreteSyncState(std::string_view text) {
  auto parsed = plainjson::Parse(text);
  if (!parsed) return rt::Unexpected(parsed.error());
  // The readers take nlohmann::json, so the parsed value is converted first; they look keys up by
  // name, so key order plays no part.
  return ConcreteSyncStateFromJson(json(*parsed));
}

}  // namespace tulvo::agent::common

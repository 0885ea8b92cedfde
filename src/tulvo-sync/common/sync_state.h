// The state of one sync task as the agent shows it to its clients: filled by
// the task's state store, published on the bus topic "state" and sent to the
// tray and the web interface inside "STATE" messages.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "common/sync/model/status.h"
#include "rt/error.h"
#include "rt/time.h"
#include "tulvo-sync/config/config.h"

namespace tulvo::agent::common {

// The state of one side of a task (not the endpoint's own description,
// model::EndpointInfo).
struct EndpointInfo {
  std::optional<model::EndpointRootStat> Stats;  // null when unknown
  bool Connected = false;
  bool WatcherActive = false;
  rt::Time LastConnection = rt::ZeroTime();
};

struct SyncState {
  std::string UUID;
  std::optional<config::Task> Config;
  model::TaskStatus Status = model::TaskStatusIdle;
  // Written even when zero ("0001-01-01T00:00:00Z").
  rt::Time LastSyncTime = rt::ZeroTime();
  rt::Time LastOpsTime = rt::ZeroTime();
  // Left out of the JSON form when absent.
  std::optional<model::ProcessingStatus> LastProcessStatus;
  std::optional<model::ProcessingStatus> LeftProcessStatus;
  std::optional<model::ProcessingStatus> RightProcessStatus;
  std::optional<EndpointInfo> LeftInfo;  // null when absent
  std::optional<EndpointInfo> RightInfo;
};

// The receiving form of SyncState: the same fields, keys and omission rules.
// A separate type so that a decoded state is told apart from one the agent
// publishes.
struct ConcreteSyncState : SyncState {};

// JSON forms, keys in field order: "Stats", "Connected", "WatcherActive",
// "LastConnection"; and "UUID", "Config", "Status", "LastSyncTime",
// "LastOpsTime", ["LastProcessStatus", "LeftProcessStatus",
// "RightProcessStatus",] "LeftInfo", "RightInfo". Times are RFC 3339 in UTC
// with as many fractional digits as needed.
nlohmann::ordered_json ToJson(const EndpointInfo& info);
nlohmann::ordered_json ToJson(const SyncState& state);
void to_json(nlohmann::ordered_json& j, const EndpointInfo& info);
void to_json(nlohmann::ordered_json& j, const SyncState& state);

// Reads the JSON form. Keys match a field name exactly first, then without
// regard to case; unknown keys are ignored, missing and null ones leave the
// field empty, and a null document gives an empty record. A value of the
// wrong kind is an error naming the field.
rt::Result<EndpointInfo> EndpointInfoFromJson(const nlohmann::json& j);
rt::Result<ConcreteSyncState> ConcreteSyncStateFromJson(const nlohmann::json& j);
// The same from JSON text.
rt::Result<ConcreteSyncState> ParseConcreteSyncState(std::string_view text);

}  // namespace tulvo::agent::common

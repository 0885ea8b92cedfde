// Change events, watches, endpoint statuses and processor lock events.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/sync/model/endpoint.h"

namespace tulvo::model {

using EventType = std::string;
inline const EventType EventCreate = "ObjectCreated";
inline const EventType EventRemove = "ObjectRemoved";
inline const EventType EventRename = "ObjectRenamed";
inline const EventType EventSureMove = "NodeMoved";

using MetadataMap = std::map<std::string, std::string>;

struct EventInfo {
  std::string Time;
  int64_t Size = 0;
  std::string Etag;
  bool Folder = false;
  std::string Path;
  std::shared_ptr<PathSyncSource> Source;  // never written to JSON
  EventType Type;
  std::string Host;
  std::string Port;
  std::string UserAgent;
  std::string OperationId;
  bool ScanEvent = false;
  NodePtr ScanSourceNode;
  std::optional<MetadataMap> Metadata;  // absent differs from empty
  NodePtr MoveSource;
  NodePtr MoveTarget;

  // ctx (or a background context) with this event's metadata as the request
  // metadata, hiding the parent's; ctx unchanged when there is none.
  rt::Context CreateContext(const rt::Context& ctx) const;
};
void to_json(nlohmann::ordered_json& j, const EventInfo& e);
void from_json(const nlohmann::ordered_json& j, EventInfo& e);

// UTC time as 2020-09-10T14:03:07.123Z, the form events carry.
std::string UTCMillisTime(rt::Time t);

// A scan event for a node found by a walk or a diff.
EventInfo NodeToEventInfo(const rt::Context& ctx, const std::string& path, const NodePtr& node, const EventType& eventType);

enum WatchConnectionInfo : int {
  WatchConnected = 0,
  WatchDisconnected = 1,
  WatchActive = 2,
  WatchIdle = 3,
  WatchStats = 4,
};

// The channels of one running watch. The endpoint sends on the event, error
// and connection channels; the consumer sends on (or closes) DoneChan to end
// the watch.
struct WatchObject {
  rt::Chan<EventInfo> EventInfoChan;
  rt::Chan<rt::Error> ErrorChan;
  rt::Chan<bool> DoneChan;
  rt::Chan<WatchConnectionInfo> ConnectionInfo;

  std::optional<EventInfo> NextEvent() const { return EventInfoChan.Recv(); }
  rt::Error NextError() const { return ErrorChan.Recv().value_or(rt::Error{}); }
  const rt::Chan<bool>& Done() const { return DoneChan; }
  const rt::Chan<EventInfo>& Events() const { return EventInfoChan; }
  const rt::Chan<rt::Error>& Errors() const { return ErrorChan; }
  const rt::Chan<WatchConnectionInfo>& ConnectionInfos() const { return ConnectionInfo; }
  void Close() const { DoneChan.Close(); }
};

struct EndpointStatus {
  EndpointInfo Info;  // embedded: its fields come first in JSON
  WatchConnectionInfo WatchConnection = WatchConnected;
  std::shared_ptr<EndpointRootStat> Stats;
};
void to_json(nlohmann::ordered_json& j, const EndpointStatus& s);

enum LockEventType : int { LockEventLock = 0, LockEventUnlock = 1 };

struct LockEvent {
  LockEventType Type = LockEventLock;
  std::shared_ptr<PathSyncSource> Source;
  std::string Path;
  std::string OperationId;
};

enum TaskStatus : int {
  TaskStatusIdle = 0,
  TaskStatusPaused = 1,
  TaskStatusDisabled = 2,
  TaskStatusProcessing = 3,
  TaskStatusError = 4,
  TaskStatusRestarting = 5,
  TaskStatusStopping = 6,
  TaskStatusRemoved = 7,
};

enum ErrorType : int {
  SyncErrorUnknown = 0,
  SyncErrorNetworking = 1,
  SyncErrorAuthentication = 2,
  SyncErrorConflicts = 3,
};

enum StatusScope : int { StatusScopeTask = 0, StatusScopeProcessing = 1 };

// Commands of one task's command bus. The application publishes its own
// codes on the same bus; the engine acts on these.
using SyncCmd = int;
inline constexpr SyncCmd Interrupt = 6;
inline constexpr SyncCmd Pause = 7;
inline constexpr SyncCmd Resume = 8;

}  // namespace tulvo::model

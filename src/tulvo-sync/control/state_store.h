// The state stores of the sync tasks: each task's current SyncState, updated
// by its syncer under one lock and published on the bus topic "state" when a
// processing status is filed. FileStateStore also keeps the task status in
// the file "state" of the task's folder, so that the next start of the agent
// knows how the previous run ended.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "common/sync/model/status.h"
#include "rt/error.h"
#include "rt/time.h"
#include "tulvo-sync/common/sync_state.h"
#include "tulvo-sync/config/config.h"
#include "tulvo-sync/control/bus.h"

namespace tulvo::agent::control {

// What a syncer uses. Every operation returning a SyncState returns a copy of
// the state after the change. Endpoints are told apart by the URI of the
// description they declare: it is matched against the task's LeftURI and
// RightURI reduced to scheme, host and path; a URI matching neither side
// changes nothing.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual bool BothConnected() = 0;
  virtual void Close() = 0;
  virtual common::SyncState LastState() = 0;
  // LastOpsTime = t, or now when none is given.
  virtual void TouchLastOpsTime(std::optional<rt::Time> t = std::nullopt) = 0;
  virtual common::SyncState UpdateConnection(bool connected, const model::EndpointInfo& endpoint) = 0;
  virtual common::SyncState UpdateEndpointStats(const std::shared_ptr<const model::EndpointRootStat>& stats,
                                                const model::EndpointInfo& endpoint) = 0;
  // Files the status as the left, right or general process status, sets the
  // task status when one is given, and publishes the state on "state" before
  // the lock is released (so the states of a task reach the bus in order).
  virtual common::SyncState UpdateProcessStatus(const model::Status& status,
                                                std::optional<model::TaskStatus> taskStatus = std::nullopt) = 0;
  // Not published.
  virtual common::SyncState UpdateSyncStatus(model::TaskStatus status) = 0;
  virtual common::SyncState UpdateWatcherActivity(bool active, const model::EndpointInfo& endpoint) = 0;
};

// True when both texts parse as URIs with equal scheme, host (with port) and
// path; a text that does not parse matches nothing.
bool compareURI(const std::string& a, const std::string& b);

class MemoryStateStore : public StateStore {
 public:
  // Status 1 (paused) when the task has RealtimePaused, else 0; both endpoint
  // records present and empty. States are published on `bus`.
  explicit MemoryStateStore(const config::Task& task, PubSub& bus = GetBus());

  bool BothConnected() override;
  void Close() override {}
  common::SyncState LastState() override;
  void TouchLastOpsTime(std::optional<rt::Time> t = std::nullopt) override;
  common::SyncState UpdateConnection(bool connected, const model::EndpointInfo& endpoint) override;
  common::SyncState UpdateEndpointStats(const std::shared_ptr<const model::EndpointRootStat>& stats,
                                        const model::EndpointInfo& endpoint) override;
  common::SyncState UpdateProcessStatus(const model::Status& status,
                                        std::optional<model::TaskStatus> taskStatus = std::nullopt) override;
  common::SyncState UpdateSyncStatus(model::TaskStatus status) override;
  common::SyncState UpdateWatcherActivity(bool active, const model::EndpointInfo& endpoint) override;

 protected:
  // Called under the store's lock with the new task status whenever an
  // update changes it, before the change is made.
  void OnStatusChange(std::function<void(model::TaskStatus)> fn);

 private:
  // The record of the side whose reduced task URI equals the endpoint's URI.
  common::EndpointInfo* internalInfoFromEndpointInfo(const model::EndpointInfo& endpoint);
  void setStatus(model::TaskStatus s);

  std::mutex mu_;
  config::Task config_;
  common::SyncState state_;
  PubSub& bus_;
  std::function<void(model::TaskStatus)> onStatusChange_;
  std::string lastStatusURI_;  // the URI of the last process status, and
  int lastStatusSide_ = 0;     // its side: 0 general, 1 left, 2 right
};

class FileStateStore final : public MemoryStateStore {
 public:
  // Never fails: reads the previous run's status from <folder>/state, then
  // opens the file for the writer (creating the folder when the task is new).
  // When that fails, FileError tells why and the store works in memory only.
  FileStateStore(const config::Task& task, const std::string& folder, PubSub& bus = GetBus());
  ~FileStateStore() override;
  FileStateStore(const FileStateStore&) = delete;
  FileStateStore& operator=(const FileStateStore&) = delete;

  // The task status the file held when the store was built (0 when the file
  // was missing, unreadable or not a number).
  const model::TaskStatus PreviousState;
  const rt::Error& FileError() const { return fileError_; }
  const std::string& FilePath() const { return filePath_; }

  // Lets the writer write what is queued, close the file and end. Updates
  // still change the state and publish it, but no longer reach the file.
  void Close() override;
  // Waits until every status queued so far is on disk (or the writer ended).
  void WaitWritten();

 private:
  void listenToState();
  void queue(model::TaskStatus s);

  std::string filePath_;
  rt::Error fileError_;
  int fd_ = -1;
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<model::TaskStatus> fileState_;
  bool done_ = false;
  bool writing_ = false;
  bool fileClosed_ = false;
  std::thread writer_;
};

// Paces the process statuses a syncer files for its task: the engine sends
// one per operation, and each filing copies the state and publishes it. A
// status is filed at once when none was filed for `interval`; within it,
// only the latest one per endpoint is held, and filed (before any later
// status) once the interval is over. An error is filed at once, after what was held before it, so the
// errors and the order of the statuses that are filed stay as they came.
// An interval of 0 files every status at once.
class StatusPacer {
 public:
  explicit StatusPacer(rt::Duration interval) : interval_(interval) {}
  // The statuses to file now, in order, for one that came at `now`.
  std::vector<model::Status> Add(const model::Status& status, rt::SteadyTime now);
  // The held statuses, once their interval is over (all of them with flush).
  std::vector<model::Status> Due(rt::SteadyTime now, bool flush = false);
  // How long until the held statuses are due; none while nothing is held.
  std::optional<rt::Duration> Wait(rt::SteadyTime now) const;

 private:
  rt::Duration interval_;
  std::vector<model::Status> held_;  // one per endpoint URI, in order of arrival
  std::optional<rt::SteadyTime> next_;  // when the next status may be filed
};

// The store a syncer uses for its task and task folder.
std::shared_ptr<FileStateStore> NewFileStateStore(const config::Task& task, const std::string& folder, PubSub& bus = GetBus());
std::shared_ptr<MemoryStateStore> NewMemoryStateStore(const config::Task& task, PubSub& bus = GetBus());

// The status held in a state file's text: line breaks trimmed from both ends,
// read as a decimal integer; 0 when it is not one.
model::TaskStatus ParseStateFile(std::string_view text);

}  // namespace tulvo::agent::control

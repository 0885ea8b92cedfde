// The snapshots of one sync task: one per side ("left", "right"), each in
// the file "snapshot-<side>" of the task's folder, opened at the first Load
// and kept open until Close or Reset (which also deletes the files).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/sync/endpoints/snapshot/snapshot.h"
#include "common/sync/model/endpoint.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::agent::endpoint {

class SnapshotFactory final : public model::SnapshotFactory {
 public:
  SnapshotFactory(std::string configPath, const std::shared_ptr<model::Endpoint>& left,
                  const std::shared_ptr<model::Endpoint>& right, snapshot::Options options = {});

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // The snapshot of the source's side, by the URI of its endpoint info (an
  // unknown URI names the side ""). Opened once and shared; a failed open is
  // returned and tried again at the next Load.
  rt::Result<std::shared_ptr<model::Snapshoter>> Load(const std::shared_ptr<model::PathSyncSource>& source) override;
  // Closes the left and then the right snapshot when open, writing what they
  // still hold; returns the first failure of those writes.
  rt::Error Close(const rt::Context& ctx) override;
  // Closes the left and then the right snapshot when open and deletes its
  // file; the first failed deletion is returned at once.
  rt::Error Reset(const rt::Context& ctx) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<snapshot::BoltSnapshot>> snaps_;
  std::map<std::string, std::string> uris_;
  std::string configPath_;
  snapshot::Options options_;
};

// The factory for a task's folder and its two endpoints.
std::shared_ptr<model::SnapshotFactory> NewSnapshotFactory(const std::string& configPath,
                                                           const std::shared_ptr<model::Endpoint>& left,
                                                           const std::shared_ptr<model::Endpoint>& right);

}  // namespace tulvo::agent::endpoint

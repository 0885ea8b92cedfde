/*
 * Sorts endpoints into sides by URI and holds one open snapshot per side name. The constructor
 * fills the URI table, Load turns a source into a name and opens or reuses that name's snapshot,
 * and Close and Reset later walk the side names in fixed order. Load takes the mutex itself, so a
 * caller that holds Lock must not call it.
 */
#include "tulvo-sync/endpoint/snapshot_factory.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/log/log.h"
#include "rt/path.h"

namespace tulvo::agent::endpoint {

namespace {
// Close and Reset visit just these names, in this order, so a snapshot loaded under the name "" is
// left open by both.
const char* const kSides[] = {"left", "right"};
}

SnapshotFactory::SnapshotFactory(std::string configPath, const std::shared_ptr<model::Endpoint>& left,
                                 const std::shared_ptr<model::Endpoint>& right, snapshot::Options options)
    : configPath_(std::move(configPath)), options_(options) {
  // Right last, so that two sides with one URI map to "right".
  if (left) uris_[left->GetEndpointInfo().URI] = "left";
  if (right) uris_[right->GetEndpointInfo().URI] = "right";
}

std::shared_ptr<model::SnapshotFactory> NewSnapshotFactory(const std::string& configPath,
                                                           const std::shared_ptr<model::Endpoint>& left,
                                                           const std::shared_ptr<model::Endpoint>& right) {
  return std::make_shared<SnapshotFactory>(configPath, left, right);
}

rt::Result<std::shared_ptr<model::Snapshoter>> SnapshotFactory::Load(const std::shared_ptr<model::PathSyncSource>& source) {
  std::lock_guard l(mu_);
  // Stays "" for a null source as well as for an unknown URI, so both share one snapshot.
  std::string name;
  if (source) {
    if (auto it = uris_.find(source->GetEndpointInfo().URI); it != uris_.end()) name = it->second;
  }
  if (auto it = snaps_.find(name); it != snaps_.end()) return it->second;
  // Opening under the mutex keeps two first Loads of one side from both opening the file; a Load
  // of the other side waits meanwhile.
  auto s = snapshot::NewBoltSnapshot(configPath_, name, options_);
  if (!s) return rt::Unexpected(s.error());
  snaps_.emplace(name, *s);
  return *s;
}

rt::Error SnapshotFactory::Close(const rt::Context& ctx) {
  auto logger = log::Logger(ctx);
  // A failed left close does not stop the right one: if both fail, both are logged and the left
  // error is returned.
  rt::Error first;
  for (const char* name : kSides) {
    auto it = snaps_.find(name);
    if (it == snaps_.end()) continue;
    logger.Info(std::string("Closing snapshot ") + name);
    if (auto e = it->second->Close(); !e.ok()) {
      logger.Error("Cannot write what the snapshot still held", log::String("name", name), log::Err(e));
      if (first.ok()) first = e;
    }
  }
  return first;
}

rt::Error SnapshotFactory::Reset(const rt::Context& ctx) {
  auto logger = log::Logger(ctx);
  for (const char* name : kSides) {
    auto it = snaps_.find(name);
    if (it == snaps_.end()) continue;
    logger.Info(std::string("Closing and clearing snapshot ") + name);
    // Its content is being deleted: a failed final write does not matter.
    (void)it->second->Close();  // its content is being deleted
    const std::string file = rt::path::Join(configPath_, snapshot::FileName(name));
    // A file already gone is as good as deleted.
    if (std::remove(file.c_str()) != 0 && errno != ENOENT) return rt::PathError("remove", file, errno);
    // The store's lock file beside it.
    std::remove((file + "-lock").c_str());
  }
  return {};
}

}  // namespace tulvo::agent::endpoint

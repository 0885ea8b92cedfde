// An endpoint that keeps a list of nodes in memory: the "db" scheme's side of
// a task, the server endpoint's cache of loaded branches, and the container a
// capture walks an endpoint into before saving it as JSON.
//
// The list is guarded, so the engine may apply several operations at once.
// It holds its own copies of the nodes: what CreateNode is given, and what
// LoadNode, Walk and the finders hand out, can be changed by the caller
// without touching the list.
//
// Change notices go to every registered channel, in registration order, each
// send waiting until the channel takes it; notices of one change reach every
// channel before the next change is applied. A registered channel that is
// closed is dropped (its send fails at once), and a watch closes its notice
// channel as soon as its done channel fires, so a finished watch never holds
// up later changes. A watch whose consumer stops reading without ending the
// watch does hold them up, as any rendezvous would. Writers must therefore
// not be called from the loop that reads a watch of the same MemDB.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::memory {

// A change notice.
struct DBEvent {
  std::string Type;    // "Create", "Delete" or "Moved"
  std::string Source;  // the old or removed path
  std::string Target;  // the new or created path
  // Copies taken at the change, for the watch's events; either may be
  // absent. Node: the created node, the removed node, or the moved node after
  // the move. SourceNode: the moved node before the move.
  model::NodePtr Node;
  model::NodePtr SourceNode;
};

class MemDB final : public model::PathSyncSource,
                    public model::PathSyncTarget,
                    public std::enable_shared_from_this<MemDB> {
 public:
  // Holds the root node: Path "/", Type COLLECTION, Uuid "root".
  MemDB();
  // Closes the notice channels of its watches, which ends them.
  ~MemDB() override;
  MemDB(const MemDB&) = delete;
  MemDB& operator=(const MemDB&) = delete;

  model::EndpointInfo GetEndpointInfo() override;
  void AddIgnore(std::string pattern);
  void SetTestPathURI(std::string text);
  void RegisterEventChannel(rt::Chan<DBEvent> ch);

  // The first node whose path equals path once both are NFC-normalised
  // ("" asks for "/"); else the error "Node not found" (a not-exist error).
  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats = false) override;
  // Appends a copy of the node; paths are not kept unique. An absent node is
  // refused.
  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) override;
  // Removes path and everything below it; a missing path is no error.
  rt::Error DeleteNode(const rt::Context& ctx, const std::string& path) override;
  // Renames oldPath and everything below it; a missing path is no error.
  rt::Error MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) override;
  // Nodes at root and below it ("/" or "": all), only one level down unless
  // recursive, in list order except that a folder always comes before what
  // it holds. The root's own node is visited when it exists.
  rt::Error Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) override;
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& recursivePath) override;

  // The first node with that Etag / Uuid, or null.
  model::NodePtr FindByHash(const std::string& etag) const;
  model::NodePtr FindByUuid(const std::string& uuid) const;

  // One line per node: "Leaf" or "Folder", a tab, 'path', " (" uuid etag ")".
  std::string String() const;
  // "Snapshot contains %v files and %v folders".
  std::string Stats() const;

  // The list as a JSON array of plain-JSON nodes, file created or truncated
  // with mode 0666 (before the umask).
  rt::Error ToJSON(const std::string& fileName) const;
  // Replaces the list by the array in the file; on any error the list is
  // left as it was.
  rt::Error FromJSON(const std::string& fileName);

  // Copies of the nodes, in list order.
  std::vector<model::NodePtr> Nodes() const;
  size_t Len() const;

 private:
  using Stored = std::shared_ptr<const ::tree::Node>;
  struct Registration {
    rt::Chan<DBEvent> ch;
    bool owned = false;  // made by Watch: closed when the MemDB goes
  };

  void Register(rt::Chan<DBEvent> ch, bool owned);
  void Unregister(const rt::Chan<DBEvent>& ch);
  // Needs writeMu_ held (not mu_): keeps notices in change order.
  void SendEvent(const DBEvent& ev);

  // Taken by every change for the change and its notices; readers only take
  // mu_, so a watch consumer may read while a change waits for it.
  std::mutex writeMu_;
  mutable std::shared_mutex mu_;
  std::vector<Stored> nodes_;  // guarded by mu_; stored nodes are never changed
  std::vector<std::string> ignores_;
  std::string testPathURI_;

  std::mutex chMu_;
  std::vector<Registration> eventChannels_;  // guarded by chMu_
};

std::shared_ptr<MemDB> NewMemDB();

}  // namespace tulvo::memory

// The server endpoint's shared base: a folder of a document server as one
// side of a sync task. A mode (remote over the network, or same machine)
// supplies only its client factory, its constructor and GetEndpointInfo;
// every sync operation and the change stream (Watch) are here.
//
// Paths: the engine's paths are relative to the endpoint's root; the server's
// are the clean "/"-join of the root and that path. Every request carries the
// metadata "X-Dovra-Client-Uuid" = the endpoint's client uuid, which the
// server copies onto the changes it causes, so the change stream recognises
// (and drops) the echo of the endpoint's own writes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/proto/tree/clients.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "common/sync/proc/upload_workers.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"
#include "tulvo-sdk/sdk.h"

namespace tulvo::tulvo {

// Contents of nodes, addressed by the node's (rooted) Path.
class ObjectsClient {
 public:
  virtual ~ObjectsClient() = default;
  virtual rt::Result<std::shared_ptr<rt::ReadCloser>> GetObject(const rt::Context& ctx, const ::tree::Node& node,
                                                                const sdk::GetRequestData& rd) = 0;
  virtual rt::Result<int64_t> PutObject(const rt::Context& ctx, const ::tree::Node& node, std::shared_ptr<rt::Reader> reader,
                                        const sdk::PutRequestData& rd) = 0;
  virtual rt::Result<int64_t> CopyObject(const rt::Context& ctx, const ::tree::Node& from, const ::tree::Node& to,
                                         const sdk::CopyRequestData& rd) = 0;
};

// A client and the context to call it with.
template <class C>
struct Got {
  rt::Context ctx;
  std::shared_ptr<C> client;
};

// Each getter is given a context and returns the context to use for the
// call (carrying the mode's authentication), the client, or an error
// (token, discovery, certificates) before any request is sent.
class ClientProviderFactory {
 public:
  virtual ~ClientProviderFactory() = default;
  virtual rt::Result<Got<tree::NodeProviderClient>> GetNodeProviderClient(const rt::Context& ctx) = 0;
  virtual rt::Result<Got<tree::NodeReceiverClient>> GetNodeReceiverClient(const rt::Context& ctx) = 0;
  virtual rt::Result<Got<tree::NodeChangesStreamerClient>> GetNodeChangesStreamClient(const rt::Context& ctx) = 0;
  virtual rt::Result<Got<ObjectsClient>> GetObjectsClient(const rt::Context& ctx) = 0;
  virtual rt::Result<Got<tree::NodeReceiverStreamClient>> GetNodeReceiverStreamClient(const rt::Context& ctx) = 0;
  virtual rt::Result<Got<tree::NodeProviderStreamerClient>> GetNodeProviderStreamClient(const rt::Context& ctx) = 0;
};

struct Options : model::EndpointOptions {
  // What the endpoint's own requests (walks, reads) run under: a task's
  // context, which its stop cancels; none for requests that never end so.
  rt::Context Context;
  bool LocalInitRegistry = false;
  // Nodes are created without their Uuid, so that the server gives new ones.
  bool RenewFolderUuids = false;
};

// Pace of the change stream and the folder checks (tests shorten them).
struct Timing {
  rt::Duration reconnectDelay = std::chrono::seconds(5);
  rt::Duration streamTimeout = std::chrono::seconds(600);
  rt::Duration folderCheckTick = std::chrono::seconds(1);
  rt::Duration folderCheckTimeout = std::chrono::seconds(10);
};

// Takes everything, keeps nothing.
class NoopWriter final : public rt::WriteCloser {
 public:
  rt::IOResult Write(std::span<const char> p) override { return {p.size(), {}}; }
  rt::Error Close() override { return {}; }
};

class Abstract : public model::DataSyncSource,
                 public model::DataSyncTarget,
                 public model::ChecksumProvider,
                 public model::CachedBranchProvider,
                 public model::SnapshotUpdater {
 public:
  ~Abstract() override;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats = false) override;
  // Folders come with the Etag "-1"; files the server still writes
  // ("temporary") are left out. In browse-only mode a workspace is listed
  // only when flagged "ws_syncable".
  rt::Error Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) override;
  std::shared_ptr<model::PathSyncSource> GetCachedBranches(const rt::Context& ctx, const std::vector<std::string>& roots) override;
  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) override;
  // A path the server does not have is no error; ".dovra" files are not sent.
  rt::Error DeleteNode(const rt::Context& ctx, const std::string& path) override;
  rt::Error MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) override;
  // The upload runs on one of the endpoint's upload workers while the caller
  // writes; its outcome comes on the channels (an error, or both closed
  // without one; an upload refused because the endpoint went: the error
  // alone). The caller's context
  // ended before Close aborts the upload, so nothing partial is stored.
  rt::Result<model::WriterOn> GetWriterOn(const rt::Context& ctx, const std::string& path, int64_t targetSize) override;
  rt::Result<std::shared_ptr<rt::ReadCloser>> GetReaderOn(const std::string& path) override;
  // "not.implemented": the server computes the checksums.
  rt::Error ComputeChecksum(const model::NodePtr& node) override;
  void SetUpdateSnapshot(const std::shared_ptr<model::PathSyncTarget>& target) override;
  void PatchUpdateSnapshot(const rt::Context& ctx, const std::shared_ptr<merger::Patch>& patch) override;
  // The server's change stream for the whole root. Connection states come on
  // ConnectionInfo (connected at each opening, disconnected at each end,
  // a new attempt after the reconnect delay); after a reconnection one error
  // on ErrorChan asks the engine for a sync loop, which finds what changed
  // while no stream was open.
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& recursivePath) override;

  const std::string& ClientUUID() const { return clientUUID_; }
  const std::string& Root() const { return root_; }
  void SetTiming(Timing t);
  // Most uploads that ran at once so far.
  size_t PeakUploads() const { return uploads_.PeakRunning(); }

  // Paths between the engine and the server.
  std::string rooted(const std::string& path) const;
  std::string unrooted(const std::string& path) const;
  // A context carrying "X-Dovra-Client-Uuid" over the given one's metadata.
  rt::Context getContext(const rt::Context& ctx) const;
  rt::Context getContext() const;

  // The event for a change and whether to send it (echoes and changes on
  // invalid paths are not sent); updates the attached snapshot.
  std::pair<model::EventInfo, bool> changeToEventInfo(const ::tree::NodeChangeEvent& change);
  static bool changeValidPath(const ::tree::Node* node);

 protected:
  Abstract(std::shared_ptr<ClientProviderFactory> factory, std::string root, Options options);
  // The constructor's maker calls it once the endpoint is held by a
  // shared_ptr: events name the endpoint as their source.
  void setSource(std::weak_ptr<model::PathSyncSource> self) { source_ = std::move(self); }
  std::shared_ptr<ClientProviderFactory> factory() const;
  void setFactory(std::shared_ptr<ClientProviderFactory> f);

  rt::Error baseCreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists);
  void appendRecentMkDirs(const std::vector<::tree::Node>& nodes);
  void clearRecentMkDirs();
  void flushRecentMkDirs();
  void readNodeBlocking(const ::tree::Node& node);
  void readNodesBlocking(const std::vector<::tree::Node>& nodes);
  static rt::Error parseMicroErrors(const rt::Error& err);

  rt::Context globalCtx_;
  Options options_;
  std::string clientUUID_;
  std::string root_;

 private:
  struct WatchState;
  void receiveEvents(const std::shared_ptr<WatchState>& w);
  void pump(const std::shared_ptr<WatchState>& w);

  mutable std::mutex mu_;  // guards recentMkDirs_
  std::vector<::tree::Node> recentMkDirs_;
  proc::UploadWorkers uploads_{proc::kUploadWorkers};
  mutable std::mutex stateMu_;  // guards factory_, updateSnapshot_, timing_, watch_
  std::shared_ptr<ClientProviderFactory> factory_;
  std::shared_ptr<model::PathSyncTarget> updateSnapshot_;
  Timing timing_;
  std::weak_ptr<model::PathSyncSource> source_;
  std::shared_ptr<WatchState> watch_;
};

}  // namespace tulvo::tulvo

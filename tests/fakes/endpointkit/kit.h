// The endpoint kit: an in-memory endpoint with real trees and real content
// bytes, for engine tests.
//
//   auto left = kit::New({.checksums = true, .sessions = true});
//   auto right = kit::New({.data = true, .caseInsensitive = true});
//   left->PutFile("docs/a.txt", "hello");
//   ... run the engine between left and right ...
//   EXPECT_EQ(kit::Diff(left->List(), right->List()), "") << right->Dump();
//
// Capabilities are real types: an endpoint built without `checksums` does not
// derive from model::ChecksumProvider, so model::As<ChecksumProvider>(ep) is
// null, exactly as for an endpoint that lacks it. Options are designated
// initializers and must be written in declaration order.
//
// Every engine-facing operation is counted under its name (Count), its calls
// in flight are tracked (Peak), and it can be made to fail, wait a while, or
// stop at a gate on its nth call (FailNth, DelayNth, HoldNth). Operation
// names: "LoadNode", "Walk", "Watch", "CreateNode", "DeleteNode", "MoveNode",
// "GetReaderOn", "Read" (each Read of a reader), "GetWriterOn", "Write" (each
// Write of a writer), "WriterClose", "ComputeChecksum", "GetCachedBranches",
// "StartSession", "FlushSession", "FinishSession", "ExistingFolders",
// "UpdateFolderUuid", "UpdateNodeUuid", "LoadNodeByUuid". Test helpers
// (PutFile, Mkdir, GetFile, List, ...) are neither counted nor faulted.
//
// Paths are relative to the root, "/" separators; "/", "" and surrounding
// slashes are accepted. Nodes handed out are copies.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/io.h"
#include "rt/time.h"

namespace tulvo::kit {

struct Options {
  std::string uri;                     // default "kit://<n>", unique per endpoint
  bool data = true;                    // DataSyncSource + DataSyncTarget (off: index only, like a snapshot)
  bool checksums = false;              // ChecksumProvider
  bool cachedBranches = false;         // CachedBranchProvider (the view is a memory::MemDB)
  bool sessions = false;               // SessionProvider
  bool uuidFolders = false;            // UuidFoldersRefresher
  bool uuids = false;                  // UuidReceiver + UuidProvider
  bool caseInsensitive = false;        // paths compare case-insensitively; names keep their case
  bool asynchronous = false;           // IsAsynchronous; writers report on writeDone / writeErr
  bool requiresFoldersRescan = false;  // EndpointInfo flags
  bool requiresNormalization = false;
  rt::Duration echoTime{0};
  std::vector<std::string> ignores;  // EndpointInfo.Ignores
  rt::Duration checksumDelay{0};     // each ComputeChecksum sleeps this long first
  bool walkReportsRoot = false;      // Walk also hands the walk root itself first
  bool strictParents = false;        // creating below a missing folder fails instead of making it
};

// How PutFile sets a file; unset fields get MD5 of the content, now, and the
// existing (else a random) uuid.
struct FileOpts {
  std::optional<std::string> etag;
  std::optional<int64_t> mtime;
  std::optional<std::string> uuid;
};

// One line of a tree listing.
struct Entry {
  ::tree::NodeType type = ::tree::UNKNOWN;
  int64_t size = 0;
  std::string etag;
  std::string uuid;
  friend bool operator==(const Entry&, const Entry&) = default;
};
std::ostream& operator<<(std::ostream& os, const Entry& e);
// Path (as named on the endpoint) → entry; the root is not listed.
using Listing = std::map<std::string, Entry>;
// "" when the listings agree, else one line per difference. Folder etags are
// never compared, uuids only when asked.
std::string Diff(const Listing& a, const Listing& b, bool compareUuids = false);
std::string Format(const Listing& l);

struct SessionRecord {
  std::string uuid;
  std::string rootPath;  // "" when StartSession got no node
  bool silent = false;
  int flushes = 0;
  bool finished = false;
};

// A stop on an operation's way: the call waits at it until Release.
class Gate {
 public:
  // Blocks until a call arrived at the gate (or it was released).
  void WaitReached();
  bool Reached() const;
  // Lets the waiting call (and any later one) through.
  void Release();

 private:
  friend class KitEndpoint;
  void Enter();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

class KitEndpoint : public virtual model::PathSyncSource,
                    public virtual model::PathSyncTarget,
                    public std::enable_shared_from_this<KitEndpoint> {
 public:
  ~KitEndpoint() override;
  KitEndpoint(const KitEndpoint&) = delete;
  KitEndpoint& operator=(const KitEndpoint&) = delete;

  // ---- engine-facing operations ------------------------------------------
  model::EndpointInfo GetEndpointInfo() override;
  // With extendedStats, a folder's metadata carries "RecursiveChildrenSize",
  // "RecursiveChildrenFolders" and "RecursiveChildrenFiles".
  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats = false) override;
  // Depth first, names in byte order, each folder before its content; the
  // walk root itself only with walkReportsRoot. A missing root is an error.
  rt::Error Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) override;
  // A scripted watch: the test pushes events, errors and connection states
  // (PushEvent, PushError, PushConnection). Ends when its DoneChan gets a
  // value or is closed, or when the endpoint goes.
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& recursivePath) override;
  // Folders: made (parents too unless strictParents); an existing folder is
  // left as it is. Files: refused when the endpoint has data (content comes
  // through GetWriterOn, as on real data targets), stored as given otherwise.
  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) override;
  // The path and everything below it; a missing path is no error, the root
  // cannot be deleted.
  rt::Error DeleteNode(const rt::Context& ctx, const std::string& path) override;
  // A missing source is an error; a file may replace a file, anything else
  // existing at newPath is an error. Case-only renames work in
  // case-insensitive mode.
  rt::Error MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) override;

  // ---- test helpers -------------------------------------------------------
  const Options& options() const { return opts_; }
  rt::Error PutFile(const std::string& path, std::string content, const FileOpts& o = {});
  rt::Error Mkdir(const std::string& path, const std::string& uuid = {});
  // Removes a path and its content; false when it was not there.
  bool Remove(const std::string& path);
  std::optional<std::string> GetFile(const std::string& path) const;
  bool Exists(const std::string& path) const;
  // The stored node (a copy), or null.
  model::NodePtr Node(const std::string& path) const;
  Listing List() const;
  // The listing as text, for failure messages.
  std::string Dump() const;

  // ---- counters -----------------------------------------------------------
  int64_t Count(std::string_view op) const;
  // Most calls of op in flight at once.
  int64_t Peak(std::string_view op) const;
  // Most writers open at once (from GetWriterOn to their Close).
  int64_t PeakWriters() const;
  int64_t OpenWriters() const;
  void ResetCounters();

  // ---- faults (n counts the calls of op from now on, 1 = the next one) ------
  void FailNth(const std::string& op, int n, rt::Error err);
  void FailAlways(const std::string& op, rt::Error err);
  void DelayNth(const std::string& op, int n, rt::Duration d);
  std::shared_ptr<Gate> HoldNth(const std::string& op, int n);
  // Drops every fault and opens every gate.
  void ClearFaults();

  // ---- sessions (with `sessions`) ------------------------------------------
  std::vector<SessionRecord> Sessions() const;

  // ---- scripted watch -----------------------------------------------------
  // Sends to every running watch, each waiting until its consumer takes the
  // value or the watch ends; returns how many took it. An event without
  // Source gets this endpoint, one without Time the current time.
  int PushEvent(model::EventInfo ev);
  int PushError(rt::Error err);
  int PushConnection(model::WatchConnectionInfo state);
  // Waits until at least n watches run; false when `max` passed first.
  bool WaitForWatch(size_t n = 1, rt::Duration max = std::chrono::seconds(30)) const;
  size_t Watches() const;
  // An event about the node now at path ("ObjectCreated", "ObjectRemoved",
  // ...; Folder, Size and Etag from the node when it exists).
  model::EventInfo MakeEvent(const std::string& type, const std::string& path) const;
  // A "NodeMoved" event for a move already made from `from` to `to`.
  model::EventInfo MoveEvent(const std::string& from, const std::string& to) const;

 protected:
  explicit KitEndpoint(Options o);

  // Bodies of the optional capabilities, reached through the mixins.
  rt::Result<std::shared_ptr<rt::ReadCloser>> DoGetReaderOn(const std::string& path);
  rt::Result<model::WriterOn> DoGetWriterOn(const rt::Context& cancel, const std::string& path, int64_t targetSize);
  rt::Error DoComputeChecksum(const model::NodePtr& node);
  std::shared_ptr<model::PathSyncSource> DoGetCachedBranches(const rt::Context& ctx, const std::vector<std::string>& roots);
  rt::Result<std::shared_ptr<::tree::IndexationSession>> DoStartSession(const rt::Context& ctx, const model::NodePtr& root, bool silent);
  rt::Error DoFlushSession(const rt::Context& ctx, const std::string& uuid);
  rt::Error DoFinishSession(const rt::Context& ctx, const std::string& uuid);
  model::ExistingFoldersResult DoExistingFolders(const rt::Context& ctx);
  model::NodeResult DoUpdateFolderUuid(const rt::Context& ctx, const model::NodePtr& node);
  rt::Result<model::NodePtr> DoUpdateNodeUuid(const rt::Context& ctx, const model::NodePtr& node);
  rt::Result<model::NodePtr> DoLoadNodeByUuid(const rt::Context& ctx, const std::string& uuid);

 private:
  template <class D>
  friend struct DataCap;
  template <class D>
  friend struct ChecksumCap;
  template <class D>
  friend struct CachedCap;
  template <class D>
  friend struct SessionCap;
  template <class D>
  friend struct UuidFoldersCap;
  template <class D>
  friend struct UuidsCap;
  friend class KitReader;
  friend class KitWriter;

  struct Item {
    // Shared with the walks under way: a change replaces the record.
    std::shared_ptr<const ::tree::Node> rec;
    std::string content;
    const ::tree::Node& node() const { return *rec; }
    void Set(::tree::Node n) { rec = std::make_shared<const ::tree::Node>(std::move(n)); }
    template <class F>
    void Edit(F&& change) {
      ::tree::Node n = *rec;
      change(n);
      Set(std::move(n));
    }
  };
  // Byte order with "/" below every other byte: depth first, names sorted.
  struct PathLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  struct OpStats {
    int64_t count = 0, inflight = 0, peak = 0;
  };
  struct Rule {
    std::string op;
    int64_t at = 0;  // absolute call number; 0 with `always`
    bool always = false;
    rt::Error err;
    rt::Duration delay{0};
    std::shared_ptr<Gate> gate;
  };
  // One counted call: applies the faults due, and ends the call when it goes.
  class Call {
   public:
    Call(KitEndpoint* ep, std::string_view op);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    const rt::Error& err() const { return err_; }

   private:
    KitEndpoint* ep_;
    std::string op_;
    rt::Error err_;
  };
  struct WatchReg {
    std::shared_ptr<model::WatchObject> wo;
  };

  std::string Key(std::string_view path) const;
  static std::string ParentKey(const std::string& key);
  rt::Error NotFound(std::string_view path) const;
  // These need mu_ held.
  Item* FindLocked(const std::string& key);
  const Item* FindLocked(const std::string& key) const;
  rt::Error EnsureParentsLocked(const std::string& trimmed, bool create);
  std::string DisplayLocked(const std::string& trimmed) const;
  Item& MakeFolderLocked(const std::string& key, const std::string& path, const std::string& uuid);
  rt::Error CommitFileLocked(const std::string& path, std::string content, const FileOpts& o);
  void EraseLocked(const std::string& key);
  void WriterOpened();
  void WriterEnded();
  template <class T>
  int Push(rt::Chan<T> model::WatchObject::*member, const T& value);

  const Options opts_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Item, PathLess> items_;  // key: trimmed (and folded) path; the root is ""
  std::map<std::string, OpStats, std::less<>> ops_;
  std::vector<Rule> rules_;
  std::vector<SessionRecord> sessions_;
  std::vector<WatchReg> watches_;
  int64_t openWriters_ = 0, peakWriters_ = 0;
};

// A new endpoint with the capabilities the options ask for.
std::shared_ptr<KitEndpoint> New(Options o = {});

// MD5 hex of content, the kit's file ETag.
std::string ETag(std::string_view content);

}  // namespace tulvo::kit

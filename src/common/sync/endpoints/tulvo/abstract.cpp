/*
 * Connects a sync engine to a remote tree server: it reads, walks, creates, moves and deletes
 * nodes, streams file content, and turns the server's change stream into engine events. Callers
 * use paths relative to root_; rooted() adds the root on the way out and unrooted() removes it on
 * the way back. Created nodes are remembered, and deletes, moves and uploads first wait for the
 * server to show them. A watch runs as two tasks, receiveEvents() feeding pump(), joined by the
 * channels of a shared WatchState. mu_ guards the list of created nodes, stateMu_ the factory,
 * timing, snapshot and current watch.
 */
#include "common/sync/endpoints/tulvo/abstract.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/log/log.h"
#include "common/proto/tree/node.h"
#include "common/service/context/context.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/model/retry.h"
#include "common/utils/context/metadata.h"
#include "rt/path.h"
#include "rt/rpcerror.h"
#include "rt/select.h"
#include "rt/sync.h"

namespace tulvo::tulvo {

namespace {

constexpr const char* kClientUuidKey = "X-Dovra-Client-Uuid";
// "[router]" is followed by a no-break space in these lines.
constexpr const char* kIgnoring = "[router]\u00a0Ignoring ";

std::string baseName(const std::string& p) { return rt::path::Base(p); }

// Strips slashes at both ends and leaves inner ones: "//a/b/" gives "a/b", and "/" gives an empty
// string, which is how changeValidPath() recognises the root.
std::string trimSlashes(std::string p) {
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// The writer handed to the engine: closing it ends the upload's body; a
// context that ended first makes the body fail, so the server stores nothing.
class uploadWriter final : public rt::WriteCloser {
 public:
  uploadWriter(std::shared_ptr<rt::PipeWriter> w, rt::Context ctx) : w_(std::move(w)), ctx_(std::move(ctx)) {}
  rt::IOResult Write(std::span<const char> p) override { return w_->Write(p); }
  rt::Error Close() override {
    // A null context counts as one that has not ended, so the body then closes normally.
    if (ctx_ && !ctx_.Err().ok()) return w_->CloseWithError(ctx_.Err());
    return w_->Close();
  }

 private:
  std::shared_ptr<rt::PipeWriter> w_;
  rt::Context ctx_;
};

}  // namespace

// Held through a shared_ptr by both watch tasks, so it lives until the later of them returns.
// Apart from done, the channels have no buffer: a send waits for its reader, which is why the
// sends on them are paired in a Select with the end of the watch. done has room for one value, so
// a stop can be posted while pump() is busy elsewhere.
struct Abstract::WatchState {
  rt::CancelContext ctx;
  rt::Chan<model::EventInfo> events{0};
  rt::Chan<rt::Error> errors{0};
  rt::Chan<bool> done{1};
  rt::Chan<model::WatchConnectionInfo> conn{0};
  rt::Chan<::tree::NodeChangeEvent> changes{0};
  rt::Chan<rt::Error> finished{0};
  std::atomic<bool> stopped{false};
  // Counts the streams that were really opened, not the attempts. It needs no lock because pump()
  // starts a new receiving task only after the previous one has reported its end through finished.
  int openings = 0;  // receiving tasks run one at a time
};

Abstract::Abstract(std::shared_ptr<ClientProviderFactory> factory, std::string root, Options options)
    : options_(std::move(options)), factory_(std::move(factory)) {
  globalCtx_ = servicecontext::WithServiceColor(servicecontext::WithServiceName(rt::Background(), "endpoint.tulvo.remote"), 35);
  while (!root.empty() && root.front() == '/') root.erase(0, 1);
  // Leading slashes are gone before the root is stored, as unrooted() compares it with the start
  // of server paths: "/a/b" is kept as "a/b", and "/" becomes the empty root, for which rooted()
  // only cleans the path.
  root_ = std::move(root);
}

Abstract::~Abstract() = default;

// Hands out a shared_ptr copy, so a call in progress keeps its factory alive even if setFactory()
// replaces it meanwhile.
std::shared_ptr<ClientProviderFactory> Abstract::factory() const {
  std::lock_guard l(stateMu_);
  return factory_;
}
void Abstract::setFactory(std::shared_ptr<ClientProviderFactory> f) {
  std::lock_guard l(stateMu_);
  factory_ = std::move(f);
}
// Running tasks work on copies of the timing, so a new value counts from the next time one of them
// reads it: the next folder check, stream opening or reconnect wait.
void Abstract::SetTiming(Timing t) {
  std::lock_guard l(stateMu_);
  timing_ = t;
}

std::string Abstract::rooted(const std::string& path) const {
  if (root_.empty()) return rt::path::Clean(path);
  return rt::path::Join({root_, path});
}

// Reverses rooted(): with root "a/b", the server path "a/b/c/d" becomes "c/d", and "a/b" itself
// becomes an empty string. A path that does not start with the root only loses its leading
// slashes.
std::string Abstract::unrooted(const std::string& path) const {
  std::string p = path;
  if (!root_.empty() && p.starts_with(root_)) p = p.substr(root_.size());
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

// Puts this client's id into the metadata of the outgoing calls. changeToEventInfo() looks for the
// same id in incoming changes to recognise those this endpoint caused, so a call made without this
// context would come back as a foreign change. A null context is replaced by the background one.
rt::Context Abstract::getContext(const rt::Context& ctx) const {
  return metadata::WithAdditionalMetadata(ctx ? ctx : rt::Background(), {{kClientUuidKey, clientUUID_}});
}
rt::Context Abstract::getContext() const { return getContext(options_.Context); }

// Turns an RPC error into text for the user; the first match wins. Code 403 with detail "denied"
// gives "cannot connect (authorization error 403) : denied", while a "connection refused" detail
// is reported as such whatever its code, unless that is 408. An error with no detail is returned
// unchanged.
rt::Error Abstract::parseMicroErrors(const rt::Error& err) {
  if (err.ok()) return err;
  auto r = rt::ParseRPCError(err);
  if (r.Code == 408) return rt::Error::New("cannot connect (408 Timeout): the gRPC port may not be correctly opened in the server");
  if (r.Detail.find("connection refused") != std::string::npos)
    return rt::Error::New("cannot connect (connection refused): there may be an issue with the SSL certificate");
  if (r.Code == 401 || r.Code == 403) return rt::Errorf("cannot connect (authorization error {}) : {}", r.Code, r.Detail);
  if (!r.Detail.empty()) return rt::Error::New(r.Detail);
  return err;
}

rt::Result<model::NodePtr> Abstract::LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats) {
  auto got = factory()->GetNodeProviderClient(getContext(ctx));
  if (!got) return rt::Unexpected(got.error());
  ::tree::ReadNodeRequest req;
  req.mutable_node()->set_path(rooted(path));
  req.set_withextendedstats(extendedStats);
  auto rsp = got->client->ReadNode(got->ctx, req);
  if (!rsp) return rt::Unexpected(parseMicroErrors(rsp.error()));
  // An answer without a node is a missing node, not an empty one.
  if (!rsp->has_node()) return rt::Unexpected(rt::NotFoundError("node not found: " + path));
  auto n = std::make_shared<::tree::Node>(rsp->node());
  // Callers get the path relative to the root; MoveNode() has to root it again before sending the
  // node back.
  n->set_path(unrooted(n->path()));
  if (n->type() != ::tree::NodeType::LEAF && n->size() > 0) (void)tree::SetMeta(*n, "RecursiveChildrenSize", n->size());  // integers always encode
  return n;
}

// Lists nodes below a path relative to the root and passes them one by one to the callback, with
// relative paths. Failures come back as the return value; the callback's error argument is empty
// in the calls made here. Nodes delivered before a failure stay delivered, so a caller that
// collects them may hold part of the tree.
rt::Error Abstract::Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) {
  log::Logger(globalCtx_).Debug("Walking Router on " + rooted(root));
  auto got = factory()->GetNodeProviderClient(getContext());
  if (!got) return got.error();
  ::tree::ListNodesRequest req;
  req.mutable_node()->set_path(rooted(root));
  req.set_recursive(recursive);
  auto stream = got->client->ListNodes(got->ctx, req, {rpc::WithRequestTimeout(std::chrono::seconds(120))});
  if (!stream) return stream.error();
  // Declared only once the stream is known to exist, so that each return from the loop below
  // closes it.
  struct Closer {
    tree::NodeProvider_ListNodesClient* s;
    ~Closer() { (void)s->Close(); }  // a destructor cannot report; the call's result is in
  } closer{stream->get()};
  for (;;) {
    auto rsp = (*stream)->Recv();
    if (!rsp) {
      const auto& e = rsp.error();
      // Either kind of end of file counts as the regular end of the listing, as does an answer
      // without a node below.
      if (e.Is(rt::ErrEOF()) || e.Is(rt::ErrUnexpectedEOF())) return {};
      return e;
    }
    if (!rsp->has_node()) return {};
    auto n = std::make_shared<::tree::Node>(rsp->node());
    if (n->etag() == "temporary") continue;
    n->set_path(unrooted(n->path()));
    // Non-leaf nodes all get the same fixed etag, so the server's folder etags do not reach the
    // callback.
    if (n->type() != ::tree::NodeType::LEAF) n->set_etag("-1");
    // A node with a non-empty ws_scope is taken for a workspace and passes only if ws_syncable is
    // true. Nodes without a scope are not affected. The test looks at one entry at a time.
    if (options_.BrowseOnly) {
      std::string scope;
      (void)tree::GetMeta(*n, "ws_scope", scope);  // absent: not a workspace
      if (!scope.empty()) {
        bool syncable = false;
        (void)tree::GetMeta(*n, "ws_syncable", syncable);  // absent: not syncable
        if (!syncable) {
          log::Logger(globalCtx_).Info("Skipping workspace as it is not flagged as syncable", log::String("NodePath", n->path()));
          continue;
        }
      }
    }
    walknFc(n->path(), n, {});
  }
}

std::shared_ptr<model::PathSyncSource> Abstract::GetCachedBranches(const rt::Context& ctx, const std::vector<std::string>& roots) {
  auto mem = memory::NewMemDB();
  // The set drops repeated roots, so {"a", "a", "b"} leads to two walks instead of three.
  std::set<std::string> seen(roots.begin(), roots.end());
  for (const auto& r : seen) {
    (void)Walk(  // entries that fail are skipped in the callback
        [&](const std::string&, const model::NodePtr& node, const rt::Error& err) {
          if (!err.ok() || !node) return;
          (void)mem->CreateNode(ctx, node, false);  // a fresh MemDB takes every node
        },
        r, true);
  }
  return mem;
}

rt::Error Abstract::baseCreateNode(const rt::Context& ctx, const model::NodePtr& node, bool) {
  auto got = factory()->GetNodeReceiverClient(getContext(ctx));
  if (!got) return got.error();
  ::tree::CreateNodeRequest req;
  *req.mutable_node() = *node;
  // The request carries the server path, while the caller's node is left as it was because the
  // request holds its own copy.
  req.mutable_node()->set_path(rooted(node->path()));
  if (options_.RenewFolderUuids) req.mutable_node()->clear_uuid();
  auto rsp = got->client->CreateNode(got->ctx, req);
  if (!rsp) return rsp.error();
  // Recorded only after the server has accepted the node, and with its rooted path, since
  // readNodeBlocking() sends the stored node as it stands.
  appendRecentMkDirs({req.node()});
  return {};
}

rt::Error Abstract::CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) {
  return baseCreateNode(ctx, node, updateIfExists);
}

// Deleting something that is already gone succeeds: a 404 on the read, or an answer without a
// node, returns no error. The read is done here and not through LoadNode() because the raw error
// is needed for its code, and because the delete request wants the node with its server path.
rt::Error Abstract::DeleteNode(const rt::Context& ctx, const std::string& path) {
  if (baseName(path) == ".dovra") {
    log::Logger(globalCtx_).Debug(kIgnoring + path);
    return {};
  }
  // The path may lie in a folder created a moment ago that the server does not show yet; without
  // the wait the read below could take it for missing and return success.
  flushRecentMkDirs();
  auto provider = factory()->GetNodeProviderClient(getContext(ctx));
  if (!provider) return provider.error();
  ::tree::ReadNodeRequest read;
  read.mutable_node()->set_path(rooted(path));
  auto rsp = provider->client->ReadNode(provider->ctx, read);
  if (!rsp) {
    if (rt::ParseRPCError(rsp.error()).Code == 404) return {};
    return rsp.error();
  }
  if (!rsp->has_node()) return {};
  auto receiver = factory()->GetNodeReceiverClient(getContext(provider->ctx));
  if (!receiver) return receiver.error();
  ::tree::DeleteNodeRequest del;
  *del.mutable_node() = rsp->node();
  auto d = receiver->client->DeleteNode(provider->ctx, del, {rpc::WithRequestTimeout(std::chrono::seconds(300))});
  return d ? rt::Error{} : d.error();
}

rt::Error Abstract::MoveNode(const rt::Context& ctx, const std::string& oldPath, const std::string& newPath) {
  flushRecentMkDirs();
  auto receiver = factory()->GetNodeReceiverClient(getContext(ctx));
  if (!receiver) return receiver.error();
  // LoadNode() roots oldPath itself and returns a relative path, so both ends are rooted
  // afterwards. With root "a", moving "x" to "y" reads "a/x", gets back "x", and sends "a/x" as
  // from and "a/y" as to.
  auto from = LoadNode(receiver->ctx, oldPath);
  if (!from) return from.error();
  ::tree::Node source = **from;
  ::tree::Node target = source;
  target.set_path(rooted(newPath));
  source.set_path(rooted(source.path()));
  ::tree::UpdateNodeRequest req;
  *req.mutable_from() = source;
  *req.mutable_to() = target;
  auto rsp = receiver->client->UpdateNode(receiver->ctx, req, {rpc::WithRequestTimeout(std::chrono::seconds(300))});
  if (!rsp) return rsp.error();
  // Waits until the moved folder can be read at its new place, so that operations following inside
  // it are less likely to find it absent. The node must have its rooted path by now.
  if (target.type() == ::tree::NodeType::COLLECTION) readNodeBlocking(target);
  return {};
}

// Returns at once with a writer; the upload itself runs as a task in uploads_ and reads what the
// engine writes through a pipe. The outcome arrives on the two channels, so a successful Close()
// of the writer does not yet mean that the server has stored the content.
rt::Result<model::WriterOn> Abstract::GetWriterOn(const rt::Context& ctx, const std::string& path, int64_t targetSize) {
  model::WriterOn out;
  // Success is signalled by closing writeDone, not by a value. writeErr has room for the single
  // error an upload can send, so the task does not block when nobody is reading.
  out.writeDone = rt::Chan<bool>(1);
  out.writeErr = rt::Chan<rt::Error>(1);
  if (baseName(path) == ".dovra") {
    log::Logger(globalCtx_).Debug(kIgnoring + path);
    out.out = std::make_shared<NoopWriter>();
    // Nothing will be uploaded, so both channels are closed right away; a caller waiting for the
    // result would otherwise hang.
    out.writeDone.Close();
    out.writeErr.Close();
    return out;
  }
  flushRecentMkDirs();
  ::tree::Node target;
  target.set_path(rooted(path));
  // The upload runs under the endpoint's own context, not the caller's. The caller's ctx takes
  // part only through uploadWriter, which checks it on Close().
  auto got = factory()->GetObjectsClient(getContext());
  if (!got) return rt::Unexpected(got.error());
  sdk::PutRequestData rd;
  rd.Size = targetSize;
  if (auto md = metadata::ContextMetadata(got->ctx)) rd.Metadata = *md;
  auto pipe = rt::Pipe();
  uploads_.Submit(
      [client = got->client, uctx = got->ctx, target, reader = pipe.reader, rd, done = out.writeDone, errs = out.writeErr] {
        auto n = client->PutObject(uctx, target, reader, rd);
        if (!n) {
          std::printf("%s %s %s\n", "[ERROR]", "Cannot PutObject", n.error().Message().c_str());
          std::fflush(stdout);
          // Sent before done is closed, so a caller woken by writeDone finds a failure already
          // waiting in writeErr.
          errs.Send(n.error());
        }
        (void)reader->Close();  // the reader is done with; errors went to errs
        done.Close();
        errs.Close();
      },
      [reader = pipe.reader, errs = out.writeErr](const rt::Error& why) {
        (void)reader->CloseWithError(why);  // hands the refusal on to the reader
        errs.Send(why);
        errs.Close();
      });
  out.out = std::make_shared<uploadWriter>(pipe.writer, ctx);
  return out;
}

rt::Result<std::shared_ptr<rt::ReadCloser>> Abstract::GetReaderOn(const std::string& path) {
  auto got = factory()->GetObjectsClient(getContext());
  if (!got) return rt::Unexpected(got.error());
  ::tree::Node n;
  n.set_path(rooted(path));
  return got->client->GetObject(got->ctx, n, sdk::GetRequestData{.Length = -1});
}

rt::Error Abstract::ComputeChecksum(const model::NodePtr&) { return rt::Error::New("not.implemented"); }

void Abstract::SetUpdateSnapshot(const std::shared_ptr<model::PathSyncTarget>& target) {
  std::lock_guard l(stateMu_);
  updateSnapshot_ = target;
}

void Abstract::PatchUpdateSnapshot(const rt::Context&, const std::shared_ptr<merger::Patch>&) {}

void Abstract::appendRecentMkDirs(const std::vector<::tree::Node>& nodes) {
  std::lock_guard l(mu_);
  recentMkDirs_.insert(recentMkDirs_.end(), nodes.begin(), nodes.end());
}

void Abstract::clearRecentMkDirs() {
  std::lock_guard l(mu_);
  recentMkDirs_.clear();
}

// Waits for the nodes created since the last flush to become readable. mu_ stays held during the
// checks: a second flush waits for the first and then finds an empty list, and nodes created
// meanwhile are added afterwards instead of being cleared unchecked. readNodeBlocking() takes
// stateMu_ under it, so mu_ must not be requested while stateMu_ is held.
void Abstract::flushRecentMkDirs() {
  {
    std::lock_guard l(mu_);
    if (recentMkDirs_.empty()) return;
  }
  auto logger = log::Logger(globalCtx_);
  logger.Info("Tulvo Endpoint: checking that recently created folders are ready...");
  {
    std::lock_guard l(mu_);
    readNodesBlocking(recentMkDirs_);
    recentMkDirs_.clear();
  }
  logger.Info("Tulvo Endpoint: checking that recently created folders are ready - OK");
}

// Reads the node again and again, folderCheckTick and folderCheckTimeout setting the pace and the
// limit. The node's path must already be rooted. Callers get no result and go on either way, so
// this delays an operation but does not guarantee that the node is there.
void Abstract::readNodeBlocking(const ::tree::Node& node) {
  Timing t;
  {
    std::lock_guard l(stateMu_);
    t = timing_;
  }
  (void)model::Retry(  // retried until the context ends; the loop reports
      [&]() -> rt::Error {
        auto got = factory()->GetNodeProviderClient(getContext());
        if (!got) return got.error();
        ::tree::ReadNodeRequest req;
        *req.mutable_node() = node;
        // The short limit applies to one attempt, so a call that hangs does not use up the whole
        // time allowed for the retries.
        auto rsp = got->client->ReadNode(got->ctx, req, {rpc::WithRequestTimeout(std::chrono::seconds(1))});
        return rsp ? rt::Error{} : rsp.error();
      },
      {t.folderCheckTick, t.folderCheckTimeout});
}

void Abstract::readNodesBlocking(const std::vector<::tree::Node>& nodes) {
  if (nodes.empty()) return;
  // At most 8 checks at a time, by a fixed set of workers.
  std::atomic<size_t> next{0};
  rt::WaitGroup wg;
  // No more workers than nodes: 3 nodes get 3 workers, 20 nodes get 8.
  size_t workers = std::min<size_t>(8, nodes.size());
  for (size_t i = 0; i < workers; ++i) {
    wg.Go([&] {
      // The atomic counter gives each index to exactly one worker, and a worker that finishes
      // early takes the next one. The lambdas use locals by reference, so the Wait() below must
      // come before the return.
      for (size_t k = next++; k < nodes.size(); k = next++) readNodeBlocking(nodes[k]);
    });
  }
  wg.Wait();
}

// ---- change stream ------------------------------------------------------------------

bool Abstract::changeValidPath(const ::tree::Node* node) {
  // A missing side is acceptable here, as a create has no need of a source nor a delete of a
  // target. The switch in changeToEventInfo() rejects a change that lacks the side its type
  // requires.
  if (!node) return true;
  if (node->etag() == "temporary") return false;
  if (trimSlashes(node->path()).empty()) return false;
  if (baseName(node->path()) == ".dovra") return false;
  return true;
}

// Converts a change whose paths are already relative to the root, and updates the snapshot along
// the way. The bool says whether the event should be sent; when it is false, the snapshot may
// still have been changed.
std::pair<model::EventInfo, bool> Abstract::changeToEventInfo(const ::tree::NodeChangeEvent& change) {
  std::string now = model::UTCMillisTime(rt::Now());
  std::shared_ptr<model::PathSyncTarget> snap;
  {
    std::lock_guard l(stateMu_);
    // Works on a copy of the pointer, so SetUpdateSnapshot() can put another snapshot in place
    // during the conversion and the lock is not held during snapshot calls.
    snap = updateSnapshot_;
  }
  auto logger = log::Logger(globalCtx_);
  const ::tree::Node* target = change.has_target() ? &change.target() : nullptr;
  const ::tree::Node* source = change.has_source() ? &change.source() : nullptr;
  const std::string typeName = ::tree::NodeChangeEvent::EventType_Name(change.type());
  // This must come before the path filter, which rejects ".dovra": the snapshot learns of the new
  // entry although no event is sent for it.
  if (snap && change.type() == ::tree::NodeChangeEvent::CREATE && target && baseName(target->path()) == ".dovra") {
    (void)snap->CreateNode(globalCtx_, std::make_shared<::tree::Node>(*target), true);  // the snapshot is refreshed at the next walk
  }
  if (!changeValidPath(target) || !changeValidPath(source)) return {{}, false};
  bool echo = false;
  for (const auto& [k, v] : change.metadata()) {
    // gRPC lower-cases keys on the way; servers write the canonical form.
    if (k.size() == std::string_view(kClientUuidKey).size() &&
        std::equal(k.begin(), k.end(), kClientUuidKey, [](char a, char b) { return std::tolower(a) == std::tolower(b); }) &&
        v == clientUUID_) {
      // The change was caused by this endpoint. It is only marked here, not dropped, because the
      // snapshot still has to follow it; the return at the end keeps it from the engine.
      echo = true;
    }
  }
  model::EventInfo ev;
  if (auto s = source_.lock()) ev.Source = s;
  if (!change.metadata().empty()) ev.Metadata = model::MetadataMap(change.metadata().begin(), change.metadata().end());
  switch (change.type()) {
    case ::tree::NodeChangeEvent::CREATE:
    // New nodes and new content give the same event type; the engine can tell them apart only by
    // what it already knows of the path and etag.
    case ::tree::NodeChangeEvent::UPDATE_CONTENT: {
      if (!target) return {{}, false};
      logger.Debug("Got Event " + typeName + " - " + target->path() + " - " + target->etag());
      ev.Type = model::EventCreate;
      ev.Path = target->path();
      ev.Time = now;
      ev.Size = target->size();
      ev.Etag = target->etag();
      ev.Folder = target->type() != ::tree::NodeType::LEAF;
      if (snap) {
        logger.Debug("[Router] Updating Snapshot " + typeName + " - " + target->path() + "-" + target->etag());
        (void)snap->CreateNode(globalCtx_, std::make_shared<::tree::Node>(*target), true);  // the snapshot is refreshed at the next walk
      }
      break;
    }
    case ::tree::NodeChangeEvent::UPDATE_PATH: {
      if (!target || !source) return {{}, false};
      logger.Debug("Got Move Event " + typeName + " - " + source->path() + " - " + target->path());
      ev.Type = model::EventSureMove;
      ev.Path = target->path();
      ev.Size = target->size();
      ev.Etag = target->etag();
      ev.Folder = target->type() != ::tree::NodeType::LEAF;
      // The event gets its own copies, because the change belongs to one turn of pump()'s loop
      // while the event is handed on to the reader.
      ev.MoveSource = std::make_shared<::tree::Node>(*source);
      ev.MoveTarget = std::make_shared<::tree::Node>(*target);
      if (snap) {
        logger.Debug("[Router] Updating Snapshot " + typeName + " - " + source->path());
        (void)snap->MoveNode(globalCtx_, source->path(), target->path());  // the snapshot is refreshed at the next walk
      }
      break;
    }
    case ::tree::NodeChangeEvent::DELETE: {
      if (!source) return {{}, false};
      logger.Debug("Got Event " + typeName + " - " + source->path());
      ev.Type = model::EventRemove;
      ev.Path = source->path();
      ev.Time = now;
      if (snap) {
        logger.Debug("[Router] Updating Snapshot " + typeName + " - " + source->path());
        (void)snap->DeleteNode(globalCtx_, source->path());  // the snapshot is refreshed at the next walk
      }
      break;
    }
    default:
      return {{}, false};
  }
  return {ev, !echo};
}

// Watches the whole root, whatever path is passed. The reader has to drain ConnectionInfo and
// ErrorChan as well as the events: receiveEvents() waits for its connection notice to be taken
// before it reads the first change, and for its error to be taken after a reconnect. A value on
// DoneChan ends the watch.
rt::Result<std::shared_ptr<model::WatchObject>> Abstract::Watch(const std::string&) {
  auto w = std::make_shared<WatchState>();
  w->ctx = rt::WithCancel(globalCtx_);
  {
    std::lock_guard l(stateMu_);
    watch_ = w;
  }
  auto wo = std::make_shared<model::WatchObject>();
  wo->EventInfoChan = w->events;
  wo->ErrorChan = w->errors;
  wo->DoneChan = w->done;
  wo->ConnectionInfo = w->conn;
  // The tasks hold the endpoint while the watch runs, as a folder watch does.
  auto self = std::dynamic_pointer_cast<Abstract>(source_.lock());
  rt::Go([self, this, w] { pump(w); });
  rt::Go([self, this, w] { receiveEvents(w); });
  return wo;
}

// Serves one stream from opening to end, then reports the end on finished, which makes pump()
// schedule the next opening. It returns without a report once the watch is stopping, so no new
// task is started.
void Abstract::receiveEvents(const std::shared_ptr<WatchState>& w) {
  Timing t;
  {
    std::lock_guard l(stateMu_);
    t = timing_;
  }
  auto finish = [&](const rt::Error& e) {
    if (w->stopped) return;
    rt::Select s;
    // The second case lets the task leave when pump() has stopped and no longer receives.
    s.Send(w->finished, e).Done(w->ctx.ctx);
    (void)s.Wait();  // nobody waits once the context is done
  };
  auto got = factory()->GetNodeChangesStreamClient(getContext(w->ctx.ctx));
  if (!got) return finish(got.error());
  ::tree::StreamChangesRequest req;
  req.set_rootpath(root_);
  auto stream = got->client->StreamChanges(got->ctx, req, {rpc::WithRequestTimeout(t.streamTimeout)});
  if (!stream) return finish(stream.error());
  struct Closer {
    tree::NodeChangesStreamer_StreamChangesClient* s;
    ~Closer() { (void)s->Close(); }  // a destructor cannot report; the call's result is in
  } closer{stream->get()};
  {
    rt::Select s;
    s.Send(w->conn, model::WatchConnected).Done(w->ctx.ctx);
    // Wait() gives the index of the case that ran, in the order they were added: 0 means the
    // notice was taken, anything else that the watch has ended.
    if (s.Wait() != 0) return;
  }
  // The first opening makes this 1 and passes on silently; the second makes it 2 and sends the
  // notice. Failed attempts return earlier and are not counted.
  if (++w->openings > 1) {
    // Changes made while no stream was open are not replayed by the server:
    // ask the engine for a sync loop instead of losing them.
    rt::Select s;
    s.Send(w->errors, rt::Error::New("change stream reconnected: changes made while it was closed are looked for by a sync loop"))
        .Done(w->ctx.ctx);
    if (s.Wait() != 0) return;
  }
  rt::Error end;
  for (;;) {
    auto change = (*stream)->Recv();
    // Tested before the result is looked at, so that a change or error arriving after the stop is
    // dropped.
    if (w->stopped) return;
    if (!change) {
      end = change.error();
      break;
    }
    // Paths are made relative before the change is handed over, as both the snapshot and the
    // events work with relative paths.
    if (change->has_source()) change->mutable_source()->set_path(unrooted(change->source().path()));
    if (change->has_target()) change->mutable_target()->set_path(unrooted(change->target().path()));
    rt::Select s;
    // The hand-over waits until pump() takes the change. One task sends the changes and then the
    // end, so pump() has received all of this stream's changes before it hears that the stream is
    // finished.
    s.Send(w->changes, std::move(*change)).Done(w->ctx.ctx);
    if (s.Wait() != 0) return;
  }
  log::Logger(globalCtx_).Error("Stopping watcher on error" + end.Message());
  finish(end);
}

// Runs for the whole watch, across reconnects, and is the only place that sends or closes events.
// It waits on done wherever it could otherwise block on a reader or a delay, so a stop is noticed
// there too.
void Abstract::pump(const std::shared_ptr<WatchState>& w) {
  auto logger = log::Logger(globalCtx_);
  auto stopping = [&] {
    logger.Info("Stopping event watcher");
    // The flag and the cancel come before the closing, so that a receiving task is told to leave
    // before the channels it sends on go away. Closing events and conn tells their readers that
    // nothing more will come.
    w->stopped = true;
    w->ctx.cancel();
    w->conn.Close();
    w->events.Close();
    w->finished.Close();
  };
  for (;;) {
    std::optional<::tree::NodeChangeEvent> change;
    std::optional<rt::Error> end;
    rt::Select s;
    s.Recv(w->changes, change).Recv(w->finished, end).Recv(w->done);
    // The case numbers follow the order of the calls above: 0 is a change, 1 the end of a stream,
    // and the default a stop. A new source has to be added with that order in mind.
    switch (s.Wait()) {
      case 0: {
        if (!change) continue;
        auto [ev, send] = changeToEventInfo(*change);
        if (!send) continue;
        rt::Select out;
        out.Send(w->events, std::move(ev)).Recv(w->done);
        // Here 1 is the stop: a reader that has given up on events can still end the watch, and
        // the pending event is dropped.
        if (out.Wait() == 1) return stopping();
        continue;
      }
      case 1: {
        if (!end) continue;
        auto r = rt::ParseRPCError(*end);
        // Streams are opened with a time limit, so running into it is the ordinary end of a quiet
        // or long stream and is not logged. The reconnect that follows is the same for all ends.
        if (end->Message().find("DeadlineExceeded") == std::string::npos && r.Code != 408) {
          logger.Info("Connection finished " + end->Message());
        }
        {
          rt::Select d;
          // Sent after a failed opening as well, so a reader can see a disconnect with no connect
          // before it.
          d.Send(w->conn, model::WatchDisconnected).Recv(w->done);
          if (d.Wait() == 1) return stopping();
        }
        Timing t;
        {
          std::lock_guard l(stateMu_);
          t = timing_;
        }
        rt::Select wait;
        wait.After(t.reconnectDelay).Recv(w->done);
        if (wait.Wait() == 1) return stopping();
        logger.Info("Restarting events watcher after 5s");
        auto self = std::dynamic_pointer_cast<Abstract>(source_.lock());
        // The previous receiving task had nothing left to do but return once its end was taken, so
        // the new one takes over the channels alone. pump() goes straight back to waiting and does
        // not wait for the stream to open.
        rt::Go([self, this, w] { receiveEvents(w); });
        continue;
      }
      default:
        return stopping();
    }
  }
}

}  // namespace tulvo::tulvo

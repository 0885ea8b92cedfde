#include "common/sync/endpoints/snapshot/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/proto/tree/tree.h"
#include "rt/path.h"
#include "rt/scope.h"
#include "rt/select.h"
#include "rt/uuid.h"

namespace tulvo::snapshot {

namespace {

using namespace std::chrono_literals;

constexpr size_t kBatchMax = 500;
constexpr rt::Duration kBatchIdle = 1h;
// After a failed flush the held nodes are tried again this soon.
constexpr rt::Duration kBatchRetry = 1s;
// Bytes of entries of a capture written per transaction: each commit is a
// flush to disk, and a capture of 100,000 nodes waited on a hundred of them.
constexpr size_t kCaptureChunkBytes = size_t{1} << 20;
// Records removed per transaction when a whole tree goes.
constexpr size_t kDropStep = 5000;
// Held creations written per transaction.
constexpr size_t kCreatesPerTx = 5000;
// Held deletions and moves: records touched per transaction, and how many
// may wait before they are written.
constexpr size_t kChangeRecords = 5000;
constexpr size_t kChangesMax = 2000;

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view TrimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The stored form: the binary record without the metadata map.
std::string Encode(const ::tree::Node& n) {
  if (n.metastore().empty()) return n.SerializeAsString();
  ::tree::Node copy(n);
  copy.clear_metastore();
  return copy.SerializeAsString();
}

rt::Result<model::NodePtr> Decode(std::string_view bytes) {
  auto n = std::make_shared<::tree::Node>();
  TULVO_RETURN_IF_ERROR(tree::Unmarshal(bytes, n.get()));
  return n;
}

model::NodePtr MadeUpFolder(const std::string& path) {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_type(::tree::COLLECTION);
  n->set_etag("-1");
  return n;
}

// The entries of a bucket whose keys begin with prefix, in key order.
template <class F>
void ForPrefix(const boltdb::Bucket& b, const std::string& prefix, F&& fn) {
  auto c = b.Cursor();
  for (auto it = prefix.empty() ? c.First() : c.Seek(prefix); it; it = c.Next()) {
    if (!it->key.starts_with(prefix)) break;
    if (it->isBucket) continue;
    fn(*it);
  }
}

std::string WalkPrefix(std::string_view root) {
  std::string p(TrimSlashes(root));
  p += '/';
  return p;
}

// How many entries a long scan reads between two releases of its pages.
constexpr int64_t kEntriesPerRelease = 8192;

struct Counts {
  int64_t size = 0;
  int64_t files = 0;
  int64_t folders = 0;
};

// What a recursive walk below root would visit, counted. The pages read are
// let go as the count goes: a count of the root reads every entry, and the
// whole file would stay in the agent's resident size.
// A folder's hidden identity file is none of the user's: it is left out
// whatever type it was recorded with (that of a folder created on this side
// comes without the type of a file).
Counts CountBelow(boltdb::DB& db, const boltdb::Bucket& b, std::string_view root) {
  Counts c;
  const std::string prefix = WalkPrefix(root);
  int64_t seen = 0;
  ForPrefix(b, prefix == "/" ? std::string() : prefix, [&](const boltdb::Item& it) {
    if (++seen % kEntriesPerRelease == 0) (void)db.ReleaseResidentPages();  // advice: only a closed file fails, not inside its View
    auto n = Decode(it.value);
    if (!n) return;
    if (model::IsFolderHiddenFile((*n)->path())) return;
    if ((*n)->type() == ::tree::LEAF) {
      c.size += (*n)->size();
      ++c.files;
    } else {
      ++c.folders;
    }
  });
  // A page read maps its neighbours too: the last stretch can map most of
  // the file again.
  if (seen >= kEntriesPerRelease) (void)db.ReleaseResidentPages();  // a memory hint; the walk goes on either way
  return c;
}

// Removes path and everything below it; the number of records removed.
rt::Result<size_t> DeleteIn(boltdb::Bucket& b, const std::string& path) {
  if (!b.Get(path)) return size_t{0};
  if (rt::Error e = b.Delete(path); !e.ok()) return rt::Unexpected(e);
  std::string prefix(TrimRightSlashes(path));
  prefix += '/';
  std::vector<std::string> below;
  ForPrefix(b, prefix, [&](const boltdb::Item& it) { below.push_back(it.key); });
  for (const auto& k : below) {
    if (rt::Error e = b.Delete(k); !e.ok()) return rt::Unexpected(e);
  }
  return below.size() + 1;
}

// Re-keys oldPath and everything below it under newPath; the number of
// entries moved.
rt::Result<size_t> MoveIn(boltdb::Bucket& b, const std::string& oldPath, const std::string& newPath) {
  auto first = b.Get(oldPath);
  if (!first) return size_t{0};
  std::vector<std::pair<std::string, std::string>> found{{oldPath, std::move(*first)}};
  ForPrefix(b, oldPath + "/", [&](const boltdb::Item& it) { found.emplace_back(it.key, it.value); });

  // Everything is read before anything is written, so a move below itself
  // (a to a/b) does not read entries it has already rewritten.
  std::vector<std::string> olds;
  std::vector<std::pair<std::string, std::string>> news;
  for (const auto& [key, value] : found) {
    auto n = Decode(value);
    if (!n) continue;  // left where it is
    const std::string newKey = rt::path::Join(newPath, std::string_view(key).substr(oldPath.size()));
    (*n)->set_path(newKey);
    olds.push_back(key);
    news.emplace_back(newKey, (*n)->SerializeAsString());
  }
  for (const auto& k : olds) {
    if (rt::Error e = b.Delete(k); !e.ok()) return rt::Unexpected(e);
  }
  for (const auto& [k, v] : news) {
    if (rt::Error e = b.Put(k, v); !e.ok()) return rt::Unexpected(e);
  }
  return news.size();
}

}  // namespace

const rt::Error& ErrNoRootBucket() {
  static const rt::Error e = rt::Error::New("cannot find root bucket");
  return e;
}

const rt::Error& ErrClosed() {
  static const rt::Error e = rt::Error::New("snapshot is closed");
  return e;
}

std::string FileName(const std::string& name) { return kFilePrefix + name; }

// ---- lifecycle ---------------------------------------------------------------

struct BoltSnapshot::Guard {
  explicit Guard(BoltSnapshot* s) : s(s), err(s->Enter()) {}
  ~Guard() {
    if (err.ok()) s->Leave();
  }
  BoltSnapshot* s;
  rt::Error err;
};

rt::Result<std::shared_ptr<BoltSnapshot>> NewBoltSnapshot(const std::string& folderPath, const std::string& name,
                                                         const Options& options) {
  const std::string filePath = rt::path::Join(folderPath, FileName(name));
  struct stat st {};
  const bool empty = ::stat(filePath.c_str(), &st) != 0;

  boltdb::Options o;
  o.timeout = options.lockTimeout;
  o.noSync = options.noSync;
  if (options.initialMapSize) o.initialMapSize = options.initialMapSize;
  if (options.maxMapSize) o.maxMapSize = options.maxMapSize;
  auto db = boltdb::Open(filePath, 0644, o);
  if (!db) return rt::Unexpected(db.error());

  std::shared_ptr<BoltSnapshot> s(new BoltSnapshot(std::move(*db), name, empty, folderPath, filePath));
  // What a capture killed half-way left; the stored tree is whole either way.
  if (rt::Error e = s->DropLeftovers(); !e.ok()) {
    log::Logger(rt::Background()).Error("Cannot remove what an interrupted capture left", log::String("name", name), log::Err(e));
  }
  s->batchDelay_ = options.batchDelay;
  s->batcher_ = std::thread([raw = s.get()] { raw->AutoBatcher(); });
  return s;
}

BoltSnapshot::BoltSnapshot(std::unique_ptr<boltdb::DB> db, std::string name, bool empty, std::string folderPath,
                           std::string filePath)
    : db_(std::move(db)), name_(std::move(name)), empty_(empty), folderPath_(std::move(folderPath)),
      filePath_(std::move(filePath)) {}

BoltSnapshot::~BoltSnapshot() {
  if (auto e = Close(); !e.ok()) log::Logger(rt::Background()).Error("Cannot write the pending creations of snapshot", log::String("name", name_), log::Err(e));
}

rt::Error BoltSnapshot::Enter() {
  std::lock_guard l(lifeMu_);
  if (closed_) return ErrClosed();
  ++running_;
  return {};
}

void BoltSnapshot::Leave() {
  std::lock_guard l(lifeMu_);
  if (--running_ == 0) lifeCv_.notify_all();
}

rt::Error BoltSnapshot::Close() {
  std::lock_guard closing(closeMu_);
  {
    std::unique_lock l(lifeMu_);
    if (closed_) return {};
    closed_ = true;
    lifeCv_.wait(l, [&] { return running_ == 0; });
  }
  autoBatchClose_.Close();
  if (batcher_.joinable()) batcher_.join();
  rt::Error first = batcherErr_;
  {
    std::lock_guard l(sessionMu_);
    if (auto e = FlushSessionLocked(rt::Background()); !e.ok() && first.ok()) first = e;
  }
  if (auto e = db_->Close(); !e.ok() && first.ok()) first = e;
  return first;
}

// ---- endpoint ------------------------------------------------------------------

model::EndpointInfo BoltSnapshot::GetEndpointInfo() {
  model::EndpointInfo info;
  info.URI = "snapshot://" + name_;
  return info;
}

bool BoltSnapshot::IsEmpty() { return empty_.load(); }

rt::Result<std::shared_ptr<model::WatchObject>> BoltSnapshot::Watch(const std::string&) {
  return rt::Unexpected(rt::Error::New("not.implemented"));
}

rt::Result<model::NodePtr> BoltSnapshot::LoadNode(const rt::Context&, const std::string& path, bool extendedStats) {
  Guard g(this);
  if (!g.err.ok()) return rt::Unexpected(g.err);
  TULVO_RETURN_IF_ERROR(SettleChanges());

  model::NodePtr node;
  Counts counts;
  rt::Error err;
  if (path == "/") {
    node = std::make_shared<::tree::Node>();
    node->set_path("/");
    if (extendedStats) {
      err = db_->View([&](boltdb::Tx& tx) -> rt::Error {
        if (auto* b = tx.Bucket(kSnapshotBucket)) counts = CountBelow(*db_, *b, path);
        return {};
      });
    }
  } else {
    err = db_->View([&](boltdb::Tx& tx) -> rt::Error {
      node.reset();
      auto* b = tx.Bucket(kSnapshotBucket);
      std::optional<std::string> v;
      if (b) v = b->Get(path);
      if (!v) return NotFoundError("node not found in snapshot " + path);
      auto n = Decode(*v);
      if (!n) return n.error();
      node = std::move(*n);
      if (extendedStats) counts = CountBelow(*db_, *b, path);
      return {};
    });
  }
  if (!err.ok()) return rt::Unexpected(err);
  if (extendedStats) {
    // Integers always encode.
    (void)tree::SetMeta(*node, "RecursiveChildrenSize", counts.size);  // integers always encode
    (void)tree::SetMeta(*node, "RecursiveChildrenFiles", counts.files);  // integers always encode
    (void)tree::SetMeta(*node, "RecursiveChildrenFolders", counts.folders);  // integers always encode
  }
  return node;
}

void BoltSnapshot::LoadNodes(const rt::Context&, const std::vector<std::string>& paths, const LoadedFunc& fn) {
  std::vector<rt::Result<model::NodePtr>> out;
  out.reserve(paths.size());
  rt::Error err;
  {
    // The lookups of a folder's files cost a transaction and a few locks
    // each when made one by one.
    Guard g(this);
    err = g.err;
    if (err.ok()) err = SettleChanges();
    if (err.ok()) {
      err = db_->View([&](boltdb::Tx& tx) -> rt::Error {
        out.clear();
        auto* b = tx.Bucket(kSnapshotBucket);
        for (const auto& path : paths) {
          if (path == "/") {
            auto n = std::make_shared<::tree::Node>();
            n->set_path("/");
            out.emplace_back(std::move(n));
            continue;
          }
          std::optional<std::string> v;
          if (b) v = b->Get(path);
          if (!v) {
            out.emplace_back(rt::Unexpected(NotFoundError("node not found in snapshot " + path)));
            continue;
          }
          out.push_back(Decode(*v));
        }
        return {};
      });
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!err.ok()) {
      fn(i, rt::Unexpected(err));
    } else {
      fn(i, out[i]);
    }
  }
}

rt::Error BoltSnapshot::Walk(const model::WalkNodesFunc& walknFc, const std::string& root, bool recursive) {
  Guard g(this);
  if (!g.err.ok()) return g.err;
  TULVO_RETURN_IF_ERROR(SettleChanges());
  const std::string prefix = WalkPrefix(root);
  std::vector<std::pair<std::string, std::string>> entries;
  auto err = db_->View([&](boltdb::Tx& tx) -> rt::Error {
    entries.clear();
    auto* b = tx.Bucket(kSnapshotBucket);
    if (!b) return {};
    const std::string from = prefix == "/" ? std::string() : prefix;
    if (recursive) {
      // The pages read are let go as the walk goes, as in CountBelow: a
      // loop walks both sides' snapshots in turn.
      int64_t seen = 0;
      ForPrefix(*b, from, [&](const boltdb::Item& it) {
        if (++seen % kEntriesPerRelease == 0) (void)db_->ReleaseResidentPages();  // advice, as in CountBelow
        entries.emplace_back(it.key, it.value);
      });
      if (seen >= kEntriesPerRelease) (void)db_->ReleaseResidentPages();  // a memory hint; the walk goes on either way
      return {};
    }
    // One level: what is below an entry is stepped over, not read (keys
    // below "x" sort between "x/" and "x0").
    auto c = b->Cursor();
    for (auto it = from.empty() ? c.First() : c.Seek(from); it && it->key.starts_with(from);) {
      const std::string_view rest = std::string_view(it->key).substr(from.size());
      if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
        std::string next = from;
        next.append(rest.substr(0, slash));
        next.push_back('/' + 1);
        it = c.Seek(next);
        continue;
      }
      if (!it->isBucket) entries.emplace_back(it->key, it->value);
      it = c.Next();
    }
    return {};
  });
  if (!err.ok()) return err;
  if (!walknFc) return {};
  // The walk function runs outside the transaction, so it may write to this
  // snapshot without holding up the file's map growth. Each entry is let go
  // once visited, so that what the walk function builds can take its place.
  for (auto& [key, value] : entries) {
    auto n = Decode(value);
    std::string().swap(value);
    if (n) walknFc(key, *n, rt::Error{});
    std::string().swap(key);
  }
  return {};
}

// ---- capture ---------------------------------------------------------------------

rt::Error BoltSnapshot::DropLeftovers() {
  TULVO_RETURN_IF_ERROR(db_->DeleteBucketInSteps(kCaptureBucket, kDropStep));
  return db_->DeleteBucketInSteps(kDiscardedBucket, kDropStep);
}

rt::Error BoltSnapshot::Capture(const rt::Context& ctx, const std::shared_ptr<model::PathSyncSource>& source,
                                const std::vector<std::string>& paths) {
  Guard g(this);
  if (!g.err.ok()) return g.err;
  if (!source) return rt::Error::New("cannot capture from an empty source");
  {
    // Changes held so far go to the tree as it was (which stays if the
    // capture fails); those held from now on wait for the new one.
    std::lock_guard l(sessionMu_);
    if (captures_.load() == 0) {
      TULVO_RETURN_IF_ERROR(ApplyChangesLocked());
    }
    captures_.fetch_add(1);
  }
  rt::ScopeExit uncount([this] {
    std::lock_guard l(sessionMu_);
    captures_.fetch_sub(1);
  });
  std::lock_guard writing(writeMu_);

  auto err = DropLeftovers();
  if (!err.ok()) return err;
  err = db_->Update([&](boltdb::Tx& tx) -> rt::Error {
    auto b = tx.CreateBucket(kCaptureBucket);
    if (!b) return b.error();
    return {};
  });
  if (!err.ok()) return err;

  // The source is walked outside of any transaction (an update may run again
  // when the map grows, and walking the source twice is costly); its entries
  // are written in chunks to "capture", which only this capture touches.
  std::mutex mu;  // the source may report from several threads
  std::vector<std::pair<std::string, std::string>> chunk;
  size_t chunkBytes = 0;
  rt::Error writeErr;
  auto writeChunk = [&]() -> rt::Error {
    if (chunk.empty()) return {};
    auto e = db_->Update([&](boltdb::Tx& tx) -> rt::Error {
      auto* b = tx.Bucket(kCaptureBucket);
      if (!b) return rt::Error::New("cannot find capture bucket");
      for (const auto& [k, v] : chunk) {
        if (rt::Error e = b->Put(k, v); !e.ok()) return e;
      }
      return {};
    });
    chunk.clear();
    chunkBytes = 0;
    return e;
  };
  auto logger = log::Logger(ctx);
  model::WalkNodesFunc collect = [&](const std::string& path, const model::NodePtr& node, const rt::Error& e) {
    std::lock_guard l(mu);
    if (!writeErr.ok()) return;
    if (!e.ok()) {
      logger.Error("Capture ignores this path, an error came with it", log::String("path", path), log::Err(e));
      return;
    }
    if (!node) return;
    if (auto ce = ctx.Err(); !ce.ok()) {
      writeErr = ce;
      return;
    }
    auto& [k, v] = chunk.emplace_back(path, Encode(*node));
    chunkBytes += k.size() + v.size();
    if (chunkBytes >= kCaptureChunkBytes) writeErr = writeChunk();
  };

  const std::vector<std::string> roots = paths.empty() ? std::vector<std::string>{"/"} : paths;
  for (const auto& root : roots) {
    err = source->Walk(collect, root, true);
    if (!err.ok()) break;
    std::lock_guard l(mu);
    if (!writeErr.ok()) break;
  }
  {
    std::lock_guard l(mu);
    if (err.ok()) err = writeErr;
    if (err.ok()) err = ctx.Err();
    if (err.ok()) err = writeChunk();
  }
  if (!err.ok()) {
    // Nothing of a failed capture stays; the stored tree is untouched.
    rt::Error cleanup = db_->DeleteBucketInSteps(kCaptureBucket, kDropStep);
    // A capture bucket left behind is replaced by the next capture.
    if (!cleanup.ok()) logger.Error("Cannot remove the failed capture", log::Err(cleanup));
    return err;
  }

  // The new tree takes the old one's place in one small transaction; the old
  // one is then deleted in bounded steps.
  err = db_->Update([](boltdb::Tx& tx) -> rt::Error {
    if (!tx.Bucket(kCaptureBucket)) return rt::Error::New("cannot find capture bucket");
    if (tx.Bucket(kSnapshotBucket)) {
      TULVO_RETURN_IF_ERROR(tx.MoveBucket(kSnapshotBucket, nullptr, kDiscardedBucket));
    }
    return tx.MoveBucket(kCaptureBucket, nullptr, kSnapshotBucket);
  });
  if (!err.ok()) return err;
  empty_.store(false);
  if (rt::Error e = db_->DeleteBucketInSteps(kDiscardedBucket, kDropStep); !e.ok()) {
    logger.Error("Cannot remove the replaced snapshot tree", log::Err(e));
  }
  return {};
}

// ---- creations -------------------------------------------------------------------

rt::Error BoltSnapshot::Collect(const model::NodePtr& node, const Table* held, std::vector<Pending>& out) {
  std::vector<std::string> prefixes;
  const std::string parent = rt::path::Dir(node->path());
  const std::string_view dir = TrimSlashes(parent);
  if (!dir.empty() && dir != ".") {
    size_t at = 0;
    for (;;) {
      size_t slash = dir.find('/', at);
      prefixes.emplace_back(dir.substr(0, slash));
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
  }
  return db_->View([&](boltdb::Tx& tx) -> rt::Error {
    out.clear();
    auto* b = tx.Bucket(kSnapshotBucket);
    if (!b) return ErrNoRootBucket();
    for (const auto& p : prefixes) {
      if (b->Get(p)) continue;
      if (held && held->contains(p)) continue;
      out.push_back({MadeUpFolder(p), true});
    }
    out.push_back({node, false});
    return {};
  });
}

rt::Error BoltSnapshot::CreateNode(const rt::Context&, const model::NodePtr& node, bool) {
  Guard g(this);
  if (!g.err.ok()) return g.err;
  if (!node) return rt::Error::New("cannot create an empty node");
  auto copy = std::make_shared<::tree::Node>(*node);
  copy->clear_metastore();

  std::vector<Pending> out;
  {
    std::lock_guard l(sessionMu_);
    if (createsSession_) {
      // Missing parents are looked for in the tree as deletions and moves left it.
      if (captures_.load() == 0) {
        TULVO_RETURN_IF_ERROR(ApplyChangesLocked());
      }
      TULVO_RETURN_IF_ERROR(Collect(copy, &*createsSession_, out));
      for (auto& p : out) (*createsSession_)[p.node->path()] = std::move(p);
      return {};
    }
  }
  if (auto e = Collect(copy, nullptr, out); !e.ok()) {
    // Before the first capture there is nothing to keep in step.
    if (e == ErrNoRootBucket()) return {};
    return e;
  }
  for (auto& p : out) {
    if (!autoBatchChan_.Send(std::move(p))) return ErrClosed();
  }
  return {};
}

rt::Error BoltSnapshot::WriteTable(Table& table) {
  while (!table.empty()) {
    auto end = table.begin();
    auto err = db_->Update([&](boltdb::Tx& tx) -> rt::Error {
      end = table.begin();
      auto* b = tx.Bucket(kSnapshotBucket);
      if (!b) return ErrNoRootBucket();
      for (size_t n = 0; end != table.end() && n < kCreatesPerTx; ++end, ++n) {
        if (rt::Error e = b->Put(end->first, end->second.node->SerializeAsString()); !e.ok()) return e;
      }
      return {};
    });
    if (!err.ok()) return err;
    table.erase(table.begin(), end);
  }
  return {};
}

rt::Error BoltSnapshot::FlushBatch(Table& table) {
  if (table.empty()) return {};
  auto logger = log::Logger(rt::Background());
  logger.Debug("Flushing AutoBatcher");
  rt::Error err;
  {
    std::lock_guard writing(writeMu_);
    err = WriteTable(table);
  }
  if (!err.ok()) {
    flushFailures_.fetch_add(1);
    logger.Warn("Cannot flush AutoBatcher, keeping its nodes for the next flush", log::Int("nodes", int64_t(table.size())),
                log::Err(err));
    return err;
  }
  table.clear();
  return {};
}

void BoltSnapshot::AutoBatcher() {
  Table table;
  rt::Duration wait = kBatchIdle;
  bool failed = false;
  for (;;) {
    std::optional<Pending> got;
    rt::Select sel;
    sel.Recv(autoBatchChan_, got).After(wait).Recv(autoBatchClose_);
    const int fired = sel.Wait();
    if (fired == 0 && got) {
      auto it = table.find(got->node->path());
      if (it == table.end()) {
        table.emplace(got->node->path(), std::move(*got));
      } else if (!got->madeUp && (it->second.madeUp || it->second.node->mtime() < got->node->mtime())) {
        // A made-up folder never replaces a real node; a real node always
        // replaces a made-up one, otherwise the newest wins.
        it->second = std::move(*got);
      }
      if (table.size() >= kBatchMax && !failed) failed = !FlushBatch(table).ok();
      wait = batchDelay_;
      continue;
    }
    if (fired == 1) {
      failed = !FlushBatch(table).ok();
      wait = failed ? kBatchRetry : kBatchIdle;
      continue;
    }
    // Closing (or the hand-over channel went away).
    batcherErr_ = FlushBatch(table);
    log::Logger(rt::Background()).Debug("Closing AutoBatcher");
    autoBatchChan_.Close();
    return;
  }
}

// ---- sessions --------------------------------------------------------------------

rt::Result<std::shared_ptr<::tree::IndexationSession>> BoltSnapshot::StartSession(const rt::Context&, const model::NodePtr&,
                                                                                 bool) {
  Guard g(this);
  if (!g.err.ok()) return rt::Unexpected(g.err);
  {
    std::lock_guard l(sessionMu_);
    // Creations held for an earlier session stay held.
    if (!createsSession_) createsSession_.emplace();
  }
  auto s = std::make_shared<::tree::IndexationSession>();
  s->set_uuid(rt::NewUUID());
  return s;
}

rt::Error BoltSnapshot::FlushSessionLocked(const rt::Context& ctx) {
  // Deletions and moves first: creations held with them were always written
  // after them.
  TULVO_RETURN_IF_ERROR(ApplyChangesLocked());
  if (!createsSession_ || createsSession_->empty()) return {};
  auto logger = log::Logger(ctx);
  logger.Info("Writing the session's creations to the snapshot", log::Int("creates", int64_t(createsSession_->size())));
  rt::Error err;
  {
    std::lock_guard writing(writeMu_);
    err = WriteTable(*createsSession_);
  }
  if (!err.ok()) {
    flushFailures_.fetch_add(1);
    return err;
  }
  createsSession_->clear();
  return {};
}

rt::Error BoltSnapshot::FlushSession(const rt::Context& ctx, const std::string&) {
  Guard g(this);
  if (!g.err.ok()) return g.err;
  std::lock_guard l(sessionMu_);
  return FlushSessionLocked(ctx);
}

rt::Error BoltSnapshot::FinishSession(const rt::Context& ctx, const std::string&) {
  Guard g(this);
  if (!g.err.ok()) return g.err;
  std::lock_guard l(sessionMu_);
  if (auto e = FlushSessionLocked(ctx); !e.ok()) {
    log::Logger(ctx).Warn("Cannot write the session's creations, keeping them for the next flush", log::Err(e));
  }
  return {};
}

// ---- deletions and moves ---------------------------------------------------------

rt::Result<size_t> BoltSnapshot::ApplyIn(boltdb::Bucket& b, const Change& c) {
  return c.newPath ? MoveIn(b, c.path, *c.newPath) : DeleteIn(b, c.path);
}

rt::Error BoltSnapshot::HoldOrApply(Change c) {
  {
    std::lock_guard l(sessionMu_);
    if (createsSession_) {
      bool stored = false;
      TULVO_RETURN_IF_ERROR(db_->View([&](boltdb::Tx& tx) -> rt::Error {
        stored = tx.Bucket(kSnapshotBucket) != nullptr;
        return {};
      }));
      if (!stored) return ErrNoRootBucket();
      changes_.push_back(std::move(c));
      if (changes_.size() < kChangesMax || captures_.load() > 0) return {};
      return ApplyChangesLocked();
    }
  }
  std::lock_guard writing(writeMu_);
  return db_->Update([&](boltdb::Tx& tx) -> rt::Error {
    auto* b = tx.Bucket(kSnapshotBucket);
    if (!b) return ErrNoRootBucket();
    auto r = ApplyIn(*b, c);
    return r ? rt::Error{} : r.error();
  });
}

rt::Error BoltSnapshot::ApplyChangesLocked() {
  if (changes_.empty()) return {};
  std::lock_guard writing(writeMu_);
  size_t done = 0;
  while (done < changes_.size()) {
    size_t end = done;
    auto err = db_->Update([&](boltdb::Tx& tx) -> rt::Error {
      end = done;
      auto* b = tx.Bucket(kSnapshotBucket);
      if (!b) return ErrNoRootBucket();
      for (size_t touched = 0; end < changes_.size() && touched < kChangeRecords; ++end) {
        auto r = ApplyIn(*b, changes_[end]);
        if (!r) return r.error();
        touched += *r + 1;
      }
      return {};
    });
    if (!err.ok()) {
      changes_.erase(changes_.begin(), changes_.begin() + static_cast<std::ptrdiff_t>(done));
      flushFailures_.fetch_add(1);
      return err;
    }
    done = end;
  }
  changes_.clear();
  return {};
}

rt::Error BoltSnapshot::SettleChanges() {
  // A capture's walk may read this snapshot while the capture holds the
  // writer lock; what it reads is the tree the capture replaces anyway.
  if (captures_.load() > 0) return {};
  std::lock_guard l(sessionMu_);
  if (changes_.empty() || captures_.load() > 0) return {};
  return ApplyChangesLocked();
}

rt::Error BoltSnapshot::DeleteNode(const rt::Context&, const std::string& path) {
  Guard g(this);
  if (!g.err.ok()) return g.err;
  return HoldOrApply(Change{path, std::nullopt});
}

rt::Error BoltSnapshot::MoveNode(const rt::Context&, const std::string& oldPath, const std::string& newPath) {
  Guard g(this);
  if (!g.err.ok()) return g.err;
  return HoldOrApply(Change{oldPath, newPath});
}

}  // namespace tulvo::snapshot

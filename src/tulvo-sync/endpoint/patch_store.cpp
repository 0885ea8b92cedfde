#include "rt/uuid.h"
#include "tulvo-sync/endpoint/patch_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/proto/plainjson/plainjson.h"
#include "rt/context.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace tulvo::agent::endpoint {

namespace {

constexpr std::string_view kPatches = "patches";
constexpr std::string_view kStamp = "stamp";
constexpr std::string_view kPatchError = "patchError";
constexpr std::string_view kSource = "source";
constexpr std::string_view kOperations = "operations";

// Top-level buckets beside "patches": the patch being written, and patches
// replaced or pruned while they are deleted.
constexpr std::string_view kIncoming = "incoming";
constexpr std::string_view kDiscarded = "discarded";
// Operation records written per transaction.
constexpr size_t kOperationsPerTx = 5000;
// Encoding threads beside the writer, the operations encoded ahead of the
// ones being stored, and those one thread takes at a time.
constexpr size_t kEncoders = 3;
constexpr size_t kEncodeBatch = 1024;
constexpr size_t kEncodeSlice = 128;
// Records removed per transaction when a patch goes.
constexpr size_t kDropStep = 5000;

log::ZapLogger Logger() { return log::Logger(rt::Background()); }

// Moves the patch bucket `uuid` of `top` into "discarded", in constant time.
rt::Error Discard(boltdb::Tx& tx, boltdb::Bucket& top, const std::string& uuid) {
  auto d = tx.CreateBucketIfNotExists(kDiscarded);
  if (!d) return d.error();
  auto seq = (*d)->NextSequence();
  if (!seq) return seq.error();
  return top.MoveBucket(uuid, *d, OperationKey(*seq));
}

void DropDiscarded(boltdb::DB& db) {
  if (rt::Error e = db.DeleteBucketInSteps(kDiscarded, kDropStep); !e.ok()) {
    Logger().Error("Cannot delete discarded patches", log::Err(e));
  }
}

// One stored patch as read from the file, decoded after the read.
struct RawPatch {
  std::string uuid;
  std::optional<std::string> stamp, patchError, source;
  std::vector<std::string> operations;
};

// The text of the first error HasErrors would list: the patch's own, else
// the first failed operation or conflict in walk order.
std::optional<std::string> FirstError(merger::Patch& p, const std::vector<merger::OperationPtr>& operations) {
  if (rt::Error e = p.GetError(); !e.ok()) return e.Message();
  for (const auto& op : operations) {
    if (rt::Error e = op->Error(); !e.ok()) return e.Message();
    if (op->Type() == merger::OpConflict) return fmt::format("conflict on path {}", op->GetRefPath());
  }
  return std::nullopt;
}

std::string uriOf(const std::shared_ptr<model::Endpoint>& ep) { return ep ? ep->GetEndpointInfo().URI : std::string(); }

}  // namespace

const rt::Error& ErrPatchStoreClosed() {
  static const rt::Error e = rt::Error::New("patch journal is closed");
  return e;
}

std::string OperationKey(uint64_t n) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i) {
    k[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  return k;
}

// Threads started when a patch first needs them and kept until the store
// is closed; they run what the writer posts, in order.
class PatchStore::Encoders {
 public:
  Encoders() = default;
  ~Encoders() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> fn) {
    std::lock_guard l(mu_);
    if (threads_.empty()) {
      for (size_t i = 0; i < kEncoders; ++i) threads_.emplace_back([this] { work(); });
    }
    tasks_.push_back(std::move(fn));
    cv_.notify_one();
  }

 private:
  void work() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

namespace {

// An operation's record, or why it has none.
struct Encoded {
  std::string record;
  std::string error;
  bool ok = false;
};

// The records of operations [from, to), encoded by the encoders, in order.
// Encoding only reads the operations, each under its own lock: the records
// come out the same as encoded one by one.
class Batch {
 public:
  Batch(PatchStore::Encoders& encoders, const std::vector<merger::OperationPtr>& operations)
      : encoders_(encoders), operations_(operations) {}
  ~Batch() { wait(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void Start(size_t from, size_t to) {
    out.assign(to - from, Encoded{});
    from_ = from;
    to_ = to;
    next_ = 0;
    slices_ = (to - from + kEncodeSlice - 1) / kEncodeSlice;
    // A batch of one slice is the writer's alone.
    const size_t helpers = slices_ > 1 ? std::min(kEncoders, slices_ - 1) : 0;
    {
      std::lock_guard l(mu_);
      running_ = helpers;
    }
    for (size_t h = 0; h < helpers; ++h) {
      encoders_.Post([this] {
        run();
        std::lock_guard l(mu_);
        if (--running_ == 0) done_.notify_one();
      });
    }
  }
  // Takes on what is left, then waits for the encoders.
  void Finish() {
    run();
    wait();
  }

  std::vector<Encoded> out;

 private:
  void run() {
    for (size_t s; (s = next_.fetch_add(1)) < slices_;) {
      const size_t end = std::min(to_, from_ + (s + 1) * kEncodeSlice);
      for (size_t i = from_ + s * kEncodeSlice; i < end; ++i) {
        Encoded& e = out[i - from_];
        try {
          operations_[i]->AppendJSON(e.record);
          e.ok = true;
        } catch (const std::exception& x) {
          e.error = x.what();
        }
      }
    }
  }
  void wait() {
    std::unique_lock l(mu_);
    done_.wait(l, [&] { return running_ == 0; });
  }

  PatchStore::Encoders& encoders_;
  const std::vector<merger::OperationPtr>& operations_;
  size_t from_ = 0, to_ = 0, slices_ = 0;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable done_;
  size_t running_ = 0;
};

}  // namespace

// The open file and what may still use it. Readers, the writer and prunes
// hold `dbMu` shared while they use `db`; Stop takes it exclusively to
// close, so nothing touches a closed store.
struct PatchStore::Shared {
  std::shared_mutex dbMu;
  std::unique_ptr<boltdb::DB> db;  // null once closed
  std::mutex pruneMu;
  std::condition_variable pruneCv;
  int prunes = 0;
  bool stopping = false;
};

PatchStore::PatchStore(std::string folderPath, std::shared_ptr<model::Endpoint> source, std::shared_ptr<model::Endpoint> target,
                       std::unique_ptr<boltdb::DB> db)
    : folderPath_(std::move(folderPath)),
      source_(std::move(source)),
      target_(std::move(target)),
      patches_(0),
      shared_(std::make_shared<Shared>()),
      encoders_(std::make_unique<Encoders>()) {
  shared_->db = std::move(db);
  writer_ = std::thread([this] { writer(); });
}

PatchStore::~PatchStore() { Stop(); }

rt::Result<std::shared_ptr<PatchStore>> NewPatchStore(const std::string& folderPath, std::shared_ptr<model::Endpoint> source,
                                                      std::shared_ptr<model::Endpoint> target) {
  boltdb::Options opts;
  opts.timeout = std::chrono::seconds(5);
  auto db = boltdb::Open(folderPath + "/" + std::string(PatchStoreFile), 0644, opts);
  if (!db) return rt::Unexpected(db.error());
  // What a write or a prune killed half-way left; "patches" is whole either way.
  if (rt::Error e = (*db)->DeleteBucketInSteps(kIncoming, kDropStep); !e.ok()) {
    Logger().Error("Cannot remove the patch whose write was interrupted", log::Err(e));
  }
  DropDiscarded(**db);
  return std::shared_ptr<PatchStore>(new PatchStore(folderPath, std::move(source), std::move(target), std::move(*db)));
}

void PatchStore::PublishPatch(const merger::PatchPtr& patch) {
  if (auto err = Store(patch); !err.ok()) Logger().Debug("Patch not journaled", log::String("uuid", patch ? patch->GetUUID() : ""), log::Err(err));
}

rt::Error PatchStore::Store(const merger::PatchPtr& patch) {
  if (!patch) return {};
  {
    // The bucket is named by the UUID: an empty one cannot name a bucket, and
    // would make patches without UUID replace each other.
    static std::mutex uuidMu;
    std::lock_guard l(uuidMu);
    if (patch->GetUUID().empty()) patch->SetUUID(rt::NewUUID());
  }
  if (!patches_.Send(patch)) return ErrPatchStoreClosed();
  return {};
}

rt::Error PatchStore::Flush() {
  // The writer takes the next value only once its write is done, so taking
  // this empty marker means every earlier patch is written.
  if (!patches_.Send(nullptr)) return ErrPatchStoreClosed();
  return {};
}

void PatchStore::writer() {
  while (auto next = patches_.Recv()) {
    const merger::PatchPtr& p = *next;
    if (!p) continue;  // a Flush marker
    // The operations are listed first: the callback may run again when the
    // file grows, and must not walk the live patch twice. Each record is
    // encoded just before it is written, so that a large patch is not held
    // twice over in encoded form. The list also gives the patch's size and
    // first error, sparing two more walks of the tree (each costs a third of
    // encoding the patch).
    std::vector<merger::OperationPtr> operations;
    p->WalkOperations({}, [&](const merger::OperationPtr& op) { operations.push_back(op); });
    const std::optional<std::string> patchError = FirstError(*p, operations);
    if (operations.empty() && !patchError) continue;

    const std::string uuid = p->GetUUID();
    const std::string stamp = plainjson::Dump(nlohmann::ordered_json(rt::FormatRFC3339Nano(p->GetStamp())));
    auto src = p->Source();
    const std::string source = src ? src->GetEndpointInfo().URI : std::string();

    std::shared_lock l(shared_->dbMu);
    if (!shared_->db) continue;
    boltdb::DB& db = *shared_->db;
    // The patch is built in "incoming" over transactions of bounded size and
    // moved under "patches" in the last of them, so that readers (and a
    // restart after a kill) see the whole patch or none of it. A patch of
    // one chunk is still one transaction.
    rt::Error err;
    bool replaced = false;
    size_t from = 0;
    do {
      const size_t to = std::min(operations.size(), from + kOperationsPerTx);
      err = db.Update([&](boltdb::Tx& tx) -> rt::Error {
        replaced = false;
        if (from == 0) {
          // One left by a failed write whose removal failed too.
          if (tx.Bucket(kIncoming)) {
            TULVO_RETURN_IF_ERROR(tx.DeleteBucket(kIncoming));
          }
          auto b = tx.CreateBucket(kIncoming);
          if (!b) return b.error();
          TULVO_RETURN_IF_ERROR((*b)->Put(kStamp, stamp));
          if (patchError) TULVO_RETURN_IF_ERROR((*b)->Put(kPatchError, *patchError));
          TULVO_RETURN_IF_ERROR((*b)->Put(kSource, source));
          if (auto ops = (*b)->CreateBucket(kOperations); !ops) return ops.error();
        }
        auto* b = tx.Bucket(kIncoming);
        auto* ops = b ? b->GetBucket(kOperations) : nullptr;
        if (!ops) return rt::Error::New("the patch being written is gone");
        // The encoders encode the next batch of records while this one is
        // stored; a callback run again encodes anew, as the patch is then.
        Batch batches[2]{Batch(*encoders_, operations), Batch(*encoders_, operations)};
        batches[0].Start(from, std::min(to, from + kEncodeBatch));
        batches[0].Finish();
        for (size_t at = from, k = 0; at < to; k ^= 1) {
          const size_t end = std::min(to, at + kEncodeBatch);
          if (end < to) batches[k ^ 1].Start(end, std::min(to, end + kEncodeBatch));
          for (const Encoded& e : batches[k].out) {
            if (!e.ok) {
              Logger().Error("Cannot marshall operation", log::String("error", e.error));
              continue;
            }
            TULVO_ASSIGN_OR_RETURN(const uint64_t seq, ops->NextSequence());
            TULVO_RETURN_IF_ERROR(ops->Put(OperationKey(seq), e.record));
          }
          if (end < to) batches[k ^ 1].Finish();
          at = end;
        }
        if (to < operations.size()) return {};
        auto top = tx.CreateBucketIfNotExists(kPatches);
        if (!top) return top.error();
        if ((*top)->GetBucket(uuid)) {
          TULVO_RETURN_IF_ERROR(Discard(tx, **top, uuid));
          replaced = true;
        }
        return tx.MoveBucket(kIncoming, *top, uuid);
      });
      from = to;
    } while (err.ok() && from < operations.size());
    // A patch whose write failed is missing from the journal.
    if (!err.ok()) {
      Logger().Error("Cannot write the patch to the journal", log::String("uuid", uuid), log::Err(err));
      if (rt::Error e = db.DeleteBucketInSteps(kIncoming, kDropStep); !e.ok()) {
        Logger().Error("Cannot remove the patch whose write failed", log::Err(e));
      }
    }
    if (replaced) DropDiscarded(db);
  }
}

rt::Result<merger::OperationPtr> ConflictFromJSON(const nlohmann::ordered_json& record, const model::NodePtr& node) {
  if (!record.is_object()) return rt::Unexpected(rt::Error::New("unmarshalling conflict: not an object"));
  auto ct = record.find("ConflictType");
  if (ct == record.end()) return rt::Unexpected(rt::Error::New("unmarshalling conflict: missing key ConflictType"));
  if (!ct->is_number_integer()) return rt::Unexpected(rt::Error::New("unmarshalling conflict: ConflictType is not a number"));
  merger::OperationPtr sides[2];
  const char* keys[2] = {"LeftOp", "RightOp"};
  for (int i = 0; i < 2; ++i) {
    auto it = record.find(keys[i]);
    if (it == record.end()) return rt::Unexpected(rt::Error::New(std::string("unmarshalling conflict: missing key ") + keys[i]));
    sides[i] = merger::NewOpForUnmarshall();
    // A null side decodes into an empty operation.
    if (it->is_null()) continue;
    TULVO_RETURN_IF_ERROR(sides[i]->UnmarshalJSON(*it));
  }
  return merger::NewConflictOperation(node, static_cast<merger::ConflictType>(ct->get<int>()), sides[0], sides[1]);
}

rt::Result<std::vector<merger::PatchPtr>> PatchStore::Load(int offset, int limit) { return load(offset, limit, false); }

rt::Result<merger::PatchPtr> PatchStore::Newest() {
  auto page = load(0, 1, true);
  if (!page) return rt::Unexpected(page.error());
  return page->empty() ? nullptr : page->front();
}

rt::Result<std::vector<merger::PatchPtr>> PatchStore::load(int offset, int limit, bool operationsOnError) {
  const std::string sourceURI = uriOf(source_);
  auto src = model::As<model::PathSyncSource>(source_);
  auto tgt = model::As<model::PathSyncTarget>(target_);
  std::vector<std::pair<merger::PatchPtr, RawPatch>> all;
  std::vector<std::string> old;
  size_t from = 0, last = 0;
  {
    std::shared_lock l(shared_->dbMu);
    if (!shared_->db) return rt::Unexpected(ErrPatchStoreClosed());
    auto err = shared_->db->View([&](boltdb::Tx& tx) -> rt::Error {
      all.clear();
      old.clear();
      auto* top = tx.Bucket(kPatches);
      if (!top) return {};
      // The patches are made and sorted from their stamps first; only those
      // of the page asked for have their operations read (the journal may
      // hold 100 patches of 100,000 operations, and the syncer asks for the
      // newest).
      TULVO_RETURN_IF_ERROR(top->ForEach([&](const std::string& key, const std::optional<std::string>& value) -> rt::Error {
        if (value) return {};  // only patch buckets live here
        auto* b = top->GetBucket(key);
        if (!b) return {};
        RawPatch r;
        r.uuid = key;
        r.stamp = b->Get(kStamp);
        r.patchError = b->Get(kPatchError);
        r.source = b->Get(kSource);
        auto p = merger::NewPatch(src, tgt, merger::PatchOptions{});
        p->SetUUID(r.uuid);
        if (r.patchError) (void)p->SetPatchError(rt::Error::New(*r.patchError));  // it hands back the error it is given
        if (r.source && *r.source != sourceURI) {
          // The patch ran from the right side to the left one.
          p->Source(model::As<model::PathSyncSource>(target_));
          p->Target(model::As<model::PathSyncTarget>(source_));
        }
        if (r.stamp) {
          if (auto j = plainjson::Parse(*r.stamp); j && j->is_string()) {
            if (auto t = rt::ParseRFC3339(j->get<std::string>())) p->Stamp(*t);
          }
        }
        all.emplace_back(std::move(p), std::move(r));
        return {};
      }));
      // Newest first; the read order (by UUID) settles equal stamps, so that
      // pages of one listing neither repeat nor skip a patch.
      std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first->GetStamp() > b.first->GetStamp(); });
      for (size_t i = PatchStoreKeep; i < all.size(); ++i) old.push_back(all[i].first->GetUUID());
      from = static_cast<size_t>(std::max(offset, 0));
      last = std::min(all.size(), from + static_cast<size_t>(std::max(limit, 1)));
      for (size_t i = from; i < last; ++i) {
        RawPatch& r = all[i].second;
        if (operationsOnError && !r.patchError) continue;
        auto* b = top->GetBucket(r.uuid);
        auto* ops = b ? b->GetBucket(kOperations) : nullptr;
        if (!ops) continue;
        TULVO_RETURN_IF_ERROR(ops->ForEach([&](const std::string&, const std::optional<std::string>& rec) -> rt::Error {
          if (rec) r.operations.push_back(*rec);
          return {};
        }));
      }
      return {};
    });
    if (!err.ok()) return rt::Unexpected(err);
  }
  if (!old.empty()) prune(std::move(old));

  std::vector<merger::PatchPtr> out;
  for (size_t i = from; i < last; ++i) {
    auto& [p, r] = all[i];
    for (const auto& rec : r.operations) {
      auto j = plainjson::Parse(rec);
      if (!j) {
        Logger().Error("Cannot unmarshall operation:" + j.error().Message());
        continue;
      }
      auto op = merger::NewOpForUnmarshall();
      if (auto err = op->UnmarshalJSON(*j); !err.ok()) {
        Logger().Error("Cannot unmarshall operation:" + err.Message());
        continue;
      }
      if (op->Type() == merger::OpConflict) {
        auto c = ConflictFromJSON(*j, op->GetNode());
        if (!c) {
          Logger().Error("Cannot unmarshall conflict operation:" + c.error().Message());
          continue;
        }
        op = *c;
      }
      p->Enqueue(op);
    }
    r.operations = {};
    out.push_back(p);
  }
  return out;
}

void PatchStore::prune(std::vector<std::string> uuids) {
  auto shared = shared_;
  {
    std::lock_guard l(shared->pruneMu);
    if (shared->stopping) return;
    shared->prunes++;
  }
  rt::Go([shared, uuids = std::move(uuids)] {
    Logger().Info("Pruning patch store");
    {
      std::shared_lock l(shared->dbMu);
      if (shared->db) {
        // Moved aside in one small transaction, deleted in bounded steps.
        (void)shared->db->Update([&](boltdb::Tx& tx) -> rt::Error {  // what is not deleted now is at the next start
          auto* top = tx.Bucket(kPatches);
          if (!top) return {};
          for (const auto& u : uuids) {
            if (!top->GetBucket(u)) continue;  // already gone (an earlier prune)
            if (auto err = Discard(tx, *top, u); !err.ok()) Logger().Error("cannot delete bucket " + u + " - " + err.Message());
          }
          return {};
        });
        DropDiscarded(*shared->db);
      }
    }
    std::lock_guard l(shared->pruneMu);
    shared->prunes--;
    shared->pruneCv.notify_all();
  });
}

void PatchStore::Stop() {
  std::call_once(stopOnce_, [this] {
    patches_.Close();
    if (writer_.joinable()) writer_.join();
    {
      std::unique_lock l(shared_->pruneMu);
      shared_->stopping = true;
      shared_->pruneCv.wait(l, [&] { return shared_->prunes == 0; });
    }
    std::unique_lock l(shared_->dbMu);
    if (shared_->db) {
      (void)shared_->db->Close();  // closing: every write was waited for
      shared_->db.reset();
    }
  });
}

}  // namespace tulvo::agent::endpoint

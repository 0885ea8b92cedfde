#include "tulvo-sync/endpoint/patch_store.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/boltdb/boltdb.h"
#include "common/log/log.h"
#include "common/proto/plainjson/plainjson.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/merger/operation.h"
#include "rt/time.h"
#include "tests/testutil/child.h"
#include "tests/testutil/logcapture.h"
#include "tests/testutil/status.h"
#include "tests/testutil/tempdir.h"

namespace fs = std::filesystem;
using namespace tulvo;
using namespace tulvo::agent::endpoint;
using namespace std::chrono_literals;
using merger::OperationPtr;
using merger::PatchPtr;

namespace {

class JournalDir : public testutil::TempDir {
 public:
  JournalDir() : TempDir("patch-store-test") {}
  std::string file() const { return path() + "/patches"; }
};

// Every log line of the process.

std::shared_ptr<memory::MemDB> Side(const std::string& name) {
  auto m = memory::NewMemDB();
  m->SetTestPathURI(name);
  return m;
}

struct Sides {
  std::shared_ptr<memory::MemDB> left = Side("left");
  std::shared_ptr<memory::MemDB> right = Side("right");
};

model::NodePtr Node(const std::string& path, ::tree::NodeType type = ::tree::LEAF) {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_type(type);
  n->set_uuid("uuid-" + path);
  n->set_etag(type == ::tree::LEAF ? "etag-" + path : "");
  return n;
}

OperationPtr Op(merger::OperationType t, const std::string& path, ::tree::NodeType type = ::tree::LEAF) {
  model::EventInfo e;
  e.Path = path;
  e.Type = model::EventCreate;
  return merger::NewOperation(t, e, Node(path, type));
}

PatchPtr NewPatch(const Sides& s, bool fromRight = false) {
  if (fromRight) return merger::NewPatch(s.right, s.left);
  return merger::NewPatch(s.left, s.right);
}

std::shared_ptr<PatchStore> Open(const JournalDir& dir, const Sides& s) {
  auto store = NewPatchStore(dir.path(), s.left, s.right);
  EXPECT_TRUE(store) << (store ? "" : store.error().Message());
  return store ? *store : nullptr;
}

std::vector<std::string> Uuids(const std::vector<PatchPtr>& patches) {
  std::vector<std::string> out;
  for (const auto& p : patches) out.push_back(p->GetUUID());
  return out;
}

std::string Digits(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return buf;
}

// Stored patches written straight into the file: uuid -> entries, with the
// operation records under keys 1, 2, ...
struct RawPatch {
  std::string uuid;
  std::optional<std::string> stamp;
  std::optional<std::string> patchError;
  std::optional<std::string> source;
  std::vector<std::string> operations;
};

void WriteRaw(const JournalDir& dir, const std::vector<RawPatch>& patches) {
  boltdb::Options o;
  o.noSync = true;
  auto db = boltdb::Open(dir.file(), 0644, o);
  ASSERT_TRUE(db) << db.error().Message();
  auto err = (*db)->Update([&](boltdb::Tx& tx) -> rt::Error {
    auto top = tx.CreateBucketIfNotExists("patches");
    if (!top) return top.error();
    for (const auto& p : patches) {
      auto b = (*top)->CreateBucket(p.uuid);
      if (!b) return b.error();
      for (const auto& [key, value] : {std::pair{"stamp", p.stamp}, {"patchError", p.patchError}, {"source", p.source}}) {
        if (!value) continue;
        if (rt::Error e = (*b)->Put(key, *value); !e.ok()) return e;
      }
      auto ops = (*b)->CreateBucket("operations");
      if (!ops) return ops.error();
      uint64_t n = 0;
      for (const auto& rec : p.operations) {
        if (rt::Error e = (*ops)->Put(OperationKey(++n), rec); !e.ok()) return e;
      }
    }
    return {};
  });
  ASSERT_OK(err) << err.Message();
  ASSERT_OK((*db)->Close());
}

// What the file holds: uuid -> key -> value ("operations" flattened as
// "operations/<n>").
std::map<std::string, std::map<std::string, std::string>> ReadRaw(const JournalDir& dir) {
  std::map<std::string, std::map<std::string, std::string>> out;
  auto db = boltdb::Open(dir.file(), 0644);
  EXPECT_TRUE(db);
  if (!db) return out;
  auto err = (*db)->View([&](boltdb::Tx& tx) -> rt::Error {
    auto* top = tx.Bucket("patches");
    if (!top) return {};
    return top->ForEach([&](const std::string& uuid, const std::optional<std::string>&) -> rt::Error {
      auto* b = top->GetBucket(uuid);
      auto& m = out[uuid];
      return b->ForEach([&](const std::string& k, const std::optional<std::string>& v) -> rt::Error {
        if (v) {
          m[k] = *v;
          return {};
        }
        m[k] = "<bucket>";
        return b->GetBucket(k)->ForEach([&](const std::string& ok, const std::optional<std::string>& ov) -> rt::Error {
          uint64_t n = 0;
          for (unsigned char c : ok) n = (n << 8) | c;
          EXPECT_EQ(ok.size(), 8u);
          m[k + "/" + std::to_string(n)] = ov.value_or("");
          return {};
        });
      });
    });
  });
  EXPECT_OK(err);
  EXPECT_OK((*db)->Close());
  return out;
}

// The file's top-level buckets.
std::vector<std::string> TopBuckets(const JournalDir& dir) {
  std::vector<std::string> out;
  auto db = boltdb::Open(dir.file(), 0644);
  EXPECT_TRUE(db);
  if (!db) return out;
  EXPECT_OK((*db)->View([&](boltdb::Tx& tx) -> rt::Error {
    return tx.ForEach([&](const std::string& name, boltdb::Bucket&) -> rt::Error {
      out.push_back(name);
      return {};
    });
  }));
  EXPECT_OK((*db)->Close());
  return out;
}

uint64_t LastTxn(const JournalDir& dir) {
  auto db = boltdb::Open(dir.file(), 0644);
  EXPECT_TRUE(db);
  if (!db) return 0;
  auto st = (*db)->Stats();
  EXPECT_TRUE(st);
  EXPECT_OK((*db)->Close());
  return st ? st->lastTxn : 0;
}

std::string Stamp(rt::Time t) { return plainjson::Dump(nlohmann::ordered_json(rt::FormatRFC3339Nano(t))); }

}  // namespace

TEST(PatchStore, WritesThePatchLayoutAndReadsItBack) {
  JournalDir dir;
  Sides s;
  auto p = NewPatch(s);
  const auto stamp = rt::FromUnix(1600000000, 123456789);
  p->Enqueue(Op(merger::OpCreateFolder, "docs", ::tree::COLLECTION));
  p->Enqueue(Op(merger::OpCreateFile, "docs/a.txt"));
  auto conflict = merger::NewConflictOperation(Node("b.txt"), merger::ConflictFileContent, Op(merger::OpUpdateFile, "b.txt"),
                                               Op(merger::OpUpdateFile, "b.txt"));
  p->Enqueue(conflict);
  p->Stamp(stamp);
  std::vector<std::string> records;
  p->WalkOperations({}, [&](const OperationPtr& op) { records.push_back(plainjson::Dump(op->MarshalJSON())); });
  ASSERT_EQ(records.size(), 3u);

  auto store = Open(dir, s);
  ASSERT_TRUE(store);
  ASSERT_OK(store->Store(p));
  store->Stop();

  auto raw = ReadRaw(dir);
  ASSERT_EQ(raw.size(), 1u);
  const auto& b = raw[p->GetUUID()];
  EXPECT_EQ(b.at("stamp"), "\"2020-09-13T12:26:40.123456789Z\"");
  EXPECT_EQ(b.at("source"), "memdb://left");
  // The conflict counts as an error of the patch.
  const std::string firstError = p->HasErrors().errs.at(0).Message();
  EXPECT_EQ(b.at("patchError"), firstError);
  EXPECT_EQ(b.at("operations/1"), records[0]);
  EXPECT_EQ(b.at("operations/2"), records[1]);
  EXPECT_EQ(b.at("operations/3"), records[2]);
  EXPECT_EQ(b.size(), 7u);  // stamp, patchError, source, operations and its three records

  store = Open(dir, s);
  ASSERT_TRUE(store);
  auto loaded = store->Load(0, 1);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), 1u);
  const auto& back = loaded->front();
  EXPECT_EQ(back->GetUUID(), p->GetUUID());
  EXPECT_EQ(back->GetStamp(), stamp);
  EXPECT_EQ(back->Source()->GetEndpointInfo().URI, "memdb://left");
  EXPECT_EQ(back->Target()->GetEndpointInfo().URI, "memdb://right");
  ASSERT_FALSE(back->GetError().ok());
  EXPECT_EQ(back->GetError().Message(), firstError);
  std::vector<merger::OperationType> types;
  std::shared_ptr<merger::ConflictOperation> c;
  back->WalkOperations({}, [&](const OperationPtr& op) {
    types.push_back(op->Type());
    if (auto x = merger::AsConflict(op)) c = x;
  });
  std::vector<merger::OperationType> wantTypes;
  p->WalkOperations({}, [&](const OperationPtr& op) { wantTypes.push_back(op->Type()); });
  EXPECT_EQ(types, wantTypes);
  ASSERT_TRUE(c);
  auto info = c->ConflictInfo();
  EXPECT_EQ(info.t, merger::ConflictFileContent);
  ASSERT_TRUE(info.left && info.right);
  EXPECT_EQ(info.left->Type(), merger::OpUpdateFile);
  EXPECT_EQ(info.right->GetNode()->path(), "b.txt");
  EXPECT_EQ(c->GetNode()->etag(), "etag-b.txt");
  EXPECT_EQ(c->GetDirection(), merger::OperationDirDefault);
}

TEST(PatchStore, EmptyPatchesAndErrors) {
  JournalDir dir;
  Sides s;
  auto store = Open(dir, s);
  ASSERT_TRUE(store);

  auto empty = NewPatch(s);
  ASSERT_OK(store->Store(empty));
  auto failed = NewPatch(s);
  const std::string text = "disk 100% full at %d %s";
  failed->SetError(rt::Error::New(text));
  store->PublishPatch(failed);
  store->Stop();

  auto raw = ReadRaw(dir);
  EXPECT_EQ(raw.count(empty->GetUUID()), 0u);
  ASSERT_EQ(raw.count(failed->GetUUID()), 1u);
  const auto& b = raw[failed->GetUUID()];
  EXPECT_EQ(b.at("patchError"), text);
  EXPECT_EQ(b.at("operations"), "<bucket>");
  EXPECT_EQ(b.count("operations/1"), 0u);

  store = Open(dir, s);
  auto loaded = store->Load(0, 10);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front()->GetError().Message(), text);
  EXPECT_EQ(loaded->front()->Size(), 0);
}

// The stored error is the first one the patch lists: its own, else that of
// the first failed operation or conflict in walk order.
TEST(PatchStore, StoresTheFirstErrorThePatchLists) {
  auto failedOp = [](const std::string& path, const std::string& text) {
    auto op = Op(merger::OpCreateFile, path);
    op->Status(model::ProcessingStatus(text).SetError(rt::Error::New(text)));  // before it joins a patch
    return op;
  };
  auto conflictOn = [](const std::string& path) {
    return merger::NewConflictOperation(Node(path), merger::ConflictFileContent, Op(merger::OpUpdateFile, path),
                                        Op(merger::OpUpdateFile, path));
  };
  struct Case {
    const char* name;
    std::function<void(const merger::PatchPtr&)> fill;
  } cases[] = {
      {"own error first", [&](const merger::PatchPtr& p) {
         p->Enqueue(failedOp("a", "op failed"));
         p->SetError(rt::Error::New("patch failed"));
       }},
      {"failed operation before a conflict", [&](const merger::PatchPtr& p) {
         p->Enqueue(failedOp("a", "cannot write a"));
         p->Enqueue(conflictOn("b"));
       }},
      {"conflict before a failed operation", [&](const merger::PatchPtr& p) {
         p->Enqueue(conflictOn("a"));
         p->Enqueue(failedOp("b", "cannot write b"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalDir dir;
    Sides s;
    auto p = NewPatch(s);
    c.fill(p);
    auto store = Open(dir, s);
    ASSERT_TRUE(store);
    ASSERT_OK(store->Store(p));
    store->Stop();
    auto raw = ReadRaw(dir);
    EXPECT_EQ(raw[p->GetUUID()].at("patchError"), p->HasErrors().errs.at(0).Message());
  }
}

TEST(PatchStore, StoringAgainReplacesThePatch) {
  JournalDir dir;
  Sides s;
  auto store = Open(dir, s);
  ASSERT_TRUE(store);
  auto p = NewPatch(s);
  for (const char* name : {"a", "b", "c"}) p->Enqueue(Op(merger::OpCreateFile, name));
  ASSERT_OK(store->Store(p));  // before processing
  p->WalkOperations({}, [](const OperationPtr& op) { op->SetProcessed(); });
  p->Stamp(p->GetStamp() + 1s);
  ASSERT_OK(store->Store(p));  // after processing
  store->Stop();

  auto raw = ReadRaw(dir);
  ASSERT_EQ(raw.size(), 1u);
  const auto& b = raw[p->GetUUID()];
  EXPECT_EQ(b.count("patchError"), 0u);
  EXPECT_EQ(b.at("stamp"), Stamp(p->GetStamp()));
  // Numbering starts again at 1 and the records hold the second state.
  EXPECT_EQ(b.count("operations/4"), 0u);
  for (int i = 1; i <= 3; ++i) {
    auto j = plainjson::Parse(b.at("operations/" + std::to_string(i)));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["Processed"], true) << i;
  }
}

TEST(PatchStore, PatchesFromTheRightSideComeBackThatWay) {
  JournalDir dir;
  Sides s;
  auto store = Open(dir, s);
  ASSERT_TRUE(store);
  auto fromRight = NewPatch(s, true);
  fromRight->Enqueue(Op(merger::OpCreateFile, "r.txt"));
  auto fromLeft = NewPatch(s);
  fromLeft->Enqueue(Op(merger::OpCreateFile, "l.txt"));
  fromLeft->Stamp(fromRight->GetStamp() + 1s);
  ASSERT_OK(store->Store(fromRight));
  ASSERT_OK(store->Store(fromLeft));
  store->Stop();
  store = Open(dir, s);
  auto loaded = store->Load(0, 10);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(Uuids(*loaded), (std::vector<std::string>{fromLeft->GetUUID(), fromRight->GetUUID()}));
  EXPECT_EQ((*loaded)[0]->Source()->GetEndpointInfo().URI, "memdb://left");
  EXPECT_EQ((*loaded)[1]->Source()->GetEndpointInfo().URI, "memdb://right");
  EXPECT_EQ((*loaded)[1]->Target()->GetEndpointInfo().URI, "memdb://left");
  EXPECT_OK((*loaded)[1]->GetError());
}

TEST(PatchStore, LoadPagesNewestFirst) {
  JournalDir dir;
  Sides s;
  // Stored in an order unrelated to their stamps.
  std::vector<RawPatch> raws;
  for (int i : {2, 0, 3, 1}) {
    raws.push_back({"uuid-" + std::to_string(i), Stamp(rt::FromUnix(1600000000 + i)), std::nullopt, "memdb://left", {}});
  }
  WriteRaw(dir, raws);
  auto store = Open(dir, s);
  ASSERT_TRUE(store);
  struct Case {
    int offset, limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, 10, {"uuid-3", "uuid-2", "uuid-1", "uuid-0"}},
      {0, 1, {"uuid-3"}},
      {1, 2, {"uuid-2", "uuid-1"}},
      {0, 0, {"uuid-3"}},
      {2, -5, {"uuid-1"}},
      {3, 5, {"uuid-0"}},
      {4, 1, {}},
      {10, 0, {}},
      {-3, 2, {"uuid-3", "uuid-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " limit " << c.limit);
    auto loaded = store->Load(c.offset, c.limit);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(Uuids(*loaded), c.want);
  }
}

TEST(PatchStore, PatchesOfTheSameMomentAreAllKeptAndPagedOnce) {
  JournalDir dir;
  Sides s;
  auto store = Open(dir, s);
  ASSERT_TRUE(store);
  const auto stamp = rt::FromUnix(1600000000);
  std::set<std::string> stored;
  for (int i = 0; i < 5; ++i) {
    auto p = NewPatch(s);
    p->Enqueue(Op(merger::OpCreateFile, "f" + std::to_string(i)));
    p->Stamp(stamp);
    // Patches without UUID still get a bucket each.
    if (i >= 3) p->SetUUID("");
    ASSERT_OK(store->Store(p));
    EXPECT_FALSE(p->GetUUID().empty());
    stored.insert(p->GetUUID());
  }
  EXPECT_EQ(stored.size(), 5u);
  ASSERT_OK(store->Flush());
  auto all = store->Load(0, 100);
  ASSERT_TRUE(all);
  const auto listed = Uuids(*all);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), stored);
  std::vector<std::string> paged;
  for (int off = 0; off < 5; ++off) {
    auto page = store->Load(off, 1);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    paged.push_back(page->front()->GetUUID());
  }
  EXPECT_EQ(paged, listed);
}

TEST(PatchStore, PrunesBeyondTheNewestHundred) {
  testutil::CapturedLog();
  JournalDir dir;
  Sides s;
  std::vector<RawPatch> raws;
  for (int i = 0; i < 105; ++i) {
    raws.push_back({"uuid-" + Digits(104 - i), Stamp(rt::FromUnix(1600000000 + i)), std::nullopt, "memdb://left", {}});
  }
  WriteRaw(dir, raws);
  // uuid-000 is the newest, uuid-104 the oldest.
  auto store = Open(dir, s);
  ASSERT_TRUE(store);
  auto page = store->Load(100, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(Uuids(*page), (std::vector<std::string>{"uuid-100", "uuid-101", "uuid-102", "uuid-103", "uuid-104"}));
  store->Stop();  // waits for the pruning

  auto raw = ReadRaw(dir);
  EXPECT_EQ(raw.size(), 100u);
  EXPECT_EQ(raw.count("uuid-099"), 1u);
  EXPECT_EQ(raw.count("uuid-100"), 0u);
  store = Open(dir, s);
  auto newest = store->Load(0, 10);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 10u);
  EXPECT_EQ(newest->front()->GetUUID(), "uuid-000");
  EXPECT_EQ(newest->back()->GetUUID(), "uuid-009");
  EXPECT_TRUE(testutil::CapturedLog().Has("Pruning patch store"));
}

TEST(PatchStore, UnreadableRecordsAreSkipped) {
  testutil::CapturedLog();
  JournalDir dir;
  Sides s;
  auto good = plainjson::Dump(Op(merger::OpCreateFile, "good.txt")->MarshalJSON());
  auto fullConflict = merger::NewConflictOperation(Node("c.txt"), merger::ConflictNodeType, Op(merger::OpCreateFile, "c.txt"),
                                                   Op(merger::OpCreateFolder, "c.txt", ::tree::COLLECTION))
                          ->MarshalJSON();
  auto noRight = fullConflict;
  noRight.erase("RightOp");
  auto badKind = nlohmann::ordered_json::parse(good);
  badKind["OpType"] = "create";
  const auto before = rt::Now();
  WriteRaw(dir, {
                    {"a-no-stamp", std::nullopt, std::nullopt, std::nullopt,
                     {good, "not json", plainjson::Dump(badKind), plainjson::Dump(noRight), plainjson::Dump(fullConflict)}},
                    {"b-bad-stamp", "\"yesterday\"", std::nullopt, "memdb://left", {}},
                    {"c-stamp-not-a-string", "1600000000", std::nullopt, "memdb://left", {}},
                });
  auto store = Open(dir, s);
  ASSERT_TRUE(store);
  auto loaded = store->Load(0, 10);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), 3u);
  std::map<std::string, PatchPtr> byUuid;
  for (const auto& p : *loaded) {
    byUuid[p->GetUUID()] = p;
    // Without a readable stamp a patch keeps the time of the Load.
    EXPECT_GE(p->GetStamp(), before) << p->GetUUID();
  }
  auto p = byUuid["a-no-stamp"];
  ASSERT_TRUE(p);
  std::vector<std::string> paths;
  int conflicts = 0;
  p->WalkOperations({}, [&](const OperationPtr& op) {
    paths.push_back(op->GetNode()->path());
    if (merger::AsConflict(op)) conflicts++;
  });
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"c.txt", "good.txt"}));
  EXPECT_EQ(conflicts, 1);
  // No stored source: the patch runs from the left side.
  EXPECT_EQ(p->Source()->GetEndpointInfo().URI, "memdb://left");
  EXPECT_TRUE(testutil::CapturedLog().Has("Cannot unmarshall operation:"));
  EXPECT_TRUE(testutil::CapturedLog().Has("Cannot unmarshall conflict operation:unmarshalling conflict: missing key RightOp"));
}

TEST(PatchStore, ConflictRecords) {
  auto full = merger::NewConflictOperation(Node("x"), merger::ConflictMoveSameTarget, Op(merger::OpMoveFile, "x"),
                                           Op(merger::OpMoveFile, "x"))
                  ->MarshalJSON();
  struct Case {
    const char* name;
    const char* drop;  // key removed from the record
    std::optional<nlohmann::ordered_json> set;  // value given to "ConflictType"
    std::string err;
  };
  const Case cases[] = {
      {"complete", nullptr, std::nullopt, ""},
      {"no conflict type", "ConflictType", std::nullopt, "unmarshalling conflict: missing key ConflictType"},
      {"no left", "LeftOp", std::nullopt, "unmarshalling conflict: missing key LeftOp"},
      {"no right", "RightOp", std::nullopt, "unmarshalling conflict: missing key RightOp"},
      {"type not a number", nullptr, nlohmann::ordered_json("five"), "unmarshalling conflict: ConflictType is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = full;
    if (c.drop) rec.erase(c.drop);
    if (c.set) rec["ConflictType"] = *c.set;
    auto node = Node("x");
    auto r = ConflictFromJSON(rec, node);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    auto conflict = merger::AsConflict(*r);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->Type(), merger::OpConflict);
    EXPECT_EQ(conflict->GetNode(), node);
    auto info = conflict->ConflictInfo();
    EXPECT_EQ(info.t, merger::ConflictMoveSameTarget);
    EXPECT_EQ(info.left->Type(), merger::OpMoveFile);
  }
  // A null side becomes an empty operation.
  auto rec = full;
  rec["LeftOp"] = nullptr;
  auto r = ConflictFromJSON(rec, Node("x"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(merger::AsConflict(*r)->ConflictInfo().left);
}

TEST(PatchStore, StopRefusesLaterUseAndKeepsWhatWasTaken) {
  JournalDir dir;
  Sides s;
  auto store = Open(dir, s);
  ASSERT_TRUE(store);
  std::mutex mu;
  std::set<std::string> accepted;
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto p = NewPatch(s);
        p->Enqueue(Op(merger::OpCreateFile, "t" + std::to_string(t) + "-" + std::to_string(i)));
        auto err = store->Store(p);
        sent++;
        if (err.ok()) {
          std::lock_guard l(mu);
          accepted.insert(p->GetUUID());
        } else {
          EXPECT_TRUE(err.Is(ErrPatchStoreClosed())) << err.Message();
        }
      }
    });
  }
  // Stop while the senders are busy.
  while (sent.load() < 20) std::this_thread::yield();
  store->Stop();
  for (auto& th : senders) th.join();

  auto after = NewPatch(s);
  after->Enqueue(Op(merger::OpCreateFile, "late"));
  EXPECT_TRUE(store->Store(after).Is(ErrPatchStoreClosed()));
  store->PublishPatch(after);
  EXPECT_TRUE(store->Flush().Is(ErrPatchStoreClosed()));
  auto load = store->Load(0, 1);
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().Is(ErrPatchStoreClosed()));
  store->Stop();

  // Every patch the writer took is in the file, nothing else.
  auto raw = ReadRaw(dir);
  std::set<std::string> inFile;
  for (const auto& [uuid, _] : raw) inFile.insert(uuid);
  EXPECT_EQ(inFile, accepted);
}

// A restarted syncer needs the newest patch's stamp and, only when it ended
// on error, its operations for a re-apply.
TEST(PatchStore, NewestReadsOperationsOnlyOfAPatchThatEndedOnError) {
  JournalDir dir;
  Sides s;
  auto store = Open(dir, s);
  ASSERT_TRUE(store);
  auto none = store->Newest();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, nullptr);

  auto count = [](const PatchPtr& p) {
    size_t n = 0;
    p->WalkOperations({}, [&](const OperationPtr&) { ++n; });
    return n;
  };
  auto clean = NewPatch(s);
  clean->Enqueue(Op(merger::OpCreateFile, "a.txt"));
  clean->Enqueue(Op(merger::OpCreateFile, "b.txt"));
  clean->Stamp(rt::FromUnix(1600000000, 0));
  ASSERT_OK(store->Store(clean));
  ASSERT_OK(store->Flush());
  auto newest = store->Newest();
  ASSERT_TRUE(newest) << newest.error().Message();
  ASSERT_NE(*newest, nullptr);
  EXPECT_EQ((*newest)->GetUUID(), clean->GetUUID());
  EXPECT_EQ((*newest)->GetStamp(), clean->GetStamp());
  EXPECT_FALSE((*newest)->HasErrors().has);
  EXPECT_EQ(count(*newest), 0u);
  auto page = store->Load(0, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(count(page->at(0)), 2u) << "a page keeps its operations";

  auto failed = NewPatch(s);
  failed->Enqueue(Op(merger::OpCreateFile, "c.txt"));
  failed->Enqueue(merger::NewConflictOperation(Node("d.txt"), merger::ConflictFileContent, Op(merger::OpUpdateFile, "d.txt"),
                                               Op(merger::OpUpdateFile, "d.txt")));
  failed->Stamp(rt::FromUnix(1600000100, 0));
  ASSERT_OK(store->Store(failed));
  ASSERT_OK(store->Flush());
  newest = store->Newest();
  ASSERT_TRUE(newest) << newest.error().Message();
  ASSERT_NE(*newest, nullptr);
  EXPECT_EQ((*newest)->GetUUID(), failed->GetUUID());
  EXPECT_EQ(count(*newest), 2u);
  auto errs = (*newest)->HasErrors();
  ASSERT_TRUE(errs.has);
  EXPECT_EQ(errs.errs.front().Message(), failed->HasErrors().errs.front().Message());

  store->Stop();
  auto closed = store->Newest();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrPatchStoreClosed()));
}

TEST(PatchStore, OpenNeedsTheTaskFolder) {
  JournalDir dir;
  Sides s;
  auto store = NewPatchStore(dir.path() + "/missing", s.left, s.right);
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().Message().empty());
}

TEST(PatchStore, LargePatchIsWrittenWholeOverSeveralTransactions) {
  JournalDir dir;
  Sides s;
  constexpr int kOps = 12000;
  auto p = NewPatch(s);
  for (int i = 0; i < kOps; ++i) p->Enqueue(Op(merger::OpCreateFile, "d" + std::to_string(i % 40) + "/f" + std::to_string(i)));
  std::vector<std::string> records;
  p->WalkOperations({}, [&](const OperationPtr& op) { records.push_back(plainjson::Dump(op->MarshalJSON())); });
  { auto opened = Open(dir, s); }
  const uint64_t before = LastTxn(dir);

  auto store = Open(dir, s);
  ASSERT_TRUE(store);
  ASSERT_OK(store->Store(p));
  ASSERT_OK(store->Flush());
  p->WalkOperations({}, [](const OperationPtr& op) { op->SetProcessed(); });
  std::vector<std::string> processed;
  p->WalkOperations({}, [&](const OperationPtr& op) { processed.push_back(plainjson::Dump(op->MarshalJSON())); });
  ASSERT_OK(store->Store(p));  // replaces the first
  store->Stop();

  // Each write took several transactions of bounded size.
  EXPECT_GE(LastTxn(dir) - before, 6u);
  EXPECT_EQ(TopBuckets(dir), std::vector<std::string>{"patches"});
  auto raw = ReadRaw(dir);
  ASSERT_EQ(raw.size(), 1u);
  const auto& b = raw[p->GetUUID()];
  EXPECT_EQ(b.size(), size_t{kOps} + 3);  // stamp, source, operations and the records
  EXPECT_EQ(b.count("operations/" + std::to_string(kOps + 1)), 0u);
  for (int i : {1, 5000, 5001, kOps}) {
    auto j = plainjson::Parse(b.at("operations/" + std::to_string(i)));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["Processed"], true) << i;
    EXPECT_EQ((*j)["Node"]["Path"], plainjson::Parse(records[size_t(i) - 1])->at("Node").at("Path")) << i;
  }
  // Every record, byte for byte and in walk order, however it was encoded.
  size_t differ = 0;
  for (size_t i = 0; i < processed.size(); ++i) differ += b.at("operations/" + std::to_string(i + 1)) != processed[i];
  EXPECT_EQ(differ, 0u);
}

TEST(PatchStore, KilledWhileJournalingKeepsWholePatchesOnly) {
  // The helper journals large patches one after the other; killed at
  // whatever point it has reached, the journal holds every patch it reported
  // and at most the one it was writing, each with all its operations, and
  // nothing else once opened again.
  // The second round starts on what the first left: the helper opens a
  // file killed half-way and replaces the patches of the first round.
  constexpr int kOps = 7000;
  JournalDir dir;
  Sides s;
  size_t before = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int reported = 0;
    {
      testutil::Child helper(TULVO_PATCH_STORE_CRASH_HELPER, {dir.path(), std::to_string(kOps)});
      ASSERT_TRUE(helper.ReadUntil([&](const std::string& line) {
        if (!line.starts_with("stored ")) return false;
        reported = std::stoi(line.substr(7));
        return reported >= 2;
      })) << "helper ended early";
      helper.Kill();
    }
    auto store = Open(dir, s);
    ASSERT_TRUE(store);
    auto loaded = store->Load(0, 100);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    std::set<std::string> uuids;
    for (const auto& p : *loaded) {
      uuids.insert(p->GetUUID());
      EXPECT_EQ(p->Size(), kOps) << p->GetUUID();
    }
    for (int g = 1; g <= reported; ++g) EXPECT_EQ(uuids.count("patch-" + std::to_string(g)), 1u) << g;
    EXPECT_LE(uuids.size(), std::max(before, size_t(reported) + 1));
    before = uuids.size();
    store->Stop();
    EXPECT_EQ(TopBuckets(dir), std::vector<std::string>{"patches"});
  }
}

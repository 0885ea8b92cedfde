/*
 * Runs patches between two in-memory endpoints and checks what a caller can observe of them: which
 * operations are counted, what the statistics and JSON contain, which errors surface and what
 * reaches the owner's channels. Operations are built by a small helper and handed to Enqueue,
 * which attaches them to the patch; from then on a status set on an operation also shows on its
 * patch. State that has no public accessor is read through Internals. Sessions need a target that
 * offers them, so one recording target stands in for MemDB there. The relay cases depend on call
 * order: SetupChannels comes before the statuses it should carry, and Done ends the relay until
 * channels are set up again.
 */
#include <gtest/gtest.h>

#include <any>

#include "common/proto/plainjson/plainjson.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/merger/patch.h"
#include "common/sync/merger/test_util.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "tests/testutil/merger_builders.h"
#include "tests/testutil/status.h"

namespace tulvo::merger {
namespace {

using testing::Internals;

using testutil::MakeNode;

// Operations here always carry a node: one made from the path unless given.
OperationPtr Op(OperationType t, const std::string& ref, model::NodePtr n = nullptr) {
  // Only a folder creation gets a COLLECTION node by default. A delete or a move of a folder
  // carries a LEAF unless the caller passes its own node.
  return testutil::Op(t, ref, n ? std::move(n) : MakeNode(ref, t == OpCreateFolder ? ::tree::COLLECTION : ::tree::LEAF));
}

// An ordered_json iterates in insertion order, so comparing the result with a list pins the order
// of the keys as well as their presence.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

struct Endpoints {
  std::shared_ptr<memory::MemDB> source = std::make_shared<memory::MemDB>();
  std::shared_ptr<memory::MemDB> target = std::make_shared<memory::MemDB>();
  Endpoints() {
    source->SetTestPathURI("src");
    target->SetTestPathURI("dst");
  }
};

TEST(Patch, EnqueueFilesByTypeAndOptions) {
  Endpoints ep;
  // The bare name is registered while the operation's path is a/.dovra: the match has to work on a
  // name inside a folder, not just on a full path.
  ep.target->AddIgnore(".dovra");
  auto ignored = Op(OpCreateFile, "a/.dovra");
  auto plain = NewPatch(ep.source, ep.target);
  plain->Enqueue(ignored);
  EXPECT_EQ(plain->Size(), 0);
  EXPECT_EQ(ignored->GetPatch(), nullptr) << "an ignored name is not even attached";

  // Builds new operations on each call, since an enqueued operation belongs to its patch. The two
  // patches below then differ only by their options.
  auto fill = [](const PatchPtr& p) {
    p->Enqueue(Op(OpCreateFile, "a.txt"));
    p->Enqueue(Op(OpCreateFile, "b.txt"));
    p->Enqueue(Op(OpCreateFolder, "c"));
    p->Enqueue(Op(OpDelete, "d.txt"));
  };
  // With move detection the four operations sit in separate queues, 2 files + 1 folder + 1 delete,
  // and Size() stays 0. Without it the same four count at once.
  auto withMoves = NewPatch(ep.source, ep.target, {.MoveDetection = true});
  fill(withMoves);
  EXPECT_EQ(withMoves->Size(), 0) << "creations and deletions wait for the filter";
  EXPECT_EQ(Internals::CreateFiles(*withMoves).size(), 2u);
  EXPECT_EQ(Internals::CreateFolders(*withMoves).size(), 1u);
  EXPECT_EQ(Internals::Deletes(*withMoves).size(), 1u);
  auto direct = NewPatch(ep.source, ep.target);
  fill(direct);
  EXPECT_EQ(direct->Size(), 4);

  auto odd = Op(static_cast<OperationType>(100), "x");
  auto unknown = Op(OpUnknown, "y");
  auto refresh = Op(OpRefreshUuid, "z");
  direct->Enqueue(odd);
  direct->Enqueue(unknown);
  direct->Enqueue(refresh);
  EXPECT_EQ(odd->GetPatch(), direct);
  EXPECT_EQ(unknown->GetPatch(), direct);
  EXPECT_EQ(direct->Size(), 4) << "types 8 and 100 are attached, never counted; uuid refreshes stay aside";
  EXPECT_EQ(Internals::RefreshUUIDs(*direct).size(), 1u);
  // The total is again 2 files + 1 folder + 1 delete: the three operations added since leave it
  // unchanged.
  EXPECT_EQ(direct->Stats()["Pending"]["Total"], 4);
  EXPECT_EQ(plainjson::Dump(direct->MarshalJSON()).find("RefreshUuid"), std::string::npos);
  EXPECT_TRUE(direct->OperationsByType({OpRefreshUuid}).empty());
  // Two file creations and one delete; the folder creation is of another type and is left out.
  EXPECT_EQ(direct->OperationsByType({OpCreateFile, OpDelete}).size(), 3u);
}

TEST(Patch, StatsErrorsAndJSON) {
  Endpoints ep;
  auto p = NewPatch(ep.source, ep.target);
  // Sections appear only when they have content: an empty patch shows no Error in its JSON and no
  // Pending, Processed or Errors in its statistics.
  EXPECT_EQ(Keys(p->MarshalJSON()), (std::vector<std::string>{"Root", "Stats"}));
  EXPECT_EQ(Keys(p->Stats()), (std::vector<std::string>{"Source", "Target", "Type"}));
  EXPECT_EQ(p->Stats()["Type"], "TreePatch");
  EXPECT_EQ(p->Stats()["Source"], ep.source->GetEndpointInfo().URI);
  EXPECT_FALSE(p->HasErrors().has);

  auto done = Op(OpCreateFile, "a.txt");
  auto failed = Op(OpDelete, "b.txt");
  // A conflict counts as an error merely by being in the patch: no error status is ever set on it
  // here.
  auto conflict = NewConflictOperation(MakeNode("c.txt"), ConflictFileContent, nullptr, nullptr);
  conflict->UpdateRefPath("c.txt");
  for (const auto& o : {done, failed, conflict}) p->Enqueue(o);
  // Statuses are set after Enqueue, when the operations already have a patch that can take over
  // their errors.
  done->SetProcessed();
  failed->Status(model::ProcessingStatus("Cannot delete b.txt").SetError(rt::Error::New("locked")));

  auto stats = p->Stats();
  // No Pending section is left: one operation is processed, and the failed delete and the conflict
  // both count as errors.
  EXPECT_EQ(Keys(stats), (std::vector<std::string>{"Errors", "Processed", "Source", "Target", "Type"}));
  EXPECT_EQ(plainjson::Dump(stats["Processed"]), R"({"CreateFile":1,"Total":1})");
  EXPECT_EQ(plainjson::Dump(stats["Errors"]), R"({"":1,"Delete":1,"Total":2})");

  auto errs = p->HasErrors();
  ASSERT_TRUE(errs.has);
  std::vector<std::string> texts;
  for (const auto& e : errs.errs) texts.push_back(e.Message());
  EXPECT_EQ(texts, (std::vector<std::string>{"locked", "locked", "conflict on path c.txt"}))
      << "an operation's error status is the patch's error too";

  auto j = p->MarshalJSON();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"Error", "Root", "Stats"}));
  EXPECT_EQ(j["Error"], "locked");

  // Clears the patch's own error and the one held by the delete. The conflict is still listed
  // afterwards, because it is an operation of the patch and not a stored error.
  p->CleanErrors();
  EXPECT_OK(p->GetError());
  EXPECT_OK(failed->Error());
  texts.clear();
  for (const auto& e : p->HasErrors().errs) texts.push_back(e.Message());
  EXPECT_EQ(texts, std::vector<std::string>{"conflict on path c.txt"});

  // The stored error is also returned, so a caller can record and return it in one statement.
  // Setting an empty error clears it.
  auto perr = p->SetPatchError(rt::Error::New("whole patch failed"));
  EXPECT_EQ(perr.Message(), "whole patch failed");
  EXPECT_EQ(p->GetError(), perr);
  p->SetError({});
  EXPECT_OK(p->GetError());
}

TEST(Patch, LogFieldsNameTheCurrentEndpoints) {
  Endpoints ep;
  auto p = NewPatch(ep.source, ep.target);
  struct Case {
    log::Field field;
    std::string key, value;
  };
  auto check = [](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(c.field.key, c.key);
      EXPECT_EQ(c.field.kind, log::Field::Kind::String) << c.key;
      EXPECT_EQ(c.field.str, c.value) << c.key;
    }
  };
  check({{Internals::ZapSource(*p), "source", "memdb://src"}, {Internals::ZapTarget(*p), "target", "memdb://dst"}});
  auto other = std::make_shared<memory::MemDB>();
  other->SetTestPathURI("other");
  // The target is replaced after construction: the target field must follow it, while the source
  // field stays as it was.
  p->Target(other);
  check({{Internals::ZapSource(*p), "source", "memdb://src"}, {Internals::ZapTarget(*p), "target", "memdb://other"}});
}

TEST(Patch, BranchesWithOperations) {
  Endpoints ep;
  auto branches = [&](const std::vector<std::string>& refs, bool processFirst = false) {
    auto p = NewPatch(ep.source, ep.target);
    for (const auto& r : refs) p->Enqueue(Op(OpCreateFile, r));
    // An empty type list selects every operation. The first in the patch's order is d/x.txt, which
    // leaves e as the only branch with work.
    if (processFirst) p->OperationsByType({}).front()->SetProcessed();
    auto b = Internals::BranchesWithOperations(*p, ep.target);
    // Sorted so that the expectations don't depend on the order in which branches are collected.
    std::sort(b.begin(), b.end());
    return b;
  };
  // Gives each file a folder of its own: under("a/b/", 6) yields a/b/f0/x.txt to a/b/f5/x.txt, six
  // branches with a/b in common.
  auto under = [](const std::string& base, int n) {
    std::vector<std::string> refs;
    for (int i = 0; i < n; ++i) refs.push_back(base + "f" + std::to_string(i) + "/x.txt");
    return refs;
  };
  // Six branches below a/b fold into that one parent, while five stay separate, so the limit lies
  // between them. Six folders directly below the root are not folded.
  EXPECT_EQ(branches(under("a/b/", 6)), std::vector<std::string>{"a/b"});
  EXPECT_EQ(branches(under("", 6)), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5"}));
  EXPECT_EQ(branches(under("a/b/", 5)).size(), 5u);
  // Files of the same folder share a branch: d/x.txt and d/y.txt together give a single d.
  EXPECT_EQ(branches({"top.txt", "d/x.txt", "d/y.txt"}), (std::vector<std::string>{"", "d"}));
  EXPECT_EQ(branches({"d/x.txt", "e/y.txt"}, true), std::vector<std::string>{"e"}) << "processed operations are left out";

  auto p = NewPatch(ep.source, ep.target);
  // The second member says whether a cached view was obtained. FilterToTarget reads the endpoint
  // directly when it is false, so both reasons for a false matter.
  EXPECT_FALSE(Internals::CachedBranchFromEndpoint(*p, rt::Context(), ep.target).second) << "no branches";
  p->Enqueue(Op(OpCreateFile, "d/x.txt"));
  EXPECT_FALSE(Internals::CachedBranchFromEndpoint(*p, rt::Context(), ep.target).second) << "MemDB serves no cached branches";
}

// A target with sessions and branch locks whose calls can be made to fail.
class SessionTarget : public model::PathSyncTarget, public model::SessionProvider, public model::LockBranchProvider {
 public:
  model::EndpointInfo GetEndpointInfo() override { return {.URI = "sessions://t"}; }
  rt::Result<model::NodePtr> LoadNode(const rt::Context&, const std::string&, bool) override { return rt::Unexpected(rt::ErrNotExist()); }
  rt::Error CreateNode(const rt::Context&, const model::NodePtr&, bool) override { return {}; }
  rt::Error DeleteNode(const rt::Context&, const std::string&) override { return {}; }
  rt::Error MoveNode(const rt::Context&, const std::string&, const std::string&) override { return {}; }
  rt::Result<std::shared_ptr<::tree::IndexationSession>> StartSession(const rt::Context&, const model::NodePtr& root, bool silent) override {
    auto s = std::make_shared<::tree::IndexationSession>();
    // Differs from the fake-session uuid of the fallback, which lets a test see whether the call
    // reached this target.
    s->set_uuid("real-session");
    s->set_silent(silent);
    startedAt = root ? root->path() : "";
    return s;
  }
  rt::Error FlushSession(const rt::Context&, const std::string& uuid) override {
    flushed.push_back(uuid);
    return {};
  }
  rt::Error FinishSession(const rt::Context&, const std::string& uuid) override {
    // The call is recorded before the configured error is returned, so a failing finish still
    // leaves a trace. UnlockBranch does the same.
    finished.push_back(uuid);
    return finishErr;
  }
  rt::Error LockBranch(const rt::Context&, const model::NodePtr&, const std::string&, rt::Duration) override { return {}; }
  rt::Error UnlockBranch(const rt::Context&, const std::string& session) override {
    unlocked.push_back(session);
    return unlockErr;
  }

  std::string startedAt;
  std::vector<std::string> flushed, finished, unlocked;
  // Empty errors mean success. Once set by a test, an error is returned by every later call until
  // it is changed.
  rt::Error finishErr, unlockErr;
};

TEST(Patch, Sessions) {
  Endpoints ep;
  auto plain = NewPatch(ep.source, ep.target);
  // Session data is given here too, so the fake session can only come from the target's lack of
  // sessions.
  plain->SetSessionData(rt::Background(), true);
  auto s = plain->StartSession(MakeNode("/"));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->uuid(), "fake-session") << "a target without sessions";
  EXPECT_EQ((*s)->description(), "Noop Session");
  EXPECT_OK(plain->FlushSession("fake-session"));
  EXPECT_OK(plain->FinishSession("fake-session"));

  auto target = std::make_shared<SessionTarget>();
  // The opposite case: the target offers sessions but no session data is set, so neither start nor
  // finish may reach it.
  auto p = NewPatch(ep.source, target);
  s = p->StartSession(MakeNode("/"));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->uuid(), "fake-session") << "no session data";
  EXPECT_OK(p->FinishSession("fake-session"));
  EXPECT_TRUE(target->finished.empty());

  p->SetSessionData(rt::Background(), true);
  s = p->StartSession(MakeNode("/"));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->uuid(), "real-session");
  // The flag passed to SetSessionData arrives at the target as the session's silent flag.
  EXPECT_TRUE((*s)->silent());
  EXPECT_EQ(target->startedAt, "/");
  EXPECT_OK(p->FlushSession("real-session"));
  EXPECT_EQ(target->flushed, std::vector<std::string>{"real-session"});

  target->finishErr = rt::Error::New("finish failed");
  EXPECT_EQ(p->FinishSession("real-session").Message(), "finish failed");
  // From here on FinishSession also unlocks the branch, using lock-1 and not the session's uuid.
  // finishErr is still set, so the success expected next can only be the unlock's.
  p->SetLockSessionData(rt::Background(), "lock-1");
  EXPECT_OK(p->FinishSession("real-session")) << "the unlock's result replaces the finish's";
  EXPECT_EQ(target->unlocked, std::vector<std::string>{"lock-1"});
  // The lock data outlives a finish: the next FinishSession unlocks again and meets this error.
  target->unlockErr = rt::Error::New("unlock failed");
  EXPECT_EQ(p->FinishSession("real-session").Message(), "unlock failed");
}

TEST(Patch, StatusRelayAndDone) {
  Endpoints ep;
  auto p = NewPatch(ep.source, ep.target);
  p->Status(model::ProcessingStatus("no channels yet"));  // nothing to relay, nothing blocks

  // The buffer lets a relayed status land without a waiting reader.
  rt::Chan<model::Status> statuses(16);
  DoneChan done;  // unbuffered: Done waits until taken
  p->SetupChannels(statuses, done = DoneChan(0), nullptr);
  const rt::Time before = p->GetStamp();
  p->Status(model::ProcessingStatus("one"));
  auto got = statuses.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), "one");
  // Not strictly greater: two readings of the clock can be equal.
  EXPECT_GE(p->GetStamp(), before);

  rt::WaitGroup wg;
  // Runs on its own task because Done blocks on the unbuffered channel until the notice is taken;
  // called here directly it would never return.
  wg.Go([&] { p->Done(); });
  auto info = done.Recv();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, p);
  wg.Wait();

  p->Status(model::ProcessingStatus("after done"));
  // Wait returns the index of the case that fired: 0 would be a relayed status, 1 is the timer.
  std::optional<model::Status> late;
  // A relay runs on its own task: give it the time of a bounded wait.
  EXPECT_EQ(rt::Select().Recv(statuses, late).After(std::chrono::milliseconds(100)).Wait(), 1) << "closing patches relay nothing";

  // Setting the channels again reopens the relay that Done had shut.
  p->SetupChannels(statuses, {}, nullptr);
  p->Status(model::ProcessingStatus("again"));
  got = statuses.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), "again");

  p->Done();  // no done channel: returns at once
  statuses.Close();
  // Needed because Done ended the relay: without it the status would be dropped for that reason
  // and never put the closed channel to the test.
  p->SetupChannels(statuses, {}, nullptr);
  p->Status(model::ProcessingStatus("to a closed channel"));  // dropped without harm
}

TEST(Patch, ConcurrentStatuses) {
  Endpoints ep;
  auto p = NewPatch(ep.source, ep.target);
  // Unbuffered and unread until all workers have finished: a Status that waited for its reader
  // would hang the test.
  rt::Chan<model::Status> statuses(0);
  p->SetupChannels(statuses, {}, nullptr);
  std::vector<OperationPtr> ops;
  for (int i = 0; i < 8; ++i) {
    // All operations are enqueued before the workers start, and each worker writes to its own, so
    // the patch is what they contend for.
    ops.push_back(Op(OpCreateFile, "f" + std::to_string(i)));
    p->Enqueue(ops.back());
  }
  constexpr int kEach = 25;
  rt::WaitGroup wg;
  for (int w = 0; w < 8; ++w) {
    wg.Go([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto s = model::ProcessingStatus("step");
        // Only the last of a worker's 25 statuses fails, which makes 8 errors among 200 statuses.
        if (i == kEach - 1) s.SetError(rt::Error::New("worker " + std::to_string(w)));
        ops[w]->Status(s);
        (void)p->Stats();  // read only to race the writers
        (void)p->GetStamp();  // read only to race the writers
      }
    });
  }
  wg.Wait();  // Status never waits for the reader
  int received = 0, errors = 0;
  while (received < 8 * kEach) {
    auto s = statuses.Recv();
    ASSERT_TRUE(s);
    ++received;
    if (s->IsError()) ++errors;
  }
  EXPECT_EQ(errors, 8);
  // Which worker's error the patch ends up with depends on scheduling, so only the common prefix
  // is checked.
  EXPECT_TRUE(rt::HasPrefix(p->GetError().Message(), "worker "));
  // Eight operation errors plus the patch's own. The statistics count operations only, hence 8 on
  // the next line.
  EXPECT_EQ(p->HasErrors().errs.size(), 9u);
  EXPECT_EQ(p->Stats()["Errors"]["Total"], 8);
}

TEST(Patch, StatusesIssuedBeforeDoneReachTheOwnerInOrderAndBeforeTheDoneNotice) {
  // The last words of a patch ("Patch interrupted by user") come right before
  // Done; they must not be lost, and the owner sees statuses in issue order.
  for (int round = 0; round < 50; ++round) {
    Endpoints ep;
    auto p = NewPatch(ep.source, ep.target);
    // With no buffer on either channel, a notice overtaking a status would show up here; the
    // rounds repeat to give such a race more chances.
    rt::Chan<model::Status> statuses(0);
    DoneChan done(0);
    p->SetupChannels(statuses, done, nullptr);
    rt::WaitGroup wg;
    wg.Go([&] {
      for (int i = 0; i < 5; ++i) p->Status(model::ProcessingStatus("s" + std::to_string(i)));
      p->Done();
    });
    std::vector<std::string> seen;
    bool gotDone = false;
    // Goes on until both the notice and five statuses are in, so a status arriving late is still
    // seen. A lost one ends in the five-second timer, index 2.
    while (!gotDone || seen.size() < 5) {
      std::optional<model::Status> s;
      std::optional<PatchPtr> d;
      int k = rt::Select().Recv(statuses, s).Recv(done, d).After(std::chrono::seconds(5)).Wait();
      ASSERT_NE(k, 2) << "round " << round << ": saw " << seen.size() << " statuses, done " << gotDone;
      if (k == 0) seen.push_back(s->String());
      if (k == 1) {
        // The summary the owner files on Done must stay the last word.
        EXPECT_EQ(seen.size(), 5u) << "round " << round << ": the done notice came before the statuses issued before it";
        gotDone = true;
      }
    }
    wg.Wait();
    EXPECT_EQ(seen, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
  }
}

TEST(Patch, ClonePatchCopiesEveryOperation) {
  Endpoints ep;
  auto origin = NewPatch(ep.source, ep.target, {.MoveDetection = false});
  auto create = Op(OpCreateFile, "d/a.txt");
  create->SetDirection(OperationDirLeft);
  origin->Enqueue(create);
  origin->Enqueue(Op(OpCreateFolder, "d"));
  origin->Enqueue(Op(OpDelete, "e"));
  // Processed in the origin only: the copies must start out unprocessed.
  create->SetProcessed();
  auto snapshot = std::make_shared<memory::MemDB>();
  auto copy = ClonePatch(ep.source, snapshot, origin);
  EXPECT_FALSE(copy->GetOptions().MoveDetection);
  // The origin's options here do not name NoRescan, yet the clone must have it.
  EXPECT_TRUE(copy->GetOptions().NoRescan);
  EXPECT_NE(copy->GetUUID(), origin->GetUUID());
  auto ops = copy->OperationsByType({});
  ASSERT_EQ(ops.size(), 3u);
  std::vector<std::string> refs;
  for (const auto& o : ops) {
    refs.push_back(o->GetRefPath());
    EXPECT_EQ(o->GetPatch(), copy);
    EXPECT_FALSE(o->IsProcessed());
  }
  // Operations come back in tree order, parent before child, although d/a.txt was enqueued before
  // d. This is why ops[1] below is the copy of create.
  EXPECT_EQ(refs, (std::vector<std::string>{"d", "d/a.txt", "e"}));
  EXPECT_EQ(ops[1]->GetDirection(), OperationDirLeft);
  EXPECT_NE(ops[1], create);
  // The two pointers have different static types; casting both to their common base compares the
  // same subobject.
  EXPECT_EQ(static_cast<model::Endpoint*>(copy->Target().get()), static_cast<model::Endpoint*>(snapshot.get()));
}

}  // namespace
}  // namespace tulvo::merger

// The processing steps driven one at a time against kit endpoints: what they
// leave on the target, the progress units they report, their errors and
// their locks.
#include <gtest/gtest.h>

#include <thread>

#include "common/sync/proc/test_util.h"
#include "tests/testutil/status.h"

namespace tulvo::proc {
namespace {

using namespace testing;
using merger::OperationPtr;

// The pattern repeats after 61 bytes, which does not divide 32 KiB (32768 % 61 is 11), so with
// seed 'a' the second block of 32 KiB starts at 'l' instead of 'a'. A block lost, repeated or
// swapped during a copy therefore changes the content and fails the comparison.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 61));
  return s;
}

// One source, one target and a processor, with a shortcut per step. The order of the fields
// matters: patch is built from the members source and target, which are initialised before it only
// because they are declared first.
struct Fixture {
  std::shared_ptr<kit::KitEndpoint> source;
  std::shared_ptr<model::PathSyncTarget> target;
  merger::PatchPtr patch;
  Processor proc = NewProcessor(rt::Background());

  Fixture(std::shared_ptr<kit::KitEndpoint> s, std::shared_ptr<model::PathSyncTarget> t)
      : source(std::move(s)), target(std::move(t)), patch(merger::NewPatch(source, target)) {}

  // Op and MoveOp are given no endpoints. The steps ask the operation for its Source and Target,
  // so it has to be queued in the patch, which knows both, before a step runs. The same pointer
  // comes back, so a test can look at the node the step left on the operation.
  OperationPtr Add(OperationPtr op) {
    patch->Enqueue(op);
    return op;
  }
  // The context is a parameter here because the copy watches it: a test can cancel a transfer half
  // way. The other shortcuts pass the background context.
  StepRun CreateFile(const OperationPtr& op, const rt::Context& ctx = rt::Background()) {
    return RunStep([&](const ProgressSink& pg) { return Steps{proc}.CreateFile(ctx, op, "op-1", pg); });
  }
  StepRun CreateFolder(const OperationPtr& op) {
    return RunStep([&](const ProgressSink& pg) { return Steps{proc}.CreateFolder(rt::Background(), op, "op-1", pg); });
  }
  StepRun Move(const OperationPtr& op) {
    return RunStep([&](const ProgressSink& pg) { return Steps{proc}.Move(rt::Background(), op, "op-1", pg); });
  }
  StepRun Delete(const OperationPtr& op) {
    return RunStep([&](const ProgressSink& pg) { return Steps{proc}.Delete(rt::Background(), op, "op-1", pg); });
  }
  StepRun Metadata(const OperationPtr& op) {
    return RunStep([&](const ProgressSink& pg) { return Steps{proc}.Metadata(rt::Background(), op, "op-1", pg); });
  }
};

// ---- file transfers -------------------------------------------------------------

TEST(CreateFileStep, TransfersContentWithProgressSummingToTheSize) {
  struct Case {
    const char* name;
    std::string content;
    bool update;  // the target already holds another content
    bool async;   // the target confirms through its done channel
  };
  // The sizes are chosen around the 32 KiB read. 100 * 1024 + 7 bytes make three full reads, one
  // of 4103 bytes and a final empty one, so five units that add up to 102407. The update to "new"
  // is shorter than what it replaces: a target that wrote over the old bytes without truncating
  // would end up with "newvious content".
  const Case cases[] = {
      {"empty", "", false, false},
      {"small", "hello world", false, false},
      {"several reads", Bytes(100 * 1024 + 7, 'a'), false, false},
      {"update", Bytes(70 * 1024, 'k'), true, false},
      {"asynchronous target", Bytes(40 * 1024, 'q'), false, true},
      {"asynchronous update", "new", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = kit::New();
    auto target = kit::New({.asynchronous = c.async});
    ASSERT_OK(source->PutFile("docs/f.bin", c.content));
    if (c.update) {
      ASSERT_OK(target->PutFile("docs/f.bin", "previous content"));
    }
    Fixture f(source, target);
    auto op = f.Add(Op(c.update ? merger::OpUpdateFile : merger::OpCreateFile, "docs/f.bin", FileNode("docs/f.bin", c.content)));

    StepRun r = f.CreateFile(op);
    ASSERT_OK(r.err) << r.err.Message();
    EXPECT_EQ(r.Sum(), static_cast<int64_t>(c.content.size()));
    // A negative unit is how the step takes bytes back, which it does only when the content did
    // not land. A successful transfer must not contain one, even if the sum comes out right.
    for (auto u : r.units) EXPECT_GE(u, 0);
    // One unit per read, the final empty read included.
    EXPECT_EQ(static_cast<int64_t>(r.units.size()), source->Count("Read"));
    // An empty file still costs one read, which returns 0 bytes and is reported as such, so the
    // list holds a single 0 and is not empty.
    if (c.content.empty()) {
      EXPECT_EQ(r.units, std::vector<int64_t>{0});
    }
    // The content is checked straight after the step, with no waiting. For the asynchronous cases
    // this holds because the step itself returns only once the target has answered on its done or
    // error channel.
    EXPECT_EQ(target->GetFile("docs/f.bin"), c.content);
    EXPECT_EQ(target->OpenWriters(), 0);
  }
}

TEST(CreateFileStep, FailedCopyLeavesTheTargetAsItWas) {
  const std::string content = Bytes(200 * 1024, 'b');  // several reads of 32 KiB
  // The fault goes to the nth call of op on the endpoint named by side. bytesCounted tells whether
  // a negative unit is expected: when the first read fails, TotalRead is still 0 and the step
  // sends nothing to take back.
  struct Case {
    const char* name;
    bool update;
    bool async;
    const char* side;  // which endpoint fails
    const char* op;
    int nth;
    bool bytesCounted;  // reads happened before the failure
  };
  // With the third read failing, two reads of 32768 bytes have been counted and one unit of -65536
  // cancels them. A failed write is balanced the same way, since the amount taken back is what was
  // read, not what was written. A failed close comes after a complete copy, so there the whole
  // 204800 bytes are taken back.
  const Case cases[] = {
      {"read fails, create", false, false, "source", "Read", 3, true},
      {"read fails, update", true, false, "source", "Read", 3, true},
      {"first read fails", true, false, "source", "Read", 1, false},
      {"write fails, update", true, false, "target", "Write", 2, true},
      {"close fails, update", true, false, "target", "WriterClose", 1, true},
      {"read fails, asynchronous update", true, true, "source", "Read", 2, true},
      {"close fails, asynchronous update", true, true, "target", "WriterClose", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = kit::New();
    auto target = kit::New({.asynchronous = c.async});
    ASSERT_OK(source->PutFile("f.bin", content));
    if (c.update) {
      ASSERT_OK(target->PutFile("f.bin", "the good old content"));
    }
    // Taken after the files are put and before the step runs, so any difference found later is the
    // step's doing. In the create case this also means that no partial f.bin may appear.
    const auto before = target->List();
    (std::string(c.side) == "source" ? source : target)->FailNth(c.op, c.nth, rt::Error::New("disk on fire"));
    Fixture f(source, target);
    auto op = f.Add(Op(c.update ? merger::OpUpdateFile : merger::OpCreateFile, "f.bin", FileNode("f.bin", content)));

    StepRun r = f.CreateFile(op);
    ASSERT_FALSE(r.err.ok());
    // The step cancels the writer's context and closes the writer after a failed copy, but returns
    // the copy's own error first. The injected message must come through, not one caused by that
    // cancellation.
    EXPECT_EQ(r.err.Message(), "disk on fire");
    // Whatever was counted is taken back by one negative unit.
    EXPECT_EQ(r.Sum(), 0);
    if (c.bytesCounted && std::string(c.op) != "WriterClose") {
      ASSERT_FALSE(r.units.empty());
      EXPECT_LT(r.units.back(), 0);
    }
    EXPECT_EQ(kit::Diff(before, target->List()), "") << target->Dump();
    if (c.update) {
      EXPECT_EQ(target->GetFile("f.bin"), "the good old content");
    }
    // The writer is closed on the failing ways too; leaving early without Close would show up here
    // as an open writer.
    EXPECT_EQ(target->OpenWriters(), 0);
  }
}

// Expected sequence: read 1 is counted, read 2 is held at the gate, the context is cancelled, read
// 2 is let go and still counted, and read 3 fails on the cancelled context. The units are 32768,
// 32768 and -65536. The file has four blocks, so the copy is really cut short.
TEST(CreateFileStep, CancelledHalfWayKeepsTheOldContent) {
  const std::string content = Bytes(128 * 1024, 'c');
  auto source = kit::New();
  auto target = kit::New();
  ASSERT_OK(source->PutFile("f.bin", content));
  ASSERT_OK(target->PutFile("f.bin", "old"));
  auto gate = source->HoldNth("Read", 2);
  Fixture f(source, target);
  auto op = f.Add(Op(merger::OpUpdateFile, "f.bin", FileNode("f.bin", content)));
  auto [ctx, cancel] = rt::WithCancel(rt::Background());

  StepRun r;
  std::thread t([&] { r = f.CreateFile(op, ctx); });
  // The order is essential. The reader checks the context before each read, so cancelling before
  // read 2 is reached could stop the copy earlier and change the units. Releasing before
  // cancelling could let the copy run to its end.
  gate->WaitReached();
  cancel();
  gate->Release();
  // r is written by the thread, so it may be read only after the join.
  t.join();

  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.Message(), "context canceled");
  EXPECT_EQ(r.Sum(), 0);
  ASSERT_GE(r.units.size(), 2u);
  EXPECT_EQ(r.units.back(), -2 * 32 * 1024);  // both reads taken back
  EXPECT_EQ(target->GetFile("f.bin"), "old");
}

TEST(CreateFileStep, MissingReaderOrWriterFailsBeforeAnyByte) {
  struct Case {
    const char* name;
    bool sourceFails;
  };
  for (const Case& c : {Case{"no reader", true}, Case{"no writer", false}}) {
    SCOPED_TRACE(c.name);
    auto source = kit::New();
    auto target = kit::New();
    ASSERT_OK(source->PutFile("f.txt", "data"));
    if (c.sourceFails) {
      source->FailNth("GetReaderOn", 1, rt::Error::New("no such file"));
    } else {
      target->FailNth("GetWriterOn", 1, rt::Error::New("read-only"));
    }
    Fixture f(source, target);
    auto op = f.Add(Op(merger::OpCreateFile, "f.txt", FileNode("f.txt", "data")));

    StepRun r = f.CreateFile(op);
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.Message(), c.sourceFails ? "no such file" : "read-only");
    EXPECT_TRUE(r.units.empty());
    EXPECT_EQ(source->Count("Read"), 0);
    // The reader is asked for first, so without one the target is never approached. In the other
    // case the count stays 1: the writer is asked for again only after a not-exist error and once
    // missing parent folders were made, and f.txt has no parent folder.
    EXPECT_EQ(target->Count("GetWriterOn"), c.sourceFails ? 0 : 1);
    EXPECT_FALSE(target->Exists("f.txt"));
  }
}

// The index does not take file content, so the step creates the node itself and reports one unit
// instead of the 7 bytes of "content".
TEST(CreateFileStep, TowardsAnIndexCreatesTheNodeWithOneUnit) {
  struct Case {
    const char* name;
    merger::OperationType type;
    std::string uuid;
    bool update;
  };
  // The update flag is set for an update operation, but also for a creation whose node already
  // carries a uuid, hence true for "u-1".
  const Case cases[] = {
      {"create without uuid", merger::OpCreateFile, "", false},
      {"create with uuid", merger::OpCreateFile, "u-1", true},
      {"update", merger::OpUpdateFile, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = kit::New();
    auto index = IndexTarget::New();
    ASSERT_OK(source->PutFile("a/b.txt", "content"));
    Fixture f(source, index);
    auto op = f.Add(Op(c.type, "a/b.txt", FileNode("a/b.txt", "content", c.uuid)));

    StepRun r = f.CreateFile(op);
    ASSERT_OK(r.err) << r.err.Message();
    EXPECT_EQ(r.units, std::vector<int64_t>{1});
    EXPECT_EQ(index->UpdateFlags(), std::vector<bool>{c.update});
    ASSERT_TRUE(index->Node("a/b.txt"));
    EXPECT_EQ(index->Node("a/b.txt")->etag(), kit::ETag("content"));
    EXPECT_EQ(source->Count("GetReaderOn"), 0);
  }
}

TEST(CreateFileStep, FolderUuidFileIsReloadedFromTheSourceForAnIndex) {
  auto source = kit::New();
  auto index = IndexTarget::New();
  ASSERT_OK(source->PutFile("docs/.dovra", "uuid-of-docs"));
  Fixture f(source, index);
  // The node carries the eTag of an older content. For a creation whose path ends in .dovra the
  // step loads the node from the source again, so the index must receive the eTag of
  // "uuid-of-docs".
  auto stale = FileNode("docs/.dovra", "an older uuid");
  auto op = f.Add(Op(merger::OpCreateFile, "docs/.dovra", stale));

  StepRun r = f.CreateFile(op);
  ASSERT_OK(r.err) << r.err.Message();
  ASSERT_TRUE(index->Node("docs/.dovra"));
  EXPECT_EQ(index->Node("docs/.dovra")->etag(), kit::ETag("uuid-of-docs"));
  // The reloaded node is also set on the operation, so whoever reads the operation after the step
  // sees the current eTag too.
  EXPECT_EQ(op->GetNode()->etag(), kit::ETag("uuid-of-docs"));
}

// ---- folders ---------------------------------------------------------------------

TEST(CreateFolderStep, CreatesOrFails) {
  struct Case {
    const char* name;
    rt::Error fault;
  };
  // The target starts empty, so no folder there can hold u-1 and the step reaches CreateNode in
  // each case. The text "Duplicate entry" only adds a log line; the error is returned unchanged
  // like any other.
  const Case cases[] = {
      {"created", {}},
      {"refused", rt::Error::New("permission denied")},
      {"duplicate uuid", rt::Error::New("Duplicate entry 'u-1' for key 'uuid'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = kit::New();
    auto target = kit::New();
    ASSERT_OK(source->Mkdir("a/b", "u-1"));
    if (!c.fault.ok()) target->FailNth("CreateNode", 1, c.fault);
    Fixture f(source, target);
    auto op = f.Add(Op(merger::OpCreateFolder, "a/b", FolderNode("a/b", "u-1")));

    StepRun r = f.CreateFolder(op);
    // The unit is sent before the work starts and is not taken back on failure, unlike the bytes
    // of a transfer.
    EXPECT_EQ(r.units, std::vector<int64_t>{1});
    if (!c.fault.ok()) {
      // A refused creation is a failure, whatever the reason.
      ASSERT_FALSE(r.err.ok());
      EXPECT_EQ(r.err.Message(), c.fault.Message());
      EXPECT_FALSE(target->Exists("a/b"));
    } else {
      ASSERT_OK(r.err) << r.err.Message();
      ASSERT_TRUE(target->Node("a/b"));
      EXPECT_EQ(target->Node("a/b")->type(), ::tree::COLLECTION);
    }
  }
}

TEST(CreateFolderStep, UuidAlreadyOnTheTarget) {
  // Same uuid at the same path: nothing to do.
  {
    // The check needs both sides: the target must find nodes by uuid and the source must be able
    // to give a folder a new one. Hence the option on both endpoints.
    auto source = kit::New({.uuids = true});
    auto target = kit::New({.uuids = true});
    ASSERT_OK(source->Mkdir("a", "u-1"));
    ASSERT_OK(target->Mkdir("a", "u-1"));
    Fixture f(source, target);
    auto op = f.Add(Op(merger::OpCreateFolder, "a", FolderNode("a", "u-1")));
    StepRun r = f.CreateFolder(op);
    ASSERT_OK(r.err) << r.err.Message();
    EXPECT_EQ(target->Count("CreateNode"), 0);
    EXPECT_EQ(source->Count("UpdateNodeUuid"), 0);
  }
  // Same uuid at another path: the source folder takes a new uuid, which the
  // target then gets.
  {
    auto source = kit::New({.uuids = true});
    auto target = kit::New({.uuids = true});
    ASSERT_OK(source->Mkdir("a", "u-1"));
    ASSERT_OK(target->Mkdir("elsewhere", "u-1"));
    Fixture f(source, target);
    auto op = f.Add(Op(merger::OpCreateFolder, "a", FolderNode("a", "u-1")));
    StepRun r = f.CreateFolder(op);
    ASSERT_OK(r.err) << r.err.Message();
    ASSERT_TRUE(target->Node("a"));
    const std::string fresh = source->Node("a")->uuid();
    EXPECT_NE(fresh, "u-1");
    // The step puts the node returned by the source on the operation and reads it again before
    // creating. Using the node fetched earlier would send u-1 and clash with "elsewhere".
    EXPECT_EQ(target->Node("a")->uuid(), fresh);
    EXPECT_EQ(target->Node("elsewhere")->uuid(), "u-1");
  }
  // The source cannot take a new uuid: the creation fails, nothing is made.
  {
    auto source = kit::New({.uuids = true});
    auto target = kit::New({.uuids = true});
    ASSERT_OK(source->Mkdir("a", "u-1"));
    ASSERT_OK(target->Mkdir("elsewhere", "u-1"));
    source->FailNth("UpdateNodeUuid", 1, rt::Error::New("read-only source"));
    Fixture f(source, target);
    auto op = f.Add(Op(merger::OpCreateFolder, "a", FolderNode("a", "u-1")));
    StepRun r = f.CreateFolder(op);
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.Message(), "read-only source");
    // The uuid is refreshed before CreateNode is called, so a failure there leaves the target
    // without the folder.
    EXPECT_FALSE(target->Exists("a"));
  }
}

// ---- moves and deletes -----------------------------------------------------------------

TEST(MoveStep, MovesFilesAndFolders) {
  auto source = kit::New();
  auto target = kit::New();
  ASSERT_OK(target->PutFile("old/inner/x.txt", "x"));
  ASSERT_OK(target->PutFile("f.txt", "f"));
  Fixture f(source, target);

  StepRun folder = f.Move(f.Add(MoveOp("old", "new", true)));
  ASSERT_OK(folder.err) << folder.err.Message();
  EXPECT_EQ(folder.units, std::vector<int64_t>{1});
  // Depends on the move before it: the folder "new" exists on the target only because "old" was
  // renamed to it.
  StepRun file = f.Move(f.Add(MoveOp("f.txt", "new/g.txt", false)));
  ASSERT_OK(file.err) << file.err.Message();

  EXPECT_FALSE(target->Exists("old"));
  EXPECT_EQ(target->GetFile("new/inner/x.txt"), "x");
  EXPECT_EQ(target->GetFile("new/g.txt"), "f");
  EXPECT_FALSE(target->Exists("f.txt"));

  // The step does not look for the origin itself; the error comes from the target's MoveNode and
  // is passed on.
  StepRun missing = f.Move(f.Add(MoveOp("nowhere.txt", "somewhere.txt", false)));
  EXPECT_FALSE(missing.err.ok());
}

TEST(DeleteStep, DeletesAndReportsFailures) {
  auto source = kit::New();
  auto target = kit::New();
  ASSERT_OK(target->PutFile("d/a.txt", "a"));
  ASSERT_OK(target->PutFile("b.txt", "b"));
  Fixture f(source, target);

  StepRun folder = f.Delete(f.Add(Op(merger::OpDelete, "d", FolderNode("d"))));
  ASSERT_OK(folder.err) << folder.err.Message();
  EXPECT_EQ(folder.units, std::vector<int64_t>{1});
  EXPECT_FALSE(target->Exists("d/a.txt"));
  EXPECT_FALSE(target->Exists("d"));

  // The folder's deletion has already called DeleteNode once, so the test relies on the count
  // starting when the fault is set: 1 means the next call.
  target->FailNth("DeleteNode", 1, rt::Error::New("busy"));
  StepRun refused = f.Delete(f.Add(Op(merger::OpDelete, "b.txt", FileNode("b.txt", "b"))));
  ASSERT_FALSE(refused.err.ok());
  EXPECT_EQ(refused.err.Message(), "busy");
  EXPECT_TRUE(target->Exists("b.txt"));
}

// ---- metadata ------------------------------------------------------------------------

TEST(MetadataStep, ReachesTheReceiverOrFails) {
  struct Case {
    const char* name;
    merger::OperationType type;
    model::NodePtr node;
    std::string wantErr;
    std::string wantKind;
  };
  // The parent's uuid and path come from the node's ParentUUID and ParentPath, the name is the
  // last part of its path ("tags" for docs/a/tags), and the value travels as the eTag. The two
  // failing cases stop before the receiver is called.
  const Case cases[] = {
      {"create", merger::OpCreateMeta, MetaNode("docs/a", "u-a", "tags", "\"red\""), "", "create"},
      {"update", merger::OpUpdateMeta, MetaNode("docs/a", "u-a", "tags", "\"blue\""), "", "update"},
      {"delete", merger::OpDeleteMeta, MetaNode("docs/a", "u-a", "tags", ""), "", "delete"},
      {"no node", merger::OpCreateMeta, nullptr, "cannot find operation node for operating on metadata", ""},
      {"no parent uuid", merger::OpCreateMeta, MetaNode("docs/a", "", "tags", "\"x\""),
       "cannot find parent Uuid for operating on Metadata", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = kit::New();
    auto target = IndexTarget::New();
    Fixture f(source, target);
    auto op = f.Add(Op(c.type, "docs/a/tags", c.node));

    StepRun r = f.Metadata(op);
    // Metadata steps leave the progress sink alone, on success and on failure.
    EXPECT_TRUE(r.units.empty());
    auto calls = target->MetaCalls();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r.err.ok());
      EXPECT_EQ(r.err.Message(), c.wantErr);
      EXPECT_TRUE(calls.empty());
      // Leaves before the checks below, which would read the node that the "no node" case does not
      // have.
      continue;
    }
    ASSERT_OK(r.err) << r.err.Message();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, c.wantKind);
    EXPECT_EQ(calls[0].parentUuid, "u-a");
    EXPECT_EQ(calls[0].parentPath, "docs/a");
    EXPECT_EQ(calls[0].name, "tags");
    EXPECT_EQ(calls[0].value, c.wantKind == "delete" ? "" : c.node->etag());
  }

  // A failing receiver, and a target without metadata.
  auto failing = IndexTarget::New();
  failing->FailMetadata(rt::Error::New("quota"));
  Fixture f1(kit::New(), failing);
  StepRun r1 = f1.Metadata(f1.Add(Op(merger::OpCreateMeta, "a/tags", MetaNode("a", "u", "tags", "1"))));
  ASSERT_FALSE(r1.err.ok());
  EXPECT_EQ(r1.err.Message(), "quota");

  auto plain = kit::New();
  Fixture f2(kit::New(), plain);
  // The null node is harmless here because the step looks for the receiver first and returns
  // success without one. Checking the node first would turn this into an error.
  StepRun r2 = f2.Metadata(f2.Add(Op(merger::OpCreateMeta, "a/tags", nullptr)));
  EXPECT_OK(r2.err);
}

// ---- locks ---------------------------------------------------------------------------

TEST(Steps, LockWhatTheyWriteAndUnlockOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<OperationPtr()> op;
    std::function<StepRun(Fixture&, const OperationPtr&)> run;
    std::vector<std::string> want;
    bool fail;  // make the target call fail
    const char* failOp;
  };
  auto createFile = [](Fixture& f, const OperationPtr& op) { return f.CreateFile(op); };
  auto createFolder = [](Fixture& f, const OperationPtr& op) { return f.CreateFolder(op); };
  auto move = [](Fixture& f, const OperationPtr& op) { return f.Move(op); };
  auto del = [](Fixture& f, const OperationPtr& op) { return f.Delete(op); };
  auto meta = [](Fixture& f, const OperationPtr& op) { return f.Metadata(op); };
  // The expected events are in exact order. In a move the lock on n.txt encloses the one on m.txt,
  // so m.txt is released first, also when MoveNode fails. Metadata takes no lock, so its list is
  // empty. Unlock events carry no operation id, as UnlockFile is not given one.
  const std::vector<Case> cases = {
      {"transfer", [] { return Op(merger::OpCreateFile, "s.txt", FileNode("s.txt", "s")); }, createFile,
       {"lock s.txt op-1", "unlock s.txt"}, false, ""},
      {"failed transfer", [] { return Op(merger::OpCreateFile, "s.txt", FileNode("s.txt", "s")); }, createFile,
       {"lock s.txt op-1", "unlock s.txt"}, true, "GetWriterOn"},
      {"folder", [] { return Op(merger::OpCreateFolder, "d", FolderNode("d")); }, createFolder, {"lock d op-1", "unlock d"}, false, ""},
      {"failed folder", [] { return Op(merger::OpCreateFolder, "d", FolderNode("d")); }, createFolder,
       {"lock d op-1", "unlock d"}, true, "CreateNode"},
      {"move", [] { return MoveOp("m.txt", "n.txt", false); }, move,
       {"lock n.txt op-1", "lock m.txt op-1", "unlock m.txt", "unlock n.txt"}, false, ""},
      {"failed move", [] { return MoveOp("m.txt", "n.txt", false); }, move,
       {"lock n.txt op-1", "lock m.txt op-1", "unlock m.txt", "unlock n.txt"}, true, "MoveNode"},
      {"delete", [] { return Op(merger::OpDelete, "m.txt", FileNode("m.txt", "m")); }, del, {"lock m.txt op-1", "unlock m.txt"}, false, ""},
      {"metadata", [] { return Op(merger::OpCreateMeta, "m.txt/tags", MetaNode("m.txt", "u", "tags", "1")); }, meta, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = kit::New();
    auto target = kit::New();
    ASSERT_OK(source->PutFile("s.txt", "s"));
    ASSERT_OK(target->PutFile("m.txt", "m"));
    // Each failOp is called while the lock is held, so these cases show that the unlock also
    // happens when the step returns an error.
    if (c.fail) target->FailNth(c.failOp, 1, rt::Error::New("refused"));
    Fixture f(source, target);
    RecordingLocker locker;
    // The processor is handed the address of a local, so the locker has to outlive the step run
    // below.
    f.proc.Locker = &locker;
    StepRun r = c.run(f, f.Add(c.op()));
    EXPECT_EQ(!r.err.ok(), c.fail) << r.err.Message();
    EXPECT_EQ(locker.Events(), c.want);
  }
}

}  // namespace
}  // namespace tulvo::proc

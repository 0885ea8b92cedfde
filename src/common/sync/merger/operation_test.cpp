/*
 * Exercises a sync operation from its text and stored forms to its node lookups, statuses and
 * place in a patch. The tests share no fixture: each builds its own operations, nodes and
 * in-memory endpoints, and an operation has to be enqueued in a patch before it can name a source
 * or target or report a status. The stored form serves as the common yardstick, with the JSON
 * object, its text and the operation read back compared against one another. The compact tests
 * then apply the node rules to operations that keep fields instead of a record, where pointer
 * identity and the moment the last holder lets go decide the result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "common/proto/plainjson/plainjson.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/merger/operation.h"
#include "common/sync/merger/patch.h"
#include "common/utils/context/metadata.h"
#include "tests/testutil/merger_builders.h"
#include "tests/testutil/status.h"

namespace tulvo::merger {
namespace {

using testutil::MakeNode;
using testutil::Op;

// n with a time, a mode, metadata, a commit and a workspace.
model::NodePtr WithEveryField(model::NodePtr n) {
  // The node is changed in place and handed back, so the caller gets the same record it passed in.
  // Fixed values let two nodes built from equal arguments produce equal stored text. The metadata
  // value carries its own quotes: it is the JSON text of the string x, not the bare letter.
  n->set_mtime(1798389069);
  n->set_mode(0644);
  (*n->mutable_metastore())["name"] = "\"x\"";
  n->add_commits()->set_data("raw");
  n->add_appearsin()->set_wsslug("ws");
  return n;
}

// Pins the exact text, trailing spaces included. The direction adds " => " or " <= " and the
// default direction adds nothing, while the reference path shows up for the two move types alone:
// a left move to a/b.txt prints "MoveFile to a/b.txt <= ", but a delete of a prints just "Delete".
TEST(Operation, TextForms) {
  struct Case {
    OperationType type;
    OperationDirection dir;
    std::string ref;
    std::string want;
  } cases[] = {
      {OpCreateFolder, OperationDirRight, "a", "CreateFolder => "},
      {OpMoveFile, OperationDirLeft, "a/b.txt", "MoveFile to a/b.txt <= "},
      {OpMoveFolder, OperationDirDefault, "x/y", "MoveFolder to x/y"},
      {OpDelete, OperationDirDefault, "a", "Delete"},
      {OpUpdateMeta, OperationDirRight, "a", "UpdateMetadata => "},
      {OpConflict, OperationDirDefault, "a", "UnknownType"},
      {OpUnknown, OperationDirLeft, "a", "UnknownType <= "},
  };
  for (const auto& c : cases) EXPECT_EQ(Op(c.type, c.ref, nullptr, c.dir)->String(), c.want) << c.type;

  // The free function answers with an empty string for these numbers, negative ones included,
  // whereas an operation's own String() prints "UnknownType" for a type it cannot name, as the
  // OpConflict and OpUnknown rows above show.
  for (int t : {7, 8, 12, 100, 101, -1}) EXPECT_EQ(String(static_cast<OperationType>(t)), "") << t;
  EXPECT_EQ(String(OpCreateFile), "CreateFile");
  EXPECT_EQ(String(OpRefreshUuid), "RefreshUuid");
  EXPECT_EQ(String(OpDeleteMeta), "DeleteMetadata");
  EXPECT_EQ(String(OpCreateMeta), "CreateMetadata");
}

// Data and path never overlap in this table, and a move is also a path operation. Refreshing a
// uuid, a conflict and creating metadata belong to none of the three groups, so code that branches
// on these tests must not assume that one of them holds.
TEST(Operation, TypeGroups) {
  struct Case {
    OperationType t;
    bool data, path, move;
  } cases[] = {
      {OpCreateFile, true, false, false},  {OpUpdateFile, true, false, false}, {OpCreateFolder, false, true, false},
      {OpMoveFolder, false, true, true},   {OpMoveFile, false, true, true},    {OpDelete, false, true, false},
      {OpRefreshUuid, false, false, false}, {OpConflict, false, false, false}, {OpCreateMeta, false, false, false},
  };
  for (const auto& c : cases) {
    auto op = Op(c.t, "a");
    EXPECT_EQ(op->IsTypeData(), c.data) << c.t;
    EXPECT_EQ(op->IsTypePath(), c.path) << c.t;
    EXPECT_EQ(op->IsTypeMove(), c.move) << c.t;
  }
}

TEST(Operation, UpdateRefPathKeepsAMoveOrigin) {
  // A move carries two paths: the reference path is its destination and the node's path is its
  // origin. Changing the destination must therefore leave the node alone, or the place to move
  // from would be lost.
  auto move = Op(OpMoveFile, "b/x.txt", MakeNode("a/x.txt"));
  move->UpdateRefPath("c/x.txt");
  EXPECT_EQ(move->GetRefPath(), "c/x.txt");
  EXPECT_EQ(move->GetMoveOriginPath(), "a/x.txt");
  // The origin has no storage of its own here: setting it writes the path of the node.
  move->UpdateMoveOriginPath("z/x.txt");
  EXPECT_EQ(move->GetNode()->path(), "z/x.txt");

  // Without a move there is one path to keep, so the node follows the reference path: both go from
  // a/x.txt to b/x.txt.
  auto create = Op(OpCreateFile, "a/x.txt", MakeNode("a/x.txt"));
  create->UpdateRefPath("b/x.txt");
  EXPECT_EQ(create->GetRefPath(), "b/x.txt");
  EXPECT_EQ(create->GetNode()->path(), "b/x.txt");

  // With no node there is no origin to report, so the move origin reads as an empty string instead
  // of failing.
  auto bare = Op(OpCreateFile, "a");
  bare->UpdateRefPath("b");  // no node: only the reference path
  EXPECT_EQ(bare->GetRefPath(), "b");
  EXPECT_EQ(bare->GetNode(), nullptr);
  EXPECT_EQ(bare->GetMoveOriginPath(), "");
}

TEST(Operation, CloneIsAFreshUnattachedCopy) {
  auto db = std::make_shared<memory::MemDB>();
  auto patch = NewPatch(db, db);
  auto node = MakeNode("a/x.txt");
  auto del = Op(OpDelete, "a/x.txt", node, OperationDirLeft);
  // Attaching, failing and finishing the operation first gives the clone something to drop. On a
  // fresh operation the checks for no patch, no status and no error would pass even if Clone
  // copied them all.
  patch->Enqueue(del);
  del->Status(model::ProcessingStatus("failed").SetError(rt::Error::New("boom")));
  del->SetProcessed();

  // The replacement type applies to the clone alone. Node, reference path and direction carry
  // over, and because the node is the same pointer, a change made to it through either operation
  // is seen by both.
  auto c = del->Clone(OpUpdateFile);
  EXPECT_EQ(c->Type(), OpUpdateFile);
  EXPECT_EQ(c->GetNode(), node) << "the node record is shared";
  EXPECT_EQ(c->GetRefPath(), "a/x.txt");
  EXPECT_EQ(c->GetDirection(), OperationDirLeft);
  EXPECT_FALSE(c->IsProcessed());
  EXPECT_FALSE(c->GetStatus().has_value());
  EXPECT_OK(c->Error());
  EXPECT_EQ(c->GetPatch(), nullptr);
  EXPECT_EQ(del->Type(), OpDelete) << "the original is unchanged";
  EXPECT_TRUE(del->IsProcessed());

  // With no argument the clone keeps the type of its original.
  EXPECT_EQ(del->Clone()->Type(), OpDelete);

  // Both sides are real operations so that the clone can be checked for pointing at the same two
  // objects instead of copies of them.
  auto conflict = NewConflictOperation(node, ConflictFileContent, del, c);
  conflict->UpdateRefPath("a/x.txt");
  conflict->SetDirection(OperationDirRight);
  // A conflict clones by other rules than a plain operation: it stays a conflict whatever type is
  // asked for, and the reference path and direction set just above are not carried over. What
  // survives is the conflict type and the two sides.
  auto cc = conflict->Clone(OpCreateFile);
  EXPECT_EQ(cc->Type(), OpConflict) << "a replacement type is ignored";
  EXPECT_EQ(cc->GetRefPath(), "");
  EXPECT_EQ(cc->GetDirection(), OperationDirDefault);
  auto info = AsConflict(cc)->ConflictInfo();
  EXPECT_EQ(info.t, ConflictFileContent);
  EXPECT_EQ(info.left, del);
  EXPECT_EQ(info.right, c);
  // The conversion doubles as a type test: it yields null for an operation that is not a conflict,
  // so callers must check before using the result.
  EXPECT_EQ(AsConflict(del), nullptr);
}

TEST(Operation, ErrorTextSurvivesAndCleans) {
  auto op = NewOpForUnmarshall();
  // The percent signs matter: if the stored text were ever used as a format string when the error
  // is rebuilt, "100% full: %s" would come back altered.
  ASSERT_OK(op->UnmarshalJSON(nlohmann::ordered_json{{"OpType", 0}, {"ProcessingErrorString", "disk 100% full: %s"}}));
  auto err = op->Error();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "disk 100% full: %s");
  EXPECT_EQ(op->Error(), err) << "the rebuilt error is kept";
  // Cleaning has to clear the text as well as the rebuilt error. If the text stayed, the next call
  // to Error() or the next write would bring the failure back.
  op->CleanError();
  EXPECT_OK(op->Error());
  EXPECT_EQ(op->MarshalJSON()["ProcessingErrorString"], "");
}

TEST(Operation, JSONOfANewOperation) {
  auto j = NewOperation(OpCreateFile, model::EventInfo{})->MarshalJSON();
  std::vector<std::string> keys;
  // The ordered JSON type iterates in insertion order, so this compares the order of the keys as
  // well as their names. Reordering the writes in MarshalJSON changes the stored text and fails
  // here.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"OpType", "Dir", "Node", "EventInfo", "InternalStatus", "Processed", "ProcessingErrorString"}));
  // Node and status are written as null when unset instead of being left out, so the set of
  // top-level keys stays fixed. The event's source is different: its key is absent.
  EXPECT_TRUE(j["Node"].is_null());
  EXPECT_TRUE(j["InternalStatus"].is_null());
  EXPECT_EQ(j["Processed"], false);
  EXPECT_EQ(j["ProcessingErrorString"], "");
  EXPECT_FALSE(j["EventInfo"].contains("Source"));
}

TEST(Operation, StoredFormRoundTrip) {
  // The node sits at a/x.txt and the reference path is b/x.txt, so the read-back checks can tell
  // the two apart. With equal paths, a reader that filled one from the other would go unnoticed.
  auto op = Op(OpMoveFile, "b/x.txt", MakeNode("a/x.txt", ::tree::LEAF, "e1", 0, "u1"), OperationDirLeft);
  op->Status(model::ProcessingStatus("Cannot move a/x.txt").SetError(rt::Error::New("permission denied")));
  op->SetProcessed();

  auto back = OperationFromJSON(OperationToJSON(op));
  ASSERT_TRUE(back) << back.error().Message();
  const auto& r = *back;
  EXPECT_EQ(r->Type(), OpMoveFile);
  EXPECT_EQ(r->GetDirection(), OperationDirLeft);
  ASSERT_NE(r->GetNode(), nullptr);
  EXPECT_EQ(r->GetNode()->path(), "a/x.txt");
  EXPECT_EQ(r->GetNode()->uuid(), "u1");
  EXPECT_EQ(r->GetNode()->etag(), "e1");
  EXPECT_EQ(r->GetRefPath(), "b/x.txt");
  ASSERT_TRUE(r->GetStatus().has_value());
  EXPECT_EQ(r->GetStatus()->String(), "Cannot move a/x.txt");
  // The status text and the error text are separate values: "Cannot move a/x.txt" is what the
  // status says, "permission denied" is what went wrong. Both have to survive, along with the fact
  // that the status is an error.
  EXPECT_TRUE(r->GetStatus()->IsError());
  EXPECT_EQ(r->ErrorString(), "permission denied");
  EXPECT_EQ(r->Error().Message(), "permission denied");
  EXPECT_TRUE(r->IsProcessed());
  // Writing, reading and writing again must give the same text, which also covers fields that have
  // no check of their own above.
  EXPECT_EQ(OperationToJSON(r), OperationToJSON(op)) << "stable when written again";

  auto left = Op(OpCreateFile, "c.txt", MakeNode("c.txt", ::tree::LEAF, "l"));
  // The right side is null on purpose: a conflict may have a single side, and it must read back as
  // null instead of as an empty operation.
  auto conflict = NewConflictOperation(MakeNode("c.txt", ::tree::LEAF, "l"), ConflictMoveSameSource, left, nullptr);
  auto cj = conflict->MarshalJSON();
  std::vector<std::string> keys;
  for (auto it = cj.begin(); it != cj.end(); ++it) keys.push_back(it.key());
  // A conflict writes the seven common keys first, in the same order as a plain operation, and
  // appends its own three.
  EXPECT_EQ(keys, (std::vector<std::string>{"OpType", "Dir", "Node", "EventInfo", "InternalStatus", "Processed", "ProcessingErrorString",
                                            "ConflictType", "LeftOp", "RightOp"}));
  // Goes through text instead of the JSON object, so the nested left operation is parsed again and
  // rebuilt with its own type and reference path.
  auto cback = OperationFromJSON(plainjson::Dump(cj));
  ASSERT_TRUE(cback) << cback.error().Message();
  auto asConflict = AsConflict(*cback);
  ASSERT_NE(asConflict, nullptr);
  auto info = asConflict->ConflictInfo();
  EXPECT_EQ(info.t, ConflictMoveSameSource);
  ASSERT_NE(info.left, nullptr);
  EXPECT_EQ(info.left->Type(), OpCreateFile);
  EXPECT_EQ(info.left->GetRefPath(), "c.txt");
  EXPECT_EQ(info.right, nullptr);
  EXPECT_EQ((*cback)->GetNode()->etag(), "l");
}

// The journal writes the text form; it must be the dump of the JSON form,
// byte for byte, for every type and every field an operation may carry.
TEST(Operation, TextFormIsTheDumpOfTheJSONForm) {
  // The path mixes a quote, a control character and a byte that is not valid UTF-8, and the ETag
  // ends in a backslash: the places where hand-written escaping and the JSON library are likeliest
  // to part ways. A lambda is used so that each caller gets its own record.
  auto richNode = [] { return WithEveryField(MakeNode("dir/\"q\"\x01\xff.txt", ::tree::LEAF, "etag\\", 4096, "uuid-1")); };
  model::EventInfo full;
  full.Time = "2026-12-27T16:31:30.494Z";
  full.Size = 77;
  full.Etag = "e\t";
  full.Folder = true;
  // A complete two-byte character followed by the first two bytes of a three-byte one, so the text
  // ends in the middle of a sequence.
  full.Path = "p/\xc3\xa9\xe2\x82";
  full.Type = model::EventRename;
  full.Host = "h";
  full.Port = "8080";
  full.UserAgent = "ua\n";
  full.OperationId = "op";
  full.ScanEvent = true;
  full.ScanSourceNode = richNode();
  full.Metadata = model::MetadataMap{{"X-A", "1"}, {"b\xff", "\x02"}};
  full.MoveSource = MakeNode("from");
  full.MoveTarget = MakeNode("to", ::tree::COLLECTION);
  // Metadata that is present but empty is a different case from metadata that was never set, which
  // the bare events below cover.
  model::EventInfo emptyMeta;
  emptyMeta.Metadata = model::MetadataMap{};

  std::vector<std::pair<std::string, OperationPtr>> ops;
  // Walks the enum by number, so a type added between these two bounds is covered without touching
  // the test. Conflicts are left out because they are made through their own constructor further
  // down.
  for (int t = OpCreateFile; t <= OpUpdateMeta; ++t) {
    if (t == OpConflict) continue;
    auto type = static_cast<OperationType>(t);
    ops.emplace_back("bare " + std::to_string(t), NewOperation(type, model::EventInfo{}));
    ops.emplace_back("full " + std::to_string(t), NewOperation(type, full, richNode()));
  }
  ops.emplace_back("empty metadata", NewOperation(OpCreateFile, emptyMeta));
  ops.emplace_back("left", Op(OpMoveFolder, "b", MakeNode("a", ::tree::COLLECTION), OperationDirLeft));
  ops.emplace_back("right", Op(OpDelete, "c", nullptr, OperationDirRight));
  auto done = Op(OpCreateFile, "d.txt", richNode());
  // This progress value has many digits, so it shows whether both writers turn a float into the
  // same decimal text.
  done->Status(model::ProcessingStatus("Transferred file - d.txt").SetProgress(0.9979679f).SetEndpoint("fs:///r"));
  done->SetProcessed();
  ops.emplace_back("transferred", done);
  auto failed = Op(OpUpdateFile, "e.txt");
  failed->Status(model::ProcessingStatus("Cannot \"write\"\xff").SetError(rt::Error::New("disk full\x01")).SetNode(richNode()));
  ops.emplace_back("failed", failed);
  auto odd = Op(OpCreateFile, "f.txt");
  // JSON has no number for infinity, so the two writers must agree on what they put in its place.
  odd->Status(model::ProcessingStatus("odd").SetProgress(std::numeric_limits<float>::infinity()));
  ops.emplace_back("infinite progress", odd);
  auto whole = Op(OpCreateFile, "g.txt");
  // A whole number held in a float can be written with or without a fraction, and the two writers
  // must make the same choice.
  whole->Status(model::ProcessingStatus("whole").SetProgress(1.0f));
  ops.emplace_back("whole progress", whole);
  ops.emplace_back("conflict", NewConflictOperation(richNode(), ConflictFileContent, done, failed));
  ops.emplace_back("conflict, no sides", NewConflictOperation(nullptr, ConflictMetaChanged, nullptr, nullptr));
  // A conflict inside a conflict makes the writer call itself for a side, with a null right side
  // one level down.
  ops.emplace_back("conflict of conflicts",
                   NewConflictOperation(MakeNode("h"), ConflictNodeType, NewConflictOperation(nullptr, ConflictFolderUUID, done, nullptr),
                                        Op(OpMoveFile, "i", MakeNode("j"))));
  // The name goes into the message because the loop runs over many operations and the two long
  // texts alone would not say which one failed.
  for (const auto& [name, op] : ops) {
    EXPECT_EQ(OperationToJSON(op), plainjson::Dump(op->MarshalJSON())) << name;
  }
}

// Operations built one after the other from events that differ in a single
// field each keep their own event, in memory and in the stored form.
TEST(Operation, EventsDifferingInOneFieldStayApart) {
  auto ctx = rt::Context();
  auto node = MakeNode("n.txt", ::tree::LEAF, "e");
  auto endpoint = std::make_shared<memory::MemDB>();
  // The unchanged event that each case copies. The cases change the copy, so the base stays the
  // same throughout the loop.
  const model::EventInfo base = model::NodeToEventInfo(ctx, "a.txt", node, model::EventCreate);
  struct Case {
    const char* name;
    std::function<void(model::EventInfo&)> change;
  } cases[] = {
      {"same", [](model::EventInfo&) {}},
      {"path", [](model::EventInfo& e) { e.Path = "b.txt"; }},
      {"time", [](model::EventInfo& e) { e.Time = "2020-09-10T14:03:07.123Z"; }},
      {"size", [](model::EventInfo& e) { e.Size = 12; }},
      {"etag", [](model::EventInfo& e) { e.Etag = "abc"; }},
      {"folder", [](model::EventInfo& e) { e.Folder = !e.Folder; }},
      {"type", [](model::EventInfo& e) { e.Type = model::EventRemove; }},
      {"host", [](model::EventInfo& e) { e.Host = "h"; }},
      {"port", [](model::EventInfo& e) { e.Port = "1"; }},
      {"agent", [](model::EventInfo& e) { e.UserAgent = "ua"; }},
      {"operation id", [](model::EventInfo& e) { e.OperationId = "op-1"; }},
      {"not a scan", [](model::EventInfo& e) { e.ScanEvent = false; }},
      {"scan node", [](model::EventInfo& e) { e.ScanSourceNode = MakeNode("other.txt"); }},
      {"no metadata", [](model::EventInfo& e) { e.Metadata.reset(); }},
      {"metadata", [](model::EventInfo& e) { e.Metadata = model::MetadataMap{{"X-Dovra-Session", "s1"}}; }},
      {"source", [&](model::EventInfo& e) { e.Source = endpoint; }},
      {"move", [&](model::EventInfo& e) {
         e.MoveSource = MakeNode("from.txt");
         e.MoveTarget = MakeNode("to.txt");
       }},
      {"same again", [](model::EventInfo&) {}},
  };
  // Two events are compared by their stored text. That text has no Source, as the test of a new
  // operation shows, so the loop below compares the source pointer separately.
  auto stored = [](const model::EventInfo& e) {
    nlohmann::ordered_json j;
    to_json(j, e);
    return plainjson::Dump(j);
  };
  // Each changed event right after the unchanged one.
  std::vector<std::pair<OperationPtr, model::EventInfo>> ops;
  // Runs parallel to the operations, two names for each case: case k puts the base event at index
  // 2k and the changed one at 2k+1. The size case is k = 3, so "before size" is entry 6 and "size"
  // is entry 7. Pushing to one vector without the other would mislabel the failures after it.
  std::vector<std::string> names;
  for (const auto& c : cases) {
    model::EventInfo e = base;
    c.change(e);
    ops.emplace_back(NewOperation(OpCreateFile, base, node), base);
    ops.emplace_back(NewOperation(OpCreateFile, e, node), e);
    names.insert(names.end(), {std::string("before ") + c.name, c.name});
  }
  // The checks start after all operations exist, so an operation whose event was overwritten by a
  // later neighbour is caught. Checking inside the building loop would miss that.
  for (size_t i = 0; i < ops.size(); ++i) {
    const auto& [op, want] = ops[i];
    const auto got = op->GetEventInfo();
    EXPECT_EQ(stored(got), stored(want)) << names[i];
    EXPECT_EQ(got.Source, want.Source) << names[i];
    EXPECT_EQ(op->IsScanEvent(), want.ScanEvent) << names[i];
    EXPECT_EQ(op->MarshalJSON()["EventInfo"], nlohmann::ordered_json::parse(stored(want))) << names[i];
    // The event's metadata travels into the context handed to the work. An event without metadata
    // must give a null map there, which is why presence is asserted before the pointer is
    // followed.
    const auto md = metadata::ContextMetadata(op->CreateContext(ctx));
    ASSERT_EQ(md != nullptr, want.Metadata.has_value()) << names[i];
    if (md) {
      EXPECT_EQ(*md, *want.Metadata) << names[i];
    }
  }

  // A clone shares the event but not its reference path.
  const auto& original = ops.front().first;
  auto clone = original->Clone();
  clone->UpdateRefPath("moved/a.txt");
  EXPECT_EQ(clone->GetRefPath(), "moved/a.txt");
  EXPECT_EQ(original->GetRefPath(), "a.txt");
  // Moving the clone must leave the original's event untouched too, even though both started from
  // the same one.
  EXPECT_EQ(stored(original->GetEventInfo()), stored(ops.front().second));
  auto back = OperationFromJSON(OperationToJSON(clone));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(OperationToJSON(*back), OperationToJSON(clone));
}

TEST(Operation, StoredFormRejectsMalformedInput) {
  // Covers a top level that is not an object, a field of the wrong JSON type in turn, a conflict
  // side that is not an object, and text that ends too early. Each must come back as an error, not
  // as an operation filled with defaults.
  const char* bad[] = {
      "[]",
      "\"x\"",
      R"({"OpType":"CreateFile"})",
      R"({"OpType":0,"Dir":true})",
      R"({"OpType":0,"Node":"a"})",
      R"({"OpType":0,"Processed":"yes"})",
      R"({"OpType":0,"ProcessingErrorString":3})",
      R"({"OpType":0,"InternalStatus":[1]})",
      R"({"OpType":7,"LeftOp":"x"})",
      "{",
  };
  for (const char* text : bad) EXPECT_FALSE(OperationFromJSON(std::string_view(text))) << text;
  // Null is accepted for the node and the status, since that is how unset ones are written, and
  // the other keys may be missing altogether. The number 5 reads as OpDelete; these numbers are
  // part of the stored form, so renumbering the enum would change what old text means.
  auto ok = OperationFromJSON(std::string_view(R"({"OpType":5,"Node":null,"InternalStatus":null})"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->Type(), OpDelete);
}

TEST(Operation, EndpointsFollowTheDirection) {
  auto left = std::make_shared<memory::MemDB>();
  auto right = std::make_shared<memory::MemDB>();
  auto patch = NewPatch(left, right);

  auto op = Op(OpCreateFile, "a.txt", MakeNode("a.txt"));
  // Both ends are looked up through the patch, so before Enqueue there is nothing to answer with
  // and the result is null.
  EXPECT_EQ(op->Source(), nullptr) << "unattached";
  EXPECT_EQ(op->Target(), nullptr);
  patch->Enqueue(op);
  struct Case {
    OperationDirection d;
    model::Endpoint* source;
    model::Endpoint* target;
  } cases[] = {
      {OperationDirDefault, left.get(), right.get()},
      {OperationDirRight, left.get(), right.get()},
      {OperationDirLeft, right.get(), left.get()},
  };
  // The same attached operation is turned around in place: its ends are worked out from the
  // current direction at each call and not fixed when it is enqueued. The default direction
  // behaves like right, from the left endpoint to the right one.
  for (const auto& c : cases) {
    op->SetDirection(c.d);
    EXPECT_EQ(static_cast<model::Endpoint*>(op->Source().get()), c.source) << c.d;
    EXPECT_EQ(static_cast<model::Endpoint*>(op->Target().get()), c.target) << c.d;
  }
}

TEST(Operation, NodeLookups) {
  auto ctx = rt::Context();
  auto source = std::make_shared<memory::MemDB>();
  auto target = std::make_shared<memory::MemDB>();
  // Each endpoint gets a node the other lacks, with its own ETag, so the result of a lookup shows
  // which side was read.
  ASSERT_OK(source->CreateNode(ctx, MakeNode("s.txt", ::tree::LEAF, "es"), false));
  ASSERT_OK(target->CreateNode(ctx, MakeNode("t.txt", ::tree::LEAF, "et"), false));
  auto patch = NewPatch(source, target);

  // A node already set is the answer, whatever the target holds.
  auto withNode = Op(OpDelete, "gone.txt", MakeNode("gone.txt"));
  patch->Enqueue(withNode);
  // The target holds no gone.txt, yet the lookup succeeds, because the operation's own node is
  // returned before the target is asked.
  auto f = withNode->NodeInTarget(ctx);
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.node, withNode->GetNode());

  auto del = Op(OpDelete, "t.txt");
  patch->Enqueue(del);
  f = del->NodeInTarget(ctx);
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.node->etag(), "et");
  EXPECT_EQ(del->GetNode(), nullptr) << "NodeInTarget does not store";
  // An endpoint passed as the second argument takes the place of the target. The source has no
  // t.txt, so the same operation that was found a moment ago is now not found.
  EXPECT_FALSE(del->NodeInTarget(ctx, source).found) << "the cache is read instead of the target";
  auto missing = Op(OpDelete, "nope");
  patch->Enqueue(missing);
  EXPECT_FALSE(missing->NodeInTarget(ctx).found);

  // From the source: read and stored; an error leaves the node as it was.
  auto create = Op(OpCreateFile, "s.txt");
  patch->Enqueue(create);
  auto r = create->NodeFromSource(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->etag(), "es");
  EXPECT_EQ(create->GetNode(), *r);
  auto old = MakeNode("x");
  // Neither endpoint holds x, so the read fails. The old node must survive that failure, otherwise
  // a vanished source would also wipe what was known about it.
  auto vanished = Op(OpCreateFile, "x", old);
  patch->Enqueue(vanished);
  EXPECT_FALSE(vanished->NodeFromSource(ctx));
  EXPECT_EQ(vanished->GetNode(), old);

  // A scan event carries its node: no endpoint is read (this one has none).
  auto scanNode = MakeNode("scan.txt", ::tree::LEAF, "sc");
  // This operation is never enqueued, so the success below proves that the node came from the
  // event.
  auto scan = NewOperation(OpCreateFile, model::NodeToEventInfo(ctx, "scan.txt", scanNode, model::EventCreate));
  EXPECT_TRUE(scan->IsScanEvent());
  auto sr = scan->NodeFromSource(ctx);
  ASSERT_TRUE(sr);
  EXPECT_EQ(*sr, scanNode);
  EXPECT_EQ(scan->GetNode(), scanNode);
}

// A diff's operation holds one record as its node and its scan node; giving
// it another node (a load, a fresh uuid, a stored form) leaves the event's
// scan node as it came, in the event, in a clone and in the stored form.
TEST(Operation, ScanNodeOutlivesANewNode) {
  auto ctx = rt::Context();
  auto scanNode = MakeNode("s.txt", ::tree::LEAF, "scan");
  auto other = MakeNode("s.txt", ::tree::LEAF, "loaded");
  struct Case {
    const char* name;
    std::function<void(Operation&)> replace;
  } cases[] = {
      {"SetNode", [&](Operation& op) { op.SetNode(other); }},
      {"SetNode twice", [&](Operation& op) {
         op.SetNode(other);
         op.SetNode(MakeNode("s.txt", ::tree::LEAF, "third"));
       }},
      {"same node again", [&](Operation& op) { op.SetNode(op.GetNode()); }},
  };
  for (const auto& c : cases) {
    // Event and node start out as one and the same record, which is the state a replacement has to
    // split.
    auto op = NewOperation(OpCreateFile, model::NodeToEventInfo(ctx, "s.txt", scanNode, model::EventCreate), scanNode);
    // Taken before the replacement, because the last check of the loop expects the stored text to
    // return to exactly this.
    const std::string before = OperationToJSON(op);
    c.replace(*op);
    EXPECT_EQ(op->GetEventInfo().ScanSourceNode, scanNode) << c.name;
    EXPECT_EQ(op->Clone()->GetEventInfo().ScanSourceNode, scanNode) << c.name;
    // For a scan event this puts the scan node back as the node, undoing the replacement. That is
    // why the text written afterwards equals the one saved at the start.
    auto sr = op->NodeFromSource(ctx);
    ASSERT_TRUE(sr) << c.name;
    EXPECT_EQ(*sr, scanNode) << c.name << ": a scan event's node is its scan node again";
    EXPECT_EQ(OperationToJSON(op), before) << c.name;
  }
  // Here NodeFromSource is not called, so the split state itself gets written: Node has the ETag
  // "loaded" while the event still has "scan", and reading must keep the two apart.
  auto op = NewOperation(OpCreateFile, model::NodeToEventInfo(ctx, "s.txt", scanNode, model::EventCreate), scanNode);
  op->SetNode(other);
  const auto j = op->MarshalJSON();
  EXPECT_EQ(j["Node"]["Etag"], "loaded");
  EXPECT_EQ(j["EventInfo"]["ScanSourceNode"]["Etag"], "scan");
  auto back = OperationFromJSON(OperationToJSON(op));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->GetNode()->etag(), "loaded");
  EXPECT_EQ((*back)->GetEventInfo().ScanSourceNode->etag(), "scan");
  EXPECT_EQ(OperationToJSON(*back), OperationToJSON(op));

  // Stored with one record for both, read back with one, and stored the same.
  auto same = NewOperation(OpCreateFile, model::NodeToEventInfo(ctx, "s.txt", scanNode, model::EventCreate), scanNode);
  auto read = OperationFromJSON(OperationToJSON(same));
  ASSERT_TRUE(read);
  // Pointer equality, not just equal content: after a read, the node and the scan node are one
  // record again, so a change to one is still seen through the other.
  EXPECT_EQ((*read)->GetEventInfo().ScanSourceNode, (*read)->GetNode());
  EXPECT_EQ(OperationToJSON(*read), OperationToJSON(same));
}

// A diff's operation keeps its node as fields: every record must come back
// as given, be one record for all holders at a time, and keep what a holder
// changed in it once the last one lets go.
TEST(CompactOperation, RecordsComeBackAsGivenAndKeepTheirChanges) {
  auto ctx = rt::Context();

  struct Case {
    const char* name;
    model::NodePtr node;
  } cases[] = {
      {"canonical uuid and MD5", MakeNode("a/b.txt", ::tree::LEAF, "0123456789abcdef0123456789abcdef", 5, "0f8fad5b-d9cb-469f-a165-70867728950e")},
      {"upper-case ETag", MakeNode("u", ::tree::LEAF, "0123456789ABCDEF0123456789ABCDEF")},
      {"multipart ETag, odd uuid", MakeNode("m", ::tree::LEAF, "0123456789abcdef0123456789abcdef-3", 1, "0f8fad5bd9cb469fa16570867728950e")},
      {"folder -1", MakeNode("f", ::tree::COLLECTION, "-1", 0, "uuid-1")},
      {"empty", MakeNode("")},
      {"wide type", MakeNode("w", static_cast<::tree::NodeType>(300))},
      {"metadata, commits, workspaces",
       WithEveryField(MakeNode("d/r.txt", ::tree::LEAF, "d41d8cd98f00b204e9800998ecf8427e", 9, "0f8fad5b-d9cb-469f-a165-70867728950e"))},
  };
  // The ETag and uuid variants guard against a short form that normalises: upper-case digits, a
  // part suffix or missing dashes must come back exactly as written. The type 300 does not fit in
  // eight bits; cut to a byte it would return as 44.
  for (const auto& c : cases) {
    // A byte copy taken before the record is changed below. Comparing bytes works because no case
    // has more than one metadata entry; protobuf does not promise an order for the entries of a
    // map.
    const std::string want = c.node->SerializeAsString();
    const auto ev = model::NodeToEventInfo(ctx, c.node->path(), c.node, model::EventCreate);
    auto op = NewCompactOperation(OpCreateFile, ev, c.node);
    // The same operation holding the record itself stores the same text.
    auto plain = NewOperation(OpCreateFile, ev, c.node);
    // Must run before the ETag is changed from outside: the plain operation holds the caller's
    // record itself and would write the new value, while the compact one would not.
    EXPECT_EQ(OperationToJSON(op), OperationToJSON(plain)) << c.name;
    c.node->set_etag("changed outside");
    auto a = op->GetNode();
    ASSERT_NE(a, nullptr) << c.name;
    // The compact operation hands out a record of its own, so the outside change just made is not
    // seen in it.
    EXPECT_NE(a, c.node) << c.name;
    EXPECT_EQ(a->SerializeAsString(), want) << c.name;
    EXPECT_EQ(op->GetNode(), a) << c.name << ": one record while held";
    EXPECT_EQ(op->GetEventInfo().ScanSourceNode, a) << c.name << ": the scan node is the node";
    auto clone = op->Clone();
    EXPECT_EQ(clone->GetNode(), a) << c.name << ": a clone shares it";
    // The changes go through the pointer and then the last holder lets go, so there is no live
    // record left. The clone has to produce a new one from the kept fields, and both the ETag and
    // the added metadata entry must be in it.
    a->set_etag("set by a holder");
    a->mutable_metastore()->insert({"k", "v"});
    a.reset();
    auto b = clone->GetNode();
    EXPECT_EQ(b->etag(), "set by a holder") << c.name;
    EXPECT_EQ(b->metastore().at("k"), "v") << c.name;
    // Let go again before asking the original, so that it too must rebuild the record instead of
    // returning the one the clone just handed out.
    b.reset();
    EXPECT_EQ(op->GetNode()->etag(), "set by a holder") << c.name;
    auto sr = op->NodeFromSource(ctx);
    ASSERT_TRUE(sr) << c.name;
    EXPECT_EQ((*sr)->etag(), "set by a holder") << c.name;
  }
}

TEST(CompactOperation, PathsAndNodeChanges) {
  auto ctx = rt::Context();
  auto n = MakeNode("a/old.txt", ::tree::LEAF, "0123456789abcdef0123456789abcdef", 3, "uuid-2");
  auto op = NewCompactOperation(OpCreateFile, model::NodeToEventInfo(ctx, n->path(), n, model::EventCreate), n);
  // With no record handed out, the new path has to land in the kept fields, and the next record
  // must be built with it.
  op->UpdateRefPath("a/new.txt");  // no record held
  EXPECT_EQ(op->GetRefPath(), "a/new.txt");
  EXPECT_EQ(op->GetMoveOriginPath(), "a/new.txt");
  {
    // The inner scope matters: the record is released at its end, so the check after it sees
    // whether the new path outlived the record.
    auto held = op->GetNode();
    op->UpdateRefPath("b/held.txt");  // reaches the held record
    EXPECT_EQ(held->path(), "b/held.txt");
    EXPECT_EQ(op->GetMoveOriginPath(), "b/held.txt");
  }
  EXPECT_EQ(op->GetNode()->path(), "b/held.txt");
  // As a move, the clone keeps its reference path to itself, but its origin is the path of the
  // shared node. Setting the origin on the clone therefore shows up in the operation it came from.
  auto move = op->Clone(OpMoveFile);
  move->UpdateRefPath("c/dest.txt");
  move->UpdateMoveOriginPath("b/origin.txt");
  EXPECT_EQ(move->GetRefPath(), "c/dest.txt");
  EXPECT_EQ(op->GetNode()->path(), "b/origin.txt") << "clones share one node";

  // A new node replaces the fields; the scan node stays the old one.
  const auto scan = op->GetNode();
  auto loaded = MakeNode("b/origin.txt", ::tree::LEAF, "loaded");
  op->SetNode(loaded);
  EXPECT_EQ(op->GetNode(), loaded);
  EXPECT_EQ(op->GetEventInfo().ScanSourceNode, scan);
  // Setting the current node again must not disturb the split between node and scan node.
  op->SetNode(op->GetNode());
  EXPECT_EQ(op->GetNode(), loaded);
  auto back = OperationFromJSON(OperationToJSON(op));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->GetNode()->etag(), "loaded");
  EXPECT_EQ(OperationToJSON(*back), OperationToJSON(op));
}

// Holders on several threads take, change and let go of the record while
// the paths change: no change is lost and no two records are out at once.
TEST(CompactOperation, ConcurrentHoldersShareOneRecord) {
  auto ctx = rt::Context();
  auto n = MakeNode("p.txt", ::tree::LEAF, "", 0);
  auto op = NewCompactOperation(OpCreateFile, model::NodeToEventInfo(ctx, n->path(), n, model::EventCreate), n);
  // Three operations over one shared node. The threads rotate through them, so the sharing is
  // tested across clones and not just within one.
  std::vector<OperationPtr> clones{op, op->Clone(), op->Clone()};
  constexpr int kThreads = 6, kRounds = 300;
  std::atomic<int> differing{0};
  // Guards the contents of the record. Taking and releasing it is left outside the lock, since
  // that is the part under test.
  std::mutex sizeMu;  // holders change the record one at a time, as the processor's steps do
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value: by reference, a thread could read the counter after
    // the loop had moved on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto& mine = clones[(t + i) % clones.size()];
        // One round in five, i = 4, 9, 14 and so on, sets the path instead of raising the size: 60
        // of the 300 rounds in each thread.
        if (i % 5 == 4) {
          std::lock_guard l(sizeMu);
          mine->UpdateRefPath("p.txt");
          continue;
        }
        auto a = mine->GetNode();
        // The first pointer is still held here, so the neighbouring clone must return the same
        // record; a different one would mean two copies were out and one of them could lose its
        // changes.
        auto b = clones[(t + i + 1) % clones.size()]->GetNode();
        if (a != b) differing.fetch_add(1);
        // Declared after both pointers, so it is destroyed first: the lock is released before the
        // record is let go, and the letting go runs against the other threads.
        std::lock_guard l(sizeMu);
        a->set_size(a->size() + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(differing.load(), 0);
  // Each thread adds 1 in 300 - 60 = 240 rounds, so six threads make 1440. A lower number means
  // that an increment was lost when a record was let go and built again.
  EXPECT_EQ(op->GetNode()->size(), kThreads * (kRounds - kRounds / 5));
  EXPECT_EQ(op->GetNode()->path(), "p.txt");
}

TEST(Operation, StatusesReachThePatch) {
  auto db = std::make_shared<memory::MemDB>();
  auto patch = NewPatch(db, db);
  // The channel holds up to 4 statuses, which leaves room for sending and receiving on this one
  // thread.
  rt::Chan<model::Status> statuses(4);
  patch->SetupChannels(statuses, {}, nullptr);
  auto op = Op(OpCreateFolder, "a", MakeNode("a", ::tree::COLLECTION));
  op->Status(model::ProcessingStatus("detached"));  // recorded only
  EXPECT_EQ(op->GetStatus()->String(), "detached");
  patch->Enqueue(op);

  // The first status to arrive is this one and not "detached": what was recorded before Enqueue is
  // not sent later.
  op->Status(model::ProcessingStatus("Creating a"));
  auto got = statuses.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), "Creating a");
  EXPECT_OK(op->Error());

  // One call has three effects to check: the status reaches the channel, the operation keeps the
  // error, and the patch takes it as its own.
  op->Status(model::ProcessingStatus("Cannot create a").SetError(rt::Error::New("denied")));
  got = statuses.Recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->IsError());
  EXPECT_EQ(op->Error().Message(), "denied");
  EXPECT_EQ(patch->GetError().Message(), "denied") << "an operation's error status becomes the patch's error";
}

// Statuses are kept in a shorter form when their text holds the reference
// path; whatever the form, they read back and are stored as they were given,
// and a later change of the path leaves the recorded text as it was.
TEST(Operation, StatusesReadBackAsGiven) {
  struct Case {
    std::string name;
    std::string path;
    model::ProcessingStatus status;
  };
  const std::vector<Case> cases = {
      {"step text", "a/b.txt", model::ProcessingStatus("Transferred file - a/b.txt - fs:///r").SetProgress(0.5f)},
      {"path twice", "x", model::ProcessingStatus("Moved x - x - fs:///x").SetProgress(0.25f)},
      {"path at the start", "a", model::ProcessingStatus("a - done")},
      {"path at the end", "z/y", model::ProcessingStatus("Created folder - z/y")},
      {"path alone", "solo", model::ProcessingStatus("solo")},
      {"atomic progress", "p", model::ProcessingStatus("Indexing file - p - fs:///r").SetProgress(0.75f, true)},
      {"without the path", "q", model::ProcessingStatus("Start processing patch").SetProgress(1)},
      {"empty path", "", model::ProcessingStatus("Transferred file -  - fs:///r")},
      {"error", "e", model::ProcessingStatus("Error while transferring file - e").SetError(rt::Error::New("disk full"))},
      {"endpoint", "u", model::ProcessingStatus("Loaded u").SetEndpoint("fs:///r")},
      {"node", "n", model::ProcessingStatus("Loaded n").SetNode(MakeNode("n"))},
  };
  for (const auto& c : cases) {
    auto op = Op(OpCreateFile, c.path, MakeNode(c.path));
    op->Status(c.status);
    // Taken from the status as it was given, so the checks compare against the input and not
    // against something the operation already reshaped.
    const std::string given = plainjson::Dump(c.status.MarshalJSON());
    auto got = op->GetStatus();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(plainjson::Dump(got->MarshalJSON()), given) << c.name;
    EXPECT_EQ(got->AtomicProgress(), c.status.AtomicProgress()) << c.name;
    EXPECT_EQ(got->IsError(), c.status.IsError()) << c.name;
    EXPECT_EQ(plainjson::Dump(op->MarshalJSON()["InternalStatus"]), given) << c.name;

    // The stored form gives back the text (progress is not read back).
    auto read = OperationFromJSON(OperationToJSON(op));
    ASSERT_TRUE(read) << c.name;

    // A walk setting the same path again changes nothing; a new one keeps the text.
    op->UpdateRefPath(c.path);
    EXPECT_EQ(plainjson::Dump(op->GetStatus()->MarshalJSON()), given) << c.name;
    // The path now differs from the one in the text. If the text were rebuilt from the current
    // path, "solo" would turn into "elsewhere/solo"; it has to keep the path it was recorded with.
    op->UpdateRefPath("elsewhere/" + c.path);
    EXPECT_EQ(plainjson::Dump(op->GetStatus()->MarshalJSON()), given) << c.name;
    EXPECT_EQ((*read)->GetStatus()->String(), c.status.String()) << c.name;
    EXPECT_EQ((*read)->GetStatus()->IsError(), c.status.IsError()) << c.name;
  }

  // A later status replaces an earlier one of either form, and an error's
  // text stays once a plain status follows it.
  auto op = Op(OpCreateFile, "r.txt", MakeNode("r.txt"));
  // The order is an error, then a text with the path, then one without it, so a status is replaced
  // by one of each kind. The current status stops being an error, yet ErrorString still answers
  // "busy".
  op->Status(model::ProcessingStatus("Error (busy) - r.txt - retrying...").SetError(rt::Error::New("busy")));
  op->Status(model::ProcessingStatus("Transferring file - r.txt - fs:///r").SetProgress(0.1f));
  EXPECT_EQ(op->GetStatus()->String(), "Transferring file - r.txt - fs:///r");
  EXPECT_FALSE(op->GetStatus()->IsError());
  EXPECT_EQ(op->ErrorString(), "busy");
  op->Status(model::ProcessingStatus("Stopped").SetProgress(0.2f));
  EXPECT_EQ(op->GetStatus()->String(), "Stopped");
  EXPECT_FLOAT_EQ(op->GetStatus()->Progress(), 0.2f);
}

// Texts that all differ around the path outgrow the shared ones and are
// kept whole.
TEST(Operation, ManyDistinctStatusTextsStayExact) {
  std::vector<OperationPtr> ops;
  // The number makes the text around the path different in each round, such as "Step 17 - f.txt",
  // so no two operations can share a text. The progress differs too, which would expose one
  // operation answering with the status of another.
  for (int i = 0; i < 5000; ++i) {
    auto op = Op(OpCreateFile, "f.txt", MakeNode("f.txt"));
    op->Status(model::ProcessingStatus("Step " + std::to_string(i) + " - f.txt").SetProgress(static_cast<float>(i) / 5000));
    ops.push_back(op);
  }
  // A second loop, so the earliest statuses are read back after the last ones were recorded and
  // any change in how texts are kept has already happened.
  for (int i = 0; i < 5000; ++i) {
    auto st = ops[i]->GetStatus();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->String(), "Step " + std::to_string(i) + " - f.txt");
    EXPECT_FLOAT_EQ(st->Progress(), static_cast<float>(i) / 5000);
  }
}

}  // namespace
}  // namespace tulvo::merger

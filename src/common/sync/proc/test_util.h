// Helpers of the processor tests: single steps, operations on kit endpoints, a step runner
// that collects progress units, a recording locker, and the two capabilities
// the endpoint kit does not offer (metadata reception, the update flag of
// CreateNode) added in front of kit endpoints.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proto/tree/node.h"
#include "common/sync/merger/operation.h"
#include "common/sync/merger/patch.h"
#include "common/sync/proc/processor.h"
#include "rt/sync.h"
#include "tests/fakes/endpointkit/kit.h"

namespace tulvo::proc::testing {

// One processing step of a processor, run on its own as the walk would run it.
struct Steps {
  // Held by reference, so the processor must outlive this. Each method hands its arguments on
  // unchanged and returns the step's own error, so a test sees one step without the walk around
  // it.
  Processor& p;
  rt::Error CreateFile(const rt::Context& ctx, const merger::OperationPtr& op, const std::string& id, const ProgressSink& pg) {
    return p.processCreateFile(ctx, op, id, pg);
  }
  rt::Error CreateFolder(const rt::Context& ctx, const merger::OperationPtr& op, const std::string& id, const ProgressSink& pg) {
    return p.processCreateFolder(ctx, op, id, pg);
  }
  rt::Error Move(const rt::Context& ctx, const merger::OperationPtr& op, const std::string& id, const ProgressSink& pg) {
    return p.processMove(ctx, op, id, pg);
  }
  rt::Error Delete(const rt::Context& ctx, const merger::OperationPtr& op, const std::string& id, const ProgressSink& pg) {
    return p.processDelete(ctx, op, id, pg);
  }
  rt::Error Metadata(const rt::Context& ctx, const merger::OperationPtr& op, const std::string& id, const ProgressSink& pg) {
    return p.processMetadata(ctx, op, id, pg);
  }
};

// Describes a file without holding its content: size and etag are computed from it, so the node
// matches a kit file put with the same bytes. Content "old" gives size 3 and kit::ETag("old").
inline model::NodePtr FileNode(const std::string& path, const std::string& content, const std::string& uuid = {}) {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_type(::tree::LEAF);
  n->set_size(static_cast<int64_t>(content.size()));
  n->set_etag(kit::ETag(content));
  n->set_uuid(uuid);
  return n;
}

// Size and etag stay unset, so they read as 0 and empty.
inline model::NodePtr FolderNode(const std::string& path, const std::string& uuid = {}) {
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_type(::tree::COLLECTION);
  n->set_uuid(uuid);
  return n;
}

// A metadata pseudo node: parent path + namespace, the value as Etag.
inline model::NodePtr MetaNode(const std::string& parentPath, const std::string& parentUuid, const std::string& ns,
                               const std::string& value) {
  auto n = std::make_shared<::tree::Node>();
  // Parent "u1" and namespace "tag" give "u1-tag". Without a parent uuid the result is "-tag", so
  // two such parents share it and only the path tells their nodes apart.
  n->set_uuid(parentUuid + "-" + ns);
  // Directly under the root the path is the namespace alone, without a leading slash; under "a/b"
  // it is "a/b/tag".
  n->set_path(parentPath.empty() ? ns : parentPath + "/" + ns);
  n->set_type(merger::NodeType_METADATA);
  n->set_etag(value);
  // ParentUUID is left out, not set to an empty value, when the parent has none, while ParentPath
  // is set even for the root.
  if (!parentUuid.empty()) (void)tree::SetMeta(*n, "ParentUUID", parentUuid);  // strings always encode
  (void)tree::SetMeta(*n, "ParentPath", parentPath);  // strings always encode
  return n;
}

// The reference path and the path of the node are independent, which is what lets MoveOp name two
// places in one operation. Without a node the operation carries the path alone.
inline merger::OperationPtr Op(merger::OperationType t, const std::string& refPath, model::NodePtr node = nullptr) {
  model::EventInfo e;
  e.Path = refPath;
  return merger::NewOperation(t, e, std::move(node));
}

// A move: the node stands at the origin, the reference path is the destination.
inline merger::OperationPtr MoveOp(const std::string& from, const std::string& to, bool folder) {
  // The file node is built from empty content, so its size and etag say nothing about the file
  // that stands at the origin; its path and type are what matter.
  auto n = folder ? FolderNode(from) : FileNode(from, "");
  return Op(folder ? merger::OpMoveFolder : merger::OpMoveFile, to, n);
}

// Outcome of one step: its error and the progress units in the order they were reported. Keeping
// the single units lets a test check how progress was split, not just the total.
struct StepRun {
  rt::Error err;
  std::vector<int64_t> units;
  int64_t Sum() const {
    int64_t s = 0;
    for (auto u : units) s += u;
    return s;
  }
};

// Runs a step with a progress sink whose units are collected.
template <class F>
StepRun RunStep(F&& step) {
  StepRun r;
  std::mutex mu;
  // The sink refers to r and mu in this stack frame, so the step must not report after it has
  // returned. The lock lets it report from several threads at once while it runs.
  const ProgressSink pg([&](int64_t u) {
    std::lock_guard l(mu);
    r.units.push_back(u);
  });
  r.err = step(pg);
  return r;
}

// Turns the calls into one list of text lines, so a test can check pairing and order, such as
// "lock a.txt op1" followed by "unlock a.txt". It holds nothing back: a second lock of the same
// path is recorded and does not block.
class RecordingLocker : public ProcessorLocker {
 public:
  void LockFile(const merger::OperationPtr&, const std::string& path, const std::string& operationId) override {
    std::lock_guard l(mu_);
    events_.push_back("lock " + path + " " + operationId);
  }
  void UnlockFile(const merger::OperationPtr&, const std::string& path) override {
    std::lock_guard l(mu_);
    events_.push_back("unlock " + path);
  }
  // Returns a copy, so a test can go through it while other threads still add events.
  std::vector<std::string> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// One metadata call together with the state of the data endpoint's writers at that moment, from
// which a test can tell the order of content and metadata: no open writer and one close means the
// call came after the only writer had ended.
struct MetaCall {
  std::string kind;  // "create", "update", "delete"
  std::string parentUuid, parentPath, name, value;
  int64_t openWriters = 0;   // writers open on the data endpoint at the call
  int64_t writerCloses = 0;  // writers closed on it before the call
};

// Each of the three overrides goes through record, so the calls of all kinds stand in one list in
// their order of arrival.
class MetaRecorder : public model::MetadataReceiver {
 public:
  // Without counters both writer counts of a recorded call stay 0.
  explicit MetaRecorder(std::shared_ptr<kit::KitEndpoint> counters = nullptr) : counters_(std::move(counters)) {}
  rt::Error CreateMetadata(const rt::Context&, const model::NodePtr& node, const std::string& name, const std::string& value) override {
    return record("create", node, name, value);
  }
  rt::Error DeleteMetadata(const rt::Context&, const model::NodePtr& node, const std::string& name) override {
    return record("delete", node, name, "");
  }
  rt::Error UpdateMetadata(const rt::Context&, const model::NodePtr& node, const std::string& name, const std::string& value) override {
    return record("update", node, name, value);
  }
  std::vector<MetaCall> MetaCalls() const {
    std::lock_guard l(metaMu_);
    return calls_;
  }
  // The error is returned by each later call, whatever its kind, until another one is set; an
  // empty rt::Error lets them succeed again.
  void FailMetadata(rt::Error e) {
    std::lock_guard l(metaMu_);
    fail_ = std::move(e);
  }

 private:
  rt::Error record(const std::string& kind, const model::NodePtr& node, const std::string& name, const std::string& value) {
    // A null node is recorded with an empty uuid and path.
    MetaCall c{kind, node ? node->uuid() : "", node ? node->path() : "", name, value};
    // The kit is asked before metaMu_ is taken, so none of its calls run under this lock.
    if (counters_) {
      c.openWriters = counters_->OpenWriters();
      c.writerCloses = counters_->Count("WriterClose");
    }
    std::lock_guard l(metaMu_);
    // Recorded before the error goes back, so a call that was made to fail is in the list too.
    calls_.push_back(c);
    return fail_;
  }
  std::shared_ptr<kit::KitEndpoint> counters_;
  mutable std::mutex metaMu_;
  std::vector<MetaCall> calls_;
  rt::Error fail_;
};

// An index-only kit endpoint that also receives metadata and records the
// update flag of every CreateNode.
class IndexTarget : public kit::KitEndpoint, public MetaRecorder {
 public:
  static std::shared_ptr<IndexTarget> New(kit::Options o = {}) {
    // Forced whatever the caller asked for, since this endpoint stands for an index without
    // content.
    o.data = false;
    return std::shared_ptr<IndexTarget>(new IndexTarget(std::move(o)));
  }
  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool updateIfExists) override {
    {
      // The lock ends with this block, so the kit runs without it. The flag is kept even when the
      // kit then returns an error.
      std::lock_guard l(mu_);
      updates_.push_back(updateIfExists);
    }
    return kit::KitEndpoint::CreateNode(ctx, node, updateIfExists);
  }
  std::vector<bool> UpdateFlags() const {
    std::lock_guard l(mu_);
    return updates_;
  }

 private:
  // MetaRecorder is built by default here, without counters, so the writer counts of its calls
  // stay 0.
  explicit IndexTarget(kit::Options o) : kit::KitEndpoint(std::move(o)) {}
  mutable std::mutex mu_;
  std::vector<bool> updates_;
};

// A data kit endpoint (with sessions) seen through an endpoint that also
// receives metadata: every call goes to the kit.
class MetaDataEndpoint : public virtual model::DataSyncSource,
                         public virtual model::DataSyncTarget,
                         public model::SessionProvider,
                         public MetaRecorder {
 public:
  // The recorder gets the same kit as its counters, which is how metadata calls can be set against
  // open writers. Bases are built before members, so the copy is made before the move into kit_.
  explicit MetaDataEndpoint(std::shared_ptr<kit::KitEndpoint> kit) : MetaRecorder(kit), kit_(std::move(kit)) {}
  const std::shared_ptr<kit::KitEndpoint>& Kit() const { return kit_; }

  model::EndpointInfo GetEndpointInfo() override { return kit_->GetEndpointInfo(); }
  rt::Result<model::NodePtr> LoadNode(const rt::Context& ctx, const std::string& path, bool extendedStats) override {
    return kit_->LoadNode(ctx, path, extendedStats);
  }
  rt::Error Walk(const model::WalkNodesFunc& f, const std::string& root, bool recursive) override { return kit_->Walk(f, root, recursive); }
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string& p) override { return kit_->Watch(p); }
  rt::Error CreateNode(const rt::Context& ctx, const model::NodePtr& node, bool u) override { return kit_->CreateNode(ctx, node, u); }
  rt::Error DeleteNode(const rt::Context& ctx, const std::string& path) override { return kit_->DeleteNode(ctx, path); }
  rt::Error MoveNode(const rt::Context& ctx, const std::string& a, const std::string& b) override { return kit_->MoveNode(ctx, a, b); }
  rt::Result<std::shared_ptr<rt::ReadCloser>> GetReaderOn(const std::string& path) override {
    // Needs a kit that can be seen as a data source: the result of the cast is used at once.
    return model::As<model::DataSyncSource>(kit_)->GetReaderOn(path);
  }
  rt::Result<model::WriterOn> GetWriterOn(const rt::Context& cancel, const std::string& path, int64_t size) override {
    // The same holds for the target side: the kit must take content.
    return model::As<model::DataSyncTarget>(kit_)->GetWriterOn(cancel, path, size);
  }
  rt::Error FinishSession(const rt::Context& ctx, const std::string& u) override { return sessions()->FinishSession(ctx, u); }
  rt::Error FlushSession(const rt::Context& ctx, const std::string& u) override { return sessions()->FlushSession(ctx, u); }
  rt::Result<std::shared_ptr<::tree::IndexationSession>> StartSession(const rt::Context& ctx, const model::NodePtr& root,
                                                                     bool silent) override {
    return sessions()->StartSession(ctx, root, silent);
  }

 private:
  std::shared_ptr<model::SessionProvider> sessions() const {
    auto s = model::As<model::SessionProvider>(kit_);
    EXPECT_TRUE(s) << "the kit endpoint behind needs sessions";
    return s;
  }
  std::shared_ptr<kit::KitEndpoint> kit_;
};

}  // namespace tulvo::proc::testing

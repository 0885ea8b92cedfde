// The processing steps: one per kind of operation, each applying one
// operation to its target endpoint through the endpoint's capabilities. A step
// only returns an error; applyProcessFunc logs and reports it.
//
// Choices beyond the plain rules:
// - A folder creation that the target refuses is a failure, whatever the
//   reason; it is never reported as created.
// - After a failed or cancelled copy the writer's context is cancelled before
//   the writer is closed, so the target discards the partial content and an
//   update never replaces a good file with a truncated one. A writer whose
//   Close fails after a complete copy fails the transfer: the content did not
//   reach the target. Whenever the content does not land (also when the
//   target reports a failure after the copy), the counted bytes are taken
//   back, since a retry counts them again.
// - Waiting for an asynchronous target's confirmation ends with the
//   processing context, so an interruption never leaves a transfer waiting.
// - An operation without node, or without the endpoint a step needs, is an
//   error instead of a crash.
#include <memory>
#include <string_view>
#include <vector>

#include "common/proto/tree/node.h"
#include "common/sync/proc/processor.h"
#include "rt/io.h"
#include "rt/path.h"
#include "rt/scope.h"
#include "rt/select.h"

namespace tulvo::proc {

namespace {

std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Reads from the source during a transfer: fails once `canceler` is done, and
// reports every read's byte count (0 included) on pg.
class cancellableReaderWithProgress final : public rt::Reader {
 public:
  cancellableReaderWithProgress(rt::Reader& reader, rt::Context canceler, const ProgressSink& pg)
      : reader(reader), canceler(std::move(canceler)), pg(pg) {}
  rt::IOResult Read(std::span<char> p) override {
    if (rt::Error err = canceler.Err(); !err.ok()) return {0, err};
    rt::IOResult r = reader.Read(p);
    pg.Send(static_cast<int64_t>(r.n));
    totalRead += static_cast<int64_t>(r.n);
    return r;
  }
  int64_t TotalRead() const { return totalRead; }

 private:
  rt::Reader& reader;
  rt::Context canceler;
  const ProgressSink& pg;
  int64_t totalRead = 0;
};

// The folders leading to path that the target lacks, top first; none when
// the nearest folder is there (or cannot be read).
std::vector<std::string> missingParents(const rt::Context& ctx, model::PathSyncTarget& target, const std::string& path) {
  std::vector<std::string> missing;
  for (std::string dir = rt::path::Dir(trimSlashes(path)); !dir.empty() && dir != "." && dir != "/"; dir = rt::path::Dir(dir)) {
    auto have = target.LoadNode(ctx, dir);
    if (have && *have) break;
    if (!have && !rt::IsNotExist(have.error())) return {};
    missing.insert(missing.begin(), dir);
  }
  return missing;
}

}  // namespace

rt::Error Processor::withLock(const merger::OperationPtr& operation, const std::string& path, const std::string& operationId,
                              const std::function<rt::Error()>& fn) {
  if (!Locker) return fn();
  Locker->LockFile(operation, path, operationId);
  rt::ScopeExit unlock{[&] { Locker->UnlockFile(operation, path); }};
  return fn();
}

// The target folder of a transfer is gone (renamed or deleted on the target
// since the loop read it) while the source still holds it: the folders are
// made again as folder creations are, so that the content lands where the
// source has it and nothing is lost. False when the source lacks one of
// them too, or one cannot be made: the transfer fails as it did.
bool Processor::recreateParents(const merger::OperationPtr& operation, const std::string& operationId) {
  auto target = operation->Target();
  auto source = operation->Source();
  if (!target || !source) return false;
  const rt::Context reqCtx = operation->CreateContext(GlobalContext);
  const auto missing = missingParents(reqCtx, *target, operation->GetRefPath());
  if (missing.empty()) return false;
  const ProgressSink none;
  for (const auto& dir : missing) {
    auto held = source->LoadNode(reqCtx, dir);
    if (!held || !*held || (*held)->type() == ::tree::LEAF) return false;
    auto folder = std::make_shared<::tree::Node>(**held);
    folder->set_path(dir);
    model::EventInfo ev = operation->GetEventInfo();
    ev.Path = dir;
    auto create = merger::NewOperation(merger::OpCreateFolder, ev, folder)->SetDirection(operation->GetDirection());
    create->AttachToPatch(operation->GetPatch());
    if (rt::Error e = processCreateFolder(GlobalContext, create, operationId, none); !e.ok()) return false;
    Logger().Info("Created folder again for a transfer into it", log::String("NodePath", dir), log::String("file", operation->GetRefPath()));
  }
  return true;
}

rt::Error Processor::processCreateFile(const rt::Context& ctx, const merger::OperationPtr& operation, const std::string& operationId,
                                       const ProgressSink& pg) {
  auto target = operation->Target();
  auto source = operation->Source();
  auto dataTarget = model::As<model::DataSyncTarget>(target);
  auto dataSource = model::As<model::DataSyncSource>(source);
  const std::string localPath = operation->GetRefPath();

  return withLock(operation, localPath, operationId, [&]() -> rt::Error {
    if (!dataTarget || !dataSource) {
      // One side only indexes: the node itself is created, no bytes move.
      pg.Send(1);
      if (!target) return rt::Errorf("no target endpoint to create {}", localPath);
      model::NodePtr node = operation->GetNode();
      if (!node) return rt::Errorf("cannot find operation node for creating {}", localPath);
      const bool update = operation->Type() == merger::OpUpdateFile || !node->uuid().empty();
      if (operation->Type() == merger::OpCreateFile && node->path().ends_with(".dovra") && source) {
        // The hidden uuid file: the index must get the source's current eTag.
        if (auto r = source->LoadNode(ctx, node->path()); r && *r) {
          Logger().Debug("Reload .dovra Node data to make sure eTag is up-to-date", tree::Zap(node.get(), "opNode"),
                         tree::Zap(r->get(), "sourceNode"));
          operation->SetNode(*r);
          node = *r;
        }
      }
      return target->CreateNode(operation->CreateContext(GlobalContext), node, update);
    }

    // Transfer the content.
    auto readerOn = dataSource->GetReaderOn(localPath);
    if (!readerOn || !*readerOn) {
      rt::Error err = readerOn ? rt::Errorf("no reader on source for {}", localPath) : readerOn.error();
      Logger().Error("Cannot get reader on source", log::String("job", "create"), log::String("path", localPath), log::Err(err));
      return err;
    }
    std::shared_ptr<rt::ReadCloser> reader = *readerOn;
    rt::ScopeExit closeReader{[&] { (void)reader->Close(); }};  // the transfer's own result is what is reported

    auto [writerCtx, cancelWriter] = rt::WithCancel(ctx);
    rt::ScopeExit releaseWriterCtx{[&cancel = cancelWriter] { cancel(); }};
    const model::NodePtr node = operation->GetNode();
    auto writerOn = dataTarget->GetWriterOn(writerCtx, localPath, node ? node->size() : 0);
    if (!writerOn && rt::IsNotExist(writerOn.error()) && recreateParents(operation, operationId)) {
      writerOn = dataTarget->GetWriterOn(writerCtx, localPath, node ? node->size() : 0);
    }
    if (!writerOn || !writerOn->out) {
      rt::Error err = writerOn ? rt::Errorf("no writer on target for {}", localPath) : writerOn.error();
      Logger().Error("Cannot get writer on target", log::String("job", "create"), log::String("path", localPath), log::Err(err));
      return err;
    }
    model::WriterOn w = std::move(*writerOn);

    cancellableReaderWithProgress progressReader(*reader, ctx, pg);
    rt::CopyResult copied = rt::Copy(*w.out, progressReader);
    if (!copied.err.ok()) {
      // Cancelled before Close: the target drops what it received.
      cancelWriter();
      if (progressReader.TotalRead() > 0) pg.Send(-progressReader.TotalRead());
    }
    rt::Error closeErr = w.out->Close();
    if (!copied.err.ok()) return copied.err;

    rt::Error err = closeErr;
    if (err.ok() && w.writeDone) {
      std::optional<bool> doneValue;
      std::optional<rt::Error> errValue;
      rt::Select s;
      s.Recv(w.writeDone, doneValue).Recv(w.writeErr, errValue).Done(ctx);
      switch (s.Wait()) {
        case 0: break;
        case 1: err = errValue ? *errValue : rt::Error{}; break;
        default: err = ctx.Err(); break;
      }
    }
    // The content did not land: a later attempt counts its bytes anew.
    if (!err.ok() && progressReader.TotalRead() > 0) pg.Send(-progressReader.TotalRead());
    return err;
  });
}

rt::Error Processor::processCreateFolder(const rt::Context&, const merger::OperationPtr& operation, const std::string& operationId,
                                         const ProgressSink& pg) {
  pg.Send(1);
  const std::string localPath = operation->GetRefPath();
  const rt::Context reqCtx = operation->CreateContext(GlobalContext);
  auto target = operation->Target();
  auto source = operation->Source();

  return withLock(operation, localPath, operationId, [&]() -> rt::Error {
    if (!target) return rt::Errorf("no target endpoint to create folder {}", localPath);
    auto provider = model::As<model::UuidProvider>(target);
    auto receiver = model::As<model::UuidReceiver>(source);
    model::NodePtr node = operation->GetNode();
    if (provider && receiver && node && !node->uuid().empty()) {
      auto found = provider->LoadNodeByUuid(reqCtx, node->uuid());
      if (found && *found) {
        const model::NodePtr& existing = *found;
        Logger().Info("Node found with same UUID", log::String("local", localPath), log::String("NodePath", existing->path()));
        if (trimSlashes(existing->path()) == trimSlashes(localPath)) {
          Logger().Info("CreateFolder: already exists with same UUID, ignoring!", log::String("e", operation->GetRefPath()));
          return {};
        }
        // The uuid belongs to another folder of the target: the source folder
        // takes a new one first.
        auto ask = std::make_shared<::tree::Node>();
        ask->set_path(localPath);
        auto updated = receiver->UpdateNodeUuid(reqCtx, ask);
        if (!updated || !*updated) {
          rt::Error err = updated ? rt::Errorf("no node returned when refreshing the uuid of {}", localPath) : updated.error();
          Logger().Info("Error while trying to refresh folder Uuid on source", log::Err(err));
          return err;
        }
        Logger().Info("Refreshed folder on source as Uuid was a duplicate.");
        operation->SetNode(*updated);
      }
    }
    node = operation->GetNode();
    if (!node) return rt::Errorf("cannot find operation node for creating folder {}", localPath);
    rt::Error err = target->CreateNode(reqCtx, node, false);
    if (!err.ok() && err.Message().find("Duplicate entry") != std::string::npos) {
      Logger().Error("Duplicate UUID found, we should have refreshed uuids on source?", log::Err(err));
    }
    return err;
  });
}

rt::Error Processor::processDelete(const rt::Context& ctx, const merger::OperationPtr& operation, const std::string& operationId,
                                   const ProgressSink& pg) {
  pg.Send(1);
  const std::string deletePath = operation->GetRefPath();
  auto target = operation->Target();
  return withLock(operation, deletePath, operationId, [&]() -> rt::Error {
    if (!target) return rt::Errorf("no target endpoint to delete {}", deletePath);
    rt::Context reqCtx = operation->CreateContext(GlobalContext);
    if (const auto* expected = model::ExpectedTargetOf(ctx)) reqCtx = model::WithExpectedTarget(reqCtx, *expected);
    return target->DeleteNode(reqCtx, deletePath);
  });
}

rt::Error Processor::processMove(const rt::Context&, const merger::OperationPtr& operation, const std::string& operationId,
                                 const ProgressSink& pg) {
  pg.Send(1);
  const std::string toPath = operation->GetRefPath();
  const std::string fromPath = operation->GetMoveOriginPath();
  auto target = operation->Target();
  // Destination first, origin second; unlocked in the reverse order.
  return withLock(operation, toPath, operationId, [&]() -> rt::Error {
    return withLock(operation, fromPath, operationId, [&]() -> rt::Error {
      if (!target) return rt::Errorf("no target endpoint to move {}", fromPath);
      return target->MoveNode(operation->CreateContext(GlobalContext), fromPath, toPath);
    });
  });
}

rt::Error Processor::processMetadata(const rt::Context& ctx, const merger::OperationPtr& operation, const std::string&,
                                     const ProgressSink&) {
  auto receiver = model::As<model::MetadataReceiver>(operation->Target());
  if (!receiver) return {};
  model::NodePtr node = operation->GetNode();
  if (!node) return rt::Error::New("cannot find operation node for operating on metadata");
  const std::string parentUuid = tree::GetStringMeta(*node, "ParentUUID");
  if (parentUuid.empty()) return rt::Error::New("cannot find parent Uuid for operating on Metadata");
  const std::string parentPath = tree::GetStringMeta(*node, "ParentPath");
  const std::string ns = rt::path::Base(node->path());
  auto parent = std::make_shared<::tree::Node>();
  parent->set_uuid(parentUuid);
  parent->set_path(parentPath);
  switch (operation->Type()) {
    case merger::OpDeleteMeta: return receiver->DeleteMetadata(ctx, parent, ns);
    case merger::OpCreateMeta: return receiver->CreateMetadata(ctx, parent, ns, node->etag());
    case merger::OpUpdateMeta: return receiver->UpdateMetadata(ctx, parent, ns, node->etag());
    default: return rt::Errorf("operation type {} is not a metadata operation", static_cast<int>(operation->Type()));
  }
}

}  // namespace tulvo::proc

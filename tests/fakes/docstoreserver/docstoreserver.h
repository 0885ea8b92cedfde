// A document store for tests on gRPC at 127.0.0.1 (grpcserver.h), over an
// in-memory map of stores, recording every call. A listing answers every
// document of the store whatever the query (matching is the store's own).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common/proto/docstore/types.h"
#include "tests/fakes/grpcserver/grpcserver.h"

namespace tulvo::fakes {

// The handlers may run on several gRPC threads at once, so they share stores_ only under mu_; each
// logs its call before taking that lock, which puts failed lookups in the log too.
class DocStoreServer final : public ::docstore::DocStore::Service {
 public:
  // Stops the server while the log, the mutex and the map still exist. Members are destroyed in
  // reverse order, so server_ would otherwise go last, after the data its handlers use.
  ~DocStoreServer() override { Shutdown(); }

  bool Start(int port = 0) { return server_.Start({this}, port); }
  void Shutdown() { server_.Shutdown(); }
  const GrpcTestServer& Server() const { return server_; }
  CallLog& Log() { return log_; }

  grpc::Status PutDocument(grpc::ServerContext* ctx, const ::docstore::PutDocumentRequest* in,
                           ::docstore::PutDocumentResponse* out) override {
    log_.Record("/docstore.DocStore/PutDocument", ctx, in);
    std::lock_guard lk(mu_);
    // Creates the store on its first document and replaces a document that has the same id.
    stores_[in->storeid()][in->documentid()] = in->document();
    *out->mutable_document() = in->document();
    return grpc::Status::OK;
  }
  grpc::Status GetDocument(grpc::ServerContext* ctx, const ::docstore::GetDocumentRequest* in,
                           ::docstore::GetDocumentResponse* out) override {
    log_.Record("/docstore.DocStore/GetDocument", ctx, in);
    std::lock_guard lk(mu_);
    // Indexing adds an empty store for an unknown id, so an unknown store and an unknown document
    // both end in NOT_FOUND.
    auto& store = stores_[in->storeid()];
    auto it = store.find(in->documentid());
    if (it == store.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no document " + in->documentid());
    *out->mutable_document() = it->second;
    return grpc::Status::OK;
  }
  grpc::Status DeleteDocuments(grpc::ServerContext* ctx, const ::docstore::DeleteDocumentsRequest* in,
                               ::docstore::DeleteDocumentsResponse* out) override {
    log_.Record("/docstore.DocStore/DeleteDocuments", ctx, in);
    std::lock_guard lk(mu_);
    // The count is 1 or 0, as erase works on one key; deleting an absent document still reports
    // success.
    out->set_deletioncount(static_cast<int32_t>(stores_[in->storeid()].erase(in->documentid())));
    out->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status CountDocuments(grpc::ServerContext* ctx, const ::docstore::ListDocumentsRequest* in,
                              ::docstore::CountDocumentsResponse* out) override {
    log_.Record("/docstore.DocStore/CountDocuments", ctx, in);
    std::lock_guard lk(mu_);
    out->set_total(static_cast<int64_t>(stores_[in->storeid()].size()));
    return grpc::Status::OK;
  }
  grpc::Status ListDocuments(grpc::ServerContext* ctx, const ::docstore::ListDocumentsRequest* in,
                             grpc::ServerWriter<::docstore::ListDocumentsResponse>* w) override {
    log_.Record("/docstore.DocStore/ListDocuments", ctx, in);
    std::map<std::string, ::docstore::Document> docs;
    {
      // Copies the store so that the writes below run without mu_ and a slow reader cannot hold up
      // the other calls.
      std::lock_guard lk(mu_);
      docs = stores_[in->storeid()];
    }
    for (const auto& [id, d] : docs) {
      ::docstore::ListDocumentsResponse rsp;
      *rsp.mutable_document() = d;
      // Write returns false once the stream is broken, so sending the rest would be pointless.
      if (!w->Write(rsp)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

 private:
  GrpcTestServer server_;
  CallLog log_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, ::docstore::Document>> stores_;
};

}  // namespace tulvo::fakes

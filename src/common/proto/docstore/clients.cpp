/*
 * Turns each document store call into one call on the shared stub, passing on the caller's
 * context, request and options with the remote method's name. The template argument names the
 * message that comes back. Nothing is checked, retried or stored in between, and callers hold the
 * object through its interface.
 */
#include "common/proto/docstore/clients.h"

namespace tulvo::docstore {

namespace {

class docStoreClient final : public DocStoreClient, runtime::Stub {
 public:
  docStoreClient(std::string name, rpc::ClientPtr client) : Stub(std::move(name), std::move(client), "docstore") {}
  rt::Result<PutDocumentResponse> PutDocument(const rt::Context& ctx, const PutDocumentRequest& in, const CallOptions& opts) override {
    // The string alone picks the remote method, so the compiler cannot catch a mismatch with the
    // types. "DocStore.ListDocuments", for example, reaches the server as
    // "/docstore.DocStore/ListDocuments".
    return Unary<PutDocumentResponse>(ctx, "DocStore.PutDocument", in, opts);
  }
  rt::Result<GetDocumentResponse> GetDocument(const rt::Context& ctx, const GetDocumentRequest& in, const CallOptions& opts) override {
    return Unary<GetDocumentResponse>(ctx, "DocStore.GetDocument", in, opts);
  }
  rt::Result<DeleteDocumentsResponse> DeleteDocuments(const rt::Context& ctx, const DeleteDocumentsRequest& in,
                                                      const CallOptions& opts) override {
    return Unary<DeleteDocumentsResponse>(ctx, "DocStore.DeleteDocuments", in, opts);
  }
  rt::Result<CountDocumentsResponse> CountDocuments(const rt::Context& ctx, const ListDocumentsRequest& in,
                                                    const CallOptions& opts) override {
    // Takes the listing's request type, so one query serves both calls.
    return Unary<CountDocumentsResponse>(ctx, "DocStore.CountDocuments", in, opts);
  }
  StreamResult<DocStore_ListDocumentsClient> ListDocuments(const rt::Context& ctx, const ListDocumentsRequest& in,
                                                           const CallOptions& opts) override {
    return ServerStream<ListDocumentsResponse>(ctx, "DocStore.ListDocuments", in, opts);
  }
};

}  // namespace

std::shared_ptr<DocStoreClient> NewDocStoreClient(std::string serviceName, rpc::ClientPtr client) {
  return std::make_shared<docStoreClient>(std::move(serviceName), std::move(client));
}

}  // namespace tulvo::docstore

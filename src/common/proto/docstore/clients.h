// The document store's client over the RPC framework. Callers pass
// "dovra.grpc.docstore"; an empty name calls "docstore". Errors of the
// framework, the end of a listing (rt::ErrEOF()) included, pass unchanged.
// ListDocuments sends the caller's request as the stream's one message.
#pragma once

#include <memory>
#include <string>

#include "common/micro/rpc/client.h"
#include "common/proto/docstore/types.h"
#include "common/proto/runtime/stub.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::docstore {

using CallOptions = runtime::CallOptions;
template <class S>
using StreamResult = runtime::StreamResult<S>;

using DocStore_ListDocumentsClient = runtime::RecvStream<ListDocumentsResponse>;

class DocStoreClient {
 public:
  virtual ~DocStoreClient() = default;
  virtual rt::Result<PutDocumentResponse> PutDocument(const rt::Context& ctx, const PutDocumentRequest& in,
                                                      const CallOptions& opts = {}) = 0;
  virtual rt::Result<GetDocumentResponse> GetDocument(const rt::Context& ctx, const GetDocumentRequest& in,
                                                      const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeleteDocumentsResponse> DeleteDocuments(const rt::Context& ctx, const DeleteDocumentsRequest& in,
                                                              const CallOptions& opts = {}) = 0;
  virtual rt::Result<CountDocumentsResponse> CountDocuments(const rt::Context& ctx, const ListDocumentsRequest& in,
                                                            const CallOptions& opts = {}) = 0;
  virtual StreamResult<DocStore_ListDocumentsClient> ListDocuments(const rt::Context& ctx, const ListDocumentsRequest& in,
                                                                   const CallOptions& opts = {}) = 0;
};

std::shared_ptr<DocStoreClient> NewDocStoreClient(std::string serviceName, rpc::ClientPtr client);

}  // namespace tulvo::docstore

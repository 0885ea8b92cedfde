// The generated messages and service of "docstore.proto" under our own
// namespace (see idm/types.h for why).
#pragma once

#include "docstore/docstore.grpc.pb.h"
#include "docstore/docstore.pb.h"

namespace tulvo::docstore {
using DocumentType = ::docstore::DocumentType;
using Document = ::docstore::Document;
using DocumentQuery = ::docstore::DocumentQuery;
using PutDocumentRequest = ::docstore::PutDocumentRequest;
using PutDocumentResponse = ::docstore::PutDocumentResponse;
using GetDocumentRequest = ::docstore::GetDocumentRequest;
using GetDocumentResponse = ::docstore::GetDocumentResponse;
using DeleteDocumentsRequest = ::docstore::DeleteDocumentsRequest;
using DeleteDocumentsResponse = ::docstore::DeleteDocumentsResponse;
using ListDocumentsRequest = ::docstore::ListDocumentsRequest;
using ListDocumentsResponse = ::docstore::ListDocumentsResponse;
using CountDocumentsResponse = ::docstore::CountDocumentsResponse;
using DocStore = ::docstore::DocStore;
}  // namespace tulvo::docstore

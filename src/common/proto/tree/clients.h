// Typed clients of the tree services over the RPC framework, and the listing
// of a node's ancestors. A client knows only the registry name of the
// service and the framework client that calls it; connections, discovery,
// time-outs and retries are the framework's. Every error of the framework is
// returned unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/micro/rpc/client.h"
#include "common/proto/runtime/stub.h"
#include "common/proto/tree/types.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::tree {

using CallOptions = runtime::CallOptions;

// A stream whose responses are read with Recv; the end of the server's
// stream is rt::ErrEOF(). A two-way stream also sends (Send).
template <class Resp>
using RecvStream = runtime::RecvStream<Resp>;
template <class Req, class Resp>
using BidiStream = runtime::BidiStream<Req, Resp>;

using NodeProvider_ListNodesClient = RecvStream<ListNodesResponse>;
using NodeProviderStreamer_ReadNodeStreamClient = BidiStream<ReadNodeRequest, ReadNodeResponse>;
using NodeChangesStreamer_StreamChangesClient = RecvStream<NodeChangeEvent>;
using NodeReceiverStream_CreateNodeStreamClient = BidiStream<CreateNodeRequest, CreateNodeResponse>;
using NodeReceiverStream_UpdateNodeStreamClient = BidiStream<UpdateNodeRequest, UpdateNodeResponse>;
using NodeReceiverStream_DeleteNodeStreamClient = BidiStream<DeleteNodeRequest, DeleteNodeResponse>;
using Searcher_SearchClient = RecvStream<SearchResponse>;
using NodeVersioner_ListVersionsClient = RecvStream<ListVersionsResponse>;

template <class S>
using StreamResult = runtime::StreamResult<S>;

class NodeProviderClient {
 public:
  virtual ~NodeProviderClient() = default;
  virtual rt::Result<ReadNodeResponse> ReadNode(const rt::Context& ctx, const ReadNodeRequest& in, const CallOptions& opts = {}) = 0;
  virtual StreamResult<NodeProvider_ListNodesClient> ListNodes(const rt::Context& ctx, const ListNodesRequest& in,
                                                               const CallOptions& opts = {}) = 0;
};

class NodeProviderStreamerClient {
 public:
  virtual ~NodeProviderStreamerClient() = default;
  virtual StreamResult<NodeProviderStreamer_ReadNodeStreamClient> ReadNodeStream(const rt::Context& ctx, const CallOptions& opts = {}) = 0;
};

class NodeChangesStreamerClient {
 public:
  virtual ~NodeChangesStreamerClient() = default;
  virtual StreamResult<NodeChangesStreamer_StreamChangesClient> StreamChanges(const rt::Context& ctx, const StreamChangesRequest& in,
                                                                             const CallOptions& opts = {}) = 0;
};

class NodeReceiverClient {
 public:
  virtual ~NodeReceiverClient() = default;
  virtual rt::Result<CreateNodeResponse> CreateNode(const rt::Context& ctx, const CreateNodeRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<UpdateNodeResponse> UpdateNode(const rt::Context& ctx, const UpdateNodeRequest& in, const CallOptions& opts = {}) = 0;
  virtual rt::Result<DeleteNodeResponse> DeleteNode(const rt::Context& ctx, const DeleteNodeRequest& in, const CallOptions& opts = {}) = 0;
};

class NodeReceiverStreamClient {
 public:
  virtual ~NodeReceiverStreamClient() = default;
  virtual StreamResult<NodeReceiverStream_CreateNodeStreamClient> CreateNodeStream(const rt::Context& ctx, const CallOptions& opts = {}) = 0;
  virtual StreamResult<NodeReceiverStream_UpdateNodeStreamClient> UpdateNodeStream(const rt::Context& ctx, const CallOptions& opts = {}) = 0;
  virtual StreamResult<NodeReceiverStream_DeleteNodeStreamClient> DeleteNodeStream(const rt::Context& ctx, const CallOptions& opts = {}) = 0;
};

class SearcherClient {
 public:
  virtual ~SearcherClient() = default;
  virtual StreamResult<Searcher_SearchClient> Search(const rt::Context& ctx, const SearchRequest& in, const CallOptions& opts = {}) = 0;
};

class NodeVersionerClient {
 public:
  virtual ~NodeVersionerClient() = default;
  virtual rt::Result<CreateVersionResponse> CreateVersion(const rt::Context& ctx, const CreateVersionRequest& in,
                                                          const CallOptions& opts = {}) = 0;
  virtual rt::Result<StoreVersionResponse> StoreVersion(const rt::Context& ctx, const StoreVersionRequest& in,
                                                        const CallOptions& opts = {}) = 0;
  virtual StreamResult<NodeVersioner_ListVersionsClient> ListVersions(const rt::Context& ctx, const ListVersionsRequest& in,
                                                                      const CallOptions& opts = {}) = 0;
  virtual rt::Result<HeadVersionResponse> HeadVersion(const rt::Context& ctx, const HeadVersionRequest& in,
                                                      const CallOptions& opts = {}) = 0;
  virtual rt::Result<PruneVersionsResponse> PruneVersions(const rt::Context& ctx, const PruneVersionsRequest& in,
                                                          const CallOptions& opts = {}) = 0;
};

// serviceName "" calls "tree"; without a client, a new framework client with
// its default options is made.
std::shared_ptr<NodeProviderClient> NewNodeProviderClient(std::string serviceName, rpc::ClientPtr c = nullptr);
std::shared_ptr<NodeProviderStreamerClient> NewNodeProviderStreamerClient(std::string serviceName, rpc::ClientPtr c = nullptr);
std::shared_ptr<NodeChangesStreamerClient> NewNodeChangesStreamerClient(std::string serviceName, rpc::ClientPtr c = nullptr);
std::shared_ptr<NodeReceiverClient> NewNodeReceiverClient(std::string serviceName, rpc::ClientPtr c = nullptr);
std::shared_ptr<NodeReceiverStreamClient> NewNodeReceiverStreamClient(std::string serviceName, rpc::ClientPtr c = nullptr);
std::shared_ptr<SearcherClient> NewSearcherClient(std::string serviceName, rpc::ClientPtr c = nullptr);
std::shared_ptr<NodeVersionerClient> NewNodeVersionerClient(std::string serviceName, rpc::ClientPtr c = nullptr);

using NodeList = std::vector<std::shared_ptr<Node>>;

// The ancestors of node as the provider lists them (ListNodes with
// Ancestors set), in the order received. The end of the stream, also an
// unexpected one, ends the list; any other error gives no list.
rt::Result<NodeList> BuildAncestorsList(const rt::Context& ctx, NodeProviderClient& treeClient, const Node& node);
// The same, falling back to the parent path while listing fails; a failure
// at a path of one segment gives an empty list and no error.
rt::Result<NodeList> BuildAncestorsListOrParent(const rt::Context& ctx, NodeProviderClient& treeClient, const Node& node);

}  // namespace tulvo::tree

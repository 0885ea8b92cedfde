/*
 * Implements the typed tree clients as thin adapters: a method names its RPC as "Service.Method"
 * and hands context, request and options to the shared stub, which does the call. The concrete
 * classes stay private to this source, and callers get them as interfaces from the New functions.
 * On top of the provider interface sit two ancestor listings: one drains a single ListNodes stream
 * into a list, the other repeats that listing at ever shorter paths until it succeeds or one
 * segment is left.
 */
#include "common/proto/tree/clients.h"

#include "rt/text.h"

namespace tulvo::tree {

namespace {

// The stubs of the tree services; the package's default service name is
// "tree".
struct base : runtime::Stub {
  // Fixes the default name in one place; the clients below inherit this constructor, so none of
  // them repeats it.
  base(std::string name, rpc::ClientPtr client) : Stub(std::move(name), std::move(client), "tree") {}
};

// base is inherited privately, so the stub's generic call helpers stay out of reach of code
// holding this class. The inherited constructor is the one that make_shared uses in the New
// function.
class nodeProviderClient final : public NodeProviderClient, base {
 public:
  using base::base;
  rt::Result<ReadNodeResponse> ReadNode(const rt::Context& ctx, const ReadNodeRequest& in, const CallOptions& opts) override {
    // The string selects the remote method and the compiler cannot check it against the request
    // and response types, so the three must be changed together. "NodeProvider.ReadNode" reaches a
    // gRPC server as "/tree.NodeProvider/ReadNode".
    return Unary<ReadNodeResponse>(ctx, "NodeProvider.ReadNode", in, opts);
  }
  StreamResult<NodeProvider_ListNodesClient> ListNodes(const rt::Context& ctx, const ListNodesRequest& in,
                                                       const CallOptions& opts) override {
    // The request is handed over at opening, so the caller only has to receive.
    return ServerStream<ListNodesResponse>(ctx, "NodeProvider.ListNodes", in, opts);
  }
};

class nodeProviderStreamerClient final : public NodeProviderStreamerClient, base {
 public:
  using base::base;
  StreamResult<NodeProviderStreamer_ReadNodeStreamClient> ReadNodeStream(const rt::Context& ctx, const CallOptions& opts) override {
    // Takes no request: the caller sends requests on the opened stream, and both message types are
    // named because both directions carry messages.
    return Bidi<ReadNodeRequest, ReadNodeResponse>(ctx, "NodeProviderStreamer.ReadNodeStream", opts);
  }
};

class nodeChangesStreamerClient final : public NodeChangesStreamerClient, base {
 public:
  using base::base;
  StreamResult<NodeChangesStreamer_StreamChangesClient> StreamChanges(const rt::Context& ctx, const StreamChangesRequest& in,
                                                                     const CallOptions& opts) override {
    // The streamed message is the event itself; there is no response type wrapped around it.
    return ServerStream<NodeChangeEvent>(ctx, "NodeChangesStreamer.StreamChanges", in, opts);
  }
};

class nodeReceiverClient final : public NodeReceiverClient, base {
 public:
  using base::base;
  rt::Result<CreateNodeResponse> CreateNode(const rt::Context& ctx, const CreateNodeRequest& in, const CallOptions& opts) override {
    return Unary<CreateNodeResponse>(ctx, "NodeReceiver.CreateNode", in, opts);
  }
  rt::Result<UpdateNodeResponse> UpdateNode(const rt::Context& ctx, const UpdateNodeRequest& in, const CallOptions& opts) override {
    return Unary<UpdateNodeResponse>(ctx, "NodeReceiver.UpdateNode", in, opts);
  }
  rt::Result<DeleteNodeResponse> DeleteNode(const rt::Context& ctx, const DeleteNodeRequest& in, const CallOptions& opts) override {
    return Unary<DeleteNodeResponse>(ctx, "NodeReceiver.DeleteNode", in, opts);
  }
};

class nodeReceiverStreamClient final : public NodeReceiverStreamClient, base {
 public:
  using base::base;
  StreamResult<NodeReceiverStream_CreateNodeStreamClient> CreateNodeStream(const rt::Context& ctx, const CallOptions& opts) override {
    return Bidi<CreateNodeRequest, CreateNodeResponse>(ctx, "NodeReceiverStream.CreateNodeStream", opts);
  }
  StreamResult<NodeReceiverStream_UpdateNodeStreamClient> UpdateNodeStream(const rt::Context& ctx, const CallOptions& opts) override {
    return Bidi<UpdateNodeRequest, UpdateNodeResponse>(ctx, "NodeReceiverStream.UpdateNodeStream", opts);
  }
  StreamResult<NodeReceiverStream_DeleteNodeStreamClient> DeleteNodeStream(const rt::Context& ctx, const CallOptions& opts) override {
    return Bidi<DeleteNodeRequest, DeleteNodeResponse>(ctx, "NodeReceiverStream.DeleteNodeStream", opts);
  }
};

class searcherClient final : public SearcherClient, base {
 public:
  using base::base;
  StreamResult<Searcher_SearchClient> Search(const rt::Context& ctx, const SearchRequest& in, const CallOptions& opts) override {
    return ServerStream<SearchResponse>(ctx, "Searcher.Search", in, opts);
  }
};

class nodeVersionerClient final : public NodeVersionerClient, base {
 public:
  using base::base;
  rt::Result<CreateVersionResponse> CreateVersion(const rt::Context& ctx, const CreateVersionRequest& in,
                                                  const CallOptions& opts) override {
    return Unary<CreateVersionResponse>(ctx, "NodeVersioner.CreateVersion", in, opts);
  }
  rt::Result<StoreVersionResponse> StoreVersion(const rt::Context& ctx, const StoreVersionRequest& in, const CallOptions& opts) override {
    return Unary<StoreVersionResponse>(ctx, "NodeVersioner.StoreVersion", in, opts);
  }
  // The one stream among this service's methods; the others wait for a single response.
  StreamResult<NodeVersioner_ListVersionsClient> ListVersions(const rt::Context& ctx, const ListVersionsRequest& in,
                                                              const CallOptions& opts) override {
    return ServerStream<ListVersionsResponse>(ctx, "NodeVersioner.ListVersions", in, opts);
  }
  rt::Result<HeadVersionResponse> HeadVersion(const rt::Context& ctx, const HeadVersionRequest& in, const CallOptions& opts) override {
    return Unary<HeadVersionResponse>(ctx, "NodeVersioner.HeadVersion", in, opts);
  }
  rt::Result<PruneVersionsResponse> PruneVersions(const rt::Context& ctx, const PruneVersionsRequest& in,
                                                  const CallOptions& opts) override {
    return Unary<PruneVersionsResponse>(ctx, "NodeVersioner.PruneVersions", in, opts);
  }
};

}  // namespace

// serviceName and c are passed on as given, so an empty name or a null client is dealt with by the
// stub, not here. The same holds for the New functions below.
std::shared_ptr<NodeProviderClient> NewNodeProviderClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<nodeProviderClient>(std::move(serviceName), std::move(c));
}
std::shared_ptr<NodeProviderStreamerClient> NewNodeProviderStreamerClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<nodeProviderStreamerClient>(std::move(serviceName), std::move(c));
}
std::shared_ptr<NodeChangesStreamerClient> NewNodeChangesStreamerClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<nodeChangesStreamerClient>(std::move(serviceName), std::move(c));
}
std::shared_ptr<NodeReceiverClient> NewNodeReceiverClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<nodeReceiverClient>(std::move(serviceName), std::move(c));
}
std::shared_ptr<NodeReceiverStreamClient> NewNodeReceiverStreamClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<nodeReceiverStreamClient>(std::move(serviceName), std::move(c));
}
std::shared_ptr<SearcherClient> NewSearcherClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<searcherClient>(std::move(serviceName), std::move(c));
}
std::shared_ptr<NodeVersionerClient> NewNodeVersionerClient(std::string serviceName, rpc::ClientPtr c) {
  return std::make_shared<nodeVersionerClient>(std::move(serviceName), std::move(c));
}

// Opens one ListNodes stream and reads it to its end. treeClient is used only during the call, and
// the returned nodes are owned by the list.
rt::Result<NodeList> BuildAncestorsList(const rt::Context& ctx, NodeProviderClient& treeClient, const Node& node) {
  ListNodesRequest req;
  *req.mutable_node() = node;
  req.set_ancestors(true);
  auto stream = treeClient.ListNodes(ctx, req);
  // Without a stream there is nothing to close. An error at opening is passed on whatever its
  // kind, even an end-of-stream one.
  if (!stream) return rt::Unexpected(stream.error());
  NodeList out;
  rt::Error err;
  // Recv reports the normal end as an error too, so the loop has a single exit and the kind of
  // error is judged after the stream is closed.
  while (true) {
    auto r = (*stream)->Recv();
    if (!r) {
      err = r.error();
      break;
    }
    // A reply without a node is skipped rather than added as an empty one. Moving out of the reply
    // is fine because r is replaced in the next round.
    if (r->has_node()) out.push_back(std::make_shared<Node>(std::move(*r->mutable_node())));
  }
  (void)(*stream)->Close();  // every reply is read; the end of the stream has nothing more
  // A stream cut short by an unexpected end still yields the nodes read so far, with no sign that
  // the list may be incomplete. After any other error those nodes are dropped.
  if (err.Is(rt::ErrEOF()) || err.Is(rt::ErrUnexpectedEOF())) return out;
  return rt::Unexpected(err);
}

rt::Result<NodeList> BuildAncestorsListOrParent(const rt::Context& ctx, NodeProviderClient& treeClient, const Node& node) {
  // A loop rather than recursion: a deep path cannot exhaust the stack.
  Node current = node;
  // Ends because a failed round either returns or shortens the path by one segment: "a/b/c" is
  // followed by "a/b", then "a".
  while (true) {
    auto list = BuildAncestorsList(ctx, treeClient, current);
    std::vector<std::string> segments = rt::Split(current.path(), "/");
    // Success returns at whatever level it happens, even with an empty list. A failure with one
    // segment left also returns an empty list, so the caller cannot tell the two apart, and the
    // error of each round is discarded.
    if (list || segments.size() <= 1) return list ? std::move(*list) : NodeList{};
    segments.pop_back();
    // The parent carries nothing but its path; the other fields of the original node, such as its
    // uuid, belong to the child and must not be sent along.
    Node parent;
    parent.set_path(rt::Join(segments, "/"));
    current = std::move(parent);
  }
}

}  // namespace tulvo::tree

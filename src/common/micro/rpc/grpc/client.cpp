/*
 * Carries the framework's unary calls and streams over gRPC channels. Both check the request,
 * apply the call options, take a node from fixed addresses or from the selector, and put the
 * context's metadata and deadline into a new ClientContext. A unary call may move on to another
 * node while the failure is UNAVAILABLE; a stream stays on the node it was opened on. Failed
 * statuses handed to the caller go through FromGrpcStatus, which turns them into error records.
 * NewGrpcClient builds the client and puts the wrappers around it.
 */
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>

#include "common/micro/rpc/grpc/grpc.h"
#include "common/utils/context/metadata.h"
#include "rt/rpcerror.h"
#include "rt/text.h"

namespace tulvo::rpc {

namespace {

using grpc::StatusCode;

// Used for a status whose message holds no error record. The mapping cannot be reversed:
// ALREADY_EXISTS and ABORTED both give 409, and codes not listed, such as INTERNAL or UNKNOWN,
// give 500.
int32_t httpCode(StatusCode c) {
  switch (c) {
    case StatusCode::CANCELLED: return 499;
    case StatusCode::INVALID_ARGUMENT: return 400;
    case StatusCode::DEADLINE_EXCEEDED: return 408;
    case StatusCode::NOT_FOUND: return 404;
    case StatusCode::ALREADY_EXISTS: return 409;
    case StatusCode::PERMISSION_DENIED: return 403;
    case StatusCode::RESOURCE_EXHAUSTED: return 429;
    case StatusCode::FAILED_PRECONDITION: return 412;
    case StatusCode::ABORTED: return 409;
    case StatusCode::UNIMPLEMENTED: return 501;
    case StatusCode::UNAVAILABLE: return 503;
    case StatusCode::UNAUTHENTICATED: return 401;
    default: return 500;
  }
}

// gRPC refuses header names outside [0-9a-z-_.] and non-printable values;
// such entries are left out rather than failing the call.
bool validKey(const std::string& k) {
  // A leading ":" marks HTTP/2 pseudo-headers, and the "grpc-" prefix is reserved for gRPC itself.
  if (k.empty() || k.starts_with(":") || k.starts_with("grpc-")) return false;
  for (unsigned char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}
// Accepts printable ASCII, space to tilde; an empty value passes.
bool validValue(const std::string& v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Fills a ClientContext before its call starts, since metadata and deadline have no effect on a
// call already under way. An empty ctx adds nothing, and an empty deadline leaves the context's
// own as the limit.
void prepare(grpc::ClientContext& gctx, const rt::Context& ctx, std::optional<rt::SteadyTime> deadline) {
  if (auto md = metadata::ContextMetadata(ctx)) {
    for (const auto& [k, v] : *md) {
      // Lowercased before the check, because validKey refuses capitals and would drop a key such
      // as "X-User".
      std::string key = rt::ToLower(k);
      // gRPC encodes the values of "-bin" keys for the wire, so these may hold bytes that
      // validValue would refuse.
      if (validKey(key) && (key.ends_with("-bin") || validValue(v))) gctx.AddMetadata(key, v);
    }
  }
  auto ctxDeadline = ctx ? ctx.Deadline() : std::nullopt;
  // The earlier limit wins: with a call time-out of 5 s and a context that ends in 2 s, the call
  // gets 2 s.
  if (ctxDeadline && (!deadline || *ctxDeadline < *deadline)) deadline = ctxDeadline;
  if (deadline) {
    // The limit is a steady-clock time but gRPC is given a system-clock time, so the time left is
    // carried over. A limit already past gives a negative rest and so a deadline in the past.
    auto left = *deadline - rt::SteadyClock::now();
    gctx.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

// Attempts worth making again on another node: the node could not be
// reached, the call never started there.
bool retryable(const grpc::Status& st) { return st.error_code() == StatusCode::UNAVAILABLE; }

// A bidirectional stream on one node. readMu_ and writeMu_ let one reader and one writer work side
// by side; finishMu_ is taken last, after either or both of them, and guards the single Finish and
// its stored status. Keep that order, or Send, Recv and Close can deadlock.
class grpcStream final : public Stream {
 public:
  grpcStream(const rpc::Request& req, std::shared_ptr<grpc::Channel> ch, std::string path, const rt::Context& ctx,
             std::optional<rt::SteadyTime> deadline)
      : body_(copyOf(req.Body())),
        req_(req.Service(), req.Endpoint(), body_.get(), req.ContentType()),
        path_(std::move(path)),
        ctx_(ctx) {
    // Must come before Create, which starts the call with the metadata and deadline found in
    // gctx_. No message is written here: the request's body is only kept for Request().
    prepare(gctx_, ctx, deadline);
    grpc::internal::RpcMethod method(path_.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
    rw_.reset(grpc::internal::ClientReaderWriterFactory<Message, Message>::Create(ch.get(), method, &gctx_));
    // Cancelling the context makes a blocked Read or Write return. The callback uses this, so
    // Close releases the hook before the stream goes away.
    if (ctx) hook_ = ctx.OnCancel([this] { gctx_.TryCancel(); });
  }
  ~grpcStream() override { (void)Close(); }  // a destructor cannot report

  const rpc::Request& Request() const override { return req_; }

  rt::Error Send(const Message& m) override {
    std::lock_guard lk(writeMu_);
    if (closed_.load()) return ClientError(499, "stream is closed");
    if (rw_->Write(m)) return {};
    // The write failed because the call ended: its status says why.
    return finish();
  }
  rt::Error Recv(Message* m) override {
    std::lock_guard lk(readMu_);
    if (closed_.load()) return ClientError(499, "stream is closed");
    if (rw_->Read(m)) return {};
    // Read also returns false at the normal end of the stream; finish() tells that, as ErrEOF(),
    // from a failure.
    return finish();
  }
  rt::Error CloseSend() override {
    std::lock_guard lk(writeMu_);
    // Calls after the first, or after Close, do nothing, so WritesDone is sent at most once here.
    if (closed_.load() || halfClosed_) return {};
    halfClosed_ = true;
    rw_->WritesDone();
    return {};
  }
  rt::Error Close() override {
    // The exchange lets one caller do the closing; later calls return at once. The flag is set
    // first so that new sends and receives are refused.
    if (closed_.exchange(true)) return {};
    // Must come before the locks: a Recv waiting in Read holds readMu_ and gives it up only once
    // the cancelled call makes Read return.
    gctx_.TryCancel();
    std::scoped_lock lk(readMu_, writeMu_);
    hook_.Release();
    std::lock_guard flk(finishMu_);
    if (!finished_) {
      finished_ = true;
      (void)rw_->Finish();  // the stream's status was read already
    }
    return {};
  }

 private:
  // gRPC allows Finish once per call, yet a failed Write and a failed Read may both get here. The
  // first stores the status and the other reuses it, so both report the same end of the call.
  rt::Error finish() {
    std::lock_guard flk(finishMu_);
    if (!finished_) {
      finished_ = true;
      status_ = rw_->Finish();
    }
    if (status_.ok()) return rt::ErrEOF();
    return FromGrpcStatus(status_, ctx_);
  }

  // The opening request's body may be gone once the stream is open.
  static std::unique_ptr<Message> copyOf(const Message* m) {
    if (!m) return nullptr;
    // New() makes an empty message of the same concrete type, which a copy through the Message
    // base needs.
    std::unique_ptr<Message> c(m->New());
    c->CopyFrom(*m);
    return c;
  }

  // Declared before req_, which takes its pointer while the members are being initialised.
  std::unique_ptr<Message> body_;
  rpc::Request req_;
  std::string path_;  // the method keeps a pointer to it
  rt::Context ctx_;
  // Declared before rw_ and hook_, which refer to it: members are destroyed in reverse order, so
  // it outlives both.
  grpc::ClientContext gctx_;
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> rw_;
  rt::CancelHook hook_;
  std::mutex readMu_, writeMu_, finishMu_;
  std::atomic<bool> closed_{false};
  bool halfClosed_ = false;
  bool finished_ = false;
  grpc::Status status_;
};

// The client at the core of the wrappers. The settings in opts_ are shared by its calls without a
// lock, so Init must not run beside them.
class grpcClient final : public Client {
 public:
  explicit grpcClient(ClientOptions opts) : opts_(std::move(opts)) { fill(); }

  rt::Error Init(const std::vector<ClientOption>& opts) override {
    for (const auto& o : opts) o(opts_);
    fill();
    return {};
  }
  const ClientOptions& Options() const override { return opts_; }

  rpc::Request NewRequest(std::string service, std::string endpoint, const Message* body,
                          const std::vector<RequestOption>& opts) override {
    RequestOptions ro;
    for (const auto& o : opts) o(ro);
    // The content type is fixed here, so a later Init does not change requests already made.
    return rpc::Request(std::move(service), std::move(endpoint), body, ro.contentType.empty() ? opts_.contentType : ro.contentType);
  }
  rpc::Request NewProtoRequest(std::string service, std::string endpoint, const Message* body,
                               const std::vector<RequestOption>& opts) override {
    auto all = opts;
    // Placed first so that the caller's own options run later and can still replace the content
    // type.
    all.insert(all.begin(), [](RequestOptions& o) { o.contentType = ContentTypeProto; });
    return NewRequest(std::move(service), std::move(endpoint), body, all);
  }
  rpc::Request NewJsonRequest(std::string service, std::string endpoint, const Message* body,
                              const std::vector<RequestOption>& opts) override {
    auto all = opts;
    all.insert(all.begin(), [](RequestOptions& o) { o.contentType = ContentTypeJson; });
    return NewRequest(std::move(service), std::move(endpoint), body, all);
  }
  Publication NewPublication(std::string topic, const Message* payload) override {
    return Publication{std::move(topic), opts_.contentType, payload};
  }

  rt::Error Call(const rt::Context& ctx, const rpc::Request& req, Message* rsp, const CallOptionList& opts) override {
    return call(ctx, {}, req, rsp, opts);
  }
  rt::Error CallRemote(const rt::Context& ctx, const std::string& address, const rpc::Request& req, Message* rsp,
                       const CallOptionList& opts) override {
    return call(ctx, address, req, rsp, opts);
  }
  rt::Result<StreamPtr> Stream(const rt::Context& ctx, const rpc::Request& req, const CallOptionList& opts) override {
    return stream(ctx, {}, req, opts);
  }
  rt::Result<StreamPtr> StreamRemote(const rt::Context& ctx, const std::string& address, const rpc::Request& req,
                                     const CallOptionList& opts) override {
    return stream(ctx, address, req, opts);
  }

  rt::Error Publish(const rt::Context&, const Publication& p) override {
    if (!opts_.broker) return ClientError(500, "no broker to publish on " + p.topic);
    // The context is not used: neither its metadata nor its deadline reaches the broker. Without a
    // payload the message goes out with an empty body.
    BrokerMessage m;
    m.header["Content-Type"] = p.contentType;
    if (p.payload && !p.payload->SerializeToString(&m.body)) return ClientError(500, "cannot encode the publication on " + p.topic);
    if (auto err = opts_.broker->Publish(p.topic, m); !err.ok()) return ClientError(500, err.Message(), err);
    return {};
  }
  std::string String() const override { return "grpc"; }

 private:
  // Fills in what the options left unset, and is run again after Init. The registry comes first
  // because the default selector is built on it.
  void fill() {
    if (!opts_.registry) opts_.registry = DefaultRegistry();
    if (!opts_.selector) opts_.selector = NewCacheSelector({SelectorRegistry(opts_.registry)});
    if (!opts_.transport) opts_.transport = NewGrpcTransport();
    if (opts_.poolSize < 1) opts_.poolSize = 1;
  }

  // Runs before any node is chosen. It also proves the transport's type, which the static casts in
  // call and stream rely on. Only protobuf passes, so a request from NewJsonRequest is answered
  // with 400.
  rt::Error check(const rpc::Request& req) const {
    if (req.ContentType() != ContentTypeProto) return ClientError(400, "unsupported content type " + req.ContentType());
    if (!req.Body()) return ClientError(400, "request without body for " + req.Endpoint());
    if (!std::dynamic_pointer_cast<GrpcTransport>(opts_.transport))
      return ClientError(500, "transport " + opts_.transport->String() + " cannot carry gRPC");
    return {};
  }

  // The addresses to try: the given one, those of the call options, or the
  // selector's nodes of the service.
  struct Targets {
    std::vector<std::string> fixed;
    Next next;
    size_t i = 0;
    rt::Result<Node> Take() {
      if (!fixed.empty()) {
        Node n;
        // Goes round the list: with addresses A and B and two retries, the attempts go to A, B and
        // A.
        n.address = fixed[i++ % fixed.size()];
        return n;
      }
      return next();
    }
  };
  // An explicit address beats those of the call options, and either keeps the selector out of the
  // choice. An unknown service gives 404, other selector failures 500.
  rt::Result<Targets> targets(const std::string& address, const rpc::Request& req, const CallOptions& co) {
    Targets t;
    if (!address.empty()) t.fixed = {address};
    else if (!co.address.empty()) t.fixed = co.address;
    if (!t.fixed.empty()) return t;
    auto next = opts_.selector->Select(req.Service());
    if (!next) {
      if (next.error().Is(ErrSelectorNotFound()))
        return rt::Unexpected(ClientError(404, "service " + req.Service() + ": " + next.error().Message()));
      return rt::Unexpected(ClientError(500, "error selecting " + req.Service() + " node: " + next.error().Message()));
    }
    t.next = std::move(*next);
    return t;
  }
  static std::string addressOf(const Node& n) {
    // Port 0 means that the address is used as it stands; "node-a" with port 8080 becomes
    // "node-a:8080".
    if (n.port == 0) return n.address;
    return n.address + ":" + std::to_string(n.port);
  }

  CallOptions callOptions(const CallOptionList& opts) const {
    CallOptions co;
    for (const auto& o : opts) o(co);
    // Zero is a real choice, one attempt and no retry; only a negative value falls back to the
    // client's setting.
    if (co.retries < 0) co.retries = opts_.retries;
    return co;
  }

  // Runs a unary call and blocks until it ends. Each attempt takes the next node; success or a
  // failure other than UNAVAILABLE ends the loop, and when the attempts run out the last error is
  // returned.
  rt::Error call(const rt::Context& ctx, const std::string& address, const rpc::Request& req, Message* rsp,
                 const CallOptionList& opts) {
    if (auto err = check(req); !err.ok()) return err;
    if (!rsp) return ClientError(400, "no response message for " + req.Endpoint());
    CallOptions co = callOptions(opts);
    rt::Duration timeout = co.requestTimeout.count() > 0 ? co.requestTimeout : opts_.requestTimeout;
    std::optional<rt::SteadyTime> deadline;
    // Set once for all attempts: with 5 s and a first attempt that fails after 2 s, the second has
    // 3 s left.
    if (timeout.count() > 0) deadline = rt::SteadyClock::now() + timeout;
    auto t = targets(address, req, co);
    if (!t) return t.error();
    auto transport = std::static_pointer_cast<GrpcTransport>(opts_.transport);
    const std::string path = MethodPath(req);
    rt::Error last;
    // One attempt more than the retries: 1 allows two.
    for (int attempt = 0; attempt <= co.retries; ++attempt) {
      // Checked each time round so that an ended context starts no further attempt.
      if (ctx && !ctx.Err().ok()) return ClientError(408, ctx.Err().Message(), ctx.Err());
      auto node = t->Take();
      if (!node) return ClientError(500, "error getting next " + req.Service() + " node: " + node.error().Message());
      // New for each attempt, because a ClientContext must not be used for more than one call.
      grpc::ClientContext gctx;
      prepare(gctx, ctx, deadline);
      rt::CancelHook hook;
      // The callback points at this attempt's gctx, so the hook has to be released before gctx
      // goes out of scope.
      if (ctx) hook = ctx.OnCancel([&gctx] { gctx.TryCancel(); });
      grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
      auto ch = transport->Channel(addressOf(*node), opts_.poolSize);
      grpc::Status st = grpc::internal::BlockingUnaryCall<Message, Message>(ch.get(), method, &gctx, *req.Body(), rsp);
      hook.Release();
      if (st.ok()) {
        opts_.selector->Mark(req.Service(), *node, {});
        return {};
      }
      last = FromGrpcStatus(st, ctx);
      if (!retryable(st)) return last;
      if (t->fixed.empty()) opts_.selector->Mark(req.Service(), *node, last);
    }
    return last;
  }

  // Opens a stream on a single node; the retries setting plays no part. A failure of the call
  // shows up later, from Send or Recv.
  rt::Result<StreamPtr> stream(const rt::Context& ctx, const std::string& address, const rpc::Request& req,
                               const CallOptionList& opts) {
    if (auto err = check(req); !err.ok()) return rt::Unexpected(err);
    CallOptions co = callOptions(opts);
    std::optional<rt::SteadyTime> deadline;
    // The client's own time-out is not applied, as it would cut off long-lived streams; the
    // context's deadline still counts.
    if (co.requestTimeout.count() > 0) deadline = rt::SteadyClock::now() + co.requestTimeout;
    auto t = targets(address, req, co);
    if (!t) return rt::Unexpected(t.error());
    auto node = t->Take();
    if (!node) return rt::Unexpected(ClientError(500, "error getting next " + req.Service() + " node: " + node.error().Message()));
    if (ctx && !ctx.Err().ok()) return rt::Unexpected(ClientError(408, ctx.Err().Message(), ctx.Err()));
    auto ch = std::static_pointer_cast<GrpcTransport>(opts_.transport)->Channel(addressOf(*node), opts_.poolSize);
    return StreamPtr(std::make_shared<grpcStream>(req, std::move(ch), MethodPath(req), ctx, deadline));
  }

  ClientOptions opts_;
};

}  // namespace

// Turns a status into an error record. Order matters: an ended context comes first, then the
// time-out and UNAVAILABLE cases, then a record sent by the server in the message, and last the
// plain status code.
rt::Error FromGrpcStatus(const grpc::Status& st, const rt::Context& ctx) {
  if (st.ok()) return {};
  // Once the context has ended, its error explains the failure better than the status, so the
  // result is 408 with that error as cause.
  if (ctx && !ctx.Err().ok()) return ClientError(408, ctx.Err().Message(), ctx.Err());
  const std::string& msg = st.error_message();
  switch (st.error_code()) {
    case StatusCode::DEADLINE_EXCEEDED:
      return ClientError(408, "call timeout: " + msg, rt::ErrDeadlineExceeded());
    case StatusCode::UNAVAILABLE: {
      // A server may answer UNAVAILABLE with its own record.
      rt::RPCError r = rt::ParseRPCError(rt::Error::New(msg));
      // A record with an id is passed on as the server's answer; other text is reported as a
      // failure to send, with code 500.
      if (!r.Id.empty()) return rt::NewRPCError(std::move(r));
      return ClientError(500, "error sending request: " + msg);
    }
    default: break;
  }
  rt::RPCError r = rt::ParseRPCError(rt::Error::New(msg));
  if (!r.Id.empty() || r.Code != 0) {
    // ErrNotExist() as cause lets callers test for a missing item without reading the code.
    if (r.Code == 404) return rt::NewRPCError(std::move(r), rt::ErrNotExist());
    return rt::NewRPCError(std::move(r));
  }
  int32_t code = httpCode(st.error_code());
  return rt::NewRPCError({"", code, msg, StatusText(code)}, code == 404 ? rt::ErrNotExist() : rt::Error{});
}

ClientPtr NewGrpcClient(const std::vector<ClientOption>& opts) {
  ClientOptions o;
  for (const auto& f : opts) f(o);
  // Copied before o is moved into the client.
  auto wrappers = o.wrappers;
  ClientPtr c = std::make_shared<grpcClient>(std::move(o));
  // Wrapped from last to first: for the list A, B the result is A around B around the client, so A
  // sees each call first.
  for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) c = (*it)(c);
  return c;
}

}  // namespace tulvo::rpc

// Client stubs of generated services over the RPC framework.
//
// A package's client (NewRoleServiceClient, ...) derives from Stub and calls
// it once per method with the endpoint "Service.Method"; its stream methods
// return the wrappers below under the names of the schema
// (RoleService_SearchRoleClient = RecvStream<SearchRoleResponse>). A stub
// keeps only its framework client and service name, so it may be shared by
// tasks; a stream wrapper belongs to one task. Every framework error, the end
// of a stream (rt::ErrEOF()) included, passes through unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/micro/rpc/client.h"
#include "rt/context.h"
#include "rt/error.h"

namespace tulvo::runtime {

using CallOptions = rpc::CallOptionList;

// The stream of a server-streaming method: the caller reads with Recv until
// rt::ErrEOF() or another error, then closes.
template <class Resp>
class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // A new response filled from the stream, or no response and the error.
  virtual rt::Result<Resp> Recv() = 0;
  virtual rt::Error RecvMsg(rpc::Message* m) = 0;
  virtual rt::Error SendMsg(const rpc::Message& m) = 0;
  virtual rt::Error Close() = 0;
};

// The stream of a two-way method: the caller sends and reads, then closes.
template <class Req, class Resp>
class BidiStream : public RecvStream<Resp> {
 public:
  virtual rt::Error Send(const Req& m) = 0;
};

// The stream of a client-streaming method: the caller sends its messages;
// the single response can only be read with RecvMsg. There is no half-close.
template <class Req>
class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual rt::Error Send(const Req& m) = 0;
  virtual rt::Error SendMsg(const rpc::Message& m) = 0;
  virtual rt::Error RecvMsg(rpc::Message* m) = 0;
  virtual rt::Error Close() = 0;
};

template <class S>
using StreamResult = rt::Result<std::unique_ptr<S>>;

namespace internal {

// Owns the framework's stream and closes it when dropped.
template <class Base>
class StreamRecord : public Base {
 public:
  explicit StreamRecord(rpc::StreamPtr s) : stream_(std::move(s)) {}
  ~StreamRecord() override { (void)stream_->Close(); }  // closing twice is harmless; its error has no reader
  rt::Error RecvMsg(rpc::Message* m) override { return stream_->Recv(m); }
  rt::Error SendMsg(const rpc::Message& m) override { return stream_->Send(m); }
  rt::Error Close() override { return stream_->Close(); }

 protected:
  rpc::StreamPtr stream_;
};

template <class Resp>
class RecvRecord final : public StreamRecord<RecvStream<Resp>> {
 public:
  using StreamRecord<RecvStream<Resp>>::StreamRecord;
  rt::Result<Resp> Recv() override {
    Resp r;
    if (rt::Error err = this->stream_->Recv(&r); !err.ok()) return rt::Unexpected(err);
    return r;
  }
};

template <class Req, class Resp>
class BidiRecord final : public StreamRecord<BidiStream<Req, Resp>> {
 public:
  using StreamRecord<BidiStream<Req, Resp>>::StreamRecord;
  rt::Result<Resp> Recv() override {
    Resp r;
    if (rt::Error err = this->stream_->Recv(&r); !err.ok()) return rt::Unexpected(err);
    return r;
  }
  rt::Error Send(const Req& m) override { return this->stream_->Send(m); }
};

template <class Req>
class SendRecord final : public StreamRecord<SendStream<Req>> {
 public:
  using StreamRecord<SendStream<Req>>::StreamRecord;
  rt::Error Send(const Req& m) override { return this->stream_->Send(m); }
};

}  // namespace internal

class Stub {
 public:
  // An empty serviceName calls defaultName (the schema package's name); no
  // client makes a new framework client with its default options.
  Stub(std::string serviceName, rpc::ClientPtr client, std::string_view defaultName);

  const std::string& ServiceName() const { return serviceName_; }
  const rpc::ClientPtr& Client() const { return client_; }

  // A request carrying the caller's message; a new response filled by the
  // call, or no response and the error.
  template <class Resp, class Req>
  rt::Result<Resp> Unary(const rt::Context& ctx, std::string_view endpoint, const Req& in, const CallOptions& opts) const {
    rpc::Request req = client_->NewRequest(serviceName_, std::string(endpoint), &in);
    Resp out;
    if (rt::Error err = client_->Call(ctx, req, &out, opts); !err.ok()) return rt::Unexpected(err);
    return out;
  }

  // Opens the stream with a new empty request, then sends the caller's
  // request as its first message. When that send fails its error is
  // returned, and the stream is left to the framework (dropped, not closed
  // here).
  template <class Resp, class Req>
  StreamResult<RecvStream<Resp>> ServerStream(const rt::Context& ctx, std::string_view endpoint, const Req& in,
                                              const CallOptions& opts) const {
    auto s = Open<Req>(ctx, endpoint, opts);
    if (!s) return rt::Unexpected(s.error());
    if (rt::Error err = (*s)->Send(in); !err.ok()) return rt::Unexpected(err);
    return std::unique_ptr<RecvStream<Resp>>(std::make_unique<internal::RecvRecord<Resp>>(std::move(*s)));
  }

  // Client and two-way streams send nothing when they open.
  template <class Req>
  StreamResult<SendStream<Req>> ClientStream(const rt::Context& ctx, std::string_view endpoint, const CallOptions& opts) const {
    auto s = Open<Req>(ctx, endpoint, opts);
    if (!s) return rt::Unexpected(s.error());
    return std::unique_ptr<SendStream<Req>>(std::make_unique<internal::SendRecord<Req>>(std::move(*s)));
  }

  template <class Req, class Resp>
  StreamResult<BidiStream<Req, Resp>> Bidi(const rt::Context& ctx, std::string_view endpoint, const CallOptions& opts) const {
    auto s = Open<Req>(ctx, endpoint, opts);
    if (!s) return rt::Unexpected(s.error());
    return std::unique_ptr<BidiStream<Req, Resp>>(std::make_unique<internal::BidiRecord<Req, Resp>>(std::move(*s)));
  }

 private:
  template <class Req>
  rt::Result<rpc::StreamPtr> Open(const rt::Context& ctx, std::string_view endpoint, const CallOptions& opts) const {
    const Req empty;  // the framework copies what it needs while opening
    rpc::Request req = client_->NewRequest(serviceName_, std::string(endpoint), &empty);
    return client_->Stream(ctx, req, opts);
  }

  rpc::ClientPtr client_;
  std::string serviceName_;
};

}  // namespace tulvo::runtime

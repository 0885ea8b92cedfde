// The RPC framework's client: requests named by a service and an endpoint
// ("NodeProvider.ReadNode"), unary calls and streams of protobuf messages,
// with options for time-outs, retries, node selection and wrappers.
// Every error of a client is an RPC error record (rt/rpcerror.h): its text is
// the record's JSON form.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "rt/context.h"
#include "rt/error.h"
#include "rt/time.h"

namespace tulvo::rpc {

class Registry;
class Selector;
class Broker;
class Transport;
class Client;

using Message = google::protobuf::Message;
using ClientPtr = std::shared_ptr<Client>;

inline constexpr std::string_view ContentTypeProto = "application/grpc+proto";
inline constexpr std::string_view ContentTypeJson = "application/json";

// The identifier of the failures of the client layer itself (no node found
// for a service, no connection to a node, a time-out).
inline constexpr std::string_view ClientErrorId = "micro.client";

// One request. The body is not owned: it must outlive the call or the
// opening of the stream it is given to.
class Request {
 public:
  Request(std::string service, std::string endpoint, const Message* body, std::string contentType)
      : service_(std::move(service)), endpoint_(std::move(endpoint)), body_(body), contentType_(std::move(contentType)) {}
  const std::string& Service() const { return service_; }
  // The framework's method name is the endpoint text.
  const std::string& Method() const { return endpoint_; }
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& ContentType() const { return contentType_; }
  const Message* Body() const { return body_; }

 private:
  std::string service_;
  std::string endpoint_;
  const Message* body_;
  std::string contentType_;
};

struct RequestOptions {
  std::string contentType;  // the client's when empty
};
using RequestOption = std::function<void(RequestOptions&)>;

// A message for the broker, published through a client.
struct Publication {
  std::string topic;
  std::string contentType;
  const Message* payload = nullptr;  // not owned
};

// An open stream. Send and Recv may run on two threads at once (one each);
// Close ends the call at once, also while a Recv waits, and may be called
// any number of times.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual const rpc::Request& Request() const = 0;
  virtual rt::Error Send(const Message& m) = 0;
  // ErrEOF() once the server ended the stream without error.
  virtual rt::Error Recv(Message* m) = 0;
  // Tells the server that nothing more will be sent.
  virtual rt::Error CloseSend() = 0;
  virtual rt::Error Close() = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

struct CallOptions {
  // Node addresses ("host:port") to use instead of asking the selector.
  std::vector<std::string> address;
  // The client's time-out when zero; streams have none unless one is given.
  rt::Duration requestTimeout{0};
  int retries = -1;  // the client's when negative
};
using CallOption = std::function<void(CallOptions&)>;
using CallOptionList = std::vector<CallOption>;
CallOption WithAddress(std::vector<std::string> addresses);
CallOption WithRequestTimeout(rt::Duration d);
CallOption WithRetries(int n);

using Wrapper = std::function<ClientPtr(ClientPtr)>;

struct ClientOptions {
  std::string contentType{ContentTypeProto};
  int poolSize = 1;  // channels per node address
  rt::Duration requestTimeout = std::chrono::seconds(5);
  // Further attempts after a failure to reach a node (each on the next node).
  int retries = 1;
  std::shared_ptr<rpc::Registry> registry;
  std::shared_ptr<rpc::Selector> selector;
  std::shared_ptr<rpc::Broker> broker;
  std::shared_ptr<rpc::Transport> transport;
  // The first listed is the outermost.
  std::vector<Wrapper> wrappers;
};
using ClientOption = std::function<void(ClientOptions&)>;
ClientOption PoolSize(int n);
ClientOption RequestTimeout(rt::Duration d);
ClientOption Retries(int n);
ClientOption WithRegistry(std::shared_ptr<rpc::Registry> r);
ClientOption WithSelector(std::shared_ptr<rpc::Selector> s);
ClientOption WithBroker(std::shared_ptr<rpc::Broker> b);
ClientOption WithTransport(std::shared_ptr<rpc::Transport> t);
ClientOption Wrap(Wrapper w);

class Client {
 public:
  virtual ~Client() = default;
  // Applies more options; call it before the client is shared.
  virtual rt::Error Init(const std::vector<ClientOption>& opts) = 0;
  virtual const ClientOptions& Options() const = 0;
  virtual rpc::Request NewRequest(std::string service, std::string endpoint, const Message* body,
                                  const std::vector<RequestOption>& opts = {}) = 0;
  virtual rpc::Request NewProtoRequest(std::string service, std::string endpoint, const Message* body,
                                       const std::vector<RequestOption>& opts = {}) = 0;
  virtual rpc::Request NewJsonRequest(std::string service, std::string endpoint, const Message* body,
                                      const std::vector<RequestOption>& opts = {}) = 0;
  virtual Publication NewPublication(std::string topic, const Message* payload) = 0;
  virtual rt::Error Call(const rt::Context& ctx, const rpc::Request& req, Message* rsp, const CallOptionList& opts = {}) = 0;
  virtual rt::Error CallRemote(const rt::Context& ctx, const std::string& address, const rpc::Request& req, Message* rsp,
                               const CallOptionList& opts = {}) = 0;
  virtual rt::Result<StreamPtr> Stream(const rt::Context& ctx, const rpc::Request& req, const CallOptionList& opts = {}) = 0;
  virtual rt::Result<StreamPtr> StreamRemote(const rt::Context& ctx, const std::string& address, const rpc::Request& req,
                                             const CallOptionList& opts = {}) = 0;
  virtual rt::Error Publish(const rt::Context& ctx, const Publication& p) = 0;
  virtual std::string String() const = 0;
};

// A client that hands every operation to the client it wraps; wrappers
// derive from it and replace what they change.
class ClientWrapper : public Client {
 public:
  explicit ClientWrapper(ClientPtr inner) : inner_(std::move(inner)) {}
  rt::Error Init(const std::vector<ClientOption>& opts) override { return inner_->Init(opts); }
  const ClientOptions& Options() const override { return inner_->Options(); }
  rpc::Request NewRequest(std::string service, std::string endpoint, const Message* body,
                          const std::vector<RequestOption>& opts = {}) override {
    return inner_->NewRequest(std::move(service), std::move(endpoint), body, opts);
  }
  rpc::Request NewProtoRequest(std::string service, std::string endpoint, const Message* body,
                               const std::vector<RequestOption>& opts = {}) override {
    return inner_->NewProtoRequest(std::move(service), std::move(endpoint), body, opts);
  }
  rpc::Request NewJsonRequest(std::string service, std::string endpoint, const Message* body,
                              const std::vector<RequestOption>& opts = {}) override {
    return inner_->NewJsonRequest(std::move(service), std::move(endpoint), body, opts);
  }
  Publication NewPublication(std::string topic, const Message* payload) override {
    return inner_->NewPublication(std::move(topic), payload);
  }
  rt::Error Call(const rt::Context& ctx, const rpc::Request& req, Message* rsp, const CallOptionList& opts = {}) override {
    return inner_->Call(ctx, req, rsp, opts);
  }
  rt::Error CallRemote(const rt::Context& ctx, const std::string& address, const rpc::Request& req, Message* rsp,
                       const CallOptionList& opts = {}) override {
    return inner_->CallRemote(ctx, address, req, rsp, opts);
  }
  rt::Result<StreamPtr> Stream(const rt::Context& ctx, const rpc::Request& req, const CallOptionList& opts = {}) override {
    return inner_->Stream(ctx, req, opts);
  }
  rt::Result<StreamPtr> StreamRemote(const rt::Context& ctx, const std::string& address, const rpc::Request& req,
                                     const CallOptionList& opts = {}) override {
    return inner_->StreamRemote(ctx, address, req, opts);
  }
  rt::Error Publish(const rt::Context& ctx, const Publication& p) override { return inner_->Publish(ctx, p); }
  std::string String() const override { return inner_->String(); }

 protected:
  const ClientPtr& Inner() const { return inner_; }

 private:
  ClientPtr inner_;
};

// The client-layer failure record: id ClientErrorId, the code, the detail
// and the code's status text; cause is what it also counts as.
rt::Error ClientError(int32_t code, std::string detail, rt::Error cause = {});
// "Not Found", "Internal Server Error", ...; "" for an unknown code.
std::string StatusText(int32_t code);

// The gRPC method path of an endpoint: "/<proto package>.<Service>/<Method>"
// for "Service.Method"; an endpoint that does not have exactly two parts, or
// that begins with "/", is used unchanged.
std::string MethodPath(const rpc::Request& req);

}  // namespace tulvo::rpc

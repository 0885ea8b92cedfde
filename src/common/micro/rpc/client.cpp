/*
 * Holds the parts of the client that do not depend on a transport: option builders, the
 * client-layer error record and the gRPC method path. Each builder returns a function that keeps
 * its argument and writes it into the options struct when applied, so of two options for one field
 * the later wins.
 */
#include "common/micro/rpc/client.h"

#include <google/protobuf/descriptor.h>

#include "rt/rpcerror.h"

namespace tulvo::rpc {

CallOption WithAddress(std::vector<std::string> addresses) {
  return [a = std::move(addresses)](CallOptions& o) { o.address = a; };
}
// Zero leaves the client's own time-out in force for unary calls.
CallOption WithRequestTimeout(rt::Duration d) {
  return [d](CallOptions& o) { o.requestTimeout = d; };
}
CallOption WithRetries(int n) {
  return [n](CallOptions& o) { o.retries = n; };
}

ClientOption PoolSize(int n) {
  return [n](ClientOptions& o) { o.poolSize = n; };
}
ClientOption RequestTimeout(rt::Duration d) {
  return [d](ClientOptions& o) { o.requestTimeout = d; };
}
ClientOption Retries(int n) {
  return [n](ClientOptions& o) { o.retries = n; };
}
ClientOption WithRegistry(std::shared_ptr<rpc::Registry> r) {
  return [r = std::move(r)](ClientOptions& o) { o.registry = r; };
}
ClientOption WithSelector(std::shared_ptr<rpc::Selector> s) {
  return [s = std::move(s)](ClientOptions& o) { o.selector = s; };
}
ClientOption WithBroker(std::shared_ptr<rpc::Broker> b) {
  return [b = std::move(b)](ClientOptions& o) { o.broker = b; };
}
ClientOption WithTransport(std::shared_ptr<rpc::Transport> t) {
  return [t = std::move(t)](ClientOptions& o) { o.transport = t; };
}
// Appends where the other options overwrite, so repeated use adds up and the order of the options
// becomes the order of the wrappers.
ClientOption Wrap(Wrapper w) {
  return [w = std::move(w)](ClientOptions& o) { o.wrappers.push_back(w); };
}

std::string StatusText(int32_t code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

rt::Error ClientError(int32_t code, std::string detail, rt::Error cause) {
  return rt::NewRPCError({std::string(ClientErrorId), code, std::move(detail), StatusText(code)}, std::move(cause));
}

std::string MethodPath(const rpc::Request& req) {
  const std::string& ep = req.Endpoint();
  if (ep.starts_with("/")) return ep;
  // Exactly one dot is needed to tell service from method; "ReadNode" and "a.b.c" are returned as
  // they are.
  auto dot = ep.find('.');
  if (dot == std::string::npos || ep.find('.', dot + 1) != std::string::npos) return ep;
  std::string pkg;
  // The package comes from the file that defines the body's message type. For
  // "NodeProvider.ReadNode" and package "tree" the path is "/tree.NodeProvider/ReadNode"; without
  // body or package it is "/NodeProvider/ReadNode".
  if (const Message* body = req.Body()) pkg = body->GetDescriptor()->file()->package();
  std::string path = "/";
  if (!pkg.empty()) path += pkg + ".";
  path += ep.substr(0, dot) + "/" + ep.substr(dot + 1);
  return path;
}

}  // namespace tulvo::rpc

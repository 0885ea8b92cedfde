/*
 * Builds the process's RPC clients and servers from fixed defaults, the caller's options and the
 * options registered so far. Those registrations, the text settings and the start-up registry
 * share one object and one mutex. An option registered after a client or server was made does not
 * reach it, so set-up code registers first and builds afterwards.
 */
#include "common/micro/micro.h"

#include <map>
#include <mutex>

#include "common/service/context/span_client.h"
#include "rt/rpcerror.h"
#include "rt/text.h"

namespace tulvo::micro {

namespace {

struct Registered {
  std::mutex mu;
  std::vector<std::function<rpc::ClientOption()>> client;
  std::vector<std::function<rpc::ServerOption()>> server;
  rpc::RegistryPtr startup;
  // The transparent comparator lets Setting look up a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> settings;
};
// Never destroyed: detached tasks may make clients at exit.
Registered& registered() {
  static auto* r = new Registered;
  return *r;
}

constexpr std::string_view kTransientFailure = "all SubConns are in TransientFailure";

class networkClientWrapper final : public rpc::ClientWrapper {
 public:
  using rpc::ClientWrapper::ClientWrapper;
  rt::Error Call(const rt::Context& ctx, const rpc::Request& req, rpc::Message* rsp, const rpc::CallOptionList& opts) override {
    rt::Error err = Inner()->Call(ctx, req, rsp, opts);
    if (err.ok()) return {};
    rt::RPCError rec = rt::ParseRPCError(err);
    // Either sign is enough. An error with Id "x" and code 503 is rewritten when its detail holds
    // the phrase, while "disk full" under Id "other" comes back as the same error.
    if (rec.Id != rpc::ClientErrorId && rec.Detail.find(kTransientFailure) == std::string::npos) return err;
    rec.Detail += " - Request was " + req.Method() + " on " + req.Service();
    std::vector<std::string> nodes;
    // A failed look-up is not reported. The list then stays empty and the detail ends with "[]",
    // so the call's own error remains the one the caller sees.
    if (auto services = rpc::DefaultRegistry()->GetService(req.Service())) {
      for (const auto& s : *services) {
        for (const auto& n : s.nodes) nodes.push_back(n.address + ":" + std::to_string(n.port));
      }
    }
    rec.Detail += " - Micro-registry had node(s) : [" + rt::Join(nodes, ",") + "]";
    return rt::NewRPCError(std::move(rec), err);
  }
};

}  // namespace

rpc::ClientPtr NetworkClientWrapper(rpc::ClientPtr c) { return std::make_shared<networkClientWrapper>(std::move(c)); }

rpc::ClientPtr NewClient(const std::vector<rpc::ClientOption>& opts) {
  std::vector<rpc::ClientOption> all{
      rpc::PoolSize(1),
      rpc::RequestTimeout(std::chrono::seconds(600)),
      rpc::Wrap(NetworkClientWrapper),
      rpc::Wrap(servicecontext::SpanClientWrapper),
  };
  {
    auto& r = registered();
    std::lock_guard lk(r.mu);
    // The entries run with r.mu held, and std::mutex is not recursive. An entry must therefore not
    // call Setting, NewClient or a Register function; it should capture what it needs beforehand.
    for (const auto& f : r.client) all.push_back(f());
  }
  all.insert(all.end(), opts.begin(), opts.end());
  return rpc::NewGrpcClient(all);
}

rpc::ServerPtr NewServer(const std::vector<rpc::ServerOption>& opts) {
  std::vector<rpc::ServerOption> all = opts;
  {
    auto& r = registered();
    std::lock_guard lk(r.mu);
    for (const auto& f : r.server) all.push_back(f());
  }
  return rpc::NewGrpcServer(all);
}

void RegisterClientOption(std::function<rpc::ClientOption()> f) {
  auto& r = registered();
  std::lock_guard lk(r.mu);
  r.client.push_back(std::move(f));
}
void RegisterServerOption(std::function<rpc::ServerOption()> f) {
  auto& r = registered();
  std::lock_guard lk(r.mu);
  r.server.push_back(std::move(f));
}

std::string Setting(std::string_view key) {
  auto& r = registered();
  std::lock_guard lk(r.mu);
  auto it = r.settings.find(key);
  return it == r.settings.end() ? std::string() : it->second;
}
void SetSetting(std::string key, std::string value) {
  auto& r = registered();
  std::lock_guard lk(r.mu);
  r.settings[std::move(key)] = std::move(value);
}

rpc::RegistryPtr DefaultStartupRegistry() {
  {
    auto& r = registered();
    std::lock_guard lk(r.mu);
    // A null pointer counts as unset, so SetDefaultStartupRegistry(nullptr) brings the fallback
    // back.
    if (r.startup) return r.startup;
  }
  return rpc::DefaultRegistry();
}
void SetDefaultStartupRegistry(rpc::RegistryPtr reg) {
  auto& r = registered();
  std::lock_guard lk(r.mu);
  r.startup = std::move(reg);
}

}  // namespace tulvo::micro

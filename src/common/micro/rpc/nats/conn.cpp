/*
 * Turns configured addresses into NATS URLs and keeps one connection to them, made on first use
 * and shared through reference counting. Get hands out the stored connection or makes it; SetURLs
 * and Close let go of it, and it is closed when its last holder does so too. One mutex guards the
 * URLs and the connection.
 */
#include "common/micro/rpc/nats/conn.h"

#include "common/micro/rpc/nats/nats.h"
#include "rt/text.h"

namespace tulvo::rpc {

std::vector<std::string> NatsURLs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    for (auto part : rt::Split(a, ",")) {
      std::string p(rt::TrimSpace(part));
      if (p.empty()) continue;
      if (p.find("://") == std::string::npos) p = "nats://" + p;
      out.push_back(std::move(p));
    }
  }
  if (out.empty()) out.push_back("nats://127.0.0.1:4222");
  return out;
}

namespace natsconn {

rt::Error StatusError(std::string_view what, natsStatus s) {
  std::string msg = fmt::format("{}: {}", what, natsStatus_GetText(s));
  // The library keeps its last error per thread, so call this on the thread where the operation
  // failed.
  const char* last = nats_GetLastError(nullptr);
  if (last && *last && std::string_view(last) != natsStatus_GetText(s)) msg += fmt::format(" ({})", last);
  return rt::Error::New(std::move(msg));
}

void Conn::SetURLs(std::vector<std::string> urls) {
  // Declared before the lock so that it is destroyed after the unlock: closing the connection then
  // does not happen under mu_.
  std::shared_ptr<natsConnection> old;
  std::lock_guard lk(mu_);
  if (urls == urls_) return;
  urls_ = std::move(urls);
  old = std::move(nc_);
}

std::vector<std::string> Conn::URLs() const {
  std::lock_guard lk(mu_);
  return urls_;
}

rt::Result<std::shared_ptr<natsConnection>> Conn::Get() {
  // Held while connecting, so callers that arrive together wait and share one connection. After a
  // failure nc_ stays empty and the next call tries again.
  std::lock_guard lk(mu_);
  if (nc_) return nc_;
  std::vector<std::string> urls = urls_.empty() ? NatsURLs({}) : urls_;
  // Points into urls, which must stay unchanged until the servers are set.
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  // Once connected, the client library keeps reconnecting by itself.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 1000);
  // Callbacks run on the library's shared pool, not a thread per subscription.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return rt::Unexpected(StatusError("cannot reach NATS at " + rt::Join(urls, ","), s));
  nc_ = std::shared_ptr<natsConnection>(nc, [](natsConnection* c) {
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  });
  return nc_;
}

bool Conn::Connected() const {
  std::lock_guard lk(mu_);
  // False also while the library is reconnecting; this never opens a connection.
  return nc_ && natsConnection_Status(nc_.get()) == NATS_CONN_STATUS_CONNECTED;
}

void Conn::Close() {
  // Outlives the lock, as in SetURLs.
  std::shared_ptr<natsConnection> old;
  std::lock_guard lk(mu_);
  old = std::move(nc_);
}

}  // namespace natsconn
}  // namespace tulvo::rpc

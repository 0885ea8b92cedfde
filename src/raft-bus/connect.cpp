#include "raft-bus/connect.h"

#include <vector>

#include "common/micro/rpc/nats/conn.h"
#include "common/micro/rpc/nats/nats.h"
#include "rt/text.h"

namespace tulvo::raftbus {
namespace {

// The URL without "user:password@" or "token@".
std::string Redacted(const std::string& url) {
  auto scheme = url.find("://");
  size_t hostAt = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', hostAt);
  if (at == std::string::npos) return url;
  return url.substr(0, hostAt) + url.substr(at + 1);
}

}  // namespace

rt::Result<BusConn> ConnectBus(const std::string& address) {
  std::vector<std::string> urls = rpc::NatsURLs({address});
  std::vector<const char*> servers;
  std::vector<std::string> shown;
  for (const auto& u : urls) {
    servers.push_back(u.c_str());
    shown.push_back(Redacted(u));
  }
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 1000);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, 60);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 120000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, 8 << 20);
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(opts, 8192);
  // A stream's delivery waits for its reader: on the shared pool it would
  // hold up every other subscription.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, false);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return rt::Unexpected(rpc::natsconn::StatusError("cannot reach NATS at " + rt::Join(shown, ","), s));
  return BusConn(nc, [](natsConnection* c) {
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  });
}

}  // namespace tulvo::raftbus

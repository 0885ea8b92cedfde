/*
 * Installs a NATS broker as the process default, behind a wrapper that asks the running-services
 * lister before it disconnects. The lister is shared state under mu and is read at each
 * Disconnect, so it may be set before or after Enable.
 */
#include "common/micro/broker/nats/enable.h"

#include <mutex>

#include "common/micro/broker/broker.h"
#include "common/micro/micro.h"
#include "common/micro/rpc/nats/nats.h"

namespace tulvo::micro::brokernats {

namespace {

std::mutex mu;
RunningServices& lister() {
  static auto* f = new RunningServices;
  return *f;
}

rt::Error noServiceRunning() {
  RunningServices f;
  {
    // Only the copy is made under the lock. The lister runs unlocked, so it may take long or call
    // SetRunningServices itself without blocking on mu.
    std::lock_guard lk(mu);
    f = lister();
  }
  if (!f) return {};
  auto running = f();
  if (!running) return running.error();
  if (!running->empty()) return rt::Error::New("services are still running");
  return {};
}

}  // namespace

void SetRunningServices(RunningServices f) {
  std::lock_guard lk(mu);
  lister() = std::move(f);
}

void Enable() {
  auto b = broker::NewBrokerWrap(rpc::NewNatsBroker({rpc::BrokerAddrs({Setting("broker_address")})}),
                                 {broker::BeforeDisconnect(noServiceRunning)});
  // Registered before NewServer, which reads the registered options only while it runs.
  RegisterServerOption([b] { return rpc::ServerBroker(b); });
  rpc::SetDefaultServer(NewServer());
  RegisterClientOption([b] { return rpc::WithBroker(b); });
  rpc::SetDefaultClient(NewClient());
  rpc::SetDefaultBroker(b);
  (void)b->Connect();  // a broker that cannot connect reports at its first use
}

}  // namespace tulvo::micro::brokernats

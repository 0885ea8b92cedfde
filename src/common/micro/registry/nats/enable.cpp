/*
 * Makes one NATS registry the process default and shares it, with one caching selector, among the
 * clients and servers made from now on. The settings are read once, so they must be set before
 * Enable; the options are registered before the defaults are rebuilt from them.
 */
#include "common/micro/registry/nats/enable.h"

#include "common/micro/micro.h"
#include "common/micro/rpc/nats/nats.h"

namespace tulvo::micro::registrynats {

void Enable() {
  const std::string address = Setting("registry_address");
  const bool clustered = !Setting("registry_cluster_routes").empty();
  auto reg = rpc::NewNatsRegistry({rpc::Addrs({address})});
  SetDefaultStartupRegistry(
      rpc::NewNatsRegistry({rpc::Addrs({address}), rpc::Timeout(std::chrono::seconds(4)), rpc::Quorum(clustered ? 0 : 1)}));
  auto sel = rpc::NewCacheSelector({rpc::SelectorRegistry(reg)});
  RegisterServerOption([reg] { return rpc::ServerRegistry(reg); });
  rpc::SetDefaultServer(NewServer());
  RegisterClientOption([sel] { return rpc::WithSelector(sel); });
  RegisterClientOption([reg] { return rpc::WithRegistry(reg); });
  rpc::SetDefaultClient(NewClient());
  rpc::SetDefaultRegistry(reg);
}

}  // namespace tulvo::micro::registrynats
